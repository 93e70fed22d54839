// The native end of the pages' lines over a real Unix socket, with a plain socket client in the
// place of the web process extension.
#include "shell/page_line.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "abstract_socket.hpp"
#include "core/log.hpp"

namespace vemro::shell {
namespace {

// Runs the default main context one non-blocking iteration at a time, with a short sleep so the
// loop does not spin hard. The condition is checked before each iteration, so a condition that
// already holds returns true without pumping. Once the limit has passed it returns false.
bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    usleep(200);
  }
  return true;
}

// The length counts the type byte and the body and is written low byte first. For example, type
// 'D' with body "k1" gives length 3, so the bytes are 03 00 00 00, then 'D', 'k', '1'.
std::string frame(char type, const std::string& body) {
  std::string f;
  uint32_t n = static_cast<uint32_t>(body.size() + 1);
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(n >> (8 * i)));
  f.push_back(type);
  return f + body;
}

// The body is the secret followed by the page as eight little-endian bytes, so its size is the
// secret's size plus 8, which is exactly the size on_hello accepts.
std::string hello(const std::string& secret, uint64_t page) {
  std::string b = secret;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(page >> (8 * i)));
  return frame('H', b);
}

struct Client {
  int fd = -1;
  // A failed connect is recorded as a test failure without stopping the test, and leaves fd at -1
  // so the destructor closes nothing.
  explicit Client(const std::string& name) : fd(vemro::testing::connect_abstract(name)) { EXPECT_GE(fd, 0); }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  // MSG_NOSIGNAL makes a write to a line the native side has already cut return an error instead
  // of raising SIGPIPE in the test process. A short write fails the assertion.
  void write_all(const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // What the native side has sent, until `want` bytes or its end; pumps the native side meanwhile.
  std::string read(size_t want, bool* ended = nullptr) {
    std::string got;
    pump_until([&] {
      char buf[1 << 16];
      // MSG_DONTWAIT keeps the client from blocking the one thread that also runs the native side.
      // The loop stops at `want` bytes, at the peer's end (n == 0), or when pump_until gives up,
      // so the result may be shorter than `want`.
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0 && ended) *ended = true;
      return got.size() >= want || n == 0;
    });
    return got;
  }
  bool cut_off() {
    bool ended = false;
    // The native side never writes to a refused line, so this read returns only at the line's end
    // or when the wait runs out. The result is true only in the first case.
    read(1, &ended);
    return ended;
  }
};

class PageLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { log::remove_sink(log_); }

  // Tests that need other limits call this again. It replaces the log sink and the PageLines,
  // whose destructor closes the old listener.
  void start(LineLimits limits) {
    log::remove_sink(log_);
    log_ = std::make_shared<log::CaptureSink>();
    log::add_sink(log_);
    // Destroying the previous PageLines clears its lines without running the closed handler, so
    // `line` is reset here rather than left pointing into them.
    line = nullptr;
    PageLines::Handlers h;
    // Every page asked about is recorded, including refused ones, and `line` is set to the asking
    // line before the answer is given.
    h.hello = [this](PageLine& l) {
      hellos.push_back(l.page());
      line = &l;
      return l.page() != 13;  // page 13 is not one of ours
    };
    h.document = [this](PageLine&, std::string_view key) { documents.emplace_back(key); };
    h.message = [this](PageLine&, std::string_view text) { messages.emplace_back(text); };
    h.writable = [this](PageLine&) { ++writable; };
    // `line` is cleared only for the line it names, so ending a refused second line leaves the
    // first in place.
    h.closed = [this](PageLine& l) {
      ++closed;
      if (&l == line) line = nullptr;
    };
    lines = std::make_unique<PageLines>(std::move(h), limits);
    ASSERT_TRUE(lines->start());
  }

  // The log lines that mention `what`.
  size_t logged(const std::string& what) const {
    auto all = log_->messages();
    return std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.find(what) != std::string::npos; });
  }

  std::shared_ptr<log::CaptureSink> log_;
  std::unique_ptr<PageLines> lines;
  std::vector<uint64_t> hellos;
  std::vector<std::string> messages, documents;
  PageLine* line = nullptr;
  int writable = 0, closed = 0;
};

