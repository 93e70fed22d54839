// Whole files as a page receives them: a JSON list of byte values, or a JSON string of the text,
// written straight from the file into the reply's own buffer while the file is read, so that a
// read costs about the reply's size and no more; and the bound on a file read or written whole
// through a page.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace vemro::fileio {

// The bound on a whole file through a page, in whole megabytes (10^6 bytes): for a read (fs
// read_file, read_text_file, db_read_file) the most its reply's text may take as it is sent, for
// a write (fs write_file, write_text_file) the most bytes it may write. A page pays for a reply
// several times over (a list of bytes becomes a list of numbers, 8 bytes each), so the default is
// what a page takes in without ending its web process.
inline constexpr const char* kWholeFileLimitSetting = "VEMRO_PAGE_FILE_LIMIT_MB";
inline constexpr uint64_t kWholeFileLimitDefaultMb = 128;
// The bound in bytes from the setting's text; the default when it is unset or not a whole
// number. Never more than the longest text a page takes in one string (2^31 - 1 bytes).
uint64_t whole_file_limit_from_text(const char* text);
// The bound in bytes, as the environment sets it now.
uint64_t whole_file_limit();
// "<what> is N bytes, more than the limit of M bytes for a whole file through the page
// (VEMRO_PAGE_FILE_LIMIT_MB)".
std::string whole_file_limit_text(std::string_view what, uint64_t size, uint64_t limit);
// "more than the limit of M bytes for a whole file through the page (VEMRO_PAGE_FILE_LIMIT_MB)".
std::string whole_file_limit_phrase(uint64_t limit);

enum class JsonForm {
  kBytes,      // [1,2,3]
  kLossyText,  // "..." of the content as UTF-8, each invalid sequence replaced by U+FFFD
  kUtf8Text,   // "..." of the content, which must be valid UTF-8
};

// The length of the JSON text of this content in that form, as append_file_json writes it: in a
// text a plain byte takes one, a line feed, tab, quote or backslash two, any other control byte
// six ("\u0000") and an invalid UTF-8 sequence the three of U+FFFD; in a list a byte takes its
// digits and a comma. Brackets and quotes included.
uint64_t json_reply_size(std::string_view content, JsonForm form);
// The longest and the shortest JSON text of `size` bytes of content in that form.
uint64_t json_size_bound(uint64_t size, JsonForm form);
uint64_t json_size_least(uint64_t size, JsonForm form);
// The room a reply of a file of `size` bytes is given in the replies' budget while it is made:
// the longest it can be, within the bound.
uint64_t json_reply_room(uint64_t size, JsonForm form, uint64_t limit);
// Whether a file of `size` bytes can be read whole within the bound: an error (after "read
// PATH: ") when even its shortest reply would pass it. "the file is N bytes, more than the limit
// of ...", or for a list of bytes "the file is N bytes, a list of at least R, more than ...".
Result<void, std::string> check_whole_file_size(uint64_t size, JsonForm form, uint64_t limit);

// Reads the open file to its end, bounded as read_bounded bounds it, and appends its content to
// `out` in that form. Room for the whole text (as far as the file's size tells, and no more than
// the bound) is reserved once; only what is written takes memory. Each piece is counted as it
// will be written before it is (json_reply_size), so the text appended never passes `limit`
// bytes: a file whose text would is given up there ("the reply would pass the limit of N bytes
// for a whole file through the page (VEMRO_PAGE_FILE_LIMIT_MB) ..."). A file that reports no
// size (as most under /proc do) is read whole before its text is written. Fails with the read's
// error, or with "stream did not contain valid UTF-8" (kUtf8Text).
Result<void, std::string> append_file_json(int fd, const struct stat& st, JsonForm form, std::string& out,
                                           uint64_t limit, const ReadLimits& limits = {});

}  // namespace vemro::fileio
