// The HTTP plug-in against a small real HTTP server on the loopback interface.
#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "plugin_test_support.hpp"

namespace vemro::shell::plugins {
namespace {

using testing::PluginFixture;

// A TCP socket bound to a free loopback port, which `a` then holds; -1 when none could be had.
int bound_loopback_socket(sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // With sin_port left at zero by this reset, bind lets the system choose a free port. getsockname
  // then writes the chosen address and port back into `a`, so callers read the port with
  // ntohs(a.sin_port).
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A failure of socket, bind or getsockname ends in -1. A descriptor that was already opened is
  // closed first.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Each test gets its own cpp-httplib server on a system-chosen loopback port, served on thread_
// and stopped in TearDown. The helpers below drive the plug-in's fetch commands against it and
// pick apart the response head and body.
class HttpPlugin : public PluginFixture {
 protected:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  // The /stall provider waits on this gate after its first chunk. It is guarded by gate_m_ and
  // opened only in TearDown.
  bool gate_open_ = false;

  void SetUp() override {
    PluginFixture::SetUp();
    // /echo reflects the request so tests can see what the plug-in sent: the X-Test header on GET,
    // and the method, Content-Type and body on POST.
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Reply", "yes");
      res.set_content("GET " + req.get_header_value("X-Test"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    // set_redirect answers with a 302 to /echo when no other status is given, and the
    // maxRedirections check relies on that.
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // The provider gets the count of bytes already sent as offset. Each call writes one 64 KiB
      // block until 3 MiB have gone, so the body is 48 blocks.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 3 * 1024 * 1024) {
          sink.done();
          return true;
        }
        // Block k is filled with 'a' + k % 26, so order can be checked: block 0 is 'a', block 1 is
        // 'b', and block 47 is 'a' + 21.
        std::string block(64 * 1024, static_cast<char>('a' + (offset / (64 * 1024)) % 26));
        return sink.write(block.data(), block.size());
      });
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Not a text type: the server would compress (and hold back) text.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The call at offset 0 sends five bytes at once. The next call blocks on the gate for up
        // to 20 seconds, which keeps the body open so a read can be left waiting and then
        // cancelled.
        if (offset == 0) return sink.write("first", 5);
        std::unique_lock<std::mutex> lk(gate_m_);
        gate_cv_.wait_for(lk, std::chrono::seconds(20), [&] { return gate_open_; });
        sink.done();
        return true;
      });
    });
    // bind_to_any_port returns the bound port, and a value not above zero on failure, which ends
    // the setup here.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks while serving, so it runs on its own thread. The loop after it
    // waits until the server reports running, so no request is made too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The gate is opened before stop so that a /stall provider still waiting returns at once.
  // Otherwise stop and join could wait out the 20-second timeout.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(gate_m_);
      gate_open_ = true;
      gate_cv_.notify_all();
    }
    server_.stop();
    thread_.join();
    PluginFixture::TearDown();
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // fetch + fetch_send: the response head.
  Json send(Json args, const std::string& label = "main") {
    // A request takes two commands. fetch builds it and returns a resource id; fetch_send sends it
    // and returns the head, whose "rid" is used for body reads. Any failure is recorded and yields
    // a null Json.
    auto rid = call("plugin:http|fetch", std::move(args), label);
    EXPECT_TRUE(rid.ok()) << (rid.ok() ? "" : rid.error());
    if (!rid.ok()) return Json();
    auto head = call("plugin:http|fetch_send", {{"rid", rid.value()}}, label);
    EXPECT_TRUE(head.ok()) << (head.ok() ? "" : head.error());
    return head.ok() ? head.value() : Json();
  }
  // Reads the whole body by calling fetch_read_body until it answers null. Each piece is a JSON
  // array of byte values, appended as chars. An error is recorded, and the bytes read so far are
  // returned.
  std::string body(uint32_t rid, const std::string& label = "main") {
    std::string out;
    for (;;) {
      auto piece = call("plugin:http|fetch_read_body", {{"rid", rid}}, label);
      EXPECT_TRUE(piece.ok()) << (piece.ok() ? "" : piece.error());
      if (!piece.ok() || piece.value().is_null()) return out;
      for (const auto& b : piece.value()) out.push_back(static_cast<char>(b.get<int>()));
    }
  }
  // Headers come as an array of [name, value] pairs. Names match regardless of case, and a missing
  // header gives an empty string.
  static std::string header(const Json& head, const std::string& name) {
    for (const auto& h : head["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    return "";
  }
};

TEST_F(HttpPlugin, FetchesWithinTheScope) {
  // Made from window "terminal-2", the resource belongs to that window, so the body read and the
  // close use the same label. Headers are given here as an object and below as an array of pairs.
  Json head = send({{"url", url("/echo")}, {"headers", {{"X-Test", "hello"}}}}, "terminal-2");
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], url("/echo"));
  EXPECT_EQ(header(head, "X-Reply"), "yes");
  EXPECT_EQ(body(head["rid"], "terminal-2"), "GET hello");
  // Closing through the resources plug-in answers null.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", head["rid"]}}, "terminal-2").value(), Json());

  head = send({{"url", url("/echo")},
               {"method", "POST"},
               {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
               {"body", "{\"a\":1}"}});
  EXPECT_EQ(body(head["rid"]), "POST application/json {\"a\":1}");
  // The body is given as an array of byte values; only the method part of the echo is checked.
  head = send({{"url", url("/echo")}, {"method", "POST"}, {"body", {104, 105}}});
  EXPECT_EQ(body(head["rid"]).substr(0, 5), "POST ");

  // Statuses are answers, not failures; redirects are followed.
  head = send({{"url", url("/missing")}});
  EXPECT_EQ(head["status"], 404);
  EXPECT_EQ(body(head["rid"]), "nope");
  head = send({{"url", url("/redirect")}});
  EXPECT_EQ(head["status"], 200);
  // The head's url is the address reached after the redirect, not the one requested.
  EXPECT_EQ(head["url"], url("/echo"));
  // With no redirects allowed, the 302 itself is the answer.
  head = send({{"url", url("/redirect")}, {"maxRedirections", 0}});
  EXPECT_EQ(head["status"], 302);

  // A body larger than what waits in memory arrives whole, in order.
  head = send({{"url", url("/big")}});
  std::string big = body(head["rid"]);
  ASSERT_EQ(big.size(), 3u * 1024 * 1024);
  EXPECT_EQ(big[0], 'a');
  EXPECT_EQ(big[64 * 1024], 'b');
  // 3 MiB arrive as 48 blocks, so the last byte belongs to block index 47.
  EXPECT_EQ(big.back(), static_cast<char>('a' + 47 % 26));
}

