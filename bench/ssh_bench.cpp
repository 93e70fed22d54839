// Remote commands and remote terminals against OpenSSH on loopback, beside OpenSSH's own
// client: `ssh_exec("true")` on an open session against `ssh` reusing a ControlMaster
// connection; `ssh_exec` of a command printing 50 MB through vemro-cli (request line written,
// reply line read back) against `ssh` on the ControlMaster printing the same; and a remote
// terminal's `cat` of 64 MB against `ssh -tt host cat`.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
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

// The smallest wall time of `runs` calls of f, in milliseconds.
template <class F>
double best_ms(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// ssh_exec("cat big") through a vemro-cli child: from the request line to the reply line.
double exec_large_ours(World& w) {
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
  return best_ms(3, [&] {
    const std::string ids = std::to_string(++id);
    Json req = {{"id", id}, {"cmd", "ssh_exec"}, {"args", {{"sessionId", sid}, {"cmd", "cat " + w.big}, {"timeoutMs", 600000}}}};
    std::string_view reply = cli.call(to_json_text(req), ids);
    // The output's line feeds are written \n in the reply: it is longer than the file.
    const std::string_view tail = "\",\"stderr\":\"\",\"code\":0}}";
    if (reply.size() < expected || reply.substr(reply.size() - tail.size()) != tail)
      std::fprintf(stderr, "exec: %s\n", std::string(reply.substr(0, 200)).c_str());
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

double exec_large_peer(World& w) {
  const std::string cmd = w.ssh_base + " cat " + w.big;
  const int64_t expected = int64_t(file_size(w.big));
  return best_ms(3, [&] {
    int64_t got = output_bytes(cmd);
    if (got != expected) std::fprintf(stderr, "ssh cat: %lld bytes\n", (long long)got);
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
  row("ssh_exec cat 50 MB (vemro-cli) vs ssh cat (CM)", exec_large_ours(w), exec_large_peer(w));
  row("remote terminal cat 64 MB vs ssh -tt cat", pty_cat_ours(w), pty_cat_peer(w));
  delete g_world;  // stops the sessions, the ControlMaster and sshd
  return 0;
}
