// An SFTP version 3 client over a byte stream.
//
// One owner drives it from one thread. Every request waits at most `reply_timeout` for its
// reply (while the server sends nothing at all: replies queued behind others on a slow link
// are not given up on as long as bytes keep coming); the server's limits (limits@openssh.com) are asked for when offered and obeyed; whole
// file reads and writes keep many requests in flight. A reply that comes after its request
// timed out is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/large_pages.hpp"
#include "ssh/limits.hpp"
#include "ssh/sftp/protocol.hpp"
#include "ssh/sftp/stream.hpp"

namespace vemro::ssh::sftp {

struct SftpError {
  enum class Kind { Status, Timeout, Io, Limit, UnexpectedPacket, Other };
  Kind kind = Kind::Other;
  uint32_t code = 0;  // the status code (Kind::Status)
  std::string text;   // the server's message, or the failure's own text

  // "No such file: No such file", "Timeout", "I/O: ...", "Limit exceeded: ...",
  // "Unexpected packet", or the text itself.
  std::string to_string() const;
  bool is_status(uint32_t c) const { return kind == Kind::Status && code == c; }
  // The stream failed or a reply did not come: nothing more can be expected of this session.
  bool session_broken() const { return kind == Kind::Timeout || kind == Kind::Io; }
};

struct ClientOptions {
  std::chrono::milliseconds reply_timeout{10000};
  // Pipelining of whole-file reads and writes.
  uint32_t max_requests_in_flight = 64;
  uint64_t max_bytes_in_flight = 8u << 20;
  // Request sizes when the server states no limits (every server takes 32 KiB).
  uint32_t default_chunk = 32768;
  // The receive window of the SSH channel that open_sftp opens: replies to the requests in
  // flight may arrive without waiting for a window adjustment (one round trip each); twice
  // the bytes in flight, so that the window never holds the transfer back.
  uint32_t channel_window = 16u << 20;
  // The most bytes a whole-file read may hand over: a file larger than that (stated before
  // the read, or grown while it is read) fails the read with a "Limit exceeded" error that
  // names the setting, unless the read was asked for no more than this many bytes.
  uint64_t max_read_bytes = kDefaultSftpReadLimit;
};

class SftpClient {
 public:
  // Sends FXP_INIT (version 3, no extensions), reads FXP_VERSION, and asks for the server's
  // limits when it offers limits@openssh.com "1".
  static Result<std::unique_ptr<SftpClient>, SftpError> start(std::unique_ptr<ByteStream> stream,
                                                             ClientOptions options = {});
  // Ends the stream for writing; the server then sees the end of its input.
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  const Version& server_version() const { return version_; }
  const Limits& limits() const { return limits_; }
  uint32_t read_chunk() const { return read_chunk_; }
  uint32_t write_chunk() const { return write_chunk_; }

