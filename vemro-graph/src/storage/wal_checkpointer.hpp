// Moves a busy writer's WAL checkpoints onto a thread of their own.
//
// SQLite's own checkpoint runs inside the commit that grows the write-ahead log past its limit,
// so a connection that commits large amounts pays for copying them into the database file
// while it waits. Attached to such a connection, a WalCheckpointer replaces that automatic
// checkpoint: the commit only asks, and a thread with a connection of its own makes passive
// checkpoints (which never block the writer or readers) while the writer goes on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/sqlite.hpp"

namespace vemro {

class WalCheckpointer {
 public:
  // Checkpoints the database file at `path` once a commit of `writer` leaves at least
  // `pages` pages in the log. The writer must outlive the checkpointer's attachment (detach()
  // or destruction, whichever comes first).
  WalCheckpointer(db::sqlite::Connection& writer, std::string path, int pages = 1000);
  // Waits for a checkpoint in progress; the log keeps what was not copied yet, for the next
  // checkpoint of any connection.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Gives the writer back its own automatic checkpoints.
  void detach();

 private:
  static int on_commit(void* self, struct sqlite3* db, const char* name, int pages);
  void loop();

  db::sqlite::Connection* writer_;
  std::string path_;
  int pages_;
  std::mutex m_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vemro
