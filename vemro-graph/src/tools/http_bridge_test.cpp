/*
 * Tests the bridge tool end to end against loopback servers and checks its pure helpers with
 * tables of cases. FakeBackend serves routes through httplib, records each request under a lock
 * and counts arrivals. Gate holds chosen handlers until the test or the back end's destructor
 * opens it, and Counter lets a test wait until some number of events has happened. RawServer and
 * refused_port cover answers that httplib cannot produce and connections that nothing accepts. The
 * `call` helper runs one execute to completion on a fresh io_context; a few tests instead drive
 * their own io_context to await several calls at once or to cancel one.
 */
#include "tools/http_bridge.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/ids.hpp"
#include "patience.hpp"

namespace vemro {
namespace {

using namespace std::chrono_literals;

// A latch the test opens to let stalled server handlers finish.
class Gate {
 public:
  // Sets the flag and wakes every waiter under the lock. The gate never closes again, so any later
  // wait() returns at once.
  void open() {
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate makes a wait that starts after open() return at once, and it ignores spurious
  // wake-ups.
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets a test wait until a number of them happened.
class Counter {
 public:
  // Each add counts one event and wakes all waiters, so waiters with different targets each check
  // their own count.
  void add() {
    std::lock_guard<std::mutex> lk(m_);
    ++n_;
    cv_.notify_all();
  }
  // Returns false when the count is still below `n` once the time from test::patience(limit) has
  // passed. Callers that ignore the result simply carry on after that time.
  bool wait_for(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, test::patience(limit), [&] { return n_ >= n; });
  }
  // Reads under the lock because server threads may be calling add() at the same moment.
  int value() {
    std::lock_guard<std::mutex> lk(m_);
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// One request as the fake back end received it. `has_expect` records whether the client sent any
// Expect header.
struct Captured {
  std::string method, path, body, content_type;
  bool has_expect = false;
};

// The calculation back end, on a loopback port chosen at run time. It serves from the first
// call of base() or port(): the server's threads read its routes without a lock, so a test adds
// them all before that.
class FakeBackend {
 public:
  // Binds a free loopback port now, so the port is known before serving starts. Listening begins
  // only in port().
  FakeBackend() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  // Opens the gate first, so handlers blocked in gate.wait() can return. If the server never
  // started, there is no thread to stop or join.
  ~FakeBackend() {
    gate.open();
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  // Building the address starts the server, so every route must already be added before the first
  // call.
  std::string base() { return "http://127.0.0.1:" + std::to_string(port()); }
  // Only the first call starts the listening thread. Later calls just return the port bound in the
  // constructor.
  int port() {
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      // stop() before the accept loop has started would be lost, and the join would never end.
      while (!server_.is_running()) std::this_thread::yield();
    }
    return port_;
  }

  // Handlers run on the server's threads, so the append and the count both happen under the lock.
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lk(m_);
    captured_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"), req.has_header("Expect")});
    requests.add();
  }
  // Returns a copy, so the test can inspect it while handlers may still append.
  std::vector<Captured> captured() {
    std::lock_guard<std::mutex> lk(m_);
    return captured_;
  }

  Gate gate;
  Counter requests;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<Captured> captured_;
};

// A TCP listener that reads each connection's request, lets `answer` write what it likes to
// the socket (nothing by default), and closes it.
class RawServer {
 public:
  // Binding port 0 lets the kernel choose a free port, which getsockname then reads back into `a`.
  explicit RawServer(std::function<void(int fd)> answer = nullptr) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept loop ends when accept fails, which happens once the destructor shuts down and
    // closes the listening socket.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // A single recv of up to 4096 bytes: the request is read only to make room, never parsed.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        if (answer_) answer_(c);
        ::close(c);
      }
    });
  }
  // shutdown wakes an accept that is blocked on the socket, so the thread leaves its loop and
  // join() returns.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on.
int refused_port() {
  // Binds port 0 so the kernel picks a free port, reads the port back and closes the socket
  // without ever listening on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The node id becomes the request's step_id. The tests compare it with request_body(..., "step-1",
// ...), and AnswerKinds picks its reply by it.
ToolExecutionContext context(std::string node_id = "step-1") {
  return ToolExecutionContext{"run-1", std::move(node_id), "/tmp/vemro-runs/x/step-1", 1};
}

// Awaits one call on a fresh io_context.
ToolOutcome call(Tool& tool, Json inputs, std::string node_id = "step-1",
                 std::vector<std::shared_ptr<const Json>> borrowed = {}) {
  // A fresh io_context per call: run() returns once the only coroutine finishes, so `out` is
  // always set by then.
  asio::io_context ioc;
  std::optional<ToolOutcome> out;
  ToolExecutionContext ctx = context(std::move(node_id));
  // Borrowed values travel in the context; inputs_with in the borrowing test shows where they are
  // used.
  ctx.borrowed = std::move(borrowed);
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await tool.execute(std::move(ctx), std::move(inputs))); },
      asio::detached);
  ioc.run();
  return std::move(*out);
}

// The inputs that the executor hands a bridge node.
Json node_inputs() {
  // The same config object appears under both "params" and "__config". BodyShape shows that
  // "__config" is what the request's "config" field is taken from.
  Json config = {{"ecut", 520.0}, {"kpoints", {4, 4, 4}}};
  return Json{{"params", config},
              {"__parent_outputs", {{"build", {{"energy", -3.5}}}}},
              {"__node_type", "relax"},
              {"__config", config}};
}

