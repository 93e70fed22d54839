// Connections kept open to project-database files and reused from command to command.
//
// Opening a connection, setting its pragmas, checking the schema and closing it again (the last
// close checkpoints the write-ahead log) cost far more than the statements of a typical command,
// so connections are lent out instead: a command leases one, and when it drops the connection it
// goes back to be kept for the next command. A leased connection belongs to its holder alone, so
// the main thread's commands and the worker threads' never share one at the same time; each
// keeps its prepared statements.
//
// A kept connection is used again only while the path still names the file it was opened on,
// and the write-ahead log and its index beside the file's name are still the ones its
// connections have open (same device and inode, each), and while the file's bytes were not seen
// replaced in place (storage/sqlite_files.hpp says how that is seen): a file replaced or removed
// behind our back is opened afresh, never written through the old handle. Before the old
// connections close, their log is written into the old file and emptied, so that the new file never reads
// the old file's pages; the new file is opened once no connection of the process (a command on
// another thread, a workflow run, a background checkpoint) still has the old one open, and the
// lease fails with that reason when they do not close in time (see storage/sqlite_files.hpp).
// The schema check runs once per file while connections to it are kept. The file commands close
// the connections of a file before they replace it, and of every other file when they switch;
// shut-down closes all of them.
//
// The process's kept connections are also closed once the file has had no command for a
// fraction of a second. While any connection has a file open, the write-ahead log and its index
// beside the name stay in use: another program that opens a file moved over that name takes
// them for the new file's (it reads the new file with the old one's size, and adds its own
// writes to that log, which the old connections would then copy into the old file). With none
// open, the last close (ours or another program's) copies the log into the file and removes it
// and its index, and whatever is moved over the name later starts clean.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_io.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vemro::db {

// Which step of getting a connection failed; `text` is the layer's message without a step word.
enum class OpenStep { Mkdir, Open, Pragma, Schema };
struct OpenFailure {
  OpenStep step;
  std::string text;
};

struct LeaseOptions {
  bool make_dirs = true;      // create the folder part of the path when a connection is opened
  bool ensure_schema = true;  // ensure_tables, once per file
  // False: the file is read as it is. A kept connection when one is kept for the file as it
  // is now, else one of its own with only the busy time-out set (no journal mode, no foreign
  // keys), closed when dropped.
  bool configure = true;
  bool create = true;  // create the file when it is missing
};

class KeptConnections {
 public:
  // `close_when_quiet`: the connections kept to a file are closed once none has been handed back
  // for twice idle_checkpoint_delay() (storage/wal_checkpointer.hpp), so that the process holds
  // no connection to a file nobody uses (the process's kept connections do so).
  explicit KeptConnections(size_t max_files = 4, size_t max_idle_per_file = 4, bool close_when_quiet = false);
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // A connection to the file at `path`: a kept one when the path still names its file, else a
  // new one (busy time-out, write-ahead log, foreign keys, and synchronous=NORMAL when the log
  // is in use). Dropping it gives it back; a transaction it left open is rolled back.
  Result<sqlite::Connection, OpenFailure> lease(const std::string& path, LeaseOptions options = {});

  // Closes the kept connections to the file at `path` (by path and by file); leased ones are
  // closed when they come back. The close_* calls return once the kept connections are closed,
  // those the quiet-file closer was closing at that moment too, and once a background
  // emptying of the log under way has ended: when no other connection has the file open, its
  // log and index are gone by then.
  void close_file(const std::string& path);
  // Closes the kept connections to the file SQLite names `name` (the name beside which its log
  // lies), as close_file does.
  void close_name(const std::string& name);
  // Closes the kept connections to every file but the one at `path`.
  void close_all_but(const std::string& path);
  // Closes every kept connection; from now on leased connections are closed when dropped.
  void close_all();

  // Connections waiting to be leased again (for tests).
  size_t idle_count() const;

  struct State;

 private:
  // One try of lease; `rewritten` tells that the file's bytes were found replaced in place.
  Result<sqlite::Connection, OpenFailure> lease_attempt(const std::string& path, LeaseOptions options,
                                                        bool& rewritten);
  std::shared_ptr<State> state_;
};

// The process's kept connections, used by every project-database command. They are also closed
// when a file command is about to write, move or remove their file while none of them is in use
// (core/open_databases.hpp).
KeptConnections& kept_connections();

// Copies the database at `source` into the file at `target` through SQLite's online backup: one
// consistent state of it, with the committed rows still in its write-ahead log, while its writers
// go on. The backup is written once, into a file of its own beside the target, which then takes
// the target's place as fileio::replace_file_from says (with `options`). Nothing is copied
// when both name the same file. A target that is a database this process has open is refused.
// `unreadable_source`, when given, is set when SQLite could not open the source or found no
// intact database in it: then its bytes are all there is to copy.
Result<void, std::string> copy_database(const std::string& source, const std::string& target,
                                        const fileio::ReplaceOptions& options = {},
                                        bool* unreadable_source = nullptr);

// A kept connection without the schema check and without creating folders, for the workflow
// commands' short reads and writes: "{open_word}: {}" when it cannot be opened, "pragma: {}".
Result<sqlite::Connection, std::string> kept_connection(const std::string& path, std::string_view open_word);
// The same for a read that leaves the file as it is (LeaseOptions::configure false); `create`
// as LeaseOptions::create.
Result<sqlite::Connection, std::string> reading_connection(const std::string& path, std::string_view open_word,
                                                           bool create);

}  // namespace vemro::db
