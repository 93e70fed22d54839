/*
 * An SFTP client over a byte stream. start sends the init packet, accepts only kProtocolVersion
 * and, when the server offers it, asks for the server's limits, which then size the read and write
 * chunks. Every request goes out through send, which batches small packets in out_ until flush and
 * writes large ones by themselves. next_reply reads framed packets from a growing input buffer and
 * matches each reply id against outstanding_, skipping late replies to ids in abandoned_.
 * Whole-file reads and writes keep many requests in flight, bounded by their count and their
 * bytes.
 */
#include "ssh/sftp/client.hpp"

#include <algorithm>
#include <cstring>

namespace vemro::ssh::sftp {

namespace {

using Kind = SftpError::Kind;

SftpError other(std::string text) { return SftpError{Kind::Other, 0, std::move(text)}; }
SftpError unexpected() { return SftpError{Kind::UnexpectedPacket, 0, {}}; }
SftpError limit(std::string text) { return SftpError{Kind::Limit, 0, std::move(text)}; }
SftpError from_status(const Status& s) { return SftpError{Kind::Status, s.code, s.message}; }
// A stream time-out becomes Kind::Timeout with no text; any other stream error becomes Io carrying
// the stream's text.
SftpError from_stream(StreamError e) {
  if (e.timeout) return SftpError{Kind::Timeout, 0, {}};
  return SftpError{Kind::Io, 0, std::move(e.text)};
}

// Replies larger than this are refused whatever the server states (a guard for memory).
constexpr uint64_t kMaxReplyFloor = 1u << 20;
// read_packet's cap is the server's stated maximum plus 1024, clamped between floor and ceiling:
// with no stated maximum (zero) it is 1 MiB, and a stated 256 MiB still gives 64 MiB.
constexpr uint64_t kMaxReplyCeiling = 64u << 20;
// Read and write chunks from the limits or the defaults are clamped in start to 1 .. this value.
constexpr uint32_t kMaxChunk = 4u << 20;
// The size reserved up front for a whole-file read never exceeds this; larger files grow.
constexpr uint64_t kMaxReserve = 512u << 20;
// Packets at least this long are written by themselves instead of joining a batch.
constexpr size_t kOwnWrite = 16u << 10;
// FXP_DATA header: length, type, id, data length.
constexpr uint32_t kDataOverhead = 13;
// The file-type bits of the permissions, and their values for a regular file and a folder.
constexpr uint32_t kFileTypeMask = 0170000;
constexpr uint32_t kRegularFile = 0100000;
constexpr uint32_t kDirectory = 0040000;

}  // namespace

// A Status error is prefixed with the name of its code; Other leaves the switch and returns its
// text unchanged.
std::string SftpError::to_string() const {
  switch (kind) {
    case Kind::Status: return status_name(code) + ": " + text;
    case Kind::Timeout: return "Timeout";
    case Kind::Io: return "I/O: " + text;
    case Kind::Limit: return "Limit exceeded: " + text;
    case Kind::UnexpectedPacket: return "Unexpected packet";
    case Kind::Other: break;
  }
  return text;
}

SftpClient::SftpClient(std::unique_ptr<ByteStream> stream, ClientOptions options)
    : stream_(std::move(stream)), opt_(options), read_chunk_(options.default_chunk), write_chunk_(options.default_chunk) {}

SftpClient::~SftpClient() {
  if (stream_) stream_->close_write();
}

Result<std::unique_ptr<SftpClient>, SftpError> SftpClient::start(std::unique_ptr<ByteStream> stream,
                                                                 ClientOptions options) {
  std::unique_ptr<SftpClient> c(new SftpClient(std::move(stream), options));
  // One deadline covers both the init write and the version reply; the limits request after it is
  // timed per request through call.
  const auto deadline = Clock::now() + options.reply_timeout;
  if (auto w = c->stream_->write(init_packet(), deadline); !w.ok()) return Err(from_stream(std::move(w).error()));
  auto body = c->read_packet(deadline);
  if (!body.ok()) return Err(std::move(body).error());
  auto v = decode_version(body.value());
  if (!v.ok()) return Err(other(std::move(v).error()));
  if (v->version != kProtocolVersion) return Err(other("unsupported SFTP protocol version " + std::to_string(v->version)));
  c->version_ = std::move(v).value();

  bool offers_limits = false;
  // Limits are asked for only when the version reply names the extension with data "1"; a status
  // reply leaves the default limits_, and any other reply type fails start.
  for (const auto& [name, data] : c->version_.extensions)
    if (name == kLimitsExtension && data == "1") offers_limits = true;
  if (offers_limits) {
    uint32_t id = c->new_id();
    auto r = c->call(id, PacketBuilder(FXP_EXTENDED).u32(id).str(kLimitsExtension).take());
    if (!r.ok()) return Err(std::move(r).error());
    if (r->type == FXP_EXTENDED_REPLY) {
      auto l = decode_limits(r->data);
      if (!l.ok()) return Err(other(std::move(l).error()));
      c->limits_ = l.value();
    } else if (r->type != FXP_STATUS) {
      return Err(unexpected());
    }  // a refusal leaves the defaults
  }
  const Limits& l = c->limits_;
  // A stated zero means no limit, so the default is used; then the value is clamped, e.g. stated
  // 32768 stays 32768, stated 16 MiB becomes 4 MiB, and a default of 0 becomes 1.
  auto fit = [&](uint64_t stated, uint64_t fallback) {
    uint64_t v = stated ? stated : fallback;
    return uint32_t(std::clamp<uint64_t>(v, 1, kMaxChunk));
  };
  c->read_chunk_ = fit(l.max_read_length, options.default_chunk);
  c->write_chunk_ = fit(l.max_write_length, options.default_chunk);
  // The read chunk must also fit one FXP_DATA reply: a max_packet_length of 34000 caps it at 33987
  // bytes.
  if (l.max_packet_length > kDataOverhead)
    c->read_chunk_ = uint32_t(std::min<uint64_t>(c->read_chunk_, l.max_packet_length - kDataOverhead));
  return c;
}

// ---------------------------------------------------------------- framing

Result<std::string_view, SftpError> SftpClient::read_packet(Clock::time_point deadline) {
  const uint64_t cap = std::clamp<uint64_t>(limits_.max_packet_length + 1024, kMaxReplyFloor, kMaxReplyCeiling);
  auto fill = [&](size_t need) -> Result<void, SftpError> {
    // Loops until `need` unread bytes lie between in_begin_ and in_end_; the buffer is reshaped
    // only when the packet cannot fit from in_begin_ on, or the buffer is full.
    while (in_end_ - in_begin_ < need) {
      const size_t have = in_end_ - in_begin_;
      if (in_cap_ - in_begin_ < need || in_cap_ == in_end_) {
        // Room for the packet, grown step by step as its bytes come (a length field alone
        // never makes a large buffer), with what is left moved to the front.
        size_t want = std::max<size_t>(std::min<size_t>(need, have + (256u << 10)) + (64u << 10), 128u << 10);
        // Example: need 1 MiB with 4 bytes held gives max(min(1 MiB, 4 + 256 KiB) + 64 KiB, 128
        // KiB) = 320 KiB + 4, so a large packet grows the buffer in 256 KiB steps as its bytes
        // arrive.
        if (want > in_cap_) {
          std::unique_ptr<char[]> bigger(new char[want]);
          if (have) std::memcpy(bigger.get(), in_.get() + in_begin_, have);
          in_ = std::move(bigger);
          in_cap_ = want;
        } else if (have && in_begin_) {
          std::memmove(in_.get(), in_.get() + in_begin_, have);
        }
        in_begin_ = 0;
        in_end_ = have;
      }
      auto r = stream_->read(in_.get() + in_end_, in_cap_ - in_end_, deadline);
      if (!r.ok()) return Err(from_stream(std::move(r).error()));
      // A read of zero bytes means the stream ended in the middle of a packet.
      if (r.value() == 0) return Err(SftpError{Kind::Io, 0, "unexpected end of file"});
      in_end_ += r.value();
      last_progress_ = Clock::now();
      // Bytes arriving are the server at work: with many requests in flight on a slow link a
      // reply may rightly come later than the time-out after its request was sent.
      deadline = std::max(deadline, last_progress_ + opt_.reply_timeout);
    }
    return {};
  };
  if (auto r = fill(4); !r.ok()) return Err(std::move(r).error());
  const auto* p = reinterpret_cast<const uint8_t*>(in_.get() + in_begin_);
  // Big-endian length that excludes its own 4 bytes, hence the second fill of 4 + len.
  const uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  if (len == 0) return Err(other("empty packet"));
  if (len > cap) return Err(other("packet too long (" + std::to_string(len) + " bytes)"));
  if (auto r = fill(size_t(4) + len); !r.ok()) return Err(std::move(r).error());
  // The view points into in_ and is valid only until the next read_packet, which may move or
  // replace the buffer.
  std::string_view body(in_.get() + in_begin_ + 4, len);
  in_begin_ += size_t(4) + len;
  return body;
}

Result<void, SftpError> SftpClient::send(uint32_t id, std::string packet, bool more, std::string_view body,
                                         std::shared_ptr<const void> keep) {
  // The length excludes the 4-byte length field but includes the body; it is checked before the
  // request is recorded, so a refused packet leaves no outstanding entry.
  const uint64_t length = packet.size() - 4 + body.size();
  if (limits_.max_packet_length && length > limits_.max_packet_length)
    return Err(limit("packet of " + std::to_string(length) + " bytes exceeds the server's maximum of " +
                     std::to_string(limits_.max_packet_length)));
  // A request's reply deadline starts when it is queued, not when its batch is flushed.
  outstanding_[id] = Clock::now() + opt_.reply_timeout;
  // A body that is not kept, or small enough to join a batch, goes into the packet.
  if (!body.empty() && (!keep || packet.size() + body.size() < kOwnWrite)) {
    packet.append(body);
    body = {};
  }
  // Example: a 32 KiB body with `keep` set goes out by itself, while a packet below 16 KiB in all
  // joins out_; the pending batch is flushed first so that packets leave in the order they were
  // sent.
  if (packet.size() + body.size() >= kOwnWrite) {
    // Large packets (file data) go out on their own, handed over without another copy.
    if (auto f = flush(); !f.ok()) return f;
    auto w = stream_->write_with_body(std::move(packet), body, std::move(keep), Clock::now() + opt_.reply_timeout);
    if (!w.ok()) {
      // Every outstanding request moves to abandoned_, so a reply that still comes for it is
      // skipped by next_reply.
      abandon_all();
      return Err(from_stream(std::move(w).error()));
    }
    return {};
  }
  if (out_.empty())
    out_ = std::move(packet);
  else
    out_ += packet;
  // With `more` set the packet waits in out_ for a later send or flush; the read and write loops
  // flush once after queuing several.
  if (more) return {};
  return flush();
}

Result<void, SftpError> SftpClient::flush() {
  if (out_.empty()) return {};
  std::string batch;
  // Swapping empties out_ before the write, so a failed write never sends the same batch again.
  batch.swap(out_);
  auto w = stream_->write_owned(std::move(batch), Clock::now() + opt_.reply_timeout);
  if (!w.ok()) {
    abandon_all();
    return Err(from_stream(std::move(w).error()));
  }
  return {};
}

void SftpClient::abandon_all() {
  for (const auto& [id, _] : outstanding_) abandoned_.insert(id);
  outstanding_.clear();
}

Result<Reply, SftpError> SftpClient::next_reply() {
  for (;;) {
    // Waiting with nothing outstanding would never end, so it is an error at once.
    if (outstanding_.empty()) return Err(other("no request is waiting for a reply"));
    // A reply is given up on when it has not come within the time-out of its request, and
    // nothing at all has come from the server for that long.
    Clock::time_point deadline = Clock::time_point::max();
    for (const auto& [id, d] : outstanding_) deadline = std::min(deadline, d);
    // The wait ends at the earliest request deadline, pushed later to reply_timeout after the last
    // bytes received once any have arrived.
    if (last_progress_ != Clock::time_point{}) deadline = std::max(deadline, last_progress_ + opt_.reply_timeout);
    auto body = read_packet(deadline);
    if (!body.ok()) {
      abandon_all();
      return Err(std::move(body).error());
    }
    auto r = decode_reply(body.value());
    if (!r.ok()) {
      abandon_all();
      return Err(r.error().rfind("unexpected reply type", 0) == 0 ? unexpected() : other(std::move(r).error()));
    }
    // A reply to an outstanding id is returned; one to an abandoned id is dropped and reading goes
    // on; any other id abandons every request and is an unexpected packet.
    if (outstanding_.erase(r->id)) return std::move(r).value();
    if (abandoned_.erase(r->id)) continue;  // a late reply to a request given up on
    abandon_all();
    return Err(unexpected());
  }
}

Result<Reply, SftpError> SftpClient::call(uint32_t id, std::string packet) {
  if (auto s = send(id, std::move(packet)); !s.ok()) return Err(std::move(s).error());
  return next_reply();
}

Result<void, SftpError> SftpClient::status_call(uint32_t id, std::string packet) {
  auto r = call(id, std::move(packet));
  if (!r.ok()) return Err(std::move(r).error());
  // A non-status reply, or any status other than FX_OK, is an error.
  if (r->type != FXP_STATUS) return Err(unexpected());
  if (r->status.code != FX_OK) return Err(from_status(r->status));
  return {};
}

// ---------------------------------------------------------------- simple requests

Result<std::string, SftpError> SftpClient::realpath(std::string_view path) {
  uint32_t id = new_id();
  auto r = call(id, PacketBuilder(FXP_REALPATH).u32(id).str(path).take());
  if (!r.ok()) return Err(std::move(r).error());
  // An FX_OK status where a NAME is due counts as an unexpected packet, never as success.
  if (r->type == FXP_STATUS) return Err(r->status.code == FX_OK ? unexpected() : from_status(r->status));
  if (r->type != FXP_NAME) return Err(unexpected());
  if (r->names.empty()) return Err(other("the server named no path"));
  return std::move(r->names.front().filename);
}

Result<Attrs, SftpError> SftpClient::stat(std::string_view path) {
  uint32_t id = new_id();
  auto r = call(id, PacketBuilder(FXP_STAT).u32(id).str(path).take());
  if (!r.ok()) return Err(std::move(r).error());
  if (r->type == FXP_STATUS) return Err(r->status.code == FX_OK ? unexpected() : from_status(r->status));
  if (r->type != FXP_ATTRS) return Err(unexpected());
  return std::move(r->attrs);
}

Result<void, SftpError> SftpClient::mkdir(std::string_view path) {
  uint32_t id = new_id();
  // attrs({}) sends an empty attribute set, so the server chooses the folder's permissions.
  return status_call(id, PacketBuilder(FXP_MKDIR).u32(id).str(path).attrs({}).take());
}

Result<void, SftpError> SftpClient::remove(std::string_view path) {
  uint32_t id = new_id();
  return status_call(id, PacketBuilder(FXP_REMOVE).u32(id).str(path).take());
}

Result<void, SftpError> SftpClient::rename(std::string_view from, std::string_view to) {
  uint32_t id = new_id();
  return status_call(id, PacketBuilder(FXP_RENAME).u32(id).str(from).str(to).take());
}

namespace {
Result<std::string, SftpError> handle_of(Result<Reply, SftpError> r) {
  if (!r.ok()) return Err(std::move(r).error());
  if (r->type == FXP_STATUS) return Err(r->status.code == FX_OK ? unexpected() : from_status(r->status));
  if (r->type != FXP_HANDLE) return Err(unexpected());
  return std::move(r->handle);
}
}  // namespace

Result<std::string, SftpError> SftpClient::open(std::string_view path, uint32_t pflags, const Attrs& attrs) {
  // open_handles_ counts the handles this client holds; at the server's max_open_handles (when
  // nonzero) the open fails locally and nothing is sent.
  if (limits_.max_open_handles && open_handles_ >= limits_.max_open_handles)
    return Err(limit("the server allows at most " + std::to_string(limits_.max_open_handles) + " open handles"));
  uint32_t id = new_id();
  auto h = handle_of(call(id, PacketBuilder(FXP_OPEN).u32(id).str(path).u32(pflags).attrs(attrs).take()));
  if (h.ok()) ++open_handles_;
  return h;
}

Result<void, SftpError> SftpClient::close(std::string_view handle) {
  uint32_t id = new_id();
  // The count drops before the reply is known, so even a failed close frees the slot.
  if (open_handles_) --open_handles_;
  return status_call(id, PacketBuilder(FXP_CLOSE).u32(id).str(handle).take());
}

// ---------------------------------------------------------------- folders

Result<std::vector<std::vector<NameEntry>>, SftpError> SftpClient::read_dir(std::string_view path) {
  std::vector<std::vector<NameEntry>> batches;
  // Each NAME batch from the server becomes one inner vector, in arrival order.
  auto r = read_dir(path, [&](std::vector<NameEntry>& names) { batches.push_back(std::move(names)); });
  if (!r.ok()) return Err(std::move(r).error());
  return batches;
}

Result<void, SftpError> SftpClient::read_dir(std::string_view path,
                                             const std::function<void(std::vector<NameEntry>&)>& reply) {
  if (limits_.max_open_handles && open_handles_ >= limits_.max_open_handles)
    return Err(limit("the server allows at most " + std::to_string(limits_.max_open_handles) + " open handles"));
  uint32_t id = new_id();
  auto handle = handle_of(call(id, PacketBuilder(FXP_OPENDIR).u32(id).str(path).take()));
  if (!handle.ok()) {
    // The server's "No such file" for something that is there but no folder (a FIFO, a file)
    // would send the user looking for a missing path.
    if (handle.error().is_status(FX_NO_SUCH_FILE)) {
      auto attrs = stat(path);
      if (attrs.ok() && attrs.value().permissions && (*attrs.value().permissions & kFileTypeMask) != kDirectory)
        return Err(other("not a directory"));
    }
    return Err(std::move(handle).error());
  }
  ++open_handles_;
  for (;;) {
    id = new_id();
    auto r = call(id, PacketBuilder(FXP_READDIR).u32(id).str(handle.value()).take());
    SftpError failure;
    if (!r.ok()) {
      failure = std::move(r).error();
    } else if (r->type == FXP_NAME) {
      // The names are passed by reference, so the callback may move them out, as the collecting
      // overload does.
      reply(r->names);
      continue;
    } else if (r->type == FXP_STATUS && r->status.code == FX_EOF) {
      break;
    } else {
      failure = r->type == FXP_STATUS && r->status.code != FX_OK ? from_status(r->status) : unexpected();
    }
    // With the session broken the close is sent without waiting for its reply; otherwise a normal
    // close runs and its result is ignored in favour of the first failure.
    if (failure.session_broken())
      close_unanswered(handle.value());
    else
      (void)close(handle.value());
    return Err(std::move(failure));
  }
  if (auto c = close(handle.value()); !c.ok()) return Err(std::move(c).error());
  return {};
}

// ---------------------------------------------------------------- whole files

Result<std::string, SftpError> SftpClient::read_file(std::string_view path, uint64_t max_bytes) {
  std::string out;
  ReadSink sink;
  // The reservation never exceeds 512 MiB; a larger file grows the string as data arrives.
  sink.size = [&](uint64_t size) { reserve_in_large_pages(out, size_t(std::min(size, kMaxReserve))); };
  sink.data = [&](std::string_view bytes) -> std::optional<SftpError> {
    out += bytes;
    return std::nullopt;
  };
  auto r = read_file(path, max_bytes, sink);
  if (!r.ok()) return Err(std::move(r).error());
  return out;
}

std::optional<SftpError> SftpClient::refuse_to_read(const Attrs& attrs, uint64_t max_bytes) const {
  // Anything whose type bits are not a regular file's is refused. The size check refuses only when
  // max_bytes is also above max_read_bytes: a caller asking for at most max_read_bytes reads a
  // prefix of a larger file.
  if (attrs.permissions && (*attrs.permissions & kFileTypeMask) != kRegularFile) return other("not a regular file");
  if (attrs.size && *attrs.size > opt_.max_read_bytes && max_bytes > opt_.max_read_bytes)
    return limit("the file has " + std::to_string(*attrs.size) + " bytes, more than the limit of " +
                 std::to_string(opt_.max_read_bytes) + " bytes for one read (" + kSftpReadLimitSetting + ")");
  return std::nullopt;
}

void SftpClient::close_unanswered(std::string_view handle) {
  const uint32_t id = new_id();
  if (open_handles_) --open_handles_;
  // The close reply is never awaited: once the close is sent every outstanding id, the close
  // included, is abandoned, so late replies are skipped.
  if (send(id, PacketBuilder(FXP_CLOSE).u32(id).str(handle).take()).ok()) abandon_all();
}

Result<void, SftpError> SftpClient::read_file(std::string_view path, uint64_t max_bytes, const ReadSink& sink) {
  // What the path is, before it is opened: opening a FIFO would hold the server's process.
  auto attrs = stat(path);
  if (!attrs.ok()) return Err(std::move(attrs).error());
  if (auto refused = refuse_to_read(attrs.value(), max_bytes)) return Err(std::move(*refused));
  auto handle = open(path, FXF_READ);
  if (!handle.ok()) return Err(std::move(handle).error());
  const std::string& h = handle.value();
  // No more than the bound is ever asked for: one byte beyond it tells that the file grew past it.
  const bool bounded = max_bytes > opt_.max_read_bytes;
  // Example: max_read_bytes 1000 with max_bytes UINT64_MAX gives max_bytes 1001; a 1001st byte
  // makes give fail with the "grew past" text.
  if (bounded) max_bytes = opt_.max_read_bytes + 1;

  struct Pending {
    uint64_t offset;
    uint32_t length;
    bool fstat = false;
  };
  std::map<uint32_t, Pending> pending;
  std::map<uint64_t, std::string> early;  // data that came before the bytes ahead of it
  uint64_t done = 0;                       // bytes handed to the sink
  uint64_t next = 0;
  // The lowest offset at which a read got FX_EOF; no read is sent at or past it.
  uint64_t eof_at = UINT64_MAX;
  uint64_t in_flight = 0;
  std::optional<SftpError> failure;

  auto send_read = [&](uint64_t offset, uint32_t length) -> Result<void, SftpError> {
    uint32_t id = new_id();
    pending[id] = {offset, length};
    in_flight += length;
    return send(id, PacketBuilder(FXP_READ).u32(id).str(h).u64(offset).u32(length).take(), true);
  };
  auto fail = [&](SftpError e) {
    if (!failure) failure = std::move(e);
  };

  // The size comes with the first replies and lets the whole file be reserved at once.
  {
    uint32_t id = new_id();
    // The FSTAT is tracked in pending like a read, with length 0, so it adds nothing to in_flight.
    pending[id] = {0, 0, true};
    if (auto s = send(id, PacketBuilder(FXP_FSTAT).u32(id).str(h).take(), true); !s.ok()) return Err(std::move(s).error());
  }
  for (;;) {
    // Reads are queued only while no failure is set, up to the bound or the known end, the request
    // count and the byte budget; once a failure is set the loop only drains the replies still
    // pending.
    while (!failure && next < std::min(max_bytes, eof_at) && pending.size() < opt_.max_requests_in_flight &&
           in_flight < opt_.max_bytes_in_flight) {
      uint32_t len = uint32_t(std::min<uint64_t>(read_chunk_, std::min(max_bytes, eof_at) - next));
      if (auto s = send_read(next, len); !s.ok()) return Err(std::move(s).error());
      next += len;
    }
    if (auto f = flush(); !f.ok()) return Err(std::move(f).error());
    if (pending.empty()) break;
    auto r = next_reply();
    if (!r.ok()) {
      // The session is of no further use; the handle is still let go where the server listens.
      if (r.error().kind == Kind::Timeout) close_unanswered(h);
      return Err(std::move(r).error());
    }
    auto it = pending.find(r->id);
    if (it == pending.end()) {
      close_unanswered(h);
      return Err(unexpected());
    }
    const Pending p = it->second;
    pending.erase(it);
    in_flight -= p.length;
    if (p.fstat) {
      // The file opened may not be the one asked about (the path changed in between).
      if (r->type == FXP_ATTRS) {
        if (auto refused = refuse_to_read(r->attrs, max_bytes)) fail(std::move(*refused));
        // The reservation is at most max_bytes and is skipped once a failure is set.
        if (r->attrs.size && sink.size && !failure) sink.size(std::min(*r->attrs.size, max_bytes));
      }
      continue;  // a refused FSTAT costs nothing but the reservation
    }
    if (r->type == FXP_STATUS) {
      if (r->status.code == FX_EOF)
        eof_at = std::min(eof_at, p.offset);
      else
        fail(r->status.code == FX_OK ? unexpected() : from_status(r->status));
      continue;
    }
    if (r->type != FXP_DATA) {
      fail(unexpected());
      continue;
    }
    if (r->data.size() > p.length) {
      fail(other("the server sent more data than asked for"));
      continue;
    }
    if (r->data.empty()) {
      fail(other("the server sent an empty read reply"));
      continue;
    }
    const uint64_t got = r->data.size();
    // Example: 20000 bytes back for a 32768-byte read at 0 sends a read of 12768 at 20000, unless
    // the end is already known at or before 20000.
    if (got < p.length && p.offset + got < eof_at && !failure) {
      // A short read: ask for the rest of that range.
      if (auto s = send_read(p.offset + got, uint32_t(p.length - got)); !s.ok()) return Err(std::move(s).error());
    }
    // The file ends at the first gap (it shrank while being read) and at the limit.
    auto give = [&](std::string_view bytes) {
      // Bytes are trimmed to max_bytes - done; in bounded mode any byte past max_read_bytes sets
      // the limit failure instead of reaching the sink.
      bytes = bytes.substr(0, size_t(std::min<uint64_t>(bytes.size(), max_bytes - done)));
      if (bounded && done + bytes.size() > opt_.max_read_bytes) {
        fail(limit("the file grew past the limit of " + std::to_string(opt_.max_read_bytes) + " bytes for one read (" +
                   kSftpReadLimitSetting + ") while it was read"));
        return;
      }
      done += bytes.size();
      if (bytes.empty() || failure) return;
      if (auto refused = sink.data(bytes)) fail(std::move(*refused));
    };
    if (p.offset == done) {
      give(r->data);
      // After in-order data is given, stored pieces that now begin exactly at done are handed over
      // and erased in turn.
      for (auto e = early.begin(); e != early.end() && e->first == done; e = early.erase(e)) give(e->second);
    } else if (p.offset > done) {
      // Data for an offset below done is neither stored nor given.
      early.emplace(p.offset, std::move(r->data));
    }
  }
  (void)close(h);
  if (failure) return Err(std::move(*failure));
  return {};
}

Result<void, SftpError> SftpClient::write_file(std::string_view path, std::string_view data,
                                               std::shared_ptr<const void> keep) {
  auto handle = open(path, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
  if (!handle.ok()) return Err(std::move(handle).error());
  const std::string& h = handle.value();
  uint64_t chunk = write_chunk_;
  // The write header: length, type, id, handle length and bytes, offset, data length; with a
  // 4-byte handle and a max_packet_length of 34000 a chunk is at most 33971 bytes.
  const uint64_t overhead = 4 + 1 + 4 + 4 + h.size() + 8 + 4;
  if (limits_.max_packet_length > overhead) chunk = std::min(chunk, limits_.max_packet_length - overhead);

  std::map<uint32_t, uint32_t> pending;  // id -> bytes
  uint64_t next = 0;
  uint64_t in_flight = 0;
  std::optional<SftpError> failure;
  for (;;) {
    while (!failure && next < data.size() && pending.size() < opt_.max_requests_in_flight &&
           in_flight < opt_.max_bytes_in_flight) {
      uint32_t len = uint32_t(std::min<uint64_t>(chunk, data.size() - next));
      uint32_t id = new_id();
      const std::string_view piece = data.substr(size_t(next), len);
      PacketBuilder b(FXP_WRITE);
      b.u32(id).str(h).u64(next).u32(len);
      // The piece goes as the body with `keep`, so send may write it by itself without copying it
      // into the packet.
      if (auto s = send(id, b.take(piece.size()), true, piece, keep); !s.ok()) return Err(std::move(s).error());
      pending[id] = len;
      in_flight += len;
      next += len;
    }
    if (auto f = flush(); !f.ok()) return Err(std::move(f).error());
    if (pending.empty()) break;
    auto r = next_reply();
    if (!r.ok()) return Err(std::move(r).error());
    auto it = pending.find(r->id);
    if (it == pending.end()) return Err(unexpected());
    in_flight -= it->second;
    pending.erase(it);
    // Only the first failure is kept; replies still in flight are drained before the handle is
    // closed.
    if (r->type != FXP_STATUS)
      failure = failure ? failure : std::optional<SftpError>(unexpected());
    else if (r->status.code != FX_OK && !failure)
      failure = from_status(r->status);
  }
  (void)close(h);
  if (failure) return Err(std::move(*failure));
  return {};
}

}  // namespace vemro::ssh::sftp
