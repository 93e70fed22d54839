#include "db/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/database_logs.hpp"
#include "core/file_io.hpp"
#include "core/file_json.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"
#include "db/connections.hpp"
#include "db/database_moves.hpp"
#include "db/mod.hpp"
#include "db/util_paths.hpp"

namespace vemro::db {

namespace {

using text::os_error;

// A path argument holding a NUL byte would reach the system cut short, naming another file: it
// is refused under the command's step name, and nothing is touched.
Result<void, std::string> refuse_nul_args(std::string_view step, std::initializer_list<fileio::NamedText> args) {
  if (auto bad = fileio::nul_byte_error(args)) return Err(std::string(step) + ": " + *bad);
  return {};
}

using fileio::Fd;

// A file of a database this process has open (the project database, a workflow run's, or their
// -wal, -shm or -journal), or a folder holding one at any depth, is never moved, removed or
// written over under SQLite's feet: the connections kept idle to it are closed first, and while a
// command or a run still has it open the command is refused before anything is changed.
// `follow`: whether a link at the path is what the command acts on.
Result<void, std::string> refuse_open_database(std::string_view step, const std::string& path, bool follow) {
  if (auto held = fileio::open_database_after_release(path, follow))
    return Err(std::string(step) + ": " + fileio::open_database_text(path_to_ui_string(held->path), held->db));
  return {};
}

// Whether the open file is an SQLite database that is copied through SQLite: one in write-ahead
// log mode (its newest rows may be in the log, and another program's checkpoint may rewrite its
// pages while they are read), one with a log beside it, or one with a journal beside it that
// SQLite plays back before it reads the file (a program killed in a write left pages of a
// transaction half written in it), or one that a program is writing into now. Any other database
// is copied by its bytes, while `reader` holds it as a program reading it would, so that no
// program writes into it until the copy is done.
bool copied_through_sqlite(int fd, const std::string& path, Fd& reader) {
  unsigned char head[100];
  if (!fileio::sqlite_database(fd) || ::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return false;
  // The header's write and read versions: 2 in write-ahead-log mode.
  if (head[18] == 2 || head[19] == 2) return true;
  // Held first, looked at after: a journal a writer left before it let go shows now.
  if (!fileio::hold_as_reader(fd, reader)) return true;
  const std::string name = sqlite::full_name(path);
  struct stat st {};
  if (::stat((name + "-wal").c_str(), &st) == 0 || fileio::sqlite_file_beside(name, "-journal")) {
    // SQLite takes its own locks, which ours would stop from writing the journal back.
    reader.close_checked();
    return true;
  }
  return false;
}

bool is_dir_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A path's components as the system walks them: the leading "/" apart, empty and "." parts
// dropped except a leading ".".
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components split(std::string_view p) {
  Components c;
  c.absolute = !p.empty() && p.front() == '/';
  size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && !c.absolute))) c.parts.push_back(part);
    first = false;
    i = j + 1;
  }
  return c;
}

// Whether the entry `name` of the open folder is a file of a database this process has open;
// `held` then gets its path under `path`.
bool is_open_database(int dirfd, const char* name, const std::string& path, std::string& held) {
  struct stat st {};
  if (!fileio::databases_open() || ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !fileio::open_database_of(st))
    return false;
  held = join(path, name);
  return true;
}

// Removes everything inside an open folder (at `path`) without following any symbolic link:
// entries are reached only through descriptors (openat with O_NOFOLLOW), so a link swapped in
// meanwhile is removed as a link and never entered. A file of a database this process has open
// stops it with EBUSY and its path in `held`. Returns 0 or an errno value.
int remove_contents(int dirfd, const std::string& path, std::string& held) {
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return errno;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    int e = errno;
    ::close(dupfd);
    return e;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return errno;
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      int child = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (child < 0) {
        if (errno == ENOENT) continue;
        if (errno != ELOOP && errno != ENOTDIR) return errno;
        is_dir = false;  // replaced by a link or a file meanwhile: remove that instead
      } else {
        Fd c(child);
        if (int e = remove_contents(child, join(path, name), held)) return e;
        c.close_checked();
        if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
        continue;
      }
    }
    if (is_open_database(dirfd, name, path, held)) return EBUSY;
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

