// Large files of a known pattern, for the tests and benchmarks that carry files through a page:
// written here, checked byte for byte, and made by the page with the same formula.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vemro::testing {

// The bytes of a pattern file: every value, spread as random bytes would be.
inline uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>(static_cast<uint32_t>(i * 2654435761u) >> 24); }
// The same, as the page makes them (a JavaScript function of the index).
constexpr const char* kPagePatternByte = "(i) => Math.imul(i, 2654435761 | 0) >>> 24";

// The most pattern bytes whose JSON list ("1,2,3") takes no more than `limit` characters
// between its brackets.
inline uint64_t pattern_bytes_within(uint64_t limit) {
  uint64_t n = 0;
  for (uint64_t text = 0;; ++n) {
    const uint8_t b = pattern_byte(n);
    const uint64_t more = (b < 10 ? 1 : b < 100 ? 2 : 3) + (n > 0 ? 1 : 0);
    if (text + more > limit) return n;
    text += more;
  }
}

// Writes `size` bytes, byte i being `at(i)` (pattern_byte unless told); false when it cannot.
inline bool write_pattern_file(const std::string& path, uint64_t size, char (*at)(uint64_t) = nullptr) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    for (size_t k = 0; k < n; ++k) buf[k] = at ? at(done + k) : static_cast<char>(pattern_byte(done + k));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

// Whether the file holds exactly `size` bytes, byte i being `at(i)` (pattern_byte unless told).
inline bool holds_pattern(const std::string& path, uint64_t size, char (*at_index)(uint64_t) = nullptr) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  uint64_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    for (size_t k = 0; k < n; ++k)
      if (buf[k] != (at_index ? at_index(at + k) : static_cast<char>(pattern_byte(at + k)))) return false;
    at += n;
  }
  return at == size;
}

}  // namespace vemro::testing
