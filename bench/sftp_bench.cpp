// SFTP throughput and memory: our commands against OpenSSH's `sftp -b` on the same sshd, on
// loopback and through a proxy that delays every packet by 10 ms each way; and listing a
// folder of 10,000 entries (--entries N for another count). Prints ours, the peer's and their
// ratio (above 1: we do better).
//
// Our figures are taken in this process through the command router (the session already
// open, the arguments already made); the peer's are those of a `sftp` child, less the time it needs to connect and log in
// (measured with an empty batch). Peak memory is the high-water mark of resident memory while
// the operation runs: ours for this process (reset before each case), the child's for the peer.
//
// Then sftp_read_bytes and sftp_write of a larger file (--cli-mb, 200 MB) through vemro-cli, as
// a page's call arrives without a window: from the request line written to the reply line read
// back, with vemro-cli's own peak memory (the reply text of sftp_read_bytes is about 3.4
// characters a byte). The load average is printed at the start and the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "bench_support.hpp"
#include "command_runner.hpp"
#include "core/ids.hpp"
#include "ssh/sftp/remote.hpp"
#include "ssh/ssh_state.hpp"
#include "sshd_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vemro;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------- memory

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// ---------------------------------------------------------------- a delaying proxy

// Forwards 127.0.0.1:port() to a target port, holding every piece of data for `delay` in each
// direction (latency without a bandwidth limit).
class DelayProxy {
 public:
  DelayProxy(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    for (auto& p : pipes_) p->stop();
  }
  uint16_t port() const { return port_; }

 private:
  // One direction of one connection: a reader that stamps each piece, a writer that sends it
  // once its time has come.
  struct Pipe {
    int from, to;
    std::chrono::milliseconds delay;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;  // empty string: end of data
    std::thread reader, writer;
    Pipe(int f, int t, std::chrono::milliseconds d) : from(f), to(t), delay(d) {
      reader = std::thread([this] { read_loop(); });
      writer = std::thread([this] { write_loop(); });
    }
    void read_loop() {
      std::vector<char> buf(256 << 10);
      for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        std::lock_guard<std::mutex> g(m);
        q.emplace_back(Clock::now() + delay, n > 0 ? std::string(buf.data(), size_t(n)) : std::string());
        cv.notify_all();
        if (n <= 0) return;
      }
    }
    void write_loop() {
      for (;;) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return !q.empty(); });
        auto due = q.front().first;
        l.unlock();
        std::this_thread::sleep_until(due);
        l.lock();
        std::string data = std::move(q.front().second);
        q.pop_front();
        l.unlock();
        if (data.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (size_t off = 0; off < data.size();) {
          ssize_t w = ::send(to, data.data() + off, data.size() - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += size_t(w);
        }
      }
    }
    void stop() {
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
      reader.join();
      writer.join();
    }
  };

  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      pipes_.push_back(std::make_unique<Pipe>(c, s, delay_));
      pipes_.push_back(std::make_unique<Pipe>(s, c, delay_));
    }
  }

  uint16_t target_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
};

// ---------------------------------------------------------------- the peer

struct PeerRun {
  double seconds = 0;
  double peak_mb = 0;
  double cpu_s = 0;  // user and system time of the sftp client
  bool ok = false;
};

// OpenSSH's sftp with a batch of commands, under GNU time (a fresh process, so the figure is
// the sftp client's own and not inherited from this one): wall time and peak resident memory.
PeerRun run_sftp(const std::string& batch, uint16_t port, const std::string& key, const std::string& user,
                 const std::string& dir) {
  const std::string id = uuid_v4_simple();
  const std::string batch_file = dir + "/batch-" + id, report = dir + "/time-" + id;
  std::ofstream(batch_file) << batch;
  std::string port_s = std::to_string(port);
  std::string dest = user + "@127.0.0.1";
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%e %M %U %S", "-o", report, "/usr/bin/sftp", "-q", "-F",
                                   "/dev/null", "-b", batch_file, "-P", port_s, "-i", key, "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "IdentitiesOnly=yes", dest};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  PeerRun r;
  r.seconds = seconds_since(t0);
  double elapsed = 0, kb = 0, user_s = 0, system_s = 0;
  std::ifstream(report) >> elapsed >> kb >> user_s >> system_s;
  r.peak_mb = kb / 1024.0;
  r.cpu_s = user_s + system_s;
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  fs::remove(batch_file);
  fs::remove(report);
  return r;
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string name;
  std::string unit;
  double ours_rate, peer_rate, ours_mb, peer_mb;
};
std::vector<Row> rows;

