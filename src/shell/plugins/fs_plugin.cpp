// The file plug-in within the global scope "fs". Every path is checked against the scope before
// anything touches it, as written and with its symbolic links resolved; the resolution opens one
// component at a time through descriptors (fd_path.hpp) and the operation then acts through them,
// so a rename racing the call cannot lead it past the check. A path is absolute, or
// relative to a named folder given as `baseDir` ("home", "document", "appData", ... as the path
// plug-in names them). Work runs on threads of the plug-in's own (file_workers below), never on
// the shared worker pool: a file on a slow or hung file system holds no thread that commands,
// sessions or workflows wait for. Calls on one handle run in the order they arrive.
//
// Opens never wait: a FIFO without a peer or a device that waits for a carrier answers at once.
// Whole-file reads and every write take regular files only (a FIFO or a device could hold a
// thread for good, or never end), so no call on one file keeps the plug-in's threads from the
// others. A file read or written whole is bounded by fileio::whole_file_limit (the setting
// VEMRO_PAGE_FILE_LIMIT_MB): a write's bytes before anything is written, a read's reply as it is
// sent (a file whose shortest reply would pass the bound is refused before it is read, and a read
// whose text passes it is given up there). A read goes straight into the reply's text once the
// replies waiting for the page leave room for the longest it can be (command::Resolver::
// when_room), so that the memory a read takes is about its reply's size.
// Handles belong to the page that made them and are closed when it goes.
//
//   exists {path} -> bool            stat, lstat {path} -> {isFile, isDirectory, isSymlink, size,
//                                                            mtime, atime, ctime (ms), readonly,
//                                                            mode, uid, gid, dev, ino, nlink}
//   mkdir {path, recursive?, mode?}  read_dir {path} -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path} -> [bytes]      read_text_file {path} -> text (invalid UTF-8 replaced)
//   read_text_file_lines {path} -> rid;  read_text_file_lines_next {rid} -> line, null at the end
//   open {path, read?, write?, append?, truncate?, create?, createNew?, mode?} -> rid
//   write {rid, data: [bytes]} -> bytes written
//   write_file {path, data: [bytes], append?, create? (default true), createNew?, mode?}
//   write_text_file {path, data: text, ...the same options}
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/database_logs.hpp"
#include "core/file_io.hpp"
#include "core/file_json.hpp"
#include "core/open_databases.hpp"
#include "core/text.hpp"
#include "shell/plugins/fd_path.hpp"
#include "shell/plugins/plugins.hpp"