// Removes a folder and everything in it; a symbolic link (also to a folder) is removed as a link.
// `held` as for remove_contents.
int remove_tree(std::string_view path, std::string& held) {
  // "link/" and "link/." would make the system follow the link: drop such endings first.
  std::string p = fileio::without_trailing_slashes(std::string(path));
  std::string parent = ".", name = p;
  if (auto slash = p.rfind('/'); slash != std::string::npos && p != "/") {
    parent = slash == 0 ? "/" : p.substr(0, slash);
    name = p.substr(slash + 1);
  }
  if (p == "/") {
    parent = "/";
    name = ".";
  }
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (parent_fd.fd < 0) return errno;
  struct stat st {};
  if (::fstatat(parent_fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd.fd, name.c_str(), 0) == 0 ? 0 : errno;
  int dirfd = ::openat(parent_fd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (dirfd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(parent_fd.fd, name.c_str(), 0) == 0 ? 0 : errno;
    return errno;
  }
  Fd d(dirfd);
  if (int e = remove_contents(dirfd, p, held)) return e;
  d.close_checked();
  return ::unlinkat(parent_fd.fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Creates a folder and its missing ancestors (0777 before the umask); an existing folder is
// fine. Returns 0 or the errno of the failing creation.
int make_dirs(const std::string& p) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    auto parent = parent_path(p);
    if (parent && !parent->empty()) {
      if (int pe = make_dirs(*parent)) return pe;
      if (::mkdir(p.c_str(), 0777) == 0) return 0;
      e = errno;
    }
  }
  if (is_dir_following(p)) return 0;
  return e;
}

// Opens without blocking (a FIFO without a peer must not freeze the caller), then switches the
// descriptor back to blocking I/O. A file of a database this process has open is read through a
// descriptor kept while the database is open (closing one would drop SQLite's locks).
int open_no_wait(const std::string& p, int flags, mode_t mode = 0) {
  int fd = fileio::open_at(AT_FDCWD, p.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return -1;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

struct DirListing {
  std::vector<std::string> names;  // without "." and ".."
};

// Lists a folder's entry names; an entry that cannot be read ends the listing there.
Result<DirListing, int> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Err(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  DirListing out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) break;
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    out.names.emplace_back(ent->d_name);
  }
  return out;
}

// A file of the user's is rewritten so that it stays the same file: its owner, group, mode,
// extended attributes and other names are kept, also in a folder the user may not write.
fileio::ReplaceOptions user_file() {
  fileio::ReplaceOptions opts;
  opts.keep_identity = true;
  return opts;
}

FileOpResult op_ok(std::string_view what, std::string_view path) {
  return FileOpResult{true, std::string(what) + " " + path_to_ui_string(path)};
}

// A rename of `from` to `to`, refused while it would move or replace a database this process has
// open; the current project follows it when its path went through `from`.
Result<FileOpResult, std::string> rename_entry(DbState& state, std::string_view step, std::string_view done,
                                               const std::string& from, const std::string& to) {
  for (const std::string* p : {&from, &to})
    if (ends_in_dot_part(*p)) return Err(std::string(step) + ": " + dot_part_text(step, *p));
  VEMRO_TRY_VOID(refuse_open_database(step, from, false));
  VEMRO_TRY_VOID(refuse_open_database(step, to, false));
  auto follows = current_after_rename(state, from, to);
  if (auto r = rename_whole(from, to); !r.ok()) return Err(std::string(step) + ": " + r.error());
  if (follows) follow_current(state, *follows);
  return op_ok(done, to);
}

// The file name's extension: the text after its last dot; none when the only dot leads it.
std::optional<std::string_view> extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Letters that a full lower-case mapping treats as part of a word around a capital sigma.
bool is_case_ignorable(char32_t c) {
  return c == U'\'' || c == U'.' || c == U':' || c == U'^' || c == U'`' || c == 0xAD || c == 0xB7 ||
         c == 0x2019 || (c >= 0x300 && c <= 0x36F);
}

locale_t utf8_ctype() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_cased(char32_t c, locale_t loc) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (!loc) return false;
  return ::towlower_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c) ||
         ::towupper_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c);
}

}  // namespace

std::string path_to_ui_string(std::string_view path) { return text::lossy_utf8(path); }

std::string last_component(std::string_view path) {
  auto c = split(path);
  if (c.parts.empty()) return "";
  std::string_view last = c.parts.back();
  if (last == "." || last == "..") return "";
  return std::string(last);
}