TEST_F(HttpPlugin, RefusesOtherSchemesAndBadRequests) {
  // Each of these is refused by fetch itself, with the URL quoted back.
  for (const std::string u : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://h/", "not a url"})
    EXPECT_EQ(error_of("plugin:http|fetch", {{"url", u}}), "url not allowed on the configured scope: " + u);
  // A CR LF inside a header value would begin a new header line in the request, so the value is
  // rejected.
  EXPECT_EQ(error_of("plugin:http|fetch", {{"url", url("/echo")}, {"headers", {{"X-Bad", "a\r\nInjected: 1"}}}}),
            "invalid args `headers` for command `fetch`: invalid value of header X-Bad");
  // A method containing a space would alter the request line.
  EXPECT_EQ(error_of("plugin:http|fetch", {{"url", url("/echo")}, {"method", "GET /x"}}),
            "invalid args `method` for command `fetch`: invalid method \"GET /x\"");
  // The same call made from window "structure" is refused by the ACL check.
  EXPECT_EQ(error_of("plugin:http|fetch", {{"url", url("/echo")}}, "structure"),
            "Command plugin:http|fetch not allowed by ACL");
  // 999 is an id never handed out in this test.
  EXPECT_EQ(error_of("plugin:http|fetch_send", {{"rid", 999}}), "no resource with id 999");
  // Nothing listens on a port that was just free.
  int closed_port = 0;
  {
    sockaddr_in a{};
    int fd = bound_loopback_socket(a);
    ASSERT_GE(fd, 0);
    closed_port = ntohs(a.sin_port);
    // Binding and then closing leaves a port that was free a moment ago and has no listener, so
    // connecting to it fails.
    close(fd);
  }
  // fetch only builds the request, so it succeeds; the connection failure appears at fetch_send.
  uint32_t rid = call("plugin:http|fetch", {{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}})
                     .value()
                     .get<uint32_t>();
  std::string err = error_of("plugin:http|fetch_send", {{"rid", rid}});
  // rfind at position 0 tests only the prefix, because the detail after it comes from the system.
  EXPECT_EQ(err.rfind("error sending request: ", 0), 0u) << err;
  // A request is sent once.
  Json head = send({{"url", url("/echo")}});
  // send already called fetch_send on this id.
  EXPECT_EQ(error_of("plugin:http|fetch_send", {{"rid", head["rid"]}}), "the request was already sent");
}

TEST_F(HttpPlugin, CancelStopsTheTransfer) {
  // /stall sends five bytes and then holds the response open until TearDown opens the gate.
  Json head = send({{"url", url("/stall")}});
  uint32_t rid = head["rid"];
  auto first = call("plugin:http|fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(first.ok());
  // The first read returns what the provider wrote at offset 0, as byte values.
  EXPECT_EQ(first.value(), Json::parse("[102,105,114,115,116]"));
  // start issues the read without waiting. It stays pending because the server sends nothing more.
  auto waiting = start("plugin:http|fetch_read_body", {{"rid", rid}});
  EXPECT_EQ(call("plugin:http|fetch_cancel_body", {{"rid", rid}}).value(), Json());
  // Cancelling the body ends the pending read with this error and drops the resource, as the next
  // line checks.
  EXPECT_EQ(waiting->wait().error(), "Request cancelled");
  EXPECT_EQ(error_of("plugin:http|fetch_read_body", {{"rid", rid}}), "no resource with id " + std::to_string(rid));

  // A request cancelled before it is sent.
  uint32_t r2 = call("plugin:http|fetch", {{"url", url("/echo")}}).value().get<uint32_t>();
  // fetch_cancel on a request not yet sent drops it, so sending it afterwards finds no resource.
  EXPECT_EQ(call("plugin:http|fetch_cancel", {{"rid", r2}}).value(), Json());
  EXPECT_EQ(error_of("plugin:http|fetch_send", {{"rid", r2}}), "no resource with id " + std::to_string(r2));
}

// A header line without end: libcurl gives up on it at 100 KiB, and the error says so rather
// than "Out of memory".
TEST_F(HttpPlugin, EndlessHeaderLineSaysWhatItIs) {
  // A hand-made server that sends a status line and then one header line that never ends.
  sockaddr_in a{};
  int fd = bound_loopback_socket(a);
  ASSERT_GE(fd, 0);
  // A backlog of one is enough, since the test makes a single connection.
  ASSERT_EQ(listen(fd, 1), 0);
  std::thread peer([fd] {
    // If accept fails, the thread just ends.
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)recv(c, buf, sizeof buf, 0);
    // The request is read once, up to 4096 bytes, only to take it off the socket; its content is
    // ignored.
    std::string start = "HTTP/1.1 200 OK\r\nX-Endless: ";
    const std::string piece(64 << 10, 'h');
    // 64 KiB blocks of 'h' follow with no line end until a send fails after the client closes.
    // MSG_NOSIGNAL turns a write to the closed socket into an error return instead of SIGPIPE.
    if (::send(c, start.data(), start.size(), MSG_NOSIGNAL) > 0)
      while (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
      }
    close(c);
  });
  uint32_t rid = call("plugin:http|fetch", {{"url", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"}})
                     .value()
                     .get<uint32_t>();
  // 102400 bytes is 100 KiB. The plug-in reports libcurl's "Out of memory" for this case as a
  // message naming the long header line, keeping the library's text in parentheses.
  EXPECT_EQ(error_of("plugin:http|fetch_send", {{"rid", rid}}),
            "error sending request: a response header line from the server is longer than 102400 bytes, the most "
            "the HTTP client accepts (libcurl reported \"Out of memory\")");
  // The peer is joined after fetch_send has failed, since the client closing lets its send loop
  // end. The listening socket is closed last.
  peer.join();
  close(fd);
}

}  // namespace
}  // namespace vemro::shell::plugins
