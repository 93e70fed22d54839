// The native end of the pages' lines over a real Unix socket, with a plain socket client in the
// place of the web process extension.
#include "shell/page_line.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vemro::shell {
namespace {

bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    usleep(200);
  }
  return true;
}

std::string frame(char type, const std::string& body) {
  std::string f;
  uint32_t n = static_cast<uint32_t>(body.size() + 1);
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(n >> (8 * i)));
  f.push_back(type);
  return f + body;
}

std::string hello(const std::string& secret, uint64_t page) {
  std::string b = secret;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(page >> (8 * i)));
  return frame('H', b);
}

struct Client {
  int fd = -1;
  explicit Client(const std::string& name) : fd(connect_abstract(name)) { EXPECT_GE(fd, 0); }
  static int connect_abstract(const std::string& name) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    name.copy(a.sun_path + 1, sizeof a.sun_path - 2);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  ~Client() { close(fd); }
  void write_all(const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // What the native side has sent, until `want` bytes or its end; pumps the native side meanwhile.
  std::string read(size_t want, bool* ended = nullptr) {
    std::string got;
    pump_until([&] {
      char buf[1 << 16];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0 && ended) *ended = true;
      return got.size() >= want || n == 0;
    });
    return got;
  }
  bool cut_off() {
    bool ended = false;
    read(1, &ended);
    return ended;
  }
};

class PageLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PageLines::Handlers h;
    h.hello = [this](PageLine& l) {
      hellos.push_back(l.page());
      line = &l;
      return l.page() != 13;  // page 13 is not one of ours
    };
    h.message = [this](PageLine&, std::string text) { messages.push_back(std::move(text)); };
    h.writable = [this](PageLine&) { ++writable; };
    h.closed = [this](PageLine&) { ++closed; };
    lines = std::make_unique<PageLines>(std::move(h));
    ASSERT_TRUE(lines->start());
  }

  std::unique_ptr<PageLines> lines;
  std::vector<uint64_t> hellos;
  std::vector<std::string> messages;
  PageLine* line = nullptr;
  int writable = 0, closed = 0;
};

TEST_F(PageLinesTest, CarriesThePagesMessagesAndBatchesBothWays) {
  EXPECT_EQ(lines->secret().size(), 64u);

  Client c(lines->socket_name());
  // The hello and two messages in one write, then a message cut in two.
  c.write_all(hello(lines->secret(), 7) + frame('M', "{\"k\":\"invoke\"}") + frame('M', "second"));
  std::string third = frame('M', "third \xe2\x82\xac");
  c.write_all(third.substr(0, 6));
  ASSERT_TRUE(pump_until([&] { return messages.size() == 2; }));
  c.write_all(third.substr(6));
  ASSERT_TRUE(pump_until([&] { return messages.size() == 3; }));
  EXPECT_EQ(hellos, std::vector<uint64_t>{7});
  EXPECT_EQ(messages, (std::vector<std::string>{"{\"k\":\"invoke\"}", "second", "third \xe2\x82\xac"}));

  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->page(), 7u);
  line->begin_batch();
  line->add('e', "pty-output", "{\"id\":1}");
  line->add('r', "12", "{\"ok\":true,\"value\":null}");
  line->end_batch();
  std::string body = std::string("\x02\0\0\0", 4) + "e" + std::string("\x0a\0\0\0", 4) + "pty-output" +
                     std::string("\x08\0\0\0", 4) + "{\"id\":1}" + "r" + std::string("\x02\0\0\0", 4) + "12" +
                     std::string("\x18\0\0\0", 4) + "{\"ok\":true,\"value\":null}";
  std::string expected = frame('B', body);
  EXPECT_EQ(c.read(expected.size()), expected);
  EXPECT_EQ(closed, 0);
}

TEST_F(PageLinesTest, ALineThatDoesNotOpenWithTheSecretAndAPageOfOursIsCutOff) {
  const std::string secret = lines->secret();
  std::string wrong = secret;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string bytes;
    size_t hellos;
  } cases[] = {
      {"a wrong secret", hello(wrong, 7), 0},
      {"a short secret", hello(secret.substr(1), 7), 0},
      {"a message before the hello", frame('M', "{}") + hello(secret, 7), 0},
      {"page 0", hello(secret, 0), 0},
      {"a page that is not ours", hello(secret, 13), 1},
      {"an empty frame", hello(secret, 7) + std::string(4, '\0') + "x", 1},
      {"a frame too large", hello(secret, 7) + std::string("\xff\xff\xff\x7f", 4) + "M", 1},
      {"a long first frame", std::string("\x00\x10\x00\x00", 4) + "H", 0},
      {"a second hello", hello(secret, 7) + hello(secret, 8), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    hellos.clear();
    messages.clear();
    int closed_before = closed;
    Client c(lines->socket_name());
    c.write_all(k.bytes + frame('M', "after"));
    EXPECT_TRUE(c.cut_off());
    EXPECT_EQ(hellos.size(), k.hellos);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(closed, closed_before + 1);
  }
}

TEST_F(PageLinesTest, AnotherUsersProcessIsCutOffEvenWithTheSecret) {
  if (getuid() != 0) GTEST_SKIP() << "needs to become another user";
  const std::string name = lines->socket_name(), greeting = hello(lines->secret(), 7) + frame('M', "from nobody");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another user: connect, send the secret and a message, then tell the parent how it ended.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int s = Client::connect_abstract(name);
    if (s < 0) _exit(3);
    (void)!send(s, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    char b;
    (void)!write(ready[1], "x", 1);
    ssize_t n = recv(s, &b, 1, 0);  // the native side cut the line: its end, or a reset
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  close(ready[1]);
  int status = -1;
  ASSERT_TRUE(pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  close(ready[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(hellos.empty());
  EXPECT_TRUE(messages.empty());
}

TEST_F(PageLinesTest, AFullLineKeepsWhatItCannotSendAndSaysWhenItHasRoom) {
  Client c(lines->socket_name());
  c.write_all(hello(lines->secret(), 7));
  ASSERT_TRUE(pump_until([&] { return line != nullptr; }));
  const std::string text(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    line->begin_batch();
    line->add('e', "big", text);
    line->end_batch();
  }
  EXPECT_GT(line->pending(), 0u);  // more than the socket holds
  size_t total = 8 * (4 + 1 + 4 + 1 + 4 + 3 + 4 + text.size());
  std::string got = c.read(total);
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(pump_until([&] { return writable > 0; }));
  EXPECT_EQ(line->pending(), 0u);
}

}  // namespace
}  // namespace vemro::shell
