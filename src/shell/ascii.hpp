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

// What a text holds, found in one pass over its parts in order: whether it is ASCII only, and
// whether it has none of the bytes that a JSON string must escape ('"', '\\', controls), so that
// it reads as itself between quotes.
struct TextScan {
  bool ascii = true, unescaped = true;

  void add(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    uint64_t any = 0, special = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      any |= w;
      // A byte below 0x20, or equal to '"' or '\\' (each test is exact for "some byte").
      uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      special |= ((w - kOnes * 0x20) & ~w) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b);
    }
    for (; i < n; ++i) {
      auto c = static_cast<unsigned char>(p[i]);
      any |= c;
      if (c < 0x20 || c == '"' || c == '\\') special |= kHigh;
    }
    ascii = ascii && (any & kHigh) == 0;
    unescaped = unescaped && (special & kHigh) == 0;
  }
};

}  // namespace vemro::shell
