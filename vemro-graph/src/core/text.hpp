// Text helpers: UTF-8 decoding and repair, Unicode white space, debug quoting, OS error texts,
// and the plain decimal display of floating-point numbers used in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemro::text {

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing Unicode white space (not just ASCII blanks).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Length in bytes of the longest prefix of s that is valid UTF-8 and ends on a character
// boundary (used to drop an incomplete last character left by a cut).
size_t valid_utf8_prefix(std::string_view s);

// Decodes one code point at s[i]; advances i. Invalid bytes give U+FFFD and advance by one.
char32_t decode_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values in a valid UTF-8 text.
size_t char_count(std::string_view s);
// The first n characters of a valid UTF-8 text (all of it when it is shorter).
std::string_view first_chars(std::string_view s, size_t n);

// How many characters of a text an error message quotes: a parameter or a value can be many
// megabytes, and an error repeats its text in the message, the details and every record of it.
inline constexpr size_t kQuotedChars = 64;
// How many characters of a path or of one line of a signed file a message quotes: such texts are
// bounded by the system (a path is at most 4096 bytes) and are shown whole, so the user can find
// the file or compare the line.
inline constexpr size_t kQuotedPathChars = 4096;

// A text quoted the way a debug print shows it: in double quotes, with \", \\, \n, \r, \t,
// \0 and \u{..} escapes for other control and invisible characters. A text of more than
// `max_chars` characters is cut to its first ones and its length added: "abc…"… (N bytes).
std::string debug_quote(std::string_view s, size_t max_chars = kQuotedChars);
// A text as an error message shows it unquoted: whole when it has at most kQuotedChars
// characters, else its first ones followed by "… (N bytes)".
std::string short_text(std::string_view s);
// A list of texts as ["a", "b"] (each element debug-quoted).
std::string debug_list(const std::vector<std::string>& items, size_t max_chars = kQuotedChars);

// An operating-system error as "<description> (os error N)".
std::string os_error(int errnum);
// Only the description of an errno value (strerror text).
std::string os_error_description(int errnum);

// A float as plain decimal text, never in exponent form, shortest digits that read back
// exactly, and no fraction for whole numbers: 1e16 -> "10000000000000000", 0.5 -> "0.5",
// 2.0 -> "2", NaN -> "NaN", infinities -> "inf" / "-inf".
std::string display_f64(double v);

// Percent-decodes a URL part ("%41" -> "A"); nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view raw);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace vemro::text
