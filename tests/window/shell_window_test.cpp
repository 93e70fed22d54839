// In-process window tests: the real WebKit engine under a private Xvfb, driving the shell's
// windows, asset scheme, command bridge, events and channels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <thread>

#include "app/opened_files.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/shell.hpp"
#include "abstract_socket.hpp"
#include "webview_support.hpp"
#include "window_support.hpp"

namespace vemro::shell {
namespace {

using namespace std::chrono_literals;
using vemro::testing::call_js;
using vemro::testing::kPageWait;
using vemro::testing::spin_until;

class Recorder : public ShellObserver {
 public:
  std::map<std::string, int> loaded;
  std::vector<std::string> invoked_cmds, refusals;
  void page_loaded(const std::string& label, const std::string&) override { ++loaded[label]; }
  void invoked(const std::string&, const std::string& cmd) override { invoked_cmds.push_back(cmd); }
  void refused(const std::string&, const std::string& reason) override { refusals.push_back(reason); }
  std::vector<std::string> ended;
  void web_process_ended(const std::string& label, const std::string& reason) override {
    ended.push_back(label + " " + reason);
  }
};

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = manifest::build_app_manifest();
    shell_ = std::make_unique<Shell>(
        vemro::testing::window_test_assets(),
        manifest_, 4, page_lines(), line_limits());
    shell_->set_observer(&rec_);
    ctx_ = std::make_unique<command::CommandContext>(command::CommandContext{*shell_, states_});
    shell_->set_command_handler([this](command::Invoke inv) { return handle(std::move(inv)); });
  }
  void TearDown() override { shell_.reset(); }
  virtual bool page_lines() const { return true; }
  virtual LineLimits line_limits() const { return {}; }

  // Test commands first, then the real router.
  bool handle(command::Invoke inv) {
    seen_.push_back(inv.cmd);
    if (inv.cmd == "test_echo") {
      // Answered from a worker thread.
      asio::post(shell_->pool(), [inv] { inv.resolver->resolve(to_json_text(inv.args)); });
      return true;
    }
    if (inv.cmd == "test_fail") {
      inv.resolver->reject("it failed: \"quoted\"");
      return true;
    }
    if (inv.cmd == "test_bad_json") {
      inv.resolver->resolve("{not json");
      return true;
    }
    if (inv.cmd == "test_long") {
      // A JSON string of n times `unit` (a letter unless given).
      size_t n = inv.args.value("n", size_t{0});
      std::string unit = inv.args.value("unit", std::string("x")), text = "\"";
      for (size_t i = 0; i < n; ++i) text += unit;
      inv.resolver->resolve(text + "\"");
      return true;
    }
    if (inv.cmd == "test_drop") return true;  // the resolver is dropped without an answer
    if (inv.cmd == "test_hold") {
      held_.push_back(inv.resolver);  // answered when the test says
      return true;
    }
    if (inv.cmd == "test_channel") {
      command::Args args(inv.cmd, inv.args, shell_.get());
      std::shared_ptr<command::Channel> ch;
      try {
        ch = args.channel("onOutput");
      } catch (const command::ArgError& e) {
        inv.resolver->reject(e.message);
        return true;
      }
      std::thread([ch, r = inv.resolver] {
        for (int i = 0; i < 50; ++i) ch->send("{\"i\":" + std::to_string(i) + "}");
        r->resolve("\"sent\"");
      }).detach();
      return true;
    }
    return app::invoke_handler(std::move(inv), *ctx_);
  }

  Window* open(const std::string& url, const std::string& label = "main") {
    manifest::WindowDefinition def = *manifest_.window("main");
    def.label = label;
    def.url = url;
    def.title = "Vemro test " + label;
    def.width = 640;
    def.height = 480;
    int before = rec_.loaded[label];
    auto w = shell_->create_window(def);
    EXPECT_TRUE(w.ok());
    EXPECT_TRUE(spin_until([&] { return rec_.loaded[label] > before; })) << "page did not load: " << url;
    return w.ok() ? w.value() : nullptr;
  }

  Json js(Window* w, const std::string& body, std::chrono::milliseconds timeout = kPageWait) {
    auto r = call_js(w->view, body, timeout);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\nin: " << body;
    return r.ok() ? r.value() : Json();
  }

  manifest::AppManifest manifest_;
  command::AppStates states_;
  Recorder rec_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<command::CommandContext> ctx_;
  std::vector<std::string> seen_;
  std::vector<std::shared_ptr<command::Resolver>> held_;
};

