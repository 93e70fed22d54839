/*
 * Builds each application window as a GTK top-level holding a WebKit view and funnels page calls
 * from two transports into one checking path. Calls arrive either through WebKit's
 * script-message-with-reply handler or through a page line opened by the web process extension,
 * and both reach `Impl::handle_call`. That path checks the window token, origin and page key, then
 * answers `page`, `listen`/`unlisten` or `invoke`, handing invokes to the command handler.
 * Outgoing events and channel messages go onto the shared `PageDelivery` queue. Channel objects in
 * call arguments are rewritten to name their window and page, so `PageChannel` can route answers
 * back. Teardown clears the shared alive flag, joins the thread pool, destroys every window and
 * then drains the main context.
 */
#include "shell/shell.hpp"

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "command/identity.hpp"
#include "app/router.hpp"
#include "core/file_json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/ascii.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_call.hpp"
#include "shell/page_delivery.hpp"
#include "shell/page_line.hpp"
#include "shell/page_replies.hpp"
#include "shell/shell_impl.hpp"

namespace vemro::shell {

namespace {

// The page's channel object {"__channel": "<id>"} becomes {"__channel": "w<window>.<page>:<id>"}
// before the router sees it, so a channel always leads back to the page that made the call.
constexpr const char* kChannelKey = "__channel";

// Accepts exactly one member, named `__channel`, with a string value. For example
// {"__channel":"7"} passes, while {"__channel":7} or an object with a second key fails.
bool is_page_channel(const Json& v) {
  return v.is_object() && v.size() == 1 && v.begin().key() == kChannelKey && v.begin()->is_string();
}

// The parsed form of a rewritten channel string: the window id, the page number in that window,
// and the page's own channel id.
struct ChannelRef {
  uint64_t window = 0, page = 0;
  std::string id;
};

// Traced on "w3.12:abc": dot=2 and colon=5, window=3 because 1 digit was used of 1, page=12
// because 2 were used of 2, and id="abc". The `used` checks reject trailing non-digits such as
// "w3x.1:a". The first '.' and the first ':' are the ones taken, so the id may itself contain
// colons or dots. The id may also be empty, as in "w3.1:".
std::optional<ChannelRef> parse_channel_ref(const std::string& s) {
  // "w<digits>.<digits>:<id>"
  if (s.size() < 5 || s[0] != 'w') return std::nullopt;
  size_t dot = s.find('.'), colon = s.find(':');
  if (dot == std::string::npos || colon == std::string::npos || dot > colon || dot == 1 || colon == dot + 1)
    return std::nullopt;
  ChannelRef r;
  try {
    size_t used = 0;
    r.window = std::stoull(s.substr(1, dot - 1), &used);
    if (used != dot - 1) return std::nullopt;
    r.page = std::stoull(s.substr(dot + 1, colon - dot - 1), &used);
    if (used != colon - dot - 1) return std::nullopt;
  } catch (...) {
    // stoull throws on text with no digits (invalid_argument) or on a value above 64 bits
    // (out_of_range); both count as "not a channel".
    return std::nullopt;
  }
  r.id = s.substr(colon + 1);
  return r;
}

// The `command::Channel` handed to command code for a rewritten channel argument. Every send
// carries the window and page from the ref, so the message is queued for that page rather than for
// whatever the window shows later.
class PageChannel final : public command::Channel {
 public:
  PageChannel(Shell* shell, ChannelRef ref) : shell_(shell), ref_(std::move(ref)) {}
  void send(std::string json_text) override {
    shell_->send_channel(ref_.window, ref_.page, ref_.id, std::move(json_text));
  }
  void send_charged(std::string json_text, command::Charge charge) override {
    shell_->send_channel(ref_.window, ref_.page, ref_.id, std::move(json_text), std::move(charge));
  }

