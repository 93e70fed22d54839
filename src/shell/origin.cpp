/*
 * Recognizes addresses of the app's own scheme. split_scheme_uri matches the scheme in any letter
 * case, and is_own_origin also needs the lowercase prefix and the host exactly kHost.
 */
#include "shell/origin.hpp"

#include <cctype>

namespace vemro::shell {

std::optional<SchemeUri> split_scheme_uri(std::string_view uri) {
  std::string_view prefix = "vemro://";
  if (uri.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != prefix[i]) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  size_t end = rest.find_first_of("/?#");
  SchemeUri out;
  out.host = std::string(rest.substr(0, end));
  // A host followed by '?', '#' or nothing leaves raw_path empty.
  if (end == std::string_view::npos || rest[end] != '/') return out;  // no path
  std::string_view path = rest.substr(end);
  size_t q = path.find_first_of("?#");
  out.raw_path = std::string(path.substr(0, q));
  return out;
}

bool is_own_origin(std::string_view uri) {
  auto u = split_scheme_uri(uri);
  return u && u->host == kHost && uri.substr(0, 8) == "vemro://";
}

}  // namespace vemro::shell
