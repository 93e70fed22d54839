/*
 * Checks what plug-in commands may reach against their grant scopes. URLs are split with libcurl's
 * URL API, then matched part by part against URL patterns compiled to RE2. Opener URLs are matched
 * with label patterns plus an optional app name. Shell programs are matched by name, sidecar flag
 * and argument flag. File paths are matched component by component with globs and folder
 * variables. For HTTP URLs, programs and paths, a deny item that matches in any scope refuses,
 * then an allow item that matches in any scope admits, and anything else is refused.
 */
#include "shell/plugins/scopes.hpp"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace vemro::shell::plugins {

namespace {

// Only ASCII letters are changed, so the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Returns false when the item is not an object or when the key is missing or is not a string.
bool text_item(const manifest::ScopeItem& item, const char* key, std::string& out) {
  if (!item.is_object()) return false;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// ---------------------------------------------------------------- URLs

Result<UrlParts, std::string> split_url(std::string_view url) {
  // c_str() below would cut the text at an embedded NUL, which would make the URL that is checked
  // differ from the one that was given, so such a URL is refused here.
  if (url.find('\0') != std::string_view::npos) return Err(std::string("the URL holds a NUL character"));
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return Err(std::string("out of memory"));
  std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch still parse, so patterns can
  // be matched against them.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(std::string(curl_url_strerror(rc)));
  auto part = [&](CURLUPart which, unsigned flags = 0) {
    char* p = nullptr;
    std::string out;
    // A part that libcurl does not return becomes an empty string.
    if (curl_url_get(u.get(), which, &p, flags) == CURLUE_OK && p) out = p;
    curl_free(p);
    return out;
  };
  UrlParts parts;
  parts.protocol = lower_ascii(part(CURLUPART_SCHEME));
  parts.username = part(CURLUPART_USER);
  parts.password = part(CURLUPART_PASSWORD);
  parts.hostname = lower_ascii(part(CURLUPART_HOST));
  parts.port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  parts.pathname = part(CURLUPART_PATH);
  // An empty path is treated as "/".
  if (parts.pathname.empty()) parts.pathname = "/";
  parts.search = part(CURLUPART_QUERY);
  parts.hash = part(CURLUPART_FRAGMENT);
  return parts;
}

namespace {

// This order must match the fields array in matches and the comp indices in parse.
enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, kComponents };

// Finds the first of `stops` in s outside a backslash escape, from `from`.
size_t find_unescaped(std::string_view s, std::string_view stops, size_t from = 0) {
  // A backslash skips the character after it, so an escaped stop character is never found.
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (stops.find(s[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// Returns the last unescaped c, or npos when there is none.
size_t rfind_unescaped(std::string_view s, char c) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == c) found = i;
  }
  return found;
}

// One component's pattern as an RE2 expression matched whole.
Result<std::string, std::string> component_regex(std::string_view p, Component c) {
  std::string re;
  for (size_t i = 0; i < p.size(); ++i) {
    char ch = p[i];
    if (ch == '\\') {
      if (i + 1 == p.size()) return Err(std::string("a pattern ends with a backslash"));
      re += RE2::QuoteMeta(std::string(1, p[++i]));
    } else if (ch == '*') {
      re += ".*";
    } else if (ch == ':' && i + 1 < p.size() &&
               (std::isalnum(static_cast<unsigned char>(p[i + 1])) || p[i + 1] == '_')) {
      while (i + 1 < p.size() && (std::isalnum(static_cast<unsigned char>(p[i + 1])) || p[i + 1] == '_')) ++i;
      // A ':' that is not followed by a letter, digit or '_' is quoted as a literal.
      re += c == Hostname ? "[^.]+" : c == Pathname ? "[^/]+" : ".+";
    } else if (ch == '(' || ch == ')' || ch == '{' || ch == '}' || ch == '+' || ch == '?') {
      return Err("unsupported pattern syntax `" + std::string(1, ch) + "`");
    } else {
      re += RE2::QuoteMeta(std::string(1, ch));
    }
  }
  return re;
}

}  // namespace

UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

Result<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  std::optional<std::string> comp[kComponents];
  // The first of ":/?#" must be a ':' that is not at the start, so "/path" and ":x" both fail.
  size_t colon = find_unescaped(text, ":/?#");
  if (colon == std::string_view::npos || text[colon] != ':' || colon == 0)
    return Err("URL pattern without a protocol: " + std::string(text));
  comp[Protocol] = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // There is an authority (user, host and port) only when "//" follows the protocol.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = find_unescaped(rest, "/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last unescaped '@' is used, so an '@' inside the user info stays with it.
    if (size_t at = rfind_unescaped(authority, '@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // The user name runs up to the first ':'. A password is set only when that colon is present.
      size_t c = find_unescaped(userinfo, ":");
      comp[Username] = std::string(userinfo.substr(0, c));
      if (c != std::string_view::npos) comp[Password] = std::string(userinfo.substr(c + 1));
    }
    size_t port_colon = std::string_view::npos;
    // For a bracketed IPv6 host, a port may only start right after ']'; any other character there
    // is an error.
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Err("unclosed IPv6 host in URL pattern: " + std::string(text));
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return Err("invalid host in URL pattern: " + std::string(text));
        port_colon = close + 1;
      }
    } else {
      // ":name" is a named group of the host; the port follows the last other ':'.
      for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '\\') {
          ++i;
          continue;
        }
        // isalpha, unlike isalnum, keeps ":8080" a port while ":name" is a named group. So
        // "*.example.com:443" gives the host "*.example.com" and the port "443".
        bool group = i + 1 < authority.size() &&
                     (std::isalpha(static_cast<unsigned char>(authority[i + 1])) || authority[i + 1] == '_');
        if (authority[i] == ':' && !group) port_colon = i;
      }
    }
    comp[Hostname] = std::string(authority.substr(0, port_colon));
    comp[Port] = port_colon == std::string_view::npos ? std::string() : std::string(authority.substr(port_colon + 1));
    if (comp[Hostname]->empty()) return Err("URL pattern without a host: " + std::string(text));
  }
  size_t q = find_unescaped(rest, "?#");
  comp[Pathname] = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view tail = rest.substr(q);
    if (tail.front() == '?') {
      size_t h = find_unescaped(tail, "#", 1);
      // The search part is the text between '?' and '#', or up to the end when there is no '#'.
      comp[Search] = std::string(tail.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1));
      if (h != std::string_view::npos) comp[Hash] = std::string(tail.substr(h + 1));
    } else {
      comp[Hash] = std::string(tail.substr(1));
    }
  }

  // What the text leaves out.
  if (!comp[Username]) comp[Username] = "*";
  if (!comp[Password]) comp[Password] = "*";
  if (!comp[Hostname]) comp[Hostname] = "";
  if (!comp[Port]) comp[Port] = "";
  if (comp[Pathname]->empty() || *comp[Pathname] == "/") comp[Pathname] = "*";
  if (!comp[Search] || comp[Search]->empty()) comp[Search] = "*";
  if (!comp[Hash] || comp[Hash]->empty()) comp[Hash] = "*";
  *comp[Protocol] = lower_ascii(*comp[Protocol]);
  *comp[Hostname] = lower_ascii(*comp[Hostname]);

  UrlPattern p;
  p.text_ = std::string(text);
  for (int c = 0; c < kComponents; ++c) {
    auto re = component_regex(*comp[c], static_cast<Component>(c));
    if (!re.ok()) return Err(re.error() + " in URL pattern " + std::string(text));
    RE2::Options opts;
    opts.set_log_errors(false);
    // With dot_nl set, ".*" also matches across newline characters.
    opts.set_dot_nl(true);
    auto compiled = std::make_unique<RE2>(re.value(), opts);
    if (!compiled->ok()) return Err("invalid URL pattern " + std::string(text) + ": " + compiled->error());
    p.parts_.push_back(std::move(compiled));
  }
  return p;
}