 private:
  Shell* shell_;
  ChannelRef ref_;
};

}  // namespace

// If the extension module is absent, `lines` stays null and every page call uses the
// script-message transport. The extension folder and its start data are set only after `PageLines`
// has started, so a failed start also leaves WebKit without the extension.
void Shell::Impl::start_lines(WebKitWebContext* ctx) {
  std::string module = std::string(VEMRO_WEB_EXTENSION_DIR) + "/libvemro_web_extension.so";
  if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
    log::warn("[Vemro] No web process extension at {}: pages use WebKit's transport", module);
    return;
  }
  PageLines::Handlers h;
  // Binds a newly opened line to the window whose view has the same WebKit page id. It returns
  // false when no window matches.
  h.hello = [this](PageLine& l) {
    for (auto& [id, w] : windows) {
      if (webkit_web_view_get_page_id(w->view) != l.page()) continue;
      // A line that a new web process behind the window opened replaces the old one's (which
      // the lines end).
      window_lines[id] = &l;
      return true;
    }
    return false;
  };
  h.document = [this](PageLine& l, std::string_view key) {
    if (Window* w = window_of(l)) page_shown(*w, std::string(key), &l);
  };
  h.message = [this](PageLine& l, std::string_view text) {
    // A short message arrives whole and is parsed at once, bounded by the whole-file size limit.
    if (Window* w = window_of(l)) handle_line_call(*w, l, read_page_call(text, fileio::whole_file_limit()));
  };
  // A message too long for one frame is streamed into a `CallSink` that knows its total size in
  // advance.
  h.long_message = [this](PageLine& l, size_t size) -> std::unique_ptr<line::Sink> {
    return std::make_unique<CallSink>(this, l, size);
  };
  // Queued deliveries that were held back for lack of room are retried once the line can take
  // more.
  h.writable = [this](PageLine&) { delivery->drain(); };
  h.closed = [this](PageLine& l) { line_closed(l); };
  // Moved into `lines` only after `start()` succeeds, so a half-started server is never kept.
  auto started = std::make_unique<PageLines>(std::move(h), limits);
  if (!started->start()) return;
  lines = std::move(started);
  webkit_web_context_set_web_extensions_directory(ctx, VEMRO_WEB_EXTENSION_DIR);
  // The extension frames what it sends as this side does and takes what this side may send.
  webkit_web_context_set_web_extensions_initialization_user_data(
      ctx, g_variant_new("(ssut)", lines->socket_name().c_str(), lines->secret().c_str(),
                         static_cast<guint32>(limits.max_frame), static_cast<guint64>(limits.max_text)));
}

namespace {

gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Returning TRUE tells WebKit that this handler answers the message through `reply`, here by way
  // of the resolver built in `on_script_message`.
  w->shell->on_script_message(*w, value, reply);
  return TRUE;
}

// The page says it is being left: {"t": token, "p": key, "n": hold}. Only our own page's bridge
// holds the token.
void on_leave_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // Every check failure returns without a reply or a log: the view's address must be our origin,
  // the value must be a JSON object string, and `t` must equal this window's token.
  auto* w = static_cast<Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !is_own_origin(uri) || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  auto msg = parse_json(raw ? raw : "");
  g_free(raw);
  if (!msg.ok() || !msg->is_object()) return;
  auto t = msg->find("t"), p = msg->find("p"), n = msg->find("n");
  if (t == msg->end() || !t->is_string() || !tokens_equal(t->get_ref<const std::string&>(), w->token)) return;
  if (p == msg->end() || !p->is_string() || n == msg->end() || !n->is_number_unsigned()) return;
  // `n` must fit 32 bits. For example 4294967296 is dropped, while {"t":token,"p":"k1","n":3}
  // reaches `on_page_leaving(w, "k1", 3)`.
  if (n->get<uint64_t>() > UINT32_MAX) return;
  w->shell->on_page_leaving(*w, p->get<std::string>(), static_cast<uint32_t>(n->get<uint64_t>()));
}

}  // namespace

