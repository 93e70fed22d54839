// Plug-in commands called from real pages in real windows (WebKit under a private Xvfb): the
// access check by window label and origin, then the commands themselves.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "plugin_window_fixture.hpp"

namespace vemro::shell {
namespace {

using namespace std::chrono_literals;
using vemro::testing::call_js;
using vemro::testing::spin_until;
using window_fixture::kPrelude;
using window_fixture::PluginWindow;

// Each label is paired with whether the page in it is expected to pass the grants of the interface
// windows. The table shows that "terminal", "terminal-", "terminal-2", "structure-" and
// "workflow-editor" pass, while "terminals", "structure" and the differently cased "Main" are
// refused. Only the exact label "main" gets the process exit and updater commands on top.
TEST_F(PluginWindow, GrantsFollowTheWindowLabel) {
  // The file the pages read and then try to remove. Every label is refused the removal, so the
  // file is still there when the test ends.
  std::string file = std::string(getenv("HOME")) + "/grants.txt";
  std::ofstream(file) << "granted";
  struct Label {
    const char* label;
    bool interface_window;
  };
  const Label labels[] = {{"main", true},      {"terminal-2", true}, {"workflow-editor", true},
                          {"terminal", true},  {"terminal-", true},  {"structure-", true},
                          {"terminals", false}, {"structure", false}, {"Main", false}};
  // All windows load at once.
  std::map<std::string, Window*> windows;
  // All nine windows are created before any is waited on, so their pages load side by side.
  for (const auto& l : labels) windows[l.label] = create(l.label);
  // Every label must have reported at least one finished load before any page is asked to run a
  // script.
  ASSERT_TRUE(spin_until([&] {
    for (const auto& l : labels)
      if (rec_.loaded[l.label] == 0) return false;
    return true;
  }, 60s));
  for (const auto& l : labels) {
    SCOPED_TRACE(l.label);
    std::string label = l.label;
    Window* w = windows[label];
    ASSERT_NE(w, nullptr);
    // Each command's outcome goes through r and is compared below against ok, err or acl. So one
    // refusal never hides the outcome of the commands after it in the same script.
    Json got = js(w, R"(
      return {
        version: await r(I.invoke('plugin:app|version')),
        read: await r(I.invoke('plugin:fs|read_text_file', { path: ')" + file + R"(' })),
        spawn: await r(I.invoke('plugin:shell|spawn', { program: 'sh', args: ['-c', 'true'] })),
        exit: await r(I.invoke('plugin:process|exit', { code: 0 })),
        update: await r(I.invoke('plugin:updater|check')),
        log: await r(I.invoke('plugin:log|log', { level: 3, message: 'from a page' })),
        remove: await r(I.invoke('plugin:fs|remove', { path: ')" + file + R"(' })),
        own: await r(I.invoke('get_opened_files')),
      };)");
    // "main" is the one label allowed the exit and updater commands. Every other label, interface
    // window or not, gets the ACL refusal for them.
    bool main = label == "main";
    EXPECT_EQ(got["version"], l.interface_window ? ok("1.4.14") : acl("plugin:app|version"));
    EXPECT_EQ(got["read"], l.interface_window ? ok("granted") : acl("plugin:fs|read_text_file"));
    // An interface window passes the ACL and is then stopped by the shell scope, which does not
    // allow sh. A window outside the grants is stopped by the ACL first. The two different errors
    // show which check refused.
    EXPECT_EQ(got["spawn"], l.interface_window ? err("program not allowed on the configured shell scope: sh")
                                               : acl("plugin:shell|spawn"));
    EXPECT_EQ(got["exit"], main ? ok(nullptr) : acl("plugin:process|exit"));
    EXPECT_EQ(got["update"], main ? ok("checked") : acl("plugin:updater|check"));
    // The log and remove commands are refused for every label, "main" included.
    EXPECT_EQ(got["log"], acl("plugin:log|log"));
    EXPECT_EQ(got["remove"], acl("plugin:fs|remove"));
    // The program's own commands are not held to the grants.
    EXPECT_EQ(got["own"], ok(Json::array()));
  }
  // Nine windows ask to exit, and only "main" is granted it, so the fake process records exactly
  // one call.
  EXPECT_EQ(process_.calls, std::vector<std::string>{"exit 0"});
  // The file still opens, because no page was allowed to remove it.
  std::ifstream in(file);
  EXPECT_TRUE(in.good());
}

// The window is labelled "main", which the previous test grants exit. Here the refusal can only
// come from the page's origin.
TEST_F(PluginWindow, PagesOfAnotherOriginAreRefused) {
  Window* w = open("main");
  ASSERT_NE(w, nullptr);
  // The window's own page was its first load, so the foreign HTML counts as the second. That is
  // why the wait is for at least 2 loads.
  webkit_web_view_load_html(w->view, "<html><body>foreign</body></html>", "http://127.0.0.1:9/");
  ASSERT_TRUE(spin_until([&] { return rec_.loaded["main"] >= 2; }));
  // The page posts straight to WebKit's message handler with a hand-built invoke message. It
  // cannot use the bridge, because the bridge object is not defined on this origin.
  auto r = call_js(w->view, R"(
    const h = window.webkit.messageHandlers.vemro;
    // Replies come back as JSON text, which the bridge would parse.
    const reply = JSON.parse(await h.postMessage(JSON.stringify({ t: 'x', k: 'invoke', c: 'plugin:process|exit', a: {} })));
    return { ipc: typeof window.__VEMRO_IPC__, reply };)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["ipc"], "undefined");
  // The refusal arrives as a reply with ok false, and the fake process records no call at all.
  EXPECT_EQ(r.value()["reply"]["ok"], false);
  EXPECT_EQ(r.value()["reply"]["error"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_TRUE(process_.calls.empty());
}

// Only term subscribes to "structure-saved", through a channel and plugin:event|listen. It also
// subscribes to "sync", which is used later as a marker.
TEST_F(PluginWindow, EventsBetweenPages) {
  Window* main = open("main");
  Window* term = open("terminal-2");
  ASSERT_TRUE(main && term);
  Json lid = js(term, R"(
    window.got = [];
    window.synced = 0;
    const ch = I.openChannel((m) => window.got.push(m));
    await I.listen('sync', () => { window.synced += 1; });
    window.lid = await I.invoke('plugin:event|listen', { event: 'structure-saved', handler: { __channel: ch } });
    return window.lid;)");
  ASSERT_TRUE(lid.is_number());
  // Of these emits, payloads {id:1} and 2 reach term. Payload 3 is sent to "main" only. The last
  // two calls fail their argument checks, on the event name and on a handler that is not a
  // channel.
  Json sent = js(main, R"(
    await I.invoke('plugin:event|emit', { event: 'structure-saved', payload: { id: 1 } });
    await I.invoke('plugin:event|emit_to', { target: 'terminal-2', event: 'structure-saved', payload: 2 });
    await I.invoke('plugin:event|emit_to', { target: 'main', event: 'structure-saved', payload: 3 });
    return [await r(I.invoke('plugin:event|emit', { event: 'bad name' })),
            await r(I.invoke('plugin:event|listen', { event: 'x', handler: 5 }))];)");
  EXPECT_EQ(sent[0]["err"], "invalid event name `bad name`: use letters, digits, '-', '/', ':' and '_'");
  EXPECT_EQ(sent[1]["err"], "invalid args `handler` for command `listen`: invalid type: integer `5`, expected a channel");
  shell_->emit("structure-saved", "4");  // native events reach the listener too
  // The messages expected are {id:1}, 2 and the native 4, three in all. Each arrives wrapped with
  // the event name and the id that listen returned.
  ASSERT_TRUE(spin_until([&] {
    auto n = call_js(term->view, "return window.got.length;");
    return n.ok() && n.value() == 3;
  }));
  Json expected = Json::array();
  for (const Json& p : {Json{{"id", 1}}, Json(2), Json(4)})
    expected.push_back(Json{{"event", "structure-saved"}, {"id", lid}, {"payload", p}});
  EXPECT_EQ(js(term, "return window.got;"), expected);

  js(term, "await I.invoke('plugin:event|unlisten', { event: 'structure-saved', eventId: window.lid }); return 0;");
  // "sync" is emitted after 5 as a marker. Once term has counted it, 5 would also have arrived had
  // the listener still been in place, so a count still at 3 shows the unlisten took effect.
  shell_->emit("structure-saved", "5");
  shell_->emit("sync", "null");
  ASSERT_TRUE(spin_until([&] {
    auto n = call_js(term->view, "return window.synced;");
    return n.ok() && n.value() == 1;
  }));
  EXPECT_EQ(js(term, "return window.got.length;"), 3);
}

TEST_F(PluginWindow, WindowsFromPages) {
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  // The window and webview commands share one namespace of labels. That is why creating a webview
  // window labelled "main" fails in the same way as creating "structure-1" twice.
  Json got = js(main, R"(
    const out = {};
    out.create = await r(I.invoke('plugin:window|create',
        { options: { label: 'structure-1', url: 'test.html', title: 'S1', width: 300, height: 200 } }));
    out.again = await r(I.invoke('plugin:window|create', { options: { label: 'structure-1' } }));
    out.webview = await r(I.invoke('plugin:webview|create_webview_window', { options: { label: 'main' } }));
    out.badLabel = await r(I.invoke('plugin:window|create', { options: { label: 'a b' } }));
    out.all = await I.invoke('plugin:window|get_all_windows');
    out.webviews = await I.invoke('plugin:webview|get_all_webviews');
    out.title = await I.invoke('plugin:window|title', { label: 'structure-1' });
    await I.invoke('plugin:window|set_title', { label: 'structure-1', title: 'Renamed' });
    out.renamed = await I.invoke('plugin:window|title', { label: 'structure-1' });
    out.mainTitle = await I.invoke('plugin:window|title');
    out.missing = await r(I.invoke('plugin:window|title', { label: 'nope' }));
    out.resizable = await I.invoke('plugin:window|is_resizable');
    out.decorated = await I.invoke('plugin:window|is_decorated');
    out.maximizable = await I.invoke('plugin:window|is_maximizable');
    out.fullscreen = await I.invoke('plugin:window|is_fullscreen');
    out.closable = await I.invoke('plugin:window|is_closable');
    await I.invoke('plugin:window|hide', { label: 'structure-1' });
    out.hidden = await I.invoke('plugin:window|is_visible', { label: 'structure-1' });
    await I.invoke('plugin:window|show', { label: 'structure-1' });
    out.shown = await I.invoke('plugin:window|is_visible', { label: 'structure-1' });
    out.scale = await I.invoke('plugin:window|scale_factor');
    out.monitors = (await I.invoke('plugin:window|available_monitors')).length;
    out.current = (await I.invoke('plugin:window|current_monitor')).size;
    out.theme = await I.invoke('plugin:window|theme');
    out.menu = await r(I.invoke('plugin:menu|new', {}));
    out.tray = await r(I.invoke('plugin:tray|set_tooltip', { tooltip: 'x' }));
    out.image = await r(I.invoke('plugin:image|from_bytes', { bytes: [] }));
    return out;)");
  EXPECT_EQ(got["create"], ok(nullptr));
  EXPECT_EQ(got["again"], err("a window labelled `structure-1` already exists"));
  EXPECT_EQ(got["webview"], err("a window labelled `main` already exists"));
  EXPECT_EQ(got["badLabel"]["err"],
            "invalid args `options` for command `create`: invalid window label `a b`: use letters, digits, '-', '/', ':' "
            "and '_'");
  // Only the two windows created are listed: "main", opened by the test, and "structure-1".
  EXPECT_EQ(got["all"], Json::parse(R"(["main","structure-1"])"));
  EXPECT_EQ(got["webviews"], Json::parse(R"([{"label":"main","windowLabel":"main"},
                                             {"label":"structure-1","windowLabel":"structure-1"}])"));
  EXPECT_EQ(got["title"], "S1");
  EXPECT_EQ(got["renamed"], "Renamed");
  // Without a label, the title command answers for the calling page's own window.
  EXPECT_EQ(got["mainTitle"], "Vemro test main");
  EXPECT_EQ(got["missing"], err("no window labelled `nope`"));
  EXPECT_EQ(got["resizable"], true);
  EXPECT_EQ(got["decorated"], true);
  EXPECT_EQ(got["maximizable"], true);
  EXPECT_EQ(got["fullscreen"], false);
  EXPECT_EQ(got["closable"], true);
  EXPECT_EQ(got["hidden"], false);
  EXPECT_EQ(got["shown"], true);
  EXPECT_EQ(got["scale"], 1.0);
  EXPECT_GE(got["monitors"].get<int>(), 1);
  // The size of the current monitor as the test's display reports it.
  EXPECT_EQ(got["current"], Json::parse(R"({"height":900,"width":1400})"));
  EXPECT_EQ(got["theme"], "light");
  // Menus, tray and images all give the same platform error.
  for (const char* k : {"menu", "tray", "image"}) EXPECT_EQ(got[k], err("not supported on this platform")) << k;

  // A size asked for arrives once the window system has applied it.
  js(main, "await I.invoke('plugin:window|set_size', { label: 'structure-1', width: 420, height: 310 }); return 0;");
  // The new size is applied by the window system later, so inner_size is polled until it reports
  // 420 by 310. The script is sent through call_js with kPrelude prepended by hand.
  EXPECT_TRUE(spin_until([&] {
    auto s = call_js(main->view, std::string(kPrelude) + "return await I.invoke('plugin:window|inner_size', { label: 'structure-1' });");
    return s.ok() && s.value() == Json::parse(R"({"width":420,"height":310})");
  }));

  // A page destroys its own window; its handles go with it.
  ASSERT_TRUE(spin_until([&] { return rec_.loaded["structure-1"] >= 1; }));
  Window* s1 = shell_->find_window("structure-1");
  ASSERT_NE(s1, nullptr);
  std::string log = std::string(getenv("HOME")) + "/handle.txt";
  // Opening a file registers one resource with the plugin host. The count of exactly 1 below ties
  // that resource to this window.
  Json rid = js(s1, "return await I.invoke('plugin:fs|open', { path: '" + log + "', write: true, create: true });");
  EXPECT_TRUE(rid.is_number());
  ASSERT_EQ(host_->resources().size(), 1u);
  // The window can be gone before the script's own result comes back, so that result is not
  // looked at.
  (void)call_js(s1->view, std::string(kPrelude) + "I.invoke('plugin:window|destroy'); return 0;");
  // Once the window is gone, the resources it opened are released with it, and the count drops
  // back to 0.
  EXPECT_TRUE(spin_until([&] { return shell_->find_window("structure-1") == nullptr; }));
  EXPECT_EQ(host_->resources().size(), 0u);

  // Closing is a close request, then the destruction.
  js(main, "await I.invoke('plugin:window|create', { options: { label: 'terminal-5', url: 'test.html' } }); return 0;");
  js(main, "await I.invoke('plugin:window|close', { label: 'terminal-5' }); return 0;");
  EXPECT_TRUE(spin_until([&] { return shell_->find_window("terminal-5") == nullptr; }));
  // A close gives close-requested followed by destroyed. A destroy, as done to structure-1, gives
  // destroyed without any close request.
  auto& ev = rec_.window_events;
  EXPECT_NE(std::find(ev.begin(), ev.end(), "terminal-5 close-requested"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "terminal-5 destroyed"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "structure-1 destroyed"), ev.end());
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "structure-1 close-requested"), ev.end());
}

// term may still query "main", but may neither close nor destroy it. "main" may do both, to
// another window and to itself.
TEST_F(PluginWindow, OnlyMainMayCloseOrDestroyMain) {
  Window* main = open("main");
  Window* term = open("terminal-2");
  ASSERT_TRUE(main && term);
  Json got = js(term, R"(
    return {
      close: await r(I.invoke('plugin:window|close', { label: 'main' })),
      destroy: await r(I.invoke('plugin:window|destroy', { label: 'main' })),
      hide: await r(I.invoke('plugin:window|is_visible', { label: 'main' })),
    };)");
  EXPECT_EQ(got["close"], acl("plugin:window|close"));
  EXPECT_EQ(got["destroy"], acl("plugin:window|destroy"));
  EXPECT_EQ(got["hide"], ok(true));  // other commands on "main" stay open to every window
  // Let any (wrongly) scheduled close run, then look.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  // "main" is still open and no close was ever requested for it.
  EXPECT_NE(shell_->find_window("main"), nullptr);
  auto& ev = rec_.window_events;
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "main close-requested"), ev.end());

  // "main" may close another window, and itself.
  js(main, "await I.invoke('plugin:window|close', { label: 'terminal-2' }); return 0;");
  EXPECT_TRUE(spin_until([&] { return shell_->find_window("terminal-2") == nullptr; }));
  (void)call_js(main->view, std::string(kPrelude) + "I.invoke('plugin:window|destroy'); return 0;");
  EXPECT_TRUE(spin_until([&] { return shell_->find_window("main") == nullptr; }));
}

