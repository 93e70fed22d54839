// JSON string escaping for a text gathered piece by piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemro {

// Appends what goes between the quotes of the JSON string literal of `bytes`, the bytes of
// 0x80 and above copied unchecked, so that a text can be escaped as it arrives. Escapes are
// ASCII: the result is valid UTF-8 exactly when the bytes were, and text::lossy_utf8 of the
// result is the body of the literal of text::lossy_utf8(bytes), as append_json_string writes it.
void append_json_string_body(std::string& out, std::string_view bytes);

// The length of the string literal append_json_string writes for s, quotes included, without
// writing it: a control character takes 6 bytes, a quote or backslash 2, a byte of invalid UTF-8
// at most the 3 of its replacement.
size_t json_literal_bytes(std::string_view s);

}  // namespace vemro
