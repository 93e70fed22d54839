/*
 * Routes a page's plugin calls through an access-checked dispatcher and installs the window,
 * webview, event, dialog and clipboard commands it can reach. PluginHost's constructor fills the
 * registry and ties the handle store to the lifetimes of pages and windows; command_handler then
 * splits each incoming invoke between the dispatcher and the application's own commands. Window
 * commands find a Window by label and report sizes and positions multiplied by the GTK scale
 * factor. Closing and destroying pass a check reserved for the window that ends the application
 * and run from an idle callback. Dialog commands keep the call's resolver in a heap job tied to
 * the dialog and settle it from the dialog's response signal.
 */
#include "shell/plugin_host.hpp"

#include <cmath>

#include "core/log.hpp"
#include "shell/assets.hpp"
#include "shell/plugins/window_options.hpp"

namespace vemro::shell {

using plugins::answer_now;
using plugins::PluginCall;
using plugins::PluginRegistry;

// env_ is given resources_, the same handle store the page-gone and window-destroyed listeners
// below clear, so handles opened through plugins are released by those lifetimes rather than by
// the calls themselves.
PluginHost::PluginHost(Shell& shell, const manifest::AppManifest& manifest, plugins::ProcessControl& process,
                       plugins::Launcher launcher)
    : shell_(shell),
      env_{shell, manifest, resources_, process, std::move(launcher)},
      dispatcher_(manifest.grant_table, registry_, shell) {
  // Every install runs before the host serves any call, so the registry is complete by the time
  // command_handler's dispatcher looks a key up; the window plug-in also gets the dispatcher's
  // authority for its close check.
  plugins::install_display_free_plugins(registry_, env_);
  install_window_plugin(registry_, shell, dispatcher_.authority());
  install_webview_plugin(registry_, shell);
  install_event_listen(registry_, shell);
  install_dialog_plugin(registry_, shell);
  install_clipboard_plugin(registry_, shell);
  // A page's handles go with it, and a window's with the window.
  shell.add_page_gone_listener([this](const std::string& label, uint64_t page) { resources_.end_page(label, page); });
  shell.add_window_destroyed_listener([this](const std::string& label) { resources_.close_all(label); });
}

namespace {

// The calling page as the access check sees it.
plugins::CallOrigin origin_of(Shell& shell, const std::string& label) {
  // When no window has the label, the origin carries only the labels: an empty URL, not own page
  // and the default page number, which the access check then judges on its own.
  plugins::CallOrigin origin;
  origin.window_label = label;
  origin.webview_label = label;  // one webview per window, under the window's label
  if (Window* w = shell.find_window(label)) {
    const char* uri = webkit_web_view_get_uri(w->view);
    origin.page_url = uri ? uri : "";
    // The page counts as the application's own when the window says so or when its current URI is
    // of the application's own origin; a null URI is never own by the second test.
    origin.own_page = w->page_own || (uri && is_own_origin(uri));
    origin.page = w->page;
  }
  return origin;
}

}  // namespace

Shell::CommandHandler PluginHost::command_handler(Shell::CommandHandler app_commands) {
  // Returning true tells the shell the invoke was taken; plugin commands are always taken here,
  // because the dispatcher answers them itself, including its refusals.
  return [this, app_commands = std::move(app_commands)](command::Invoke inv) -> bool {
    // A non-plugin command goes to the application's handler when there is one; with none, false
    // reports it as unhandled.
    if (!plugins::is_plugin_command(inv.cmd)) return app_commands ? app_commands(std::move(inv)) : false;
    plugins::CallOrigin origin = origin_of(shell_, inv.window_label);
    dispatcher_.dispatch(std::move(inv), origin);
    return true;
  };
}

namespace {

// The window a call addresses: `label` when given, else the calling window.
Result<Window*, std::string> target_window(Shell& shell, const PluginCall& call, const command::Args& args) {
  // An absent `label` addresses the calling window, so a page can drive itself without knowing its
  // own label.
  std::string label = args.opt_str("label").value_or(call.window_label);
  Window* w = shell.find_window(label);
  if (!w) return Err("no window labelled `" + label + "`");
  return w;
}

using WindowFn = std::function<command::CommandResult(Window& w, const command::Args& args)>;

// A command on one window, answered on the main thread.
plugins::PluginHandler on_window(Shell& shell, WindowFn fn) {
  // The Window pointer is looked up anew for every call, so a window destroyed between calls
  // yields the "no window labelled" error rather than a stale pointer.
  return answer_now([&shell, fn = std::move(fn)](PluginCall& call, const command::Args& args) -> command::CommandResult {
    auto w = target_window(shell, call, args);
    if (!w.ok()) return Err(w.error());
    return fn(*w.value(), args);
  });
}

// Answers with the JSON literal true or false.
command::CommandResult boolean(bool v) { return command::json_text(Json(v)); }

// GTK's integer scale factor, used below to turn logical pixels into physical ones: at scale 2 a
// 800x600 window reports 1600x1200.
int scale_of(Window& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk)); }

