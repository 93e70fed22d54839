#include "db/connections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/database_logs.hpp"
#include "core/ids.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"
#include "db/mod.hpp"
#include "storage/wal_checkpointer.hpp"
#include "storage/whole_database.hpp"

namespace vemro::db {

namespace {

// Statements a command prepares are few and fixed; the cache only needs room for the commands
// that build statement texts (lists of placeholders) not to push the fixed ones out at once.
constexpr size_t kStatementCache = 96;

using sqlite::file_id_at;
using sqlite::FileId;

// What kept connections to a file depend on: the file at the path, and the write-ahead log and
// its index beside the file's name, which every connection to the file opened by name.
struct FileGroup {
  std::optional<FileId> main, wal, shm;
  bool operator==(const FileGroup&) const = default;
};

// Whether the write-ahead log beside the name is empty or gone (looked at by name, never opened:
// closing a descriptor of our own would drop the process's locks on it).
bool log_empty(const std::string& name) {
  struct stat st;
  return ::stat((name + "-wal").c_str(), &st) != 0 || st.st_size == 0;
}

// The longest a quiet file's connections stay open while its log cannot be emptied (a reader of
// another program holds it): 2 s with the default quiet time.
std::chrono::milliseconds quiet_close_bound() { return 10 * idle_checkpoint_delay(); }

FileGroup file_group(const std::string& path, const std::string& name) {
  return {file_id_at(path), file_id_at(name + "-wal"), file_id_at(name + "-shm")};
}

// How long a connection waits for a lock another connection or program holds, before "database
// is locked": every connection, the copy's source included, waits the same.
constexpr const char* kBusyTimeout = "PRAGMA busy_timeout=5000;";

// The per-connection settings. synchronous=NORMAL only with the write-ahead log: there a commit
// is durable against a crash of the application and the database stays intact after a power
// cut; with a rollback journal it would not be safe.
Result<void, std::string> configure(sqlite::Connection& conn) {
  // The time-out first: the journal-mode pragma already needs a lock.
  auto t = conn.exec(kBusyTimeout);
  if (!t.ok()) return Err(std::move(t).error());
  auto mode = conn.query_row<std::string>("PRAGMA journal_mode=WAL",
                                          [](sqlite::Statement& st) { return st.get<std::string>(0); });
  if (!mode.ok()) return Err(std::move(mode).error());
  bool wal = mode.value() == "wal";
  // Reading the schema version opens the log and its index, which a new file has only from its
  // first read on: the files recorded for the kept connections are those that later leases see.
  auto fk = conn.exec(wal ? "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA schema_version;"
                          : "PRAGMA foreign_keys=ON;");
  if (!fk.ok()) return Err(std::move(fk).error());
  // Replaces SQLite's checkpoint inside the commit.
  if (wal) checkpoint_in_background(conn);
  return {};
}

// Connections taken out of use, closed outside the pool's lock (declared before the lock) when
// this goes or at finish(). The background emptying of their files' logs is dropped first and a
// pass under way waits for (two connections closing at once, or a pass's connection open while
// ours close, would leave the log and its index beside the name); a log that another connection
// still keeps from being emptied is emptied once the file is quiet.
struct Closing {
  std::vector<sqlite::Connection> conns;
  std::vector<sqlite::OpenedFile> files;
  Closing() = default;
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() { finish(); }
  void finish() {
    for (const auto& f : files) forget_background_checkpoint(f.name);
    conns.clear();
    for (const auto& f : files)
      if (!log_empty(f.name)) empty_log_when_quiet(f);
    files.clear();
  }
};

}  // namespace

// The connections kept to one file, reached through one path text.
struct FileEntry : sqlite::ConnectionKeeper {
  FileEntry(std::weak_ptr<KeptConnections::State> p, std::string pa, std::string n, FileGroup g)
      : pool(std::move(p)), path(std::move(pa)), name(std::move(n)), group(g) {}
  void take_back(sqlite::Connection conn) noexcept override;