// What travels between page and native code, over both transports: the page's own line, and
// WebKit's, which a page uses when it has no line.
class ShellPage : public ShellWindow, public ::testing::WithParamInterface<bool> {
 protected:
  bool page_lines() const override { return GetParam(); }
  // Waits until the open pages have a line each (or none, without lines).
  void expect_lines(size_t pages) {
    size_t want = GetParam() ? pages : 0;
    EXPECT_TRUE(spin_until([&] { return shell_->open_page_lines() == want; }, std::chrono::seconds(10)))
        << shell_->open_page_lines() << " pages with a line";
  }
};
INSTANTIATE_TEST_SUITE_P(Transports, ShellPage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Line" : "WebKit"; });

TEST_F(ShellWindow, PageLoadsFromTheAssetTable) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(js(w, "return document.title;"), "Vemro window test");
  EXPECT_EQ(js(w, "return location.href;"), "vemro://localhost/test.html");
  // A module script that imports another module.
  EXPECT_EQ(js(w, "for (let i = 0; i < 200 && !window.moduleLoaded; ++i) await new Promise(r => setTimeout(r, 10));"
                  "return window.moduleLoaded === true;"),
            true);
  // WASM with its Content-Type header, streamed.
  EXPECT_EQ(js(w, "const r = await fetch('add.wasm'); return r.headers.get('content-type');"), "application/wasm");
  EXPECT_EQ(js(w, "const m = await WebAssembly.instantiateStreaming(fetch('add.wasm')); return m.instance.exports.add(2, 3);"),
            5);
  // A file with a blank in its name, asked for encoded and as typed.
  EXPECT_EQ(js(w, "return await (await fetch('file%20with%20blank.txt')).text();"), "a file with a blank in its name\n");
  EXPECT_EQ(js(w, "return await (await fetch('file with blank.txt')).text();"), "a file with a blank in its name\n");
  EXPECT_EQ(js(w, "const r = await fetch('file with blank.txt'); return r.headers.get('content-type');"),
            "text/plain; charset=utf-8");
  // A real 404 for a missing file and for a path outside the table.
  EXPECT_EQ(js(w, "const r = await fetch('missing.txt'); return [r.status, r.ok];"), Json::parse("[404,false]"));
  EXPECT_EQ(js(w, "const r = await fetch('/nested/missing.js'); return r.status;"), 404);
  // The built-in page and its wrapper are in the table too; / serves index.html.
  EXPECT_EQ(js(w, "const r = await fetch('/'); const t = await r.text(); return [r.status, t.includes('vemro-api.js')];"),
            Json::parse("[200,true]"));
}

TEST_F(ShellWindow, OtherHostsOfTheSchemeGetNothing) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  webkit_web_view_load_uri(w->view, "vemro://evil/test.html");
  ASSERT_TRUE(spin_until([&] { return rec_.loaded["main"] >= 2; }));
  EXPECT_EQ(js(w, "return document.title;"), "");
  EXPECT_EQ(js(w, "return document.body ? document.body.textContent : '';"), "Not Found");
  EXPECT_EQ(js(w, "return typeof window.__VEMRO_IPC__;"), "undefined");
}

