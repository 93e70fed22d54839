#include "storage/sqlite_files.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

namespace vemro::db::sqlite {

namespace {

std::atomic<int64_t> g_wait_ms{5000};

// The connections of this process by file name, and per name the file each has open.
struct OpenFiles {
  struct Users {
    int count = 0;
    bool log_left = false;  // the last of them to close on the moved file could not empty the log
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
};

OpenFiles& open_files() {
  static OpenFiles* f = new OpenFiles;  // connections may close while the process ends
  return *f;
}

bool others_open(const OpenFiles::Name& n, const FileId& id) {
  for (const auto& [other, users] : n.users)
    if (other != id && users.count > 0) return true;
  return false;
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

std::string refused_commit_text(const std::string& name) {
  return "database file " + name + " was replaced or removed while open; the change was not written";
}

namespace detail {

bool FileUse::still_there() const {
  auto now = file_id_at(name);
  return now && *now == id;
}

FileUse::~FileUse() {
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

Result<std::shared_ptr<FileUse>, std::string> use_file(OpenedFile file, std::chrono::milliseconds wait) {
  OpenFiles& f = open_files();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> l(f.m);
  while (others_open(f.names[file.name], file.id)) {
    if (f.released.wait_until(l, deadline) == std::cv_status::timeout &&
        others_open(f.names[file.name], file.id))
      return Err(replaced_in_use_text(file.name));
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
  return std::make_shared<FileUse>(std::move(file));
}

}  // namespace detail

}  // namespace vemro::db::sqlite