  std::weak_ptr<KeptConnections::State> pool;
  const std::string path;
  const std::string name;  // SQLite's name of the file
  const FileGroup group;   // as the connections opened it
  std::atomic<bool> schema_ready{false};
  // Guarded by the pool's mutex:
  bool retired = false;
  uint64_t last_used = 0;
  std::chrono::steady_clock::time_point returned_at;  // when a connection last came back
  bool emptying_asked = false;  // the log was found full at the quiet time and its emptying asked for
  std::vector<sqlite::Connection> idle;
};

struct KeptConnections::State {
  size_t max_files;
  size_t max_idle;
  mutable std::mutex m;
  bool closed = false;
  uint64_t tick = 0;
  std::vector<std::shared_ptr<FileEntry>> files;
  // Closing the connections of quiet files: whether it is done, whether its thread runs, and
  // whether that thread waits for connections to come back (rather than for a file's time).
  bool close_when_quiet = false;
  bool closer_started = false;
  bool closer_waits_for_work = false;
  // When the closer's thread plans to look again (while it waits for a time).
  std::optional<std::chrono::steady_clock::time_point> closer_wakes_at;
  std::condition_variable closer_cv;
  // Connections the closer's thread is closing: the commands that close files wait for them,
  // so that a file they leave has no connection of ours left when they return.
  int closer_closing = 0;
  std::condition_variable closer_done;

  // Called with the mutex held by those who close files.
  void wait_for_closer(std::unique_lock<std::mutex>& l) {
    closer_done.wait(l, [&] { return closer_closing == 0; });
  }

  // Called with the mutex held after a connection came back.
  void connection_returned(const std::shared_ptr<State>& self) {
    if (!close_when_quiet) return;
    if (!closer_started) {
      closer_started = true;
      std::thread([self] { close_quiet_files(self); }).detach();
    } else if (closer_waits_for_work ||
               (closer_wakes_at && std::chrono::steady_clock::now() + 2 * idle_checkpoint_delay() < *closer_wakes_at)) {
      // Also when this file is due before the closer would look again (the quiet time was
      // shortened meanwhile).
      closer_cv.notify_one();
    }
  }

  // The closer's thread: retires the files whose connections have all been back for the quiet
  // time, until the pool is closed (which wakes it).
  static void close_quiet_files(std::shared_ptr<State> s) {
    while (true) {
      Closing closing;  // closed outside the lock (declared first)
      std::vector<sqlite::OpenedFile> to_empty;
      std::unique_lock<std::mutex> l(s->m);
      if (s->closed) return;
      const auto now = std::chrono::steady_clock::now();
      // Twice the time after which the log is emptied: the last close then finds it empty, and
      // holds the file (which it locks to remove the log and its index) for a moment only.
      const auto quiet = 2 * idle_checkpoint_delay();
      std::optional<std::chrono::steady_clock::time_point> next;
      auto wake_at = [&](std::chrono::steady_clock::time_point t) {
        if (!next || t < *next) next = t;
      };
      s->retire_if(
          [&](FileEntry& e) {
            if (e.idle.empty()) return false;
            const auto due = e.returned_at + quiet;
            if (due > now) {
              wake_at(due);
              return false;
            }
            // Only once the log is empty: the last close (when ours is the last) then has
            // nothing to copy. A log still full at this time was written by another program
            // after our emptying, or a reader keeps it from being emptied: it is emptied now,
            // whoever wrote it, and looked at again shortly. A reader that holds it for long
            // does not keep our connections open past the bound: closed, they leave the log to
            // the last program that closes the file, and the background emptying goes on.
            const auto bound = e.returned_at + quiet_close_bound();
            if (log_empty(e.name) || now >= bound) return true;
            if (!e.emptying_asked && e.group.main) {
              e.emptying_asked = true;
              to_empty.push_back({e.name, *e.group.main});
            }
            wake_at(std::min(now + idle_checkpoint_delay() / 4, bound));
            return false;
          },
          closing);
      if (!to_empty.empty()) {
        l.unlock();
        for (const auto& f : to_empty) empty_log_soon(f);
        l.lock();
      }
      if (!closing.files.empty()) {
        ++s->closer_closing;
        l.unlock();
        closing.finish();
        l.lock();
        --s->closer_closing;
        s->closer_done.notify_all();
        continue;
      }
      s->closer_waits_for_work = !next;
      s->closer_wakes_at = next;
      if (next)
        s->closer_cv.wait_until(l, *next);
      else
        s->closer_cv.wait(l);
      s->closer_waits_for_work = false;
      s->closer_wakes_at.reset();
    }
  }