std::optional<std::string> parent_path(std::string_view path) {
  auto c = split(path);
  if (c.parts.empty()) return std::nullopt;
  c.parts.pop_back();
  std::string out = c.absolute ? "/" : "";
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(c.parts[i]);
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (size_t i = 0; i < s.size();) cps.push_back(text::decode_utf8(s, i));
  locale_t loc = utf8_ctype();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {  // capital I with dot above: "i" and a combining dot above
      out.push_back('i');
      text::append_utf8(out, 0x307);
    } else if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      size_t j = i;
      bool before = false, after = false;
      while (j > 0) {
        char32_t p = cps[--j];
        if (is_case_ignorable(p)) continue;
        before = is_cased(p, loc);
        break;
      }
      for (j = i + 1; j < cps.size(); ++j) {
        if (is_case_ignorable(cps[j])) continue;
        after = is_cased(cps[j], loc);
        break;
      }
      text::append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else if (loc) {
      text::append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)));
    } else {
      text::append_utf8(out, c);
    }
  }
  return out;
}

Result<FileOpResult, std::string> db_fs_copy(std::string_view source, std::string_view destination) {
  if (auto r = refuse_nul_args("copy", {{"source", source}, {"destination", destination}}); !r.ok()) return Err(r.error());
  std::string src = expand_tilde(source), dst = expand_tilde(destination);
  Fd in(open_no_wait(src, O_RDONLY));
  if (in.fd < 0) return Err("copy: " + os_error(errno));
  struct stat sst {};
  if (::fstat(in.fd, &sst) != 0) return Err("copy: " + os_error(errno));
  if (!S_ISREG(sst.st_mode))
    return Err(std::string("copy: the source path is neither a regular file nor a symlink to a regular file"));
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) == 0) {
    if (dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino)
      return Err(std::string("copy: source and destination are the same file"));
  } else if (errno != ENOENT) {
    // Such as a link the kernel refuses to follow for this process: writing there would be too.
    return Err("copy: " + os_error(errno));
  }
  // The copy takes the source's permission bits; an existing destination is replaced whole only
  // once the copy is complete, so a failed copy leaves it as it was (unless it has to be written
  // in place to stay the user's same file).
  fileio::ReplaceOptions opts = user_file();
  opts.exact_mode = sst.st_mode & 07777;
  if (auto db = fileio::open_database_of(sst); db && db->main) {
    // A database this process has open changes while it is read, and its newest rows may still
    // be in its log: copied through SQLite, as one consistent state that opens as a database.
    auto r = copy_database(db->name, dst, opts);
    if (!r.ok()) return Err("copy: " + r.error());
    return op_ok("Copied to", dst);
  }
  Fd reader;
  if (copied_through_sqlite(in.fd, src, reader)) {
    // The same for one that no connection of ours has open: the project while the application
    // is idle, or a database of another program, which may write into it during the copy.
    bool unreadable = false;
    auto r = copy_database(src, dst, opts, &unreadable);
    if (r.ok()) return op_ok("Copied to", dst);
    // One that SQLite cannot read (damaged, or where it cannot open it) is copied as cp would.
    if (!unreadable) return Err("copy: " + r.error());
  }
  if (sst.st_size > 0) opts.expected_size = static_cast<uint64_t>(sst.st_size);
  auto r = fileio::replace_file(dst, [&](int fd) { return fileio::copy_bounded(in.fd, fd, sst); }, opts);
  if (!r.ok()) return Err("copy: " + r.error().message);
  return op_ok("Copied to", dst);
}

Result<FileOpResult, std::string> db_fs_move(DbState& state, std::string_view source, std::string_view destination) {
  if (auto r = refuse_nul_args("move", {{"source", source}, {"destination", destination}}); !r.ok()) return Err(r.error());
  return rename_entry(state, "move", "Moved to", expand_tilde(source), expand_tilde(destination));
}

Result<FileOpResult, std::string> db_fs_rename(DbState& state, std::string_view old_path, std::string_view new_path) {
  if (auto r = refuse_nul_args("rename", {{"oldPath", old_path}, {"newPath", new_path}}); !r.ok()) return Err(r.error());
  return rename_entry(state, "rename", "Renamed to", expand_tilde(old_path), expand_tilde(new_path));
}