Shell::Shell(std::shared_ptr<AssetTable> assets, const manifest::AppManifest& manifest, size_t pool_threads,
             bool page_lines, LineLimits line_limits)
    : impl_(std::make_unique<Impl>()) {
  // The limits are stored before `delivery` and `start_lines`, which both read them. Delivery is
  // given the alive flag that the destructor clears.
  impl_->limits = line_limits;
  impl_->delivery = std::make_unique<PageDelivery>(
      impl_->windows, [impl = impl_.get()](const Window& w) { return impl->page_line_of(w); }, impl_->observer,
      line_limits.max_text, impl_->alive);
  impl_->assets = std::move(assets);
  impl_->icon = manifest.default_window_icon;
  // With 0 requested, the pool size is the core count but at least 4. An 8-core machine gets 8, a
  // 2-core machine gets 4, and so does a machine where hardware_concurrency reports 0.
  size_t n = pool_threads ? pool_threads : std::max<size_t>(4, std::thread::hardware_concurrency());
  impl_->pool = std::make_unique<asio::thread_pool>(n);

  // The web view's data lives in the folder named by the identifier inside the user's data folder.
  WebKitWebsiteDataManager* dm = nullptr;
  auto data_dir = command::resolve_app_data_dir();
  if (data_dir.ok()) {
    std::string cache;
    // The cache folder is chosen as: an absolute XDG_CACHE_HOME plus the identifier, else an
    // absolute HOME plus "/.cache/" plus the identifier, else "cache" inside the data folder. A
    // relative XDG_CACHE_HOME is ignored. For example, XDG_CACHE_HOME=/tmp/c with identifier "a.b"
    // gives /tmp/c/a.b.
    const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg_cache && xdg_cache[0] == '/')
      cache = std::string(xdg_cache) + "/" + manifest.config.identifier;
    else if (home && home[0] == '/')
      cache = std::string(home) + "/.cache/" + manifest.config.identifier;
    else
      cache = data_dir.value() + "/cache";
    dm = webkit_website_data_manager_new("base-data-directory", data_dir.value().c_str(), "base-cache-directory",
                                         cache.c_str(), nullptr);
  } else {
    // Without a data folder, the views keep nothing on disk.
    dm = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(dm);
  // The web context holds its own reference to the data manager, so ours is dropped here.
  g_object_unref(dm);
  // The asset scheme must be registered on the context before any view is created from it.
  register_asset_scheme(context_, impl_->assets);
  if (page_lines) impl_->start_lines(context_);
}

