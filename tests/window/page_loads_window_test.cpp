// A page's calls, replies, events and channel messages belong to that page: through loads that
// replace it while calls are in flight (reloads, navigations, both at once), loads that end
// without replacing it (a download), and streams it subscribed to, nothing of a page that was
// left reaches the next, and every page answers. Real pages under Xvfb, over both transports;
// the page's own script (assets/loads.js) runs again in every page and keeps its state in
// sessionStorage.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/router.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/plugin_host.hpp"
#include "shell/plugins/recorded_process.hpp"
#include "shell/shell.hpp"
#include "webview_support.hpp"
#include "window_support.hpp"

namespace vemro::shell {
namespace {

using namespace std::chrono_literals;
using vemro::testing::call_js;
using vemro::testing::kPageWait;
using vemro::testing::spin_until;

class Loads : public ShellObserver {
 public:
  std::map<std::string, int> loaded;
  std::vector<std::string> ended;
  void page_loaded(const std::string& label, const std::string&) override { ++loaded[label]; }
  void web_process_ended(const std::string& label, const std::string& reason) override {
    ended.push_back(label + " " + reason);
  }
};

class PageLoads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    manifest_ = manifest::build_app_manifest();
    shell_ = std::make_unique<Shell>(vemro::testing::window_test_assets(), manifest_, 4, GetParam());
    shell_->set_observer(&loads_);
    ctx_ = std::make_unique<command::CommandContext>(command::CommandContext{*shell_, states_});
    host_ = std::make_unique<PluginHost>(*shell_, manifest_, process_,
                                         [](const std::string&) { return Result<void, std::string>(); });
    shell_->set_command_handler(host_->command_handler([this](command::Invoke inv) {
      if (inv.cmd == "test_echo") {
        // Answered from a worker thread, as the asynchronous commands are.
        asio::post(shell_->pool(), [inv] { inv.resolver->resolve(to_json_text(inv.args)); });
        return true;
      }
      if (inv.cmd == "test_hold") {
        held_.push_back(inv.resolver);  // answered when the test says
        return true;
      }
      return app::invoke_handler(std::move(inv), *ctx_);
    }));
  }
  void TearDown() override {
    shell_.reset();
    host_.reset();
  }

  Window* open(const std::string& url, const std::string& label = "main") {
    manifest::WindowDefinition def = *manifest_.window("main");
    def.label = label;
    def.url = url;
    def.title = "Vemro test " + label;
    def.width = 480;
    def.height = 360;
    auto w = shell_->create_window(def);
    EXPECT_TRUE(w.ok());
    return w.ok() ? w.value() : nullptr;
  }

  // Waits until the open pages have a line each (or none, without lines).
  void expect_lines(size_t pages) {
    size_t want = GetParam() ? pages : 0;
    EXPECT_TRUE(spin_until([&] { return shell_->open_page_lines() == want; }, std::chrono::seconds(10)))
        << shell_->open_page_lines() << " pages with a line";
  }

