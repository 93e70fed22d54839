// Fuzz target: the scope rules on what a page sends (URLs, paths, addresses, patterns). Any input
// must be refused or admitted cleanly, and an admitted target must keep the rules' promises: an
// http or https URL for fetches, no component beginning with "." for files, one of the four
// address kinds for the opener.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifest/grants.hpp"
#include "shell/plugins/scopes.hpp"

namespace {

using namespace vemro;
using namespace vemro::shell::plugins;

const manifest::GrantTable& table() {
  static const auto* t = new manifest::GrantTable(manifest::build_grant_table());
  return *t;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto& t = table();

  if (check_http_url({&t.command_scopes.at(3)}, text).ok()) {
    auto parts = split_url(text);
    if (!parts.ok() || (parts->protocol != "http" && parts->protocol != "https")) std::abort();
  }

  static const FsScope* fs = new FsScope(t.global_scopes.at("fs"), {"/home/u", "/home/u/Documents", std::nullopt, {}});
  if (fs->admits(text)) {
    if (text.empty() || text.front() != '/') std::abort();
    for (size_t i = 0; i + 1 < text.size(); ++i)
      if (text[i] == '/' && text[i + 1] == '.') std::abort();
  }

  if (check_opener_url(&t.global_scopes.at("opener"), text, std::nullopt).ok() &&
      !(starts(text, "mailto:") || starts(text, "tel:") || starts(text, "http://") || starts(text, "https://")))
    std::abort();
  (void)check_opener_url(&t.global_scopes.at("opener"), text, std::string("app"));
  (void)shell_open_allowed(text);

  auto pattern = UrlPattern::parse(text);
  if (pattern.ok()) {
    auto parts = split_url("https://user@example.org:8443/a/b?q#f");
    if (parts.ok()) (void)pattern->matches(*parts);
  }
  (void)manifest::LabelPattern(text).matches("terminal-2");
  return 0;
}
