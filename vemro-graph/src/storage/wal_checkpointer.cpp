#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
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
  void request(std::string file) {
    std::lock_guard<std::mutex> g(m_);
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
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        file = std::move(queue_.front());
        queue_.pop_front();
      }
      // A new connection knows that the file is in WAL mode only once it has read the file's
      // header; before that a checkpoint returns at once and copies nothing.
      auto c = db::sqlite::Connection::open(file, db::sqlite::OpenMode::ReadWrite);
      if (c.ok() && c->exec("PRAGMA schema_version;").ok())
        sqlite3_wal_checkpoint_v2(c->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::lock_guard<std::mutex> g(m_);
      if (again_.erase(file)) {
        queue_.push_back(std::move(file));
      } else {
        pending_.erase(file);
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::set<std::string> pending_;  // queued or being copied
  std::set<std::string> again_;    // asked for again while queued or being copied
  bool started_ = false;
};

// Called by SQLite after each commit with the number of pages in the log.
int on_commit(void*, sqlite3* db, const char* name, int pages) {
  if (pages >= kCheckpointPagesInCommit) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    const char* file = sqlite3_db_filename(db, name);
    if (file && *file) Checkpointer::instance().request(file);
  }
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(db::sqlite::Connection& conn) { sqlite3_wal_hook(conn.raw(), on_commit, nullptr); }

}  // namespace vemro