// A failed ASSERT here returns from this helper only. The caller's loop goes on to its next case.
void expect_error(const ToolOutcome& out, const StructuredError& want, const std::string& what = {}) {
  ASSERT_TRUE(out.is_err()) << what;
  const StructuredError& e = out.error();
  EXPECT_EQ(e.code, want.code) << what;
  EXPECT_EQ(e.category, want.category) << what;
  EXPECT_EQ(e.message, want.message) << what;
  EXPECT_EQ(e.retryable, want.retryable) << what;
  EXPECT_TRUE(json_equal(e.details, want.details)) << what << ": " << e.details.dump();
}

// Traced from the cases: "node_type" is "__node_type" when that is a string, otherwise the tool
// name (7 gives "tool"). "config" is present only when an object input has "__config", even when
// its value is null. Non-object inputs are sent as they are, and input keys come out sorted.
TEST(HttpBridgeRequest, BodyShape) {
  struct Case {
    Json inputs;
    const char* body;
  } cases[] = {
      {node_inputs(),
       R"({"node_type":"relax","step_id":"s","inputs":{"__config":{"ecut":520.0,"kpoints":[4,4,4]},)"
       R"("__node_type":"relax","__parent_outputs":{"build":{"energy":-3.5}},"params":{"ecut":520.0,"kpoints":[4,4,4]}},)"
       R"("config":{"ecut":520.0,"kpoints":[4,4,4]}})"},
      {Json{{"__node_type", "scf"}}, R"({"node_type":"scf","step_id":"s","inputs":{"__node_type":"scf"}})"},
      {Json{{"__node_type", 7}}, R"({"node_type":"tool","step_id":"s","inputs":{"__node_type":7}})"},
      {Json{{"__config", nullptr}}, R"({"node_type":"tool","step_id":"s","inputs":{"__config":null},"config":null})"},
      {Json::object(), R"({"node_type":"tool","step_id":"s","inputs":{}})"},
      {Json::array({1, "__config"}), R"({"node_type":"tool","step_id":"s","inputs":[1,"__config"]})"},
      {Json("__config"), R"({"node_type":"tool","step_id":"s","inputs":"__config"})"},
  };
  // Step id "s" and tool name "tool" are fixed, so each case's expected text depends on its inputs
  // alone.
  for (const auto& c : cases) EXPECT_EQ(http_bridge::request_body("tool", "s", c.inputs), c.body);
}

// Worked bytes: Latin-1 0xE9 becomes C3 A9, and windows-1252 0x80 becomes the euro sign E2 82 AC.
// The us-ascii label is decoded as windows-1252, so its 0xE9 becomes é. The little-endian pair 3D
// D8 00 DE is one surrogate pair, giving F0 9F 98 80. A byte-order mark wins over any charset. An
// unknown charset falls back to UTF-8, where C3 28 becomes U+FFFD followed by "(".
TEST(HttpBridgeRequest, BodyTextDecoding) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"text/plain", "plain \xc3\xa9", "plain \xc3\xa9"},
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/plain;charset=\"latin1\"", "\xb0" "C", "\xc2\xb0" "C"},
      {"text/plain; charset=windows-1252", "\x80", "\xe2\x82\xac"},
      {"text/plain; charset=us-ascii", "a\xe9", "a\xc3\xa9"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=UTF-16BE", std::string("\0h\0i", 4), "hi"},
      {"text/plain; charset=utf-16le", std::string("h\0\0\xd8", 4), "h\xef\xbf\xbd"},  // lone surrogate
      {"text/plain; charset=utf-16le", std::string("h\0x", 3), "h\xef\xbf\xbd"},       // odd byte
      {"text/plain; charset=utf-16le", std::string("\x3d\xd8\x00\xde", 4), "\xf0\x9f\x98\x80"},
      {"text/plain", std::string("\xff\xfeh\0", 4), "h"},                              // BOM wins
      {"text/plain; charset=latin1", std::string("\xfe\xff\0h", 4), "h"},
      {"text/plain; charset=utf-16le", "\xef\xbb\xbfok", "ok"},
      {"text/plain; charset=klingon", "bad \xc3\x28 end", "bad \xef\xbf\xbd( end"},
      {"", "", ""},
  };
  // The content type is streamed so that a failing case names its charset.
  for (const auto& c : cases) EXPECT_EQ(http_bridge::decode_body_text(c.content_type, c.body), c.text) << c.content_type;
}

