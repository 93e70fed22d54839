#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vemro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopyPages = 256;
constexpr int kBoundPages = 2048;
constexpr int kRestPages = 128;
constexpr int kHardBoundPages = 4096;
// The log file is cut back to this size when the log starts again after a full checkpoint.
constexpr const char* kLogSizeLimit = "PRAGMA journal_size_limit=8388608";
// The log of a file that another connection keeps from being emptied (a reader of an older
// state, a writer, also of another program) is tried again, each time after twice the wait of
// the one before, up to 16 times the quiet time (3.2 s), for as long as it takes: whoever wrote
// it, it is emptied once they let go.
constexpr int kLongestBackoff = 4;

std::atomic<int64_t> g_idle_ms{200};

class Checkpointer {
 public:
  static Checkpointer& instance() {
    static Checkpointer* c = new Checkpointer;  // its thread may outlive static destruction
    return *c;
  }

  // A commit of `f`: its log is emptied once the file has been quiet for the idle delay, and
  // `copy` asks for a copy pass as soon as the thread is free (or, false, takes back the ask of
  // an earlier commit: the committing connection has copied the rest itself).
  void committed(const db::sqlite::OpenedFile& f, bool copy) {
    std::lock_guard<std::mutex> g(m_);
    auto [it, fresh] = files_.try_emplace(f.name);
    Work& w = it->second;
    if (w.id != f.id) {
      // Another file under the name since the last commit: what was owed was the old one's.
      w.id = f.id;
      w.copy = false;
    }
    if (stopped_) return;
    const bool ask = copy && !w.copy;
    w.copy = copy;
    w.quiet_at = Clock::now() + idle_checkpoint_delay();
    // Also when the file is due before the thread would look again (the delay was shortened).
    const bool wake = fresh || ask || (wakes_at_ && w.quiet_at < *wakes_at_);
    w.tries = 0;
    w.cancelled = false;
    ++w.commits;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (wake) cv_.notify_one();
  }