TEST_P(ShellPage, PageCallsReachNativeCodeAndReplySettlesThem) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  expect_lines(1);
  Json r = js(w, R"(
    const api = await import('./vemro-api.js');
    const out = {};
    out.echo = await api.invoke('test_echo', { a: 1, s: 'x"y', nested: { list: [1, 2.5, null] } });
    out.noArgs = await api.invoke('test_echo');
    out.fail = await api.invoke('test_fail').then(() => 'resolved', e => e);
    out.badJson = await api.invoke('test_bad_json').then(() => 'resolved', e => e);
    out.dropped = await api.invoke('test_drop').then(() => 'resolved', e => e);
    out.unknown = await api.invoke('no_such_command').then(() => 'resolved', e => e);
    out.badArgs = await api.invoke('test_echo', [1, 2]).then(() => 'resolved', e => e);
    out.opened = await api.invoke('get_opened_files');
    // Many calls at once, answered from worker threads in any order.
    const many = await Promise.all(Array.from({ length: 200 }, (_, i) => api.invoke('test_echo', { i })));
    out.many = many.every((v, i) => v.i === i);
    // A call and a reply larger than any batch.
    out.big = (await api.invoke('test_echo', { s: 'x'.repeat(5 << 20) })).s.length;
    out.frozen = Object.isFrozen(window.__VEMRO_IPC__);
    out.lineHidden = !('__VEMRO_LINE__' in window);  // the bridge keeps the line to itself
    return out;
  )");
  EXPECT_EQ(r["echo"], Json::parse(R"({"a":1,"nested":{"list":[1,2.5,null]},"s":"x\"y"})"));
  EXPECT_EQ(r["noArgs"], Json::object());
  EXPECT_EQ(r["fail"], "it failed: \"quoted\"");
  EXPECT_EQ(r["badJson"], "invalid reply: not JSON");
  EXPECT_EQ(r["dropped"], "command test_drop ended without an answer");
  EXPECT_EQ(r["unknown"], "command no_such_command not found");
  EXPECT_EQ(r["badArgs"], "invalid args for command test_echo: expected an object");
  EXPECT_EQ(r["opened"], Json::array());
  EXPECT_EQ(r["many"], true);
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["big"], 5 << 20);
  EXPECT_EQ(r["lineHidden"], true);
  EXPECT_TRUE(rec_.refusals.empty());
}

TEST_F(ShellWindow, GetOpenedFilesThroughTheRealRouter) {
  states_.opened().paths.lock().value()->assign({"/data/a.cif", "/data/b c.cif"});
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(js(w, "const api = await import('./vemro-api.js'); return [await api.invoke('get_opened_files'),"
                  " await api.invoke('get_opened_files')];"),
            Json::parse(R"([["/data/a.cif","/data/b c.cif"],[]])"));
}

TEST_F(ShellWindow, CrossOriginFrameCannotCall) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  Json r = js(w, R"(
    const frameSource = `<script>
      const report = (v) => parent.postMessage(v, '*');
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vemro;
      const msg = (t) => JSON.stringify({ t, k: 'invoke', c: 'test_echo', a: { from: 'frame' } });
      const line = typeof window.__VEMRO_LINE__;
      if (!h) { report({ ipc: typeof window.__VEMRO_IPC__, line, handler: false }); }
      else Promise.all([h.postMessage(msg('guess')), h.postMessage(msg(undefined)), h.postMessage('not json')])
        .then(rs => report({ ipc: typeof window.__VEMRO_IPC__, line, handler: true, replies: rs.map(r => JSON.parse(r)) }),
              e => report({ error: String(e) }));
    <\/script>`;
    const got = new Promise(resolve => window.addEventListener('message', e => resolve(e.data), { once: true }));
    const f = document.createElement('iframe');
    f.src = 'data:text/html,' + encodeURIComponent(frameSource);
    document.body.appendChild(f);
    return await got;
  )");
  EXPECT_EQ(r["ipc"], "undefined");
  EXPECT_EQ(r["line"], "undefined");
  // WebKit hands the frame the message handler; only the token tells the calls apart.
  EXPECT_EQ(r["handler"], true);
  if (r.value("handler", false)) {
    ASSERT_EQ(r["replies"].size(), 3u);
    for (const auto& reply : r["replies"]) {
      EXPECT_EQ(reply["ok"], false);
      EXPECT_TRUE(reply["error"].get<std::string>().rfind("refused: ", 0) == 0) << reply.dump();
    }
    EXPECT_EQ(rec_.refusals.size(), 3u);
  }
  // Nothing from the frame reached a command.
  EXPECT_TRUE(std::find(seen_.begin(), seen_.end(), "test_echo") == seen_.end());
  // The top page still calls fine.
  EXPECT_EQ(js(w, "return await window.__VEMRO_IPC__.invoke('test_echo', {x: 1});"), Json::parse(R"({"x":1})"));
}

TEST_F(ShellWindow, ForeignTopPageHasNoBridgeAndIsRefused) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  webkit_web_view_load_html(w->view, "<html><body>foreign</body></html>", "http://127.0.0.1:9/");
  ASSERT_TRUE(spin_until([&] { return rec_.loaded["main"] >= 2; }));
  Json r = js(w, R"(
    const h = window.webkit.messageHandlers.vemro;
    // Replies come back as JSON text, which the bridge would parse.
    const reply = JSON.parse(await h.postMessage(JSON.stringify({ t: 'x', k: 'invoke', c: 'test_echo', a: {} })));
    return { ipc: typeof window.__VEMRO_IPC__, line: typeof window.__VEMRO_LINE__, reply };
  )");
  EXPECT_EQ(r["ipc"], "undefined");
  EXPECT_EQ(r["line"], "undefined");
  EXPECT_EQ(r["reply"]["ok"], false);
  EXPECT_EQ(r["reply"]["error"], "Command test_echo not allowed by ACL");
  EXPECT_TRUE(seen_.empty());
}