// Artifacts: one with an empty or missing id gets a UUID, a kind is matched case-sensitively
// ("Image" gives Unknown), and a null uri is absent. Top-level fields other than status, outputs
// and artifacts are ignored when the status is "ok".
TEST(HttpBridgeTool, SendsTheRequestAndReadsArtifacts) {
  FakeBackend backend;
  backend.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    res.set_content(R"({"status":"ok","outputs":{"energy":-10.25},"ignored":[1,2],"error":"not used",)"
                    R"("artifacts":[{"id":"a1","kind":"image","path":"/r/plot.png","uri":null,"extra":1},)"
                    R"({"kind":"Image","uri":"s3://b/x"},{"id":"","kind":"table"}]})",
                    "application/json");
  });
  // The tool name becomes name() and the request's node type, because these inputs carry
  // "__node_type" "relax".
  HttpBridgeTool tool(backend.base(), "relax");
  EXPECT_EQ(tool.name(), "relax");

  // Nothing is sent until the operation is awaited; dropping it unawaited sends nothing.
  { auto dropped = tool.execute(context(), node_inputs()); }

  // Exactly one request is expected below, which shows that the dropped operation above sent
  // nothing.
  auto out = call(tool, node_inputs());
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(json_equal(out->outputs, Json{{"energy", -10.25}}));
  EXPECT_TRUE(out->logs.empty());
  EXPECT_TRUE(out->metadata.empty());
  ASSERT_EQ(out->artifacts.size(), 3u);
  EXPECT_EQ(out->artifacts[0].id, "a1");
  EXPECT_EQ(out->artifacts[0].kind, ArtifactKind::Image);
  EXPECT_EQ(out->artifacts[0].path, "/r/plot.png");
  EXPECT_FALSE(out->artifacts[0].uri);
  EXPECT_TRUE(is_uuid_text(out->artifacts[1].id));
  EXPECT_EQ(out->artifacts[1].kind, ArtifactKind::Unknown);
  EXPECT_FALSE(out->artifacts[1].path);
  EXPECT_EQ(out->artifacts[1].uri, "s3://b/x");
  EXPECT_TRUE(is_uuid_text(out->artifacts[2].id));
  EXPECT_EQ(out->artifacts[2].kind, ArtifactKind::Table);

  // The recorded body must equal request_body built with the context's node id, byte for byte.
  auto seen = backend.captured();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/tool/execute");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, http_bridge::request_body("relax", "step-1", node_inputs()));

  // A base address ending in "/" is not normalised; a body over 1 MiB goes without
  // "Expect: 100-continue".
  HttpBridgeTool slash(backend.base() + "/", "relax");
  // 3 << 20 is a 3 MiB string, well above the 1 MiB at which the Expect header would otherwise be
  // sent.
  Json big = {{"params", {{"blob", std::string(3 << 20, 'x')}}}};
  ASSERT_TRUE(call(slash, big).ok());
  seen = backend.captured();
  ASSERT_EQ(seen.size(), 2u);
  // The base and "/api/tool/execute" are joined as plain text, so the trailing slash doubles.
  EXPECT_EQ(seen[1].path, "//api/tool/execute");
  EXPECT_FALSE(seen[1].has_expect);
  // Sizes are compared rather than text, which avoids printing megabytes when the check fails.
  EXPECT_EQ(seen[1].body.size(), http_bridge::request_body("relax", "step-1", big).size());
}

// Values the inputs borrow are sent as if they stood in the inputs, wherever their stand-ins sit:
// the same request, byte for byte.
TEST(HttpBridgeTool, SendsBorrowedValuesAsIfTheyStoodInTheInputs) {
  // The handler answers the same empty success to every request; only the recorded body matters.
  FakeBackend backend;
  backend.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    res.set_content(R"({"status":"ok","outputs":{}})", "application/json");
  });
  // 2 << 20 makes a 2 MiB member, large enough that the borrowed path is worth checking byte for
  // byte.
  auto parent = std::make_shared<const Json>(Json{{"energy", -3.5}, {"structure", std::string(2 << 20, 's')}});
  // Aliasing constructor: `member` points into *parent and shares parent's ownership, so the
  // parent stays alive while the member is used.
  std::shared_ptr<const Json> member(parent, &parent->at("structure"));
  // Places the two values both at top level and nested inside an array, so every place a borrowed
  // value may sit is covered.
  auto inputs_with = [](const Json& outputs, const Json& structure) {
    Json config = {{"ecut", 520.0}, {"s", structure}, {"list", Json::array({1, {{"x", structure}}})}};
    return Json{{"params", config},
                {"__parent_outputs", {{"build", outputs}}},
                {"__node_type", "relax"},
                {"__config", config}};
  };
  HttpBridgeTool tool(backend.base(), "relax");
  // Indexes 0 and 1 given to borrowed_placeholder match the positions of `parent` and `member` in
  // the borrowed list.
  ASSERT_TRUE(call(tool, inputs_with(borrowed_placeholder(0), borrowed_placeholder(1)), "step-1", {parent, member}).ok());
  auto seen = backend.captured();
  ASSERT_EQ(seen.size(), 1u);
  // The expected body is built from the real values, so equality shows that the borrowed values
  // were written where they are referenced.
  EXPECT_EQ(seen[0].body, http_bridge::request_body("relax", "step-1", inputs_with(*parent, *member)));
}

