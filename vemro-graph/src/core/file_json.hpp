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

// The largest file a page reads or writes whole (fs read_file, read_text_file, write_file,
// write_text_file, db_read_file), in whole megabytes (10^6 bytes). The default keeps the
// longest reply (a list of bytes takes up to four characters a byte) within what a page takes
// in one string.
inline constexpr const char* kWholeFileLimitSetting = "VEMRO_PAGE_FILE_LIMIT_MB";
inline constexpr uint64_t kWholeFileLimitDefaultMb = 512;
// The bound in bytes from the setting's text; the default when it is unset or not a whole
// number.
uint64_t whole_file_limit_from_text(const char* text);
// The bound in bytes, as the environment sets it now.
uint64_t whole_file_limit();
// "<what> is N bytes, more than the limit of M bytes for a whole file through the page
// (VEMRO_PAGE_FILE_LIMIT_MB)".
std::string whole_file_limit_text(std::string_view what, uint64_t size, uint64_t limit);

enum class JsonForm {
  kBytes,      // [1,2,3]
  kLossyText,  // "..." of the content as UTF-8, each invalid sequence replaced by U+FFFD
  kUtf8Text,   // "..." of the content, which must be valid UTF-8
};

// The longest JSON text of `size` bytes of content in that form.
uint64_t json_size_bound(uint64_t size, JsonForm form);
// About how long it will be: the bound for a list of bytes, the size and its quotes for a text
// (which escapes little, as a rule).
uint64_t json_size_estimate(uint64_t size, JsonForm form);

// Reads the open file to its end, bounded as read_bounded bounds it, and appends its content to
// `out` in that form. Room for the whole text (as far as the file's size tells, and no more than
// `max_out`) is reserved once; only what is written takes memory. A file that reports no size
// (as most under /proc do) is read whole before its text is written. Fails with the read's error,
// with "stream did not contain valid UTF-8" (kUtf8Text), or when `out` would grow past
// `max_out` bytes ("the text would be longer than N bytes").
Result<void, std::string> append_file_json(int fd, const struct stat& st, JsonForm form, std::string& out,
                                           uint64_t max_out, const ReadLimits& limits = {});

}  // namespace vemro::fileio
