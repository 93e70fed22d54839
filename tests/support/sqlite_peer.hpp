// Another program on a project database: Python's sqlite3 running a script on the file with its
// own connection, which tells when it has done its part by creating a marker file and keeps the
// connection until its input ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db_test_support.hpp"

namespace vemro::dbtest {

// The script gets the database path as sys.argv[1] and the marker's as sys.argv[2].
class Peer {
 public:
  Peer(const std::string& script, const std::string& path, const std::string& marker) : marker_(marker) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    testproc::Launch launch;
    launch.argv = {"/usr/bin/python3", "-c", script, path, marker};
    launch.dup2s = {{in[0], 0}};
    pid_ = testproc::spawn(launch);
    ::close(in[0]);
    to_ = in[1];
  }
  ~Peer() { finish(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ready() const { return wait_for([&] { return std::filesystem::exists(marker_); }); }
  // Ends it with SIGKILL, as a crash would: it leaves its log and index as they are.
  int kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    return finish();
  }
  // Ends its input, lets it close the file, and gives its exit status.
  int finish() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

 private:
  std::string marker_;
  pid_t pid_ = -1;
  int to_ = -1;
  int status_ = -1;
};

// A script that puts the file in WAL mode, commits 50 rows into the log of a table of its own
// (peer_rows) and keeps its connection; at the end of its input it commits 2 more and closes.
constexpr const char* kHoldRowsInTheLog = R"py(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("PRAGMA journal_mode=WAL")
c.execute("PRAGMA wal_autocheckpoint=0")
c.execute("CREATE TABLE peer_rows (n INTEGER)")
c.commit()
for i in range(50):
    c.execute("INSERT INTO peer_rows VALUES (?)", (i,))
    c.commit()
open(sys.argv[2], "w").close()
sys.stdin.read()
for i in range(50, 52):
    c.execute("INSERT INTO peer_rows VALUES (?)", (i,))
    c.commit()
c.close()
)py";

// A script that fills a table of its own (dead_rows) in rollback-journal mode, then, in a write
// transaction too large for its page cache, writes pages into the file itself: its journal holds
// the pages as they were, with its header written, so that a program killed now leaves a journal
// that SQLite plays back into whatever file it finds at the name. It keeps its connection, and
// that transaction, until its input ends.
constexpr const char* kHoldRowsInTheJournal = R"py(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("PRAGMA journal_mode=DELETE")
c.execute("CREATE TABLE dead_rows (n INTEGER, pad BLOB)")
c.execute("BEGIN")
for i in range(50):
    c.execute("INSERT INTO dead_rows VALUES (?, zeroblob(1000))", (i,))
c.execute("COMMIT")
c.execute("PRAGMA cache_size=2")
c.execute("BEGIN")
for i in range(300):
    c.execute("INSERT INTO dead_rows VALUES (?, zeroblob(4000))", (50 + i,))
open(sys.argv[2], "w").close()
sys.stdin.read()
)py";

// A script that, in rollback-journal mode, commits a row into a table of its own (writer_rows),
// then takes the write lock (BEGIN IMMEDIATE) and inserts a second row, small enough to stay in
// its cache: its journal is there, its header not yet written (SQLite writes it as it commits).
// It keeps the transaction until its input ends, then commits and closes.
constexpr const char* kHoldTheWriteLockInRollbackMode = R"py(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("PRAGMA journal_mode=DELETE")
c.execute("CREATE TABLE writer_rows (n INTEGER)")
c.execute("INSERT INTO writer_rows VALUES (0)")
c.execute("BEGIN IMMEDIATE")
c.execute("INSERT INTO writer_rows VALUES (1)")
open(sys.argv[2], "w").close()
sys.stdin.read()
c.execute("COMMIT")
c.close()
)py";

}  // namespace vemro::dbtest