// Each dialog command leaves its promise in window.answer. The test then finds the dialog among
// the toplevels, answers it through GTK, and reads the result.
TEST_F(PluginWindow, DialogsAnswerWithoutBlockingTheLoop) {
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  // The page asks; while the question is open, other calls are answered.
  js(main, R"(window.answer = I.invoke('plugin:dialog|ask', { message: 'Delete the structure?', title: 'Vemro',
                                                                  kind: 'warning' }); return 0;)");
  GtkWidget* d = nullptr;
  ASSERT_TRUE(spin_until([&] { return (d = find_toplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  // The dialog is modal over the window that asked, and carries the title the page gave.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), main->gtk);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Vemro");
  // This call is answered while the question is still open, which shows the loop is not blocked by
  // the dialog.
  EXPECT_EQ(js(main, "return await I.invoke('plugin:app|name');"), "Vemro");
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
  EXPECT_EQ(js(main, "return await window.answer;"), true);

  js(main, "window.answer = I.invoke('plugin:dialog|confirm', { message: 'Go on?' }); return 0;");
  ASSERT_TRUE(spin_until([&] { return (d = find_toplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  // Closing the dialog without a choice counts as false, just like a refusal.
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);  // closed without a choice
  EXPECT_EQ(js(main, "return await window.answer;"), false);

  js(main, "window.answer = I.invoke('plugin:dialog|message', { message: 'Saved.' }); return 0;");
  ASSERT_TRUE(spin_until([&] { return (d = find_toplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  // A message dialog resolves with no value, whatever button closes it.
  EXPECT_EQ(js(main, "return await window.answer;"), Json());
  EXPECT_EQ(js(main, "return (await r(I.invoke('plugin:dialog|message', { message: 'x', kind: 'loud' }))).err;"),
            "invalid args `kind` for command `message`: unknown variant `loud`, expected one of `info`, `warning`, `error`");

  // A file to save under a name the page proposes.
  std::string home = getenv("HOME");
  js(main, "window.answer = I.invoke('plugin:dialog|save', { defaultPath: '" + home +
               "/out.cif', filters: [{ name: 'CIF', extensions: ['cif'] }] }); return 0;");
  ASSERT_TRUE(spin_until([&] { return (d = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  // The proposed name may not be in the chooser at once, so the chooser's filename is polled. The
  // string GTK returns is freed on every try.
  EXPECT_TRUE(spin_until([&] {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    bool ready = f && std::string(f) == home + "/out.cif";
    g_free(f);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(js(main, "return await window.answer;"), home + "/out.cif");

  js(main, "window.answer = I.invoke('plugin:dialog|open', { multiple: true }); return 0;");
  ASSERT_TRUE(spin_until([&] { return (d = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  // Cancelling the open dialog resolves with no value, not with an error.
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(js(main, "return await window.answer;"), Json());
}

TEST_F(PluginWindow, ClipboardFilesNetworkAndDesktopFromAPage) {
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(js(main, "return await I.invoke('plugin:clipboard-manager|write_text', { text: 'Fe₂O₃ ✓' });"), Json());
  // The text is read back from the system clipboard, non-ASCII characters included.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(text, "Fe₂O₃ ✓");
  g_free(text);

  httplib::Server server;
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  // The server binds to any free loopback port. It then listens on its own thread, and the test
  // waits until it is running before the page fetches.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  std::string home = getenv("HOME");
  std::filesystem::create_directories(home + "/.secret");
  // fetch returns a resource id, and fetch_send the response head. fetch_read_body is then called
  // repeatedly, collecting byte pieces until it answers null.
  Json got = js(main, R"(
    const out = {};
    const rid = await I.invoke('plugin:http|fetch', { url: 'http://127.0.0.1:)" + std::to_string(port) + R"(/api/health' });
    const head = await I.invoke('plugin:http|fetch_send', { rid });
    const bytes = [];
    for (let piece; (piece = await I.invoke('plugin:http|fetch_read_body', { rid })) !== null;) bytes.push(...piece);
    out.status = head.status;
    out.body = new TextDecoder().decode(new Uint8Array(bytes));
    out.ftp = await r(I.invoke('plugin:http|fetch', { url: 'ftp://127.0.0.1/x' }));
    await I.invoke('plugin:fs|write_text_file', { path: ')" + home + R"(/page.txt', data: 'from the page' });
    out.read = await I.invoke('plugin:fs|read_text_file', { path: 'page.txt', baseDir: 'home' });
    out.hidden = await r(I.invoke('plugin:fs|write_text_file', { path: ')" + home + R"(/.secret/x', data: 'x' }));
    out.tel = await r(I.invoke('plugin:opener|open_url', { url: 'tel:+4930123' }));
    out.file = await r(I.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
    return out;)");
  // The server is stopped and its thread joined right after the page's script, before any
  // expectation is checked.
  server.stop();
  t.join();
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["body"], "{\"status\":\"ok\"}");
  EXPECT_EQ(got["ftp"], err("url not allowed on the configured scope: ftp://127.0.0.1/x"));
  EXPECT_EQ(got["read"], "from the page");
  // A write into a hidden folder under the home folder is refused with a forbidden path error.
  EXPECT_EQ(got["hidden"], err("forbidden path: " + home + "/.secret/x"));
  EXPECT_EQ(got["tel"], ok(nullptr));
  EXPECT_EQ(got["file"], err("Not allowed to open url file:///etc/passwd"));
  // Of the two URLs, only tel: was allowed, and it is the only one the launcher recorded.
  EXPECT_EQ(launched_, std::vector<std::string>{"tel:+4930123"});
}

// A home folder that is a link into a hidden folder, in place before the plug-ins are built (they
// take the home folder then).
class PluginWindowLinkedHome : public PluginWindow {
 protected:
  // mkdtemp gives each run its own folder. The home folder is "hl", a relative link to .hid/home3,
  // so the real home lies inside a hidden folder.
  void SetUp() override {
    char tmpl[] = "/tmp/vemro-fs-page-XXXXXX";
    area_ = mkdtemp(tmpl);
    std::filesystem::create_directories(area_ / ".hid/home3");
    std::filesystem::create_symlink(".hid/home3", area_ / "hl");
    saved_home_ = getenv("HOME");
    // HOME is changed before the base SetUp, because the plug-ins read the home folder while they
    // are built.
    setenv("HOME", (area_ / "hl").c_str(), 1);
    PluginWindow::SetUp();
  }
  void TearDown() override {
    // HOME is restored only after the base TearDown has removed the plug-ins. The folder is
    // removed with an error code, so a failed removal does not throw from TearDown.
    PluginWindow::TearDown();
    setenv("HOME", saved_home_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(area_, ec);
  }
  std::filesystem::path area_;
  std::string saved_home_;
};

// The file plug-in from a real page where files are not plain, each answered as the system
// answers the same call: an endless device (also through the application's own descriptor of
// one), a FIFO without a writer (read twelve times while a plain read and a database command
// answer at once), a link that leads nowhere, the home folder through its link, and a trailing
// "/".
TEST_F(PluginWindowLinkedHome, FileCallsWhereFilesAreNotPlain) {
  namespace fs = std::filesystem;
  const fs::path& area = area_;
  // A relative link to a file that does not exist yet. It is used below for exists, stat, mkdir
  // and a write through the link.
  fs::create_symlink("newtarget.txt", area / "dangling-vis");
  std::ofstream(area / "data.txt") << "data";
  const std::string a = area.string();
  // The FIFO never gets a writer. Opening it for reading would wait for one, and the reads below
  // are expected to refuse it instead.
  ASSERT_EQ(mkfifo((area / "fifo").c_str(), 0600), 0);
  int urandom = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(urandom, 0);
  // A path through this process's own descriptor of /dev/urandom, which leads to the same endless
  // device.
  const std::string own_fd = "/proc/self/fd/" + std::to_string(urandom);
  Window* main = open("main");
  ASSERT_NE(main, nullptr);
  // The twelve FIFO reads are started without being awaited. Then a plain read and a database
  // command are timed, so that anything held up by the FIFO reads shows in answeredMs.
  Json got = js(main, R"(
    const A = )" + to_json_text(Json(a)) + R"(;
    const fs = (cmd, args) => r(I.invoke('plugin:fs|' + cmd, args));
    const out = {};
    out.zero = await fs('read_file', { path: '/dev/zero' });
    out.ownDevice = await fs('read_text_file', { path: )" + to_json_text(Json(own_fd)) + R"( });
    const fifo = [];
    for (let i = 0; i < 12; ++i) fifo.push(fs('read_text_file', { path: A + '/fifo' }));
    const t0 = performance.now();
    out.plain = await fs('read_text_file', { path: A + '/data.txt' });
    out.pause = await r(I.invoke('db_pause_workflow', { workflowId: 'wf-none' }));
    out.answeredMs = performance.now() - t0;
    out.fifo = await Promise.all(fifo);
    const dl = A + '/dangling-vis';
    out.danglingExists = await fs('exists', { path: dl });
    out.danglingStat = await fs('stat', { path: dl });
    out.danglingMkdir = await fs('mkdir', { path: dl });
    out.danglingWrite = await fs('write_text_file', { path: dl, data: 'through the link' });
    out.danglingRead = await fs('read_text_file', { path: A + '/newtarget.txt' });
    out.homeWrite = await fs('write_text_file', { path: 'notes.txt', baseDir: 'home', data: 'n' });
    out.homeRead = await fs('read_text_file', { path: 'notes.txt', baseDir: 'home' });
    out.homeMkdir = await fs('mkdir', { path: 'work', baseDir: 'home' });
    // (What the web engine keeps in the home is hidden.)
    out.homeDir = (await fs('read_dir', { path: '', baseDir: 'home' })).ok.map((e) => e.name).filter((n) => n[0] != '.');
    out.slashRead = await fs('read_text_file', { path: A + '/data.txt/' });
    out.slashWrite = await fs('write_text_file', { path: A + '/new.txt/', data: 'x' });
    return out;)");
  // The descriptor is kept open until the script has run, so that own_fd still names the device
  // during the read.
  close(urandom);
  EXPECT_EQ(got["zero"], err("read /dev/zero: not a regular file"));
  EXPECT_EQ(got["ownDevice"], err("read " + own_fd + ": not a regular file"));
  EXPECT_EQ(got["plain"], ok("data"));
  EXPECT_EQ(got["pause"], err("Workflow wf-none is not running"));
  // Answered while the twelve reads of the FIFO were under way (they never wait for a writer).
  EXPECT_LT(got["answeredMs"].get<double>(), 1000.0) << got["answeredMs"];
  ASSERT_EQ(got["fifo"].size(), 12u);
  for (const auto& f : got["fifo"]) EXPECT_EQ(f, err("read " + a + "/fifo: not a regular file"));
  // exists follows the link and finds no target. stat fails the same way, while mkdir fails
  // because the link itself exists.
  EXPECT_EQ(got["danglingExists"], ok(false));
  EXPECT_EQ(got["danglingStat"], err("stat " + a + "/dangling-vis: No such file or directory (os error 2)"));
  EXPECT_EQ(got["danglingMkdir"], err("mkdir " + a + "/dangling-vis: File exists (os error 17)"));
  // A write through the dangling link creates its target, newtarget.txt, which then reads back.
  EXPECT_EQ(got["danglingWrite"], ok(nullptr));
  EXPECT_EQ(got["danglingRead"], ok("through the link"));
  EXPECT_EQ(got["homeWrite"], ok(nullptr));
  EXPECT_EQ(got["homeRead"], ok("n"));
  EXPECT_EQ(got["homeMkdir"], ok(nullptr));
  // The listing of the home folder holds just the file and the folder made through it. Names
  // starting with a dot are filtered out in the page.
  EXPECT_EQ(got["homeDir"], Json::parse(R"(["notes.txt","work"])"));
  // A trailing "/" makes a plain file count as a folder. The read fails with "Not a directory" and
  // the write with "Is a directory", and no new.txt is created.
  EXPECT_EQ(got["slashRead"], err("read " + a + "/data.txt/: Not a directory (os error 20)"));
  EXPECT_EQ(got["slashWrite"], err("open " + a + "/new.txt/: Is a directory (os error 21)"));
  // The file written under baseDir home lands in the real folder that the home link leads to,
  // inside .hid.
  EXPECT_TRUE(fs::is_regular_file(area / ".hid/home3/notes.txt"));
  EXPECT_FALSE(fs::exists(area / "new.txt"));
}

}  // namespace
}  // namespace vemro::shell