Result<FileOpResult, std::string> db_fs_delete(std::string_view path) {
  if (auto r = refuse_nul_args("stat", {{"path", path}}); !r.ok()) return Err(r.error());
  std::string p = expand_tilde(path);
  // Removing "X/sub/.." would empty X and then fail, and "." the working folder.
  if (ends_in_dot_part(p)) return Err("rmdir: " + dot_part_text("remove", p));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Err("stat: " + os_error(errno));
  const bool folder = S_ISDIR(st.st_mode);
  // Everything that would go is looked at before anything goes: a folder is removed whole or
  // not at all.
  VEMRO_TRY_VOID(refuse_open_database(folder ? "rmdir" : "rm", p, false));
  if (folder) {
    std::string held;
    if (int e = remove_tree(p, held)) {
      if (!held.empty()) {
        if (auto db = fileio::open_database_at(held, false))
          return Err("rmdir: " + fileio::open_database_text(path_to_ui_string(held), *db));
      }
      return Err("rmdir: " + os_error(e));
    }
  } else {
    // A file's log goes with it: the next file given the name would read it as its own. The file
    // is made whole first, so that a kill before it is gone leaves it with all its rows.
    fileio::LogsAtName logs;
    struct stat entry {};
    if (::lstat(p.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
      if (auto r = logs.take(AT_FDCWD, p, p); !r.ok()) return Err("rm: " + r.error());
    }
    if (auto r = logs.set_aside(); !r.ok()) return Err("rm: " + r.error());
    if (::unlink(p.c_str()) != 0) return Err("rm: " + os_error(errno));
    logs.drop();
  }
  return op_ok("Deleted", p);
}

Result<FileOpResult, std::string> db_fs_mkdir(std::string_view path) {
  if (auto r = refuse_nul_args("mkdir", {{"path", path}}); !r.ok()) return Err(r.error());
  std::string p = expand_tilde(path);
  if (int e = make_dirs(p)) return Err("mkdir: " + os_error(e));
  return op_ok("Created", p);
}

Result<std::unique_ptr<FileToRead>, std::string> open_file_to_read(std::string_view path) {
  if (auto r = refuse_nul_args("read file", {{"path", path}}); !r.ok()) return Err(r.error());
  auto file = std::make_unique<FileToRead>();
  file->path = expand_tilde(path);
  file->fd.fd = open_no_wait(file->path, O_RDONLY);
  if (file->fd.fd < 0) return Err("read file: " + os_error(errno));
  if (::fstat(file->fd.fd, &file->st) != 0) return Err("read file: " + os_error(errno));
  // Only regular files: a FIFO or a device could block the caller for good or never end.
  if (!S_ISREG(file->st.st_mode)) return Err(std::string("read file: not a regular file"));
  // A file larger than a page takes whole is refused before anything is read.
  const auto size = static_cast<uint64_t>(std::max<off_t>(file->st.st_size, 0));
  if (auto fits = fileio::check_whole_file_size(size, fileio::JsonForm::kUtf8Text, fileio::whole_file_limit());
      !fits.ok())
    return Err("read file: " + fits.error());
  return file;
}

uint64_t read_file_reply_estimate(const FileToRead& file) {
  return fileio::json_reply_room(static_cast<uint64_t>(std::max<off_t>(file.st.st_size, 0)),
                                 fileio::JsonForm::kUtf8Text, fileio::whole_file_limit()) +
         file.path.size() * 2;
}

Result<std::string, std::string> read_file_reply(FileToRead& file) {
  // The record's head, then its content written into the same text as the file is read.
  std::string out = "{\"path\":";
  append_json_string(out, path_to_ui_string(file.path));
  out += ",\"name\":";
  append_json_string(out, path_to_ui_string(last_component(file.path)));
  out += ",\"content\":";
  // A file that keeps giving more than it reported (as those under /proc that report no size
  // do) is stopped at the bound instead of eating all memory.
  const uint64_t limit = fileio::whole_file_limit();
  fileio::ReadLimits bounds;
  bounds.unsized = std::min(bounds.unsized, limit);
  auto read = fileio::append_file_json(file.fd.fd, file.st, fileio::JsonForm::kUtf8Text, out, limit, bounds);
  file.fd.close_checked();
  if (!read.ok()) return Err("read file: " + read.error());
  out += '}';
  return out;
}

Result<std::string, std::string> db_read_file(std::string_view path) {
  auto file = open_file_to_read(path);
  if (!file.ok()) return Err(std::move(file).error());
  return read_file_reply(*file.value());
}

Result<FileWriteResult, std::string> db_write_file(std::string_view path, std::string_view content) {
  if (auto r = refuse_nul_args("write file", {{"path", path}}); !r.ok()) return Err(r.error());
  std::string p = expand_tilde(path);
  if (auto parent = parent_path(p); parent && !parent->empty()) {
    if (int e = make_dirs(*parent)) return Err("create parent dirs: " + os_error(e));
  }
  // Written beside the file and renamed over it, so a failed write leaves the old content whole,
  // unless only an in-place write keeps it the user's same file.
  auto r = fileio::replace_file(p, content, user_file());
  if (!r.ok()) return Err("write file: " + r.error().message);
  return FileWriteResult{path_to_ui_string(p), path_to_ui_string(last_component(p))};
}

Result<BrowseResult, std::string> db_browse_files(const std::optional<std::string>& dir) {
  std::string arg = dir.value_or("~");
  if (auto r = refuse_nul_args("resolve path", {{"dir", arg}}); !r.ok()) return Err(r.error());
  std::string expanded = expand_tilde(arg);
  std::unique_ptr<char, void (*)(void*)> real(::realpath(expanded.c_str(), nullptr), std::free);
  if (!real) return Err("resolve path: " + os_error(errno));
  std::string canon(real.get());
  auto listing = list_dir(canon);
  if (!listing.ok()) return Err("read dir: " + os_error(listing.error()));

  struct Keyed {
    BrowseItem item;
    bool is_file;
    std::string key;
  };
  std::vector<Keyed> keyed;
  for (const auto& raw : listing.value().names) {
    std::string full = join(canon, raw);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::string name = path_to_ui_string(raw);
    if (name.starts_with('.')) continue;
    // The entry itself: a symbolic link, also to a folder, is a "file" here.
    bool is_dir = S_ISDIR(st.st_mode);
    std::string key = unicode_lower(name);
    keyed.push_back(Keyed{BrowseItem{std::move(name), is_dir ? "dir" : "file", path_to_ui_string(full)}, !is_dir,
                          std::move(key)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.key < b.key;
  });
  BrowseResult out;
  out.dir = path_to_ui_string(canon);
  out.parent = path_to_ui_string(parent_path(canon).value_or(""));
  out.items.reserve(keyed.size());
  for (auto& k : keyed) out.items.push_back(std::move(k.item));
  return out;
}

Result<BrowseResult, std::string> db_browse_directory(const std::optional<std::string>& dir) {
  std::string arg = dir.value_or("~");
  std::string p;
  if (arg.starts_with('~')) {
    // The picker's own expansion: every leading "~", then every leading "/", is dropped and the
    // rest is taken inside the home folder.
    std::string_view rest = arg;
    while (!rest.empty() && rest.front() == '~') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    p = home_folder().value_or("/");
    if (!p.empty() && p.back() != '/') p.push_back('/');
    p.append(rest);
  } else {
    p = arg;
  }
  if (auto r = refuse_nul_args("Not a directory", {{"dir", p}}); !r.ok()) return Err(r.error());
  if (std::unique_ptr<char, void (*)(void*)> real(::realpath(p.c_str(), nullptr), std::free); real) p = real.get();
  if (!is_dir_following(p)) return Err("Not a directory: " + path_to_ui_string(p));
  auto listing = list_dir(p);
  if (!listing.ok()) return Err("readdir: " + os_error(listing.error()));

  struct Entry {
    std::string raw;
    std::string full;
    bool is_dir;
    std::string key;
  };
  std::vector<Entry> entries;
  for (auto& raw : listing.value().names) {
    std::string full = join(p, raw);
    bool d = is_dir_following(full);
    std::string key = raw;
    for (char& ch : key)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    entries.push_back(Entry{std::move(raw), std::move(full), d, std::move(key)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
  BrowseResult out;
  for (const auto& e : entries) {
    std::string name = path_to_ui_string(e.raw);
    if (name.starts_with('.')) continue;
    if (e.is_dir) {
      out.items.push_back(BrowseItem{std::move(name), "dir", path_to_ui_string(e.full)});
      continue;
    }
    auto ext = extension(e.raw);
    if (!ext) continue;
    std::string lower = unicode_lower(path_to_ui_string(*ext));
    if (lower == "db" || lower == "sqlite" || lower == "sqlite3")
      out.items.push_back(BrowseItem{std::move(name), "file", path_to_ui_string(e.full)});
  }
  out.dir = path_to_ui_string(p);
  out.parent = path_to_ui_string(parent_path(p).value_or(p));
  return out;
}

}  // namespace vemro::db
