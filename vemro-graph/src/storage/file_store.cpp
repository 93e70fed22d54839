/*
 * Keeps each node's artifacts as files under base_dir_/run_id/node_id. Run ids, node ids and
 * artifact names are checked as single path components before any path is built from them. JSON
 * artifacts are written whole through a temporary file, and saved files are copied the same way,
 * so a failed write leaves an earlier artifact in place. Loading reads with a size bound, then
 * checks UTF-8 before parsing. Every failure becomes a storage EngineError whose message shows
 * paths through lossy_utf8.
 */
#include "storage/file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace vemro {

namespace fs = std::filesystem;

namespace {

EngineError storage(std::string message) { return EngineError::storage(std::move(message)); }

std::string shown(const std::string& path) { return text::lossy_utf8(path); }

std::string join(const std::string& dir, std::string_view name) { return (fs::path(dir) / fs::path(name)).string(); }

// Each call draws a new id, so saving the same name twice gives two refs with different ids for
// one path.
ArtifactRef file_ref(const std::string& path, ArtifactKind kind) {
  ArtifactRef ref;
  ref.id = uuid_v4();
  ref.kind = kind;
  ref.path = text::lossy_utf8(path);
  return ref;
}

// Reads a whole artifact file, bounded so that a file that never ends cannot take all memory.
Result<std::string, std::string> read_all(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started while it is open.
  fileio::Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Err(text::os_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Err(text::os_error(errno));
  return fileio::read_all_bounded(f.fd, st);
}

// Copies a regular file's contents and permission bits over dest. The copy goes through a
// temporary file renamed over dest, so a failed copy leaves an earlier dest as it was. Returns
// the error text on failure.
std::optional<std::string> copy_regular_file(const std::string& src, const std::string& dest) {
  fileio::Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return text::os_error(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return text::os_error(errno);
  if (S_ISDIR(st.st_mode)) return text::os_error(EISDIR);
  // A FIFO or device would block or never end: only regular files are copied.
  if (!S_ISREG(st.st_mode)) return std::string("the source path is not a regular file");
  fileio::ReplaceOptions opts;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits of the source and
  // drops its file-type bits.
  opts.exact_mode = st.st_mode & 07777;
  auto r = fileio::replace_file(
      dest, [&](int out) { return fileio::copy_bounded(in.fd, out, st); }, opts);
  if (!r.ok()) return r.error().message;
  return std::nullopt;
}

}  // namespace

// Walks back from the end, skipping empty and "." components, and returns the first other one.
// "a/b/./" gives "b". A ".." gives nothing, because the name it points to cannot be told from the
// text alone. "/" and "" also give nothing.
std::optional<std::string_view> last_normal_component(std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view comp = path.substr(start, end - start);
    if (comp == "..") return std::nullopt;
    if (!comp.empty() && comp != ".") return comp;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

// Empty, ".", "..", a slash or a NUL byte could leave or alias the node directory, or cut the C
// string short at the system call.
std::optional<EngineError> check_path_component(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.find('/') != std::string_view::npos ||
      c.find('\0') != std::string_view::npos)
    return storage(fmt::format("Invalid artifact path component: {}", text::debug_quote(text::lossy_utf8(c))));
  return std::nullopt;
}

ArtifactKind FileArtifactStore::kind_from_extension(std::string_view path) {
  auto name = last_normal_component(path);
  if (!name) return ArtifactKind::File;
  auto dot = name->rfind('.');
  // A leading dot, as in ".json", marks a hidden name, not an extension. Matching is
  // case-sensitive, so "PNG" gives File.
  if (dot == std::string_view::npos || dot == 0) return ArtifactKind::File;
  std::string_view ext = name->substr(dot + 1);
  if (ext == "json") return ArtifactKind::Json;
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "svg") return ArtifactKind::Image;
  if (ext == "csv" || ext == "tsv") return ArtifactKind::Table;
  return ArtifactKind::File;
}

// Both ids are checked before joining, so the result cannot climb out of base_dir_. Nothing is
// created here.
EngineResult<std::string> FileArtifactStore::node_dir(const std::string& run_id, const std::string& node_id) const {
  if (auto e = check_path_component(run_id)) return Err(std::move(*e));
  if (auto e = check_path_component(node_id)) return Err(std::move(*e));
  return join(join(base_dir_, run_id), node_id);
}

EngineResult<std::string> FileArtifactStore::ensure_node_dir(const std::string& run_id,
                                                             const std::string& node_id) const {
  VEMRO_TRY(std::string dir, node_dir(run_id, node_id));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(storage(fmt::format("Failed to create artifact directory {}: {}", shown(dir), text::os_error(ec.value()))));
  return dir;
}

EngineResult<ArtifactRef> FileArtifactStore::save_json(const std::string& run_id, const std::string& node_id,
                                                       const std::string& name, const Json& value) {
  if (auto e = check_path_component(name)) return Err(std::move(*e));
  VEMRO_TRY(std::string dir, ensure_node_dir(run_id, node_id));
  // The name was checked before ".json" is appended, so "x" is stored as "x.json" in the node
  // directory.
  std::string path = join(dir, name + ".json");
  // Our writer cannot fail: invalid UTF-8 is replaced and non-finite numbers become null.
  std::string text = to_json_text(value, /*pretty=*/true);
  // Replaced whole through a temporary file, so a failed write keeps the earlier artifact.
  if (auto r = fileio::replace_file(path, text); !r.ok())
    return Err(storage(fmt::format("Failed to write artifact {}: {}", shown(path), r.error().message)));
  return file_ref(path, ArtifactKind::Json);
}

EngineResult<ArtifactRef> FileArtifactStore::save_file(const std::string& run_id, const std::string& node_id,
                                                       const std::string& source_path) {
  struct stat st {};
  // stat follows symlinks. A source that exists but is not a regular file passes here and is
  // refused later by copy_regular_file.
  if (::stat(source_path.c_str(), &st) != 0)
    return Err(storage(fmt::format("Source file does not exist: {}", shown(source_path))));
  auto name = last_normal_component(source_path);
  if (!name) return Err(storage(fmt::format("Cannot extract filename from: {}", shown(source_path))));
  VEMRO_TRY(std::string dir, ensure_node_dir(run_id, node_id));
  // Only the last component is kept, so two sources with the same base name overwrite each other
  // in one node directory.
  std::string dest = join(dir, text::lossy_utf8(*name));
  if (auto err = copy_regular_file(source_path, dest))
    return Err(storage(fmt::format("Failed to copy {} -> {}: {}", shown(source_path), shown(dest), *err)));
  return file_ref(dest, kind_from_extension(dest));
}

EngineResult<Json> FileArtifactStore::load_json(const std::string& run_id, const std::string& node_id,
                                                const std::string& name) {
  if (auto e = check_path_component(name)) return Err(std::move(*e));
  // node_dir rather than ensure_node_dir, so reading never creates directories.
  VEMRO_TRY(std::string dir, node_dir(run_id, node_id));
  std::string path = join(dir, name + ".json");
  auto bytes = read_all(path);
  if (!bytes.ok())
    return Err(storage(fmt::format("Failed to read artifact {}: {}", shown(path), bytes.error())));
  // Checked before parsing, so bytes that are not UTF-8 get their own message rather than a parse
  // error.
  if (!text::is_valid_utf8(*bytes))
    return Err(storage(fmt::format("Failed to read artifact {}: stream did not contain valid UTF-8", shown(path))));
  auto value = parse_json(*bytes);
  if (!value.ok())
    return Err(storage(fmt::format("Failed to parse JSON from {}: {}", shown(path), value.error().to_string())));
  return std::move(value).value();
}

EngineResult<std::vector<ArtifactRef>> FileArtifactStore::list_node_artifacts(const std::string& run_id,
                                                                             const std::string& node_id) {
  VEMRO_TRY(std::string dir, node_dir(run_id, node_id));
  std::vector<ArtifactRef> refs;
  struct stat st {};
  // If stat fails for any reason, such as a missing directory, the result is an empty list, not an
  // error.
  if (::stat(dir.c_str(), &st) != 0) return refs;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Err(storage(fmt::format("Failed to read directory {}: {}", shown(dir), text::os_error(errno))));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return Err(storage(fmt::format("Failed to read directory entry: {}", text::os_error(errno))));
      break;
    }
    std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    std::string path = join(dir, entry);
    struct stat es {};
    // stat follows symlinks. Subdirectories, other non-regular entries and entries removed after
    // readdir are skipped. The list keeps readdir's order, unsorted.
    if (::stat(path.c_str(), &es) != 0 || !S_ISREG(es.st_mode)) continue;
    refs.push_back(file_ref(path, kind_from_extension(path)));
  }
  return refs;
}

}  // namespace vemro
