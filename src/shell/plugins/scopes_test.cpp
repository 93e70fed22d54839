/*
 * Exercises the plug-in scope rules in two ways: against the grant table of the built app
 * manifest, and against small GrantScope objects made in the test. It covers shell programs, HTTP
 * URLs and URL patterns, the opener, the default shell `open` rule and file paths. Every refusal
 * is also checked for its exact error text, which echoes the target as it was given.
 */
#include "shell/plugins/scopes.hpp"

#include <gtest/gtest.h>

#include "manifest/app_manifest.hpp"

namespace vemro::shell::plugins {
namespace {

// Builds a fresh manifest for each test. m_ is declared before t_ so that it is built before t_
// binds to its grant table.
class ScopeRules : public ::testing::Test {
 protected:
  manifest::AppManifest m_ = manifest::build_app_manifest();
  const manifest::GrantTable& t_ = m_.grant_table;
  // Wraps one command scope of the built table as a single-entry Scopes list, looked up with at().
  Scopes scope(uint64_t id) { return {&t_.command_scopes.at(id)}; }
};

TEST_F(ScopeRules, ShellProgramsAsStored) {
  const auto& bins = m_.config.external_binaries;
  struct Case {
    const char* name;
    bool sidecar;
  };
  // Ordinary programs are never admitted; as stored, no sidecar request of a page passes either:
  // the items name "vemro-server" while the external programs are "binaries/vemro-server".
  const Case cases[] = {{"sh", false},           {"vemro-server", false}, {"/bin/sh", false},
                        {"vemro-agent", false},  {"vemro-server", true},  {"binaries/vemro-server", true},
                        {"binaries/vemro-agent", true}, {"sh", true}, {"", false}};
  // Both scopes must refuse every case. The argument list {"--port", "1"} is not empty, so an item
  // with "args": false could not admit any of them either.
  for (uint64_t id : {1, 2}) {
    for (const auto& c : cases) {
      auto r = check_shell_program(scope(id), bins, c.name, c.sidecar, {"--port", "1"});
      ASSERT_FALSE(r.ok()) << c.name << " " << c.sidecar;
      EXPECT_EQ(r.error(), std::string("program not allowed on the configured shell scope: ") + c.name);
    }
  }
}

// A hand-made scope with one sidecar item that allows any arguments and one ordinary item that
// allows none, so each condition of an allow item can be tested on its own.
TEST(ShellProgramRule, ItemsThatWouldAdmit) {
  manifest::GrantScope s;
  s.allow = {Json{{"args", true}, {"name", "binaries/tool"}, {"sidecar", true}},
             Json{{"args", false}, {"name", "ls"}, {"sidecar", false}}};
  const std::vector<std::string> bins = {"binaries/tool"};
  EXPECT_TRUE(check_shell_program({&s}, bins, "binaries/tool", true, {"any", "thing"}).ok());
  EXPECT_FALSE(check_shell_program({&s}, bins, "binaries/tool", false, {}).ok());  // the flag must agree
  EXPECT_TRUE(check_shell_program({&s}, bins, "ls", false, {}).ok());
  EXPECT_FALSE(check_shell_program({&s}, bins, "ls", false, {"-la"}).ok());  // "args": false admits none
  // With an empty external-program list, the sidecar request stops before any item is read.
  EXPECT_FALSE(check_shell_program({&s}, {}, "binaries/tool", true, {}).ok());  // not an external program
  // A deny item identical to the allow item wins, because a target passes only when no deny item
  // matches.
  s.deny = {Json{{"args", true}, {"name", "ls"}, {"sidecar", false}}};
  EXPECT_FALSE(check_shell_program({&s}, bins, "ls", false, {}).ok());
}

TEST_F(ScopeRules, HttpUrls) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/api?x=1#f", true},
      {"https://example.org", true},
      {"https://example.org/", true},
      {"https://example.org:443/a/b", true},
      {"https://example.org:8443/a?q", true},
      {"http://localhost/", true},
      {"HTTP://Example.ORG/Path", true},
      {"http://user:pw@host:81/x", true},
      {"http://[::1]:8000/", true},
      {"ftp://example.org/file", false},
      {"file:///etc/passwd", false},
      {"file://localhost/etc/passwd", false},
      {"data:text/plain,hi", false},
      {"javascript:alert(1)", false},
      {"example.org/x", false},
      {"", false},
  };
  for (uint64_t id = 3; id <= 7; ++id) {
    for (const auto& c : cases) {
      auto r = check_http_url(scope(id), c.url);
      EXPECT_EQ(r.ok(), c.allowed) << id << " " << c.url;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + c.url);
      }
    }
  }
}