  Json js(Window* w, const std::string& body) {
    auto r = call_js(w->view, body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\nin: " << body;
    return r.ok() ? r.value() : Json();
  }

  // The page's script, run in the page shown now; an error while pages come and go.
  Result<Json, std::string> page(Window* w, const std::string& body, std::chrono::milliseconds timeout = 5s) {
    return call_js(w->view, body, timeout);
  }

  // Waits until the page shown is the load `n` of its window and has finished its script.
  bool wait_for_load(Window* w, int n, std::chrono::milliseconds timeout) {
    return spin_until(
        [&] {
          auto r = page(w, "return [window.loadNumber, window.done === true];", 2s);
          return r.ok() && r.value() == Json::array({n, true});
        },
        timeout);
  }

  // What the pages wrote down in sessionStorage.
  Json notes(Window* w) {
    auto r = page(w, "return { wrong: sessionStorage.getItem('wrong') || '', answered: Number(sessionStorage.getItem('answered') || 0), "
                     "failed: Number(sessionStorage.getItem('failed') || 0), loads: Number(sessionStorage.getItem('loads')) };",
                  kPageWait);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : Json();
  }

  // Makes the page start 10 calls, each of its own length, whose outcomes go into
  // window.results ("ok" for a reply of its own length), and then run `then`.
  ::testing::AssertionResult calls_then(Window* w, const std::string& then) {
    auto r = page(w, R"(
      const api = window.__VEMRO_IPC__;
      window.results = [];
      for (let i = 0; i < 10; ++i) {
        const want = 200000 + i;
        api.invoke('test_echo', { s: 'x'.repeat(want) }).then(
          (v) => window.results.push(v.s.length === want ? 'ok' : `length ${v.s.length}, want ${want}`),
          (e) => window.results.push('failed: ' + e));
      }
      )" + then + R"(
      return true;)");
    return r.ok() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << r.error();
  }

  // The page shown answers calls: 200 at once, each with its own reply.
  void expect_answers(Window* w) {
    auto r = page(w, R"(
      const api = window.__VEMRO_IPC__;
      const got = await Promise.all(Array.from({ length: 200 }, (_, i) => api.invoke('test_echo', { i })));
      return got.every((v, i) => v.i === i);)",
                  kPageWait);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), true);
  }

  manifest::AppManifest manifest_;
  command::AppStates states_;
  Loads loads_;
  plugins::testing::FakeProcess process_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<command::CommandContext> ctx_;
  std::unique_ptr<PluginHost> host_;
  std::vector<std::shared_ptr<command::Resolver>> held_;
};
INSTANTIATE_TEST_SUITE_P(Transports, PageLoads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Line" : "WebKit"; });

// 30 pages, each of which makes 10 calls of 2 MB and at once reloads and navigates: every call
// is answered with its own reply or not at all.
TEST_P(PageLoads, NoPageTakesTheReplyOfAnotherPagesCall) {
  Window* w = open("loads.html?mode=swap&max=30&size=2000000");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(wait_for_load(w, 30, 10min));
  Json n = notes(w);
  EXPECT_EQ(n["wrong"], "");
  EXPECT_EQ(n["loads"], 30);
  expect_answers(w);
}

// Pages that reload themselves with 10 calls in flight, 0-20 ms after them, while the module
// awaits them: once (reading files of 1 MB) or twice at once. Every load completes, and the last
// page answers. (A reply that reached a page being left once hung WebKit's web process in its
// module loader for good.)
TEST_P(PageLoads, ReloadsWithCallsInFlightAllComplete) {
  const std::string dir = std::string(getenv("HOME")) + "/reads";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 10; ++i) std::ofstream(dir + "/" + std::to_string(i)) << std::string(1000000 + i, 'r');
  struct Case {
    std::string query;
    int loads;
  } cases[] = {{"mode=reload&max=300&size=1000000&dir=" + dir, 300}, {"mode=reload2&max=60", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Window* w = open("loads.html?" + c.query, c.query.substr(5, c.query.find('&') - 5));
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_for_load(w, c.loads, 14min)) << "the loads stopped at " << notes(w)["loads"];
    EXPECT_EQ(notes(w)["wrong"], "");
    expect_answers(w);
  }
}

// A socket on a loopback port that takes connections and never answers them: a page load from it
// stays under way until it is stopped.
class SilentServer {
 public:
  SilentServer() : fd_(vemro::testing::listen_on_loopback(port_, 64)) {}
  ~SilentServer() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
};