  // The log of `f` is to be emptied as soon as the thread is free: the file is quiet, and its log
  // (written by another program, say) is not empty. A retry already planned keeps its time.
  void empty_soon(const db::sqlite::OpenedFile& f) {
    std::lock_guard<std::mutex> g(m_);
    if (stopped_) return;
    auto [it, fresh] = files_.try_emplace(f.name);
    Work& w = it->second;
    if (fresh || w.id != f.id) {
      w.id = f.id;
      w.copy = false;
      w.tries = 0;
      w.quiet_at = Clock::now();
    } else if (w.tries == 0) {
      w.quiet_at = std::min(w.quiet_at, Clock::now());
    }
    w.cancelled = false;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

  // Held by every pass over the file `name`, so that a committing connection's own copy waits
  // for the thread's pass instead of running into it (a checkpoint that finds another one under
  // way copies nothing).
  std::shared_ptr<std::mutex> pass_lock(const std::string& name) {
    std::lock_guard<std::mutex> g(m_);
    return pass_lock_held(name);
  }

  // The pages the log of `name` held after the commit before this one (0 when none is known),
  // which become `pages`.
  int exchange_log_pages(const std::string& name, int pages) {
    std::lock_guard<std::mutex> g(m_);
    int& last = log_pages_[name];
    return std::exchange(last, pages);
  }

  // The connections to `name` are about to close: no pass starts on it any more, and the one
  // under way ends first.
  void forget(const std::string& name) {
    std::shared_ptr<std::mutex> lock;
    {
      std::lock_guard<std::mutex> g(m_);
      log_pages_.erase(name);
      auto it = files_.find(name);
      if (it == files_.end()) return;
      if (!it->second.running) {
        files_.erase(it);
        return;
      }
      it->second.cancelled = true;
      lock = pass_lock_held(name);
    }
    std::lock_guard<std::mutex> p(*lock);
  }

  // No pass starts any more; returns once the one under way has ended.
  void stop() {
    std::unique_lock<std::mutex> l(m_);
    stopped_ = true;
    cv_.notify_all();
    pass_done_.wait(l, [&] {
      for (const auto& [n, w] : files_)
        if (w.running) return false;
      return true;
    });
  }

 private:
  struct Work {
    db::sqlite::FileId id;
    bool copy = false;     // a copy pass is owed
    bool running = false;  // a pass over the file is under way
    Clock::time_point quiet_at;
    bool cancelled = false;  // forgotten while its pass was about to run or running
    int tries = 0;         // failed attempts to empty the log since the last commit (capped)
    uint64_t commits = 0;  // commits seen, to tell whether one came during a pass
  };
  enum class Outcome { Done, Busy, Gone, Cancelled };

  std::shared_ptr<std::mutex> pass_lock_held(const std::string& name) {
    auto& l = locks_[name];
    if (!l) l = std::make_shared<std::mutex>();
    return l;
  }

  void run() {
    std::unique_lock<std::mutex> l(m_);
    while (true) {
      if (stopped_) {
        cv_.wait(l);
        continue;
      }
      // Copies first; then the file that has been quiet longest.
      const auto now = Clock::now();
      std::string name;
      bool empty_log = false;
      std::optional<Clock::time_point> next;
      for (const auto& [n, w] : files_) {
        if (w.running) continue;
        if (w.copy) {
          name = n;
          empty_log = false;
          break;
        }
        if (w.quiet_at <= now) {
          if (name.empty()) {
            name = n;
            empty_log = true;
          }
        } else if (!next || w.quiet_at < *next) {
          next = w.quiet_at;
        }
      }
      if (name.empty()) {
        wakes_at_ = next;
        if (next)
          cv_.wait_until(l, *next);
        else
          cv_.wait(l);
        wakes_at_.reset();
        continue;
      }
      Work& w = files_[name];
      w.running = true;
      w.copy = false;
      const db::sqlite::FileId id = w.id;
      const uint64_t commits = w.commits;
      auto lock = pass_lock_held(name);
      l.unlock();
      Outcome out;
      {
        std::lock_guard<std::mutex> p(*lock);
        bool cancelled;
        {
          std::lock_guard<std::mutex> g(m_);
          cancelled = files_[name].cancelled;
        }
        out = cancelled ? Outcome::Cancelled : pass(name, id, empty_log);
      }
      l.lock();
      auto it = files_.find(name);
      Work& after = it->second;
      after.running = false;
      pass_done_.notify_all();
      if (after.id != id) continue;  // another file's commits came in meanwhile
      if (out == Outcome::Cancelled) {
        // Commits through a connection opened since then ask anew.
        if (after.commits == commits) files_.erase(it);
      } else if (out == Outcome::Gone) {
        files_.erase(it);
      } else if (empty_log && after.commits == commits) {
        if (out == Outcome::Done) {
          files_.erase(it);
        } else {
          after.tries = std::min(after.tries + 1, kLongestBackoff);
          after.quiet_at = Clock::now() + idle_checkpoint_delay() * (1 << after.tries);
        }
      }
    }
  }

  // The log beside the name is the file's only while that file is at the name with the bytes
  // the log was written for: after another file was moved there (or was copied over it), the
  // log still holds the old file's pages, and a checkpoint through the name would write them
  // into the new file.
  static Outcome pass(const std::string& file, const db::sqlite::FileId& id, bool empty_log) {
    if (db::sqlite::file_id_at(file) != id) return Outcome::Gone;
    // No wait: while connections to the old file are open, the open is refused at once.
    auto c = db::sqlite::Connection::open(file, db::sqlite::OpenMode::ReadWrite, std::chrono::milliseconds(0));
    if (!c.ok() || !c->opened_file() || c->opened_file()->id != id) return Outcome::Gone;
    // A new connection knows that the file is in WAL mode only once it has read the file's
    // header; before that a checkpoint returns at once and copies nothing.
    if (!c->exec("PRAGMA schema_version;").ok()) return Outcome::Busy;
    if (c->file_rewritten()) return Outcome::Gone;
    // Without a busy handler: a truncating checkpoint that finds a writer or a reader in its
    // way copies what it can and says so, and is tried again later.
    int rc = sqlite3_wal_checkpoint_v2(c->raw(), "main",
                                       empty_log ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                       nullptr, nullptr);
    // The file as the checkpoint left it, for the check that its bytes are not replaced: a copy
    // over it later is then told from this checkpoint.
    (void)c->file_rewritten();
    return rc == SQLITE_OK ? Outcome::Done : Outcome::Busy;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable pass_done_;
  bool stopped_ = false;
  std::map<std::string, Work> files_;  // by name: the files whose log is not known empty
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  std::map<std::string, int> log_pages_;  // by name: the log's pages after the last commit
  bool started_ = false;
  std::optional<Clock::time_point> wakes_at_;  // when the waiting thread looks again
};

// Called by SQLite after each commit with the number of pages in the log; `file` is the
// committing connection's file.
int on_commit(void* file, sqlite3* db, const char* name, int pages) {
  const auto* f = static_cast<const db::sqlite::OpenedFile*>(file);
  if (!f) return SQLITE_OK;
  Checkpointer& c = Checkpointer::instance();
  bool ask = pages >= kCopyPages;
  // Fewer pages than after the last commit: the log has started again since.
  const int before = c.exchange_log_pages(f->name, pages);
  const int earlier = before <= pages ? before : 0;
  if (pages >= kBoundPages) {
    // Past the bound the log is to start again, which the next commit does once every frame of it
    // is in the file. The thread's passes copy the bulk beside the writers; the committing
    // connection copies the rest itself (it waits for the disk twice, so the rest stays small),
    // and past the hard bound whatever is left, after the thread's pass under way. One commit
    // that passes the hard bound by itself (a structure of a million atoms) is left to the
    // thread like a smaller one: the log is that large whoever copies it, and copying it here
    // would keep the command waiting for the disk; if the next commit comes before the thread has
    // copied it, that one waits.
    const bool hard = pages >= kHardBoundPages && earlier >= kBoundPages;
    const auto done = db::sqlite::backfilled_frames(db);
    const int rest = done ? pages - static_cast<int>(*done) : pages;
    auto lock = c.pass_lock(f->name);
    std::unique_lock<std::mutex> pass(*lock, std::defer_lock);
    if (hard)
      pass.lock();
    else if (rest <= kRestPages)
      (void)pass.try_lock();
    if (pass.owns_lock()) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      (void)db::sqlite::rewritten_in_place(db, *f);  // as after a pass
      ask = false;
    }
  }
  c.committed(*f, ask);
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(db::sqlite::Connection& conn) {
  (void)conn.exec(kLogSizeLimit);
  // The file record lives as long as the connection, which is the hook's lifetime.
  sqlite3_wal_hook(conn.raw(), on_commit, const_cast<db::sqlite::OpenedFile*>(conn.opened_file()));
}

void forget_background_checkpoint(const std::string& name) { Checkpointer::instance().forget(name); }
void stop_background_checkpoints() { Checkpointer::instance().stop(); }

void empty_log_when_quiet(const db::sqlite::OpenedFile& file) { Checkpointer::instance().committed(file, false); }
void empty_log_soon(const db::sqlite::OpenedFile& file) { Checkpointer::instance().empty_soon(file); }

std::chrono::milliseconds idle_checkpoint_delay() { return std::chrono::milliseconds(g_idle_ms.load()); }
void set_idle_checkpoint_delay(std::chrono::milliseconds delay) { g_idle_ms.store(delay.count()); }

}  // namespace vemro
