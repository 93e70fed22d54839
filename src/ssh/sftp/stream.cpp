/*
 * Byte stream over file descriptors switched to non-blocking mode. Reads and writes retry system
 * calls themselves and wait with poll until the deadline. Closing the write side half-closes a
 * socket and closes a separate pipe descriptor.
 */
#include "ssh/sftp/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text.hpp"

namespace vemro::ssh::sftp {

namespace {

// If F_GETFL fails, the descriptor is left as it was.
void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Waits until fd is ready for `events` or the deadline passes: 1 ready, 0 timeout, -1 error.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  // Rounding up means a remaining 0.3 ms polls for 1 ms instead of spinning at 0. The clamp keeps
  // the timeout within int, and EINTR retries with a freshly computed time.
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::clamp<long long>(left, 0, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) return 1;
    // A poll that returns 0 before the deadline is run again.
    if (left <= 0 || Clock::now() >= deadline) return 0;
  }
}

}  // namespace

FdStream::FdStream(int read_fd, int write_fd) : rfd_(read_fd), wfd_(write_fd) {
  set_nonblocking(rfd_);
  if (wfd_ != rfd_) set_nonblocking(wfd_);
}

FdStream::~FdStream() {
  close_write();
  if (rfd_ >= 0) ::close(rfd_);
}

// A socket is only shut down for writing, because the same descriptor still reads. A separate pipe
// is closed.
void FdStream::close_write() {
  if (wfd_ < 0) return;
  if (wfd_ == rfd_)
    ::shutdown(wfd_, SHUT_WR);
  else
    ::close(wfd_);
  wfd_ = -1;
}

Result<void, StreamError> FdStream::write(std::string_view data, Clock::time_point deadline) {
  if (wfd_ < 0) return Err(StreamError{false, "stream closed for writing"});
  // Each accepted byte restarts the full wait, measured from now.
  const auto span = deadline - Clock::now();
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE. Pipes fail with ENOTSOCK and fall
    // back to write().
    ssize_t w = ::send(wfd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(wfd_, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(size_t(w));
      deadline = Clock::now() + span;  // the peer took something: it is not stuck
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Err(StreamError{false, text::os_error(errno)});
    int r = wait_fd(wfd_, POLLOUT, deadline);
    if (r == 0) return Err(StreamError{true, "timed out"});
    if (r < 0) return Err(StreamError{false, text::os_error(errno)});
  }
  return {};
}

Result<size_t, StreamError> FdStream::read(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    ssize_t r = ::read(rfd_, buf, n);
    // r == 0 is the end of the stream and is returned as 0.
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(StreamError{false, text::os_error(errno)});
    int w = wait_fd(rfd_, POLLIN, deadline);
    if (w == 0) return Err(StreamError{true, "timed out"});
    if (w < 0) return Err(StreamError{false, text::os_error(errno)});
  }
}

}  // namespace vemro::ssh::sftp