// Checks UrlPattern directly. A pattern that leaves the port out admits only the scheme's default
// port, so 443 matches and 8443 does not.
TEST(UrlPatternRule, ComponentsAndDefaults) {
  auto split = [](const char* u) { return split_url(u).value(); };
  auto pat = [](const char* p) { return UrlPattern::parse(p).value(); };
  // A missing port admits only the default one; "*" any.
  EXPECT_TRUE(pat("https://**").matches(split("https://h/x")));
  EXPECT_TRUE(pat("https://**").matches(split("https://h:443/x")));
  EXPECT_FALSE(pat("https://**").matches(split("https://h:8443/x")));
  EXPECT_TRUE(pat("https://*:*/**").matches(split("https://h:8443/x")));
  EXPECT_FALSE(pat("https://**").matches(split("http://h/x")));
  // Hosts, named segments and paths.
  EXPECT_TRUE(pat("https://*.example.org/*").matches(split("https://a.b.example.org/x/y")));
  // ":sub" cannot cross the "." in host names, so the two labels "a.b" fail while the single label
  // "a" passes.
  EXPECT_FALSE(pat("https://:sub.example.org/*").matches(split("https://a.b.example.org/x")));
  EXPECT_TRUE(pat("https://:sub.example.org/*").matches(split("https://a.example.org/x")));
  // The pattern gives no search or hash, so "?x#y" is accepted. A pattern that does give a search
  // must match it whole, as the next line shows.
  EXPECT_TRUE(pat("http://h/docs/:page").matches(split("http://h/docs/intro?x#y")));
  EXPECT_FALSE(pat("http://h/docs/:page").matches(split("http://h/docs/a/b")));
  EXPECT_FALSE(pat("http://h/docs/:page?only").matches(split("http://h/docs/a?other")));
  // The C++ text "\\*" is a backslash followed by a star, so the pattern needs a literal "*" in
  // the path.
  EXPECT_TRUE(pat("http://h/a\\*b").matches(split("http://h/a*b")));
  EXPECT_FALSE(pat("http://h/a\\*b").matches(split("http://h/axxb")));
  // Forms this reader does not take.
  for (const char* bad : {"no-protocol", "https://", "http://h/(\\d+)", "http://h/{a}?", "http://[::1/"})
    EXPECT_FALSE(UrlPattern::parse(bad).ok()) << bad;
}

// The opener scope of the built table. Its glob is case-sensitive over the whole text, so
// "MAILTO:x" is refused while "mailto:" passes.
TEST_F(ScopeRules, OpenerUrls) {
  const auto* s = &t_.global_scopes.at("opener");
  for (const char* ok : {"tel:+4912345", "mailto:someone@example.org", "http://example.org", "https://x/y?z"})
    EXPECT_TRUE(check_opener_url(s, ok, std::nullopt).ok()) << ok;
  for (const char* bad : {"file:///etc/passwd", "ftp://x", "smb://share", "/usr/bin/xterm", "MAILTO:x", ""}) {
    auto r = check_opener_url(s, bad, std::nullopt);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + bad);
  }
  // Naming an application matches no item.
  auto with = check_opener_url(s, "https://example.org", std::string("firefox"));
  ASSERT_FALSE(with.ok());
  // Only the prefix is compared (rfind at position 0), because a refusal that names an application
  // appends " with {app}".
  EXPECT_EQ(with.error().rfind("Not allowed to open url https://example.org", 0), 0u);
  // A null scope refuses everything.
  EXPECT_FALSE(check_opener_url(nullptr, "https://example.org", std::nullopt).ok());
}

TEST(ShellOpenRule, DefaultPattern) {
  for (const char* ok : {"https://example.org", "http://x/y", "mailto:a@b", "tel:123x", "https://a"})
    EXPECT_EQ(shell_open_allowed(ok), std::string(ok) != "https://a") << ok;
  for (const char* bad : {"file:///etc/passwd", "/bin/sh", "https://", "https://-x", "mailto:", "tel:+49123",
                          " https://x", "smb://x"})
    EXPECT_FALSE(shell_open_allowed(bad)) << bad;
}

// The download folder is absent, so every built item that starts with "$DOWNLOAD" is left out.
// Empty components in "/home//ada///x" count as none, and any component starting with "." is
// refused.
TEST_F(ScopeRules, FilePaths) {
  ScopeFolders folders{"/home/ada", "/home/ada/Documents", std::nullopt, "/home/ada/Desktop"};
  FsScope fs(t_.global_scopes.at("fs"), folders);
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/etc/hostname", true},
      {"/home/ada/notes.txt", true},
      {"/home/ada/Documents/a/b.cif", true},
      {"/", true},
      {"/home//ada///x", true},
      {"/home/ada/.ssh/id_ed25519", false},
      {"/home/ada/.bashrc", false},
      {"/home/ada/work/.git/config", false},
      {"/home/ada/./notes.txt", false},
      {"/home/ada/../bob/x", false},
      {"/tmp/..", false},
      {"/home/ada/file.with.dots", true},
      {"relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = fs.check(c.path);
    EXPECT_EQ(r.ok(), c.allowed) << c.path;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), std::string("forbidden path: ") + c.path);
    }
  }
}

// A hand-made scope covering folder substitution, "*", "?", "**" and deny items.
TEST(FsScopeRule, FoldersWildcardsAndDeny) {
  manifest::GrantScope s;
  s.allow = {"$HOME/**", "$DOWNLOAD/**", "/data/*.cif", "/srv/?x/**"};
  s.deny = {"$HOME/secret/**"};
  // A folder with a dot component stands literally; a missing one drops its items.
  FsScope fs(s, {"/tmp/.h*me", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(fs.admits("/tmp/.h*me/a/b"));
  EXPECT_FALSE(fs.admits("/tmp/.hXme/a"));
  EXPECT_FALSE(fs.admits("/tmp/.h*me/.cache/x"));
  EXPECT_FALSE(fs.admits("/tmp/.h*me/secret/x"));
  EXPECT_FALSE(fs.admits("/tmp/.h*me/secret"));  // "**" matches no component too
  EXPECT_TRUE(fs.admits("/data/a.cif"));
  EXPECT_FALSE(fs.admits("/data/.a.cif"));
  EXPECT_FALSE(fs.admits("/data/sub/a.cif"));
  EXPECT_TRUE(fs.admits("/srv/ax/y"));
  EXPECT_FALSE(fs.admits("/srv/.x/y"));
  // "?" stands for exactly one character, so "abx" is one character too many.
  EXPECT_FALSE(fs.admits("/srv/abx/y"));
  EXPECT_FALSE(fs.admits("/other"));
}

}  // namespace
}  // namespace vemro::shell::plugins