TEST_F(PageLinesTest, CarriesThePagesMessagesAndBatchesBothWays) {
  // Every hello built below depends on this size, since on_hello requires a body of exactly the
  // secret's size plus eight.
  EXPECT_EQ(lines->secret().size(), 64u);

  Client c(lines->socket_name());
  // The hello, a document and two messages in one write, then a message cut in two.
  c.write_all(hello(lines->secret(), 7) + frame('D', "k1") + frame('M', "{\"k\":\"invoke\"}") + frame('M', "second"));
  // The first six bytes are the five of the header and one body byte. The socket must keep a
  // partial frame until the rest arrives, and still hand over the whole body with its multibyte
  // character intact.
  std::string third = frame('M', "third \xe2\x82\xac");
  c.write_all(third.substr(0, 6));
  // Reaching two messages shows that the four frames of the first write are all dispatched from
  // one read.
  ASSERT_TRUE(pump_until([&] { return messages.size() == 2; }));
  c.write_all(third.substr(6));
  ASSERT_TRUE(pump_until([&] { return messages.size() == 3; }));
  EXPECT_EQ(hellos, std::vector<uint64_t>{7});
  EXPECT_EQ(messages, (std::vector<std::string>{"{\"k\":\"invoke\"}", "second", "third \xe2\x82\xac"}));
  EXPECT_EQ(documents, std::vector<std::string>{"k1"});

  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->page(), 7u);
  // A batch addressed to the document, and the end of its hold.
  line->begin_batch("k1");
  line->add('e', "pty-output", "{\"id\":1}");
  line->add('r', "12", "{\"ok\":true,\"value\":null}");
  line->end_batch();
  line->resume("k1", 3);
  // The batch body is the key length 2, "k1", and the count 2 as a u32. Each entry is its kind, a
  // u32 name length (10 for "pty-output"), the name, a u32 text length (8 and 24 here), and the
  // text. The 'R' body is the hold 3 as a u32, then the key.
  std::string body = std::string("\x02k1\x02\0\0\0", 7) + "e" + std::string("\x0a\0\0\0", 4) + "pty-output" +
                     std::string("\x08\0\0\0", 4) + "{\"id\":1}" + "r" + std::string("\x02\0\0\0", 4) + "12" +
                     std::string("\x18\0\0\0", 4) + "{\"ok\":true,\"value\":null}";
  std::string expected = frame('B', body) + frame('R', std::string("\x03\0\0\0k1", 6));
  // Both frames arrive in call order: end_batch flushes the batch before resume sends its frame.
  EXPECT_EQ(c.read(expected.size()), expected);
  EXPECT_EQ(closed, 0);
}

TEST_F(PageLinesTest, ALineThatDoesNotOpenWithTheSecretAndAPageOfOursIsCutOff) {
  const std::string secret = lines->secret();
  std::string wrong = secret;
  // The changed first character keeps the secret's length, so the hello passes the size check and
  // fails the comparison itself.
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
      {"a document without a key", hello(secret, 7) + frame('D', ""), 1},
      {"a document with a key too long", hello(secret, 7) + frame('D', std::string(65, 'k')), 1},
  };
  // Each case uses a fresh connection and sends one more message frame after its bytes. That
  // message must never be dispatched, and the closed handler must run exactly once per refused
  // line. The hello counts show whether the page was asked: page 0, a wrong size and a non-hello
  // first frame are refused before it. A second hello counts as a frame of unknown kind. The long
  // first frame's length of 4096 is over the 1024 a first frame may have.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    hellos.clear();
    messages.clear();
    documents.clear();
    int closed_before = closed;
    Client c(lines->socket_name());
    c.write_all(k.bytes + frame('M', "after"));
    EXPECT_TRUE(c.cut_off());
    EXPECT_EQ(hellos.size(), k.hellos);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(documents.empty());
    EXPECT_EQ(closed, closed_before + 1);
  }
}