TEST_P(ShellPage, EventsReachSubscribedPagesInOrder) {
  Window* main = open("test.html");
  Window* other = open("test.html", "terminal-2");
  ASSERT_TRUE(main && other);
  expect_lines(2);
  const char* subscribe = R"(
    window.got = [];
    window.unlistenTest = await window.__VEMRO_IPC__.listen('test-event', e => window.got.push([e.event, e.payload]));
    await window.__VEMRO_IPC__.listen('sync', e => window.got.push(['sync', e.payload]));
    return true;)";
  js(main, subscribe);
  js(other, "window.got = []; await window.__VEMRO_IPC__.listen('sync', e => window.got.push(['sync', e.payload])); return true;");

  uint64_t before = shell_->delivered_messages();
  // From another thread, in order; names and payloads are JSON-encoded, never spliced.
  std::thread t([&] {
    shell_->emit("not-subscribed", "1");
    shell_->emit("bad name!", "2");
    shell_->emit("bad\");alert(1);(\"", "3");
    for (int i = 0; i < 100; ++i)
      shell_->emit("test-event", "{\"i\":" + std::to_string(i) + ",\"s\":\"</script>\\\"');\\u2028\"}");
    shell_->emit_to("terminal-2", "test-event", "\"not for main\"");
    shell_->emit("test-event", "1);window.pwned=true;(");  // not JSON: dropped by the page
    shell_->emit("sync", "\"done\"");
  });
  t.join();
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(main->view, "return window.got.length;");
    return r.ok() && r.value() == 101;
  }));
  Json got = js(main, "return window.got;");
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i][0], "test-event");
    EXPECT_EQ(got[i][1]["i"], i);
    EXPECT_EQ(got[i][1]["s"], "</script>\"');\u2028");
  }
  EXPECT_EQ(got[100], Json::parse(R"(["sync","done"])"));
  EXPECT_EQ(js(main, "return window.pwned === undefined;"), true);
  // terminal-2 listens only to "sync": emit_to reached no page there, the broadcast did.
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(other->view, "return window.got.length;");
    return r.ok() && r.value() == 1;
  }));
  // Only subscribed deliveries left the native side: 100 + 1 (not JSON) + "sync" to main, "sync"
  // to terminal-2.
  EXPECT_EQ(shell_->delivered_messages() - before, 103u);

  // After unlisten, nothing more arrives for that event; a reload forgets subscriptions.
  js(main, "await window.unlistenTest(); return true;");
  before = shell_->delivered_messages();
  shell_->emit("test-event", "0");
  shell_->emit("sync", "\"again\"");
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(main->view, "return window.got.length;");
    return r.ok() && r.value() == 102;
  }));
  EXPECT_EQ(shell_->delivered_messages() - before, 2u);  // "sync" to both windows
  webkit_web_view_reload(main->view);
  ASSERT_TRUE(spin_until([&] { return rec_.loaded["main"] >= 2; }));
  before = shell_->delivered_messages();
  shell_->emit("sync", "\"after reload\"");
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(other->view, "return window.got.length;");
    return r.ok() && r.value() == 3;
  }));
  EXPECT_EQ(shell_->delivered_messages() - before, 1u);

  // A window's line goes with it.
  gtk_widget_destroy(GTK_WIDGET(other->gtk));
  expect_lines(1);
}