command::CommandResult position(int x, int y) {
  JsonWriter j;
  j.begin_object().key("x").i64(x).key("y").i64(y).end_object();
  return command::JsonText{j.take()};
}

command::CommandResult size(int width, int height) {
  JsonWriter j;
  j.begin_object().key("width").i64(width).key("height").i64(height).end_object();
  return command::JsonText{j.take()};
}

// An unrealized window has no GdkWindow and reports no state bits, so state-based queries read
// false until it is shown.
GdkWindowState window_state(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk));
  return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// The window's frame on the screen, in logical pixels.
GdkRectangle frame_of(Window& w) {
  // With a GdkWindow the rectangle includes the decorations; before realization it falls back to
  // the window's own position and size, which leave them out.
  GdkRectangle r{};
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk))) {
    gdk_window_get_frame_extents(gw, &r);
  } else {
    gtk_window_get_position(w.gtk, &r.x, &r.y);
    gtk_window_get_size(w.gtk, &r.width, &r.height);
  }
  return r;
}

// Both rectangles are scaled by the monitor's factor, so at scale 2 a monitor at x 1920 of width
// 1920 reports x 3840 and width 3840.
void write_rect(JsonWriter& j, const GdkRectangle& r, int scale) {
  j.key("position").begin_object().key("x").i64(r.x * scale).key("y").i64(r.y * scale).end_object();
  j.key("size").begin_object().key("width").i64(r.width * scale).key("height").i64(r.height * scale).end_object();
}

void write_monitor(JsonWriter& j, GdkMonitor* m) {
  // A missing monitor writes JSON null in place of an object, which is what primary_monitor and
  // current_monitor answer when GDK has none.
  if (!m) {
    j.null();
    return;
  }
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  j.begin_object();
  j.key("name");
  // The monitor's model string stands as its name; a monitor with no model gets a null name.
  if (model)
    j.string(model);
  else
    j.null();
  write_rect(j, geo, scale);
  j.key("scaleFactor").f64(scale);
  // The work area is nested as its own object holding position and size, while the full geometry's
  // position and size sit at the monitor object's top level.
  j.key("workArea").begin_object();
  write_rect(j, work, scale);
  j.end_object();
  j.end_object();
}

command::CommandResult monitor(GdkMonitor* m) {
  JsonWriter j;
  write_monitor(j, m);
  return command::JsonText{j.take()};
}

GdkMonitor* monitor_of(Window& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk));
  // A realized window is matched to the monitor it is on; otherwise the primary monitor, and
  // failing that the display's first monitor, which may itself be null.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk))) return gdk_display_get_monitor_at_window(display, gw);
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  return m ? m : gdk_display_get_monitor(display, 0);
}

// Runs after the current call has been answered: closing or destroying a window from inside
// its own page's message must not pull the web view away under WebKit's feet.
void later(Shell& shell, std::string label, std::function<void(Window&)> fn) {
  // Only the label is kept, not the Window pointer, so a window that has gone before the idle
  // callback runs is simply skipped.
  struct Job {
    Shell* shell;
    std::string label;
    std::function<void(Window&)> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // The unique_ptr frees the job on every path, including when the window is no longer
        // found; no destroy notify is needed because the source always runs once.
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        if (Window* w = job->shell->find_window(job->label)) job->fn(*w);
        return G_SOURCE_REMOVE;
      },
      new Job{&shell, std::move(label), std::move(fn)}, nullptr);
}

