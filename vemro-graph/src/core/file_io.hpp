// Careful file handling shared by every writer and reader of user files and of our own small
// files:
// - texts that are about to become a path, host, user name or command are refused when they
//   hold a NUL byte (the system would see only the text before it: another file, another host);
// - a whole file is replaced through a new file beside it that is synced and renamed over the
//   target, so a failed write (a full disk, a crash, a kill) leaves the old content as it was and
//   nothing beside it; a user's file is opened as the kernel would open it for writing (its rules
//   for links and for what may be written hold), and one whose owner, group, mode, extended
//   attributes, inode flags or other names a new file could not keep is written over in place;
// - a read or copy of a file ends even when the file does not (files under /proc that report no
//   size, a file that keeps growing while it is read).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace vemro::fileio {

// ---------------------------------------------------------------- NUL bytes

bool has_nul(std::string_view text);

// The refusal text for an argument holding a NUL byte: "<name> contains a NUL byte". The value
// itself is never part of it (it may be a secret, and it holds a control character).
std::string nul_byte_text(std::string_view name);

// Fails with nul_byte_text(name) when `value` holds a NUL byte.
Result<void, std::string> refuse_nul(std::string_view name, std::string_view value);

// The refusal text for the first of the named texts that holds a NUL byte; nothing when none does.
using NamedText = std::pair<std::string_view, std::string_view>;
std::optional<std::string> nul_byte_error(std::initializer_list<NamedText> texts);

// ---------------------------------------------------------------- descriptors

// Closes a descriptor when it goes out of scope (through close_descriptor: one of a database
// file this process has open is kept until the database closes, core/open_databases.hpp).
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  // Closes now and reports the close's own error (a delayed write error shows up here).
  int close_checked();
};

// ---------------------------------------------------------------- replacing a whole file

struct ReplaceOptions {
  // Permission bits of a file that does not exist yet, before the process's umask.
  mode_t create_mode = 0666;
  // When set, the file gets exactly these bits, also when it existed with others (secrets,
  // pins, a copy that takes its source's bits). Otherwise an existing file keeps its bits.
  std::optional<mode_t> exact_mode;
  // When true, an existing file is never replaced: the call fails with EEXIST instead.
  bool keep_existing = false;
  // For a user's file, which must stay the same file to its owner and its other names. The path
  // is first opened for writing as any program of the process would open it, so the kernel's
  // answer holds: a link it refuses to follow (another user's link in a sticky shared folder)
  // or a file the process may not write fails with that error and nothing changes. The file is
  // replaced by rename only where the new file gets everything the old one had (its owner,
  // group and mode, exactly its extended attributes as far as the process can list them, its
  // inode flags, no other hard link) and the folder lets the process create and replace names
  // in it. Otherwise, and where the rename is refused, the content is written over the file
  // itself: its new length reserved first where the file system can, then written, cut to
  // length and synced. A failure during that write (a disk full where nothing could be
  // reserved, a source that fails midway) leaves the file partly rewritten, and its message
  // says so. A copy's `exact_mode` is then set only where the process may change the bits (a
  // file of another user keeps its own).
  // Files the application owns leave this off: they are always replaced by rename.
  bool keep_identity = false;
  // How many bytes the filler will write, when known: the space reserved before an in-place
  // write. The overload that takes the content sets it itself.
  std::optional<uint64_t> expected_size;
};

struct ReplaceError {
  // Open: nothing was written (the target or the new file could not be prepared).
  // Write: filling, syncing or naming the new file failed, and it is gone; or a write over the
  // file itself failed after it began, and the message ends in "; the file was being written in
  // place and may have been changed".
  enum Step { Open, Write } step = Open;
  int code = 0;         // the errno value, or 0 when the filler gave a text of its own
  std::string message;  // "<description> (os error N)", or the filler's text
};

// The start of the hidden names our temporary files get beside the file `name` (a dot, the first
// 64 bytes of the name, ".tmp-"), short enough for any folder; 16 hexadecimal digits follow.
// The first save into a folder in each process removes the files of this form that nobody holds.
std::string temp_name_prefix(const std::string& name);