// Each reply is keyed by the step_id that `call` sends as the node id, so a single route serves
// every case.
TEST(HttpBridgeTool, AnswerKinds) {
  struct Reply {
    int status;
    std::string content_type;
    std::string body;
  };
  const std::map<std::string, Reply> replies = {
      {"bare", {200, "application/json", R"({"status":"done"})"}},
      {"upper", {200, "application/json", R"({"status":"FAILED","outputs":[1]})"}},
      {"empty-status", {201, "application/json", R"( {"status":""} )"}},
      {"array", {200, "application/json", R"(["ok",{"e":1},null,[["id9","json","/p",null]]])"}},
      {"failed", {200, "application/json", R"({"status":"failed","error":"SCF did not converge","outputs":{"step":3}})"}},
      {"failed-bare", {200, "application/json", R"({"status":"failed"})"}},
      {"failed-null", {200, "application/json", R"({"status":"failed","error":null,"artifacts":[{"id":"x"}]})"}},
      {"failed-empty", {200, "application/json", R"(["failed",null,""])"}},
      {"latin1", {500, "text/plain; charset=ISO-8859-1", "Temp\xe9rature \xb0" "C"}},
      {"utf16", {503, "text/plain", std::string("\xff\xfe" "b\0u\0s\0y\0", 10)}},
      {"utf16be", {503, "text/plain; charset=utf-16be", std::string("\0n\0o", 4)}},
      {"badutf8", {404, "text/plain", "no \xc3\x28 route"}},
      {"teapot", {418, "", ""}},
      {"odd-code", {299 + 300, "", "x"}},
      {"redirect-no-location", {302, "text/plain", "go elsewhere"}},
      {"not-json", {200, "text/html", "<html>"}},
      {"trailing", {200, "application/json", R"({"status":"ok"} x)"}},
      {"duplicate", {200, "application/json", R"({"status":"ok","status":"ok"})"}},
      {"wrong-type", {200, "application/json", R"({"status":5})"}},
      {"wrong-artifacts", {200, "application/json", R"({"status":"ok","artifacts":null})"}},
      {"wrong-error", {200, "application/json", R"({"status":"failed","error":7})"}},
      {"dup-artifact-field", {200, "application/json", R"({"status":"ok","artifacts":[{"id":"a","id":"b"}]})"}},
      {"missing-status", {200, "application/json", R"({"outputs":{}})"}},
      {"empty-array", {200, "application/json", "[]"}},
      {"no-content", {204, "", ""}},
      // Python's json.dumps writes these by default; JSON has no such numbers.
      {"nan", {200, "application/json", R"({"status":"ok","outputs":{"energy":NaN}})"}},
      {"infinity", {200, "application/json", R"({"status":"ok","outputs":{"forces":[1.0,-Infinity]}})"}},
  };
  FakeBackend backend;
  backend.server().Post("/api/tool/execute", [&](const httplib::Request& req, httplib::Response& res) {
    // `.value()` and `.at()` throw inside the handler if a test sends an unknown name or a bad
    // body.
    const Reply& r = replies.at(parse_json(req.body).value()["step_id"].get<std::string>());
    res.status = r.status;
    // Setting nothing leaves "teapot" and "no-content" without a body or content type.
    if (!r.body.empty() || !r.content_type.empty()) res.set_content(r.body, r.content_type.c_str());
  });
  HttpBridgeTool tool(backend.base(), "relax");
  auto run = [&](const std::string& name) { return call(tool, node_inputs(), name); };

  // Only a status of exactly "failed" fails: "FAILED" and "" both succeed.
  for (const char* name : {"bare", "upper", "empty-status"}) {
    auto out = run(name);
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().message;
    EXPECT_TRUE(out->artifacts.empty() && out->logs.empty() && out->metadata.empty()) << name;
  }
  // A bare status with no outputs gives null outputs.
  EXPECT_TRUE(run("bare")->outputs.is_null());
  EXPECT_TRUE(json_equal(run("upper")->outputs, Json::array({1})));
  // The array form is read by position: status, outputs, error, then artifacts given as [id, kind,
  // path, uri].
  auto arr = run("array");
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  EXPECT_TRUE(json_equal(arr->outputs, Json{{"e", 1}}));
  ASSERT_EQ(arr->artifacts.size(), 1u);
  EXPECT_EQ(arr->artifacts[0].id, "id9");
  EXPECT_EQ(arr->artifacts[0].kind, ArtifactKind::Json);
  EXPECT_EQ(arr->artifacts[0].path, "/p");

  // A tool failure is never retryable; its details are the answer's outputs.
  auto tool_failure = [](std::string message, Json details) {
    return StructuredError{ErrorCategory::ExternalProcess, "TOOL_EXECUTION_FAILED", std::move(message), false,
                           std::move(details)};
  };
  // Only 5xx is retryable, so "odd-code" (299 + 300 = 599) is retryable and has no known phrase.
  auto status_failure = [](long code, const std::string& phrase, const std::string& body) {
    return StructuredError{ErrorCategory::ToolInvocation, "HTTP_" + std::to_string(code),
                           "Tool bridge returned " + std::to_string(code) + " " + phrase + ": " + body,
                           code >= 500 && code <= 599, Json{{"body", body}, {"status_code", code}}};
  };
  struct Failure {
    const char* name;
    StructuredError want;
  } failures[] = {
      {"failed", tool_failure("SCF did not converge", Json{{"step", 3}})},
      {"failed-bare", tool_failure("Unknown error from tool bridge", nullptr)},
      {"failed-null", tool_failure("Unknown error from tool bridge", nullptr)},
      {"failed-empty", tool_failure("", nullptr)},
      {"latin1", status_failure(500, "Internal Server Error", "Temp\xc3\xa9rature \xc2\xb0" "C")},
      {"utf16", status_failure(503, "Service Unavailable", "busy")},
      {"utf16be", status_failure(503, "Service Unavailable", "no")},
      {"badutf8", status_failure(404, "Not Found", "no \xef\xbf\xbd( route")},
      {"teapot", status_failure(418, "I'm a teapot", "")},
      {"odd-code", status_failure(599, "<unknown status code>", "x")},
      {"redirect-no-location", status_failure(302, "Found", "go elsewhere")},
  };
  // Each failure is compared field by field, including details, with the case name in any message.
  for (const auto& f : failures) expect_error(run(f.name), f.want, f.name);

  // Reasons are matched as substrings of the message, so each names only its distinctive part.
  struct ParseFailure {
    const char* name;
    const char* reason;
  } parse_failures[] = {
      {"not-json", "expected value"},
      {"trailing", "trailing characters"},
      {"duplicate", "duplicate field `status`"},
      {"wrong-type", "invalid type: integer `5`, expected a string"},
      {"wrong-artifacts", "invalid type: null, expected a sequence"},
      {"wrong-error", "invalid type: integer `7`"},
      {"dup-artifact-field", "duplicate field `id`"},
      {"missing-status", "missing field `status`"},
      {"empty-array", "invalid length 0"},
      {"no-content", "EOF while parsing a value"},
      {"nan", "NaN is not a JSON value: JSON numbers are finite at line 1 column 36"},
      {"infinity", "-Infinity is not a JSON value: JSON numbers are finite at line 1 column 41"},
  };
  for (const auto& p : parse_failures) {
    auto out = run(p.name);
    ASSERT_TRUE(out.is_err()) << p.name;
    const auto& e = out.error();
    EXPECT_EQ(e.code, "HTTP_BRIDGE_PARSE_FAILED") << p.name;
    EXPECT_EQ(e.category, ErrorCategory::ToolInvocation) << p.name;
    EXPECT_FALSE(e.retryable) << p.name;
    // Every parse failure has this prefix; the details' "error" is the message without its first
    // sentence.
    const std::string prefix = "Failed to parse tool bridge response: error decoding response body: ";
    EXPECT_TRUE(e.message.starts_with(prefix)) << p.name << ": " << e.message;
    EXPECT_NE(e.message.find(p.reason), std::string::npos) << p.name << ": " << e.message;
    const std::string head = "Failed to parse tool bridge response: ";
    EXPECT_TRUE(json_equal(e.details, Json{{"error", e.message.substr(head.size())}})) << e.details.dump();
  }
}

