// Test peers for the SFTP client: OpenSSH's sftp-server on two pipes, and a scripted server on
// a socket pair for what a real server does not do. Shared by the tests of this folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ssh/sftp/protocol.hpp"
#include "ssh/sftp/stream.hpp"

// Passed to posix_spawn, so the server gets the test's own environment.
extern char** environ;

namespace vemro::ssh::sftp::sftp_test {

namespace fs = std::filesystem;

// This path goes straight to posix_spawn, which does no PATH search.
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// The bytes are deterministic: the same `n` and `seed` always give the same string. Each byte is
// the low 8 bits of one mt19937 output.
inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp fills in the XXXXXX in place, hence the writable buffer. canonical() resolves
    // symlinks in the temporary directory, so paths made from `path` compare equal to the server's
    // resolved ones.
    std::string tmpl = (fs::temp_directory_path() / "vemro-sftp-XXXXXX").string();
    path = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(path, ec);
  }
};

// OpenSSH's sftp-server as a child on two pipes, starting in `dir`.
class PipeServer {
 public:
  // `in` carries client to server (the child's standard input) and `out` carries server to client.
  // O_CLOEXEC keeps the parent's ends out of the child, and the dup2 onto 0 and 1 gives the child
  // copies without that flag. "-d" sets the server's starting directory.
  explicit PipeServer(const fs::path& dir) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string d = dir.string();
    const char* argv[] = {kSftpServer, "-d", d.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, kSftpServer, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The stream reads the server's output from out[0] and writes its input to in[1].
    stream_ = std::make_unique<FdStream>(out[0], in[1]);
  }
  ~PipeServer() {
    // The stream is dropped before waitpid, which blocks until the child has exited.
    stream_.reset();
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // Ownership moves to the caller, and the destructor's reset() is then a no-op.
  std::unique_ptr<ByteStream> take_stream() { return std::move(stream_); }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<FdStream> stream_;
};

struct Request {
  uint8_t type;
  uint32_t id;
  std::string rest;  // the fields after the id
  // Counts the type byte, the id and `rest`: for a 20-byte `rest` it is 1 + 4 + 20 = 25.
  size_t length;     // the packet's length field
};

// A server on the other end of a socket pair: answers FXP_INIT with `version`, then calls
// `on_request` for each request. Stops when the client goes away.
class ScriptedServer {
 public:
  using Handler = std::function<void(ScriptedServer&, const Request&)>;

  // By default, FXP_INIT is answered with an FXP_VERSION packet for version 3. With answer_init
  // false the first packet gets no answer, which leaves the client waiting for its version.
  explicit ScriptedServer(Handler on_request, std::string version = PacketBuilder(FXP_VERSION).u32(3).take(),
                          bool answer_init = true)
      : on_request_(std::move(on_request)), version_(std::move(version)), answer_init_(answer_init) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // sv[0] is the server's end, read by the thread. sv[1] goes to the client through stream().
    fd_ = sv[0];
    client_fd_ = sv[1];
    thread_ = std::thread([this] { run(); });
  }
  // shutdown makes the thread's blocking read return 0, so run() returns and join can finish. The
  // descriptor is closed only after that.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // A single socket descriptor serves for both reading and writing.
  std::unique_ptr<ByteStream> stream() { return std::make_unique<FdStream>(client_fd_, client_fd_); }

  void send(std::string packet) {
    // The lock keeps packets sent by the handler's thread and by the test's thread from
    // interleaving. MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    std::lock_guard<std::mutex> g(m_);
    ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  void status(uint32_t id, uint32_t code, std::optional<std::string> msg = std::nullopt) {
    PacketBuilder b(FXP_STATUS);
    b.u32(id).u32(code);
    // The message and language tag are present only together; without a message the packet ends
    // after the code.
    if (msg) b.str(*msg).str("en");
    send(b.take());
  }
  void handle(uint32_t id, std::string_view h) { send(PacketBuilder(FXP_HANDLE).u32(id).str(h).take()); }
  void data(uint32_t id, std::string_view d) { send(PacketBuilder(FXP_DATA).u32(id).str(d).take()); }
  // FXP_ATTRS with permissions (file type included) and a size.
  void attrs(uint32_t id, uint32_t permissions, uint64_t size) {
    Attrs a;
    a.permissions = permissions;
    a.size = size;
    send(PacketBuilder(FXP_ATTRS).u32(id).attrs(a).take());
  }
  // The client then reads end-of-file, and run() stops at its next read.
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }

  std::vector<Request> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  // Keeps reading through short reads. Returns false on end-of-file or error, which run() takes as
  // the client having gone.
  bool read_exact(char* p, size_t n) {
    while (n) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  void run() {
    for (bool first = true;; first = false) {
      uint8_t len[4];
      if (!read_exact(reinterpret_cast<char*>(len), 4)) return;
      // The length is big-endian: bytes 00 00 01 02 give 258.
      size_t n = (size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | len[3];
      std::string body(n, '\0');
      if (!read_exact(body.data(), n)) return;
      // The first packet is taken as FXP_INIT whatever it holds, and it is not recorded in seen_.
      if (first) {
        if (answer_init_) send(version_);
        continue;
      }
      Request r;
      r.type = uint8_t(body[0]);
      r.id = (uint32_t(uint8_t(body[1])) << 24) | (uint32_t(uint8_t(body[2])) << 16) |
             (uint32_t(uint8_t(body[3])) << 8) | uint8_t(body[4]);
      // Bytes 1 to 4 hold the big-endian id; everything after byte 4 is `rest`.
      r.rest = body.substr(5);
      r.length = n;
      {
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back(r);
      }
      // The handler runs on the server thread after the lock is released, so it can call send()
      // and seen().
      on_request_(*this, r);
    }
  }

  Handler on_request_;
  std::string version_;
  bool answer_init_;
  int fd_ = -1, client_fd_ = -1;
  // Guards seen_ and also serialises send().
  std::mutex m_;
  std::vector<Request> seen_;
  std::thread thread_;
};

}  // namespace vemro::ssh::sftp::sftp_test
