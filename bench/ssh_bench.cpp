// Remote commands and remote terminals against OpenSSH on loopback, beside OpenSSH's own
// client: `ssh_exec("true")` on an open session against `ssh` reusing a ControlMaster
// connection; `ssh_exec` of a command printing 50 MB through vemro-cli (request line written,
// reply line read back) against `ssh` on the ControlMaster printing the same, wall time and the
// clients' processor time (vemro-cli's; ssh's with its ControlMaster's), medians of 7; and a remote
// terminal's `cat` of 64 MB against `ssh -tt host cat` on the ControlMaster with a terminal as
// its input, both terminals cooked, with the bytes each side received; and the peak memory of
// `ssh_exec` printing 100 MB and 1 GB of text lines through vemro-cli (with the default bound on
// a command's output, 256 MiB: the first is answered, the second ended at the bound with its
// error) against `ssh` printing the same into /dev/null; the peak memory of 1, 8 and 16 `yes`
// through `ssh_exec` at once, and of 1 and 4 `sftp_read_bytes` of a 128 MiB file of NULs at once
// (with the default bounds, the budget of all calls among them). The load average is printed at
// the start and the end. VEMRO_BENCH_CLI names another build's vemro-cli to measure instead.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "bench_support.hpp"
#include "sshd_fixture.hpp"

extern char** environ;

using namespace vemro;

namespace {

struct Waiter : command::Resolver {
  std::promise<std::pair<bool, std::string>> p;
  void resolve(std::string v) override { p.set_value({true, std::move(v)}); }
  void reject(std::string e) override { p.set_value({false, std::move(e)}); }
};

// The bytes of a terminal message [b1,b2,...].
std::string decode_bytes(std::string_view json, size_t from = 0) {
  std::string out;
  int v = -1;
  for (size_t i = from; i < json.size(); ++i) {
    char c = json[i];
    if (c >= '0' && c <= '9') {
      v = (v < 0 ? 0 : v * 10) + (c - '0');
    } else {
      if (v >= 0) out += static_cast<char>(v);
      v = -1;
    }
  }
  return out;
}

// Counts the bytes a terminal's `cat` printed: those after the line "START-OF-CAT" and before
// the line "END-OF-CAT", without keeping the output. Until the start line has come the
// messages are decoded whole; after it a message [b1,b2,...] counts as one byte more than it
// has commas, and only its last bytes are decoded, to spot the end.
struct OutputCounter {
  std::mutex m;
  std::condition_variable cv;
  uint64_t bytes = 0;  // after the start line
  std::string head;    // before the start line
  std::string tail;    // the last bytes after it
  bool started = false;
  bool seen = false;
  void reset() {
    std::lock_guard<std::mutex> g(m);
    bytes = 0;
    head.clear();
    tail.clear();
    started = seen = false;
  }
  void feed(const std::string& json) {
    std::lock_guard<std::mutex> g(m);
    if (seen) return;  // the shell's "logout" and whatever else follows the end line
    if (!started) {
      head += decode_bytes(json);
      const size_t at = head.find("START-OF-CAT");
      const size_t nl = at == std::string::npos ? at : head.find('\n', at);
      if (nl == std::string::npos) return;
      started = true;
      tail = head.substr(nl + 1);
      bytes = tail.size();
      head.clear();
    } else {
      const bool empty = json.size() <= 2;
      bytes += empty ? 0 : uint64_t(std::count(json.begin(), json.end(), ',')) + 1;
      // The last bytes of the message (up to 128): the numbers after a comma near its end.
      size_t from = json.size() > 128 * 4 ? json.find(',', json.size() - 128 * 4) : 0;
      if (from == std::string::npos) from = 0;
      tail += decode_bytes(json, from);
    }
    if (const size_t end = tail.find("END-OF-CAT"); end != std::string::npos && !seen) {
      // What came from the end line on is not the file's.
      bytes -= tail.size() - end;
      seen = true;
      cv.notify_all();
    }
    if (tail.size() > 256) tail.erase(0, tail.size() - 128);
  }
};

struct World {
  test::SshdFixture sshd;
  OutputCounter counter;
  command::HeadlessHost host{[this](std::string_view ev, const std::string& payload) {
    if (ev == "term") counter.feed(payload);
  }};
  command::AppStates states;
  command::CommandContext ctx{host, states};
  // ssh_base goes through the ControlMaster; ssh_plain makes a connection of its own.
  std::string session_id, keydir, ssh_base, ssh_plain, big, big64, data_dir;