  // Takes the entry out of use; its idle connections move to `closing` to be closed outside
  // the lock (a close may checkpoint).
  void retire(size_t index, Closing& closing) {
    auto& e = files[index];
    e->retired = true;
    if (e->group.main) closing.files.push_back({e->name, *e->group.main});
    for (auto& c : e->idle) closing.conns.push_back(std::move(c));
    e->idle.clear();
    files.erase(files.begin() + static_cast<std::ptrdiff_t>(index));
  }

  template <class Pred>
  void retire_if(Pred&& pred, Closing& closing) {  // pred(FileEntry&)
    for (size_t i = files.size(); i-- > 0;)
      if (pred(*files[i])) retire(i, closing);
  }
};

void FileEntry::take_back(sqlite::Connection conn) noexcept {
  // A command that failed half-way may leave its transaction open: nothing of it stays.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  if (auto p = pool.lock()) {
    std::lock_guard<std::mutex> g(p->m);
    if (!retired && !p->closed && idle.size() < p->max_idle && !conn.in_transaction()) {
      idle.push_back(std::move(conn));
      returned_at = std::chrono::steady_clock::now();
      emptying_asked = false;
      p->connection_returned(p);
      return;
    }
  }
  conn.discard();
}

KeptConnections::KeptConnections(size_t max_files, size_t max_idle_per_file, bool close_when_quiet)
    : state_(std::make_shared<State>()) {
  state_->max_files = std::max<size_t>(1, max_files);
  state_->max_idle = max_idle_per_file;
  state_->close_when_quiet = close_when_quiet;
}

KeptConnections::~KeptConnections() { close_all(); }

Result<sqlite::Connection, OpenFailure> KeptConnections::lease(const std::string& path, LeaseOptions options) {
  // A connection whose file's bytes turn out replaced in place is not used: its file is retired,
  // and the second attempt opens the file afresh once this process's connections to the old
  // bytes have closed.
  for (int attempt = 0;; ++attempt) {
    bool rewritten = false;
    auto conn = lease_attempt(path, options, rewritten);
    if (!rewritten || attempt > 0) return conn;
  }
}

