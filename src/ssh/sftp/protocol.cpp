/*
 * Encodes SFTP requests and decodes the server's replies. PacketBuilder reserves four bytes for
 * the length when it is made, appends big-endian fields and writes the length in take(). On the
 * reply side, a private Cursor checks the bytes left before every field it reads. That lets
 * decode_reply, decode_version and decode_limits turn any short or malformed body into an error
 * string instead of reading past its end.
 */
#include "ssh/sftp/protocol.hpp"

namespace vemro::ssh::sftp {

// Entries sit in StatusCode order, so the code is the index: 4 gives "Failure", and 9 gives
// "Unknown status 9".
std::string status_name(uint32_t code) {
  static constexpr const char* kNames[] = {"Ok",      "Eof",         "No such file",    "Permission denied",
                                           "Failure", "Bad message", "No connection",   "Connection lost",
                                           "Operation unsupported"};
  if (code < std::size(kNames)) return kNames[code];
  return "Unknown status " + std::to_string(code);
}

// ---------------------------------------------------------------- requests

PacketBuilder::PacketBuilder(uint8_t type) {
  // Four zero bytes hold the place of the length, which take() fills in once every field is known.
  buf_.assign(4, '\0');
  buf_ += char(type);
}

PacketBuilder& PacketBuilder::u32(uint32_t v) {
  // The most significant byte goes first: 0x01020304 appends 01 02 03 04.
  char b[4] = {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  buf_.append(b, 4);
  return *this;
}

PacketBuilder& PacketBuilder::u64(uint64_t v) {
  u32(uint32_t(v >> 32));
  return u32(uint32_t(v & 0xffffffffu));
}

PacketBuilder& PacketBuilder::str(std::string_view s) {
  u32(uint32_t(s.size()));
  buf_ += s;
  return *this;
}

// Flags follow which optionals hold a value, so a size of 0 is still sent. uid and gid go out only
// as a pair, as do atime and mtime: with only uid set, neither is written. Fields are written in
// the same order Cursor::attrs reads them.
PacketBuilder& PacketBuilder::attrs(const Attrs& a) {
  uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.permissions) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  if (!a.extended.empty()) flags |= ATTR_EXTENDED;
  u32(flags);
  if (flags & ATTR_SIZE) u64(*a.size);
  if (flags & ATTR_UIDGID) u32(*a.uid).u32(*a.gid);
  if (flags & ATTR_PERMISSIONS) u32(*a.permissions);
  if (flags & ATTR_ACMODTIME) u32(*a.atime).u32(*a.mtime);
  if (flags & ATTR_EXTENDED) {
    u32(uint32_t(a.extended.size()));
    for (const auto& [k, v] : a.extended) str(k).str(v);
  }
  return *this;
}

// The length counts everything after its own four bytes, plus `trailing`. For init_packet(3) the
// buffer is 4 + 1 + 4 = 9 bytes, so n = 5. The buffer is moved out, so take is the builder's last
// call.
std::string PacketBuilder::take(size_t trailing) {
  const uint32_t n = uint32_t(buf_.size() - 4 + trailing);
  buf_[0] = char(n >> 24);
  buf_[1] = char((n >> 16) & 0xff);
  buf_[2] = char((n >> 8) & 0xff);
  buf_[3] = char(n & 0xff);
  return std::move(buf_);
}

std::string init_packet(uint32_t version) { return PacketBuilder(FXP_INIT).u32(version).take(); }

// ---------------------------------------------------------------- replies

namespace {

// Reads fields off the front of a body; every read checks the bytes left.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool u8(uint8_t& v) {
    if (s_.empty()) return false;
    v = uint8_t(s_[0]);
    s_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t& v) {
    if (s_.size() < 4) return false;
    v = (uint32_t(uint8_t(s_[0])) << 24) | (uint32_t(uint8_t(s_[1])) << 16) | (uint32_t(uint8_t(s_[2])) << 8) |
        uint32_t(uint8_t(s_[3]));
    s_.remove_prefix(4);
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t hi, lo;
    if (!u32(hi) || !u32(lo)) return false;
    v = (uint64_t(hi) << 32) | lo;
    return true;
  }
  bool str(std::string& v) {
    uint32_t n;
    // The string's length is checked against the bytes left before anything is assigned, so a huge
    // declared length fails without allocating.
    if (!u32(n) || s_.size() < n) return false;
    v.assign(s_.data(), n);
    s_.remove_prefix(n);
    return true;
  }
  // Only fields whose flag bit is set are read, in flag order, and other bits are ignored. On
  // failure, `a` may already hold the fields read so far.
  bool attrs(Attrs& a) {
    uint32_t flags;
    if (!u32(flags)) return false;
    if (flags & ATTR_SIZE) {
      uint64_t v;
      if (!u64(v)) return false;
      a.size = v;
    }
    if (flags & ATTR_UIDGID) {
      uint32_t u, g;
      if (!u32(u) || !u32(g)) return false;
      a.uid = u;
      a.gid = g;
    }
    if (flags & ATTR_PERMISSIONS) {
      uint32_t p;
      if (!u32(p)) return false;
      a.permissions = p;
    }
    if (flags & ATTR_ACMODTIME) {
      uint32_t at, mt;
      if (!u32(at) || !u32(mt)) return false;
      a.atime = at;
      a.mtime = mt;
    }
    if (flags & ATTR_EXTENDED) {
      uint32_t count;
      if (!u32(count) || count > s_.size() / 8) return false;  // each pair takes at least 8 bytes
      for (uint32_t i = 0; i < count; ++i) {
        std::string k, v;
        if (!str(k) || !str(v)) return false;
        a.extended.emplace_back(std::move(k), std::move(v));
      }
    }
    return true;
  }
  size_t left() const { return s_.size(); }
  std::string_view rest() const { return s_; }

