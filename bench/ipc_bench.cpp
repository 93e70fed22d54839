// The page-to-native command bridge under Xvfb, against the same page talking to a loopback
// WebSocket echo server from libsoup:
//  - round trip of a small call: the page awaits 10,000 calls one after another; the native side
//    takes the time between successive arrivals (one full round trip each) and reports the
//    median and the 99th percentile. The WebSocket peer is timed the same way on the server.
//  - event delivery: 5,000 events of 8 KiB each, emitted from a worker thread, until the page has
//    parsed all of them; against the server pushing as many 8 KiB WebSocket messages.
//  - one reply of 256 MiB (a JSON string, made beforehand), three times: from the command's
//    answer until the page has parsed it and said so, against a plain Unix socket read of as many
//    bytes (a thread writes them, another reads them into a fresh buffer); with the peak memory
//    that the reply added to the web process and to this one, and the longest pause of this
//    process's main loop meanwhile.
// Ratios: peer time / our time for round trips, our rate / peer rate for throughput (above 1:
// we are faster); for the long reply, our time / the plain read's and peak / reply size.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/opened_files.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/shell.hpp"
#include "window_bench_support.hpp"
#include "window_support.hpp"


using namespace vemro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 10000;
constexpr int kWarmup = 500;
constexpr int kEvents = 5000;
constexpr size_t kEventBytes = 8192;
constexpr size_t kLongReply = 256u << 20;
constexpr int kLongRounds = 3;

using vemro::bench::call_js;
using vemro::bench::spin_until;

struct Stats {
  double median_ms = 0, p99_ms = 0;
};

Stats intervals(const std::vector<Clock::time_point>& t) {
  std::vector<double> d;
  for (size_t i = kWarmup + 1; i < t.size(); ++i)
    d.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
  std::sort(d.begin(), d.end());
  if (d.empty()) return {};
  return {d[d.size() / 2], d[std::min(d.size() - 1, static_cast<size_t>(d.size() * 0.99))]};
}

// The peer: a libsoup WebSocket server on a loopback port. /echo answers every message with
// itself and notes its arrival; /push sends N messages of SIZE bytes on "push N SIZE" and notes
// the time of the request and of the page's final "done".
struct WsPeer {
  SoupServer* server = nullptr;
  int port = 0;
  std::vector<Clock::time_point> arrivals;
  Clock::time_point push_start, push_end;
  bool push_done = false;
  std::vector<SoupWebsocketConnection*> conns;

  void start() {
    server = soup_server_new(nullptr, nullptr);
    soup_server_remove_websocket_extension(server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
    soup_server_add_websocket_handler(
        server, "/echo", nullptr, nullptr,
        [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* c, gpointer p) {
          auto* self = static_cast<WsPeer*>(p);
          self->conns.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(c)));
          g_signal_connect(c, "message", G_CALLBACK(+[](SoupWebsocketConnection* conn, gint type, GBytes* msg, gpointer d) {
                             static_cast<WsPeer*>(d)->arrivals.push_back(Clock::now());
                             soup_websocket_connection_send_message(conn, static_cast<SoupWebsocketDataType>(type), msg);
                           }),
                           self);
        },
        this, nullptr);
    soup_server_add_websocket_handler(
        server, "/push", nullptr, nullptr,
        [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* c, gpointer p) {
          auto* self = static_cast<WsPeer*>(p);
          self->conns.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(c)));
          g_signal_connect(c, "message", G_CALLBACK(+[](SoupWebsocketConnection* conn, gint, GBytes* msg, gpointer d) {
                             auto* s = static_cast<WsPeer*>(d);
                             gsize n = 0;
                             const char* data = static_cast<const char*>(g_bytes_get_data(msg, &n));
                             std::string text(data, n);
                             if (text == "done") {
                               s->push_end = Clock::now();
                               s->push_done = true;
                               return;
                             }
                             int count = 0;
                             size_t size = 0;
                             if (std::sscanf(text.c_str(), "push %d %zu", &count, &size) != 2) return;
                             s->push_start = Clock::now();
                             std::string body = "\"" + std::string(size - 2, 'x') + "\"";
                             for (int i = 0; i < count; ++i) soup_websocket_connection_send_text(conn, body.c_str());
                           }),
                           self);
        },
        this, nullptr);
    GError* err = nullptr;
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    soup_server_listen(server, addr, static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(addr);
    g_object_unref(lo);
    if (err) {
      std::fprintf(stderr, "peer: %s\n", err->message);
      std::exit(1);
    }
    GSList* uris = soup_server_get_uris(server);
    port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
};

