// Support for in-process window tests: running the GTK main loop until a condition holds, and
// running a script in a page and reading its value back as JSON.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/assets.hpp"

// The page and scripts of the window tests, embedded in each window test program.
extern "C" const unsigned char vemro_window_test_gresource[];
extern "C" const unsigned char vemro_window_test_gresource_end[];

namespace vemro::testing {

// How long a wait for the page gives it at most. Only a page that hangs meets it: a loaded
// machine takes more than 20 s to start a web process and load a page, so it is well above that.
inline constexpr std::chrono::milliseconds kPageWait = std::chrono::seconds(90);

// The window tests' own assets, for a Shell to serve.
inline std::shared_ptr<shell::AssetTable> window_test_assets() {
  return std::make_shared<shell::AssetTable>(shell::AssetBlob{vemro_window_test_gresource, vemro_window_test_gresource_end});
}

// Runs the main loop until the condition holds or the time is up.
inline bool spin_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kPageWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
  return true;
}

// Runs `body` as an async function in the page (it may await); its value as JSON, or the
// exception's message as the error. `timeout` only guards against a page that never answers: a
// body that itself waits gives a longer one than its own waits add up to.
inline Result<Json, std::string> call_js(WebKitWebView* view, const std::string& body,
                                         std::chrono::milliseconds timeout = kPageWait) {
  struct JsResult {
    bool done = false;
    std::string json, error;
  };
  auto* r = new JsResult;  // leaked if the call never ends
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* out = static_cast<JsResult*>(p);
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (e) {
          out->error = e->message;
          g_error_free(e);
        } else {
          char* j = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          out->json = j ? j : "null";
          g_free(j);
          g_object_unref(v);
        }
        out->done = true;
      },
      r);
  if (!spin_until([&] { return r->done; }, timeout)) return Err(std::string("timed out"));
  std::unique_ptr<JsResult> own(r);
  if (!r->error.empty()) return Err(r->error);
  auto parsed = parse_json(r->json);
  if (!parsed.ok()) return Err("unreadable result: " + r->json);
  return std::move(parsed).value();
}

}  // namespace vemro::testing
