/*
 * Implements the helpers declared in the header: shell, file and account utilities, an sshd
 * fixture, a freezable TCP proxy and a long-running vemro-cli child. The fixture prepares a
 * temporary folder, a user, an optional PAM service and hosts file, and a host key. It then writes
 * sshd_config and spawns sshd until the port accepts a connection; the destructor undoes those
 * steps. The proxy forwards on its own thread in a poll loop, steered by atomic flags and stopped
 * through an eventfd. LiveCli talks to its child over two pipes and buffers output in buf_; the
 * views it returns point into that buffer.
 */
#include "sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "cli_runner.hpp"
#include "core/ids.hpp"
#include "core/large_pages.hpp"
#include "patience.hpp"

// The current environment, handed unchanged to the sshd child by posix_spawn.
extern char** environ;

namespace vemro::test {

namespace fs = std::filesystem;

namespace {

// The mode is applied by chmod after writing, so it holds whether the file is new or already
// existed.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) { return read_text_file(path); }

// Serialises account changes between test processes running at once.
struct AccountLock {
  // Held for the object's lifetime; flock blocks until no other process holds the lock, and
  // closing the descriptor also releases it.
  int fd;
  AccountLock() {
    fd = ::open("/tmp/vemro-test-accounts.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(fd, LOCK_EX);
  }
  ~AccountLock() {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
};

// With keep_existing, an existing account is reused; otherwise it is deleted with its home and
// created again. Either way the password is set, under the lock.
TestUser create_user(const std::string& name, bool keep_existing) {
  TestUser u{name, "vemro-test-pw-1", "/home/" + name};
  AccountLock lock;
  bool exists = std::system(("id -u " + name + " >/dev/null 2>&1").c_str()) == 0;
  if (!exists || !keep_existing) {
    if (exists) std::system(("userdel -r " + name + " >/dev/null 2>&1").c_str());
    run_shell("useradd -m -s /bin/bash " + name);
  }
  run_shell("echo '" + name + ":" + u.password + "' | chpasswd");
  return u;
}

bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDataHome::TempDataHome() : path_(make_temp_dir("vemro-data")) { ::setenv("XDG_DATA_HOME", path_.c_str(), 1); }

TempDataHome::~TempDataHome() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// All output is read before pclose. The number in the error is pclose's raw wait status, so an
// exit code of 1 shows as 256.
std::string run_shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (st != 0) throw std::runtime_error("command failed (" + std::to_string(st) + "): " + cmd + "\n" + out);
  return out;
}

// mkdtemp fills in the X's inside the string's own buffer, so t ends up holding the created name.
// The folder is created with mode 0700.
std::string make_temp_dir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  return t;
}

// Binding to port 0 lets the kernel choose a port. The socket is closed before returning, so the
// port is only free as of this call; the fixture retries for that reason.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

const TestUser& shared_test_user() {
  // A function-local static: the account is created on the first call only, and later calls in the
  // process return the same object.
  static TestUser u = create_user("vemrotest", true);
  return u;
}

SshdFixture::SshdFixture(SshdOptions options) : opt_(std::move(options)) {
  dir_ = make_temp_dir("vemro-sshd");
  ::chmod(dir_.c_str(), 0755);
  ::mkdir("/run/sshd", 0755);
  // A fresh account is named "vt" plus the first 10 characters of a new UUID.
  user_ = opt_.fresh_user ? create_user("vt" + uuid_v4_simple().substr(0, 10), false) : shared_test_user();
  program_ = "/usr/sbin/sshd";
  // program_ becomes a symlink to sshd that carries the service's name, matching the file written
  // under /etc/pam.d.
  if (!opt_.pam_config.empty()) {
    pam_service_ = "sshd-vemro-" + uuid_v4_simple().substr(0, 12);
    write_file("/etc/pam.d/" + pam_service_, opt_.pam_config);
    program_ = dir_ + "/" + pam_service_;
    fs::create_symlink("/usr/sbin/sshd", program_);
  }
  // The file starts with a localhost line, then the given lines; start() bind-mounts it over
  // /etc/hosts.
  if (!opt_.hosts_lines.empty()) {
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& l : opt_.hosts_lines) hosts += l + "\n";
    write_file(dir_ + "/hosts", hosts);
  }
  write_file(authorized_keys_path(), "", 0644);  // read as the user
  make_host_key();
  // Up to 5 tries. Each try picks a new free port unless a fixed one was asked for, and rewrites
  // the config because the Port line changes.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = opt_.port ? opt_.port : free_port();
    write_config();
    start();
    if (pid_ > 0) return;
  }
  throw std::runtime_error("sshd did not start:\n" + log());
}