// Every way a load that would replace the page can end without replacing it ends the page's hold:
// the calls it had in flight are answered, and so is every call after.
TEST_P(PageLoads, ALoadThatEndsWithoutReplacingThePageEndsItsHold) {
  SilentServer silent;
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return loads_.loaded["main"] == 1; }));
  // The application's navigation policy refuses one address.
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (!uri || !strstr(uri, "refused")) return FALSE;
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   nullptr);
  struct Ending {
    const char* what;
    std::string target;  // the script's expression for where the page goes
    bool stop;           // the application stops the load once it is under way
  } endings[] = {
      {"turned into a download", "URL.createObjectURL(new Blob(['x'], { type: 'application/octet-stream' }))", false},
      {"refused by the navigation policy", "'test.html?refused'", false},
      {"stopped", "'http://127.0.0.1:" + std::to_string(silent.port()) + "/'", true},
      {"failed", "'http://127.0.0.1:1/'", false},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(calls_then(w, "location.href = " + e.target + ";"));
    if (e.stop) {
      ASSERT_TRUE(spin_until([&] { return webkit_web_view_is_loading(w->view); }));
      // A call the page makes while the load is under way: the page is still the one shown.
      ASSERT_TRUE(page(w, "window.during = window.__VEMRO_IPC__.invoke('test_echo', { during: 1 })"
                          ".then((v) => v.during, (e) => 'failed: ' + e); return true;").ok());
      webkit_web_view_stop_loading(w->view);
      EXPECT_EQ(page(w, "return await window.during;").value(), 1);
    }
    ASSERT_TRUE(spin_until([&] {
      auto r = page(w, "return window.results.length;");
      return r.ok() && r.value() == 10;
    })) << page(w, "return [location.href, window.results];").value();
    EXPECT_EQ(page(w, "return window.results.every(r => r === 'ok');").value(), true);
    EXPECT_EQ(page(w, "return location.href;").value(), "vemro://localhost/test.html");
    expect_answers(w);
  }
}

// A key pressed in the page, as the user would: the page has had the user's attention since.
void press_key(WebKitWebView* view) {
  GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(view));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(win));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = GDK_KEY_a;
    ev->key.hardware_keycode = 38;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
    gtk_widget_event(GTK_WIDGET(view), ev);
    gdk_event_free(ev);
  }
}

// The question a page asks before it is left, once shown.
GtkDialog* question() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  g_list_free(all);
  return found;
}

// A page that asks before it is left (its beforeunload), with calls in flight: when the user stays,
// the calls are answered and the page answers; when the user leaves, the next page is shown.
TEST_P(PageLoads, APageTheUserStaysOnGetsWhatItHeld) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return loads_.loaded["main"] == 1; }));
  ASSERT_TRUE(page(w, "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'unsaved'; }); return true;").ok());
  ASSERT_TRUE(spin_until([&] {
    press_key(w->view);
    auto r = page(w, "return navigator.userActivation.hasBeenActive;");
    return r.ok() && r.value() == true;
  }));
  for (int answer : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    SCOPED_TRACE(answer == GTK_RESPONSE_CANCEL ? "stay" : "leave");
    ASSERT_TRUE(calls_then(w, "setTimeout(() => { location.href = 'test.html?next'; }, 0);"));
    ASSERT_TRUE(spin_until([&] { return question() != nullptr; }));
    gtk_dialog_response(question(), answer);
    if (answer == GTK_RESPONSE_ACCEPT) {
      ASSERT_TRUE(spin_until([&] {
        auto r = page(w, "return location.search;");
        return r.ok() && r.value() == "?next";
      }));
    } else {
      ASSERT_TRUE(spin_until([&] {
        auto r = page(w, "return window.results.length;");
        return r.ok() && r.value() == 10;
      }));
      EXPECT_EQ(page(w, "return window.results.every(r => r === 'ok');").value(), true);
    }
    expect_answers(w);
  }
}