// The base lacks a scheme, uses one other than http, or contains a space or a newline. None of
// these sends anything, and none is retryable.
TEST(HttpBridgeTool, AddressesThatAreRefused) {
  FakeBackend backend;
  backend.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // Reading the port starts the server, so any request that got through would be recorded and
  // caught by the count below.
  const std::string hostport = "127.0.0.1:" + std::to_string(backend.port());
  for (std::string base : std::vector<std::string>{std::string(), hostport, "localhost:" + std::to_string(backend.port()), "file:///etc", "ftp://" + hostport, "gopher://" + hostport,
                           "http://exa mple.com", std::string("http://127.0.0.1:1\n")}) {
    HttpBridgeTool tool(base, "relax");
    auto out = call(tool, node_inputs());
    ASSERT_TRUE(out.is_err()) << base;
    EXPECT_EQ(out.error().code, "HTTP_BRIDGE_REQUEST_FAILED") << base;
    EXPECT_FALSE(out.error().retryable) << base;
    // The URL in the details is the base as given plus the path, even for an empty base.
    EXPECT_EQ(out.error().details["url"], base + "/api/tool/execute");
    EXPECT_TRUE(out.error().message.starts_with("Failed to reach Python tool bridge: ")) << out.error().message;
  }
  // Zero recorded requests shows that every address was refused before any connection was made.
  EXPECT_EQ(backend.requests.value(), 0);
}

TEST(HttpBridgeTool, TransportFailures) {
  // Refused connection: retryable, with the URL in the details.
  {
    // The 5 s time-out keeps a hanging connect from stalling the test.
    std::string base = "http://127.0.0.1:" + std::to_string(refused_port());
    HttpBridgeTool tool(base, "relax", 5s);
    auto out = call(tool, node_inputs());
    ASSERT_TRUE(out.is_err());
    const auto& e = out.error();
    EXPECT_EQ(e.code, "HTTP_BRIDGE_REQUEST_FAILED");
    EXPECT_EQ(e.category, ErrorCategory::ToolInvocation);
    EXPECT_TRUE(e.retryable);
    EXPECT_EQ(e.details["url"], base + "/api/tool/execute");
    // The message is the fixed prefix followed by the transport's own error text from the details.
    EXPECT_EQ(e.message, "Failed to reach Python tool bridge: " + e.details["error"].get<std::string>());
  }
  // A peer that closes the connection without answering.
  {
    // With no answer function, the server reads the request and closes the connection.
    RawServer closing;
    HttpBridgeTool tool("http://127.0.0.1:" + std::to_string(closing.port()), "relax", 5s);
    auto out = call(tool, node_inputs());
    ASSERT_TRUE(out.is_err());
    EXPECT_EQ(out.error().code, "HTTP_BRIDGE_REQUEST_FAILED");
    // A connection closed without an answer is not retryable, unlike a refused connection.
    EXPECT_FALSE(out.error().retryable);
  }
}