Result<sqlite::Connection, OpenFailure> KeptConnections::lease_attempt(const std::string& path, LeaseOptions options,
                                                                       bool& rewritten) {
  State& s = *state_;
  std::shared_ptr<FileEntry> entry;
  sqlite::Connection conn;
  Closing closing;
  bool moved = false;
  std::shared_ptr<FileEntry> found;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto it = std::find_if(s.files.begin(), s.files.end(), [&](const auto& e) { return e->path == path; });
    if (!s.closed && it != s.files.end()) found = *it;
  }
  if (found) {
    const FileGroup now = file_group(path, found->name);
    std::lock_guard<std::mutex> g(s.m);
    auto it = std::find(s.files.begin(), s.files.end(), found);
    if (it != s.files.end()) {
      if (now == found->group) {
        entry = found;
        entry->last_used = ++s.tick;
        if (!entry->idle.empty()) {
          conn = std::move(entry->idle.back());
          entry->idle.pop_back();
        }
      } else {
        // Another file (or none) at the path now, or another log beside it: the old
        // connections must not be used.
        s.retire(static_cast<size_t>(it - s.files.begin()), closing);
        moved = true;
      }
    }
  }
  if (moved && !closing.conns.empty()) {
    // The log beside the name still holds the old file's pages, which the new file would read
    // as its own: they go into the old file now and the log is emptied (closing a connection
    // to a moved file does the same; this also covers a log replaced beside an unmoved file).
    (void)closing.conns.front().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  closing.finish();

  if (!conn.is_open() && !options.configure && !entry) {
    // Read as it is: nothing is set that the file would keep, and nothing is kept.
    auto opened = sqlite::Connection::open(
        path, options.create ? sqlite::OpenMode::ReadWriteCreate : sqlite::OpenMode::ReadWrite);
    if (!opened.ok()) return Err(OpenFailure{OpenStep::Open, std::move(opened).error()});
    auto t = opened->exec(kBusyTimeout);
    if (!t.ok()) return Err(OpenFailure{OpenStep::Pragma, std::move(t).error()});
    return std::move(opened).value();
  }

  if (!conn.is_open()) {
    if (options.make_dirs) {
      auto dirs = paths::create_parent_dirs(path);
      if (!dirs.ok()) return Err(OpenFailure{OpenStep::Mkdir, std::move(dirs).error()});
    }
    auto opened = sqlite::Connection::open(path);
    if (!opened.ok()) return Err(OpenFailure{OpenStep::Open, std::move(opened).error()});
    conn = std::move(opened).value();
    auto configured = configure(conn);
    if (!configured.ok()) return Err(OpenFailure{OpenStep::Pragma, std::move(configured).error()});
    conn.enable_statement_cache(kStatementCache);
    if (!entry && conn.opened_file()) {
      // After the pragmas: the log and its index exist now.
      const std::string& name = conn.opened_file()->name;
      const FileGroup now = file_group(path, name);
      std::lock_guard<std::mutex> g(s.m);
      if (!s.closed && now.main == conn.opened_file()->id) {
        auto it = std::find_if(s.files.begin(), s.files.end(), [&](const auto& e) { return e->path == path; });
        if (it != s.files.end() && (*it)->group == now) {
          entry = *it;
        } else {
          if (it != s.files.end()) s.retire(static_cast<size_t>(it - s.files.begin()), closing);
          while (s.files.size() >= s.max_files) {
            auto lru = std::min_element(s.files.begin(), s.files.end(),
                                        [](const auto& a, const auto& b) { return a->last_used < b->last_used; });
            s.retire(static_cast<size_t>(lru - s.files.begin()), closing);
          }
          entry = std::make_shared<FileEntry>(state_, path, name, now);
          s.files.push_back(entry);
        }
        entry->last_used = ++s.tick;
      }
    }
  }
  closing.finish();

  // The file's bytes, looked at through the connection itself (for a new one, this is the first
  // look, which later ones compare with).
  if (conn.file_rewritten()) {
    rewritten = true;
    const std::string name = conn.opened_file()->name;
    {
      std::lock_guard<std::mutex> g(s.m);
      auto it = std::find(s.files.begin(), s.files.end(), entry);
      if (entry && it != s.files.end()) s.retire(static_cast<size_t>(it - s.files.begin()), closing);
    }
    closing.conns.push_back(std::move(conn));
    return Err(OpenFailure{OpenStep::Open, sqlite::replaced_in_use_text(name)});
  }

  if (options.ensure_schema && !(entry && entry->schema_ready.load())) {
    auto t = ensure_tables(conn);
    if (!t.ok()) return Err(OpenFailure{OpenStep::Schema, std::move(t).error()});
    if (entry) entry->schema_ready.store(true);
  }
  if (entry) conn.lend_from(entry);
  return conn;
}

void KeptConnections::close_file(const std::string& path) {
  auto id = file_id_at(path);
  Closing closing;
  std::unique_lock<std::mutex> g(state_->m);
  state_->retire_if([&](const FileEntry& e) { return e.path == path || (id && e.group.main == id); }, closing);
  state_->wait_for_closer(g);
  // `closing` is destroyed after the lock is released (declared first).
}