Shell::~Shell() {
  *impl_->alive = false;
  impl_->pool->join();
  // This loop ends only because the "destroy" handler erases the window from `windows`.
  while (!impl_->windows.empty()) {
    Window* w = impl_->windows.begin()->second.get();
    gtk_widget_destroy(GTK_WIDGET(w->gtk));  // the destroy handler erases it
  }
  // Deliveries still queued refer to this object.
  for (int i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // Released last, since the views destroyed above were created on this context.
  g_object_unref(context_);
}

void Shell::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void Shell::set_window_event_handler(WindowEventHandler handler) { impl_->window_event_handler = std::move(handler); }
void Shell::set_observer(ShellObserver* observer) { impl_->observer = observer; }

// Labels are unique: a second window with an existing label is refused before anything is built.
// Each window gets a fresh id and its own token.
Result<Window*, std::string> Shell::create_window(const manifest::WindowDefinition& def) {
  if (find_window(def.label)) return Err("a window labelled `" + def.label + "` already exists");
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->shell = this;
  w->id = impl_->next_id++;
  w->label = def.label;
  w->definition = def;
  w->token = new_view_token();

  w->content = webkit_user_content_manager_new();
  // `handlers` must keep this push order. The destroy handler disconnects entries 0 and 1 from
  // `content` and entries 2 and 3 from `view` by position.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  w->handlers.push_back(g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_message_cb), w));
  webkit_user_content_manager_register_script_message_handler(w->content, kLeaveHandler);
  std::string leave = std::string("script-message-received::") + kLeaveHandler;
  w->handlers.push_back(g_signal_connect(w->content, leave.c_str(), G_CALLBACK(on_leave_cb), w));
  // The bridge script carries this window's token and is injected only into the top frame at
  // document start. Subframes therefore never see the token.
  std::string script = bridge_script(w->token);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, us);
  webkit_user_script_unref(us);

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());
  // A page left is gone for good: one kept to come back (back and forward) would come back
  // without a load, under a key the window has seen go.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  w->handlers.push_back(g_signal_connect(
      w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
        auto* win = static_cast<Window*>(data);
        auto* impl = win->shell->impl_.get();
        if (ev == WEBKIT_LOAD_STARTED) {
          impl->load_started(*win);
        } else if (ev == WEBKIT_LOAD_COMMITTED) {
          impl->load_committed(*win);
        } else if (ev == WEBKIT_LOAD_FINISHED) {
          impl->load_ended(*win);
          if (auto* obs = win->shell->impl_->observer) {
            const char* uri = webkit_web_view_get_uri(view);
            obs->page_loaded(win->label, uri ? uri : "");
          }
        }
      }),
      w));
  // A load the application starts (a reload) is known here before WebKit reports its start; a
  // load that fails, stops or turns into a download ends here.
  w->handlers.push_back(g_signal_connect(
      w->view, "notify::is-loading", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* win = static_cast<Window*>(data);
        auto* impl = win->shell->impl_.get();
        if (webkit_web_view_is_loading(view))
          impl->load_starting(*win);
        else
          impl->load_ended(*win);
      }),
      w));
  // Only the before-unload confirmation is taken over. Returning FALSE for any other kind leaves
  // alert, confirm and prompt to WebKit's default handling.
  w->handlers.push_back(g_signal_connect(
      w->view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
        auto* win = static_cast<Window*>(data);
        win->shell->impl_->ask_before_leaving(*win, dialog);
        return TRUE;
      }),
      w));
  w->handlers.push_back(g_signal_connect(
      w->view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* win = static_cast<Window*>(data);
        win->shell->impl_->on_web_process_ended(*win, reason);
      }),
      w));

  GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->gtk = GTK_WINDOW(gw);
  gtk_window_set_title(w->gtk, def.title.c_str());
  gtk_window_set_default_size(w->gtk, def.width, def.height);
  // Geometry hints are set only when some bound is given. A missing minimum side becomes 0 and a
  // missing maximum side becomes G_MAXINT. For example, min_width=400 alone sets a minimum of
  // 400x0.
  if (def.min_width || def.min_height || def.max_width || def.max_height) {
    GdkGeometry geo{};
    int hints = 0;
    if (def.min_width || def.min_height) {
      geo.min_width = def.min_width.value_or(0);
      geo.min_height = def.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (def.max_width || def.max_height) {
      geo.max_width = def.max_width.value_or(G_MAXINT);
      geo.max_height = def.max_height.value_or(G_MAXINT);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w->gtk, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  }
  // `center` wins over an explicit position, and a position is applied only when both x and y are
  // given.
  if (def.center)
    gtk_window_set_position(w->gtk, GTK_WIN_POS_CENTER);
  else if (def.x && def.y)
    gtk_window_move(w->gtk, *def.x, *def.y);
  gtk_window_set_resizable(w->gtk, def.resizable);
  gtk_window_set_decorated(w->gtk, def.decorations);
  gtk_window_set_deletable(w->gtk, def.closable);
  gtk_window_set_accept_focus(w->gtk, def.focusable);
  gtk_window_set_focus_on_map(w->gtk, def.focus);
  gtk_window_set_keep_above(w->gtk, def.always_on_top);
  gtk_window_set_keep_below(w->gtk, def.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->gtk, def.skip_taskbar);
  if (def.visible_on_all_workspaces) gtk_window_stick(w->gtk);
  if (def.maximized) gtk_window_maximize(w->gtk);
  if (def.fullscreen) gtk_window_fullscreen(w->gtk);
  // The icon is used only when its byte count is exactly width*height*4; any other length leaves
  // the window without one. Rows are width*4 bytes of 8-bit RGBA.
  if (impl_->icon.rgba.size() == manifest::Icon::kWidth * manifest::Icon::kHeight * 4) {
    GBytes* px = g_bytes_new(impl_->icon.rgba.data(), impl_->icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, manifest::Icon::kWidth,
                                              manifest::Icon::kHeight, manifest::Icon::kWidth * 4);
    // The window and the pixbuf keep their own references to what they use, so the local
    // references are dropped right after.
    gtk_window_set_icon(w->gtk, pb);
    g_object_unref(pb);
    g_bytes_unref(px);
  }
  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(w->view));

  // The close request is reported to the observer and then to the handler. Returning FALSE always
  // lets GTK go on to destroy the window, so neither can veto the close here.
  w->handlers.push_back(g_signal_connect(gw, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                                           auto* win = static_cast<Window*>(data);
                                           auto* impl = win->shell->impl_.get();
                                           if (impl->observer) impl->observer->window_event(win->label, WindowEvent::CloseRequested);
                                           if (impl->window_event_handler) impl->window_event_handler(*win, WindowEvent::CloseRequested);
                                           return FALSE;  // the default: destroy the window
                                         }),
                                         w));
  w->handlers.push_back(g_signal_connect(gw, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                           auto* win = static_cast<Window*>(data);
                                           Shell* shell = win->shell;
                                           auto* impl = shell->impl_.get();
                                           // Drop our handlers first: nothing may reach this window afterwards.
                                           g_signal_handler_disconnect(win->content, win->handlers[0]);
                                           g_signal_handler_disconnect(win->content, win->handlers[1]);
                                           g_signal_handler_disconnect(win->view, win->handlers[2]);
                                           g_signal_handler_disconnect(win->view, win->handlers[3]);
                                           webkit_user_content_manager_unregister_script_message_handler(win->content, kMessageHandler);
                                           webkit_user_content_manager_unregister_script_message_handler(win->content, kLeaveHandler);
                                           impl->page_gone(*win);
                                           // `owned` keeps the Window alive until this handler
                                           // returns, because `win` is still used after the map
                                           // entry is erased.
                                           auto owned = std::move(impl->windows[win->id]);
                                           impl->windows.erase(win->id);
                                           impl->delivery->forget(win->id);
                                           // The page's line goes with the window.
                                           if (PageLine* line = impl->line_of(win->id)) impl->lines->end(line);
                                           impl->web_process_ends.erase(win->id);
                                           for (const auto& fn : impl->destroyed_listeners) fn(win->label);
                                           if (impl->observer) impl->observer->window_event(win->label, WindowEvent::Destroyed);
                                           if (impl->window_event_handler) impl->window_event_handler(*win, WindowEvent::Destroyed);
                                           // This releases the content manager reference taken at
                                           // creation.
                                           g_object_unref(win->content);
                                         }),
                                         w));

  // A URL without "://" is taken as a path under our origin, with leading slashes stripped. For
  // example "/index.html" becomes kOrigin + "/index.html", and "" becomes kOrigin + "/".
  std::string url = def.url;
  if (url.find("://") == std::string::npos) {
    while (!url.empty() && url.front() == '/') url.erase(url.begin());
    url = std::string(kOrigin) + "/" + url;
  }
  webkit_web_view_load_uri(w->view, url.c_str());
  if (def.visible) gtk_widget_show_all(gw);
  // The window enters the map only after the load has been requested and the window shown.
  impl_->windows.emplace(w->id, std::move(owned));
  return w;
}

