// The SFTP version 3 wire format: packet builders for requests and a strict decoder for the
// server's replies. Nothing here does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace vemro::ssh::sftp {

enum PacketType : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_READLINK = 19,
  FXP_SYMLINK = 20,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

enum StatusCode : uint32_t {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_NO_CONNECTION = 6,
  FX_CONNECTION_LOST = 7,
  FX_OP_UNSUPPORTED = 8,
};

// The name of a status code: "Ok", "Eof", "No such file", ... ("Unknown status N" beyond 8).
std::string status_name(uint32_t code);

enum OpenFlags : uint32_t {
  FXF_READ = 0x01,
  FXF_WRITE = 0x02,
  FXF_APPEND = 0x04,
  FXF_CREAT = 0x08,
  FXF_TRUNC = 0x10,
  FXF_EXCL = 0x20,
};

enum AttrFlags : uint32_t {
  ATTR_SIZE = 0x1,
  ATTR_UIDGID = 0x2,
  ATTR_PERMISSIONS = 0x4,
  ATTR_ACMODTIME = 0x8,
  ATTR_EXTENDED = 0x80000000u,
};

inline constexpr uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kLimitsExtension = "limits@openssh.com";

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime, mtime;
  std::vector<std::pair<std::string, std::string>> extended;
};

struct NameEntry {
  std::string filename;  // bytes as the server sent them
  std::string longname;
  Attrs attrs;
};

struct Status {
  uint32_t code = FX_OK;
  std::string message;  // empty when the server sent none
  std::string language;
};

struct Version {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

struct Limits {
  uint64_t max_packet_length = 0;  // 0: no limit given
  uint64_t max_read_length = 0;
  uint64_t max_write_length = 0;
  uint64_t max_open_handles = 0;
};

// One reply; which member is set follows `type`.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  Status status;              // FXP_STATUS
  std::string handle;         // FXP_HANDLE
  std::string data;           // FXP_DATA; the extension's own bytes for FXP_EXTENDED_REPLY
  std::vector<NameEntry> names;  // FXP_NAME
  Attrs attrs;                // FXP_ATTRS
};

// ---------------------------------------------------------------- requests

// Builds one framed packet (length, type, then the fields given).
class PacketBuilder {
 public:
  explicit PacketBuilder(uint8_t type);
  PacketBuilder& u32(uint32_t v);
  PacketBuilder& u64(uint64_t v);
  PacketBuilder& str(std::string_view s);
  PacketBuilder& attrs(const Attrs& a);
  // The packet with its length filled in; with `trailing`, the packet's first part, its
  // length counting that many bytes sent after it.
  std::string take(size_t trailing = 0);
  size_t size() const { return buf_.size(); }

 private:
  std::string buf_;
};

std::string init_packet(uint32_t version = kProtocolVersion);

// ---------------------------------------------------------------- replies

// Decodes the body of one packet (what follows its 4-byte length). FXP_VERSION is decoded by
// decode_version. Errors name the fault ("truncated FXP_NAME", "unexpected reply type 7", ...).
Result<Reply, std::string> decode_reply(std::string_view body);
Result<Version, std::string> decode_version(std::string_view body);
// The body of the limits extension's reply (four 64-bit numbers).
Result<Limits, std::string> decode_limits(std::string_view data);

}  // namespace vemro::ssh::sftp