TEST_P(ShellPage, PayloadsOfAnyTextArriveAsTheyWereSent) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  js(w, "window.got = []; await window.__VEMRO_IPC__.listen('text', e => window.got.push(e.payload)); return true;");
  // Characters of one, two, three and four bytes (the last outside the basic plane), a byte that
  // is not UTF-8, a NUL (not JSON: dropped, as JSON.parse drops it), and a large payload between
  // small ones.
  const std::string big(3 << 20, 'b');
  shell_->emit("text", "\"a\u00e4\u20ac\"");
  shell_->emit("text", "\"x\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80y\"");
  shell_->emit("text", "\"bad \xff byte\"");
  shell_->emit("text", std::string("\"nul\0\"", 6));
  shell_->emit("text", "\"" + big + "\"");
  shell_->emit("text", "{\"last\":[1,true,null]}");
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(w->view, "return window.got.length;");
    return r.ok() && r.value() == 5;
  }));
  EXPECT_EQ(js(w, "return window.got.slice(0, 3);"),
            Json::parse(R"(["a\u00e4\u20ac", "x\u00e4\u20ac\ud83d\ude00y", "bad \ufffd byte"])"));
  EXPECT_EQ(js(w, "return window.got[3].length;"), big.size());
  EXPECT_EQ(js(w, "return window.got[4];"), Json::parse(R"({"last":[1,true,null]})"));

  // What went to the page is released once the page has it, however much of it there was.
  for (int i = 0; i < 64; ++i) shell_->emit("text", "\"" + std::string(256 << 10, 'c') + "\"");
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(w->view, "return window.got.length;");
    return r.ok() && r.value() == 5 + 64;
  }));
  EXPECT_GT(shell_->delivery_batches(), 2u);
  EXPECT_TRUE(spin_until([&] { return shell_->delivery_buffers_held() == 0; }, std::chrono::seconds(10)))
      << shell_->delivery_buffers_held() << " batch buffers still held";
}

// Long texts, which the page's line hands over as bytes and the bridge reads by what they hold:
// each arrives as the page itself would parse its JSON text, or, not being JSON, is dropped.
TEST_P(ShellPage, LongTextsOfAnyContentArriveAsTheirJsonSays) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  expect_lines(1);
  js(w, "window.got = []; await window.__VEMRO_IPC__.listen('long', e => window.got.push(e.payload)); return true;");
  // A unit of one to four bytes a character (10 bytes), so that characters lie across the parts
  // in which a long text arrives; and texts of 2 MiB and of 5 MiB.
  const std::string unit = "x\u00e9\u20ac\U0001F600";
  struct Case {
    std::string head, unit;
    size_t repeat;
    std::string tail;
  } cases[] = {
      {"\"", "x", 5 << 20, "\""},                          // ASCII, nothing escaped
      {"\"", unit, 500000, "\""},                         // UTF-8, nothing escaped
      {"\"", unit, 200000, "\""},                         // the same, 2 MB
      {"\"", "a\\\"b\\n", 1 << 20, "\""},             // escapes
      {"\"", "x", 5 << 20, "\" "},                         // a string followed by a space
      {"{\"k\":[\"", unit, 500000, "\",1]}"},            // not a string
      {"\"", "x", 3 << 20, "\t\""},                       // a control character: not JSON
      {"\"", "x", 5 << 20, "\" \"y\""},                  // two strings: not JSON
      {"\"", unit, 500000, "\xff\""},                     // a byte that is not UTF-8
  };
  std::string expected = "[";
  for (const Case& c : cases) {
    std::string text = c.head;
    for (size_t i = 0; i < c.repeat; ++i) text += c.unit;
    shell_->emit("long", text + c.tail);
    expected += Json({c.head, c.unit, c.repeat, c.tail}).dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
  }
  expected.back() = ']';
  // The page parses each text itself (a byte that is not UTF-8 reads as U+FFFD) and compares.
  // Some 40 MB go to the page and 5 MB come back: on a busy machine that takes tens of seconds,
  // so the waits only guard against texts that never come (the page's, and a longer one around).
  Json r = js(w, "const cases = " + expected + R"(;
    const want = [];
    for (const [head, unit, repeat, tail] of cases) {
      try { want.push(JSON.parse(head + unit.repeat(repeat) + tail)); } catch (e) {}
    }
    for (let i = 0; i < 2400 && window.got.length < want.length; ++i) await new Promise(r => setTimeout(r, 50));
    const reply = await window.__VEMRO_IPC__.invoke('test_long', {n: 500000, unit: '\u00e9\u20ac\ud83d\ude00'});
    return { count: window.got.length, want: want.length,
             same: want.map((v, i) => JSON.stringify(v) === JSON.stringify(window.got[i])),
             reply: reply === '\u00e9\u20ac\ud83d\ude00'.repeat(500000) };)",
              std::chrono::minutes(4));
  EXPECT_EQ(r["want"], 7);
  EXPECT_EQ(r["count"], 7);
  EXPECT_EQ(r["same"], Json::array({true, true, true, true, true, true, true}));
  EXPECT_EQ(r["reply"], true);
}