bool UrlPattern::matches(const UrlParts& url) const {
  // The fields are listed in Component order, so index c pairs each field with the regex compiled
  // for that component.
  const std::string* fields[kComponents] = {&url.protocol, &url.username, &url.password, &url.hostname,
                                            &url.port,     &url.pathname, &url.search,   &url.hash};
  for (int c = 0; c < kComponents; ++c)
    if (!RE2::FullMatch(*fields[c], *parts_[c])) return false;
  return true;
}

namespace {

// Compiled URL items, by their text: the scopes never change, so each compiles once.
std::shared_ptr<const UrlPattern> compiled_url_item(const std::string& text) {
  // The cache is allocated and never freed, so it stays valid during static destruction. The mutex
  // serializes calls that come from worker threads.
  static std::mutex m;
  static auto* cache = new std::map<std::string, std::shared_ptr<const UrlPattern>>;
  std::lock_guard<std::mutex> g(m);
  auto it = cache->find(text);
  if (it != cache->end()) return it->second;
  auto parsed = UrlPattern::parse(text);
  std::shared_ptr<const UrlPattern> p;
  if (parsed.ok()) p = std::make_shared<const UrlPattern>(std::move(parsed).value());
  // A failed parse is cached as null, so the same text is not parsed again and never admits
  // anything.
  cache->emplace(text, p);  // an item that does not compile admits nothing
  return p;
}

bool url_items_match(const std::vector<manifest::ScopeItem>& items, const UrlParts& url) {
  for (const auto& item : items) {
    std::string text;
    // Items that are not objects, or that have no "url" string, are skipped.
    if (!text_item(item, "url", text)) continue;
    auto p = compiled_url_item(text);
    if (p && p->matches(url)) return true;
  }
  return false;
}

}  // namespace