// Writes the new content into an open descriptor; an error text ends the replacement.
using Filler = std::function<Result<void, std::string>(int fd)>;

// Replaces the whole content of the file at `path`. The content goes into a new file of its own
// in the same folder, without a name where the file system can make one (O_TMPFILE), otherwise
// under a hidden name of ours (".NAME.tmp-" and 16 hexadecimal digits); it is synced, gets its
// permission bits (and, as far as the process may, the old file's owner), and takes the target's
// name: by a link where there is no file yet, by a rename over it otherwise. On any failure the
// new file is gone and the old file is untouched. Files of our naming that killed saves left in
// the folder (temp_name_prefix) are removed by the first save into the folder in each process,
// whichever file it saves (the folder is listed once, not at every save).
// A file of a database this process has open (core/open_databases.hpp) is refused with EBUSY and
// a message that says so, once the connections kept idle to it have been closed. An SQLite
// database at the name is made whole first (its rows that lie only in its log or journal written
// into it), and SQLite's files still beside the name go with the old file once the new content has
// the name; while another program holds the file or its index, or where the old file cannot be
// made whole, the replacement is refused with EBUSY before anything is made
// (core/database_logs.hpp). With `keep_identity` an existing
// file that a new one could not fully stand in for is written in place instead (see there).
// A target that is a symbolic link is written through to the file it names (which is created
// when missing). A folder fails with EISDIR; an existing device, FIFO or socket cannot be
// replaced and is written in place. In an append-only folder, where names can be made but never
// replaced, an existing file without `keep_identity` fails with EPERM before anything is made.
Result<void, ReplaceError> replace_file(const std::string& path, const Filler& fill, const ReplaceOptions& opts = {});
Result<void, ReplaceError> replace_file(const std::string& path, std::string_view content,
                                        const ReplaceOptions& opts = {});
// As replace_file, with the new content already written by the caller into a file of its own
// (content that only a path can reach, such as a database SQLite writes): `fd` is that file,
// open for reading, and `new_file` its path. Where it lies in the target's folder with no other
// name, it is itself synced, given its bits and renamed over the target, so nothing is copied;
// otherwise, and where the target is to be written in place, its content is copied from `fd`.
// Its name is gone once the target has it; the caller removes it after a failure.
Result<void, ReplaceError> replace_file_from(const std::string& path, int fd, const std::string& new_file,
                                             const ReplaceOptions& opts = {});

// For tests: makes every new file with its hidden name from the start, as on a file system that
// cannot make files without one.
void name_new_files_for_testing(bool on);

// Writes all of `data` to `fd`; 0 or the errno value.
int write_all(int fd, std::string_view data);

// ---------------------------------------------------------------- reads that end

struct ReadLimits {
  // A file that reports the size 0 (as most under /proc do) is read up to this many bytes.
  uint64_t unsized = uint64_t{256} << 20;
  // Any other file may give this much beyond its reported size (it may grow a little).
  uint64_t slack = 4096;
};

// The most bytes a read of a file with this metadata may give.
uint64_t read_limit(const struct stat& st, const ReadLimits& limits = {});
// Why a read that went beyond read_limit was stopped.
std::string read_limit_text(const struct stat& st, const ReadLimits& limits = {});

// Reads an open file to its end, handing each piece to `sink`, and stops with read_limit_text
// when it gives more than read_limit.
Result<void, std::string> read_bounded(int fd, const struct stat& st,
                                       const std::function<void(std::string_view)>& sink,
                                       const ReadLimits& limits = {});
// As read_bounded, with a sink that may end the read with an error of its own.
Result<void, std::string> read_bounded_checked(int fd, const struct stat& st,
                                               const std::function<Result<void, std::string>(std::string_view)>& sink,
                                               const ReadLimits& limits = {});
// The whole content of an open file, read with read_bounded.
Result<std::string, std::string> read_all_bounded(int fd, const struct stat& st, const ReadLimits& limits = {});
// Copies an open file's content to `out` (in the kernel where it can), bounded as read_bounded.
Result<void, std::string> copy_bounded(int in, int out, const struct stat& st, const ReadLimits& limits = {});

}  // namespace vemro::fileio