// This is a linear scan, and `create_window` keeps labels unique.
Window* Shell::find_window(std::string_view label) {
  for (auto& [id, w] : impl_->windows)
    if (w->label == label) return w.get();
  return nullptr;
}

std::vector<Window*> Shell::windows() {
  std::vector<Window*> out;
  for (auto& [id, w] : impl_->windows) out.push_back(w.get());
  return out;
}

// Showing, de-iconifying and presenting brings back a window that was hidden or minimized as well
// as one that is merely behind others.
void Shell::present(Window& w) {
  gtk_widget_show(GTK_WIDGET(w.gtk));
  gtk_window_deiconify(w.gtk);
  gtk_window_present(w.gtk);
  if (impl_->observer) impl_->observer->presented(w.label);
}

void Shell::add_window_destroyed_listener(std::function<void(const std::string& label)> fn) {
  impl_->destroyed_listeners.push_back(std::move(fn));
}

void Shell::add_page_gone_listener(std::function<void(const std::string& label, uint64_t page)> fn) {
  impl_->page_gone_listeners.push_back(std::move(fn));
}

// The channel must name this window and its current page. For example, "w2.5:9" on window 2 is
// refused once the window shows page 6. Listener ids come from one counter shared by all windows.
Result<uint64_t, std::string> Shell::add_page_listener(Window& w, std::string event, const Json& channel_arg) {
  if (!command::is_valid_event_name(event)) return Err(std::string("invalid event name"));
  if (!is_page_channel(channel_arg)) return Err("invalid type: " + JsonReader::describe(channel_arg) + ", expected a channel");
  auto ref = parse_channel_ref(channel_arg.begin()->get<std::string>());
  if (!ref || ref->window != w.id) return Err(std::string("the channel belongs to another page"));
  if (ref->page != w.page) return Err(std::string("the page that made the channel is gone"));
  uint64_t id = impl_->next_listener++;
  w.listeners.emplace(id, PageListener{std::move(event), std::move(ref->id)});
  return id;
}

