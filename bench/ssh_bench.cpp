// Remote commands and remote terminals against OpenSSH on loopback, beside OpenSSH's own
// client: `ssh_exec("true")` on an open session against `ssh` reusing a ControlMaster
// connection; `ssh_exec` of a command printing 50 MB through vemro-cli (request line written,
// reply line read back) against `ssh` on the ControlMaster printing the same, wall time and the
// clients' processor time (vemro-cli's; ssh's with its ControlMaster's), medians of 7; and a remote
// terminal's `cat` of 64 MB against `ssh -tt host cat`.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "sshd_fixture.hpp"

using namespace vemro;

namespace {

struct Waiter : command::Resolver {
  std::promise<std::pair<bool, std::string>> p;
  void resolve(std::string v) override { p.set_value({true, std::move(v)}); }
  void reject(std::string e) override { p.set_value({false, std::move(e)}); }
};

// Counts terminal output bytes and spots the end marker, without keeping the output: a
// message [b1,b2,...] holds one byte more than it has commas; only its last bytes are decoded.
struct OutputCounter {
  std::mutex m;
  std::condition_variable cv;
  uint64_t bytes = 0;
  std::string tail;
  bool seen = false;
  void feed(const std::string& json) {
    const bool empty = json.size() <= 2;
    const size_t bytes_here = empty ? 0 : size_t(std::count(json.begin(), json.end(), ',')) + 1;
    // The last bytes of the message (up to 128): the numbers after a comma near its end.
    std::string last;
    size_t from = json.size() > 128 * 4 ? json.find(',', json.size() - 128 * 4) : 0;
    if (from == std::string::npos) from = 0;
    int v = -1;
    for (size_t i = from; i < json.size(); ++i) {
      char c = json[i];
      if (c >= '0' && c <= '9') {
        v = (v < 0 ? 0 : v * 10) + (c - '0');
      } else {
        if (v >= 0) last += static_cast<char>(v);
        v = -1;
      }
    }
    std::lock_guard<std::mutex> g(m);
    bytes += bytes_here;
    tail += last;
    if (tail.find("END-OF-CAT") != std::string::npos) seen = true;
    if (tail.size() > 256) tail.erase(0, tail.size() - 128);
    if (seen) cv.notify_all();
  }
};

struct World {
  test::SshdFixture sshd;
  OutputCounter counter;
  command::AppStates states;
  command::HeadlessHost host{[this](std::string_view ev, const std::string& payload) {
    if (ev == "term") counter.feed(payload);
  }};
  command::CommandContext ctx{host, states};
  std::string session_id, keydir, ssh_base, big, big64, data_dir;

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
    ssh_base = "ssh -q -i " + keydir + "/id -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
               " -o ControlPath=" + keydir + "/cm -p " + std::to_string(sshd.port()) + " " + sshd.user().name +
               "@127.0.0.1";
    test::run_shell(ssh_base + " -fN -o ControlMaster=yes -o ControlPersist=600 </dev/null >/dev/null 2>&1");
    // 50 MB and 64 MB of text lines, readable by the test user.
    big = keydir + "/big.txt";
    test::run_shell("head -c 37500000 /dev/urandom | base64 -w 76 > " + big + " && chmod 644 " + big);
    big64 = keydir + "/big64.txt";
    test::run_shell("head -c 49152000 /dev/urandom | base64 -w 76 > " + big64 + " && chmod 644 " + big64);
  }
  ~World() {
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

// ssh_exec("cat big") through a vemro-cli child: from the request line to the reply line; the
// processor time is vemro-cli's own.
Timing exec_large_ours(World& w) {
  test::LiveCli cli({{"XDG_DATA_HOME", w.data_dir}});
  Json c = {{"host", "127.0.0.1"}, {"port", w.sshd.port()}, {"username", w.sshd.user().name},
            {"method", "publickey"}, {"key_path", w.keydir + "/id"}};
  auto connected = parse_json(cli.call(to_json_text(Json{{"id", 1}, {"cmd", "ssh_connect"}, {"args", {{"config", c}}}}), "1"));
  if (!connected.ok() || connected.value()["value"]["connected"] != true) {
    std::fprintf(stderr, "vemro-cli did not connect\n");
    std::exit(1);
  }
  const std::string sid = connected.value()["value"]["session_id"];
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

double pty_cat_ours(World& w) {
  return mean_ms(3, [&] {
    {
      std::lock_guard<std::mutex> g(w.counter.m);
      w.counter.bytes = 0;
      w.counter.tail.clear();
      w.counter.seen = false;
    }
    auto r = w.call("ssh_pty_open", {{"sessionId", w.session_id}, {"cols", 200}, {"rows", 50},
                                     {"onOutput", {{"__channel", "term"}}}});
    std::string ch = Json::parse(r.second);
    std::string line = "stty -echo; cat " + w.big64 + "; echo END-OF-''CAT; exit\n";
    Json data = Json::array();
    for (unsigned char c : line) data.push_back(c);
    w.call("ssh_pty_write", {{"sessionId", w.session_id}, {"channelId", ch}, {"data", data}});
    std::unique_lock<std::mutex> l(w.counter.m);
    w.counter.cv.wait(l, [&] { return w.counter.seen; });
    if (w.counter.bytes < file_size(w.big64)) std::fprintf(stderr, "terminal cat: %llu bytes\n", (unsigned long long)w.counter.bytes);
    l.unlock();
    w.call("ssh_pty_close", {{"sessionId", w.session_id}, {"channelId", ch}});
  });
}

double pty_cat_peer(World& w) {
  // The terminal turns each line feed into a carriage return and a line feed: more bytes come
  // than the file holds.
  std::string cmd = w.ssh_base + " -tt cat " + w.big64;
  const int64_t expected = int64_t(file_size(w.big64));
  return mean_ms(3, [&] {
    int64_t got = output_bytes(cmd);
    if (got < expected) std::fprintf(stderr, "ssh -tt cat: %lld bytes\n", (long long)got);
  });
}

void row(const char* name, double ours, double peer) {
  std::printf("%-44s %10.1f ms %10.1f ms %7.2fx\n", name, ours, peer, peer / ours);
}

}  // namespace

// Measured by hand (the peer is a separate program); the ratio is peer time over ours (above
// 1: we are faster).
int main() {
  auto& w = world();
  std::printf("%-44s %13s %13s %8s\n", "case", "ours", "peer", "ratio");
  double ours = exec_true_ours(w);
  row("ssh_exec(\"true\") vs ssh true (ControlMaster)", ours, exec_peer(w, "true"));
  row("ssh_exec(\"true\") vs ssh 'bash -l -c true' (CM)", ours, exec_peer(w, "bash -l -c true"));
  {
    Timing o = exec_large_ours(w), p = exec_large_peer(w);
    row("ssh_exec cat 50 MB (vemro-cli) vs ssh cat (CM)", o.wall * 1e3, p.wall * 1e3);
    row("  processor time of the client (ms)", o.cpu * 1e3, p.cpu * 1e3);
  }
  row("remote terminal cat 64 MB vs ssh -tt cat", pty_cat_ours(w), pty_cat_peer(w));
  delete g_world;  // stops the sessions, the ControlMaster and sshd
  return 0;
}
