// The database files this process has open, for the SQLite layer.
//
// SQLite finds a database's write-ahead log and its index (the -wal and -shm files) by name,
// beside the path, not beside the file. When another file is moved over the path (or the file is
// removed) while connections to it are open, those connections go on using the log and index
// beside the path, which a connection to the new file would then take for its own: it would read
// the old file's pages as the new file's, and (in this process, where file locks never conflict)
// reset the index under the old connections' feet, which crashes them. So:
//   - a connection opens only while no connection of this process has another file open under
//     the same name; one that would waits for those to close, and fails when they do not;
//   - a connection that closes on a file moved away first copies the log into that file and
//     empties it (SQLite's own close skips that step for a moved file); when the last one cannot,
//     the log still holds the old file's pages, and no connection opens under that name until
//     that log is gone or emptied;
//   - a commit through a connection whose file is no longer at its path is refused;
//   - a file has only one name in this process at a time: a connection to a file that is open
//     under another of its names (a hard link) goes through that name, so that the file never
//     has two logs. Two logs of one file, each written by its own connections, make SQLite read
//     stale pages through one and write over newer ones through the other: the file is damaged.
//
// A file copied over the database in place (`cp other.db project.db`: the same file, new bytes)
// keeps its name and inode, so the connections go on with a log and index that describe the old
// bytes, and what they write corrupts the new ones. That cannot be seen for certain, but in WAL
// mode SQLite itself writes into the database file only in a checkpoint, and every checkpoint
// leaves its mark in the index beside it (the checkpointed frame counts, or new salts when the
// log starts again). So when the file's size or its 100-byte header changed while the index
// shows no checkpoint since the last look, the bytes were written by someone else: the file
// counts as replaced, commits through its connections are refused, and new connections to it
// wait for the old ones to close (as for a file moved over the name).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

struct sqlite3;

namespace vemro::db::sqlite {

// A file as the file system knows it (device and inode).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};

// The file at `path` (links followed), or none when there is none.
std::optional<FileId> file_id_at(const std::string& path);

// The file a connection has open: SQLite's full name for it (links resolved; the -wal and -shm
// files sit beside this name) and the file that name gave when the connection opened.
struct OpenedFile {
  std::string name;
  FileId id;
};

// How long an open waits for this process's connections to a file that was replaced or removed
// to close. Process-wide; tests shorten it.
std::chrono::milliseconds replaced_file_wait();
void set_replaced_file_wait(std::chrono::milliseconds wait);

// The texts of the refusals.
std::string replaced_in_use_text(const std::string& name);
std::string refused_commit_text(const std::string& name);

// Whether the bytes of `file` were seen replaced in place: checks it now through `db`, a
// connection in WAL mode to that file that has read from it (its own file handles, never a
// descriptor of our own), and records what it sees for the next check.
bool rewritten_in_place(sqlite3* db, const OpenedFile& file);

// How many frames of the write-ahead log of `db` (a connection in WAL mode that has read from
// its file) have been copied into the file since the log started again, as its index says.
std::optional<uint32_t> backfilled_frames(sqlite3* db);

namespace detail {

// One open connection's place in the process's list of open files; dropping it takes the
// connection off the list (after the connection has closed).
class FileUse : public OpenedFile {
 public:
  FileUse(OpenedFile f) : OpenedFile(std::move(f)) {}
  ~FileUse();
  FileUse(const FileUse&) = delete;
  FileUse& operator=(const FileUse&) = delete;
  // Whether the file still is at its name.
  bool still_there() const;
  // Whether the file's bytes were seen replaced in place (see above), looking through the
  // connection; once seen, for as long as connections of this process have the file open.
  bool rewritten() const;
  // The connection that uses the file.
  sqlite3* db = nullptr;
  // Held while the connection closes. Only the last connection to a file copies the log into it
  // and removes the log and its index (it must take the file's exclusive lock, which the other
  // connections' shared locks refuse): two connections of this process closing at the same
  // moment would each see the other and both leave the log behind. One at a time, the last
  // one to close is the last one open. Shared by the connections to files of the same name.
  std::shared_ptr<std::mutex> close_lock;
  // Told when the connection closes on a file moved away: whether its log was copied into it
  // and emptied.
  void closed_moved(bool log_emptied) { moved_close_ = log_emptied ? 1 : 2; }

 private:
  int moved_close_ = 0;  // 0: closed in place, 1: moved and log emptied, 2: moved, log left
};

// A connection entered in the list, or the name it has to be opened under instead.
struct Entered {
  std::shared_ptr<FileUse> use;
  // Set, and `use` empty, when this process has the file open under this other name, which
  // still names it: the connection is to be opened again under it.
  std::string open_as;
};

// Enters a connection to `file` in the list, waiting up to `wait` for connections to another
// file of the same name, to this file once its bytes were replaced in place, and to this file
// under another name that no longer names it (it was moved away from there), to close.
// Errors: replaced_in_use_text, other_name_in_use_text, or the text of a log left behind by a
// file replaced before.
Result<Entered, std::string> use_file(OpenedFile file, std::chrono::milliseconds wait);

}  // namespace detail

// The refusal of a connection to a file that this process has open under another name that no
// longer names it, while those connections stay open.
std::string other_name_in_use_text(const std::string& name, const std::string& other);

namespace detail {

}  // namespace detail

}  // namespace vemro::db::sqlite
