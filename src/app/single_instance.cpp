/*
 * Elects one primary process per folder. The first caller of elect takes a non-blocking exclusive
 * flock on "<dir>/lock", binds "<dir>/socket" and starts a listener thread. A later caller finds
 * the lock taken and sends its arguments and working folder over the socket, retrying with growing
 * pauses until the primary answers with the acknowledgement byte or the hand-over time-out runs
 * out. The listener serves one connection at a time: it checks the peer's uid, reads a 12-byte
 * header and a capped body, decodes it, and runs the callback before it acknowledges. Impl owns
 * every descriptor and the thread; release stops the thread through a wake pipe and closes the
 * descriptors.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "command/identity.hpp"
#include "core/text.hpp"

namespace vemro::app {

namespace {

// The listener drops any connection whose first 8 bytes differ from these.
constexpr char kMagic[8] = {'V', 'M', 'R', 'H', 'O', '0', '0', '1'};
constexpr size_t kHeader = 12;  // magic + u32 body length
// The one byte the primary sends back after the callback returns; the second launch counts only
// this byte as success.
constexpr char kAck = 'K';

// Appends v little-endian, lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get_u32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // The cast through unsigned char stops bytes above 0x7f from sign-extending into the high bits.
  // The caller must ensure that four bytes exist from at.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

std::string errno_text(const char* what, int e) { return std::string(what) + ": " + text::os_error(e); }

// Creates the folder with mode 0700, or checks that an existing one is a real folder of ours
// that nobody else can enter.
Result<void, std::string> ensure_private_dir(const std::string& dir) {
  // EEXIST is accepted because the checks below decide whether an existing folder is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(errno_text(("mkdir " + dir).c_str(), errno));
  struct stat st {};
  // lstat rather than stat, so a symbolic link to a folder fails the folder check instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) return Err(errno_text(("lstat " + dir).c_str(), errno));
  if (!S_ISDIR(st.st_mode)) return Err(dir + " is not a folder");
  if (st.st_uid != ::geteuid()) return Err(dir + " belongs to another user");
  // Loose bits on our own folder are tightened rather than refused: 0777 has 077 bits set and
  // becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Err(errno_text(("chmod " + dir).c_str(), errno));
  return {};
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process. A partial send advances the pointer and loops.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; false on end of stream, error or time-out (SO_RCVTIMEO).
bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is the peer's end of stream. With SO_RCVTIMEO set, a time-out comes back as r < 0
    // with EAGAIN and also ends the read.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void set_timeout(int fd, int opt, std::chrono::milliseconds ms) {
  struct timeval tv {};
  // Splits ms into the timeval pair: 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

}  // namespace

std::string single_instance_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') {
    // Trailing slashes are trimmed, so "/run/user/1000/" yields "/run/user/1000/<identifier>" with
    // a single separator. The /tmp fallback carries the uid, so users sharing /tmp get different
    // folders.
    std::string d = rt;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d + "/" + command::kIdentifier;
  }
  std::string d = "/tmp/";
  d += command::kIdentifier;
  d += '-';
  d += std::to_string(::getuid());
  return d;
}

// The body is built first because the header needs its length. For args {"a"} and cwd "/", the
// body is 4+4+1+4+1 = 14 bytes and the message is 26.
std::string encode_hand_over(const HandOver& h) {
  std::string body;
  put_u32(body, static_cast<uint32_t>(h.args.size()));
  for (const auto& a : h.args) {
    put_u32(body, static_cast<uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<uint32_t>(h.cwd.size()));
  body += h.cwd;
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

Result<HandOver, std::string> decode_hand_over_body(std::string_view body) {
  size_t at = 0;
  auto take_u32 = [&](uint32_t& v) {
    // at never exceeds size, so size - at cannot wrap.
    if (body.size() - at < 4) return false;
    v = get_u32(body, at);
    at += 4;
    return true;
  };
  auto take_bytes = [&](std::string& out) {
    uint32_t n = 0;
    // A length prefix larger than what remains is reported as truncation, so no read goes past the
    // end.
    if (!take_u32(n) || body.size() - at < n) return false;
    out.assign(body.substr(at, n));
    at += n;
    return true;
  };
  HandOver h;
  uint32_t count = 0;
  if (!take_u32(count)) return Err("truncated hand-over");
  // The count is checked before reserve, so a forged count cannot request a huge vector.
  if (count > kHandOverMaxArgs) return Err("too many arguments in hand-over");
  h.args.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!take_bytes(a)) return Err("truncated hand-over");
    h.args.push_back(std::move(a));
  }
  if (!take_bytes(h.cwd)) return Err("truncated hand-over");
  // Every byte must be consumed; one extra byte makes the body invalid.
  if (at != body.size()) return Err("trailing bytes in hand-over");
  return h;
}

// lock_fd stays open across a second launch's retries. The listener polls the read end of wake so
// that release can stop it.
struct SingleInstance::Impl {
  Options opt;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::string sock_path;
  std::thread listener;
  Callback cb;

  // The thread is stopped in the destructor body, before the members it uses are destroyed.
  ~Impl() { release(); }

  // The lock file is opened once and reused on retries. O_NOFOLLOW refuses a link at "<dir>/lock",
  // and LOCK_NB returns false at once while another process holds the lock.
  bool try_lock() {
    if (lock_fd < 0) {
      std::string path = opt.dir + "/lock";
      lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) return false;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    return false;
  }

  Result<void, std::string> listen_now() {
    ::unlink(sock_path.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return Err(errno_text("socket", errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating NUL too; elect has already refused a path that would not fit
    // sun_path.
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return Err(errno_text(("bind " + sock_path).c_str(), errno));
    if (::listen(listen_fd, 16) != 0) return Err(errno_text("listen", errno));
    // The pipe exists before the thread starts, because serve polls wake[0] from its first
    // iteration.
    if (::pipe2(wake, O_CLOEXEC) != 0) return Err(errno_text("pipe", errno));
    // The thread captures this; release joins it before Impl goes away.
    listener = std::thread([this] { serve(); });
    return {};
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the wake pipe, POLLHUP included, ends the loop. It is checked first, so a
      // stop request wins over pending connections.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are served one after another on this thread, so a silent client delays the
      // next one until read_timeout drops it.
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer with another effective uid, or one whose credentials cannot be read, is closed
    // without a reply.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
    set_timeout(c, SO_RCVTIMEO, opt.read_timeout);
    set_timeout(c, SO_SNDTIMEO, opt.read_timeout);
    char header[kHeader];
    if (!read_all(c, header, kHeader) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return;
    uint32_t body_len = get_u32(std::string_view(header, kHeader), sizeof kMagic);
    // The announced length is checked against the cap before the body buffer is allocated.
    if (body_len > kHandOverMaxBytes) return;
    std::string body(body_len, '\0');
    if (!read_all(c, body.data(), body_len)) return;
    auto h = decode_hand_over_body(body);
    if (!h.ok()) return;
    // The callback runs before the acknowledgement, so a second launch that sees HandedOver knows
    // that its arguments have already been taken. With no callback, the message is still
    // acknowledged.
    if (cb) cb(std::move(h).value());
    write_all(c, &kAck, 1);
  }

  // One attempt to hand over; true once acknowledged.
  bool hand_over(const std::string& message, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      set_timeout(fd, SO_RCVTIMEO, timeout);
      set_timeout(fd, SO_SNDTIMEO, timeout);
      char ack = 0;
      // Success needs the whole message written and exactly kAck read back. A refused connection,
      // a closed connection, a time-out or any other byte makes elect retry.
      ok = write_all(fd, message.data(), message.size()) && read_all(fd, &ack, 1) && ack == kAck;
    }
    ::close(fd);
    return ok;
  }

  // Can be called repeatedly: the thread is joined only while it is joinable, and each descriptor
  // is set to -1 after closing, so a second call does nothing.
  void release() {
    if (listener.joinable()) {
      char b = 1;
      (void)!::write(wake[1], &b, 1);
      listener.join();
    }
    // These are closed only after the join, so the listener never polls a closed descriptor.
    for (int* fd : {&wake[0], &wake[1], &listen_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (lock_fd >= 0) {
      // Remove the socket only while we still hold the lock: it is ours.
      if (!sock_path.empty() && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) ::unlink(sock_path.c_str());
      ::close(lock_fd);
      lock_fd = -1;
    }
  }
};

SingleInstance::SingleInstance() : SingleInstance(Options{}) {}

SingleInstance::SingleInstance(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  // An empty dir falls back to the per-user default folder.
  if (impl_->opt.dir.empty()) impl_->opt.dir = single_instance_dir();
  impl_->sock_path = impl_->opt.dir + "/socket";
}

SingleInstance::~SingleInstance() = default;

const std::string& SingleInstance::dir() const { return impl_->opt.dir; }

void SingleInstance::release() { impl_->release(); }

Result<SingleInstance::Election, std::string> SingleInstance::elect(const HandOver& mine, Callback on_hand_over) {
  Impl& s = *impl_;
  // sun_path must also hold the NUL, hence >=.
  if (s.sock_path.size() >= sizeof(sockaddr_un{}.sun_path)) return Err("socket path too long: " + s.sock_path);
  auto d = ensure_private_dir(s.opt.dir);
  if (!d.ok()) return Err(d.error());
  std::string message = encode_hand_over(mine);
  // The sender checks the same body cap as the listener, so an oversized list fails here with a
  // message instead of going unanswered.
  if (message.size() - kHeader > kHandOverMaxBytes) return Err("argument list too long to hand over");
  auto deadline = std::chrono::steady_clock::now() + s.opt.handover_timeout;
  // Pauses double from 5 ms up to 100 ms: 5, 10, 20, 40, 80, 100, 100…
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (s.try_lock()) {
      // The callback is stored before listen_now starts the thread that calls it.
      s.cb = std::move(on_hand_over);
      auto l = s.listen_now();
      if (!l.ok()) {
        s.release();
        return Err(l.error());
      }
      return Election::Primary;
    }
    // try_lock leaves lock_fd at -1 only when open failed, so errno still names that failure. A
    // valid descriptor means another process holds the lock.
    if (s.lock_fd < 0) return Err(errno_text(("open " + s.opt.dir + "/lock").c_str(), errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err("the running instance did not answer");
    // The running instance may still be between taking the lock and listening.
    if (s.hand_over(message, left)) {
      ::close(s.lock_fd);
      // With lock_fd at -1, a later release of this object skips the flock-and-unlink step, so it
      // leaves the primary's socket alone.
      s.lock_fd = -1;
      return Election::HandedOver;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace vemro::app