Result<void, std::string> check_http_url(const Scopes& scopes, std::string_view url) {
  // Every refusal, including a URL that cannot be parsed, gives the same text.
  auto refused = [&] { return Err("url not allowed on the configured scope: " + std::string(url)); };
  auto parts = split_url(url);
  if (!parts.ok()) return refused();
  // Null scopes are skipped. Deny items in every scope are checked before any allow item.
  for (const auto* s : scopes)
    if (s && url_items_match(s->deny, parts.value())) return refused();
  for (const auto* s : scopes)
    if (s && url_items_match(s->allow, parts.value())) return {};
  return refused();
}

Result<void, std::string> check_opener_url(const manifest::GrantScope* scope, std::string_view url,
                                           const std::optional<std::string>& with_app) {
  auto item_matches = [&](const manifest::ScopeItem& item) {
    std::string pattern, app;
    if (!text_item(item, "url", pattern)) return false;
    bool has_app = text_item(item, "app", app);
    // The item's "app" must be present exactly when with_app is given, and must then be equal to
    // it.
    if (has_app != with_app.has_value() || (has_app && app != *with_app)) return false;
    return manifest::LabelPattern(pattern).matches(url);
  };
  bool allowed = false;
  // A null scope refuses. Otherwise the URL needs some allow item to match and no deny item to
  // match.
  if (scope) {
    allowed = std::any_of(scope->allow.begin(), scope->allow.end(), item_matches) &&
              std::none_of(scope->deny.begin(), scope->deny.end(), item_matches);
  }
  if (allowed) return {};
  std::string text = "Not allowed to open url " + std::string(url);
  if (with_app) text += " with " + *with_app;
  return Err(std::move(text));
}

