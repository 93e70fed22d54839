// The byte stream an SFTP client runs over: an SSH channel in the application, a pair of
// pipes to a local sftp-server in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace vemro::ssh::sftp {

using Clock = std::chrono::steady_clock;

struct StreamError {
  bool timeout = false;  // the deadline passed first
  std::string text;      // otherwise what failed
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes every byte, or fails: a timeout when the peer takes nothing for as long as the
  // deadline was away (each byte it takes starts that wait again).
  virtual Result<void, StreamError> write(std::string_view data, Clock::time_point deadline) = 0;
  // The same for bytes the caller gives away (a stream that queues them can keep them).
  virtual Result<void, StreamError> write_owned(std::string data, Clock::time_point deadline) {
    return write(data, deadline);
  }
  // Writes `head`, then `body`, which stays where it lies, unchanged, as long as `keep` lives:
  // a stream that queues bytes can then send the body without copying it.
  virtual Result<void, StreamError> write_with_body(std::string head, std::string_view body,
                                                    std::shared_ptr<const void> keep, Clock::time_point deadline) {
    (void)keep;
    head.append(body);
    return write_owned(std::move(head), deadline);
  }
  // Reads at least one byte and at most n; 0 at the end of the stream; a timeout when nothing
  // arrived before the deadline.
  virtual Result<size_t, StreamError> read(char* buf, size_t n, Clock::time_point deadline) = 0;
  // No more data will be written: the peer sees the end of its input.
  virtual void close_write() = 0;
};

// A stream over two file descriptors (the same one twice for a socket). Takes ownership.
class FdStream : public ByteStream {
 public:
  FdStream(int read_fd, int write_fd);
  ~FdStream() override;
  Result<void, StreamError> write(std::string_view data, Clock::time_point deadline) override;
  Result<size_t, StreamError> read(char* buf, size_t n, Clock::time_point deadline) override;
  void close_write() override;

 private:
  int rfd_;
  int wfd_;
};

}  // namespace vemro::ssh::sftp
