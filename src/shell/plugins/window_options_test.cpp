/*
 * Tests window_definition_from_json on a full record and on a record with only a label, then
 * checks each error text and the label character rule.
 */
#include "shell/plugins/window_options.hpp"

#include <gtest/gtest.h>

namespace vemro::shell::plugins {
namespace {

TEST(WindowOptions, ReadsTheRecordInCamelCase) {
  // "theme" and "parent" are unknown keys and are ignored, and "maxHeight": null counts as not
  // given.
  auto d = window_definition_from_json(Json::parse(R"({
    "label": "structure-3", "url": "viewer.html", "title": "Structure", "width": 640.4, "height": 480,
    "minWidth": 320, "maxHeight": null, "center": true, "resizable": false, "alwaysOnTop": true,
    "skipTaskbar": true, "userAgent": "UA", "theme": "dark", "parent": "main"})"));
  ASSERT_TRUE(d.ok()) << d.error();
  const auto& w = d.value();
  EXPECT_EQ(w.label, "structure-3");
  EXPECT_EQ(w.url, "viewer.html");
  EXPECT_EQ(w.title, "Structure");
  // 640.4 rounds to 640.
  EXPECT_EQ(w.width, 640);
  EXPECT_EQ(w.height, 480);
  EXPECT_EQ(w.min_width, 320);
  EXPECT_FALSE(w.max_height);
  // "visible" was never sent, so it holds its default value, as does "create", which the reader
  // always sets.
  EXPECT_TRUE(w.center && w.always_on_top && w.skip_taskbar && w.create && w.visible);
  EXPECT_FALSE(w.resizable);
  EXPECT_EQ(w.user_agent, "UA");
  // Defaults of the shell for what is not given.
  auto plain = window_definition_from_json(Json::parse(R"({"label": "terminal-1"})"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().url, "index.html");
  EXPECT_EQ(plain.value().width, 800);
  EXPECT_EQ(plain.value().title, "terminal-1");
}

TEST(WindowOptions, Errors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The first failing check decides the text. For example, a label of 5 reports a type error
  // rather than a naming error, and "height": 0 is below its minimum of 1.
  const Case cases[] = {
      {R"([])", "invalid type: sequence, expected the window options"},
      {R"({})", "the window options need a `label`"},
      {R"({"label": ""})", "invalid window label ``: use letters, digits, '-', '/', ':' and '_'"},
      {R"({"label": "a b"})", "invalid window label `a b`: use letters, digits, '-', '/', ':' and '_'"},
      {R"({"label": 5})", "invalid window option `label`: invalid type: integer `5`, expected a string"},
      {R"({"label": "w", "width": "wide"})", "invalid window option `width`: invalid type: string \"wide\", expected a number"},
      {R"({"label": "w", "height": 0})", "invalid window option `height`: out of range"},
      {R"({"label": "w", "center": 1})", "invalid window option `center`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto d = window_definition_from_json(Json::parse(c.json));
    ASSERT_FALSE(d.ok()) << c.json;
    EXPECT_EQ(d.error(), c.error);
  }
  EXPECT_TRUE(is_valid_window_label("doping-pt-1/a:b_c"));
  EXPECT_FALSE(is_valid_window_label("ümlaut"));
}

}  // namespace
}  // namespace vemro::shell::plugins