TEST_F(PageLinesTest, AnotherUsersProcessIsCutOffEvenWithTheSecret) {
  // Becoming a different uid needs root, so other users skip the test.
  if (getuid() != 0) GTEST_SKIP() << "needs to become another user";
  const std::string name = lines->socket_name(), greeting = hello(lines->secret(), 7) + frame('M', "from nobody");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child does only plain system calls and leaves with _exit, so the copied test state is
  // never flushed. Exit codes 2, 3 and 4 tell where it failed, and 0 means the line was cut.
  if (pid == 0) {
    // Another user: connect, send the secret and a message, then tell the parent how it ended.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int s = vemro::testing::connect_abstract(name);
    if (s < 0) _exit(3);
    (void)!send(s, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    char b;
    (void)!write(ready[1], "x", 1);
    ssize_t n = recv(s, &b, 1, 0);  // the native side cut the line: its end, or a reset
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  close(ready[1]);
  int status = -1;
  // A blocking waitpid would stall the main loop, so the native side would never accept and cut
  // the child's line; polling inside pump_until keeps it running.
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
  // Each add makes one batch frame of the same layout whether its text is copied into the open
  // batch or sent alone. The expected total therefore adds the 4-byte length, the type, the key
  // length byte and "k", the count, the kind, the name length, "big", the text length and the
  // text, eight times.
  const std::string text(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    line->begin_batch("k");
    line->add('e', "big", std::string(text));
    line->end_batch();
  }
  EXPECT_GT(line->pending(), 0u);  // more than the socket holds
  size_t total = 8 * (4 + 1 + 2 + 4 + 1 + 4 + 3 + 4 + text.size());
  std::string got = c.read(total);
  EXPECT_EQ(got.size(), total);
  // `writable` fires only after the client has drained what the native side held back.
  EXPECT_TRUE(pump_until([&] { return writable > 0; }));
  EXPECT_EQ(line->pending(), 0u);
}


TEST_F(PageLinesTest, SilentAndTricklingLinesAreCutAtTheDeadlineWhileAPromptOneStays) {
  // The designated initializer changes only the deadline; every other limit keeps its default.
  start({.hello_deadline = std::chrono::milliseconds(300)});
  const auto begun = std::chrono::steady_clock::now();
  Client silent(lines->socket_name()), trickling(lines->socket_name()), prompt(lines->socket_name());
  prompt.write_all(hello(lines->secret(), 7));
  // The hello a byte at a time, every 20 ms: whole only after more than a second.
  const std::string slow = hello(lines->secret(), 7);
  size_t sent = 0;
  bool silent_cut = false, trickling_cut = false;
  ASSERT_TRUE(pump_until([&] {
    // Byte `sent` goes out only after sent times 20 ms, so a trickling peer keeps sending while
    // the deadline, counted from the accept and not from the last byte, runs out.
    if (sent < slow.size() && std::chrono::steady_clock::now() - begun > sent * std::chrono::milliseconds(20))
      (void)!send(trickling.fd, slow.data() + sent++, 1, MSG_NOSIGNAL);
    char b;
    // A recv of 0 means the native side closed that end; the flags latch so a later error cannot
    // clear them.
    silent_cut = silent_cut || recv(silent.fd, &b, 1, MSG_DONTWAIT) == 0;
    trickling_cut = trickling_cut || recv(trickling.fd, &b, 1, MSG_DONTWAIT) == 0;
    return silent_cut && trickling_cut;
  }));
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(sent, slow.size());  // cut before its hello was whole
  EXPECT_EQ(hellos, std::vector<uint64_t>{7});
  // The prompt line stays and carries messages.
  prompt.write_all(frame('M', "still here"));
  ASSERT_TRUE(pump_until([&] { return messages.size() == 1; }));
  EXPECT_EQ(messages[0], "still here");
  EXPECT_EQ(lines->waiting(), 0u);
  // Each of the two cut lines logs its reason with the deadline; two entries stay under the log's
  // five per interval.
  EXPECT_EQ(logged("no hello within 300 ms"), 2u);
  // No log line may carry the secret, even from lines that sent part of it.
  for (const std::string& m : log_->messages()) EXPECT_EQ(m.find(lines->secret()), std::string::npos) << m;
}

TEST_F(PageLinesTest, ABurstBeyondTheWaitingLimitIsCutAtOnceAndLoggedAFewTimes) {
  // With a 30 s deadline no line is cut for silence during the test, so every cut comes from the
  // waiting limit.
  start({.hello_deadline = std::chrono::seconds(30), .max_waiting = 4, .log_interval = std::chrono::seconds(30)});
  Client page(lines->socket_name());
  page.write_all(hello(lines->secret(), 7));
  ASSERT_TRUE(pump_until([&] { return line != nullptr; }));
  std::vector<std::unique_ptr<Client>> burst;
  // The page's own line has already said hello and does not count as waiting. Of the 60 new
  // connections, take() lets four wait and refuses the rest as it accepts them.
  for (int i = 0; i < 60; ++i) burst.push_back(std::make_unique<Client>(lines->socket_name()));
  // All but four are cut as they are accepted, long before the deadline; the page's line carries on.
  size_t cut = 0;
  ASSERT_TRUE(pump_until([&] {
    cut = 0;
    for (auto& c : burst) {
      char b;
      if (c->fd >= 0 && recv(c->fd, &b, 1, MSG_DONTWAIT) == 0) {
        close(c->fd);
        c->fd = -1;  // so that the next connection cannot take its number
      }
      cut += c->fd < 0;
    }
    // 60 connections less the four allowed to wait leaves 56 refused.
    return cut == 56;
  }));
  EXPECT_EQ(lines->waiting(), 4u);
  page.write_all(frame('M', "answering"));
  // RefusalLog writes five warnings one by one in an interval and only counts the rest, and the 30
  // s interval does not end during the test.
  ASSERT_TRUE(pump_until([&] { return messages.size() == 1; }));
  // Four refusals one by one, and the rest counted.
  EXPECT_EQ(logged("lines are waiting for their hello already"), 5u);
}

TEST_F(PageLinesTest, AcceptingWaitsWhileDescriptorsAreShortAndSaysSoOnce) {
  Client first(lines->socket_name()), second(lines->socket_name());
  // Every descriptor this process may have is taken, so the waiting connections cannot be accepted.
  struct Shortage {
    rlimit old{};
    std::vector<int> fillers;
    Shortage() {
      getrlimit(RLIMIT_NOFILE, &old);
      rlimit tight = old;
      // A soft limit of 256 keeps the filling loop short; dup fails once every descriptor is
      // taken, which leaves errno at EMFILE.
      tight.rlim_cur = 256;
      setrlimit(RLIMIT_NOFILE, &tight);
      for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    }
    ~Shortage() {
      for (int fd : fillers) close(fd);
      setrlimit(RLIMIT_NOFILE, &old);
    }
  };
  uint64_t failures = 0;
  {
    Shortage shortage;
    ASSERT_EQ(errno, EMFILE);
    // The condition never holds, so this just runs the loop for 400 ms. The retries come after 10,
    // 20, 40, 80 and 160 ms, at about 10, 30, 70, 150 and 310 ms, so only a handful fail.
    pump_until([] { return false; }, std::chrono::milliseconds(400));
    failures = lines->accept_failures();
  }
  // A try every 10, 20, 40 ... ms: a handful in 400 ms, not one per turn of the loop.
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 10u);
  // The message is logged only on the first failure in a row, however many retries fail after it.
  EXPECT_EQ(logged("Cannot accept a page's line: Too many open files (os error 24)"), 1u);
  // Once descriptors are free again, the waiting connections are taken.
  first.write_all(hello(lines->secret(), 7));
  second.write_all(hello(lines->secret(), 8));
  ASSERT_TRUE(pump_until([&] { return hellos.size() == 2; }));
  EXPECT_EQ(logged("Accepting the pages' lines again"), 1u);
}

TEST_F(PageLinesTest, ASecondHelloForAPageIsRefusedWhileItsLineIsOpenAndTakesOverOnceItsPeerHasGone) {
  Client a(lines->socket_name());
  a.write_all(hello(lines->secret(), 7));
  ASSERT_TRUE(pump_until([&] { return line != nullptr; }));
  PageLine* first = line;
  {
    Client b(lines->socket_name());
    // This hello is refused in PageLines::hello because the first line's peer is still there,
    // before the hello handler is asked, so its message is never dispatched.
    b.write_all(hello(lines->secret(), 7) + frame('M', "from b"));
    EXPECT_TRUE(b.cut_off());
  }
  EXPECT_EQ(line, first);
  EXPECT_EQ(logged("page 7 has an open line already"), 1u);
  a.write_all(frame('M', "from a"));
  ASSERT_TRUE(pump_until([&] { return messages.size() == 1; }));
  // A new web process behind the page: the old one's end is gone (whether or not this side has
  // read that yet), and the new line takes the page.
  close(a.fd);
  a.fd = -1;
  Client c(lines->socket_name());
  c.write_all(hello(lines->secret(), 7) + frame('M', "from c"));
  ASSERT_TRUE(pump_until([&] { return messages.size() == 2; }));
  EXPECT_EQ(messages, (std::vector<std::string>{"from a", "from c"}));
  EXPECT_EQ(hellos, (std::vector<uint64_t>{7, 7}));  // b was refused before the page was asked
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line, first);
}

