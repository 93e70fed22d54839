// Which page a window shows, and its loads.
//
// A page (one document load of a window) is known by a key that its web process gives it (or its
// bridge makes) and that every message of the page carries. The window's page changes when a key
// it has not seen before is announced: on the page's line (a document frame, which the web
// process sends before anything of the document), or through WebKit's transport (where the page's
// first message follows the commit of its load). Whatever was for the page before (subscriptions,
// listeners, what waited to be delivered, the plug-ins' handles) goes then, and a message of a
// page the window showed before is never taken for the page shown, whatever its ids.
//
// While a load that would replace the page is under way, nothing is delivered into it: from the
// moment the page says it is being left (as its load begins, before WebKit reports the load's
// start) or the application starts a load, until the load ends without replacing the page (when
// the page hears that it stays and takes what waited) or another page is shown.
#include <algorithm>

#include "core/log.hpp"
#include "shell/shell_impl.hpp"

namespace vemro::shell {

namespace {

// Keys of the pages a window showed before, kept to refuse their late messages.
constexpr size_t kGoneKeys = 64;

// A page of a process that keeps ending is not loaded again.
constexpr size_t kWebProcessEndLimit = 5;
constexpr std::chrono::seconds kWebProcessEndWindow{60};

// Tells the page through WebKit's transport that it stays: its bridge takes what it held.
constexpr const char* kKeptBody = "const I = window.__VEMRO_IPC__; if (I) I.__r(k, n);";

}  // namespace

PageLine* Shell::Impl::page_line_of(const Window& w) const {
  return w.page_line && w.page_line->open() ? w.page_line : nullptr;
}

void Shell::Impl::page_gone(Window& w) {
  w.subscriptions.clear();
  w.listeners.clear();
  delivery->reset(w.id);
  if (w.page == 0) return;
  for (const auto& fn : page_gone_listeners) fn(w.label, w.page);
}

void Shell::Impl::page_shown(Window& w, std::string key, PageLine* line) {
  if (!key.empty() && key == w.page_key) {
    if (line) w.page_line = line;
    return;
  }
  // The page shown, whose key was not known yet (its load committed before it said which it is).
  if (!key.empty() && w.page != 0 && w.page_key.empty()) {
    w.page_key = std::move(key);
    w.page_line = line;
    delivery->drain();
    return;
  }
  page_gone(w);
  if (!w.page_key.empty()) {
    w.gone_keys.push_back(std::move(w.page_key));
    if (w.gone_keys.size() > kGoneKeys) w.gone_keys.pop_front();
  }
  w.page_key = std::move(key);
  w.page_line = line;
  w.page = next_page++;
  w.page_own = false;
  w.leaving = false;
  w.hold = 0;
  w.hold_started = false;
  w.stayed = false;
  // Replies through WebKit's transport that waited for the old page are never given.
  delivery->left(w.id);
}

bool Shell::Impl::admit(Window& w, const std::string& key, PageLine* line) {
  if (key.empty() || key.size() > line::kMaxKey) return false;
  if (key == w.page_key) return true;
  if (std::find(w.gone_keys.begin(), w.gone_keys.end(), key) != w.gone_keys.end()) return false;
  page_shown(w, key, line);
  return true;
}

void Shell::Impl::page_leaving(Window& w, const std::string& key, uint32_t hold) {
  if (w.page == 0 || key != w.page_key || hold == 0) return;
  w.leaving = true;
  w.hold = hold;
  w.hold_started = false;
  // The user answered that the page stays before this came (WebKit hands over the question ahead
  // of what the page sent before it): no load follows.
  if (std::exchange(w.stayed, false)) page_stays(w);
}

void Shell::Impl::page_stays(Window& w) {
  if (!w.hold || w.hold_started) {
    w.stayed = true;  // the page's word that it is being left is still on its way
    return;
  }
  w.hold_started = true;
  load_ended(w);
}

// A window with no page yet has nothing to hold back.
void Shell::Impl::load_starting(Window& w) {
  if (w.page != 0) w.leaving = true;
}

void Shell::Impl::load_started(Window& w) {
  load_starting(w);
  if (w.hold) w.hold_started = true;
}

void Shell::Impl::load_committed(Window& w) {
  // A page announced on its line is replaced when the line announces the next one (which may
  // come before or after this report); without a line, the page that follows this report is a
  // new one, whose key its first message brings.
  if (!page_line_of(w)) page_shown(w, "", nullptr);
}

void Shell::Impl::load_ended(Window& w) {
  if (!w.leaving) return;
  // The page said it is being left and its load has not started yet: what ended is an earlier
  // load (the page's own, which the new one cut short).
  if (w.hold && !w.hold_started) return;
  w.leaving = false;
  if (w.hold) {
    const uint32_t hold = std::exchange(w.hold, 0);
    w.hold_started = false;
    if (PageLine* l = page_line_of(w)) {
      l->resume(w.page_key, hold);
    } else {
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "k", g_variant_new_string(w.page_key.c_str()));
      g_variant_builder_add(&args, "{sv}", "n", g_variant_new_uint32(hold));
      webkit_web_view_call_async_javascript_function(w.view, kKeptBody, -1, g_variant_builder_end(&args), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    }
  }
  delivery->left(w.id);
}

void Shell::Impl::ask_before_leaving(Window& w, WebKitScriptDialog* dialog) {
  struct Question {
    Impl* impl;
    uint64_t window;
    WebKitScriptDialog* dialog;
  };
  GtkWidget* d = gtk_message_dialog_new(w.gtk, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                        webkit_script_dialog_get_message(dialog));
  gtk_dialog_add_buttons(GTK_DIALOG(d), "Stay on Page", GTK_RESPONSE_CANCEL, "Leave Page", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  auto* q = new Question{this, w.id, webkit_script_dialog_ref(dialog)};
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
        auto* q = static_cast<Question*>(p);
        const bool leave = response == GTK_RESPONSE_ACCEPT;
        webkit_script_dialog_confirm_set_confirmed(q->dialog, leave);
        webkit_script_dialog_close(q->dialog);
        auto it = q->impl->windows.find(q->window);
        if (!leave && it != q->impl->windows.end()) q->impl->page_stays(*it->second);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      q,
      [](gpointer p, GClosure*) {
        auto* q = static_cast<Question*>(p);
        webkit_script_dialog_unref(q->dialog);
        delete q;
      },
      G_CONNECT_DEFAULT);
  gtk_widget_show_all(d);
}

void Shell::Impl::line_closed(PageLine& l) {
  window_lines.erase(window_id_of(l));
  for (auto& [id, w] : windows)
    if (w->page_line == &l) w->page_line = nullptr;
}

void Shell::Impl::on_web_process_ended(Window& w, WebKitWebProcessTerminationReason reason) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended by the application";
  if (observer) observer->web_process_ended(w.label, why);
  page_shown(w, "", nullptr);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log::warn("[Vemro] The web process of window {} {}", w.label, why);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  auto& ends = web_process_ends[w.id];
  ends.push_back(now);
  while (!ends.empty() && now - ends.front() > kWebProcessEndWindow) ends.pop_front();
  if (ends.size() > kWebProcessEndLimit) {
    log::error("[Vemro] The web process of window {} {} again ({} times within {} s) — not reloading the page", w.label,
               why, ends.size(), std::chrono::duration_cast<std::chrono::seconds>(kWebProcessEndWindow).count());
    return;
  }
  log::warn("[Vemro] The web process of window {} {} — reloading the page", w.label, why);
  webkit_web_view_reload(w.view);
}

}  // namespace vemro::shell
