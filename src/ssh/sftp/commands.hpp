// The eight remote-file commands. Each resolves its session, opens an SFTP session of its own,
// expands "~" in its paths, does one operation and lets the SFTP session go. The work runs on
// a thread of its own (it waits on the network), never on a pool thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ssh/json_body.hpp"
#include "ssh/sftp/protocol.hpp"

namespace vemro::command {
class Args;
struct CommandContext;
class Resolver;
}  // namespace vemro::command

namespace vemro::ssh::sftp {

struct SftpEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
};

struct SftpReadResult {
  std::string content;
  bool truncated = false;
};

// An entry from a name and the attributes that came with it: `is_dir` when the permissions
// carry bit 040000, `size` 0 when absent. The name is decoded as UTF-8 with replacement.
SftpEntry make_entry(std::string_view name, std::string path, const Attrs& attrs);
// The result of `sftp_list` for folder `dir` (the JSON array of its entries), written reply by
// reply as the FXP_NAME replies come: later replies ahead of earlier ones, each reply in the
// server's order, without "." and "..". The replies' texts are written one after another and
// put in order in place at the end (the whole text turned around, then each reply's text), so
// a large folder is held once, as its text, never as entries.
class ListingText {
 public:
  explicit ListingText(std::string dir);
  void add(const std::vector<NameEntry>& reply);
  std::string take() &&;

 private:
  std::string dir_;
  std::string text_;
  std::vector<std::pair<size_t, size_t>> parts_;  // each reply's text: where it starts, its length
};
// The entry of `sftp_stat`: the name is what follows the last "/" once trailing ones are gone.
SftpEntry stat_entry(const std::string& path, const Attrs& attrs);
// The result of `sftp_read` (the text of its SftpReadResult), written as the file comes in: the
// first `limit` bytes (all without one) decoded and escaped into `content` piece by piece, and
// `truncated` true once a byte past them has come. The file is held once, as that text.
class ReadResultText {
 public:
  explicit ReadResultText(std::optional<uint64_t> limit);
  // Room for the text of a file of `size` bytes (plain text), so that it is not moved while it grows.
  void reserve(uint64_t size);
  void append(std::string_view bytes);
  // The bytes of the text so far.
  uint64_t size() const { return text_.size(); }
  std::string take() &&;

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  bool truncated_ = false;
  std::string text_;
  JsonBodyWriter body_;
};

// The result of `sftp_read_bytes` (the text byte_array_json writes for the whole file), built
// piece by piece as the file comes in: the whole file is never held besides its JSON text.
class ByteArrayText {
 public:
  ByteArrayText() : text_("[") {}
  // Room for the text of `size` bytes, so that it is never moved while it grows.
  void reserve(uint64_t size);
  void append(std::string_view bytes);
  // The bytes of the text so far.
  uint64_t size() const { return text_.size(); }
  std::string take() &&;

 private:
  std::string text_;
};

void sftp_list(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void sftp_stat(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void sftp_read(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void sftp_read_bytes(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void sftp_write(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void sftp_mkdir(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void sftp_remove(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void sftp_rename(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);

}  // namespace vemro::ssh::sftp

namespace vemro {
template <>
struct JsonCodec<ssh::sftp::SftpEntry> {
  static void write(JsonWriter& w, const ssh::sftp::SftpEntry& e) {
    w.begin_object();
    w.field("name", e.name).field("path", e.path).field("is_dir", e.is_dir).field("size", e.size);
    w.end_object();
  }
};
template <>
struct JsonCodec<ssh::sftp::SftpReadResult> {
  static void write(JsonWriter& w, const ssh::sftp::SftpReadResult& r) {
    w.begin_object();
    w.field("content", r.content).field("truncated", r.truncated);
    w.end_object();
  }
};
}  // namespace vemro
