// JSON string escaping for a text gathered piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vemro {

// Appends what goes between the quotes of the JSON string literal of `bytes`, the bytes of
// 0x80 and above copied unchecked, so that a text can be escaped as it arrives. Escapes are
// ASCII: the result is valid UTF-8 exactly when the bytes were, and text::lossy_utf8 of the
// result is the body of the literal of text::lossy_utf8(bytes), as append_json_string writes it.
void append_json_string_body(std::string& out, std::string_view bytes);
// How long what append_json_string_body writes for `bytes` is: a byte that needs no escape takes
// one, a quote, a backslash, \b, \f, \n, \r and \t two, any other control byte six (\u0000).
uint64_t json_string_body_size(std::string_view bytes);

// Turns what stood between the quotes of a JSON string literal into the text it stands for, in
// place (a text never grows by it: an escape is longer than what it stands for), by the rules the
// JSON reader keeps: the escapes of JSON, a surrogate escape only as the leading half of a pair,
// no control character, valid UTF-8. False, with `body` left unspecified, when it breaks one.
bool unescape_json_string_body(std::string& body);

// The length of the string literal append_json_string writes for s, quotes included, without
// writing it: a control character takes 6 bytes, a quote or backslash 2, a byte of invalid UTF-8
// at most the 3 of its replacement.
size_t json_literal_bytes(std::string_view s);

}  // namespace vemro