TEST_P(ShellPage, ChannelMessagesArriveInOrder) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  Json r = js(w, R"(
    const api = await import('./vemro-api.js');
    const got = [];
    const ch = new api.Channel(m => got.push(m.i));
    const serialised = JSON.stringify({ onOutput: ch });
    const reply = await api.invoke('test_channel', { onOutput: ch });
    const atReply = got.length;
    for (let i = 0; i < 500 && got.length < 50; ++i) await new Promise(r => setTimeout(r, 10));
    const notChannel = await api.invoke('test_channel', { onOutput: { __channel: 5, x: 1 } }).catch(e => e);
    const missing = await api.invoke('test_channel', {}).catch(e => e);
    return { serialised, reply, atReply, got, notChannel, missing };
  )");
  // On the page's line, a reply comes after everything sent to the page before it.
  if (GetParam()) {
    EXPECT_EQ(r["atReply"], 50);
  }
  EXPECT_EQ(r["serialised"], R"({"onOutput":{"__channel":"1"}})");
  EXPECT_EQ(r["reply"], "sent");
  Json expected = Json::array();
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(r["got"], expected);
  EXPECT_EQ(r["notChannel"], "invalid args `onOutput` for command `test_channel`: invalid type: map, expected a channel");
  EXPECT_EQ(r["missing"], "invalid args `onOutput` for command `test_channel`: command test_channel missing required key onOutput");
}

TEST_F(ShellWindow, BuiltInPageShowsNameVersionDatabaseAndFiles) {
  states_.opened().paths.lock().value()->assign({"/data/first.cif"});
  Window* w = open("index.html");
  ASSERT_NE(w, nullptr);
  auto text_of = [&](const char* id) {
    return js(w, std::string("return document.getElementById('") + id + "').textContent;");
  };
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(w->view, "return document.querySelectorAll('#files li').length;");
    return r.ok() && r.value() == 1;
  }));
  EXPECT_EQ(text_of("product"), "Vemro 1.4.14");
  EXPECT_EQ(js(w, "return document.title;"), "Vemro");
  // The page shows what db_get_current answers: "name (path)", or the error text (also
  // "command db_get_current not found" while the command does not exist).
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(w->view, "return document.getElementById('database').textContent;");
    return r.ok() && r.value() != "…";
  }));
  struct Capture : command::Resolver {
    std::optional<std::string> value, error;
    void resolve(std::string v) override { value = std::move(v); }
    void reject(std::string e) override { error = std::move(e); }
  };
  auto cap = std::make_shared<Capture>();
  if (!app::invoke_handler(command::Invoke{"db_get_current", Json::object(), cap}, *ctx_))
    cap->error = app::command_not_found_text("db_get_current");
  ASSERT_TRUE(cap->value || cap->error);
  if (cap->value) {
    Json info = Json::parse(*cap->value);
    EXPECT_EQ(text_of("database"), info["name"].get<std::string>() + " (" + info["path"].get<std::string>() + ")");
    EXPECT_EQ(js(w, "return document.getElementById('database').className;"), "");
  } else {
    EXPECT_EQ(text_of("database"), *cap->error);
    EXPECT_EQ(js(w, "return document.getElementById('database').className;"), "error");
  }
  // A later batch arrives with "file-opened".
  states_.opened().paths.lock().value()->push_back("/data/second file.cif");
  shell_->emit("file-opened", "null");
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(w->view, "return document.querySelectorAll('#files li').length;");
    return r.ok() && r.value() == 2;
  }));
  EXPECT_EQ(js(w, "return [...document.querySelectorAll('#files li')].map(li => li.textContent);"),
            Json::parse(R"(["/data/first.cif","/data/second file.cif"])"));
  EXPECT_EQ(js(w, "return document.getElementById('no-files').hidden;"), true);
}

TEST_F(ShellWindow, PageRunsALocalTerminal) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  // The page spawns a terminal, writes a command and reads its output from "pty-output".
  Json r = js(w, R"(
    const api = await import('./vemro-api.js');
    let text = '';
    let exited = false;
    await api.listen('pty-output', e => { text += atob(e.payload.data); });
    await api.listen('pty-exit', () => { exited = true; });
    const id = await api.invoke('pty_spawn', { cols: 80, rows: 24 });
    await api.invoke('pty_write', { id, data: 'echo h""i\n' });
    for (let i = 0; i < 2000 && !text.includes('hi\r\n'); ++i) await new Promise(r => setTimeout(r, 10));
    await api.invoke('pty_kill', { id });
    return { id, sawOutput: text.includes('hi\r\n') };
  )");
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["sawOutput"], true);
}

