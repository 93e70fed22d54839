// The logs SQLite keeps beside a database's name, and the locks by which it tells that a program
// uses them.
//
// SQLite finds a database's write-ahead log ("-wal"), the log's index ("-shm") and its rollback
// journal ("-journal") by the name the database is opened under, not by the file. Whatever file
// lies at that name, SQLite takes a log found beside it for that file's own and writes its pages
// into it: a file put at a name where another file's log lies (a log left by a program killed
// with rows still in it, or by a database removed without its log) shows that file's rows, or
// is damaged beyond reading. So every command that gives a name a new file, or removes the file
// there, takes the logs beside the name away with the old file first, and is refused while a
// program still uses them (it holds SQLite's locks on the file or on the index): that program
// goes on writing into them, and looks for them by that name when it closes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace vemro::fileio {

// The suffixes of the files SQLite keeps beside a database's name.
inline constexpr const char* kDatabaseCompanions[] = {"-wal", "-shm", "-journal"};

// Where SQLite's locks lie, as every program that uses a database takes them (its file format).
enum class SqliteLocks {
  kDatabase,  // in the database file: the pending byte, the reserved byte and the 510 shared bytes
  kIndex,     // in the index: the byte every program holds for as long as it has the index open
};

// Takes a write lock of our own open file description (released when `hold` closes) on the
// range `which` of the file `name` beneath the folder `dirfd` (AT_FDCWD: a path), a link there
// never followed; where the file can be opened only for reading, the range is only looked at.
// True when another program holds a lock there. Such a lock also conflicts with this process's
// own SQLite locks, so a database this process has open is to be refused before this is asked.
bool held_by_another_program(int dirfd, const std::string& name, SqliteLocks which, Fd& hold);

// The log, index and journal beside one name, from their first look until the name has its new
// file (or none). SQLite's files are told by their header: a log that is empty or starts with a
// log's magic number, an index shorter than its header's first word (SQLite cuts it to 3 bytes
// when it starts it afresh) or starting with the index version, and a journal that starts with a
// journal's magic number (one emptied or with its header zeroed is no longer read, and is left).
// Any other file under such a name is someone else's and is left alone.
class LogsAtName {
 public:
  LogsAtName() = default;
  // What was set aside and not dropped goes back to its name.
  ~LogsAtName();
  LogsAtName(const LogsAtName&) = delete;
  LogsAtName& operator=(const LogsAtName&) = delete;

  // Looks beside `name` (a path, or a name beneath the folder `dirfd`); `shown` is the name as
  // texts write it. Where SQLite's files lie there, SQLite's locks of the file at the name (a
  // regular file, never a link's target) and of the index are taken and kept until this object
  // goes, so that no program opens them meanwhile. Refused, nothing changed, while a program
  // holds them, or while they belong to a database this process has open.
  Result<void, std::string> take(int dirfd, const std::string& name, const std::string& shown);

  // Whether SQLite's files were found beside the name.
  bool empty() const { return found_.empty(); }

  // Moves them to hidden names of ours beside them, just before the name gets its new file or
  // loses its old one (so that a failure of that step can bring them back). On failure what was
  // moved is back and the error says so; a second call moves only what is not yet aside.
  Result<void, std::string> set_aside();

  // Removes what was set aside, once the old file has left the name. A file that cannot be
  // removed keeps its hidden name, which the first save into the folder after the next start
  // removes (fileio::temp_name_prefix).
  void drop();

 private:
  struct Found {
    std::string suffix;
    Fd fd;               // open for reading since the look, so the hidden file can be held
    std::string aside;   // its hidden name while it is set aside
  };
  std::string at(const std::string& suffix) const { return name_ + suffix; }
  void put_back();

  int dirfd_ = -1;
  std::string name_, shown_;
  std::vector<std::unique_ptr<Found>> found_;
  Fd file_lock_, index_lock_;
};

}  // namespace vemro::fileio