namespace vemro::shell::plugins {

namespace {

// An open file of a page.
class FileResource : public Resource {
 public:
  explicit FileResource(int fd) : fd_(fd) {}
  ~FileResource() override { close(); }
  void close() override {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ >= 0) fileio::close_descriptor(fd_);
    fd_ = -1;
  }
  // Writes all of data; the number of bytes written, or the OS error.
  Result<size_t, std::string> write(const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ < 0) return Err(std::string("the file is closed"));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(text::os_error(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  std::mutex m_;
  int fd_;
};

// Reads a text file line by line ("\n" or "\r\n" ends a line; invalid UTF-8 is replaced), no
// more of it than fileio::read_limit allows for what the file reported when it was opened.
class LineReader : public Resource {
 public:
  LineReader(int fd, const struct stat& st) : fd_(fd), st_(st), limit_(fileio::read_limit(st)) {}
  ~LineReader() override { close(); }
  void close() override {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ >= 0) fileio::close_descriptor(fd_);
    fd_ = -1;
  }
  // The next line, nullopt at the end.
  Result<std::optional<std::string>, std::string> next() {
    std::lock_guard<std::mutex> g(m_);
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(text::lossy_utf8(line));
      }
      scanned_ = buf_.size();
      if (eof_ || fd_ < 0) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(text::lossy_utf8(line));
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(text::os_error(errno));
      }
      if (n == 0) eof_ = true;
      taken_ += static_cast<uint64_t>(n);
      if (taken_ > limit_) return Err(fileio::read_limit_text(st_));
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::mutex m_;
  int fd_;
  const struct stat st_;
  const uint64_t limit_;
  uint64_t taken_ = 0;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

std::string os_failure(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + text::os_error(err);
}

// How many calls of the plug-in run at once.
constexpr size_t kFileWorkers = 4;

struct FsContext {
  FsScope scope;
  const manifest::AppManifest& manifest;
  ResourceTable& resources;
};

// A path of a call: as the page wrote it (what messages quote), and as it was resolved through
// descriptors (what every operation works through).
struct ScopedPath {
  std::string text;
  ResolvedPath at;
};

struct PathRefusal {
  bool forbidden = false;  // the scope refuses it; otherwise the path could not be examined
  std::string text;
};

// How a call treats the last component of its path.
enum class Last {
  kFollow,    // a link there is followed
  kNoFollow,  // a link there is the target itself (a trailing "/" still follows it)
  kMkdir,     // a trailing "/" changes nothing (as for the system's mkdir); a link there is the
              // target itself unless `follow_mkdir` (a recursive mkdir enters a link to a folder)
};

// The path a call names: absolute, or relative to a named base folder. Both its text and its
// real path (symbolic links resolved, one opened component at a time) must pass the scope, so a
// link inside the allowed area cannot lead a call into a hidden folder, also not one swapped in
// while the call runs: the call then works beneath the descriptors the check saw. A link that
// leads nowhere is judged by the path it names. `verb` names the operation in messages about a
// path that cannot be examined.
Result<ScopedPath, PathRefusal> scoped_path(const FsContext& fs, const PluginCall& call, const command::Args& args,
                                            std::string_view verb, Last last = Last::kFollow, bool follow_mkdir = false) {
  auto refuse = [](std::string text) { return PathRefusal{true, std::move(text)}; };
  std::string path = args.str("path");
  // Checked whole against the scope, the system would see only the text before a NUL byte.
  if (auto nul = fileio::refuse_nul("path", path); !nul.ok()) return Err(refuse(nul.error()));
  if (auto base = args.opt_str("baseDir")) {
    auto folder = known_folder(*base, fs.manifest);
    if (!folder) return Err(refuse("unknown base folder: " + *base));
    if (!path.empty() && path.front() == '/') return Err(refuse("the path must be relative to its base folder: " + path));
    path = path.empty() ? *folder : *folder + "/" + path;
  } else if (path.empty() || path.front() != '/') {
    return Err(refuse("the path must be absolute or name a base folder: " + path));
  }
  if (!call.admission.global_scope) return Err(refuse("forbidden path: " + path));
  if (auto ok = fs.scope.check(path); !ok.ok()) return Err(refuse(ok.error()));
  std::string resolvable = path;
  if (last == Last::kMkdir)
    while (resolvable.size() > 1 && resolvable.back() == '/') resolvable.pop_back();
  auto resolved = resolve_path(resolvable, last == Last::kFollow || (last == Last::kMkdir && follow_mkdir));
  if (!resolved.ok()) {
    if (resolved.error() == kUnresolvable) return Err(refuse("forbidden path: " + path));
    return Err(PathRefusal{false, os_failure(verb, path, resolved.error())});
  }
  if (!fs.scope.admits(resolved->real)) return Err(refuse("forbidden path: " + path));
  return ScopedPath{std::move(path), std::move(resolved).value()};
}

// How often a call resolves its path again when the target turned into a link between the check
// and the operation (a rename racing the call); past that the call fails with the system's error
// (ELOOP, or ENOTDIR for a folder). A second actor that swaps the name back and forth without pause
// can make several tries in a row meet the link, so the bound is generous.
constexpr int kResolveTries = 64;

struct OpenedPath {
  std::unique_ptr<fileio::Fd> fd;
  std::string text;  // as the page wrote it
};

// Opens the call's target with `flags` beneath the folder its check resolved, never following a
// link there: a target that became a link in between is resolved and checked again. `checked` is
// the call's path when the caller has already checked it. The open never waits (O_NONBLOCK: a
// FIFO without a peer, a device without a carrier) and never takes a controlling terminal; the
// descriptor stays non-blocking.
Result<OpenedPath, PathRefusal> open_scoped(const FsContext& fs, const PluginCall& call, const command::Args& args,
                                            std::string_view verb, int flags, mode_t mode = 0,
                                            std::optional<ScopedPath> checked = std::nullopt) {
  for (int attempt = 1;; ++attempt) {
    if (!checked) {
      auto path = scoped_path(fs, call, args, verb);
      if (!path.ok()) return Err(std::move(path).error());
      checked = std::move(path).value();
    }
    ScopedPath path = std::move(*checked);
    checked.reset();
    const ResolvedPath& at = path.at;
    // As the system answers: a create through a trailing "/" names a folder, an exclusive create
    // of a link fails whatever it points at.
    if ((flags & O_CREAT) && at.dir_required) return Err(PathRefusal{false, os_failure(verb, path.text, EISDIR)});
    if ((flags & O_CREAT) && (flags & O_EXCL) && at.last_link)
      return Err(PathRefusal{false, os_failure(verb, path.text, EEXIST)});
    const std::string* name = at.name();
    if (!name) return Err(PathRefusal{false, os_failure(verb, path.text, ENOENT)});
    // An open that gives the name new content (it cuts the file, or makes one where there was
    // none) takes a log SQLite left beside the name away with the old content, and is refused
    // while a program holds it (fileio::LogsAtName). Our own idle connections to a database there
    // are closed first, as the open itself would close them; one in use refuses it as the open does.
    struct stat there {};
    const bool new_content =
        (flags & O_TRUNC) ||
        ((flags & O_CREAT) && ::fstatat(at.dir->fd, name->c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
    fileio::LogsAtName logs;
    if (new_content) {
      if (fileio::open_database_after_release(at.real, false))
        return Err(PathRefusal{false, os_failure(verb, path.text, EBUSY)});
      auto taken = logs.take(at.dir->fd, *name, path.text);
      if (taken.ok()) taken = logs.set_aside();
      if (!taken.ok()) return Err(PathRefusal{false, std::string(verb) + " " + path.text + ": " + taken.error()});
    }
    int all_flags = flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (at.dir_required ? O_DIRECTORY : 0);
    auto fd = std::make_unique<fileio::Fd>(fileio::open_at(at.dir->fd, name->c_str(), all_flags, mode));
    if (fd->fd >= 0) {
      logs.drop();
      return OpenedPath{std::move(fd), std::move(path.text)};
    }
    int e = errno;
    // A link met here (ELOOP, or ENOTDIR when a folder was asked for) was swapped in after the
    // check, and may be gone again: the path is resolved again. ENOTDIR from what is not a link
    // or a folder now is the answer itself.
    struct stat st {};
    bool swapped = e == ELOOP || (e == ENOTDIR && (::fstatat(at.dir->fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                                                    S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)));
    if (!swapped || attempt == kResolveTries) return Err(PathRefusal{false, os_failure(verb, path.text, e)});
  }
}

// The metadata of the call's target (of a link itself when `follow` is false), taken beneath the
// folder its check resolved.
Result<struct stat, PathRefusal> stat_scoped(const FsContext& fs, const PluginCall& call, const command::Args& args,
                                            bool follow) {
  for (int attempt = 1;; ++attempt) {
    auto path = scoped_path(fs, call, args, "stat", follow ? Last::kFollow : Last::kNoFollow);
    if (!path.ok()) return Err(std::move(path).error());
    const std::string* name = path->at.name();
    if (!name) return Err(PathRefusal{false, os_failure("stat", path->text, ENOENT)});
    struct stat st {};
    if (::fstatat(path->at.dir->fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Err(PathRefusal{false, os_failure("stat", path->text, errno)});
    // A trailing "/" asks for a folder (what was one at the check may have been replaced since).
    if (path->at.dir_required && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
      return Err(PathRefusal{false, os_failure("stat", path->text, ENOTDIR)});
    if ((!follow && !path->at.dir_required) || !S_ISLNK(st.st_mode)) return st;
    if (attempt == kResolveTries) return Err(PathRefusal{false, os_failure("stat", path->text, ELOOP)});
  }
}

std::string file_info(const struct stat& st) {
  auto ms = [](const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_nsec / 1000000);
  };
  JsonWriter w;
  w.begin_object();
  w.key("isFile").boolean(S_ISREG(st.st_mode));
  w.key("isDirectory").boolean(S_ISDIR(st.st_mode));
  w.key("isSymlink").boolean(S_ISLNK(st.st_mode));
  w.key("size").u64(static_cast<uint64_t>(st.st_size));
  w.key("mtime").i64(ms(st.st_mtim));
  w.key("atime").i64(ms(st.st_atim));
  w.key("ctime").i64(ms(st.st_ctim));
  w.key("readonly").boolean((st.st_mode & 0222) == 0);
  w.key("mode").u64(st.st_mode);
  w.key("uid").u64(st.st_uid);
  w.key("gid").u64(st.st_gid);
  w.key("dev").u64(st.st_dev);
  w.key("ino").u64(st.st_ino);
  w.key("nlink").u64(st.st_nlink);
  w.end_object();
  return w.take();
}

bool opt_flag(const command::Args& args, const char* key, bool fallback = false) {
  return args.opt_bool(key).value_or(fallback);
}

// Permission bits for a file or folder a page creates (the umask still applies); never the
// set-id or sticky bits.
mode_t opt_mode(const PluginCall& call, const command::Args& args, mode_t fallback) {
  if (auto m = call.args.find("mode"); m != call.args.end() && !m->is_null())
    return static_cast<mode_t>(args.record<uint32_t>("mode") & 0777);
  return fallback;
}

// Lets an opened descriptor block again, for what it reads and writes once open (a FIFO or a
// device whose peer was there; regular files and folders never wait).
void block_again(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// What a write puts into a file: the bytes of a list, or a text, as the arguments held them.
struct WriteData {
  std::vector<uint8_t> bytes;
  std::string text;
  std::string_view view() const {
    return bytes.empty() ? std::string_view(text)
                         : std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

bool is_special(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

// Refuses a write to what is not a regular file (a FIFO, a device, a socket), before it is
// opened where the path names one now, and after the open for one swapped in meanwhile.
Result<void, std::string> refuse_special(const ScopedPath& path, std::string_view verb) {
  const std::string* name = path.at.name();
  struct stat st {};
  if (name && ::fstatat(path.at.dir->fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_special(st.st_mode))
    return Err(std::string(verb) + " " + path.text + ": not a regular file");
  return {};
}
Result<void, std::string> refuse_special(int fd, const std::string& path, std::string_view verb) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && is_special(st.st_mode)) return Err(std::string(verb) + " " + path + ": not a regular file");
  return {};
}

// Writes a whole file (write_file, write_text_file). The content is read from the arguments
// only once the path has passed its check, and before anything is opened: a call refused for its
// path says so, and one with malformed content, or more than the bound, truncates nothing.
Result<void, std::string> write_whole(const FsContext& fs, const PluginCall& call, const command::Args& args,
                                      const std::function<WriteData()>& content) {
  auto checked = scoped_path(fs, call, args, "open");
  if (!checked.ok()) return Err(checked.error().text);
  const WriteData data = content();
  const std::string_view bytes = data.view();
  if (const uint64_t limit = fileio::whole_file_limit(); bytes.size() > limit)
    return Err("write " + checked->text + ": " + fileio::whole_file_limit_text("the data", bytes.size(), limit));
  if (auto special = refuse_special(checked.value(), "write"); !special.ok()) return special;
  int flags = O_WRONLY;
  if (opt_flag(args, "append"))
    flags |= O_APPEND;
  else
    flags |= O_TRUNC;
  if (opt_flag(args, "createNew"))
    flags |= O_CREAT | O_EXCL;
  else if (opt_flag(args, "create", true))
    flags |= O_CREAT;
  auto fd = open_scoped(fs, call, args, "open", flags, opt_mode(call, args, 0666), std::move(checked).value());
  if (!fd.ok()) return Err(fd.error().text);
  if (auto special = refuse_special(fd->fd->fd, fd->text, "write"); !special.ok()) return special;
  block_again(fd->fd->fd);
  if (int e = fileio::write_all(fd->fd->fd, bytes)) return Err(os_failure("write", fd->text, e));
  if (int e = fd->fd->close_checked()) return Err(os_failure("write", fd->text, e));
  return {};
}

struct OpenedForReading {
  OpenedPath file;
  struct stat st {};
};

// Opens the call's target to read it whole: a regular file only, as the database's file reads
// take them (a FIFO or a device could keep the call waiting for good or never end).
Result<OpenedForReading, std::string> open_for_reading(const FsContext& fs, const PluginCall& call,
                                                       const command::Args& args) {
  auto fd = open_scoped(fs, call, args, "read", O_RDONLY);
  if (!fd.ok()) return Err(fd.error().text);
  OpenedForReading r{std::move(fd).value(), {}};
  if (::fstat(r.file.fd->fd, &r.st) != 0) return Err(os_failure("read", r.file.text, errno));
  if (S_ISDIR(r.st.st_mode)) return Err(os_failure("read", r.file.text, EISDIR));
  if (!S_ISREG(r.st.st_mode)) return Err("read " + r.file.text + ": not a regular file");
  block_again(r.file.fd->fd);
  return r;
}

// The plug-in's own threads: file work never waits on, nor holds, the shared worker pool. Made
// once and never destroyed (a call may still run when the plug-in's registry goes).
asio::thread_pool& file_workers() {
  static auto* workers = new asio::thread_pool(kFileWorkers);
  return *workers;
}

// Runs a call's work; an argument that cannot be read, or a failure, rejects the call.
void guarded(PluginCall& call, const std::function<void()>& work) {
  try {
    work();
  } catch (const command::ArgError& e) {
    call.resolver->reject(e.message);
  } catch (const std::exception& e) {
    call.resolver->reject("command " + call.key + " failed: " + e.what());
  }
}

// A whole file as its reply (read_file, read_text_file): opened and checked against the bound at
// once; read, straight into the reply's text, once the replies waiting for the page leave room
// for it. Neither step waits for anything but the file itself.
PluginHandler answer_whole_file(std::shared_ptr<FsContext> fs, fileio::JsonForm form) {
  return [fs, form](PluginCall call) {
    auto owned = std::make_shared<PluginCall>(std::move(call));
    asio::post(file_workers(), [fs, form, owned] {
      guarded(*owned, [&] {
        command::Args args = owned->reader();
        auto file = open_for_reading(*fs, *owned, args);
        if (!file.ok()) return owned->resolver->reject(std::move(file).error());
        const uint64_t size = static_cast<uint64_t>(std::max<off_t>(file->st.st_size, 0));
        const uint64_t limit = fileio::whole_file_limit();
        if (auto fits = fileio::check_whole_file_size(size, form, limit); !fits.ok())
          return owned->resolver->reject("read " + file->file.text + ": " + fits.error());
        auto opened = std::make_shared<OpenedForReading>(std::move(file).value());
        owned->resolver->when_room(fileio::json_reply_room(size, form, limit), [owned, opened, form, limit] {
          asio::post(file_workers(), [owned, opened, form, limit] {
            fileio::ReadLimits bounds;
            bounds.unsized = std::min(bounds.unsized, limit);  // a file that reports no size
            std::string text;
            auto r = fileio::append_file_json(opened->file.fd->fd, opened->st, form, text, limit, bounds);
            opened->file.fd.reset();
            if (!r.ok()) return owned->resolver->reject("read " + opened->file.text + ": " + r.error());
            owned->resolver->resolve(std::move(text));
          });
        });
      });
    });
  };
}

}  // namespace

void install_fs_plugin(PluginRegistry& registry, PluginEnv& env) {
  static const manifest::GrantScope kNothing;
  auto scope_it = env.manifest.grant_table.global_scopes.find("fs");
  const manifest::GrantScope& scope = scope_it == env.manifest.grant_table.global_scopes.end() ? kNothing : scope_it->second;
  // The scope folders as the environment names them and as the system resolves them: a path
  // through a home that is a link into a hidden folder is admitted by its real path too.
  const ScopeFolders folders = scope_folders(env.manifest);
  auto fs = std::make_shared<FsContext>(
      FsContext{FsScope(scope, std::vector<ScopeFolders>{folders, resolved_scope_folders(folders)}), env.manifest,
                env.resources});
  asio::thread_pool& pool = file_workers();
  // Calls on handles keep their order.
  auto strand = std::make_shared<asio::strand<asio::thread_pool::executor_type>>(asio::make_strand(pool));
  Post in_order = [strand](std::function<void()> work) { asio::post(*strand, std::move(work)); };

  registry.add("plugin:fs|exists", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto st = stat_scoped(*fs, call, args, true);
                 if (!st.ok() && st.error().forbidden) return Err(st.error().text);
                 return command::json_text(Json(st.ok()));  // a path that cannot be examined does not exist for us
               }));
  for (bool follow : {true, false}) {
    registry.add(follow ? "plugin:fs|stat" : "plugin:fs|lstat",
                 answer_on(pool, [fs, follow](PluginCall& call, const command::Args& args) -> command::CommandResult {
                   auto st = stat_scoped(*fs, call, args, follow);
                   if (!st.ok()) return Err(st.error().text);
                   return command::JsonText{file_info(st.value())};
                 }));
  }
  registry.add("plugin:fs|mkdir", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 // The folder is made at the name itself, as the system's mkdir makes it: a link
                 // there is not followed (File exists), except by a recursive mkdir into a folder.
                 const bool recursive = opt_flag(args, "recursive");
                 auto path = scoped_path(*fs, call, args, "mkdir", Last::kMkdir, recursive);
                 if (!path.ok()) return Err(path.error().text);
                 mode_t mode = opt_mode(call, args, 0777);
                 ResolvedPath& at = path->at;
                 if (!recursive) {
                   const std::string* name = at.name();
                   if (!name) return Err(os_failure("mkdir", path->text, ENOENT));
                   if (::mkdirat(at.dir->fd, name->c_str(), mode) != 0) return Err(os_failure("mkdir", path->text, errno));
                   return command::json_null();
                 }
                 // A link that leads nowhere is no folder to make (mkdir -p fails on it, and
                 // below it) and none to enter.
                 if (at.missing_from_link) return Err(os_failure("mkdir", path->text, at.last_link ? EEXIST : ENOENT));
                 // Each missing folder is made beneath the one before it and entered without
                 // following a link, so what is made is what the scope checked.
                 std::unique_ptr<fileio::Fd> folder = std::move(at.dir);
                 std::string made = at.real;  // the real path of `folder`, for messages
                 for (const std::string& name : at.rest)
                   if (name != ".") made.resize(made.size() - name.size() - 1);
                 for (const std::string& name : at.rest) {
                   if (name == ".") break;
                   made += (made == "/" ? "" : "/") + name;
                   if (::mkdirat(folder->fd, name.c_str(), mode) != 0 && errno != EEXIST)
                     return Err(os_failure("mkdir", made, errno));
                   auto next = std::make_unique<fileio::Fd>(::openat(folder->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                   if (next->fd < 0) return Err(os_failure("mkdir", path->text, errno == ELOOP ? ENOTDIR : errno));
                   folder = std::move(next);
                 }
                 return command::json_null();
               }));
  registry.add("plugin:fs|read_dir", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto dir = open_scoped(*fs, call, args, "read_dir", O_RDONLY | O_DIRECTORY);
                 if (!dir.ok()) return Err(dir.error().text);
                 DIR* d = ::fdopendir(dir->fd->fd);
                 if (!d) return Err(os_failure("read_dir", dir->text, errno));
                 dir->fd->fd = -1;  // the stream owns it now
                 std::vector<std::pair<std::string, unsigned char>> entries;
                 while (dirent* e = ::readdir(d)) {
                   std::string name = e->d_name;
                   if (name == "." || name == "..") continue;
                   unsigned char type = e->d_type;
                   if (type == DT_UNKNOWN) {
                     struct stat st {};
                     if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                       type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                   }
                   entries.emplace_back(std::move(name), type);
                 }
                 ::closedir(d);
                 std::sort(entries.begin(), entries.end());
                 JsonWriter w;
                 w.begin_array();
                 for (const auto& [name, type] : entries) {
                   w.begin_object();
                   w.key("name").string(name);
                   w.key("isDirectory").boolean(type == DT_DIR);
                   w.key("isFile").boolean(type == DT_REG);
                   w.key("isSymlink").boolean(type == DT_LNK);
                   w.end_object();
                 }
                 w.end_array();
                 return command::JsonText{w.take()};
               }));
  registry.add("plugin:fs|read_file", answer_whole_file(fs, fileio::JsonForm::kBytes));
  registry.add("plugin:fs|read_text_file", answer_whole_file(fs, fileio::JsonForm::kLossyText));
  registry.add("plugin:fs|read_text_file_lines",
               answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto file = open_for_reading(*fs, call, args);
                 if (!file.ok()) return Err(file.error());
                 auto reader = std::make_shared<LineReader>(std::exchange(file->file.fd->fd, -1), file->st);
                 return command::json_text(Json(fs->resources.add(call.window_label, call.page, std::move(reader))));
               }));
  registry.add("plugin:fs|read_text_file_lines_next",
               answer_posted(in_order, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto reader = fs->resources.get<LineReader>(call.window_label, args.u32("rid"));
                 if (!reader.ok()) return Err(reader.error());
                 auto line = reader.value()->next();
                 if (!line.ok()) return Err(line.error());
                 return command::json_text(line.value() ? Json(*line.value()) : Json());
               }));
  registry.add("plugin:fs|open", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 bool append = opt_flag(args, "append");
                 bool write = opt_flag(args, "write") || append;
                 bool read = opt_flag(args, "read", !write);
                 bool truncate = opt_flag(args, "truncate");
                 bool create = opt_flag(args, "create");
                 bool create_new = opt_flag(args, "createNew");
                 if (!read && !write) return Err(std::string("open: neither read nor write was asked for"));
                 if ((truncate || create || create_new) && !write)
                   return Err(std::string("open: truncate and create need write or append"));
                 if (truncate && append) return Err(std::string("open: truncate and append exclude each other"));
                 int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
                 if (append) flags |= O_APPEND;
                 if (truncate) flags |= O_TRUNC;
                 if (create_new)
                   flags |= O_CREAT | O_EXCL;
                 else if (create)
                   flags |= O_CREAT;
                 std::optional<ScopedPath> checked;
                 if (write) {
                   // What a handle writes to must never keep the plug-in's threads waiting.
                   auto path = scoped_path(*fs, call, args, "open");
                   if (!path.ok()) return Err(path.error().text);
                   if (auto special = refuse_special(path.value(), "open"); !special.ok()) return Err(special.error());
                   checked = std::move(path).value();
                 }
                 auto file = open_scoped(*fs, call, args, "open", flags, opt_mode(call, args, 0666), std::move(checked));
                 if (!file.ok()) return Err(file.error().text);
                 if (write) {
                   if (auto special = refuse_special(file->fd->fd, file->text, "open"); !special.ok())
                     return Err(special.error());
                 }
                 block_again(file->fd->fd);
                 auto resource = std::make_shared<FileResource>(std::exchange(file->fd->fd, -1));
                 return command::json_text(Json(fs->resources.add(call.window_label, call.page, std::move(resource))));
               }));
  registry.add("plugin:fs|write", answer_posted(in_order, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 uint32_t rid = args.u32("rid");
                 auto data = args.bytes("data");
                 auto file = fs->resources.get<FileResource>(call.window_label, rid);
                 if (!file.ok()) return Err(file.error());
                 auto n = file.value()->write(data);
                 if (!n.ok()) return Err("write: " + n.error());
                 return command::json_text(Json(n.value()));
               }));
  registry.add("plugin:fs|write_file",
               answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto r = write_whole(*fs, call, args, [&] { return WriteData{args.bytes("data"), {}}; });
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
  registry.add("plugin:fs|write_text_file",
               answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto r = write_whole(*fs, call, args, [&] { return WriteData{{}, args.take_str("data")}; });
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
}

}  // namespace vemro::shell::plugins
