// The scope rules of the plug-ins: which programs the shell plug-in may run, which URLs the HTTP
// plug-in may fetch and the opener may open, and which paths the file plug-in may touch. Each
// reads the items of the grant table's scopes (manifest/grants.hpp) its own way. A target passes
// when an allow item of one of the scopes that apply admits it and no deny item matches it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "manifest/grants.hpp"

namespace re2 {
class RE2;
}

namespace vemro::shell::plugins {

using Scopes = std::vector<const manifest::GrantScope*>;

// ---------------------------------------------------------------- URLs

// The parts of a URL as the URL parser of libcurl reads it (the same parser then fetches it):
// protocol and hostname in lower case, no port when it is the scheme's default, pathname "/"
// when the URL has none, search and hash without their "?" and "#".
struct UrlParts {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
};
Result<UrlParts, std::string> split_url(std::string_view url);

// A URL pattern in constructor-string form ("https://*:*/**"). Each component (protocol,
// username, password, hostname, port, pathname, search, hash) is matched whole: "*" matches any
// run of characters, ":name" a non-empty run without the component's separator ("." in host
// names, "/" in paths), a backslash takes the next character literally, and every other
// character matches itself. Components the text leaves out: user name and password match
// anything, the port only the default one (none given); a pathname that is missing, empty or
// "/", and a search or hash that is missing or empty, match anything.
class UrlPattern {
 public:
  static Result<UrlPattern, std::string> parse(std::string_view text);
  bool matches(const UrlParts& url) const;
  const std::string& text() const { return text_; }

  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;
  ~UrlPattern();

 private:
  UrlPattern() = default;
  std::string text_;
  std::vector<std::unique_ptr<re2::RE2>> parts_;  // in UrlParts field order
};

// The HTTP plug-in's check of the URL items ({"url": pattern}) of the command scopes that apply.
// Refuses with "url not allowed on the configured scope: {url}".
Result<void, std::string> check_http_url(const Scopes& scopes, std::string_view url);

// The opener's check (global scope "opener"): each "url" is a glob over the whole URL text, "*"
// matching any run of characters. An item without an "app" entry admits only a request for the
// system's default handler; one with an "app" text only a request naming that application.
// Refuses with "Not allowed to open url {url}" (and " with {app}" for a named application).
Result<void, std::string> check_opener_url(const manifest::GrantScope* scope, std::string_view url,
                                           const std::optional<std::string>& with_app);

// The shell plug-in's `open` rule when the manifest gives it no setting of its own: only an
// address matching ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ opens.
bool shell_open_allowed(std::string_view target);

// ---------------------------------------------------------------- programs

// A request of the shell plug-in to run or start a program. A sidecar request goes further only
// when the name is exactly one of the manifest's external programs; then (and for an ordinary
// program) an allow item ({"args", "name", "sidecar"}) admits it when its "name" equals the name,
// its "sidecar" equals the request's flag, and its "args" is true (any argument list) or false
// (none). Refuses with "program not allowed on the configured shell scope: {name}".
Result<void, std::string> check_shell_program(const Scopes& scopes, const std::vector<std::string>& external_binaries,
                                              std::string_view name, bool sidecar,
                                              const std::vector<std::string>& args);

// ---------------------------------------------------------------- paths

// The folders that the file scope's "$HOME", "$DOCUMENT", "$DOWNLOAD" and "$DESKTOP" stand for;
// a folder that cannot be found leaves the items that start with it out.
struct ScopeFolders {
  std::optional<std::string> home, document, download, desktop;
};

// The file plug-in's path scope. Each text item is a pattern over whole path components: "**"
// matches any run of components (none included), "*" any run of characters inside one
// component, "?" one character, and every other character itself. A wildcard never matches a
// "." that begins a component, so a path with a component such as ".ssh", "." or ".." passes no
// item. Paths are absolute; empty components ("//") count as none.
class FsScope {
 public:
  FsScope(const manifest::GrantScope& scope, const ScopeFolders& folders);
  // Each item that starts with a folder once for each set of folders (the same pattern once).
  FsScope(const manifest::GrantScope& scope, const std::vector<ScopeFolders>& folder_sets);
  bool admits(std::string_view path) const;
  // Refuses with "forbidden path: {path}".
  Result<void, std::string> check(std::string_view path) const;

 private:
  struct Pattern {
    std::vector<std::string> components;
    bool operator==(const Pattern&) const = default;
  };
  static std::optional<Pattern> compile(const std::string& item, const ScopeFolders& folders);
  static bool match(const Pattern& p, const std::vector<std::string_view>& path);
  std::vector<Pattern> allow_, deny_;
};

}  // namespace vemro::shell::plugins