 private:
  std::string_view s_;
};

// Used only to name the packet type in "truncated ..." errors.
const char* type_name(uint8_t t) {
  switch (t) {
    case FXP_STATUS: return "FXP_STATUS";
    case FXP_HANDLE: return "FXP_HANDLE";
    case FXP_DATA: return "FXP_DATA";
    case FXP_NAME: return "FXP_NAME";
    case FXP_ATTRS: return "FXP_ATTRS";
    case FXP_EXTENDED_REPLY: return "FXP_EXTENDED_REPLY";
    case FXP_VERSION: return "FXP_VERSION";
    default: return "packet";
  }
}

Result<Reply, std::string> truncated(uint8_t t) { return Err(std::string("truncated ") + type_name(t)); }

}  // namespace

// The type is checked before the id is read. A body holding only the byte 2 (FXP_VERSION) gives
// "unexpected reply type 2", not a truncation.
Result<Reply, std::string> decode_reply(std::string_view body) {
  Cursor c(body);
  Reply r;
  if (!c.u8(r.type)) return Err(std::string("empty packet"));
  switch (r.type) {
    case FXP_STATUS:
    case FXP_HANDLE:
    case FXP_DATA:
    case FXP_NAME:
    case FXP_ATTRS:
    case FXP_EXTENDED_REPLY:
      break;
    default:
      return Err("unexpected reply type " + std::to_string(r.type));
  }
  if (!c.u32(r.id)) return truncated(r.type);
  switch (r.type) {
    case FXP_STATUS:
      if (!c.u32(r.status.code)) return truncated(r.type);
      // Some version 3 servers leave out the message and language tag.
      if (c.left() > 0 && !c.str(r.status.message)) return truncated(r.type);
      // The language tag is read only when bytes remain after the message, so a status with a
      // message but no tag still decodes.
      if (c.left() > 0 && !c.str(r.status.language)) return truncated(r.type);
      break;
    case FXP_HANDLE:
      if (!c.str(r.handle)) return truncated(r.type);
      break;
    case FXP_DATA:
      if (!c.str(r.data)) return truncated(r.type);
      break;
    case FXP_NAME: {
      uint32_t count;
      // Each entry takes at least 12 bytes: no count can make us reserve more than the packet.
      if (!c.u32(count) || count > c.left() / 12) return truncated(r.type);
      r.names.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        // The 12-byte minimum is two empty strings (4 + 4) and an attrs flags word (4).
        if (!c.str(e.filename) || !c.str(e.longname) || !c.attrs(e.attrs)) return truncated(r.type);
        r.names.push_back(std::move(e));
      }
      break;
    }
    case FXP_ATTRS:
      if (!c.attrs(r.attrs)) return truncated(r.type);
      break;
    case FXP_EXTENDED_REPLY:
      // The extension's reply is kept raw; for the limits extension, decode_limits parses these
      // bytes.
      r.data.assign(c.rest());
      break;
  }
  return r;
}

// Extensions are read as name/data pairs until the body is used up. A partial pair at the end
// fails the whole decode.
Result<Version, std::string> decode_version(std::string_view body) {
  Cursor c(body);
  uint8_t type;
  Version v;
  if (!c.u8(type)) return Err(std::string("empty packet"));
  if (type != FXP_VERSION) return Err("expected FXP_VERSION, got packet type " + std::to_string(type));
  if (!c.u32(v.version)) return Err(std::string("truncated FXP_VERSION"));
  while (c.left() > 0) {
    std::string name, data;
    if (!c.str(name) || !c.str(data)) return Err(std::string("truncated FXP_VERSION"));
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

// Four 64-bit numbers are read in field order; bytes after the first 32 are ignored.
Result<Limits, std::string> decode_limits(std::string_view data) {
  Cursor c(data);
  Limits l;
  if (!c.u64(l.max_packet_length) || !c.u64(l.max_read_length) || !c.u64(l.max_write_length) ||
      !c.u64(l.max_open_handles))
    return Err(std::string("truncated limits reply"));
  return l;
}

}  // namespace vemro::ssh::sftp