bool Shell::remove_page_listener(Window& w, uint64_t id) { return w.listeners.erase(id) > 0; }

// A value that is not a string leaves `call` empty, so `handle_call` refuses it. The resolver
// factory answers through `reply` in the message's own JavaScript context.
void Shell::on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(value);
  std::optional<PageCall> call;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    call = read_page_call(raw ? raw : "", fileio::whole_file_limit());
    g_free(raw);
  }
  impl_->handle_call(w, std::move(call), nullptr, [&](const std::string& cmd, const std::string&, uint64_t page) {
    return webkit_resolver(*impl_->delivery, w, page, reply, ctx, cmd);
  });
}

void Shell::on_page_leaving(Window& w, const std::string& key, uint32_t hold) { impl_->page_leaving(w, key, hold); }

void Shell::Impl::handle_line_call(Window& w, PageLine& line, std::optional<PageCall> call) {
  // Passing `line` marks the call as ours, since only the extension can open a line.
  handle_call(w, std::move(call), &line, [&](const std::string& cmd, const std::string& id, uint64_t page) {
    return line_resolver(*delivery, w, page, id, cmd);
  });
}

// The checks run in this order: ownership of the page, well-formed JSON, token, page admission,
// and then the kind. Each refusal still answers the call, so the page's promise settles.
void Shell::Impl::handle_call(Window& w, std::optional<PageCall> page_call, PageLine* line, const MakeResolver& make) {
  std::optional<Json> parsed_msg;
  if (page_call) parsed_msg = std::move(page_call->msg);
  // The call's id on the page's line (calls through WebKit's transport have none).
  std::string call;
  if (parsed_msg) {
    auto i = parsed_msg->find("i");
    if (i != parsed_msg->end() && i->is_string()) call = i->get<std::string>();
  }
  // The answer goes to the page `page` (0: a page that has gone, which takes none).
  auto refuse = [&](const std::string& why, uint64_t page) {
    log::warn("[Vemro] Refused a page call in window {}: {}", w.label, why);
    if (observer) observer->refused(w.label, why);
    make("", call, page)->reject("refused: " + why);
  };
  // Only the top frame of our own page holds the token; a frame of another origin can reach the
  // message handler but not the token, and the native side sees only the top page's address. A
  // call on the page's line, or one with the token and the key of a page that has shown itself
  // ours, is from our page whatever address the window shows while a load is under way.
  const char* uri = webkit_web_view_get_uri(w.view);
  auto t = parsed_msg ? parsed_msg->find("t") : Json::iterator();
  auto p = parsed_msg ? parsed_msg->find("p") : Json::iterator();
  const bool signed_call = parsed_msg && t != parsed_msg->end() && t->is_string() &&
                           tokens_equal(t->get_ref<const std::string&>(), w.token);
  const bool known = signed_call && w.page_own && p != parsed_msg->end() && p->is_string() &&
                     p->get_ref<const std::string&>() == w.page_key;
  bool own = line || known || (uri && is_own_origin(uri));
  // Not ours: a call naming a command gets the same ACL text a grant check gives, so it cannot
  // tell these two refusals apart.
  if (!own) {
    // A page of another origin matches no grant: its call is refused as the grant check refuses.
    std::optional<std::string> called;
    if (parsed_msg) {
      auto c = parsed_msg->find("c");
      if (c != parsed_msg->end() && c->is_string()) called = c->get<std::string>();
    }
    if (called) {
      const std::string& cmd = *called;
      log::warn("[Vemro] Refused a page call in window {}: the page is not the application's own", w.label);
      if (observer) observer->refused(w.label, "the page is not the application's own");
      return make(cmd, call, w.page)->reject("Command " + cmd + " not allowed by ACL");
    }
    return refuse("the page is not the application's own", w.page);
  }
  if (!parsed_msg) return refuse("malformed message", w.page);
  Json& msg = *parsed_msg;
  if (!signed_call) return refuse("the call does not carry the page's token", w.page);
  // The page that made the call: the page shown, or one shown from now on; a call of a page this
  // window showed before runs nothing, and its answer goes to that page, which takes none.
  if (p == msg.end() || !p->is_string() || !admit(w, p->get_ref<const std::string&>(), line))
    return refuse("the page that made the call has been left", 0);
  // From here on, a signed call with this page's key counts as ours even while a load shows
  // another address.
  w.page_own = true;
  const uint64_t page = w.page;
  auto k = msg.find("k");
  std::string kind = (k != msg.end() && k->is_string()) ? k->get<std::string>() : "";
  if (kind == "page") return make(kind, call, page)->resolve("null");

  if (kind == "listen" || kind == "unlisten") {
    auto e = msg.find("e");
    auto resolver = make(kind, call, page);
    if (e == msg.end() || !e->is_string() || !command::is_valid_event_name(e->get_ref<const std::string&>()))
      return resolver->reject("invalid event name");
    if (kind == "listen")
      w.subscriptions.insert(e->get<std::string>());
    else
      w.subscriptions.erase(e->get<std::string>());
    return resolver->resolve("null");
  }
  if (kind != "invoke") return refuse("malformed message", w.page);

  auto c = msg.find("c");
  std::string cmd = (c != msg.end() && c->is_string()) ? c->get<std::string>() : "";
  auto resolver = make(cmd, call, page);
  Json args = Json::object();
  // A missing or null `a` becomes an empty object; any other non-object value fails the call.
  if (auto a = msg.find("a"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) return resolver->reject("invalid args for command " + cmd + ": expected an object");
    args = std::move(*a);
  }
  // An argument whose list the call's reader did not take (past the bound, or a long list of
  // bytes that stopped being one) fails the call, saying where.
  if (!page_call->bad_arg.empty()) {
    auto names = manifest::split_command_key(cmd);
    std::string name = names ? std::string(names->command) : cmd;
    return resolver->reject("invalid args `" + page_call->bad_arg + "` for command `" + name + "`: " + page_call->why);
  }
  for (auto& [key, v] : args.items()) {
    (void)key;
    // Only top-level argument values are rewritten. For example, in window 3 showing page 12,
    // {"__channel":"7"} becomes "w3.12:7".
    if (is_page_channel(v))
      v[kChannelKey] = "w" + std::to_string(w.id) + "." + std::to_string(w.page) + ":" +
                       v[kChannelKey].get<std::string>();
  }
  if (observer) observer->invoked(w.label, cmd);
  command::Invoke inv{cmd, std::move(args), resolver, w.label};
  bool handled = false;
  // A thrown exception is logged and rejects the call with its message. When there is no handler
  // or it returns false, the call is rejected as not found.
  try {
    handled = command_handler && command_handler(std::move(inv));
  } catch (const std::exception& e) {
    log::error("[Vemro] command {} failed: {}", cmd, e.what());
    resolver->reject("command " + cmd + " failed: " + e.what());
    return;
  }
  if (!handled) resolver->reject(app::command_not_found_text(cmd));
}

