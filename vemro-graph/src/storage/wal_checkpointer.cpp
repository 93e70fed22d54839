#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vemro {

namespace {

constexpr int kCheckpointPages = 1000;
constexpr int kCheckpointPagesInCommit = 16000;

class Checkpointer {
 public:
  static Checkpointer& instance() {
    static Checkpointer* c = new Checkpointer;  // its thread may outlive static destruction
    return *c;
  }
  // A pass for the file `file.id` under the name `file.name`: a pass that finds another file
  // there (or none) copies nothing.
  void request(const db::sqlite::OpenedFile& f) {
    std::string file = f.name;
    std::lock_guard<std::mutex> g(m_);
    ids_[file] = f.id;
    if (!pending_.insert(file).second) {
      // Commits that arrive while its pass runs are copied by one more pass after it.
      again_.insert(std::move(file));
      return;
    }
    queue_.push_back(std::move(file));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    while (true) {
      std::string file;
      db::sqlite::FileId id;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        file = std::move(queue_.front());
        queue_.pop_front();
        id = ids_[file];
      }
      pass(file, id);
      std::lock_guard<std::mutex> g(m_);
      if (again_.erase(file)) {
        queue_.push_back(std::move(file));
      } else {
        pending_.erase(file);
        ids_.erase(file);
      }
    }
  }
  // The log beside the name is the file's only while that file is at the name: after another
  // file was moved there, the log still holds the old file's pages (until its connections
  // empty it), and a checkpoint through the name would write them into the new file.
  static void pass(const std::string& file, const db::sqlite::FileId& id) {
    if (db::sqlite::file_id_at(file) != id) return;
    // No wait: while connections to the old file are open, the open is refused at once.
    auto c = db::sqlite::Connection::open(file, db::sqlite::OpenMode::ReadWrite, std::chrono::milliseconds(0));
    if (!c.ok() || !c->opened_file() || c->opened_file()->id != id) return;
    // A new connection knows that the file is in WAL mode only once it has read the file's
    // header; before that a checkpoint returns at once and copies nothing.
    if (c->exec("PRAGMA schema_version;").ok())
      sqlite3_wal_checkpoint_v2(c->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::set<std::string> pending_;  // queued or being copied
  std::set<std::string> again_;    // asked for again while queued or being copied
  std::map<std::string, db::sqlite::FileId> ids_;  // the file each pending name was asked for
  bool started_ = false;
};

// Called by SQLite after each commit with the number of pages in the log; `file` is the
// committing connection's file.
int on_commit(void* file, sqlite3* db, const char* name, int pages) {
  if (pages >= kCheckpointPagesInCommit) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages && file) {
    Checkpointer::instance().request(*static_cast<const db::sqlite::OpenedFile*>(file));
  }
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(db::sqlite::Connection& conn) {
  // The file record lives as long as the connection, which is the hook's lifetime.
  sqlite3_wal_hook(conn.raw(), on_commit, const_cast<db::sqlite::OpenedFile*>(conn.opened_file()));
}

}  // namespace vemro