void print_row(const char* name, double ours, double peer, double ratio, const char* unit) {
  std::printf("%-40s %12.3f%s %12.3f%s %7.2fx\n", name, ours, unit, peer, unit, ratio);
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
size_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  return 0;
}

// Starts a process's peak resident size afresh from its present size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The peer of the long reply: `n` bytes written into a plain Unix socket by one thread and read by
// this one into a fresh buffer; milliseconds from the first write to the last read.
double plain_socket_read_ms(size_t n) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::string data(n, 'x');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t at = 0; at < n;) {
      ssize_t w = write(fds[0], data.data() + at, n - at);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
  });
  std::unique_ptr<char[]> buf(new char[n]);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fds[1], buf.get() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  auto end = Clock::now();
  writer.join();
  close(fds[0]);
  close(fds[1]);
  return got == n ? std::chrono::duration<double, std::milli>(end - start).count() : 0;
}

}  // namespace

int main() {
  static vemro::testing::PrivateEnvironment env;
  static vemro::testing::PrivateXvfb xvfb;
  if (!bench::start_display(xvfb)) return 1;
  manifest::AppManifest m = manifest::build_app_manifest();
  shell::Shell shell(bench::bench_assets(), m, 4);
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(kCalls + kWarmup + 1);
  Clock::time_point events_done{};
  bool events_finished = false;
  Clock::time_point long_start{}, long_end{};
  size_t long_length = 0;
  std::string long_text;
  shell.set_command_handler([&](command::Invoke inv) {
    if (inv.cmd == "bench_long") {
      long_start = Clock::now();
      inv.resolver->resolve(std::move(long_text));
      return true;
    }
    if (inv.cmd == "bench_long_done") {
      long_end = Clock::now();
      long_length = inv.args.value("n", size_t{0});
      inv.resolver->resolve("null");
      return true;
    }
    if (inv.cmd == "bench_ping") {
      arrivals.push_back(Clock::now());
      inv.resolver->resolve("null");
      return true;
    }
    if (inv.cmd == "bench_events_done") {
      events_done = Clock::now();
      events_finished = true;
      inv.resolver->resolve("null");
      return true;
    }
    return false;
  });
  WebKitWebView* view = bench::open_bench_page(shell, m, "Vemro IPC benchmark");
  if (!view) return 1;
  WsPeer peer;
  peer.start();
  std::string n = std::to_string(kCalls + kWarmup + 1);

  // Round trip, ours.
  std::string r = call_js(view, "const api = window.__VEMRO_IPC__; for (let i = 0; i < " + n +
                                    "; ++i) await api.invoke('bench_ping', {}); return 'ok';");
  if (r != "ok") {
    std::fprintf(stderr, "round trip: %s\n", r.c_str());
    return 1;
  }
  Stats ours = intervals(arrivals);

  // Round trip, the WebSocket peer.
  r = call_js(view, "const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(peer.port) +
                        "/echo'); await new Promise((ok, no) => { ws.onopen = ok; ws.onerror = () => no('ws error'); });"
                        "let left = " + n + "; await new Promise(ok => { ws.onmessage = () => { if (--left > 0) ws.send('{}');"
                        " else ok(); }; ws.send('{}'); }); ws.close(); return 'ok';");
  if (r != "ok") {
    std::fprintf(stderr, "peer round trip: %s\n", r.c_str());
    return 1;
  }
  Stats theirs = intervals(peer.arrivals);

  // Events of 8 KiB, ours: emitted from a worker thread; the page parses each one.
  std::string payload = "\"" + std::string(kEventBytes - 2, 'x') + "\"";
  r = call_js(view, "window.evCount = 0; await window.__VEMRO_IPC__.listen('bench-event', e => {"
                    " if (e.payload.length > 0 && ++window.evCount === " + std::to_string(kEvents) +
                        ") window.__VEMRO_IPC__.invoke('bench_events_done', {}); }); return 'ok';");
  if (r != "ok") {
    std::fprintf(stderr, "listen: %s\n", r.c_str());
    return 1;
  }
  auto ev_start = Clock::now();
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) shell.emit("bench-event", payload);
  });
  bool ok = spin_until([&] { return events_finished; });
  emitter.join();
  if (!ok) {
    std::fprintf(stderr, "events did not all arrive\n");
    return 1;
  }
  double ours_rate = kEvents / std::chrono::duration<double>(events_done - ev_start).count();

  // Events of 8 KiB, the WebSocket peer.
  r = call_js(view, "const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(peer.port) +
                        "/push'); await new Promise((ok, no) => { ws.onopen = ok; ws.onerror = () => no('ws error'); });"
                        "window.wsCount = 0; window.pushWs = ws; ws.onmessage = (m) => { if (JSON.parse(m.data).length > 0 && ++window.wsCount === " +
                        std::to_string(kEvents) + ") ws.send('done'); };"
                        "ws.send('push " + std::to_string(kEvents) + " " + std::to_string(kEventBytes) + "'); return 'ok';");
  if (r != "ok" || !spin_until([&] { return peer.push_done; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "peer events: %s, page got %s\n", r.c_str(), call_js(view, "return String(window.wsCount);").c_str());
    return 1;
  }
  double peer_rate = kEvents / std::chrono::duration<double>(peer.push_end - peer.push_start).count();

  // One long reply, three times, each followed by the plain read: our time, the peak memory the
  // reply adds, and how long this process's main loop went unserved meanwhile (a timer every 2 ms
  // notes the longest gap). Medians of the times, the largest peaks and pause.
  auto web = vemro::testing::web_processes_of(getpid());
  if (web.size() != 1) {
    std::fprintf(stderr, "expected one web process, found %zu\n", web.size());
    return 1;
  }
  auto added_mib = [](size_t peak, size_t before) { return peak > before ? (peak - before) / 1024.0 : 0.0; };
  std::vector<double> long_times, plain_times;
  double web_peak = 0, self_peak = 0, longest_pause = 0;
  for (int round = 0; round < kLongRounds; ++round) {
    long_text.reserve(kLongReply);
    long_text += '"';
    long_text.append(kLongReply - 2, 'x');
    long_text += '"';
    reset_peak(web[0]);
    reset_peak(getpid());
    size_t web_before = status_kib(web[0], "VmRSS"), self_before = status_kib(getpid(), "VmRSS");
    struct Gaps {
      Clock::time_point last = Clock::now();
      double longest_ms = 0;
    } gaps;
    guint ticker = g_timeout_add(2, [](gpointer p) -> gboolean {
      auto* g = static_cast<Gaps*>(p);
      auto now = Clock::now();
      g->longest_ms = std::max(g->longest_ms, std::chrono::duration<double, std::milli>(now - g->last).count());
      g->last = now;
      return G_SOURCE_CONTINUE;
    }, &gaps);
    long_length = 0;
    r = call_js(view, "const api = window.__VEMRO_IPC__; const v = await api.invoke('bench_long', {});"
                      " await api.invoke('bench_long_done', {n: v.length}); return 'ok';");
    g_source_remove(ticker);
    if (r != "ok" || long_length != kLongReply - 2) {
      std::fprintf(stderr, "long reply: %s, the page got %zu characters\n", r.c_str(), long_length);
      return 1;
    }
    long_times.push_back(std::chrono::duration<double, std::milli>(long_end - long_start).count());
    web_peak = std::max(web_peak, added_mib(status_kib(web[0], "VmHWM"), web_before));
    self_peak = std::max(self_peak, added_mib(status_kib(getpid(), "VmHWM"), self_before));
    longest_pause = std::max(longest_pause, gaps.longest_ms);
    // The peer reads as many bytes as the page's line carried.
    plain_times.push_back(plain_socket_read_ms(kLongReply + 20));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double long_ms = median(long_times), plain_ms = median(plain_times);
  double reply_mib = kLongReply / double(1 << 20);

  std::printf("page-to-native bridge vs. loopback WebSocket (libsoup), %d calls, %d events of %zu bytes\n", kCalls,
              kEvents, kEventBytes);
  std::printf("%-40s %14s %14s %8s\n", "case", "ours", "peer", "ratio");
  print_row("round trip, median", ours.median_ms, theirs.median_ms, theirs.median_ms / ours.median_ms, "ms");
  print_row("round trip, p99", ours.p99_ms, theirs.p99_ms, theirs.p99_ms / ours.p99_ms, "ms");
  print_row("events of 8 KiB per second", ours_rate, peer_rate, ours_rate / peer_rate, "/s");
  std::printf("%-40s %14s %14s %8s\n", "one reply of 256 MiB, 3 rounds", "ours", "plain read", "ours/peer");
  print_row("time to the page, median (goal <= 3x)", long_ms, plain_ms, long_ms / plain_ms, "ms");
  print_row("peak added, web process (goal <= 2x)", web_peak, reply_mib, web_peak / reply_mib, "MiB");
  // The reply's text was made before the peak was taken: this is what the line added.
  print_row("peak added, this process", self_peak, reply_mib, self_peak / reply_mib, "MiB");
  std::printf("%-40s %12.3fms\n", "longest main-loop pause here", longest_pause);
  std::fflush(stdout);
  _exit(0);
}
