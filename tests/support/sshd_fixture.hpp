// OpenSSH's sshd as a test peer: started on a free loopback port with throwaway host keys, a
// test user, and any extra sshd_config lines; stopped when the fixture goes away. Works as
// root without systemd. Also a loopback TCP proxy that can freeze, for keepalive tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vemro::test {

// A local account that tests log in to. The shared one is created once and kept; a fresh one
// gets its own home (for tests that change files there) and is removed with its fixture.
struct TestUser {
  std::string name;
  std::string password;
  std::string home;
};
const TestUser& shared_test_user();

struct SshdOptions {
  std::vector<std::string> extra_config;  // appended to sshd_config, one line each
  std::string host_key_type = "ed25519";  // "ed25519", "rsa", "ecdsa"
  bool fresh_user = false;                // a user of its own instead of the shared one
  // When set: PAM is used, under a service name of the fixture's own (a symlink to sshd named
  // after it), with this text as /etc/pam.d/<service>; removed at the end.
  std::string pam_config;
  // When not empty: sshd runs in a mount namespace of its own whose /etc/hosts holds these
  // lines (names that only this server can resolve).
  std::vector<std::string> hosts_lines;
  uint16_t port = 0;  // 0: a free port chosen now
};

class SshdFixture {
 public:
  explicit SshdFixture(SshdOptions options = {});
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }  // the fixture's temporary folder
  const TestUser& user() const { return user_; }
  // The file that AuthorizedKeysFile names first (empty at start).
  std::string authorized_keys_path() const { return dir_ + "/authorized_keys"; }
  // "SHA256:..." of the current host key, as ssh-keygen prints it.
  std::string host_key_fingerprint() const;
  std::string log() const;
  // Client connections the server holds open now (established TCP connections on its port).
  int established_connections() const;

  // Stops the server, makes a new host key and starts again on the same port.
  void restart_with_new_host_key();
  void stop();

 private:
  void write_config();
  void make_host_key();
  void start();

  SshdOptions opt_;
  std::string dir_;
  std::string program_;
  std::string pam_service_;
  TestUser user_;
  uint16_t port_ = 0;
  int pid_ = -1;
};

// The whole content of a file ("" when it cannot be read).
std::string read_text_file(const std::string& path);

// Points XDG_DATA_HOME (and so the application-data folder) at a fresh temporary folder for the
// life of the object, and removes the folder at the end.
class TempDataHome {
 public:
  TempDataHome();
  ~TempDataHome();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a command through /bin/sh; its standard output, or a failed test when it fails.
std::string run_shell(const std::string& cmd);
// A fresh temporary folder (removed by the caller or left in /tmp).
std::string make_temp_dir(const std::string& prefix);
// A free loopback TCP port at the time of the call.
uint16_t free_port();

// Forwards 127.0.0.1:port() to a target port until frozen; frozen, it holds both sides open
// and passes nothing on. Holding the server's side, it passes on what the client sends and
// keeps what the server sends (the server's answers never arrive). reset() cuts every
// connection it holds (the client side sees a reset, the server side a close).
class FreezableProxy {
 public:
  explicit FreezableProxy(uint16_t target_port);
  ~FreezableProxy();
  uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }
  void hold_server_side() { server_held_ = true; }
  void reset() { reset_ = true; }

 private:
  void run();
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t target_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> server_held_{false};
  std::atomic<bool> reset_{false};
  std::thread thread_;
};

// vemro-cli as a child process kept running, for benchmarks that time commands through it:
// one request at a time, each reply awaited; its peak resident memory can be read. The
// environment variable VEMRO_BENCH_CLI names another vemro-cli to run instead (a benchmark's
// figures for another build).
class LiveCli {
 public:
  // `env`: variables set for the child on top of this process's environment.
  explicit LiveCli(const std::vector<std::pair<std::string, std::string>>& env = {});
  ~LiveCli();  // ends its input and waits for it to exit
  LiveCli(const LiveCli&) = delete;
  LiveCli& operator=(const LiveCli&) = delete;

  // Writes one request line (`request_line` without its line feed) and returns the reply
  // line whose id is `id_json` (event lines before it are dropped), without its line feed;
  // empty when the child ended first. The text is valid until the next call.
  std::string_view call(std::string_view request_line, const std::string& id_json);
  // Writes all the request lines at once, then reads back the reply line of each id (in the
  // order given, whatever order they come in): calls that run side by side. Empty lines for
  // replies that never came (the child ended first).
  std::vector<std::string> call_all(const std::vector<std::string>& request_lines, const std::vector<std::string>& id_jsons);
  // Ends the child's input; true once it has exited by itself within `limit` (its exit status
  // in `status`).
  bool exits_after_its_input(std::chrono::milliseconds limit, int& status);
  // The high-water mark of the child's resident memory (MiB), and its reset.
  double peak_memory_mb() const;
  void reset_peak_memory() const;
  // The processor time the child has used so far (user and system, all its threads), seconds.
  double cpu_seconds() const;

 private:
  bool write_line(std::string_view line);
  // The next line of output, without its line feed; nothing when the child ended first.
  std::optional<std::string_view> next_line();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buf_;  // [start_, end_) received, not yet taken; the rest is room
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace vemro::test
