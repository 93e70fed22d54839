// The file plug-in within the global scope "fs". Every path is checked against the scope before
// anything touches it, as written and with its symbolic links resolved; a path is absolute, or
// relative to a named folder given as `baseDir` ("home", "document", "appData", ... as the path
// plug-in names them). Work runs on the worker
// pool; calls on one handle run in the order they arrive.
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
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/file_io.hpp"
#include "core/text.hpp"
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
    if (fd_ >= 0) ::close(fd_);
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

// Reads a text file line by line ("\n" or "\r\n" ends a line; invalid UTF-8 is replaced).
class LineReader : public Resource {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() override { close(); }
  void close() override {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ >= 0) ::close(fd_);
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
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::mutex m_;
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

std::string os_failure(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + text::os_error(err);
}

struct FsContext {
  FsScope scope;
  const manifest::AppManifest& manifest;
  ResourceTable& resources;
};

// A path of a call: as the page wrote it (what messages quote) and as it really is (what is
// opened).
struct ScopedPath {
  std::string text;
  std::string real;
};

struct PathRefusal {
  bool forbidden = false;  // the scope refuses it; otherwise the path could not be examined
  std::string text;
};

constexpr int kUnresolvable = -1;

// `path` (absolute) with the part that exists resolved through realpath, every symbolic link
// followed (the last component too unless `follow_last` is false), and the rest kept as written.
// The rest may hold no "." or ".." and may not begin with a link that leads nowhere (opening
// through it would create its target wherever it points): kUnresolvable. Other failures give
// the operating system's error number.
Result<std::string, int> real_path(const std::string& path, bool follow_last) {
  std::vector<std::string> comps;
  for (size_t i = 0; i < path.size();) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) comps.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  std::optional<std::string> last;
  if (!follow_last && !comps.empty()) {
    last = comps.back();
    comps.pop_back();
  }
  auto prefix = [&](size_t k) {
    std::string p;
    for (size_t i = 0; i < k; ++i) p += "/" + comps[i];
    return p.empty() ? std::string("/") : p;
  };
  std::string base;
  size_t k = comps.size();
  for (;; --k) {
    std::string p = prefix(k);
    if (char* r = ::realpath(p.c_str(), nullptr)) {
      base = r;
      std::free(r);
      break;
    }
    int e = errno;
    if (e != ENOENT || k == 0) return Err(e);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return Err(kUnresolvable);  // a link that leads nowhere
    if (errno != ENOENT) return Err(errno);
  }
  std::string out = base == "/" ? std::string() : base;
  for (size_t i = k; i < comps.size(); ++i) {
    if (comps[i] == "." || comps[i] == "..") return Err(kUnresolvable);
    out += "/" + comps[i];
  }
  if (last) {
    if (*last == "." || *last == "..") return Err(kUnresolvable);
    out += "/" + *last;
  }
  return out.empty() ? std::string("/") : out;
}