void print_rows() {
  std::printf("\n%-40s %10s %10s %10s %7s %9s %9s %7s\n", "case", "unit", "ours", "peer", "ratio", "ours MB",
              "peer MB", "ratio");
  for (const auto& r : rows)
    std::printf("%-40s %10s %10.1f %10.1f %6.2fx %9.1f %9.1f %6.2fx\n", r.name.c_str(), r.unit.c_str(), r.ours_rate,
                r.peer_rate, r.ours_rate / r.peer_rate, r.ours_mb, r.peer_mb, r.peer_mb / r.ours_mb);
  std::printf("(rate ratio: ours / peer; peak-memory ratio: peer / ours; above 1: we do better)\n");
}

// One command through the router, its arguments moved in (no copy of a large content).
struct Answer {
  bool ok = false;
  std::string text;
};
struct WaitResolver : command::Resolver {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Answer a;
  void resolve(std::string v) override { settle(true, std::move(v)); }
  void reject(std::string e) override { settle(false, std::move(e)); }
  void settle(bool ok, std::string t) {
    std::lock_guard<std::mutex> g(m);
    if (done) return;
    a = {ok, std::move(t)};
    done = true;
    cv.notify_all();
  }
};
Answer invoke(test::CommandRunner& runner, const std::string& cmd, Json args) {
  auto r = std::make_shared<WaitResolver>();
  command::CommandContext ctx{runner.host(), runner.states()};
  app::invoke_handler(command::Invoke{cmd, std::move(args), r}, ctx);
  std::unique_lock<std::mutex> l(r->m);
  r->cv.wait(l, [&] { return r->done; });
  return std::move(r->a);
}

// GNU head reading `line` and its line feed from a pipe: its seconds and peak memory (MB).
PeerRun head_reads_line(const std::string& line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/usr/bin/head", "head", "-n", "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fds[1], rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(size_t(n));
  }
  [[maybe_unused]] ssize_t nl = ::write(fds[1], "\n", 1);
  ::close(fds[1]);
  int st = 0;
  rusage usage{};
  ::wait4(pid, &st, 0, &usage);
  PeerRun r;
  r.seconds = seconds_since(t0);
  r.peak_mb = double(usage.ru_maxrss) / 1024.0;
  r.ok = rest.empty() && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!r.ok) throw std::runtime_error("head failed");
  return r;
}