TEST_P(PageLoads, APageWhoseWebProcessDiesIsLoadedAgainAndAnswers) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return loads_.loaded["main"] == 1; }));
  EXPECT_EQ(js(w, "window.before = true; return await window.__VEMRO_IPC__.invoke('test_echo', {x: 1});"),
            Json::parse(R"({"x":1})"));
  int loads = loads_.loaded["main"];
  auto pids = vemro::testing::web_processes_of(getpid());
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) kill(p, SIGKILL);
  ASSERT_TRUE(spin_until([&] { return loads_.loaded["main"] > loads; }, 60s));
  EXPECT_EQ(loads_.ended, std::vector<std::string>{"main crashed"});
  expect_lines(1);  // the new web process's line took over
  // A fresh page, whose calls are answered and which receives events again.
  EXPECT_EQ(js(w, "return window.before === undefined;"), true);
  EXPECT_EQ(js(w, "return await window.__VEMRO_IPC__.invoke('test_echo', {x: 2});"), Json::parse(R"({"x":2})"));
  js(w, "window.got = []; await window.__VEMRO_IPC__.listen('after', e => window.got.push(e.payload)); return true;");
  shell_->emit("after", "\"crash\"");
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(w->view, "return window.got;");
    return r.ok() && r.value() == Json::parse(R"(["crash"])");
  }));
}


// Replies to calls of a page that is being reloaded reach neither it nor the new page: one
// answered while the reload is under way and one answered after the new page has committed. A
// reply through WebKit's transport that reached the page being left hung WebKit's web process in
// the reload, never to finish it (seen after the commit nearly every time, and now and then
// during the load when the page's first calls were answered as it reloaded).
TEST_P(PageLoads, RepliesToThePageBeingLeftNeverReachIt) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return loads_.loaded["main"] == 1; }));
  expect_lines(1);
  // The calls are awaited at the top of a module, as the application's page awaits its first ones.
  js(w, "const body = 'await Promise.all([window.__VEMRO_IPC__.invoke(\"test_hold\"), window.__VEMRO_IPC__.invoke(\"test_hold\")]);';"
        "import('data:text/javascript,' + encodeURIComponent(body)); return true;");
  ASSERT_TRUE(spin_until([&] { return held_.size() == 2; }));
  const uint64_t old_page = w->page;
  const int loads = loads_.loaded["main"];
  webkit_web_view_reload(w->view);
  held_[0]->resolve("1");
  ASSERT_TRUE(spin_until([&] { return w->page > old_page; }));
  held_[1]->resolve("2");
  ASSERT_TRUE(spin_until([&] { return loads_.loaded["main"] > loads; }))
      << "loading: " << webkit_web_view_is_loading(w->view) << ", progress "
      << webkit_web_view_get_estimated_load_progress(w->view);
  // The new page's calls are answered.
  EXPECT_EQ(js(w, "return await window.__VEMRO_IPC__.invoke('test_echo', {x: 3});"), Json::parse(R"({"x":3})"));
}


// A terminal's output that the page in "main" listened to on its channel "1" stops when the page
// reloads itself: the next page's own channel "1", open from its start, receives nothing, while the
// terminal goes on writing (another window's page, listening to the same output, sees it).
TEST_P(PageLoads, AStreamOfAPageThatWasLeftNeverReachesTheNext) {
  Window* other = open("test.html", "other");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(spin_until([&] { return loads_.loaded["other"] == 1; }));
  auto seen = page(other, "window.seen = 0; await window.__VEMRO_IPC__.listen('pty-output', () => ++window.seen); return true;", kPageWait);
  ASSERT_TRUE(seen.ok()) << seen.error();
  Window* w = open("stream.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(wait_for_load(w, 2, kPageWait));
  // The terminal goes on: the other window sees 500 more of its outputs meanwhile.
  auto before = page(other, "return window.seen;");
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(spin_until([&] {
    auto r = page(other, "return window.seen;");
    return r.ok() && r.value().get<int>() >= before.value().get<int>() + 500;
  }));
  EXPECT_EQ(page(w, "return [window.channel, Number(sessionStorage.getItem('stray') || 0)];").value(), Json::parse(R"(["1",0])"));
  auto killed = page(w, "await window.__VEMRO_IPC__.invoke('pty_kill', { id: Number(sessionStorage.getItem('terminal')) }); return true;", kPageWait);
  EXPECT_TRUE(killed.ok()) << killed.error();
}

}  // namespace
}  // namespace vemro::shell