command::CommandResult create_window(Shell& shell, const command::Args& args) {
  auto def = plugins::window_definition_from_json(args.json("options"));
  // args.fail does not return, so def.value() is reached only with a valid definition.
  if (!def.ok()) args.fail("options", def.error());
  auto w = shell.create_window(def.value());
  if (!w.ok()) return Err(w.error());
  // A window made successfully answers null; the page learns of it by its label, not from this
  // reply.
  return command::json_null();
}

// The window whose destruction ends the application, and the grant that may end it.
constexpr std::string_view kEndsTheApplication = "main";
constexpr std::string_view kExitKey = "plugin:process|exit";

// Closing or destroying "main" ends the application, so it is reserved to what may end it: the
// page of "main" itself, or a window granted the process plug-in's exit. Other windows get the
// grant refusal of the command they called.
Result<void, std::string> may_close(Shell& shell, const plugins::AccessAuthority& authority, const PluginCall& call,
                                    const Window& target) {
  // Any window other than "main" may be closed by anyone who reaches this command, and "main" may
  // always close itself.
  if (target.label != kEndsTheApplication || call.window_label == kEndsTheApplication) return {};
  // The exit grant is tested with the caller's own origin, exactly as a call to the process
  // plug-in's exit would be.
  if (authority.test(kExitKey, origin_of(shell, call.window_label)).ok()) return {};
  // The refusal reuses the grant refusal text of the command called, so a page sees the same
  // message it would get without the window grant.
  return Err(plugins::not_allowed_text(call.key));
}

// A command that closes or destroys a window (the caller's, or `label`), once the check above
// lets it; the act itself runs after the call has been answered.
plugins::PluginHandler closing_window(Shell& shell, const plugins::AccessAuthority& authority,
                                      std::function<void(Window&)> act) {
  return answer_now([&shell, &authority, act = std::move(act)](PluginCall& call,
                                                                const command::Args& args) -> command::CommandResult {
    // Both the target lookup and the check run inside the call, so a refused or unknown target is
    // answered as an error before anything is scheduled.
    auto w = target_window(shell, call, args);
    if (!w.ok()) return Err(w.error());
    if (auto allowed = may_close(shell, authority, call, *w.value()); !allowed.ok()) {
      log::warn("[Vemro] Refused {} of window {} from window {}", call.key, w.value()->label, call.window_label);
      return Err(allowed.error());
    }
    // The act is deferred by label, so the call is answered null first and the window is closed or
    // destroyed only on a later turn of the main loop.
    later(shell, w.value()->label, act);
    return command::json_null();
  });
}

}  // namespace

