// The logs SQLite keeps beside a database's name, and the locks by which it tells that a program
// uses them.
//
// SQLite finds a database's write-ahead log ("-wal"), the log's index ("-shm") and its rollback
// journal ("-journal") by the name the database is opened under, not by the file. Whatever file
// lies at that name, SQLite takes a log found beside it for that file's own and writes its pages
// into it: a file put at a name where another file's log lies (a log left by a program killed
// with rows still in it, or by a database removed without its log) shows that file's rows, or
// is damaged beyond reading. And a database whose newest rows lie only in its log is whole only
// together with it: a command that renames the file and then its log loses those rows to a kill
// in between. So every command that moves a database, gives a name a new file or removes the
// file there first makes the file at that name whole (what of it lies only in its log or in a
// journal SQLite would play back is written into it, as SQLite does when a program opens it), so
// that each later step is one rename or removal of a whole file; logs that belong to no file at
// the name go away with the old file. It is refused while a program uses the file (it holds
// SQLite's locks on it or on its index), log or none: that program goes on writing into it, and
// looks for its log by that name.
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

// Makes the database at `path` whole: what of it lies only in its write-ahead log, or in a
// journal SQLite would play back, is written into the file, as SQLite does when it opens it, and
// the log, index and journal are gone. Refused (SQLite's words) where it cannot be done. Core has
// no SQLite: the SQLite layer installs it. Until then such logs go with the file they lie beside
// like any other.
using WholeMaker = Result<void, std::string> (*)(const std::string& path);
void set_whole_maker(WholeMaker maker);

// Whether SQLite's own file with `suffix` (one of kDatabaseCompanions, told by its header as
// LogsAtName tells it) lies beside the path `name`.
bool sqlite_file_beside(const std::string& name, const char* suffix);

// Whether the open file starts as an SQLite database does.
bool sqlite_database(int fd);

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

// Takes a read lock on SQLite's shared bytes of the file open at `fd`, as a program holds them
// while it reads the database: until `hold` (a description of the file of our own) closes, no
// program writes pages into it. False, with `hold` closed, when one is writing into it now.
bool hold_as_reader(int fd, Fd& hold);

// What happens to the file at a name: it leaves the name (replaced or removed), or it moves.
enum class NameRole { kGivesWay, kMoves };

// The file at one name and the log, index and journal beside it, from their first look until the
// name has its new file (or none) or the file has moved. SQLite's files are told by their header:
// a log that is empty or starts with a log's magic number, an index shorter than its header's
// first word (SQLite cuts it to 3 bytes when it starts it afresh) or starting with the index
// version, and a journal that starts with a journal's magic number (one emptied or with its
// header zeroed is no longer read, and is left). Any other file under such a name is someone
// else's and is left alone.
class LogsAtName {
 public:
  LogsAtName() = default;
  // What was set aside and not dropped goes back to its name.
  ~LogsAtName();
  LogsAtName(const LogsAtName&) = delete;
  LogsAtName& operator=(const LogsAtName&) = delete;

  // Looks at `name` (a path, or a name beneath the folder `dirfd`); `shown` is the name as texts
  // write it. Refused, nothing changed, while a program holds SQLite's locks on the regular file
  // at the name (a link's target never counts) or on its index, whether or not a log lies beside
  // it, and while SQLite's files there belong to a database this process has open. Where the file
  // is an SQLite database whose rows lie partly in its log or journal, it is made whole first
  // (set_whole_maker), refused where that cannot be done; then the locks are taken and kept until
  // this object goes, so that no program opens it meanwhile. What is still found beside the name
  // belongs to no rows of that file.
  Result<void, std::string> take(int dirfd, const std::string& name, const std::string& shown,
                                 NameRole role = NameRole::kGivesWay);

  // Only the refusals of take while a program holds the file or its index, or while SQLite's
  // files there belong to a database this process has open: nothing is made whole, and nothing
  // is kept. For a command on two names, before either is made whole.
  Result<void, std::string> check(int dirfd, const std::string& name, const std::string& shown,
                                  NameRole role = NameRole::kGivesWay);

  // Moves SQLite's files still beside the name to hidden names of ours beside them, just before
  // the name gets its new file or loses its old one (so that a failure of that step can bring them
  // back). On failure what was moved is back and the error says so; a second call moves only what
  // is not yet aside.
  Result<void, std::string> set_aside();

  // Removes what was set aside, once the old file has left the name. A file that cannot be
  // removed keeps its hidden name, which the first save into the folder after the next start
  // removes (fileio::temp_name_prefix).
  void drop();

 private:
  struct Found {
    std::string suffix;
    Fd fd;               // open for reading since the look, so the hidden file can be held
    off_t size = 0;
    std::string aside;   // its hidden name while it is set aside
  };
  // Rows of the file at the name that lie only beside it.
  enum class Rows { kNone, kInTheLog, kInTheJournal };

  std::string at(const std::string& suffix) const { return name_ + suffix; }
  void name(int dirfd, const std::string& name, const std::string& shown, NameRole role);
  Result<void, std::string> look();
  Rows rows_beside() const;
  std::string held_text(bool index_held) const;
  // Where the refusals say the file is left.
  const char* left() const { return role_ == NameRole::kMoves ? "where it is" : "as it is"; }
  void release();
  void put_back();

  int dirfd_ = -1;
  std::string name_, shown_;
  NameRole role_ = NameRole::kGivesWay;
  std::vector<std::unique_ptr<Found>> found_;
  bool database_ = false;  // the file at the name is an SQLite database
  bool foreign_ = false;   // a file of someone else's lies under one of SQLite's names beside it
  Fd file_lock_, index_lock_;
};

}  // namespace vemro::fileio