// The handler at the exact path holds its answer at the gate until the back end's destructor opens
// it, so a 1 s call always runs out of time first.
TEST(HttpBridgeTool, TimeOuts) {
  FakeBackend backend;
  // No answer at all within the time-out.
  backend.server().Post("/api/tool/execute", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    backend.gate.wait();
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // Headers, a few bytes, then nothing: for a 2xx the body cannot be read (a parse failure);
  // for a 500 the body text is empty.
  auto stalled_body = [&](int status) {
    // Announces 100 bytes, sends 5, then blocks at the gate. When it returns false, the server
    // ends the response.
    return [&, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(100, "application/json", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("{\"sta", 5);
          return true;
        }
        backend.gate.wait();
        return false;
      });
    };
  };
  // Prefixed bases reach these routes, because the tool appends "/api/tool/execute" to whatever
  // base it is given.
  backend.server().Post("/stall200/api/tool/execute", stalled_body(200));
  backend.server().Post("/stall500/api/tool/execute", stalled_body(500));

  HttpBridgeTool tool(backend.base(), "relax", 1s);
  auto out = call(tool, node_inputs());
  ASSERT_TRUE(out.is_err());
  EXPECT_EQ(out.error().code, "HTTP_BRIDGE_REQUEST_FAILED");
  // A time-out with no answer at all is a retryable request failure whose message says "timed
  // out".
  EXPECT_TRUE(out.error().retryable);
  EXPECT_NE(out.error().message.find("timed out"), std::string::npos) << out.error().message;
  EXPECT_EQ(out.error().details["url"], backend.base() + "/api/tool/execute");

  // The stalled bodies get longer: their headers must arrive within it, also on a busy machine.
  HttpBridgeTool body200(backend.base() + "/stall200", "relax", 3s);
  auto b = call(body200, node_inputs());
  ASSERT_TRUE(b.is_err());
  // A 2xx whose body times out is a parse failure and is not retryable.
  EXPECT_EQ(b.error().code, "HTTP_BRIDGE_PARSE_FAILED");
  EXPECT_FALSE(b.error().retryable);
  EXPECT_NE(b.error().message.find("timed out"), std::string::npos) << b.error().message;

  HttpBridgeTool body500(backend.base() + "/stall500", "relax", 3s);
  // The five bytes that did arrive are not shown; the body text is empty, and the failure is
  // retryable because the status is 500.
  expect_error(call(body500, node_inputs()),
               StructuredError{ErrorCategory::ToolInvocation, "HTTP_500", "Tool bridge returned 500 Internal Server Error: ",
                               true, Json{{"body", ""}, {"status_code", 500}}});
}

// What a call receives is bounded: an answer announced or arriving beyond the limit ends the
// call at once with an error naming the limit; one of exactly the limit is read.
TEST(HttpBridgeTool, AnswerLimit) {
  // A 1 MiB limit keeps the over-limit answers small enough to build in memory.
  constexpr uint64_t kLimit = 1 << 20;
  // A valid answer of exactly `size` bytes.
  auto answer_of = [](size_t size) {
    // The head is 26 characters and the tail 2, so the outputs string is size - 28 long (the check
    // below).
    std::string head = R"({"status":"ok","outputs":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string exact = answer_of(kLimit), over = answer_of(kLimit + 1);
  // Counts the releasers run by the endless and announced routes; the three of them are awaited
  // after the cases.
  Counter providers_ended;
  FakeBackend backend;
  auto route = [&](const std::string& name, auto handler) {
    backend.server().Post("/" + name + "/api/tool/execute", handler);
  };
  // Sends 64 KiB pieces for as long as the client reads them.
  auto endless = [&](int status) {
    // Writes the 26-byte head, then 64 KiB pieces for as long as sink.write succeeds. Once the
    // client cuts off, write fails and the provider stops.
    return [&, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider(
          "application/json",
          [&](size_t offset, httplib::DataSink& sink) {
            // Static, so the 64 KiB piece is built once and shared by every call.
            static const std::string piece(64 << 10, ' ');
            if (offset == 0) sink.write("{\"status\":\"ok\",\"outputs\":\"", 26);
            return sink.write(piece.data(), piece.size());
          },
          [&](bool) { providers_ended.add(); });
    };
  };
  route("endless", endless(200));
  route("endless500", endless(500));
  // Announces 20,000,000,000 bytes and then blocks, so only the announcement can make the call
  // fail before the gate opens.
  route("announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        uint64_t(20'000'000'000), "application/json",
        [&](size_t, size_t, httplib::DataSink& sink) {
          sink.write("{", 1);
          backend.gate.wait();
          return false;
        },
        [&](bool) { providers_ended.add(); });
  });
  // Each body is served twice: once with its length announced, and once in 9000-byte chunks with
  // no length.
  for (const auto& [name, body] : {std::pair<std::string, std::string>{"exact", exact}, {"over", over}}) {
    route(name, [&, body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    route(name + "-chunked", [&, body](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [&, body](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) return sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 9000));
        sink.done();
        return true;
      });
    });
  }
  auto via = [&](const std::string& name) {
    // The tool is built with kLimit as its answer limit.
    HttpBridgeTool tool(backend.base() + "/" + name, "relax", 20s, kLimit);
    return call(tool, node_inputs());
  };

  for (const char* name : {"exact", "exact-chunked"}) {
    auto out = via(name);
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().message;
    EXPECT_EQ(out->outputs.get_ref<const std::string&>().size(), kLimit - 28) << name;
  }
  // The limit's message names the byte count and the setting that changes it.
  const std::string limit = "the limit of 1048576 bytes for a tool bridge answer (VEMRO_BRIDGE_MAX_ANSWER_BYTES)";
  const std::string counted = "the answer passed " + limit + " while it arrived";
  auto announced = [&](const std::string& n) { return "the answer announces " + n + " bytes, more than " + limit; };
  auto refused = [](const std::string& why) {
    return StructuredError{ErrorCategory::ToolInvocation, "HTTP_BRIDGE_PARSE_FAILED",
                           "Failed to parse tool bridge response: error decoding response body: " + why, false,
                           Json{{"error", "error decoding response body: " + why}}};
  };
  struct Case {
    const char* name;
    StructuredError want;
  } cases[] = {
      {"endless", refused(counted)},
      {"announced", refused(announced("20000000000"))},
      {"over", refused(announced("1048577"))},
      {"over-chunked", refused(counted)},
      // A failure status's body beyond the limit is not read; the message says why it is missing.
      {"endless500", StructuredError{ErrorCategory::ToolInvocation, "HTTP_500",
                                     "Tool bridge returned 500 Internal Server Error: (body not read: " + counted + ")",
                                     true, Json{{"body", ""}, {"status_code", 500}}}},
  };
  for (const auto& c : cases) expect_error(via(c.name), c.want, c.name);
  // Lets the blocked announced provider return, so its releaser can run and be counted.
  backend.gate.open();
  // The transfers were cut off: the servers' endless answers ended with them.
  EXPECT_TRUE(providers_ended.wait_for(3));

  // The setting's text: whole bytes above zero; anything else keeps the default.
  const std::pair<const char*, uint64_t> settings[] = {
      {"1", 1},   {"1048576", kLimit}, {"", HttpBridgeTool::kDefaultMaxAnswerBytes}, {"0", HttpBridgeTool::kDefaultMaxAnswerBytes},
      {"-5", HttpBridgeTool::kDefaultMaxAnswerBytes}, {"1e6", HttpBridgeTool::kDefaultMaxAnswerBytes},
      {"99999999999999999999999", HttpBridgeTool::kDefaultMaxAnswerBytes},
  };
  for (const auto& [text, bytes] : settings) EXPECT_EQ(http_bridge::max_answer_bytes_from_text(text), bytes) << text;
  // A missing setting (null text) also gives the default.
  EXPECT_EQ(http_bridge::max_answer_bytes_from_text(nullptr), HttpBridgeTool::kDefaultMaxAnswerBytes);
}