// The raw pointers let the answer_now lambdas capture the shell and authority by value; both must
// outlive the registry.
void install_window_plugin(PluginRegistry& registry, Shell& shell, const plugins::AccessAuthority& authority) {
  Shell* sh = &shell;
  const plugins::AccessAuthority* auth = &authority;
  registry.add("plugin:window|create", answer_now([sh](PluginCall&, const command::Args& args) {
                 return create_window(*sh, args);
               }));
  registry.add("plugin:window|get_all_windows", answer_now([sh](PluginCall&, const command::Args&) -> command::CommandResult {
                 Json labels = Json::array();
                 // Every window's label in the order the shell lists them.
                 for (Window* w : sh->windows()) labels.push_back(w->label);
                 return command::json_text(labels);
               }));
  // As if the user closed it: the close request, then the destruction.
  registry.add("plugin:window|close", closing_window(shell, *auth, [](Window& win) { gtk_window_close(win.gtk); }));
  registry.add("plugin:window|destroy",
               closing_window(shell, *auth, [](Window& win) { gtk_widget_destroy(GTK_WIDGET(win.gtk)); }));
  registry.add("plugin:window|show", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 gtk_widget_show(GTK_WIDGET(w.gtk));
                 return command::json_null();
               }));
  registry.add("plugin:window|hide", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 gtk_widget_hide(GTK_WIDGET(w.gtk));
                 return command::json_null();
               }));
  registry.add("plugin:window|set_focus", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 gtk_window_present(w.gtk);
                 return command::json_null();
               }));
  registry.add("plugin:window|unminimize", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 gtk_window_deiconify(w.gtk);
                 return command::json_null();
               }));
  registry.add("plugin:window|center", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 // With no monitor the work area stays zero, and the window is centred on the
                 // screen origin instead.
                 GdkRectangle work{};
                 if (GdkMonitor* m = monitor_of(w)) gdk_monitor_get_workarea(m, &work);
                 int width = 0, height = 0;
                 gtk_window_get_size(w.gtk, &width, &height);
                 // Example: work area x 0 width 1920 and window width 800 moves it to x 560; these
                 // are logical pixels, not the scaled ones the size queries report.
                 gtk_window_move(w.gtk, work.x + (work.width - width) / 2, work.y + (work.height - height) / 2);
                 return command::json_null();
               }));
  registry.add("plugin:window|internal_toggle_maximize",
               on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 // A maximized window is always restored; an unmaximized one is maximized only
                 // when its definition allows it and it is resizable, and otherwise the call does
                 // nothing and still answers null.
                 if (gtk_window_is_maximized(w.gtk))
                   gtk_window_unmaximize(w.gtk);
                 else if (w.definition.maximizable && gtk_window_get_resizable(w.gtk))
                   gtk_window_maximize(w.gtk);
                 return command::json_null();
               }));
  registry.add("plugin:window|set_size", on_window(shell, [](Window& w, const command::Args& args) -> command::CommandResult {
                 uint32_t width = args.u32("width"), height = args.u32("height");
                 // Zero and anything above 1 << 20 (1048576) are refused before the values are
                 // narrowed to int for GTK.
                 if (width == 0 || height == 0 || width > (1u << 20) || height > (1u << 20))
                   return Err(std::string("a window size is between 1 and 1048576 pixels"));
                 // The requested size goes to gtk_window_resize unscaled.
                 gtk_window_resize(w.gtk, static_cast<int>(width), static_cast<int>(height));
                 return command::json_null();
               }));
  registry.add("plugin:window|set_title", on_window(shell, [](Window& w, const command::Args& args) -> command::CommandResult {
                 gtk_window_set_title(w.gtk, args.str("title").c_str());
                 return command::json_null();
               }));
  registry.add("plugin:window|title", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 const char* t = gtk_window_get_title(w.gtk);
                 // An unset title answers the empty string rather than null.
                 return command::json_text(Json(t ? t : ""));
               }));
  registry.add("plugin:window|inner_size", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 int width = 0, height = 0;
                 gtk_window_get_size(w.gtk, &width, &height);
                 // gtk_window_get_size gives the content size without decorations, unlike
                 // outer_size's frame extents.
                 return size(width * scale_of(w), height * scale_of(w));
               }));
  registry.add("plugin:window|outer_size", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 GdkRectangle r = frame_of(w);
                 return size(r.width * scale_of(w), r.height * scale_of(w));
               }));
  registry.add("plugin:window|inner_position", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 int x = 0, y = 0;
                 // A realized window reports its client area's screen origin; before realization
                 // the toplevel's position stands in.
                 if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk)))
                   gdk_window_get_origin(gw, &x, &y);
                 else
                   gtk_window_get_position(w.gtk, &x, &y);
                 return position(x * scale_of(w), y * scale_of(w));
               }));
  registry.add("plugin:window|outer_position", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 GdkRectangle r = frame_of(w);
                 return position(r.x * scale_of(w), r.y * scale_of(w));
               }));
  registry.add("plugin:window|scale_factor", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 JsonWriter j;
                 // Written with f64 so the page receives a number like 2.0 from the integer
                 // factor.
                 j.f64(scale_of(w));
                 return command::JsonText{j.take()};
               }));
  registry.add("plugin:window|theme", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.gtk));
                 gboolean prefer_dark = FALSE;
                 gchar* name = nullptr;
                 g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
                 std::string theme = name ? name : "";
                 g_free(name);
                 // Dark when GTK prefers a dark theme or the theme name ends with "-dark" or
                 // ":dark": "Adwaita-dark" gives dark, "Adwaita" gives light; names shorter than
                 // five characters are only tested by the preference.
                 bool dark = prefer_dark || (theme.size() >= 5 && (theme.compare(theme.size() - 5, 5, "-dark") == 0 ||
                                                                    theme.compare(theme.size() - 5, 5, ":dark") == 0));
                 return command::json_text(Json(dark ? "dark" : "light"));
               }));

  // A table of yes-or-no queries, each registered below as a window command whose answer is the
  // predicate's result.
  struct Query {
    const char* key;
    std::function<bool(Window&)> fn;
  };
  // is_always_on_top is also true when the definition asked for it, even if the window manager has
  // not reported the state yet.
  const Query queries[] = {
      {"plugin:window|is_always_on_top", [](Window& w) { return (window_state(w) & GDK_WINDOW_STATE_ABOVE) != 0 || w.definition.always_on_top; }},
      {"plugin:window|is_closable", [](Window& w) { return gtk_window_get_deletable(w.gtk) != FALSE; }},
      {"plugin:window|is_decorated", [](Window& w) { return gtk_window_get_decorated(w.gtk) != FALSE; }},
      {"plugin:window|is_enabled", [](Window& w) { return gtk_widget_get_sensitive(GTK_WIDGET(w.gtk)) != FALSE; }},
      {"plugin:window|is_focused", [](Window& w) { return gtk_window_has_toplevel_focus(w.gtk) != FALSE; }},
      {"plugin:window|is_fullscreen", [](Window& w) { return (window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
      {"plugin:window|is_maximizable", [](Window& w) { return w.definition.maximizable && gtk_window_get_resizable(w.gtk); }},
      {"plugin:window|is_maximized", [](Window& w) { return gtk_window_is_maximized(w.gtk) != FALSE; }},
      {"plugin:window|is_minimizable", [](Window& w) { return w.definition.minimizable; }},
      {"plugin:window|is_minimized", [](Window& w) { return (window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
      {"plugin:window|is_resizable", [](Window& w) { return gtk_window_get_resizable(w.gtk) != FALSE; }},
      {"plugin:window|is_visible", [](Window& w) { return gtk_widget_get_visible(GTK_WIDGET(w.gtk)) != FALSE; }},
  };
  for (const auto& q : queries) {
    // Each handler copies its own predicate out of the table, so the array may end with this
    // function.
    registry.add(q.key, on_window(shell, [fn = q.fn](Window& w, const command::Args&) { return boolean(fn(w)); }));
  }

  registry.add("plugin:window|available_monitors", answer_now([](PluginCall&, const command::Args&) -> command::CommandResult {
                 GdkDisplay* display = gdk_display_get_default();
                 JsonWriter j;
                 j.begin_array();
                 // No default display gives an empty list rather than an error.
                 for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
                   write_monitor(j, gdk_display_get_monitor(display, i));
                 j.end_array();
                 return command::JsonText{j.take()};
               }));
  registry.add("plugin:window|primary_monitor", answer_now([](PluginCall&, const command::Args&) -> command::CommandResult {
                 GdkDisplay* display = gdk_display_get_default();
                 return monitor(display ? gdk_display_get_primary_monitor(display) : nullptr);
               }));
  registry.add("plugin:window|current_monitor",
               on_window(shell, [](Window& w, const command::Args&) { return monitor(monitor_of(w)); }));
  registry.add("plugin:window|monitor_from_point", answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 // The point is in physical pixels, compared against each monitor's geometry
                 // scaled by its factor: a scale-2 monitor at 0,0 of 1280x800 logical covers x 0
                 // to 2559.
                 double x = args.record<double>("x"), y = args.record<double>("y");
                 GdkDisplay* display = gdk_display_get_default();
                 for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
                   GdkMonitor* m = gdk_display_get_monitor(display, i);
                   GdkRectangle g{};
                   gdk_monitor_get_geometry(m, &g);
                   int s = gdk_monitor_get_scale_factor(m);
                   // The first monitor containing the point wins; right and bottom edges are
                   // exclusive, so a point on a shared edge belongs to the next monitor.
                   if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) return monitor(m);
                 }
                 // A point on no monitor answers null, not an error.
                 return command::json_null();
               }));
  registry.add("plugin:window|cursor_position", answer_now([](PluginCall&, const command::Args&) -> command::CommandResult {
                 GdkDisplay* display = gdk_display_get_default();
                 GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
                 GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                 if (!pointer) return Err(std::string("no pointer on this display"));
                 GdkScreen* screen = nullptr;
                 int x = 0, y = 0;
                 gdk_device_get_position(pointer, &screen, &x, &y);
                 // The pointer's logical position is scaled by its screen's root window factor, or
                 // by 1 when GDK names no screen.
                 int s = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
                 return position(x * s, y * s);
               }));
}

// Webviews share the window's label, one per window, so webview commands address windows directly.
void install_webview_plugin(PluginRegistry& registry, Shell& shell) {
  Shell* sh = &shell;
  // Creating a webview window takes the same options and path as plugin:window|create.
  registry.add("plugin:webview|create_webview_window", answer_now([sh](PluginCall&, const command::Args& args) {
                 return create_window(*sh, args);
               }));
  registry.add("plugin:webview|get_all_webviews", answer_now([sh](PluginCall&, const command::Args&) -> command::CommandResult {
                 JsonWriter j;
                 j.begin_array();
                 for (Window* w : sh->windows())
                   j.begin_object().key("label").string(w->label).key("windowLabel").string(w->label).end_object();
                 j.end_array();
                 return command::JsonText{j.take()};
               }));
  registry.add("plugin:webview|webview_position", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 GtkAllocation a{};
                 // The allocation is relative to the web view's parent widget, scaled to physical
                 // pixels like the window queries.
                 gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
                 return position(a.x * scale_of(w), a.y * scale_of(w));
               }));
  registry.add("plugin:webview|webview_size", on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 GtkAllocation a{};
                 gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
                 return size(a.width * scale_of(w), a.height * scale_of(w));
               }));
  registry.add("plugin:webview|internal_toggle_devtools",
               on_window(shell, [](Window& w, const command::Args&) -> command::CommandResult {
                 WebKitSettings* settings = webkit_web_view_get_settings(w.view);
                 // Developer extras are switched on first, since the inspector cannot be shown
                 // without them, and left on afterwards.
                 webkit_settings_set_enable_developer_extras(settings, TRUE);
                 WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
                 // The inspector having a web view is taken as it being open, so the command
                 // alternates between closing and showing it.
                 if (webkit_web_inspector_get_web_view(inspector))
                   webkit_web_inspector_close(inspector);
                 else
                   webkit_web_inspector_show(inspector);
                 return command::json_null();
               }));
}

