// The local file browser and file operations: list a folder (all entries, or only folders and
// database files for the database picker), read and write a text file, copy, move, rename,
// create and delete files and folders. Paths come from the page and act wherever the process
// may read or write; every path but the picker's goes through expand_tilde first. Failures are
// "<step>: <cause>" texts; the handlers keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vemro::db {

struct FileOpResult {
  bool success = true;  // always true: a failure is the error text
  std::string message;
};

struct FileReadResult {
  std::string path;
  std::string name;
  std::string content;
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
Result<FileOpResult, std::string> db_fs_move(std::string_view source, std::string_view destination);
Result<FileOpResult, std::string> db_fs_rename(std::string_view old_path, std::string_view new_path);
Result<FileOpResult, std::string> db_fs_delete(std::string_view path);
Result<FileOpResult, std::string> db_fs_mkdir(std::string_view path);
Result<FileReadResult, std::string> db_read_file(std::string_view path);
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
struct JsonCodec<db::FileReadResult> {
  static void write(JsonWriter& w, const db::FileReadResult& v) {
    w.begin_object().field("path", v.path).field("name", v.name).field("content", v.content).end_object();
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