void Shell::emit(std::string_view event, std::string payload_json) {
  emit_charged(event, std::move(payload_json), nullptr);
}

void Shell::emit_charged(std::string_view event, std::string payload_json, command::Charge charge) {
  // An invalid name is only logged; the caller learns nothing.
  if (!command::is_valid_event_name(event)) {
    log::warn("[Vemro] Dropped an event with an invalid name");
    return;
  }
  Outgoing o{Outgoing::All, "", std::string(event), std::move(payload_json)};
  o.charge = std::move(charge);
  impl_->delivery->enqueue(std::move(o));
}

void Shell::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
  if (!command::is_valid_event_name(event)) {
    log::warn("[Vemro] Dropped an event with an invalid name");
    return;
  }
  // The label is not checked here, and this path carries no charge.
  impl_->delivery->enqueue(Outgoing{Outgoing::Label, std::string(window_label), std::string(event), std::move(payload_json)});
}

void Shell::send_channel(uint64_t window_id, uint64_t page, std::string channel_id, std::string json_text,
                         command::Charge charge) {
  Outgoing o{Outgoing::Channel, "", std::move(channel_id), std::move(json_text), window_id, page};
  o.charge = std::move(charge);
  impl_->delivery->enqueue(std::move(o));
}

uint64_t Shell::delivery_batches() const { return impl_->delivery->batches(); }
uint64_t Shell::delivered_messages() const { return impl_->delivery->messages(); }
int64_t Shell::delivery_buffers_held() const { return PageDelivery::buffers_held(); }
size_t Shell::replies_waiting_for_room() const { return impl_->delivery->reply_budget()->admissions_waiting(); }
// This counts the windows that currently have a line bound through the hello handler.
size_t Shell::open_page_lines() const { return impl_->window_lines.size(); }
std::string Shell::page_line_name() const { return impl_->lines ? impl_->lines->socket_name() : std::string(); }