// Two ends of the line's socket in one process, as the native side and the extension use it.
struct SocketPair {
  // Both ends are line::Sockets on one socketpair. Each records its frames as the type followed by
  // the body and notes its own end, with no writable handler.
  explicit SocketPair(uint32_t max_frame, uint64_t max_body) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    for (int i = 0; i < 2; ++i) {
      GSocket* s = g_socket_new_from_fd(fds[i], nullptr);
      end[i] = std::make_unique<line::Socket>(
          s, max_frame, max_body,
          line::Socket::Handlers{[this, i](char type, std::string_view body) {
                                   got[i].push_back(type + std::string(body));
                                   return true;
                                 },
                                 nullptr, [this, i] { ended[i] = true; }});
      g_object_unref(s);
    }
  }
  std::unique_ptr<line::Socket> end[2];
  std::vector<std::string> got[2];
  bool ended[2] = {false, false};
};

TEST(LineSocket, BodiesLongerThanAFrameGoInPartsAndArriveWhole) {
  SocketPair pair(4096, 8 << 20);
  // A 4096-byte frame limit forces the 3 MiB body into parts. The letters placed every 4093 bytes
  // make a misplaced or repeated part show in the comparison.
  std::string big(3 << 20, 'x'), odd(10000, 'y');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  pair.end[0]->send_frame('B', "head", std::string(big));
  pair.end[0]->send_frame('M', "small");
  pair.end[0]->send_frame('M', odd);  // longer than a frame, copied rather than kept
  // 4095 bytes plus the type byte is exactly the 4096 limit.
  pair.end[1]->send_frame('M', std::string(4095, 'z'));  // exactly a frame
  ASSERT_TRUE(pump_until([&] { return pair.got[1].size() == 3 && pair.got[0].size() == 1; }));
  EXPECT_TRUE(pair.got[1][0] == "Bhead" + big);
  EXPECT_EQ(pair.got[1][1], "Msmall");
  EXPECT_TRUE(pair.got[1][2] == "M" + odd);
  EXPECT_EQ(pair.got[0][0], "M" + std::string(4095, 'z'));
  EXPECT_EQ(pair.end[0]->pending(), 0u);
  EXPECT_FALSE(pair.ended[0] || pair.ended[1]);
}