bool shell_open_allowed(std::string_view target) {
  static const RE2* re = new RE2(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::PartialMatch(target, *re);
}

// ---------------------------------------------------------------- programs

Result<void, std::string> check_shell_program(const Scopes& scopes, const std::vector<std::string>& external_binaries,
                                              std::string_view name, bool sidecar,
                                              const std::vector<std::string>& args) {
  auto refused = [&] { return Err("program not allowed on the configured shell scope: " + std::string(name)); };
  // A sidecar must also be listed in external_binaries, whatever the scopes say.
  if (sidecar && std::find(external_binaries.begin(), external_binaries.end(), name) == external_binaries.end())
    return refused();
  // An item matches on its name and on its sidecar flag, where a missing flag counts as false. Its
  // "args" must be a boolean: true admits any arguments, false admits only an empty list, and any
  // other value never matches.
  auto item_matches = [&](const manifest::ScopeItem& item) {
    std::string item_name;
    if (!text_item(item, "name", item_name) || item_name != name) return false;
    auto sc = item.find("sidecar");
    bool item_sidecar = sc != item.end() && sc->is_boolean() && sc->get<bool>();
    if (item_sidecar != sidecar) return false;
    auto a = item.find("args");
    if (a == item.end() || !a->is_boolean()) return false;  // argument validators are not used here
    return a->get<bool>() || args.empty();
  };
  for (const auto* s : scopes)
    if (s && std::any_of(s->deny.begin(), s->deny.end(), item_matches)) return refused();
  for (const auto* s : scopes)
    if (s && std::any_of(s->allow.begin(), s->allow.end(), item_matches)) return {};
  return refused();
}

// ---------------------------------------------------------------- paths

namespace {

// Empty components are dropped, so "//a///b/" gives ["a", "b"].
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Glob inside one component: "*" any run, "?" one character; a leading "." of the component is
// never matched by a wildcard.
bool component_matches(std::string_view pat, std::string_view s) {
  // ".bashrc" is not matched by "*" or "?x*", but it is matched by ".*".
  if (!s.empty() && s.front() == '.' && (pat.empty() || pat.front() != '.')) return false;
  // star_p and star_i remember the last '*' and where its run began. On a mismatch the star takes
  // one more character and matching resumes. For "*.txt" against "a.txt", '.' fails against 'a',
  // the star takes 'a', and ".txt" then matches.
  size_t p = 0, i = 0, star_p = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star_p = p++;
      star_i = i;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      i = ++star_i;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Components that come from a folder variable carry this prefix, so match compares them exactly
// and glob characters in a real folder name are not treated as wildcards.
constexpr std::string_view kLiteralMark = "\x01";  // marks a component taken from a folder

}  // namespace

FsScope::FsScope(const manifest::GrantScope& scope, const ScopeFolders& folders)
    : FsScope(scope, std::vector<ScopeFolders>{folders}) {}

FsScope::FsScope(const manifest::GrantScope& scope, const std::vector<ScopeFolders>& folder_sets) {
  // Non-string items are skipped. Each item is compiled once per folder set, items whose folder is
  // missing are dropped, and duplicate patterns are kept once.
  auto add = [&](const std::vector<manifest::ScopeItem>& items, std::vector<Pattern>& out) {
    for (const auto& item : items) {
      if (!item.is_string()) continue;
      for (const auto& folders : folder_sets) {
        auto p = compile(item.get<std::string>(), folders);
        if (p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(std::move(*p));
      }
    }
  };
  add(scope.allow, allow_);
  add(scope.deny, deny_);
}

std::optional<FsScope::Pattern> FsScope::compile(const std::string& item, const ScopeFolders& folders) {
  std::string_view text = item;
  Pattern p;
  const std::pair<std::string_view, const std::optional<std::string>*> vars[] = {
      {"$HOME", &folders.home},
      {"$DOCUMENT", &folders.document},
      {"$DOWNLOAD", &folders.download},
      {"$DESKTOP", &folders.desktop}};
  for (const auto& [name, folder] : vars) {
    // The variable must be the whole item or be followed by '/', so "$HOMEX/a" is not expanded.
    if (text.substr(0, name.size()) != name || (text.size() > name.size() && text[name.size()] != '/')) continue;
    // An unset, empty or relative folder drops the whole item instead of matching it without the
    // folder.
    if (!*folder || (*folder)->empty() || (*folder)->front() != '/') return std::nullopt;
    for (auto c : path_components(**folder)) p.components.push_back(std::string(kLiteralMark) + std::string(c));
    text.remove_prefix(name.size());
    break;
  }
  // The leading slash is not kept, so "/a/b" and "a/b" compile to the same pattern and both match
  // the path "/a/b".
  for (auto c : path_components(text)) p.components.emplace_back(c);
  return p;
}

bool FsScope::match(const Pattern& p, const std::vector<std::string_view>& path) {
  // ok[j]: the pattern's first i components match the path's first j components.
  const size_t n = path.size();
  // Each round of the loop moves from the pattern's first i components to its first i+1, keeping
  // one flag per path prefix.
  std::vector<char> ok(n + 1, 0), next(n + 1, 0);
  ok[0] = 1;
  for (const std::string& comp : p.components) {
    std::fill(next.begin(), next.end(), 0);
    if (comp == "**") {
      // Any run of components, none of which begins with ".".
      for (size_t j = 0; j <= n; ++j) {
        if (!ok[j]) continue;
        next[j] = 1;
        for (size_t k = j; k < n && path[k].front() != '.'; ++k) next[k + 1] = 1;
      }
    } else {
      bool literal = comp.compare(0, kLiteralMark.size(), kLiteralMark) == 0;
      std::string_view text = literal ? std::string_view(comp).substr(kLiteralMark.size()) : std::string_view(comp);
      for (size_t j = 0; j < n; ++j)
        if (ok[j] && (literal ? path[j] == text : component_matches(text, path[j]))) next[j + 1] = 1;
    }
    ok.swap(next);
  }
  return ok[n];
}

bool FsScope::admits(std::string_view path) const {
  // Relative paths, empty paths and paths containing a NUL are refused. ".." is not resolved, but
  // it begins with '.', so neither a wildcard nor "**" matches it.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  auto comps = path_components(path);
  // Any matching deny pattern refuses the path, even when an allow pattern would also match it.
  for (const auto& d : deny_)
    if (match(d, comps)) return false;
  for (const auto& a : allow_)
    if (match(a, comps)) return true;
  return false;
}

Result<void, std::string> FsScope::check(std::string_view path) const {
  if (admits(path)) return {};
  return Err("forbidden path: " + std::string(path));
}

}  // namespace vemro::shell::plugins