// sftp_read_bytes and sftp_write of `megabytes`, and sftp_list of the folder of `entries`
// entries, through a vemro-cli child on loopback.
void through_cli(size_t megabytes, size_t entries, int repeats, const test::SshdFixture& sshd, const std::string& key,
                 const std::string& remote, const std::string& local, uint16_t port) {
  const size_t size = megabytes << 20;
  const double mb = double(size) / double(1 << 20);
  const std::string user = sshd.user().name;
  const std::string src = remote + "/cli-src.bin", dst = remote + "/cli-written.txt";
  {
    std::mt19937_64 g(11);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = g();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(src, std::ios::binary) << bytes;
  }
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = char('a' + i * 7919 % 26);
  std::ofstream(local + "/cli-text.txt", std::ios::binary) << text;
  test::run_shell("chown " + user + ": " + src);

  test::TempDataHome data_home;
  test::LiveCli cli({{"XDG_DATA_HOME", data_home.path()}});
  Json connect = {{"id", 1},
                  {"cmd", "ssh_connect"},
                  {"args",
                   {{"config",
                     {{"host", "127.0.0.1"},
                      {"port", port},
                      {"username", user},
                      {"method", "password"},
                      {"password", sshd.user().password}}}}}};
  auto reply = parse_json(cli.call(to_json_text(connect), "1"));
  if (!reply.ok() || reply.value()["value"]["connected"] != true) throw std::runtime_error("vemro-cli did not connect");
  const std::string session = reply.value()["value"]["session_id"];
  double connect_s = 1e9, connect_cpu = 1e9;
  for (int i = 0; i < repeats; ++i) {
    PeerRun p = run_sftp("pwd\n", port, key, user, local);
    connect_s = std::min(connect_s, p.seconds);
    connect_cpu = std::min(connect_cpu, p.cpu_s);
  }

  int next_id = 100;
  // Times one request line; `check` looks at the reply line (outside the time).
  auto measure = [&](const std::string& name, const std::function<std::string(const std::string& id)>& line_for,
                     const std::function<bool(std::string_view)>& check, const std::string& batch,
                     const std::function<bool()>& peer_check) {
    double ours = 1e9, peer = 1e9, ours_mem = 0, peer_mem = 0, ours_cpu = 1e9, peer_cpu = 1e9;
    size_t reply_size = 0, request_size = 0;
    for (int i = 0; i < repeats; ++i) {
      const std::string id = std::to_string(next_id++);
      std::string line = line_for(id);
      request_size = line.size();
      cli.reset_peak_memory();
      const double cpu0 = cli.cpu_seconds();
      auto t0 = Clock::now();
      std::string_view answer = cli.call(line, id);
      ours = std::min(ours, seconds_since(t0));
      ours_cpu = std::min(ours_cpu, cli.cpu_seconds() - cpu0);
      ours_mem = std::max(ours_mem, cli.peak_memory_mb());
      reply_size = answer.size();
      if (!check(answer)) {
        std::fprintf(stderr, "%s failed: %s\n", name.c_str(), std::string(answer.substr(0, 300)).c_str());
        throw std::runtime_error("stopped");
      }
      PeerRun p = run_sftp(batch, port, key, user, local);
      if (!p.ok || !peer_check()) {
        std::fprintf(stderr, "sftp failed for %s\n", name.c_str());
        throw std::runtime_error("stopped");
      }
      peer = std::min(peer, std::max(p.seconds - connect_s, 1e-6));
      peer_cpu = std::min(peer_cpu, std::max(p.cpu_s - connect_cpu, 0.0));
      peer_mem = std::max(peer_mem, p.peak_mb);
    }
    rows.push_back({name + " (vemro-cli)", "MB/s", mb / ours, mb / peer, ours_mem, peer_mem});
    std::printf("%-40s ours %8.3f s   peer %8.3f s   (%.2fx)   processor: ours %.3f s, peer %.3f s\n"
                "%-40s vemro-cli peak %.0f MB (request line %.0f MB, reply line %.0f MB, file %.0f MB)\n",
                rows.back().name.c_str(), ours, peer, peer / ours, ours_cpu, peer_cpu, "", ours_mem,
                double(request_size) / (1 << 20), double(reply_size) / (1 << 20), mb);
    std::fflush(stdout);
  };

  // Reading alone: a line of `size` bytes refused at its first character, against GNU head
  // reading the same line from a pipe.
  {
    const std::string junk(size, 'x');
    double ours = 1e9, peer = 1e9, ours_mem = 0, peer_mem = 0;
    for (int i = 0; i < repeats; ++i) {
      cli.reset_peak_memory();
      auto t0 = Clock::now();
      std::string_view answer = cli.call(junk, "null");
      ours = std::min(ours, seconds_since(t0));
      ours_mem = std::max(ours_mem, cli.peak_memory_mb());
      if (answer.find("\"ok\":false") == std::string_view::npos) throw std::runtime_error("the line was not refused");
      PeerRun p = head_reads_line(junk);
      peer = std::min(peer, p.seconds);
      peer_mem = std::max(peer_mem, p.peak_mb);
    }
    rows.push_back({"one " + std::to_string(megabytes) + " MB line read (vemro-cli vs head)", "MB/s", mb / ours,
                    mb / peer, ours_mem, peer_mem});
    std::printf("%-40s ours %8.3f s   peer %8.3f s\n", rows.back().name.c_str(), ours, peer);
  }

  const std::string name = std::to_string(megabytes) + " MB";
  measure(
      "sftp_read_bytes " + name,
      [&](const std::string& id) {
        return "{\"id\":" + id + ",\"cmd\":\"sftp_read_bytes\",\"args\":{\"sessionId\":\"" + session +
               "\",\"path\":\"" + src + "\"}}";
      },
      [&](std::string_view answer) {
        // Every byte, as a number: one comma fewer than bytes.
        const size_t open = answer.find("\"value\":[");
        if (open == std::string::npos || answer.compare(answer.size() - 2, 2, "]}") != 0) return false;
        return size_t(std::count(answer.begin() + long(open), answer.end(), ',')) == size - 1;
      },
      "get " + src + " " + local + "/cli-got.bin\n",
      [&] { return fs::file_size(local + "/cli-got.bin") == size; });
  std::string content_json;
  append_json_string(content_json, text);
  measure(
      "sftp_write " + name,
      [&](const std::string& id) {
        return "{\"id\":" + id + ",\"cmd\":\"sftp_write\",\"args\":{\"sessionId\":\"" + session +
               "\",\"path\":\"" + dst + "\",\"content\":" + content_json + "}}";
      },
      [&](std::string_view answer) { return answer.find("\"ok\":true") != std::string::npos && fs::file_size(dst) == size; },
      "put " + local + "/cli-text.txt " + remote + "/cli-written-peer.txt\n",
      [&] { return fs::file_size(remote + "/cli-written-peer.txt") == size; });

  // The listing: its time and vemro-cli's peak, against `sftp ls -1` of the same folder.
  double ours = 1e9, peer = 1e9, ours_mem = 0, peer_mem = 0;
  for (int i = 0; i < repeats; ++i) {
    const std::string id = std::to_string(next_id++);
    const std::string line = "{\"id\":" + id + ",\"cmd\":\"sftp_list\",\"args\":{\"sessionId\":\"" + session +
                             "\",\"path\":\"" + remote + "/many\"}}";
    cli.reset_peak_memory();
    auto t0 = Clock::now();
    std::string_view answer = cli.call(line, id);
    ours = std::min(ours, seconds_since(t0));
    ours_mem = std::max(ours_mem, cli.peak_memory_mb());
    size_t names = 0;
    for (size_t at = answer.find("\"name\":"); at != std::string_view::npos; at = answer.find("\"name\":", at + 1)) ++names;
    if (names != entries) {
      std::fprintf(stderr, "sftp_list gave %zu entries: %s\n", names, std::string(answer.substr(0, 300)).c_str());
      throw std::runtime_error("stopped");
    }
    PeerRun p = run_sftp("ls -1 " + remote + "/many\n", port, key, user, local);
    if (!p.ok) throw std::runtime_error("sftp ls failed");
    peer = std::min(peer, std::max(p.seconds - connect_s, 1e-6));
    peer_mem = std::max(peer_mem, p.peak_mb);
  }
  const double k = double(entries) / 1000.0;
  rows.push_back({"sftp_list " + std::to_string(entries) + " entries (vemro-cli)", "k entries/s", k / ours, k / peer,
                  ours_mem, peer_mem});
  std::printf("%-40s ours %8.3f s   peer %8.3f s   vemro-cli peak %.0f MB, sftp peak %.0f MB\n",
              rows.back().name.c_str(), ours, peer, ours_mem, peer_mem);
}

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  size_t megabytes = 100;
  size_t cli_megabytes = 200;
  int repeats = 3;
  ssh::sftp::ClientOptions options;
  // The transfers measured are not to meet the bound on one read.
  options.max_read_bytes = UINT64_MAX;
  ::setenv("VEMRO_SFTP_READ_MAX_BYTES", "18446744073709551615", 0);
  size_t entries = 10000;
  bool client_only = false;
  std::string only;  // run only the cases whose name holds this text
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mb") megabytes = std::stoul(argv[++i]);
    else if (a == "--repeats") repeats = std::stoi(argv[++i]);
    else if (a == "--requests") options.max_requests_in_flight = uint32_t(std::stoul(argv[++i]));
    else if (a == "--inflight-mb") options.max_bytes_in_flight = std::stoull(argv[++i]) << 20;
    else if (a == "--window-mb") options.channel_window = uint32_t(std::stoul(argv[++i]) << 20);
    else if (a == "--client-only") client_only = std::stoi(argv[++i]) != 0;
    else if (a == "--case") only = argv[++i];
    else if (a == "--cli-mb") cli_megabytes = std::stoul(argv[++i]);
    else if (a == "--entries") entries = std::stoul(argv[++i]);
  }
  const size_t size = megabytes << 20;
  const double mb = double(size) / double(1 << 20);
  std::printf("load average at the start: %s\n", bench::load_average().c_str());

  test::SshdFixture sshd;
  const std::string local = test::make_temp_dir("vemro-sftp-bench");
  const std::string key = local + "/id";
  test::run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key);
  test::run_shell("cat " + key + ".pub >> " + sshd.authorized_keys_path());
  const std::string user = sshd.user().name;
  const std::string remote = sshd.user().home + "/sftp-bench-" + uuid_v4_simple().substr(0, 8);
  fs::create_directories(remote + "/many");
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(a, ec);
      fs::remove_all(b, ec);
    }
  } cleanup{remote, local};

  // The files: random bytes to read, ASCII text to write, a folder of `entries` entries.
  {
    std::mt19937_64 g(7);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = g();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(remote + "/src.bin", std::ios::binary) << bytes;
    for (size_t i = 0; i < entries; ++i) std::ofstream(remote + "/many/entry-" + std::to_string(i));
  }
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = char('a' + i * 7919 % 26);
  std::ofstream(local + "/text.txt", std::ios::binary) << text;
  test::run_shell("chown -R " + user + ": " + remote);

  DelayProxy proxy(sshd.port(), std::chrono::milliseconds(10));
  test::TempDataHome data_home;  // host-key pins of this run only
  test::CommandRunner runner;
  auto connect = [&](uint16_t port) {
    auto c = runner.call("ssh_connect", {{"config",
                                          {{"host", "127.0.0.1"},
                                           {"port", port},
                                           {"username", user},
                                           {"method", "password"},
                                           {"password", sshd.user().password}}}});
    if (!c.ok || c.value()["connected"] != true) {
      std::fprintf(stderr, "connect failed: %s\n", c.text.c_str());
      throw std::runtime_error("stopped");
    }
    return c.value()["session_id"].get<std::string>();
  };

  struct Link {
    std::string label;
    uint16_t port;
    std::string session;
  };
  std::vector<Link> links = {{"loopback", sshd.port(), connect(sshd.port())},
                             {"10 ms delay", proxy.port(), connect(proxy.port())}};

  for (const auto& link : links) {
    // The peer's connection and login, taken off its figures.
    double connect_s = 1e9;
    for (int i = 0; i < repeats; ++i)
      connect_s = std::min(connect_s, run_sftp("pwd\n", link.port, key, user, local).seconds);

    // `ours` runs our side once and gives false on failure; `prepare`, if given, runs before
    // each timed run (outside the time and the memory figure).
    auto measure_with = [&](const std::string& name, const std::function<bool()>& ours_run, const std::string& batch,
                            double amount, const std::string& unit, const std::function<void()>& prepare = {}) {
      if (!only.empty() && name.find(only) == std::string::npos) return;
      double ours = 1e9, peer = 1e9, ours_mem = 0, peer_mem = 0;
      for (int i = 0; i < repeats; ++i) {
        if (prepare) prepare();
        reset_peak_rss();
        const double base = peak_rss_mb();
        auto t0 = Clock::now();
        if (!ours_run()) throw std::runtime_error("stopped");
        ours = std::min(ours, seconds_since(t0));
        ours_mem = std::max(ours_mem, peak_rss_mb() - base);
        PeerRun p = run_sftp(batch, link.port, key, user, local);
        if (!p.ok) {
          std::fprintf(stderr, "sftp failed for %s\n", name.c_str());
          throw std::runtime_error("stopped");
        }
        peer = std::min(peer, std::max(p.seconds - connect_s, 1e-6));
        peer_mem = std::max(peer_mem, p.peak_mb);
      }
      rows.push_back({name + " (" + link.label + ")", unit, amount / ours, amount / peer, ours_mem, peer_mem});
      std::printf("%-40s ours %8.3f s   peer %8.3f s\n", rows.back().name.c_str(), ours, peer);
      std::fflush(stdout);
    };

    // The arguments are made before the clock starts: the page's call arrives already parsed.
    auto measure = [&](const std::string& name, const std::string& cmd, const Json& args_in,
                       const std::string& batch, double amount, const std::string& unit) {
      Json args;
      measure_with(
          name,
          [&] {
            auto a = invoke(runner, cmd, std::move(args));
            if (!a.ok) std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), a.text.substr(0, 300).c_str());
            return a.ok;
          },
          batch, amount, unit,
          [&] {
            args = args_in;
            args["sessionId"] = link.session;
          });
    };
    // The SFTP client alone, without the command's JSON: the transfer itself.
    auto session = runner.states().ssh().get(link.session);
    measure_with(
        "read " + std::to_string(megabytes) + " MB, client only",
        [&] {
          auto c = ssh::sftp::open_sftp(*session, options);
          auto r = c.ok() ? c.value()->read_file(remote + "/src.bin") : Err(ssh::sftp::SftpError{});
          if (!r.ok()) std::fprintf(stderr, "read failed: %s\n", r.error().to_string().c_str());
          return r.ok() && r->size() == size;
        },
        "get " + remote + "/src.bin " + local + "/got.bin\n", mb, "MB/s");
    measure_with(
        "write " + std::to_string(megabytes) + " MB, client only",
        [&] {
          auto c = ssh::sftp::open_sftp(*session, options);
          auto r = c.ok() ? c.value()->write_file(remote + "/written.bin", text) : Err(ssh::sftp::SftpError{});
          if (!r.ok()) std::fprintf(stderr, "write failed: %s\n", r.error().to_string().c_str());
          return r.ok();
        },
        "put " + local + "/text.txt " + remote + "/written-peer.txt\n", mb, "MB/s");
    if (client_only) continue;
    measure("sftp_read_bytes " + std::to_string(megabytes) + " MB", "sftp_read_bytes", {{"path", remote + "/src.bin"}},
            "get " + remote + "/src.bin " + local + "/got.bin\n", mb, "MB/s");
    measure("sftp_write " + std::to_string(megabytes) + " MB", "sftp_write",
            {{"path", remote + "/written.txt"}, {"content", text}},
            "put " + local + "/text.txt " + remote + "/written-peer.txt\n", mb, "MB/s");
    measure("sftp_list " + std::to_string(entries) + " entries", "sftp_list", {{"path", remote + "/many"}},
            "ls -1 " + remote + "/many\n", double(entries) / 1000.0, "k entries/s");
  }
  if (!client_only && cli_megabytes > 0 && (only.empty() || std::string("vemro-cli").find(only) != std::string::npos))
    through_cli(cli_megabytes, entries, repeats, sshd, key, remote, local, links.front().port);
  print_rows();
  std::printf("load average at the end: %s\n", bench::load_average().c_str());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sftp_bench: %s\n", e.what());
    return 1;
  }
}