void Shell::end_page_line(Window& w) {
  // Does nothing when the window has no line.
  if (PageLine* line = impl_->line_of(w.id)) impl_->lines->end(line);
}

Result<std::string, std::string> Shell::app_data_dir() const { return command::resolve_app_data_dir(); }

// Unlike `add_page_listener`, no window or page is checked here: any well-formed reference yields
// a channel.
Result<std::shared_ptr<command::Channel>, std::string> Shell::channel_from_arg(const Json& arg) {
  if (is_page_channel(arg)) {
    if (auto ref = parse_channel_ref(arg.begin()->get<std::string>()))
      return std::shared_ptr<command::Channel>(std::make_shared<PageChannel>(this, std::move(*ref)));
  }
  return Err(std::string("invalid type: ") + JsonReader::describe(arg) + ", expected a channel");
}

asio::thread_pool& Shell::pool() { return *impl_->pool; }

bool Shell::has_window(std::string_view label) { return find_window(label) != nullptr; }

Result<void, std::string> Shell::evaluate_script(std::string_view label, std::string script) {
  Window* w = find_window(label);
  if (!w) return Err("no window labelled `" + std::string(label) + "`");
  // No callback is given, so the script's result or error is not reported. The only failure
  // returned is a missing window.
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<void, std::string> Shell::add_document_start_script(std::string_view label, std::string script) {
  Window* w = find_window(label);
  if (!w) return Err("no window labelled `" + std::string(label) + "`");
  // Added to the window's content manager, so it runs in the top frame from the next document
  // start on, not on the page already shown.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, us);
  webkit_user_script_unref(us);
  return {};
}

}  // namespace vemro::shell
