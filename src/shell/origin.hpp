// The application's own origin, and how an address is told to be of it. Standard library only,
// so that the web process extension checks pages exactly as the window shell does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemro::shell {

inline constexpr const char* kScheme = "vemro";
inline constexpr const char* kHost = "localhost";
inline constexpr const char* kOrigin = "vemro://localhost";

// Splits "vemro://HOST/PATH?QUERY#FRAGMENT" into host and raw path; nullopt when the text is not
// a URI of our scheme.
struct SchemeUri {
  std::string host;
  std::string raw_path;
};
std::optional<SchemeUri> split_scheme_uri(std::string_view uri);

// True when the address is a page of our own origin (vemro://localhost/...).
bool is_own_origin(std::string_view uri);

}  // namespace vemro::shell