// Takes long bodies a few odd-sized steps at a time, and notes each whole one among the frames.
struct StepSink : line::Sink {
  StepSink(std::vector<std::string>& got, char type, size_t size, bool keep) : got(got), size(size), keep(keep) {
    body.push_back(type);
  }
  // The body begins with the type byte, so size + 1 - body.size() bytes are still missing. For
  // example, with size 70000 and 69501 bytes held, room is 500 bytes. Room is never more than the
  // step buffer.
  std::span<char> room() override { return {step, std::min(sizeof step, size + 1 - body.size())}; }
  void wrote(size_t n) override { body.append(step, n); }
  // The return value decides the line's fate: false ends it after the body is recorded.
  bool done() override {
    got.push_back("sink " + body);
    return keep;
  }
  std::vector<std::string>& got;
  size_t size;
  bool keep;
  std::string body;
  char step[1000];
};

TEST(LineSocket, ASinkTakesTheLongBodiesItAsksForWholeAndInOrderWithTheFrames) {
  // 4096 forces split frames. 16 MiB carries these bodies in single frames, so the sink must be
  // offered for long plain frames too.
  for (uint32_t max_frame : {4096u, 16u << 20}) {
    SCOPED_TRACE(max_frame);
    SocketPair pair(max_frame, 8 << 20);
    std::vector<std::pair<char, size_t>> asked;
    pair.end[1]->set_sink([&](char type, size_t size) -> std::unique_ptr<line::Sink> {
      asked.emplace_back(type, size);
      if (type != 'B') return nullptr;
      return std::make_unique<StepSink>(pair.got[1], type, size, size != 70001);
    });
    std::string big(3 << 20, 'x'), other(100000, 'y');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    pair.end[0]->send_frame('B', "head", std::string(big));
    pair.end[0]->send_frame('M', "small");
    pair.end[0]->send_frame('M', {}, std::string(other));  // long, but not asked for: a frame
    pair.end[0]->send_frame('B', {}, std::string(70000, 'z'));
    ASSERT_TRUE(pump_until([&] { return pair.got[1].size() == 4; }));
    EXPECT_TRUE(pair.got[1][0] == "sink Bhead" + big);
    EXPECT_EQ(pair.got[1][1], "Msmall");
    EXPECT_TRUE(pair.got[1][2] == "M" + other);
    EXPECT_EQ(pair.got[1][3], "sink B" + std::string(70000, 'z'));
    // The first size includes the four bytes of "head" sent ahead of the body. The short message
    // is never asked about, and the 'M' sink was declined, so that body came as a frame.
    EXPECT_EQ(asked, (std::vector<std::pair<char, size_t>>{{'B', big.size() + 4}, {'M', 100000}, {'B', 70000}}));
    EXPECT_FALSE(pair.ended[1]);
    // A sink that refuses its body ends the line.
    pair.end[0]->send_frame('B', {}, std::string(70001, 'w'));
    EXPECT_TRUE(pump_until([&] { return pair.ended[1]; }));
    // The refusing sink's done() still records its body, giving a fifth entry, before the line
    // ends.
    EXPECT_EQ(pair.got[1].size(), 5u);
  }
}