// An answer of many megabytes is parsed while the pages behind the parse go back to the system:
// its value is the same as the text's, with its length and chunked, values of every kind
// falling across the pages given back.
TEST(HttpBridgeTool, LargeAnswerIsParsedWhileItsPagesGoBack) {
  // About 6 MiB of numbers, 100000 escaped strings and one 5 MiB string make several megabytes of
  // values of different kinds.
  std::string answer = R"({"status":"ok","outputs":{"forces":[)";
  for (int i = 0; answer.size() < (size_t(6) << 20); ++i)
    answer += (i ? ",\n" : "") + std::to_string(i % 1000 - 500) + "." + std::to_string(int64_t(i) * 7919 % 1000003);
  answer += R"(],"names":{)";
  for (int i = 0; i < 100000; ++i) answer += (i ? "," : "") + ("\"atom" + std::to_string(i) + "\":\"Fe\\u00e9\"");
  answer += R"(},"note":")" + std::string(5 << 20, 'n') + R"("}})";
  // The expected value is parsed here, from the same text, with no transport involved.
  auto want = parse_json(answer);
  ASSERT_TRUE(want.ok());
  FakeBackend backend;
  backend.server().Post("/length/api/tool/execute", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  backend.server().Post("/chunked/api/tool/execute", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      // 70000-byte pieces are not a power of two, so chunk edges fall inside values at varying
      // offsets.
      if (offset < answer.size()) return sink.write(answer.data() + offset, std::min<size_t>(answer.size() - offset, 70000));
      sink.done();
      return true;
    });
  });
  for (const char* how : {"length", "chunked"}) {
    HttpBridgeTool tool(backend.base() + "/" + how, "relax", 20s);
    auto out = call(tool, node_inputs());
    ASSERT_TRUE(out.ok()) << how << ": " << out.error().message;
    EXPECT_TRUE(json_equal(out->outputs, (*want)["outputs"])) << how;
  }
}