  std::pair<bool, std::string> call(const std::string& cmd, const Json& args) {
    auto w = std::make_shared<Waiter>();
    auto f = w->p.get_future();
    app::invoke_handler(command::Invoke{cmd, args, w}, ctx);
    return f.get();
  }

  World() {
    data_dir = test::make_temp_dir("vemro-bench-data");
    ::setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
    keydir = test::make_temp_dir("vemro-bench-key");
    ::chmod(keydir.c_str(), 0755);
    test::run_shell("ssh-keygen -q -t ed25519 -N '' -f " + keydir + "/id && cat " + keydir + "/id.pub > " +
                    sshd.authorized_keys_path());
    Json c = {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", sshd.user().name},
              {"method", "publickey"}, {"key_path", keydir + "/id"}};
    session_id = Json::parse(call("ssh_connect", {{"config", c}}).second)["session_id"];
    const std::string options = "ssh -q -i " + keydir +
                                "/id -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes";
    const std::string target = " -p " + std::to_string(sshd.port()) + " " + sshd.user().name + "@127.0.0.1";
    ssh_base = options + " -o ControlPath=" + keydir + "/cm" + target;
    ssh_plain = options + " -o ControlPath=none" + target;
    test::run_shell(ssh_base + " -fN -o ControlMaster=yes -o ControlPersist=600 </dev/null >/dev/null 2>&1");
    // 50 MB and 64 MB of text lines, readable by the test user.
    big = keydir + "/big.txt";
    test::run_shell("head -c 37500000 /dev/urandom | base64 -w 76 > " + big + " && chmod 644 " + big);
    big64 = keydir + "/big64.txt";
    test::run_shell("head -c 49152000 /dev/urandom | base64 -w 76 > " + big64 + " && chmod 644 " + big64);
  }
  // The commands' work ends first; then the states go (their connection workers post to the
  // pool until they have been stopped), then the pool, then what its events were fed to.
  ~World() {
    host.join();
    std::system((ssh_base + " -O exit 2>/dev/null").c_str());
    test::run_shell("rm -rf " + keydir + " " + data_dir);
  }
};

World* g_world = nullptr;

World& world() {
  if (!g_world) g_world = new World();
  return *g_world;
}

// Mean wall time of `runs` calls of f, in milliseconds.
template <class F>
double mean_ms(int runs, F f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
}

double exec_true_ours(World& w) {
  return mean_ms(40, [&] {
    auto r = w.call("ssh_exec", {{"sessionId", w.session_id}, {"cmd", "true"}});
    if (!r.first || r.second.find("\"code\":0") == std::string::npos) std::fprintf(stderr, "exec: %s\n", r.second.c_str());
  });
}

double exec_peer(World& w, const std::string& remote) {
  std::string cmd = w.ssh_base + " " + remote;
  return mean_ms(40, [&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ssh failed\n");
  });
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Wall time and processor time of one run, seconds.
struct Timing {
  double wall = 0, cpu = 0;
};

// The medians of the wall and of the processor times of `runs` runs of f.
template <class F>
Timing median_timing(int runs, F f) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    Timing t = f();
    walls.push_back(t.wall);
    cpus.push_back(t.cpu);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

// The processor time a process has used, seconds (0 when it cannot be read).
double process_cpu_seconds(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  // After the name: state (field 3) ... utime (14), stime (15).
  unsigned long long ut = 0, st = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return 0;
  return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The ControlMaster's process id, from `ssh -O check`.
int control_master_pid(World& w) {
  FILE* p = ::popen((w.ssh_base + " -O check 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[256] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = 0;
  const char* at = std::strstr(buf, "pid=");
  return at ? std::atoi(at + 4) : -1;
}

// Connects a vemro-cli child to the server with the benchmark's key: the session id.
std::string connect_cli(World& w, test::LiveCli& cli) {
  Json c = {{"host", "127.0.0.1"}, {"port", w.sshd.port()}, {"username", w.sshd.user().name},
            {"method", "publickey"}, {"key_path", w.keydir + "/id"}};
  auto connected = parse_json(cli.call(to_json_text(Json{{"id", 1}, {"cmd", "ssh_connect"}, {"args", {{"config", c}}}}), "1"));
  if (!connected.ok() || connected.value()["value"]["connected"] != true) {
    std::fprintf(stderr, "vemro-cli did not connect\n");
    std::exit(1);
  }
  return connected.value()["value"]["session_id"];
}

// ssh_exec("cat big") through a vemro-cli child: from the request line to the reply line; the
// processor time is vemro-cli's own.
Timing exec_large_ours(World& w) {
  test::LiveCli cli({{"XDG_DATA_HOME", w.data_dir}});
  const std::string sid = connect_cli(w, cli);
  const uint64_t expected = file_size(w.big);
  int id = 10;
  return median_timing(7, [&] {
    const std::string ids = std::to_string(++id);
    Json req = {{"id", id}, {"cmd", "ssh_exec"}, {"args", {{"sessionId", sid}, {"cmd", "cat " + w.big}, {"timeoutMs", 600000}}}};
    const std::string line = to_json_text(req);
    const double cpu0 = cli.cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::string_view reply = cli.call(line, ids);
    Timing t{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cli.cpu_seconds() - cpu0};
    // The output's line feeds are written \n in the reply: it is longer than the file.
    const std::string_view tail = "\",\"stderr\":\"\",\"code\":0}}";
    if (reply.size() < expected || reply.substr(reply.size() - tail.size()) != tail)
      std::fprintf(stderr, "exec: %s\n", std::string(reply.substr(0, 200)).c_str());
    return t;
  });
}

// Runs a command through the shell reading all its output: the byte count, or -1 when it
// failed.
int64_t output_bytes(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::vector<char> buf(1 << 20);
  int64_t got = 0;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) got += int64_t(n);
  return ::pclose(p) == 0 ? got : -1;
}

// `ssh cat big` on the ControlMaster; the processor time is the client's and its master's.
Timing exec_large_peer(World& w) {
  const std::string cmd = w.ssh_base + " cat " + w.big;
  const int64_t expected = int64_t(file_size(w.big));
  const int master = control_master_pid(w);
  if (master <= 0) std::fprintf(stderr, "no ControlMaster found: its time is not counted\n");
  return median_timing(7, [&] {
    const double cpu0 = children_cpu_seconds() + (master > 0 ? process_cpu_seconds(master) : 0);
    auto t0 = std::chrono::steady_clock::now();
    int64_t got = output_bytes(cmd);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != expected) std::fprintf(stderr, "ssh cat: %lld bytes\n", (long long)got);
    return Timing{wall, children_cpu_seconds() + (master > 0 ? process_cpu_seconds(master) : 0) - cpu0};
  });
}

// A remote terminal's `cat` of the 64 MB file: the mean time of 3 runs, from opening the
// terminal to the end line, and the bytes received.
std::pair<double, uint64_t> pty_cat_ours(World& w) {
  uint64_t got = 0;
  double ms = mean_ms(3, [&] {
    w.counter.reset();
    auto r = w.call("ssh_pty_open", {{"sessionId", w.session_id}, {"cols", 200}, {"rows", 50},
                                     {"onOutput", {{"__channel", "term"}}}});
    std::string ch = Json::parse(r.second);
    // The markers are quoted in the typed line, so that its echo holds neither.
    std::string line = "stty -echo; echo START-OF-''CAT; cat " + w.big64 + "; echo END-OF-''CAT; exit\n";
    Json data = Json::array();
    for (unsigned char c : line) data.push_back(c);
    w.call("ssh_pty_write", {{"sessionId", w.session_id}, {"channelId", ch}, {"data", data}});
    std::unique_lock<std::mutex> l(w.counter.m);
    w.counter.cv.wait(l, [&] { return w.counter.seen; });
    got = w.counter.bytes;
    l.unlock();
    w.call("ssh_pty_close", {{"sessionId", w.session_id}, {"channelId", ch}});
  });
  return {ms, got};
}

// Runs a command through the shell with a terminal as its standard input (a fresh
// pseudo-terminal that nothing is typed into) and reads its standard output to the end: the
// byte count, or -1 when it failed.
int64_t output_bytes_from_a_terminal(const std::string& cmd) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
    return -1;
  int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int out[2];
  if (terminal < 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, terminal, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(terminal);
  ::close(out[1]);
  int64_t got = 0;
  std::vector<char> buf(1 << 20);
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += n;
  }
  ::close(out[0]);
  int status = -1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  ::close(master);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : -1;
}

// `ssh -tt cat` on the ControlMaster, its standard input a terminal: the master then asks for
// the server's terminal with that terminal's modes, cooked (opost onlcr) as ours is, so that
// both sides receive the same bytes (each line feed comes as a carriage return and a line feed).
// Through a ControlMaster a client whose input is not a terminal gets a raw terminal, whose
// `cat` works through many more small writes. The mean time of 3 runs, and the bytes received.
std::pair<double, uint64_t> pty_cat_peer(World& w) {
  std::string cmd = w.ssh_base + " -tt cat " + w.big64;
  int64_t got = 0;
  double ms = mean_ms(3, [&] { got = output_bytes_from_a_terminal(cmd); });
  return {ms, got < 0 ? 0 : uint64_t(got)};
}

// The peak memory of `ssh_exec` printing `copies` times the 50 MB file through a fresh
// vemro-cli (its resident high-water mark: what it held before the call, or the most during it),
// the call's time and how it ended.
struct MemoryRun {
  double peak_mb = 0, before_mb = 0, seconds = 0;
  std::string answer;
};

MemoryRun exec_memory_ours(World& w, int copies) {
  test::LiveCli cli({{"XDG_DATA_HOME", w.data_dir}});
  const std::string sid = connect_cli(w, cli);
  const std::string cmd = "for i in $(seq " + std::to_string(copies) + "); do cat " + w.big + "; done";
  Json req = {{"id", 2}, {"cmd", "ssh_exec"}, {"args", {{"sessionId", sid}, {"cmd", cmd}, {"timeoutMs", 600000}}}};
  MemoryRun r;
  cli.reset_peak_memory();
  r.before_mb = cli.peak_memory_mb();
  auto t0 = std::chrono::steady_clock::now();
  std::string_view reply = cli.call(to_json_text(req), "2");
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mb = cli.peak_memory_mb();
  const size_t at = reply.find("\"stderr\":\"");
  if (reply.size() > 60 && reply.substr(reply.size() - 10) == "\"code\":0}}")
    r.answer = "answered, a reply of " + std::to_string(reply.size() >> 20) + " MiB";
  else if (at != std::string_view::npos)
    r.answer = std::string(reply.substr(at + 10, 120));
  return r;
}

// The same through `ssh` (no ControlMaster: the client does its own cryptography, as ours
// does) into /dev/null: its peak resident memory, as /usr/bin/time reports it (a child started
// straight from this process would count this process's memory as its own peak), and time.
MemoryRun exec_memory_peer(World& w, int copies) {
  const std::string peak_file = w.keydir + "/peer-peak";
  const std::string cmd = "/usr/bin/time -f %M -o " + peak_file + " " + w.ssh_plain + " 'for i in $(seq " +
                          std::to_string(copies) + "); do cat " + w.big + "; done' >/dev/null";
  MemoryRun r;
  auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mb = std::atof(test::read_text_file(peak_file).c_str()) / 1024.0;
  r.answer = status == 0 ? "done" : "failed";
  return r;
}

// The peak memory of `count` calls run at once through a fresh vemro-cli with the default
// bounds (the request lines written together, every reply awaited): what it held before them,
// its peak, the time until the last reply, and how the calls ended (the distinct answers, with
// how many calls gave each).
struct ManyRun {
  double before_mb = 0, peak_mb = 0, seconds = 0;
  std::string answers;
};

ManyRun many_at_once(World& w, int count, const std::function<Json(const std::string& sid, int i)>& call) {
  test::LiveCli cli({{"XDG_DATA_HOME", w.data_dir}});
  const std::string sid = connect_cli(w, cli);
  std::vector<std::string> lines, ids;
  for (int i = 0; i < count; ++i) {
    Json request = call(sid, i);
    request["id"] = 100 + i;
    lines.push_back(to_json_text(request));
    ids.push_back(std::to_string(100 + i));
  }
  ManyRun r;
  cli.reset_peak_memory();
  r.before_mb = cli.peak_memory_mb();
  auto t0 = std::chrono::steady_clock::now();
  const auto replies = cli.call_all(lines, ids);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mb = cli.peak_memory_mb();
  std::map<std::string, int> seen;
  for (const auto& reply : replies) {
    std::string what;
    if (reply.empty())
      what = "no answer";
    else if (reply.find("\"ok\":true,\"value\":[") != std::string::npos)
      what = "answered, " + std::to_string(reply.size() >> 20) + " MiB";
    else if (size_t at = reply.find("\"stderr\":\""); at != std::string::npos)
      what = reply.substr(at + 10, 90);
    else if (size_t e = reply.find("\"error\":\""); e != std::string::npos)
      what = reply.substr(e + 9, 120);
    ++seen[what];
  }
  for (const auto& [what, n] : seen) r.answers += "\n    " + std::to_string(n) + "x " + what;
  return r;
}

void many_row(const std::string& name, const ManyRun& r) {
  std::printf("%-44s %10.1f MB peak (%.1f MB before), %.2f s:%s\n", name.c_str(), r.peak_mb, r.before_mb, r.seconds,
              r.answers.c_str());
  std::fflush(stdout);
}

void row(const char* name, double ours, double peer) {
  std::printf("%-44s %10.1f ms %10.1f ms %7.2fx\n", name, ours, peer, peer / ours);
}

}  // namespace

// Measured by hand (the peer is a separate program); the ratio is peer time over ours (above
// 1: we are faster).
// --case NAME runs only the cases whose name holds NAME ("true", "50 MB", "terminal", "memory").
int main(int argc, char** argv) {
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--case") only = argv[++i];
  auto wanted = [&](const char* name) { return only.empty() || std::string(name).find(only) != std::string::npos; };
  std::printf("load average at the start: %s\n", bench::load_average().c_str());
  auto& w = world();
  std::printf("%-44s %13s %13s %8s\n", "case", "ours", "peer", "ratio");
  if (wanted("ssh_exec(\"true\")")) {
    double ours = exec_true_ours(w);
    row("ssh_exec(\"true\") vs ssh true (ControlMaster)", ours, exec_peer(w, "true"));
    row("ssh_exec(\"true\") vs ssh 'bash -l -c true' (CM)", ours, exec_peer(w, "bash -l -c true"));
  }
  if (wanted("ssh_exec cat 50 MB")) {
    Timing o = exec_large_ours(w), p = exec_large_peer(w);
    row("ssh_exec cat 50 MB (vemro-cli) vs ssh cat (CM)", o.wall * 1e3, p.wall * 1e3);
    row("  processor time of the client (ms)", o.cpu * 1e3, p.cpu * 1e3);
  }
  if (wanted("remote terminal cat")) {
    auto [ours_ms, ours_bytes] = pty_cat_ours(w);
    auto [peer_ms, peer_bytes] = pty_cat_peer(w);
    row("remote terminal cat 64 MB vs ssh -tt cat", ours_ms, peer_ms);
    std::printf("  bytes received: ours %llu, peer %llu (the file: %llu)%s\n", (unsigned long long)ours_bytes,
                (unsigned long long)peer_bytes, (unsigned long long)file_size(w.big64),
                ours_bytes == peer_bytes ? "" : "  DIFFERENT: the terminals are not alike");
  }
  for (int copies : {2, 20}) {
    const std::string name = "ssh_exec peak memory, " + std::to_string(copies * 50) + " MB";
    if (!wanted(name.c_str())) continue;
    MemoryRun o = exec_memory_ours(w, copies), p = exec_memory_peer(w, copies);
    std::printf("%-44s %10.1f MB %10.1f MB %7.2fx\n", name.c_str(), o.peak_mb, p.peak_mb, p.peak_mb / o.peak_mb);
    std::printf("  ours: %.1f MB before the call, %.2f s, %s\n  peer (ssh >/dev/null): %.2f s, %s\n", o.before_mb,
                o.seconds, o.answer.c_str(), p.seconds, p.answer.c_str());
    std::fflush(stdout);
  }
  // Chatty commands and large file reads at once, beside one: what all of them hold together is
  // bounded by VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES (1 GiB by default), each by its own bound.
  for (int count : {1, 8, 16}) {
    const std::string name = "peak of " + std::to_string(count) + " chatty ssh_exec (yes) at once";
    if (!wanted(name.c_str())) continue;
    many_row(name, many_at_once(w, count, [](const std::string& sid, int i) {
               return Json{{"cmd", "ssh_exec"},
                           {"args", {{"sessionId", sid}, {"cmd", "yes " + std::to_string(i)}, {"timeoutMs", 600000}}}};
             }));
  }
  for (int count : {1, 4}) {
    const std::string name = "peak of " + std::to_string(count) + " sftp_read_bytes of 128 MiB at once";
    if (!wanted(name.c_str())) continue;
    const std::string nuls = w.keydir + "/nuls";
    test::run_shell("truncate -s 128M " + nuls + " && chmod 644 " + nuls);
    many_row(name, many_at_once(w, count, [&](const std::string& sid, int) {
               return Json{{"cmd", "sftp_read_bytes"}, {"args", {{"sessionId", sid}, {"path", nuls}}}};
             }));
  }
  std::printf("load average at the end: %s\n", bench::load_average().c_str());
  delete g_world;  // stops the sessions, the ControlMaster and sshd
  return 0;
}