TEST(LineSocket, AMalformedOrOverlongSplitFrameEndsTheLine) {
  auto raw = [](char type, const std::string& body) { return frame(type, body); };
  // A split start carries a u64 total of 100, the type and 10 of its bytes, so 90 remain.
  std::string start_of_100 = std::string("\x64\0\0\0\0\0\0\0", 8) + "M" + std::string(10, 'x');
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a part with no start", raw('C', "xyz")},
      {"a start longer than the receiver takes", raw('S', std::string("\x01\0\0\x01\0\0\0\0", 8) + "M" + "xx")},
      {"another frame inside a split one", raw('S', start_of_100) + raw('M', "inside")},
      {"a part longer than what is left", raw('S', start_of_100) + raw('C', std::string(91, 'x'))},
      {"a start too short for its header", raw('S', "1234")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    GSocket* s = g_socket_new_from_fd(fds[1], nullptr);
    std::vector<std::string> got;
    bool ended = false;
    line::Socket end(s, 4096, 1 << 20,
                     {[&](char type, std::string_view body) {
                        got.push_back(type + std::string(body));
                        return true;
                      },
                      nullptr, [&] { ended = true; }});
    g_object_unref(s);
    ASSERT_EQ(send(fds[0], k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), ssize_t(k.bytes.size()));
    EXPECT_TRUE(pump_until([&] { return ended; }));
    // Nothing is dispatched from a malformed stream, not even the part that was whole, and the
    // socket records why it ended.
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(end.why().empty());
    close(fds[0]);
  }
}