void install_event_listen(PluginRegistry& registry, Shell& shell) {
  Shell* sh = &shell;
  // Listeners are always added to the calling window, never to a labelled one.
  registry.add("plugin:event|listen", answer_now([sh](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 std::string event = args.str("event");
                 Json handler = args.json("handler");
                 Window* w = sh->find_window(call.window_label);
                 if (!w) return Err("no window labelled `" + call.window_label + "`");
                 // A listener added successfully answers its numeric id, which the page passes
                 // back to unlisten.
                 auto id = sh->add_page_listener(*w, event, handler);
                 if (!id.ok()) {
                   // The failure is pinned on `event` when the name itself is invalid, and on
                   // `handler` otherwise; args.fail does not return, so id.value() is read only on
                   // success.
                   if (!command::is_valid_event_name(event)) args.fail("event", id.error());
                   args.fail("handler", id.error());
                 }
                 return command::json_text(Json(id.value()));
               }));
  registry.add("plugin:event|unlisten", answer_now([sh](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 uint64_t id = args.record<uint64_t>("eventId");
                 // Unlistening from a window that has gone answers null without error.
                 if (Window* w = sh->find_window(call.window_label)) sh->remove_page_listener(*w, id);
                 return command::json_null();
               }));
}

namespace {

// One open dialog and the page call it answers; freed with the dialog.
struct DialogJob {
  // The resolver is shared so the job keeps the call open while the dialog is up; a job freed
  // without answering drops it, and for the resolvers of page_replies that rejects the call.
  std::shared_ptr<command::Resolver> resolver;
  enum Kind { Message, Ask, Confirm, Open, Save } kind;
  bool multiple = false;
};

// Runs once per response; the dialog is destroyed at the end, which disconnects the handler and so
// frees the job through show_dialog's destroy notify.
void answer_dialog(GtkDialog* dialog, int response, DialogJob* job) {
  switch (job->kind) {
    case DialogJob::Message:
      // A message box answers null whichever way it was dismissed.
      job->resolver->resolve("null");
      break;
    case DialogJob::Ask:
      // Only the Yes button answers true; No, closing the box or pressing Escape answer false.
      job->resolver->resolve(response == GTK_RESPONSE_YES ? "true" : "false");
      break;
    case DialogJob::Confirm:
      job->resolver->resolve(response == GTK_RESPONSE_OK ? "true" : "false");
      break;
    case DialogJob::Open:
    case DialogJob::Save: {
      // Cancelling or closing a file dialog answers null, not an empty list.
      if (response != GTK_RESPONSE_ACCEPT) {
        job->resolver->resolve("null");
        break;
      }
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      Json paths = Json::array();
      for (GSList* f = files; f; f = f->next) {
        paths.push_back(static_cast<const char*>(f->data));
        // Each filename and the list itself are owned by the caller and freed here after being
        // copied into the JSON array.
        g_free(f->data);
      }
      g_slist_free(files);
      // A multiple-choice open answers an array even of one path; otherwise the first path, or
      // null if none came back.
      if (job->multiple)
        job->resolver->resolve(to_json_text(paths));
      else
        job->resolver->resolve(paths.empty() ? "null" : to_json_text(paths[0]));
      break;
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_dialog(GtkWidget* dialog, DialogJob* job) {
  // The unary plus turns the captureless lambda into the plain function pointer G_CALLBACK needs.
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                          answer_dialog(d, response, static_cast<DialogJob*>(p));
                        }),
                        job, [](gpointer p, GClosure*) { delete static_cast<DialogJob*>(p); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

GtkWindow* parent_of(Shell& shell, const PluginCall& call) {
  // A caller whose window has gone gets a dialog without a parent.
  Window* w = shell.find_window(call.window_label);
  return w ? w->gtk : nullptr;
}

GtkMessageType message_type(const command::Args& args) {
  // An absent kind means info; any other string fails the call, since args.fail does not return.
  auto kind = args.opt_str("kind").value_or("info");
  if (kind == "info") return GTK_MESSAGE_INFO;
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  args.fail("kind", "unknown variant `" + kind + "`, expected one of `info`, `warning`, `error`");
}

// message, ask and confirm: a message box with its buttons, answered when a button is chosen
// (closing it counts as the negative answer).
plugins::PluginHandler message_box(Shell& shell, DialogJob::Kind kind) {
  // The handler takes the call by value and answers it later through its resolver, not through
  // answer_now, because the answer waits on the user.
  return [&shell, kind](PluginCall call) {
    try {
      command::Args args = call.reader();
      std::string message = args.str("message");
      auto title = args.opt_str("title");
      GtkMessageType type = message_type(args);
      // The message goes through "%s" so that any percent signs in it are shown rather than read
      // as a format.
      GtkWidget* d = gtk_message_dialog_new(parent_of(shell, call),
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            type, GTK_BUTTONS_NONE, "%s", message.c_str());
      if (title) gtk_window_set_title(GTK_WINDOW(d), title->c_str());
      if (kind == DialogJob::Message) {
        // Button labels default to GTK mnemonic labels, where the underscore marks the access key.
        gtk_dialog_add_button(GTK_DIALOG(d), args.opt_str("okLabel").value_or("_OK").c_str(), GTK_RESPONSE_OK);
      } else if (kind == DialogJob::Ask) {
        gtk_dialog_add_button(GTK_DIALOG(d), args.opt_str("noLabel").value_or("_No").c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(d), args.opt_str("yesLabel").value_or("_Yes").c_str(), GTK_RESPONSE_YES);
      } else {
        gtk_dialog_add_button(GTK_DIALOG(d), args.opt_str("cancelLabel").value_or("_Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(d), args.opt_str("okLabel").value_or("_OK").c_str(), GTK_RESPONSE_OK);
      }
      // A plain message has no negative button, so only its answer of null is defined whatever is
      // pressed.
      show_dialog(d, new DialogJob{call.resolver, kind});
    } catch (const command::ArgError& e) {
      // Argument errors are raised before show_dialog, so a rejected call never leaves a dialog on
      // screen or a job behind.
      call.resolver->reject(e.message);
    }
  };
}

void add_filters(GtkFileChooser* chooser, const PluginCall& call, const command::Args& args) {
  // Filters are read from the call's raw JSON rather than through a typed getter; absent or null
  // means the chooser offers all files.
  auto it = call.args.find("filters");
  if (it == call.args.end() || it->is_null()) return;
  if (!it->is_array()) args.fail("filters", "invalid type: " + JsonReader::describe(*it) + ", expected a list of filters");
  for (const auto& f : *it) {
    auto name = f.is_object() ? f.find("name") : f.end();
    auto exts = f.is_object() ? f.find("extensions") : f.end();
    if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() || !exts->is_array())
      args.fail("filters", "each filter is {name, extensions}");
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
    for (const auto& e : *exts) {
      if (!e.is_string()) {
        // The filter is still floating and not yet added to the chooser, so it is sunk and
        // released here before the call fails.
        g_object_unref(g_object_ref_sink(filter));
        args.fail("filters", "an extension is a text");
      }
      std::string ext = e.get<std::string>();
      // "*" adds a pattern matching every file, not one for files ending in ".*".
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Either case of the extension.
      std::string lower = ext, upper = ext;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Example: "Png" adds "*.png" and "*.PNG"; "123" has no case, so only "*.123" is added.
      gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
      if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    // The chooser takes the filter; the first one added is the one shown selected.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

plugins::PluginHandler file_dialog(Shell& shell, DialogJob::Kind kind) {
  return [&shell, kind](PluginCall call) {
    try {
      command::Args args = call.reader();
      auto title = args.opt_str("title");
      auto default_path = args.opt_str("defaultPath");
      // Choosing a directory or several files is only possible for open; for save both stay false
      // whatever the page asks.
      bool directory = kind == DialogJob::Open && args.opt_bool("directory").value_or(false);
      bool multiple = kind == DialogJob::Open && args.opt_bool("multiple").value_or(false);
      GtkFileChooserAction action = kind == DialogJob::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory             ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
      const char* accept = kind == DialogJob::Save ? "_Save" : directory ? "_Select" : "_Open";
      GtkWidget* d = gtk_file_chooser_dialog_new(title ? title->c_str() : nullptr, parent_of(shell, call), action,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
      gtk_window_set_modal(GTK_WINDOW(d), TRUE);
      gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_select_multiple(chooser, multiple);
      // Making folders is allowed unless the page turns it off.
      gtk_file_chooser_set_create_folders(chooser, args.opt_bool("canCreateDirectories").value_or(true));
      if (kind == DialogJob::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      try {
        add_filters(chooser, call, args);
      } catch (...) {
        gtk_widget_destroy(d);
        throw;
      }
      if (default_path && !default_path->empty()) {
        const std::string& p = *default_path;
        // A path naming an existing directory opens the chooser there, for open and save alike.
        bool is_dir = g_file_test(p.c_str(), G_FILE_TEST_IS_DIR);
        if (is_dir) {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (kind == DialogJob::Save) {
          auto slash = p.rfind('/');
          // A slash at position 0 means the root: "/x.txt" sets folder "/" and name "x.txt";
          // "/home/a/x.txt" sets "/home/a" and "x.txt"; with no slash only the name is set.
          if (slash != std::string::npos) gtk_file_chooser_set_current_folder(chooser, p.substr(0, slash ? slash : 1).c_str());
          gtk_file_chooser_set_current_name(chooser, slash == std::string::npos ? p.c_str() : p.substr(slash + 1).c_str());
        } else {
          // For open, an existing file's path selects that file in its folder.
          gtk_file_chooser_set_filename(chooser, p.c_str());
        }
      }
      // multiple is kept in the job so the answer's shape, an array or a single path, matches what
      // was asked.
      show_dialog(d, new DialogJob{call.resolver, kind, multiple});
    } catch (const command::ArgError& e) {
      call.resolver->reject(e.message);
    }
  };
}

}  // namespace

void install_dialog_plugin(PluginRegistry& registry, Shell& shell) {
  registry.add("plugin:dialog|message", message_box(shell, DialogJob::Message));
  registry.add("plugin:dialog|ask", message_box(shell, DialogJob::Ask));
  registry.add("plugin:dialog|confirm", message_box(shell, DialogJob::Confirm));
  registry.add("plugin:dialog|open", file_dialog(shell, DialogJob::Open));
  registry.add("plugin:dialog|save", file_dialog(shell, DialogJob::Save));
}

void install_clipboard_plugin(PluginRegistry& registry, Shell&) {
  registry.add("plugin:clipboard-manager|write_text",
               answer_now([](PluginCall&, const command::Args& args) -> command::CommandResult {
                 std::string text = args.str("text");
                 GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                 // The length is passed so the text is taken by size rather than up to its first
                 // NUL.
                 gtk_clipboard_set_text(clipboard, text.data(), static_cast<int>(text.size()));
                 return command::json_null();
               }));
}

}  // namespace vemro::shell
