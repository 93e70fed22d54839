// Base64 of the standard alphabet, as key files, envelopes and host keys carry it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemro {

namespace b64 {
// Standard alphabet with '=' padding, no line breaks.
std::string encode(const void* data, size_t n);
inline std::string encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }
// Lenient: tab, LF, FF, CR, blank and '=' are skipped wherever they stand; a short final group
// gives what its bits hold (leftover bits dropped). Any other character outside the alphabet
// fails the whole text with "invalid base64".
Result<std::string, std::string> decode(std::string_view text);
}  // namespace b64

}  // namespace vemro
