// Whether a text is ASCII only, a machine word at a time. Header-only, so that the web process
// extension shares it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vemro::shell {

inline bool ascii_only(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  uint64_t any = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace vemro::shell
