#include "storage/sqlite_files.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/open_databases.hpp"

namespace vemro::db::sqlite {

namespace {

std::atomic<int64_t> g_wait_ms{5000};

// The database file's bytes as a connection relies on them: its size and its header.
struct Content {
  off_t size = -1;
  std::array<unsigned char, 100> header{};
  bool operator==(const Content&) const = default;
};

// The checkpoint marks of the write-ahead-log index (the -shm file, in SQLite's documented
// wal-index layout: two copies of a 48-byte header, then the checkpoint information). The salts
// change whenever the log starts again; nBackfillAttempted (offset 128) is set before a
// checkpoint writes into the database file, nBackfill (offset 96) once it is done.
struct Marks {
  std::array<unsigned char, 8> salts{};
  uint32_t backfilled = 0, attempted = 0;
  bool operator==(const Marks&) const = default;
};

// What one look at a database file saw.
struct Look {
  bool read = false;    // the file's size and header could be read
  bool wal = false;     // the header says WAL mode
  bool steady = false;  // no checkpoint was under way while looking, and the index was there
  std::optional<Marks> marks;
  Content content;
};

// The marks, and whether the index was steady: both header copies alike and no checkpoint
// between its start and its end. Read from SQLite's own mapping of the index.
std::optional<std::pair<Marks, bool>> read_marks(sqlite3_file* file) {
  if (file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) return std::nullopt;
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) return std::nullopt;
  unsigned char b[136];
  const auto* from = static_cast<const volatile unsigned char*>(region);
  for (size_t i = 0; i < sizeof b; ++i) b[i] = from[i];
  Marks m;
  std::memcpy(m.salts.data(), b + 32, 8);
  std::memcpy(&m.backfilled, b + 96, 4);
  std::memcpy(&m.attempted, b + 128, 4);
  bool steady = std::memcmp(b, b + 48, 48) == 0 && b[12] == 1 && m.backfilled == m.attempted;
  return std::make_pair(m, steady);
}

// Reads the index, then the file, then the index again: a checkpoint that wrote into the file
// while it was read changed the index between the two reads. A file seen in WAL mode before
// (`known_wal`: it cannot leave that mode while connections have it open) is read once between
// the two reads of the index; otherwise its header says first whether there is an index to read,
// and the file is read again once it has been. Everything is read through the connection's own
// file handles: a descriptor of our own, once closed, would drop every lock this process holds
// on the file (POSIX locks belong to the process), and with them SQLite's protection against the
// other programs that use it.
Look look_at(sqlite3* db, bool known_wal) {
  Look out;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return out;
  auto read_content = [&](Content& c) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK ||
        file->pMethods->xRead(file, c.header.data(), static_cast<int>(c.header.size()), 0) != SQLITE_OK)
      return false;
    c.size = static_cast<off_t>(size);
    return true;
  };
  std::optional<std::pair<Marks, bool>> before;
  if (known_wal) before = read_marks(file);
  if (!read_content(out.content)) return out;
  out.read = true;
  out.wal = out.content.header[18] == 2 && out.content.header[19] == 2;
  // Only a connection in WAL mode has the index mapped; asking for it otherwise would attach one.
  if (!out.wal) return out;
  bool same = true;
  if (!known_wal) {
    before = read_marks(file);
    Content again;
    if (!read_content(again)) return out;
    same = again == out.content;
  }
  auto after = read_marks(file);
  if (!before || !after) return out;  // no index (yet): no judgement
  out.steady = before->second && after->second && before->first == after->first && same;
  out.marks = before->first;
  return out;
}

// The connections of this process by file name, and per name the file each has open.
struct OpenFiles {
  struct Users {
    int count = 0;
    bool log_left = false;   // the last of them to close on the moved file could not empty the log
    bool rewritten = false;  // the file's bytes were replaced in place
    // The last steady look in WAL mode, for the next check.
    std::optional<Content> content;
    std::optional<Marks> marks;
  };
  // The log beside a name that still holds pages of a file moved away from it.
  struct LeftLog {
    FileId owner;
    std::optional<FileId> wal;
  };
  struct Name {
    std::map<FileId, Users> users;
    std::optional<LeftLog> left;
  };
  std::mutex m;
  std::condition_variable released;
  std::unordered_map<std::string, Name> names;
  // The close locks by name (FileUse::close_lock), while connections hold them.
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> close_locks;
};

OpenFiles& open_files() {
  static OpenFiles* f = new OpenFiles;  // connections may close while the process ends
  return *f;
}

// Whether connections of this process that a connection to `id` under this name must wait for
// are open: those to another file, and those to this file once its bytes were replaced.
bool others_open(const OpenFiles::Name& n, const FileId& id) {
  for (const auto& [other, users] : n.users)
    if ((other != id || users.rewritten) && users.count > 0) return true;
  return false;
}

// Another name under which connections of this process have the file `id` open, if any. Only
// one can be: a connection opens under the name the file is open under already.
const std::string* other_name_of(const OpenFiles& f, const std::string& name, const FileId& id) {
  for (const auto& [other, entry] : f.names) {
    if (other == name) continue;
    auto u = entry.users.find(id);
    if (u != entry.users.end() && u->second.count > 0) return &other;
  }
  return nullptr;
}

std::string left_log_text(const std::string& name) {
  return "the write-ahead log " + name +
         "-wal still holds changes of the database file that was replaced or removed there; they could not be "
         "written into it, and a file opened under that name would read them as its own";
}

}  // namespace

