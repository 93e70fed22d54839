// The local file browser and file operations: list a folder (all entries, or only folders and
// database files for the database picker), read and write a text file, copy, move, rename,
// create and delete files and folders. Paths come from the page and act wherever the process
// may read or write; every path but the picker's goes through expand_tilde first. Failures are
// "<step>: <cause>" texts; the handlers keep no state.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db_state.hpp"

namespace vemro::db {

struct FileOpResult {
  bool success = true;  // always true: a failure is the error text
  std::string message;
};

struct FileWriteResult {
  std::string path;
  std::string name;
};

// One listing entry of either browser; "type" is "dir" or "file".
struct BrowseItem {
  std::string name;
  std::string type;
  std::string path;
};

struct BrowseResult {
  std::string dir;
  std::string parent;  // never null: empty, or (picker) the folder itself, when there is none
  std::vector<BrowseItem> items;
};

// Path bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_to_ui_string(std::string_view path);
// The last component of a path ("" for "/", "", "..", "."; "b" for "a/b/" and "a/b/.").
std::string last_component(std::string_view path);
// The parent of a path, or nothing for "/" and "" ("" for a bare relative name).
std::optional<std::string> parent_path(std::string_view path);
// Lower case by Unicode's full mapping (İ becomes "i̇", a word-final Σ becomes ς).
std::string unicode_lower(std::string_view text);

Result<FileOpResult, std::string> db_fs_copy(std::string_view source, std::string_view destination);
// A move or rename of the current project, or of a folder its path goes through, carries the
// current project along (mod.hpp, current_after_rename).
Result<FileOpResult, std::string> db_fs_move(DbState& state, std::string_view source, std::string_view destination);
Result<FileOpResult, std::string> db_fs_rename(DbState& state, std::string_view old_path, std::string_view new_path);
Result<FileOpResult, std::string> db_fs_delete(std::string_view path);
Result<FileOpResult, std::string> db_fs_mkdir(std::string_view path);
// db_read_file in two steps, so that a caller can read only once there is room for the reply:
// the file opened and checked (a regular file whose text can fit fileio::whole_file_limit), then
// read into its reply (given up where its text passes the bound), the JSON text of the record FileReadResult ({"path", "name", "content"}),
// written straight from the file.
struct FileToRead {
  fileio::Fd fd;
  struct stat st {};
  std::string path;  // expanded
};
Result<std::unique_ptr<FileToRead>, std::string> open_file_to_read(std::string_view path);
// About how long the reply will be.
uint64_t read_file_reply_estimate(const FileToRead& file);
Result<std::string, std::string> read_file_reply(FileToRead& file);
// Both at once.
Result<std::string, std::string> db_read_file(std::string_view path);
Result<FileWriteResult, std::string> db_write_file(std::string_view path, std::string_view content);
// The file browser: absent means "~".
Result<BrowseResult, std::string> db_browse_files(const std::optional<std::string>& dir);
// The database-file picker: absent means "~"; it expands "~" by its own rules.
Result<BrowseResult, std::string> db_browse_directory(const std::optional<std::string>& dir);

}  // namespace vemro::db

namespace vemro {

template <>
struct JsonCodec<db::FileOpResult> {
  static void write(JsonWriter& w, const db::FileOpResult& v) {
    w.begin_object().field("success", v.success).field("message", v.message).end_object();
  }
};
template <>
struct JsonCodec<db::FileWriteResult> {
  static void write(JsonWriter& w, const db::FileWriteResult& v) {
    w.begin_object().field("path", v.path).field("name", v.name).end_object();
  }
};
template <>
struct JsonCodec<db::BrowseItem> {
  static void write(JsonWriter& w, const db::BrowseItem& v) {
    w.begin_object().field("name", v.name).field("type", v.type).field("path", v.path).end_object();
  }
};
template <>
struct JsonCodec<db::BrowseResult> {
  static void write(JsonWriter& w, const db::BrowseResult& v) {
    w.begin_object().field("dir", v.dir).field("parent", v.parent).field("items", v.items).end_object();
  }
};

}  // namespace vemro
