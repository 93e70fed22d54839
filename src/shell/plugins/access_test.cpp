/*
 * Tests the authority against the program's own built grant table, by window label and by page
 * origin, and checks that admissions point at the table's own scopes. Small hand-made tables then
 * show that denial beats permission and how remote grants match.
 */
#include "shell/plugins/access.hpp"

#include <gtest/gtest.h>

namespace vemro::shell::plugins {
namespace {

// The window and webview share one label, the address is on our own origin and own_page is true,
// so only the labels decide. The page stays 0.
CallOrigin own(const std::string& label) { return {label, label, "vemro://localhost/index.html", true}; }

class Access : public ::testing::Test {
 protected:
  // The table is declared before the authority because members initialize in order and the
  // authority keeps a reference to it.
  manifest::GrantTable table_ = manifest::build_grant_table();
  AccessAuthority authority_{table_};

  bool allowed(const std::string& key, const CallOrigin& origin) { return authority_.test(key, origin).ok(); }
};

TEST_F(Access, LabelsByKey) {
  // A key for every window, the main-only keys, and keys nobody may call.
  const std::vector<std::string> everywhere = {"plugin:fs|read_file", "plugin:shell|spawn", "plugin:app|version",
                                               "plugin:window|create", "plugin:menu|new"};
  const std::vector<std::string> main_only = {"plugin:process|exit", "plugin:process|restart", "plugin:updater|check",
                                              "plugin:updater|download_and_install"};
  // The last two keys differ from allowed ones only by a trailing space or by letter case, so they
  // show that keys are matched exactly.
  const std::vector<std::string> nowhere = {"plugin:log|log",         "plugin:shell|kill",
                                            "plugin:shell|stdin_write", "plugin:opener|open_path",
                                            "plugin:clipboard-manager|read_text", "plugin:fs|remove",
                                            "plugin:fs|rename",       "plugin:fs|copy_file",
                                            "plugin:window|set_position", "plugin:window|maximize",
                                            "plugin:fs|read_file ",   "plugin:FS|read_file"};
  struct Label {
    const char* label;
    bool interface_window;  // matches one of the seven patterns
  };
  // The near misses (a label with a trailing "s" or without its "-", a different case, an empty
  // label, a trailing space) show that label patterns match exactly and are case-sensitive.
  const Label labels[] = {{"main", true},      {"terminal-2", true}, {"workflow-editor", true}, {"terminal", true},
                          {"terminal-", true}, {"structure-", true}, {"vemro-docs", true},      {"doping-pt-1", true},
                          {"terminals", false}, {"structure", false}, {"Main", false},          {"", false},
                          {"main ", false}};
  for (const auto& l : labels) {
    SCOPED_TRACE(l.label);
    for (const auto& key : everywhere) EXPECT_EQ(allowed(key, own(l.label)), l.interface_window) << key;
    // Main-only keys pass for exactly "main" and for no other label, even other interface windows.
    for (const auto& key : main_only) EXPECT_EQ(allowed(key, own(l.label)), std::string(l.label) == "main") << key;
    for (const auto& key : nowhere) {
      auto r = authority_.test(key, own(l.label));
      ASSERT_FALSE(r.ok()) << key;
      // A key absent from the table and a granted key whose grants do not match both get the same
      // refusal text.
      EXPECT_EQ(r.error(), "Command " + key + " not allowed by ACL");
    }
  }
  // These pin the exact text for a granted key that a known interface window still may not call.
  EXPECT_EQ(authority_.test("plugin:process|exit", own("workflow-editor")).error(),
            "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(authority_.test("plugin:updater|check", own("workflow-editor")).error(),
            "Command plugin:updater|check not allowed by ACL");
}

TEST_F(Access, PagesNotOfOurOwnOriginMatchNoGrant) {
  // With own_page false, the local grants of the built table match nothing, even for the label
  // "main". This holds whatever the address is, including one that uses our own scheme with a
  // different host.
  for (const char* url : {"http://127.0.0.1:9/", "vemro://evil/index.html", "about:blank"}) {
    CallOrigin o{"main", "main", url, false};
    for (const char* key : {"plugin:app|version", "plugin:fs|read_file", "plugin:process|exit"})
      EXPECT_EQ(authority_.test(key, o).error(), std::string("Command ") + key + " not allowed by ACL") << url;
  }
}

// The pointers are compared, not the contents, so the admission is shown to point into the table
// itself. These expectations show that fetch has no global scope and read_file has no command
// scope.
TEST_F(Access, AdmissionCarriesTheScopes) {
  auto fetch = authority_.test("plugin:http|fetch_read_body", own("main"));
  ASSERT_TRUE(fetch.ok());
  ASSERT_EQ(fetch.value().command_scopes.size(), 1u);
  EXPECT_EQ(fetch.value().command_scopes[0], &table_.command_scopes.at(6));
  EXPECT_EQ(fetch.value().global_scope, nullptr);

  auto read = authority_.test("plugin:fs|read_file", own("terminal-2"));
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value().command_scopes.empty());
  EXPECT_EQ(read.value().global_scope, &table_.global_scopes.at("fs"));

  auto spawn = authority_.test("plugin:shell|spawn", own("terminal-2"));
  ASSERT_TRUE(spawn.ok());
  ASSERT_EQ(spawn.value().command_scopes.size(), 1u);
  EXPECT_EQ(spawn.value().command_scopes[0], &table_.command_scopes.at(2));

  auto open = authority_.test("plugin:opener|open_url", own("structure-9"));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.value().global_scope, &table_.global_scopes.at("opener"));
}

// A hand-made table: one local grant for every window, and one remote grant for the webview "docs"
// on pages that match the pattern.
TEST(AccessTable, DeniedKeysAndRemoteGrants) {
  manifest::GrantTable t;
  manifest::CommandGrant local;
  local.windows.emplace_back("*");
  manifest::CommandGrant remote;
  remote.context = {manifest::GrantContext::Kind::Remote, "https://docs.example.org/*"};
  remote.webviews.emplace_back("docs");
  t.allowed["plugin:a|x"] = {local};
  t.denied["plugin:a|x"] = {local};
  t.allowed["plugin:a|y"] = {remote};
  AccessAuthority a(t);
  EXPECT_FALSE(a.test("plugin:a|x", own("main")).ok());  // denied wins
  CallOrigin docs{"w", "docs", "https://docs.example.org/page", false};
  EXPECT_TRUE(a.test("plugin:a|y", docs).ok());
  // The same webview on a host outside the pattern is refused.
  docs.page_url = "https://evil.example.org/page";
  EXPECT_FALSE(a.test("plugin:a|y", docs).ok());
  docs.page_url = "https://docs.example.org/page";
  // With the matching address restored, a different webview label is enough to refuse the call.
  docs.webview_label = "other";
  EXPECT_FALSE(a.test("plugin:a|y", docs).ok());
  EXPECT_FALSE(a.test("plugin:a|y", own("docs")).ok());  // a remote grant is not for our own pages
}

}  // namespace
}  // namespace vemro::shell::plugins