TEST_F(ShellWindow, APageWhoseLineEndsGetsItsWaitingCallsRejectedAndGoesOnWithoutIt) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return shell_->open_page_lines() == 1; }));
  js(w, R"(
    const api = window.__VEMRO_IPC__;
    window.got = [];
    await api.listen('after', e => window.got.push(e.payload));
    window.held = api.invoke('test_hold', {}).then(() => 'answered', e => e);
    return true;)");
  ASSERT_TRUE(spin_until([&] { return held_.size() == 1; }));
  shell_->end_page_line(*w);
  EXPECT_EQ(shell_->open_page_lines(), 0u);
  EXPECT_EQ(js(w, "return await window.held;"), "the native side closed the page's line");
  // A late answer to the lost call does no harm; new calls and events travel without the line.
  held_[0]->resolve("1");
  EXPECT_EQ(js(w, "return await window.__VEMRO_IPC__.invoke('test_echo', {x: 3});"), Json::parse(R"({"x":3})"));
  shell_->emit("after", "\"no line\"");
  ASSERT_TRUE(spin_until([&] {
    auto r = call_js(w->view, "return window.got;");
    return r.ok() && r.value() == Json::parse(R"(["no line"])");
  }));
}

// Lines with small limits: a short hello deadline, few lines waiting for their hello, frames of
// 64 KiB and texts of at most 4 MiB.
class ShellLines : public ShellWindow {
 protected:
  LineLimits line_limits() const override {
    return {.hello_deadline = 500ms, .max_waiting = 4, .max_frame = 64 << 10, .max_text = 4 << 20};
  }
};

TEST_F(ShellLines, SilentTricklingAndBurstingConnectionsAreCutWhileThePageAnswersOnItsLine) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return shell_->open_page_lines() == 1; }));
  std::vector<int> others;
  for (int i = 0; i < 200; ++i) others.push_back(vemro::testing::connect_abstract(shell_->page_line_name()));
  int trickling = vemro::testing::connect_abstract(shell_->page_line_name());
  ASSERT_GE(trickling, 0);
  others.push_back(trickling);
  for (int fd : others) ASSERT_GE(fd, 0);
  // The page's calls go on over its line meanwhile.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(js(w, "return await window.__VEMRO_IPC__.invoke('test_echo', {x: " + std::to_string(i) + "});"),
              Json({{"x", i}}));
  // Every one of them is cut: most as they are accepted, the rest at the deadline, the trickling
  // one although a byte comes every 50 ms.
  auto last_byte = std::chrono::steady_clock::now();
  size_t cut = 0;
  EXPECT_TRUE(spin_until(
      [&] {
        if (trickling >= 0 && std::chrono::steady_clock::now() - last_byte > 50ms) {
          (void)!send(trickling, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          last_byte = std::chrono::steady_clock::now();
        }
        for (int& fd : others) {
          char b;
          ssize_t n = fd >= 0 ? recv(fd, &b, 1, MSG_DONTWAIT) : 1;
          if (fd >= 0 && (n == 0 || (n < 0 && errno != EAGAIN))) {
            if (fd == trickling) trickling = -1;
            close(fd);
            fd = -1;
            ++cut;
          }
        }
        return cut == others.size();
      },
      10s))
      << cut << " of " << others.size() << " cut";
  for (int fd : others)
    if (fd >= 0) close(fd);
  EXPECT_EQ(shell_->open_page_lines(), 1u);
  EXPECT_EQ(js(w, "return await window.__VEMRO_IPC__.invoke('test_echo', {x: 'after'});"), Json({{"x", "after"}}));
}