// sshd is stopped first. The fresh user's processes are killed before userdel, so it does not find
// them still running.
SshdFixture::~SshdFixture() {
  stop();
  if (!pam_service_.empty()) ::unlink(("/etc/pam.d/" + pam_service_).c_str());
  if (opt_.fresh_user) {
    AccountLock lock;
    std::system(("pkill -KILL -u " + user_.name + " >/dev/null 2>&1; userdel -r " + user_.name + " >/dev/null 2>&1")
                    .c_str());
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Old key files are removed first so that ssh-keygen creates a new pair without asking to
// overwrite. -N '' gives no passphrase, and RSA keys get 2048 bits.
void SshdFixture::make_host_key() {
  std::string key = dir_ + "/host_key";
  ::unlink(key.c_str());
  ::unlink((key + ".pub").c_str());
  std::string bits = opt_.host_key_type == "rsa" ? " -b 2048" : "";
  run_shell("ssh-keygen -q -t " + opt_.host_key_type + bits + " -N '' -f " + key);
}

std::string SshdFixture::host_key_fingerprint() const {
  std::string out = run_shell("ssh-keygen -l -E sha256 -f " + dir_ + "/host_key.pub");
  // From "256 SHA256:abc comment (ED25519)" this keeps "SHA256:abc": everything from the marker up
  // to the next blank.
  auto a = out.find("SHA256:");
  return out.substr(a, out.find(' ', a) - a);
}

std::string SshdFixture::log() const { return read_file(dir_ + "/sshd.log"); }

int SshdFixture::established_connections() const {
  int n = 0;
  char want[8];
  // /proc/net/tcp writes the local port as 4 uppercase hex digits after the colon: port 2222
  // becomes ":08AE", which with its terminator fits in want.
  std::snprintf(want, sizeof want, ":%04X", port_);
  std::istringstream in(read_file("/proc/net/tcp") + read_file("/proc/net/tcp6"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    // State 01 is ESTABLISHED. Only sockets whose local port is the server's port are counted, so
    // client sockets, which have that port in the remote column, are left out.
    if (state == "01" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) ++n;
  }
  return n;
}

void SshdFixture::write_config() {
  std::string c;
  c += "Port " + std::to_string(port_) + "\n";
  c += "ListenAddress 127.0.0.1\n";
  c += "HostKey " + dir_ + "/host_key\n";
  c += "PidFile " + dir_ + "/sshd.pid\n";
  c += "UsePAM " + std::string(pam_service_.empty() ? "no" : "yes") + "\n";
  c += "StrictModes no\n";
  c += "PermitRootLogin no\n";
  c += "PasswordAuthentication yes\n";
  c += "PubkeyAuthentication yes\n";
  c += "KbdInteractiveAuthentication " + std::string(pam_service_.empty() ? "no" : "yes") + "\n";
  // The fixture's file is checked first, then the user's own .ssh/authorized_keys.
  c += "AuthorizedKeysFile " + authorized_keys_path() + " .ssh/authorized_keys\n";
  c += "AllowUsers " + user_.name + "\n";
  c += "MaxStartups 100\n";
  c += "PrintMotd no\n";
  c += "LogLevel VERBOSE\n";
  for (const auto& l : opt_.extra_config) c += l + "\n";
  // Later lines would not override earlier ones; a Subsystem line only when none was given.
  bool has_subsystem = false;
  for (const auto& l : opt_.extra_config)
    if (l.rfind("Subsystem", 0) == 0) has_subsystem = true;
  if (!has_subsystem) c += "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  write_file(dir_ + "/sshd_config", c);
}

// -D keeps sshd in the foreground, so the spawned pid is the server itself, and -E sends its log
// to sshd.log.
void SshdFixture::start() {
  std::string conf = dir_ + "/sshd_config";
  std::string logf = dir_ + "/sshd.log";
  std::vector<std::string> argv;
  if (!opt_.hosts_lines.empty()) {
    // unshare gives sshd a private mount namespace, so the bind mount of hosts is seen by it
    // alone. exec replaces the shell, so the spawned pid becomes sshd's.
    argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind " + dir_ + "/hosts /etc/hosts && exec " + program_ + " -D -f " + conf + " -E " + logf};
  } else {
    argv = {program_, "-D", "-f", conf, "-E", logf};
  }
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  // A failed spawn leaves pid_ at -1, which the constructor's retry loop takes as a failed start.
  if (::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  // Checks every 10 ms, within a patience-scaled 15 s. If the child has exited, it was reaped here
  // and the start failed; if the port accepts, the start succeeded.
  auto deadline = std::chrono::steady_clock::now() + test::patience(std::chrono::seconds(15));
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid_ = -1;
      return;
    }
    if (port_open(port_)) {
      pid_ = pid;
      return;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid_ = -1;
}

void SshdFixture::stop() {
  // Does nothing when no server is running, so it can be called again, as the destructor does
  // after an explicit stop().
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void SshdFixture::restart_with_new_host_key() {
  stop();
  make_host_key();
  // The port is kept and the config is not rewritten, so start() is retried up to 50 times, 100 ms
  // apart, instead of moving to another port.
  for (int attempt = 0; attempt < 50 && pid_ <= 0; ++attempt) {
    start();
    if (pid_ <= 0) ::usleep(100000);
  }
  if (pid_ <= 0) throw std::runtime_error("sshd did not restart:\n" + log());
}

// ---------------------------------------------------------------- FreezableProxy

FreezableProxy::FreezableProxy(uint16_t target_port) : target_(target_port) {
  // Listens on a kernel-chosen loopback port, read back with getsockname into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 8);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Writing to this eventfd makes it readable, which wakes run()'s poll so the loop can end.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread starts only after both descriptors it polls exist.
  thread_ = std::thread([this] { run(); });
}

FreezableProxy::~FreezableProxy() {
  uint64_t one = 1;
  // Signals the thread, then joins it before closing the descriptors it is polling.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void FreezableProxy::run() {
  std::vector<std::pair<int, int>> pairs;  // (client, server)
  while (true) {
    // Layout: slot 0 is the stop eventfd, slot 1 the listener, then two slots per pair, client
    // then server. Slot 5 is therefore the server side of pairs[1].
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // When frozen, no connection is polled, so nothing is read; the 50 ms timeout makes sure flag
    // changes are seen.
    if (!frozen_)
      for (auto& [c, s] : pairs) {
        fds.push_back({c, POLLIN, 0});
        // With the server side held, its data is never read and stays in the kernel buffers.
        fds.push_back({server_held_ ? -1 : s, POLLIN, 0});  // poll skips a negative descriptor
      }
    ::poll(fds.data(), fds.size(), 50);
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The connection to the target is made synchronously. If accept or connect fails, both
      // descriptors are closed and the client sees its connection end.
      if (c >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pairs.emplace_back(c, s);
      } else {
        if (c >= 0) ::close(c);
        ::close(s);
      }
    }
    // exchange clears the flag as it reads it, so each reset() call cuts the connections held at
    // that moment only once.
    if (reset_.exchange(false)) {
      for (auto& [c, s] : pairs) {
        // Linger on with a zero timeout makes close send a RST on the client side; the server side
        // is closed normally.
        linger abort{1, 0};  // closing sends a reset
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(c);
        ::close(s);
      }
      pairs.clear();
      continue;
    }
    if (frozen_) continue;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& pr = pairs[(i - 2) / 2];
      int from = fds[i].fd, to = from == pr.first ? pr.second : pr.first;
      char buf[65536];
      ssize_t n = ::read(from, buf, sizeof buf);
      // End of file or an error on one side is passed on as a half-close of the other side's
      // writing direction.
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        continue;
      }
      // Loops on partial writes; on a write error the rest of the chunk is dropped.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, n - off);
        if (w <= 0) break;
        off += w;
      }
    }
  }
  for (auto& [c, s] : pairs) {
    ::close(c);
    ::close(s);
  }
}

// ---------------------------------------------------------------- LiveCli

LiveCli::LiveCli(const std::vector<std::pair<std::string, std::string>>& env) {
  // in feeds the child's stdin, out carries its stdout. O_CLOEXEC closes the originals in the
  // child, while the dup2 copies stay open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> vars;
  // Inherited variables named in env are dropped, then env is appended, so the given values win.
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    for (const auto& [k, _] : env)
      if (v.rfind(k + "=", 0) == 0) replaced = true;
    if (!replaced) vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  // A benchmark may time another build's vemro-cli (its figures before a change).
  const char* other = std::getenv("VEMRO_BENCH_CLI");
  std::string path = other && *other ? other : cli_path();
  char* argv[] = {path.data(), nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  (void)::fcntl(out_fd_, F_SETPIPE_SZ, 1 << 20);
  if (rc != 0) throw std::runtime_error("could not start " + path);
  pid_ = pid;
}

// Closing stdin lets the child see end of input. Its output is drained until EOF so it never
// blocks on a full pipe before exiting, then it is reaped.
LiveCli::~LiveCli() {
  if (in_fd_ >= 0) ::close(in_fd_);
  char buf[65536];
  while (::read(out_fd_, buf, sizeof buf) > 0) {
  }
  ::close(out_fd_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

// Retries after EINTR and after partial writes; the line feed goes out as a separate write once
// the text is fully written.
bool LiveCli::write_line(std::string_view line) {
  for (std::string_view rest = line;;) {
    ssize_t n = ::write(in_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(size_t(n));
    if (rest.empty()) return ::write(in_fd_, "\n", 1) == 1;
  }
}

// searched counts bytes already scanned, so after a read only the new bytes are searched. Consumed
// bytes are moved to the front before the buffer grows.
std::optional<std::string_view> LiveCli::next_line() {
  if (start_ == end_) start_ = end_ = 0;
  size_t searched = 0;
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + start_ + searched, '\n', end_ - start_ - searched)) {
      const size_t at = size_t(static_cast<const char*>(nl) - buf_.data());
      std::string_view line(buf_.data() + start_, at - start_);
      start_ = at + 1;
      return line;
    }
    searched = end_ - start_;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Grows to at least twice its size and at least 1 MiB past end_. The string is resized to its
    // full capacity so all reserved room can take reads; on the first call this means at least 1
    // MiB.
    if (buf_.size() - end_ < (1u << 20)) {
      std::string bigger;
      reserve_in_large_pages(bigger, std::max(buf_.size() * 2, end_ + (1u << 20)));
      bigger.append(buf_.data(), end_);
      bigger.resize(bigger.capacity());
      buf_.swap(bigger);
    }
    ssize_t n = ::read(out_fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    end_ += size_t(n);
  }
}

// The reply must start with the exact text {"id":<id_json>,. With id 7 the prefix is {"id":7,
// which does not match {"id":70,. Non-matching lines are dropped.
std::string_view LiveCli::call(std::string_view request_line, const std::string& id_json) {
  if (!write_line(request_line)) return {};
  const std::string prefix = "{\"id\":" + id_json + ",";
  while (auto line = next_line())
    if (line->substr(0, prefix.size()) == prefix) return *line;
  return {};
}

std::vector<std::string> LiveCli::call_all(const std::vector<std::string>& request_lines,
                                           const std::vector<std::string>& id_jsons) {
  std::vector<std::string> replies(id_jsons.size());
  for (const auto& line : request_lines)
    if (!write_line(line)) return replies;
  size_t left = id_jsons.size();
  while (left > 0) {
    auto line = next_line();
    if (!line) break;
    for (size_t i = 0; i < id_jsons.size(); ++i)
      if (replies[i].empty() && line->substr(0, id_jsons[i].size() + 7) == "{\"id\":" + id_jsons[i] + ",") {
        replies[i] = std::string(*line);
        --left;
      }
  }
  return replies;
}

// Closes input, then polls for exit with WNOHANG. On timeout it returns false with the child still
// running; pid_ is kept, so the destructor still waits for it.
bool LiveCli::exits_after_its_input(std::chrono::milliseconds limit, int& status) {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  const auto end = std::chrono::steady_clock::now() + test::patience(limit);
  // Its output is read meanwhile, so that it never waits on a full pipe.
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[65536];
      (void)::read(out_fd_, buf, sizeof buf);
    }
  }
}

double LiveCli::peak_memory_mb() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Writing 5 to clear_refs resets the process's peak resident-set figure that VmHWM reports.
void LiveCli::reset_peak_memory() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

double LiveCli::cpu_seconds() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks): state is field 3, utime 14, stime 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") " so the first token read is the state, field 3.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // utime and stime are in clock ticks: 250 + 50 ticks at 100 ticks per second gives 3.0 s.
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace vemro::test