// The path a call names: absolute, or relative to a named base folder. Both its text and its
// real path (symbolic links resolved) must pass the scope, so a link inside the allowed area
// cannot lead a call into a hidden folder; the call then works on the real path. `verb` names
// the operation in messages about a path that cannot be examined.
Result<ScopedPath, PathRefusal> scoped_path(const FsContext& fs, const PluginCall& call, const command::Args& args,
                                            std::string_view verb, bool follow_last = true) {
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
  auto real = real_path(path, follow_last);
  if (!real.ok()) {
    if (real.error() == kUnresolvable) return Err(refuse("forbidden path: " + path));
    return Err(PathRefusal{false, os_failure(verb, path, real.error())});
  }
  if (!fs.scope.admits(real.value())) return Err(refuse("forbidden path: " + path));
  return ScopedPath{std::move(path), std::move(real).value()};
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

// Writes a whole file (write_file, write_text_file).
Result<void, std::string> write_whole(const ScopedPath& target, std::string_view data, const PluginCall& call,
                                      const command::Args& args) {
  const std::string& path = target.text;
  int flags = O_WRONLY | O_CLOEXEC;
  if (opt_flag(args, "append"))
    flags |= O_APPEND;
  else
    flags |= O_TRUNC;
  if (opt_flag(args, "createNew"))
    flags |= O_CREAT | O_EXCL;
  else if (opt_flag(args, "create", true))
    flags |= O_CREAT;
  int fd = ::open(target.real.c_str(), flags, opt_mode(call, args, 0666));
  if (fd < 0) return Err(os_failure("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(os_failure("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(os_failure("write", path, errno));
  return {};
}

Result<std::string, std::string> read_whole(const ScopedPath& target) {
  const std::string& path = target.text;
  int fd = ::open(target.real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_failure("read", path, errno));
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(os_failure("read", path, e));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void install_fs_plugin(PluginRegistry& registry, PluginEnv& env) {
  static const manifest::GrantScope kNothing;
  auto scope_it = env.manifest.grant_table.global_scopes.find("fs");
  const manifest::GrantScope& scope = scope_it == env.manifest.grant_table.global_scopes.end() ? kNothing : scope_it->second;
  auto fs = std::make_shared<FsContext>(FsContext{FsScope(scope, scope_folders(env.manifest)), env.manifest, env.resources});
  asio::thread_pool& pool = env.app.pool();
  // Calls on handles keep their order.
  auto strand = std::make_shared<asio::strand<asio::thread_pool::executor_type>>(asio::make_strand(pool));
  Post in_order = [strand](std::function<void()> work) { asio::post(*strand, std::move(work)); };

  registry.add("plugin:fs|exists", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto path = scoped_path(*fs, call, args, "exists");
                 if (!path.ok()) {
                   if (path.error().forbidden) return Err(path.error().text);
                   return command::json_text(Json(false));  // a path that cannot be examined does not exist for us
                 }
                 struct stat st {};
                 return command::json_text(Json(::stat(path->real.c_str(), &st) == 0));
               }));
  for (bool follow : {true, false}) {
    registry.add(follow ? "plugin:fs|stat" : "plugin:fs|lstat",
                 answer_on(pool, [fs, follow](PluginCall& call, const command::Args& args) -> command::CommandResult {
                   auto path = scoped_path(*fs, call, args, "stat", follow);
                   if (!path.ok()) return Err(path.error().text);
                   struct stat st {};
                   int rc = follow ? ::stat(path->real.c_str(), &st) : ::lstat(path->real.c_str(), &st);
                   if (rc != 0) return Err(os_failure("stat", path->text, errno));
                   return command::JsonText{file_info(st)};
                 }));
  }
  registry.add("plugin:fs|mkdir", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto path = scoped_path(*fs, call, args, "mkdir");
                 if (!path.ok()) return Err(path.error().text);
                 mode_t mode = opt_mode(call, args, 0777);
                 const std::string& p = path->real;
                 if (!opt_flag(args, "recursive")) {
                   if (::mkdir(p.c_str(), mode) != 0) return Err(os_failure("mkdir", path->text, errno));
                   return command::json_null();
                 }
                 for (size_t i = 1; i <= p.size(); ++i) {
                   if (i < p.size() && p[i] != '/') continue;
                   std::string part = p.substr(0, i);
                   if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Err(os_failure("mkdir", part, errno));
                 }
                 struct stat st {};
                 if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err(os_failure("mkdir", path->text, ENOTDIR));
                 return command::json_null();
               }));
  registry.add("plugin:fs|read_dir", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto path = scoped_path(*fs, call, args, "read_dir");
                 if (!path.ok()) return Err(path.error().text);
                 DIR* d = ::opendir(path->real.c_str());
                 if (!d) return Err(os_failure("read_dir", path->text, errno));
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
  registry.add("plugin:fs|read_file", answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto path = scoped_path(*fs, call, args, "read");
                 if (!path.ok()) return Err(path.error().text);
                 auto data = read_whole(*path);
                 if (!data.ok()) return Err(data.error());
                 return command::JsonText{byte_array_json(data.value())};
               }));
  registry.add("plugin:fs|read_text_file",
               answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto path = scoped_path(*fs, call, args, "read");
                 if (!path.ok()) return Err(path.error().text);
                 auto data = read_whole(*path);
                 if (!data.ok()) return Err(data.error());
                 return command::json_text(Json(text::lossy_utf8(data.value())));
               }));
  registry.add("plugin:fs|read_text_file_lines",
               answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto path = scoped_path(*fs, call, args, "read");
                 if (!path.ok()) return Err(path.error().text);
                 int fd = ::open(path->real.c_str(), O_RDONLY | O_CLOEXEC);
                 if (fd < 0) return Err(os_failure("read", path->text, errno));
                 uint32_t rid = fs->resources.add(call.window_label, std::make_shared<LineReader>(fd));
                 return command::json_text(Json(rid));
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
                 auto path = scoped_path(*fs, call, args, "open");
                 if (!path.ok()) return Err(path.error().text);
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
                 int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
                 if (append) flags |= O_APPEND;
                 if (truncate) flags |= O_TRUNC;
                 if (create_new)
                   flags |= O_CREAT | O_EXCL;
                 else if (create)
                   flags |= O_CREAT;
                 int fd = ::open(path->real.c_str(), flags, opt_mode(call, args, 0666));
                 if (fd < 0) return Err(os_failure("open", path->text, errno));
                 return command::json_text(Json(fs->resources.add(call.window_label, std::make_shared<FileResource>(fd))));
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
                 auto path = scoped_path(*fs, call, args, "open");
                 if (!path.ok()) return Err(path.error().text);
                 auto data = args.bytes("data");
                 auto r = write_whole(*path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                      call, args);
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
  registry.add("plugin:fs|write_text_file",
               answer_on(pool, [fs](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 auto path = scoped_path(*fs, call, args, "open");
                 if (!path.ok()) return Err(path.error().text);
                 std::string data = args.str("data");
                 auto r = write_whole(*path, data, call, args);
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
}

}  // namespace vemro::shell::plugins
