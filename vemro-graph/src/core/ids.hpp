// Random identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace vemro {

// Fills buf with bytes from the operating system's random source (getrandom); aborts only if
// the kernel cannot provide randomness at all.
void random_bytes(void* buf, size_t n);

// A random UUID version 4 in the 36-character lower-case hyphenated form.
std::string uuid_v4();
// The same 32 hexadecimal digits without hyphens.
std::string uuid_v4_simple();

// True for a 36-character lower-case hyphenated UUID text.
bool is_uuid_text(const std::string& s);

}  // namespace vemro
