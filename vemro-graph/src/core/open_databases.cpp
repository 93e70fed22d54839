#include "core/open_databases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vemro::fileio {

namespace {

// The files SQLite keeps beside a database under its name.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

struct Parked {
  int fd;
  FileKey key;     // the file the descriptor is of (the database file or a companion)
  bool read_only;  // may be handed to a reader
};

struct Database {
  int count = 0;                       // connections open
  std::map<std::string, int> names;    // SQLite's names it is open under (hard links), counted
  std::vector<Parked> parked;
};

struct Registry {
  std::mutex m;
  std::map<FileKey, Database> dbs;
  std::atomic<size_t> open{0};  // dbs.size(), read without the lock
  std::function<void(const std::string&)> release;
};

Registry& registry() {
  static Registry* r = new Registry;  // connections may close while the process ends
  return *r;
}

std::optional<FileKey> key_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return key_of(st);
}

// The open database the file `k` belongs to, with the lock held.
Database* find_locked(Registry& r, const FileKey& k, OpenDatabase* out) {
  if (auto it = r.dbs.find(k); it != r.dbs.end()) {
    if (out) *out = OpenDatabase{it->second.names.begin()->first, true};
    return &it->second;
  }
  for (auto& [key, db] : r.dbs) {
    if (key.dev != k.dev) continue;  // the companions lie in the database file's folder
    for (const auto& [name, n] : db.names) {
      for (const char* suffix : kCompanions) {
        if (key_at(name + suffix) == k) {
          if (out) *out = OpenDatabase{name, false};
          return &db;
        }
      }
    }
  }
  return nullptr;
}

// The names of the database the file `k` belongs to.
std::vector<std::string> names_of(const FileKey& k) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  std::vector<std::string> out;
  if (Database* db = find_locked(r, k, nullptr))
    for (const auto& [name, n] : db->names) out.push_back(name);
  return out;
}

void release_idle(const std::vector<std::string>& names) {
  std::function<void(const std::string&)> release;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    release = r.release;
  }
  if (!release) return;
  for (const auto& name : names) release(name);
}

// A parked descriptor of `k` that a reader may use, taken out of the list; -1 when there is none.
int take_parked(const FileKey& k) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  Database* db = find_locked(r, k, nullptr);
  if (!db) return -1;
  for (auto it = db->parked.begin(); it != db->parked.end(); ++it) {
    if (it->key == k && it->read_only) {
      int fd = it->fd;
      db->parked.erase(it);
      return fd;
    }
  }
  return -1;
}

bool is_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

}  // namespace

FileKey key_of(const struct stat& st) {
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void database_opened(const std::string& name, FileKey file) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  Database& db = r.dbs[file];
  ++db.count;
  ++db.names[name];
  r.open.store(r.dbs.size(), std::memory_order_release);
}

void database_closed(const std::string& name, FileKey file) {
  std::vector<Parked> to_close;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.dbs.find(file);
    if (it == r.dbs.end()) return;
    Database& db = it->second;
    if (auto n = db.names.find(name); n != db.names.end() && --n->second <= 0) db.names.erase(n);
    if (--db.count > 0) return;
    to_close = std::move(db.parked);
    r.dbs.erase(it);
    r.open.store(r.dbs.size(), std::memory_order_release);
  }
  // No connection of the process has the file open now: closing drops no lock that matters.
  for (const Parked& p : to_close) ::close(p.fd);
}

bool databases_open() { return registry().open.load(std::memory_order_acquire) != 0; }

std::optional<OpenDatabase> open_database_of(const struct stat& st) {
  Registry& r = registry();
  if (r.open.load(std::memory_order_acquire) == 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::lock_guard<std::mutex> g(r.m);
  OpenDatabase out;
  if (!find_locked(r, key_of(st), &out)) return std::nullopt;
  return out;
}

std::optional<OpenDatabase> open_database_at(const std::string& path, bool follow) {
  if (registry().open.load(std::memory_order_acquire) == 0) return std::nullopt;
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return open_database_of(st);
}

std::vector<std::string> open_databases_under(const std::string& real_dir) {
  std::vector<std::string> out;
  Registry& r = registry();
  if (r.open.load(std::memory_order_acquire) == 0) return out;
  const std::string prefix = !real_dir.empty() && real_dir.back() == '/' ? real_dir : real_dir + "/";
  std::lock_guard<std::mutex> g(r.m);
  for (const auto& [key, db] : r.dbs)
    for (const auto& [name, n] : db.names)
      if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
  return out;
}

void set_idle_database_release(std::function<void(const std::string& name)> release) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  r.release = std::move(release);
}

namespace {

// The files of the open databases that only a look through the folder finds: those with
// another name besides SQLite's (a hard link), or no longer at SQLite's name (moved meanwhile).
// Their keys: the database file and its -wal, -shm and -journal.
std::map<FileKey, bool> files_with_other_names() {
  std::vector<std::pair<FileKey, std::vector<std::string>>> dbs;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    for (const auto& [key, db] : r.dbs) {
      std::vector<std::string> names;
      for (const auto& [name, n] : db.names) names.push_back(name);
      dbs.emplace_back(key, std::move(names));
    }
  }
  std::map<FileKey, bool> out;  // key -> whether it is the database file itself
  for (const auto& [key, names] : dbs) {
    bool elsewhere = false;
    std::vector<std::pair<FileKey, bool>> files{{key, true}};
    for (const auto& name : names) {
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0 || key_of(st) != key || st.st_nlink > 1) elsewhere = true;
      for (const char* suffix : kCompanions) {
        if (::stat((name + suffix).c_str(), &st) != 0) continue;
        files.emplace_back(key_of(st), false);
        if (st.st_nlink > 1) elsewhere = true;
      }
    }
    if (elsewhere)
      for (const auto& f : files) out.insert(f);
  }
  return out;
}