TEST_F(ShellLines, LongRepliesArriveInPartsAndTooLongOnesFailTheirCallAloneOnTheLine) {
  Window* w = open("test.html");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return shell_->open_page_lines() == 1; }));
  js(w, "window.got = []; await window.__VEMRO_IPC__.listen('long', e => window.got.push(e.payload.length)); return true;");
  shell_->emit("long", "\"" + std::string(5 << 20, 'y') + "\"");  // longer than a page takes: dropped
  shell_->emit("long", "\"" + std::string(1 << 20, 'y') + "\"");
  shell_->emit("long", "\"" + std::string((4 << 20) - 2, 'y') + "\"");  // the longest a page takes
  Json r = js(w, R"(
    const api = window.__VEMRO_IPC__;
    const fail = e => 'failed: ' + e;
    const fits = await api.invoke('test_long', {n: 3 * 1024 * 1024});
    const wide = await api.invoke('test_long', {n: 600000, unit: '\u00e9\u20ac'});
    const tooLong = await api.invoke('test_long', {n: 5 * 1024 * 1024}).then(() => 'answered', fail);
    const callTooLong = await api.invoke('test_echo', {s: 'z'.repeat(5 * 1024 * 1024)}).then(() => 'answered', fail);
    const next = await api.invoke('test_echo', {x: 1});
    return { fits: fits.length, wide: wide === '\u00e9\u20ac'.repeat(600000), tooLong, callTooLong, next,
             events: window.got };)");
  EXPECT_EQ(r["fits"], 3 << 20);
  EXPECT_EQ(r["wide"], true);  // 3 MB of UTF-8 that is not ASCII
  EXPECT_EQ(r["tooLong"],
            "failed: the reply of command test_long is too large for the page: 5242882 bytes (a page takes at most "
            "4194304)");
  EXPECT_EQ(r["callTooLong"].get<std::string>().rfind("failed: the call is too large for the native side: ", 0), 0u)
      << r["callTooLong"];
  EXPECT_EQ(r["next"], Json({{"x", 1}}));
  EXPECT_EQ(r["events"], Json::array({1 << 20, (4 << 20) - 2}));
  // The line stayed up throughout, and the call that was too long never reached a command.
  EXPECT_EQ(shell_->open_page_lines(), 1u);
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "test_echo"), 1);
}

// An agent bridge already running on a loopback port of the test's own: every connection gets a
// health reply once its request has arrived.
class RunningAgent {
 public:
  RunningAgent() {
    fd_ = vemro::testing::listen_on_loopback(port_, 8);
    thread_ = std::thread([this] {
      for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) {
        std::string request;
        char buf[256];
        for (ssize_t r; request.find("\r\n\r\n") == std::string::npos && (r = read(c, buf, sizeof buf)) > 0;)
          request.append(buf, static_cast<size_t>(r));
        const std::string reply = "HTTP/1.0 200 OK\r\n\r\n{\"service\":\"vemro-agent\"}";
        (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~RunningAgent() {
    shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ShellWindow, PageSeesTheAgentPortAfterLoadAndAfterAReload) {
  RunningAgent agent;
  // No back end listens on port 0 and none is shipped beside this program: its start is only
  // logged. The agent bridge is found running on its port.
  setenv("SERVER_PORT", "0", 1);
  setenv("VEMRO_AGENT_PORT", std::to_string(agent.port()).c_str(), 1);
  app::reset_startup_registry_for_tests();
  app::install_subsystem_hooks();

  // Setup runs while the page of "main" is still loading, as at start-up.
  manifest::WindowDefinition def = *manifest_.window("main");
  def.url = "index.html";
  def.width = 640;
  def.height = 480;
  auto w = shell_->create_window(def);
  ASSERT_TRUE(w.ok());
  app::run_setup_steps(*shell_, states_, *shell_);
  unsetenv("SERVER_PORT");
  unsetenv("VEMRO_AGENT_PORT");
  app::reset_startup_registry_for_tests();

  ASSERT_TRUE(spin_until([&] { return rec_.loaded["main"] >= 1; }));
  EXPECT_EQ(js(w.value(), "return window.__VEMRO_AGENT_PORT__;"), agent.port());
  WebKitWebView* view = w.value()->view;
  webkit_web_view_reload(view);
  // The page's first calls may still be answered while it reloads: their replies must not reach
  // the page being left (see PageLoads.RepliesToThePageBeingLeftNeverReachIt). The reload gets
  // the same patience as any page load; a failure says what WebKit was doing.
  ASSERT_TRUE(spin_until([&] { return rec_.loaded["main"] >= 2; }))
      << "loading: " << webkit_web_view_is_loading(view) << ", progress "
      << webkit_web_view_get_estimated_load_progress(view) << ", at "
      << (webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "(none)")
      << ", web processes ended: " << rec_.ended.size();
  EXPECT_EQ(js(w.value(), "return window.__VEMRO_AGENT_PORT__;"), agent.port());
}

}  // namespace
}  // namespace vemro::shell
