// Shared pieces of the benchmarks that drive a real window: starting GTK on a private display,
// opening the benchmark page, running the GTK main loop until a condition holds, and running an
// async script in a page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "manifest/app_manifest.hpp"
#include "shell/shell.hpp"
#include "window_support.hpp"

// The benchmark page and its scripts, compiled into each window benchmark.
extern "C" const unsigned char vemro_bench_gresource[];
extern "C" const unsigned char vemro_bench_gresource_end[];

namespace vemro::bench {

// Runs the main loop as the application does (blocking until something is ready, so the loop
// takes no processor time from the web process while it waits) until the condition holds.
inline bool spin_until(const std::function<bool()>& cond,
                       std::chrono::seconds timeout = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // A periodic wake-up lets the time limit be seen when nothing else happens.
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

// Runs `body` as an async function in the page; its value as text, or "error: ..." (also when
// it has not answered within `timeout`).
inline std::string call_js(WebKitWebView* view, const std::string& body,
                           std::chrono::seconds timeout = std::chrono::seconds(120)) {
  struct JsCall {
    bool done = false;
    std::string result;
  };
  auto* r = new JsCall;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* out = static_cast<JsCall*>(p);
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (e) {
          out->result = std::string("error: ") + e->message;
          g_error_free(e);
        } else {
          char* s = jsc_value_to_string(v);
          out->result = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        out->done = true;
      },
      r);
  if (!spin_until([&] { return r->done; }, timeout)) return "error: timed out";  // r leaks: the call may still end
  std::string out = r->result;
  delete r;
  return out;
}

// Starts the private display and GTK on it; false, after saying so, when GTK cannot open it.
inline bool start_display(vemro::testing::PrivateXvfb& xvfb) {
  xvfb.start();
  if (gtk_init_check(nullptr, nullptr)) return true;
  std::fprintf(stderr, "cannot open the private display\n");
  return false;
}

// The assets of the benchmark page.
inline std::shared_ptr<shell::AssetTable> bench_assets() {
  return std::make_shared<shell::AssetTable>(shell::AssetBlob{vemro_bench_gresource, vemro_bench_gresource_end});
}

// Opens the window "main" of `m` on the benchmark page and runs the loop until the page has
// loaded; its view, or nullptr after saying why. The shell keeps no observer afterwards, as in the
// application: with one, every reply's text would be copied for it.
inline WebKitWebView* open_bench_page(shell::Shell& shell, const manifest::AppManifest& m, const std::string& title) {
  struct Loaded : shell::ShellObserver {
    bool loaded = false;
    void page_loaded(const std::string&, const std::string&) override { loaded = true; }
  } obs;
  shell.set_observer(&obs);
  manifest::WindowDefinition def = *m.window("main");
  def.url = "bench.html";
  def.title = title;
  auto w = shell.create_window(def);
  const bool loaded = w.ok() && spin_until([&] { return obs.loaded; });
  shell.set_observer(nullptr);
  if (loaded) return w.value()->view;
  std::fprintf(stderr, "the benchmark page did not load\n");
  return nullptr;
}

}  // namespace vemro::bench