std::optional<FileId> file_id_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::chrono::milliseconds replaced_file_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }
void set_replaced_file_wait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count()); }

std::string replaced_in_use_text(const std::string& name) {
  return "database file " + name +
         " was replaced or removed while connections to the file it replaced were in use; try again once they "
         "have closed";
}

std::string other_name_in_use_text(const std::string& name, const std::string& other) {
  return "database file " + name + " is open in this application under the name " + other +
         ", which no longer names it; try again once those connections have closed";
}

std::string refused_commit_text(const std::string& name) {
  return "database file " + name + " was replaced or removed while open; the change was not written";
}

std::optional<uint32_t> backfilled_frames(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return std::nullopt;
  auto marks = read_marks(file);
  if (!marks) return std::nullopt;
  return marks->first.backfilled;
}

bool rewritten_in_place(sqlite3* db, const OpenedFile& file) {
  OpenFiles& f = open_files();
  bool known_wal = false;
  {
    std::lock_guard<std::mutex> g(f.m);
    auto n = f.names.find(file.name);
    if (n == f.names.end()) return false;
    auto u = n->second.users.find(file.id);
    if (u == n->second.users.end()) return false;
    if (u->second.rewritten) return true;
    known_wal = u->second.marks.has_value();
  }
  Look now = look_at(db, known_wal);
  std::lock_guard<std::mutex> g(f.m);
  auto n = f.names.find(file.name);
  if (n == f.names.end()) return false;
  auto u = n->second.users.find(file.id);
  if (u == n->second.users.end()) return false;
  OpenFiles::Users& users = u->second;
  if (users.rewritten) return true;
  if (!now.read) return false;
  if (!now.wal) {
    // A file seen in WAL mode cannot leave it while connections have it open (that takes the
    // only connection): bytes of a file in another mode were copied over it. A file that was
    // never seen in WAL mode is not checked: in rollback-journal mode the connections write into
    // the file themselves, and SQLite checks the file's change counter before it trusts its cache.
    if (users.content) {
      users.rewritten = true;
      return true;
    }
    return false;
  }
  if (!now.steady) return false;  // a checkpoint is writing: judged at the next look
  if (users.content && users.marks == now.marks && *users.content != now.content) {
    users.rewritten = true;
    return true;
  }
  users.content = now.content;
  users.marks = now.marks;
  return false;
}

namespace detail {

bool FileUse::rewritten() const { return db && rewritten_in_place(db, *this); }

bool FileUse::still_there() const {
  auto now = file_id_at(name);
  return now && *now == id;
}

FileUse::~FileUse() {
  // The connection has closed: descriptors of the file that other code kept open for it may go
  // once it was the last.
  fileio::database_closed(name, fileio::FileKey{id.dev, id.ino});
  OpenFiles& f = open_files();
  {
    std::lock_guard<std::mutex> g(f.m);
    auto n = f.names.find(name);
    if (n != f.names.end()) {
      auto u = n->second.users.find(id);
      if (u != n->second.users.end()) {
        if (moved_close_ != 0) u->second.log_left = moved_close_ == 2;
        if (--u->second.count <= 0) {
          if (u->second.log_left) n->second.left = OpenFiles::LeftLog{id, file_id_at(name + "-wal")};
          n->second.users.erase(u);
        }
      }
      if (n->second.users.empty() && !n->second.left) f.names.erase(n);
    }
  }
  f.released.notify_all();
}

Result<Entered, std::string> use_file(OpenedFile file, std::chrono::milliseconds wait) {
  OpenFiles& f = open_files();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> l(f.m);
  for (;;) {
    const std::string* other = other_name_of(f, file.name, file.id);
    if (other && file_id_at(*other) == file.id) return Entered{nullptr, *other};
    const auto n = f.names.find(file.name);
    const bool replaced = n != f.names.end() && others_open(n->second, file.id);
    if (!other && !replaced) break;
    if (std::chrono::steady_clock::now() >= deadline)
      return Err(other ? other_name_in_use_text(file.name, *other) : replaced_in_use_text(file.name));
    f.released.wait_until(l, deadline);
  }
  OpenFiles::Name& n = f.names[file.name];
  if (n.left && n.left->owner != file.id) {
    // Gone, emptied or replaced since: the log no longer holds the old file's pages.
    struct stat st;
    std::string wal = file.name + "-wal";
    bool same = ::stat(wal.c_str(), &st) == 0 && st.st_size > 0 && n.left->wal &&
                *n.left->wal == FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (same) return Err(left_log_text(file.name));
  }
  n.left.reset();  // its own log, when the old file is back at its name
  n.users[file.id].count++;
  // From now on no descriptor of the file (or of its log and index) opened elsewhere in the
  // process is closed while the connection is open: that would drop SQLite's locks.
  fileio::database_opened(file.name, fileio::FileKey{file.id.dev, file.id.ino});
  auto& weak = f.close_locks[file.name];
  auto close_lock = weak.lock();
  if (!close_lock) weak = close_lock = std::make_shared<std::mutex>();
  for (auto it = f.close_locks.begin(); it != f.close_locks.end();)
    it = it->second.expired() ? f.close_locks.erase(it) : std::next(it);
  auto use = std::make_shared<FileUse>(std::move(file));
  use->close_lock = std::move(close_lock);
  return Entered{std::move(use), {}};
}

}  // namespace detail

}  // namespace vemro::db::sqlite
