// The page-to-native command bridge under Xvfb, against the same page talking to a loopback
// WebSocket echo server from libsoup:
//  - round trip of a small call: the page awaits 10,000 calls one after another; the native side
//    takes the time between successive arrivals (one full round trip each) and reports the
//    median and the 99th percentile. The WebSocket peer is timed the same way on the server.
//  - event delivery: 5,000 events of 8 KiB each, emitted from a worker thread, until the page has
//    parsed all of them; against the server pushing as many 8 KiB WebSocket messages.
// Ratios: peer time / our time for round trips, our rate / peer rate for throughput (above 1:
// we are faster).
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/opened_files.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/shell.hpp"
#include "window_bench_support.hpp"
#include "window_support.hpp"

extern "C" const unsigned char vemro_bench_gresource[];
extern "C" const unsigned char vemro_bench_gresource_end[];

using namespace vemro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 10000;
constexpr int kWarmup = 500;
constexpr int kEvents = 5000;
constexpr size_t kEventBytes = 8192;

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

}  // namespace

int main() {
  static vemro::testing::PrivateEnvironment env;
  static vemro::testing::PrivateXvfb xvfb;
  xvfb.start();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the private display\n");
    return 1;
  }
  manifest::AppManifest m = manifest::build_app_manifest();
  shell::Shell shell(std::make_shared<shell::AssetTable>(shell::AssetBlob{vemro_bench_gresource, vemro_bench_gresource_end}),
                     m, 4);
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(kCalls + kWarmup + 1);
  Clock::time_point events_done{};
  bool events_finished = false;
  shell.set_command_handler([&](command::Invoke inv) {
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
  struct Loaded : shell::ShellObserver {
    bool loaded = false;
    void page_loaded(const std::string&, const std::string&) override { loaded = true; }
  } obs;
  shell.set_observer(&obs);
  manifest::WindowDefinition def = *m.window("main");
  def.url = "bench.html";
  def.title = "Vemro IPC benchmark";
  auto w = shell.create_window(def);
  if (!w.ok() || !spin_until([&] { return obs.loaded; })) {
    std::fprintf(stderr, "the benchmark page did not load\n");
    return 1;
  }
  WebKitWebView* view = w.value()->view;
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

  std::printf("page-to-native bridge vs. loopback WebSocket (libsoup), %d calls, %d events of %zu bytes\n", kCalls,
              kEvents, kEventBytes);
  std::printf("%-40s %14s %14s %8s\n", "case", "ours", "peer", "ratio");
  print_row("round trip, median", ours.median_ms, theirs.median_ms, theirs.median_ms / ours.median_ms, "ms");
  print_row("round trip, p99", ours.p99_ms, theirs.p99_ms, theirs.p99_ms / ours.p99_ms, "ms");
  print_row("events of 8 KiB per second", ours_rate, peer_rate, ours_rate / peer_rate, "/s");
  std::fflush(stdout);
  _exit(0);
}
