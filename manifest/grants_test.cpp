/*
 * Checks the application's grant table against its fixed contents: the key counts, each key's
 * window patterns, which keys carry a scope id and what each scope allows, then the label glob
 * rules and the command-key splitter. Each test builds a fresh table with build_grant_table, and
 * one confirms that build_app_manifest carries the same table.
 */
#include "manifest/grants.hpp"

#include <gtest/gtest.h>

#include <set>

#include "manifest/app_manifest.hpp"

namespace vemro::manifest {
namespace {

// Turns patterns back into their source texts so whole window lists can be compared, and printed
// on failure, as plain strings.
std::vector<std::string> texts(const std::vector<LabelPattern>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.text());
  return out;
}

// Every key must have exactly one local grant with no webview patterns; the six main-only keys get
// just "main" and every other key gets all seven patterns in table order, so 128 + 6 = 134.
TEST(GrantTable, HoldsTheKeysWithTheirWindows) {
  GrantTable t = build_grant_table();
  EXPECT_EQ(t.allowed.size(), 134u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.check_app_commands);

  const std::vector<std::string> seven = {"vemro-docs", "doping-pt-*", "main",           "structure-*",
                                          "terminal",   "terminal-*",  "workflow-editor"};
  const std::set<std::string> main_only = {"plugin:process|exit",   "plugin:process|restart",
                                           "plugin:updater|check",  "plugin:updater|download",
                                           "plugin:updater|install", "plugin:updater|download_and_install"};
  size_t all_seven = 0;
  std::map<std::string, size_t> per_plugin;
  for (const auto& [key, grants] : t.allowed) {
    // Names the key in any failure inside this iteration.
    SCOPED_TRACE(key);
    // ASSERT rather than EXPECT because the next line indexes grants[0].
    ASSERT_EQ(grants.size(), 1u);
    const CommandGrant& g = grants[0];
    EXPECT_EQ(g.context.kind, GrantContext::Kind::Local);
    EXPECT_TRUE(g.webviews.empty());
    if (main_only.count(key)) {
      EXPECT_EQ(texts(g.windows), std::vector<std::string>{"main"});
    } else {
      EXPECT_EQ(texts(g.windows), seven);
      ++all_seven;
    }
    // Every key must split; the per-plug-in counts checked below add up to 134, e.g. window 36 +
    // menu 22 + fs 13 + tray 11 = 82, plus 52 from the rest.
    auto names = split_command_key(key);
    ASSERT_TRUE(names);
    ++per_plugin[std::string(names->plugin)];
  }
  EXPECT_EQ(all_seven, 128u);
  EXPECT_EQ(per_plugin, (std::map<std::string, size_t>{{"app", 7},    {"clipboard-manager", 1}, {"dialog", 5},
                                                       {"event", 4},  {"fs", 13},               {"http", 5},
                                                       {"image", 5},  {"menu", 22},             {"opener", 2},
                                                       {"path", 8},   {"process", 2},           {"resources", 1},
                                                       {"shell", 3},  {"tray", 11},             {"updater", 4},
                                                       {"webview", 5}, {"window", 36}}));
  // Keys the pages may not call are simply absent.
  for (const char* key : {"plugin:log|log", "plugin:shell|kill", "plugin:shell|stdin_write", "plugin:opener|open_path",
                          "plugin:clipboard-manager|read_text", "plugin:fs|remove", "plugin:fs|rename",
                          "plugin:fs|copy_file", "plugin:window|set_position", "plugin:window|maximize"})
    EXPECT_EQ(t.allowed.count(key), 0u) << key;
}

// Exactly seven keys carry a scope id: 1 and 2 for the shell's execute and spawn, 3 to 7 for the
// five http commands; a key without scope_id is left out of the map.
TEST(GrantTable, ScopeIdsAndScopes) {
  GrantTable t = build_grant_table();
  std::map<std::string, uint64_t> scoped;
  for (const auto& [key, grants] : t.allowed)
    if (grants[0].scope_id) scoped[key] = *grants[0].scope_id;
  EXPECT_EQ(scoped, (std::map<std::string, uint64_t>{{"plugin:shell|execute", 1},
                                                     {"plugin:shell|spawn", 2},
                                                     {"plugin:http|fetch", 3},
                                                     {"plugin:http|fetch_cancel", 4},
                                                     {"plugin:http|fetch_send", 5},
                                                     {"plugin:http|fetch_read_body", 6},
                                                     {"plugin:http|fetch_cancel_body", 7}}));
  ASSERT_EQ(t.command_scopes.size(), 7u);
  const Json shell_items = Json::parse(R"([{"args":true,"name":"vemro-server","sidecar":true},
                                           {"args":true,"name":"vemro-agent","sidecar":true}])");
  const Json url_items = Json::parse(R"([{"url":"https://**"},{"url":"http://**"},{"url":"https://*:*/**"},
                                         {"url":"http://*:*/**"}])");
  // Ids 1 and 2 must allow the two sidecar programs and ids 3 to 7 the four URL patterns; e.g. id
  // 4 is compared with url_items, and no command scope denies anything.
  for (uint64_t id = 1; id <= 7; ++id) {
    SCOPED_TRACE(id);
    const GrantScope& s = t.command_scopes.at(id);
    EXPECT_EQ(Json(s.allow), id <= 2 ? shell_items : url_items);
    EXPECT_TRUE(s.deny.empty());
  }
  // Each id owns its own copy.
  EXPECT_NE(&t.command_scopes.at(3).allow, &t.command_scopes.at(4).allow);
  // Shell items keep their keys in order.
  EXPECT_EQ(to_json_text(t.command_scopes.at(1).allow[0]), R"({"args":true,"name":"vemro-server","sidecar":true})");

  // Only fs and opener have global scopes; fs allows four variable-based trees plus "**", and
  // opener four URL forms.
  ASSERT_EQ(t.global_scopes.size(), 2u);
  EXPECT_EQ(Json(t.global_scopes.at("fs").allow),
            Json::parse(R"(["$HOME/**","$DOCUMENT/**","$DOWNLOAD/**","$DESKTOP/**","**"])"));
  EXPECT_EQ(Json(t.global_scopes.at("opener").allow),
            Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  for (const auto& [name, s] : t.global_scopes) EXPECT_TRUE(s.deny.empty()) << name;
}

TEST(GrantTable, TheManifestCarriesIt) {
  AppManifest m = build_app_manifest();
  EXPECT_EQ(m.grant_table.allowed.size(), 134u);
  EXPECT_EQ(m.grant_table.command_scopes.size(), 7u);
}

// Traced examples: "a*a" against "a" fails because the leading and trailing literal runs may not
// share the single character; "a*b*c" against "acb" fails because no c follows the b; "" matches
// only the empty label.
TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "Main", false},         {"main", "main2", false},
      {"main", "", false},             {"terminal-*", "terminal-", true}, {"terminal-*", "terminal-2", true},
      {"terminal-*", "terminal", false}, {"terminal-*", "terminals", false}, {"structure-*", "structure", false},
      {"*", "", true},                 {"*", "anything", true},         {"", "", true},
      {"", "x", false},                {"a*b", "ab", true},             {"a*b", "axxb", true},
      {"a*b", "a", false},             {"a*b", "ba", false},            {"*b", "b", true},
      {"a*a", "a", false},             {"a*b*c", "abc", true},          {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},         {"*-pt-*", "doping-pt-3", true}, {"doping-pt-*", "doping-pt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " vs " << c.label;
}

// Rejects a name without the "plugin:" prefix, one without "|", an empty plug-in or command name,
// and a prefix in another case; a hyphen inside the plug-in name is kept.
TEST(CommandKey, Splits) {
  auto k = split_command_key("plugin:clipboard-manager|write_text");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->plugin, "clipboard-manager");
  EXPECT_EQ(k->command, "write_text");
  for (const char* bad : {"db_get_current", "plugin:fs", "plugin:|x", "plugin:fs|", "Plugin:fs|x"})
    EXPECT_FALSE(split_command_key(bad)) << bad;
}

}  // namespace
}  // namespace vemro::manifest
