// Shared pieces of the benchmarks that drive a real window: running the GTK main loop until a
// condition holds, and running an async script in a page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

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

}  // namespace vemro::bench