// The frames of `wire` as the other end takes them (a split body joined), each checked to be at
// most `limit` bytes long: their types and bodies.
std::vector<std::string> unframe(const std::string& wire, uint32_t limit) {
  std::vector<std::string> out;
  std::string joined;
  uint64_t total = 0;
  size_t at = 0;
  while (at + 5 <= wire.size()) {
    uint32_t len = line::get_u32(wire.data() + at);
    EXPECT_LE(len, limit);
    char type = wire[at + 4];
    std::string body = wire.substr(at + 5, len - 1);
    at += 4 + len;
    if (type == line::kSplitStart) {
      // A split start's body is the u64 total, the type, then the first data. The join starts with
      // the type, so it is whole when it reaches total + 1 bytes.
      total = line::get_u64(body.data());
      joined = body[8] + body.substr(9);
    } else if (type == line::kSplitPart) {
      joined += body;
    } else {
      out.push_back(type + body);
      continue;
    }
    if (joined.size() == total + 1) out.push_back(joined);
  }
  EXPECT_EQ(at, wire.size());
  return out;
}

// How many bytes a body of `n` bytes takes on the wire with frames of at most `limit` bytes.
size_t wire_size(size_t n, uint32_t limit) {
  if (1 + n <= limit) return 5 + n;
  // The start frame carries limit - 1 - kSplitHead body bytes. Each part frame carries up to limit
  // - 1, since its type byte counts, and adding limit - 2 rounds the division up. Every part adds
  // a 5-byte header.
  size_t first = limit - 1 - line::kSplitHead, parts = (n - first + limit - 2) / (limit - 1);
  return 5 + line::kSplitHead + n + 5 * parts;
}

TEST_F(PageLinesTest, BatchesLongerThanAFrameGoInPartsAndALongTextGoesAlone) {
  // With 1024-byte frames, the 5000-byte text still goes in the batch with its neighbours, so that
  // batch must be split. The long text closes that batch, goes in one of its own, and a third
  // batch takes "last".
  start({.max_frame = 1024});
  Client c(lines->socket_name());
  c.write_all(hello(lines->secret(), 7));
  ASSERT_TRUE(pump_until([&] { return line != nullptr; }));
  const std::string text(5000, 't'), long_text((1 << 20) + 10, 'l');
  line->begin_batch("key");
  line->add('e', "short", "{}");
  line->add('r', "9", std::string(text));
  line->add('e', "after", "1");
  line->add('c', "3", std::string(long_text));
  line->add('e', "last", "2");
  line->end_batch();
  auto entry = [](char kind, const std::string& name, const std::string& t) {
    std::string e(1, kind);
    line::put_u32(e, static_cast<uint32_t>(name.size()));
    e += name;
    line::put_u32(e, static_cast<uint32_t>(t.size()));
    return e + t;
  };
  auto batch = [](const std::vector<std::string>& entries) {
    // The key length byte 3 belongs to "key". The leading 'B' stands for the type byte, which is
    // why the expected size subtracts one per batch below.
    std::string b = "B\x03key";
    line::put_u32(b, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) b += e;
    return b;
  };
  std::vector<std::string> expected = {
      batch({entry('e', "short", "{}"), entry('r', "9", text), entry('e', "after", "1")}),
      batch({entry('c', "3", long_text)}),
      batch({entry('e', "last", "2")}),
  };
  size_t want = 0;
  for (const auto& b : expected) want += wire_size(b.size() - 1, 1024);
  std::string wire = c.read(want);
  ASSERT_EQ(wire.size(), want);
  // Each frame is checked against the 1024 limit, and the parts are joined as the receiver would
  // join them.
  auto got = unframe(wire, 1024);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "batch " << i;
}

}  // namespace
}  // namespace vemro::shell