void KeptConnections::close_name(const std::string& name) {
  Closing closing;
  std::unique_lock<std::mutex> g(state_->m);
  state_->retire_if([&](const FileEntry& e) { return e.name == name; }, closing);
  state_->wait_for_closer(g);
}

void KeptConnections::close_all_but(const std::string& path) {
  Closing closing;
  std::unique_lock<std::mutex> g(state_->m);
  state_->retire_if([&](const FileEntry& e) { return e.path != path; }, closing);
  state_->wait_for_closer(g);
}

void KeptConnections::close_all() {
  Closing closing;
  std::unique_lock<std::mutex> g(state_->m);
  state_->closed = true;
  state_->retire_if([](const FileEntry&) { return true; }, closing);
  state_->closer_cv.notify_all();
  state_->wait_for_closer(g);
}

size_t KeptConnections::idle_count() const {
  std::lock_guard<std::mutex> g(state_->m);
  size_t n = 0;
  for (const auto& e : state_->files) n += e->idle.size();
  return n;
}

KeptConnections& kept_connections() {
  // Never destroyed: worker threads may still hand connections back while the process ends.
  // Shut-down closes the connections (close_all).
  static KeptConnections* kept = [] {
    auto* k = new KeptConnections(4, 4, true);
    // A background emptying of the log under way has its own connection open: it ends first.
    fileio::set_idle_database_release([k](const std::string& name) {
      k->close_name(name);
      forget_background_checkpoint(name);
    });
    return k;
  }();
  return *kept;
}