// A header line without end: libcurl gives up on it at 100 KiB, and the error says so rather
// than "Out of memory".
TEST(HttpBridgeTool, EndlessHeaderLine) {
  // Sends a status line and the start of one header, then 64 KiB of 'h' until send fails.
  // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
  RawServer server([](int fd) {
    std::string start = "HTTP/1.1 200 OK\r\nX-Endless: ";
    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
    const std::string piece(64 << 10, 'h');
    while (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  HttpBridgeTool tool("http://127.0.0.1:" + std::to_string(server.port()), "relax", 20s);
  auto out = call(tool, node_inputs());
  ASSERT_TRUE(out.is_err());
  EXPECT_EQ(out.error().code, "HTTP_BRIDGE_REQUEST_FAILED");
  EXPECT_FALSE(out.error().retryable);
  // The message explains libcurl's "Out of memory" as a header line longer than 102400 bytes.
  EXPECT_EQ(out.error().message,
            "Failed to reach Python tool bridge: a response header line from the server is longer than 102400 bytes, "
            "the most the HTTP client accepts (libcurl reported \"Out of memory\")");
}

TEST(HttpBridgeTool, Redirects) {
  FakeBackend backend;
  // These answers carry only a status and a Location, with no body.
  auto redirect = [](int status, std::string to) {
    return [status, to](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", to);
    };
  };
  backend.server().Post("/keep/api/tool/execute", redirect(307, "/final"));
  backend.server().Post("/see-other/api/tool/execute", redirect(303, "/final"));
  // Redirects to itself for as long as it is followed, until the client gives up.
  backend.server().Post("/loop/api/tool/execute", redirect(307, "/loop/api/tool/execute"));
  backend.server().Post("/file/api/tool/execute", redirect(307, "file:///etc/passwd"));
  backend.server().Post("/refused/api/tool/execute",
                        redirect(307, "http://127.0.0.1:" + std::to_string(refused_port()) + "/x"));
  backend.server().Post("/final", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    res.set_content(R"({"status":"ok","outputs":"posted"})", "application/json");
  });
  backend.server().Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    res.set_content(R"({"status":"ok","outputs":"got"})", "application/json");
  });

  auto via = [&](const std::string& prefix) {
    HttpBridgeTool tool(backend.base() + prefix, "relax", 10s);
    return call(tool, node_inputs());
  };
  // 307 keeps the method and body: the POST route answers "posted", and the recorded body matches
  // the original.
  auto kept = via("/keep");
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(kept->outputs, "posted");
  auto seen = backend.captured();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, http_bridge::request_body("relax", "step-1", node_inputs()));

  // 303 becomes a GET, which the GET route answers with "got".
  auto other = via("/see-other");
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_EQ(other->outputs, "got");

  // A redirect loop and a file: target both fail as requests and are not retryable.
  for (const char* prefix : {"/loop", "/file"}) {
    auto out = via(prefix);
    ASSERT_TRUE(out.is_err()) << prefix;
    EXPECT_EQ(out.error().code, "HTTP_BRIDGE_REQUEST_FAILED") << prefix;
    EXPECT_FALSE(out.error().retryable) << prefix << ": " << out.error().message;
  }
  // A redirect whose target refuses the connection is a failure to connect, not a 307 answer.
  auto refused = via("/refused");
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().code, "HTTP_BRIDGE_REQUEST_FAILED");
  EXPECT_TRUE(refused.error().retryable);
}

TEST(HttpBridgeTool, CallsRunInParallelOnTheirOwnThreads) {
  FakeBackend backend;
  // Each handler holds its answer until four requests have arrived. wait_for's result is ignored,
  // so if calls were made one at a time, each would be answered only after that wait ran out.
  backend.server().Post("/api/tool/execute", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    backend.requests.wait_for(4);  // answers only once all four calls are in flight
    // The answer echoes the step_id, so each outcome can be matched to its call.
    res.set_content(R"({"status":"ok","outputs":)" + std::string(parse_json(req.body).value()["step_id"].dump()) + "}",
                    "application/json");
  });
  HttpBridgeTool tool(backend.base(), "relax", 20s);
  // Only one thread runs all four awaiting coroutines, so execute must not block it while a call
  // is in flight.
  asio::io_context ioc;  // one thread runs the awaiting coroutines
  std::vector<std::optional<ToolOutcome>> outs(4);
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          outs[i].emplace(co_await tool.execute(context("n" + std::to_string(i)), node_inputs()));
        },
        asio::detached);
  ioc.run();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(outs[i] && outs[i]->ok()) << i;
    EXPECT_EQ((*outs[i])->outputs, "n" + std::to_string(i));
  }
}

TEST(HttpBridgeTool, CancellationAbortsTheCallPromptly) {
  FakeBackend backend;
  // The handler never answers before the back end's destructor opens the gate, so only the
  // cancellation can end the call.
  backend.server().Post("/api/tool/execute", [&](const httplib::Request& req, httplib::Response& res) {
    backend.record(req);
    backend.gate.wait();
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  HttpBridgeTool tool(backend.base(), "relax");  // the one-day time-out
  asio::io_context ioc;
  asio::cancellation_signal signal;
  std::optional<ToolOutcome> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await tool.execute(context(), node_inputs())); },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  std::chrono::steady_clock::time_point cancelled_at;
  // Waits until the request has reached the server, then posts the emit onto `ioc`, so the signal
  // is emitted on the thread running the coroutine.
  std::thread watcher([&] {
    // A failed ASSERT here returns from the lambda only, in which case the signal is never
    // emitted.
    ASSERT_TRUE(backend.requests.wait_for(1));
    asio::post(ioc, [&] {
      cancelled_at = std::chrono::steady_clock::now();
      signal.emit(asio::cancellation_type::terminal);
    });
  });
  ioc.run();
  // Measured from the emit to the return of run(), which must be under 1 s against the one-day
  // time-out.
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  watcher.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->is_err());
  EXPECT_EQ(out->error().code, "HTTP_BRIDGE_REQUEST_FAILED");
  EXPECT_EQ(out->error().message, "Failed to reach Python tool bridge: the call was cancelled");
  EXPECT_FALSE(out->error().retryable);
  EXPECT_LT(took, 1s);
}

// Both proxy variables point at a port that refuses connections, so the call succeeds only if
// loopback traffic does not go through them.
TEST(HttpBridgeTool, LoopbackBypassesProxies) {
  FakeBackend backend;
  backend.server().Post("/api/tool/execute", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(refused_port());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("ALL_PROXY", dead_proxy.c_str(), 1);
  HttpBridgeTool tool(backend.base(), "relax", 10s);
  // The variables are removed before the result is checked, so a failing check cannot leave them
  // set for later tests.
  auto out = call(tool, node_inputs());
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(out.ok()) << out.error().message;
}

}  // namespace
}  // namespace vemro