// The first file inside the open folder (at `path`) at any depth whose key is among `keys`, links
// never followed; "" when there is none.
std::string find_in_folder(int dirfd, const std::string& path, const std::map<FileKey, bool>& keys) {
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return "";
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return "";
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (struct dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string full = path + (path.back() == '/' ? "" : "/") + name;
    if (S_ISREG(st.st_mode) && keys.count(key_of(st))) return full;
    if (!S_ISDIR(st.st_mode)) continue;
    int child = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (child < 0) continue;
    std::string found = find_in_folder(child, full, keys);
    ::close(child);
    if (!found.empty()) return found;
  }
  return "";
}

// The files of open databases inside the folder at `dir`: by SQLite's names, and, for the
// databases that have other names, by a look through the folder.
std::vector<std::string> open_files_in_folder(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(dir.c_str(), nullptr), std::free);
  if (real) out = open_databases_under(real.get());
  const auto others = files_with_other_names();
  if (others.empty()) return out;
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dirfd < 0) return out;
  std::string found = find_in_folder(dirfd, dir, others);
  ::close(dirfd);
  if (!found.empty()) out.push_back(std::move(found));
  return out;
}

}  // namespace

std::string without_trailing_slashes(std::string p) {
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.pop_back();
    } else if (p.size() > 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
      p.resize(p.size() - 2);
    } else {
      return p;
    }
  }
}

std::optional<HeldFile> open_database_after_release(const std::string& path_arg, bool follow) {
  if (registry().open.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::string path = follow ? path_arg : without_trailing_slashes(path_arg);
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  // The files the change would touch, as links are followed (or not) on the way to them.
  std::vector<std::string> files;
  if (S_ISREG(st.st_mode)) {
    files.push_back(path);
  } else if (S_ISDIR(st.st_mode)) {
    files = open_files_in_folder(path);
  }
  // Each file as it is now: the path itself as the change finds it, the others by name.
  auto look = [&](const std::string& f, struct stat& out) {
    if (f != path) return ::stat(f.c_str(), &out) == 0;
    return (follow ? ::stat(f.c_str(), &out) : ::lstat(f.c_str(), &out)) == 0;
  };
  bool any = false;
  for (const auto& f : files) {
    struct stat fst {};
    if (!look(f, fst)) continue;
    auto names = names_of(key_of(fst));
    if (names.empty()) continue;
    any = true;
    release_idle(names);
  }
  if (!any) return std::nullopt;
  for (const auto& f : files) {
    struct stat now {};
    if (!look(f, now)) continue;
    if (auto db = open_database_of(now)) return HeldFile{f == path ? path_arg : f, *db};
  }
  return std::nullopt;
}

std::string open_database_text(const std::string& path, const OpenDatabase& db) {
  if (db.main)
    return path +
           " is a database this application has open; it is left as it is until the application has closed it "
           "(open another project database, or let the workflow run that uses it end)";
  return path + " belongs to the database " + db.name +
         ", which this application has open; it is left as it is until the application has closed that database";
}

// ---------------------------------------------------------------- descriptors

int open_at(int dirfd, const char* path, int flags, mode_t mode) {
  Registry& r = registry();
  if (r.open.load(std::memory_order_acquire) == 0 || (flags & (O_PATH | O_DIRECTORY)))
    return ::openat(dirfd, path, flags, mode);
  const bool write = is_write(flags);
  struct stat st {};
  if (::fstatat(dirfd, path, &st, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0 && S_ISREG(st.st_mode)) {
    const FileKey k = key_of(st);
    if (write) {
      auto names = names_of(k);
      if (!names.empty()) {
        release_idle(names);
        if (!names_of(k).empty()) {
          errno = EBUSY;
          return -1;
        }
      }
    } else if (int fd = take_parked(k); fd >= 0) {
      (void)::lseek(fd, 0, SEEK_SET);
      (void)::fcntl(fd, F_SETFL, flags & (O_NONBLOCK | O_APPEND));
      (void)::fcntl(fd, F_SETFD, (flags & O_CLOEXEC) ? FD_CLOEXEC : 0);
      return fd;
    }
  }
  // Cut only once it is known not to be a database of ours (it may have become one meanwhile).
  int fd = ::openat(dirfd, path, flags & ~O_TRUNC, mode);
  if (fd < 0 || !write) return fd;
  if (::fstat(fd, &st) == 0 && open_database_of(st)) {
    (void)close_descriptor(fd);
    errno = EBUSY;
    return -1;
  }
  if ((flags & O_TRUNC) && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int close_descriptor(int fd) {
  Registry& r = registry();
  if (fd < 0 || r.open.load(std::memory_order_acquire) == 0) return ::close(fd);
  struct stat st {};
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || (fl & O_PATH) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ::close(fd);
  {
    std::lock_guard<std::mutex> g(r.m);
    if (Database* db = find_locked(r, key_of(st), nullptr)) {
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
      db->parked.push_back(Parked{fd, key_of(st), (fl & O_ACCMODE) == O_RDONLY});
      return 0;
    }
  }
  return ::close(fd);
}

size_t parked_descriptors() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  size_t n = 0;
  for (const auto& [key, db] : r.dbs) n += db.parked.size();
  return n;
}

}  // namespace vemro::fileio