namespace {

// The name to read the database at `source` through: its own, or, where no log lies beside it
// and another name of the same file in the same folder (a hard link) has one, that name. SQLite
// finds the log by the name it opens, so the committed rows another program keeps in that log are
// seen only through its name, and a connection under the name given would start a log and index
// of its own there (which it could not remove while that program holds the file). The folder is
// listed only for a file with more than one name and no log beside its own.
std::string name_with_log(const std::string& source) {
  const std::string name = sqlite::full_name(source);
  struct stat st {}, wal {};
  if (::stat((name + "-wal").c_str(), &wal) == 0 || ::stat(name.c_str(), &st) != 0 || st.st_nlink < 2) return source;
  const std::string dir = paths::parent(name);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return source;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  const int dirfd = ::dirfd(d);
  while (struct dirent* ent = ::readdir(d)) {
    struct stat other {};
    const std::string entry = ent->d_name;
    if (entry == "." || entry == ".." || ::fstatat(dirfd, entry.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(other.st_mode) || other.st_dev != st.st_dev || other.st_ino != st.st_ino)
      continue;
    if (::fstatat(dirfd, (entry + "-wal").c_str(), &wal, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(wal.st_mode))
      return (dir.empty() ? std::string() : dir + "/") + entry;
  }
  return source;
}

Result<sqlite::Connection, std::string> short_lease(const std::string& path, std::string_view open_word,
                                                    LeaseOptions options) {
  auto c = kept_connections().lease(path, options);
  if (c.ok()) return std::move(c).value();
  const OpenFailure& f = c.error();
  if (f.step == OpenStep::Pragma) return Err("pragma: " + f.text);
  return Err(std::string(open_word) + ": " + f.text);
}
}  // namespace

Result<sqlite::Connection, std::string> kept_connection(const std::string& path, std::string_view open_word) {
  return short_lease(path, open_word, LeaseOptions{false, false});
}

Result<sqlite::Connection, std::string> reading_connection(const std::string& path, std::string_view open_word,
                                                           bool create) {
  return short_lease(path, open_word, LeaseOptions{false, false, false, create});
}

Result<void, std::string> copy_database(const std::string& source, const std::string& target,
                                        const fileio::ReplaceOptions& options, bool* unreadable_source) {
  bool ignored = false;
  bool& unreadable = unreadable_source ? *unreadable_source : ignored;
  unreadable = false;
  struct stat ss, ts;
  const bool target_exists = ::stat(target.c_str(), &ts) == 0;
  if (::stat(source.c_str(), &ss) == 0 && target_exists && ss.st_dev == ts.st_dev && ss.st_ino == ts.st_ino)
    return {};  // the same file: nothing to copy
  // Before the backup's work: replace_file would refuse it in the end.
  if (auto held = fileio::open_database_after_release(target))
    return Err(fileio::open_database_text(held->path, held->db));
  const std::string read_as = name_with_log(source);
  // A journal that a program killed in a write left beside the source holds the pages of its
  // half-written transaction as they were: SQLite plays it back before the file is read, which a
  // connection that only reads cannot do. So it is played back first, as any program that writes
  // the database would. The journal of a program that is writing now is its own: the backup
  // reads around it, or waits for it, as a reader does.
  fileio::Fd probe;
  if (fileio::sqlite_file_beside(sqlite::full_name(read_as), "-journal") && !fileio::open_database_at(read_as) &&
      !fileio::held_by_another_program(AT_FDCWD, read_as, fileio::SqliteLocks::kDatabase, probe)) {
    probe.close_checked();
    if (auto made = sqlite::make_whole(read_as); !made.ok())
      return Err(text::lossy_utf8(source) + " has a rollback journal that could not be played back into it (" +
                 made.error() + "); nothing was copied");
  }
  auto src = sqlite::Connection::open(read_as, sqlite::OpenMode::ReadOnly);
  if (!src.ok()) {
    unreadable = true;
    return Err(src.error());
  }
  // Another program that writes or checkpoints the source holds its lock a moment: the backup
  // waits for it as a save would, instead of failing with "database is locked".
  if (auto t = src->exec(kBusyTimeout); !t.ok()) return Err(t.error());
  // The backup is written once, into a file beside the target that then takes its name. Named
  // as a save's own temporary file of the target: one that a kill leaves behind goes with the
  // first save of the target into that folder after the next start. Made here and locked for as
  // long as it is in use, so that such a save (of this process or another) leaves it be. Private
  // until it has its bits, when those are the source's or the old target's.
  std::string dir = paths::parent(target);
  std::string tmp = (dir.empty() ? std::string() : dir + "/") +
                    fileio::temp_name_prefix(paths::file_name(target).value_or("vemro")) + uuid_v4_simple().substr(0, 16);
  const mode_t mode = options.exact_mode || target_exists ? mode_t{0600} : options.create_mode;
  fileio::Fd held(fileio::open_at(AT_FDCWD, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (held.fd < 0) return Err(text::os_error(errno));
  (void)::flock(held.fd, LOCK_EX | LOCK_NB);
  auto cleanup = [&] {
    // Only while the name is still the backup's own (it is the target's once renamed).
    struct stat mine, there;
    if (::fstat(held.fd, &mine) == 0 && ::lstat(tmp.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
        mine.st_dev == there.st_dev)
      (void)::unlink(tmp.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) (void)::unlink((tmp + suffix).c_str());
  };
  {
    auto dst = sqlite::Connection::open(tmp);
    if (!dst.ok()) {
      cleanup();
      return Err(dst.error());
    }
    // A throw-away file until it is renamed: no rollback journal beside it for a kill to leave,
    // and no sync of its own (the rename syncs it once, whole).
    auto b = dst->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    if (b.ok()) b = sqlite::backup(src.value(), dst.value());
    if (!b.ok()) {
      unreadable = b.error() == "file is not a database" || b.error() == "database disk image is malformed";
      dst->close();
      cleanup();
      return Err(b.error());
    }
  }
  src->close();
  auto replaced = fileio::replace_file_from(target, held.fd, tmp, options);
  cleanup();
  if (!replaced.ok()) return Err(replaced.error().message);
  return {};
}

}  // namespace vemro::db