  // FXP_REALPATH: the first name of the reply.
  Result<std::string, SftpError> realpath(std::string_view path);
  // FXP_STAT (follows links).
  Result<Attrs, SftpError> stat(std::string_view path);
  // FXP_OPENDIR, FXP_READDIR until the end-of-file status, FXP_CLOSE (which must succeed).
  // One vector per FXP_NAME reply, in the order they came. A path that is there but no folder
  // (OpenSSH's server says "No such file" for it) fails with "not a directory".
  Result<std::vector<std::vector<NameEntry>>, SftpError> read_dir(std::string_view path);
  // The same, each FXP_NAME reply handed to `reply` as it comes, so that a large folder is
  // never held as entries.
  Result<void, SftpError> read_dir(std::string_view path, const std::function<void(std::vector<NameEntry>&)>& reply);
  // The file's first `max_bytes` bytes (all of them by default), read with many requests in
  // flight; the handle is closed afterwards, whatever the closing answers. As OpenSSH's sftp
  // does, the path is asked about first (FXP_STAT, which follows links), and a file that is not
  // regular (a FIFO, a device, a socket: reading it may never end, and opening a FIFO holds
  // the server's process until someone writes to it) is refused with "not a regular file"
  // before it is opened. Bounded by ClientOptions::max_read_bytes. A read given up part way
  // still closes its handle (without waiting for the answer when the server stopped answering).
  Result<std::string, SftpError> read_file(std::string_view path, uint64_t max_bytes = UINT64_MAX);
  // The same read handing the bytes over in file order as they come, so that a caller that
  // converts them works while the rest is on its way and never holds the whole file. `size`
  // (if set) gets the file's size once, when the server tells it (its answer is asked for
  // before any data). On failure the bytes already given are to be thrown away. `data` may
  // refuse to take more: the error it gives ends the read (its handle closed) and is the read's.
  struct ReadSink {
    std::function<void(uint64_t size)> size;
    std::function<std::optional<SftpError>(std::string_view bytes)> data;
  };
  Result<void, SftpError> read_file(std::string_view path, uint64_t max_bytes, const ReadSink& sink);
  // Opens with write, create and truncate, writes everything from offset 0, closes. With
  // `keep` (which keeps `data` where it lies, unchanged, as long as it lives) the requests are
  // sent from `data` itself instead of copies.
  Result<void, SftpError> write_file(std::string_view path, std::string_view data,
                                     std::shared_ptr<const void> keep = nullptr);
  Result<void, SftpError> mkdir(std::string_view path);
  Result<void, SftpError> remove(std::string_view path);
  Result<void, SftpError> rename(std::string_view from, std::string_view to);

  // Lower-level requests.
  Result<std::string, SftpError> open(std::string_view path, uint32_t pflags, const Attrs& attrs = {});
  Result<void, SftpError> close(std::string_view handle);

 private:
  SftpClient(std::unique_ptr<ByteStream> stream, ClientOptions options);

  uint32_t new_id() { return next_id_++; }
  // Queues a request packet (its id already inside) and notes its reply deadline; writes the
  // queue out unless `more` says further requests follow at once. A packet may end in a `body`
  // sent after it (its length already counted), without a copy when `keep` keeps it.
  Result<void, SftpError> send(uint32_t id, std::string packet, bool more = false, std::string_view body = {},
                               std::shared_ptr<const void> keep = nullptr);
  Result<void, SftpError> flush();
  // The next reply to an outstanding request (replies to abandoned ones are dropped).
  Result<Reply, SftpError> next_reply();
  // Sends a request and waits for its reply.
  Result<Reply, SftpError> call(uint32_t id, std::string packet);
  // A status request's outcome: Ok, or the status (or an unexpected reply) as the error.
  Result<void, SftpError> status_call(uint32_t id, std::string packet);
  // Requests still waiting become abandoned: their replies will be dropped.
  void abandon_all();
  // FXP_CLOSE of a handle whose read was given up, its answer not awaited (the server may
  // have stopped answering): the server still frees the handle when the request reaches it.
  void close_unanswered(std::string_view handle);
  // The checks of a whole-file read on the file's attributes: a regular file, within the
  // bound unless no more than `max_bytes` bytes are wanted.
  std::optional<SftpError> refuse_to_read(const Attrs& attrs, uint64_t max_bytes) const;
  // The body of the next packet (after its length), valid until the next call.
  Result<std::string_view, SftpError> read_packet(Clock::time_point deadline);

  std::unique_ptr<ByteStream> stream_;
  ClientOptions opt_;
  Version version_;
  Limits limits_;
  uint32_t read_chunk_;
  uint32_t write_chunk_;
  uint32_t next_id_ = 1;
  std::map<uint32_t, Clock::time_point> outstanding_;  // id -> reply deadline
  std::set<uint32_t> abandoned_;
  std::string out_;       // requests queued for one write
  std::unique_ptr<char[]> in_;  // bytes received: [in_begin_, in_end_) not yet taken
  size_t in_cap_ = 0;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  uint64_t open_handles_ = 0;
  Clock::time_point last_progress_{};  // when bytes last came from the server
};

}  // namespace vemro::ssh::sftp
