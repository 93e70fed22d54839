// More calls at once than the server lets one connection have channels (OpenSSH's
// MaxSessions): an open that the server refuses while other channels of the session are open
// waits for one of them to end and is tried again; terminals keep their places while they live.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "ssh/ssh_state.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kChannelWait = 3000ms;

class SshChannelLimit : public ::testing::Test {
 protected:
  std::string connect(const SshdFixture& d) {
    ssh::TransportOptions o;
    o.channel_wait = kChannelWait;
    runner_.states().ssh().set_transport_options(o);
    Json c = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name},
              {"method", "password"}, {"password", d.user().password}};
    Json r = runner_.call("ssh_connect", {{"config", c}}).value();
    EXPECT_EQ(r["connected"], true) << r.dump();
    return r["session_id"];
  }
  std::string open_pty(const std::string& sid, const std::string& channel) {
    auto a = runner_.call("ssh_pty_open",
                          {{"sessionId", sid}, {"cols", 80}, {"rows", 24}, {"onOutput", {{"__channel", channel}}}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? std::string(a.value()) : "";
  }
  void close_pty(const std::string& sid, const std::string& ch) {
    EXPECT_EQ(runner_.call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}}).text, "null");
  }
  CommandAnswer stat(const std::string& sid) { return runner_.call("sftp_stat", {{"sessionId", sid}, {"path", "/"}}); }

  TempDataHome data_home_;
  CommandRunner runner_;
};

// One call of a row: its command, its arguments, and whether its answer is the expected one.
struct Call {
  std::string cmd;
  Json args;
  bool (*good)(const CommandAnswer&);
};

bool good_stat(const CommandAnswer& a) { return a.ok && a.value()["is_dir"] == true; }
bool good_list(const CommandAnswer& a) { return a.ok && a.value().is_array() && !a.value().empty(); }
bool good_read(const CommandAnswer& a) { return a.ok && a.value()["truncated"] == false; }
bool good_exec(const CommandAnswer& a) { return a.ok && a.value()["stdout"] == "ran\n" && a.value()["code"] == 0; }

TEST_F(SshChannelLimit, ConcurrentCallsBeyondTheServersLimitAllSucceed) {
  SshdOptions o;
  o.extra_config = {"MaxSessions 3"};
  SshdFixture d(o);
  std::string sid = connect(d);
  auto calls = [&](int stats, int lists, int reads, int execs) {
    std::vector<Call> v;
    for (int i = 0; i < stats; ++i) v.push_back({"sftp_stat", {{"path", "/"}}, good_stat});
    for (int i = 0; i < lists; ++i) v.push_back({"sftp_list", {{"path", "/"}}, good_list});
    for (int i = 0; i < reads; ++i) v.push_back({"sftp_read", {{"path", "/etc/passwd"}}, good_read});
    for (int i = 0; i < execs; ++i) v.push_back({"ssh_exec", {{"cmd", "echo ran"}}, good_exec});
    return v;
  };
  struct Row {
    const char* name;
    int terminals;  // opened first, kept open while the calls run
    std::vector<Call> calls;
  } rows[] = {
      {"30 sftp_stat", 0, calls(30, 0, 0, 0)},
      {"SFTP calls of every kind and commands", 0, calls(6, 6, 6, 3)},
      {"beside a terminal", 1, calls(4, 4, 4, 2)},
      {"beside two terminals: one place left", 2, calls(8, 0, 0, 1)},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> terminals;
    for (int i = 0; i < row.terminals; ++i) terminals.push_back(open_pty(sid, "t" + std::to_string(i)));
    std::vector<std::future<CommandAnswer>> answers;
    for (auto& c : row.calls) {
      Json args = c.args;
      args["sessionId"] = sid;
      answers.push_back(std::async(std::launch::async, [&, cmd = c.cmd, args] { return runner_.call(cmd, args); }));
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      CommandAnswer a = answers[i].get();
      EXPECT_TRUE(row.calls[i].good(a)) << row.calls[i].cmd << ": " << a.text.substr(0, 300);
    }
    for (const auto& t : terminals) close_pty(sid, t);
  }
  EXPECT_TRUE(runner_.states().ssh().get(sid)->alive.load());
}

// Terminals hold their places as long as they live: when they alone fill the limit, a call
// waits for the connection's channel wait and then fails with the server's refusal; the
// session stays usable, and a call after a terminal is closed goes through.
TEST_F(SshChannelLimit, TerminalsThatFillTheLimitMakeCallsFailAfterTheWait) {
  SshdOptions o;
  o.extra_config = {"MaxSessions 2"};
  SshdFixture d(o);
  std::string sid = connect(d);
  std::string a = open_pty(sid, "a"), b = open_pty(sid, "b");

  auto t0 = Clock::now();
  CommandAnswer refused = stat(sid);
  EXPECT_GE(Clock::now() - t0, kChannelWait - 100ms);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text.rfind("channel_open_session failed: ", 0), 0u) << refused.text;
  EXPECT_NE(refused.text.find("still refused after waiting"), std::string::npos) << refused.text;

  auto third = runner_.call("ssh_pty_open", {{"sessionId", sid}, {"cols", 80}, {"rows", 24}, {"onOutput", {{"__channel", "c"}}}});
  EXPECT_EQ(third.text.rfind("channel_open_session failed: ", 0), 0u) << third.text;
  // A command's own deadline ends its wait when it comes first.
  Json timed = runner_.call("ssh_exec", {{"sessionId", sid}, {"cmd", "true"}, {"timeoutMs", 500}}).value();
  EXPECT_EQ(timed["stderr"], "SSH command timed out (500ms): true");
  EXPECT_TRUE(runner_.states().ssh().get(sid)->alive.load());

  // A call waiting when a terminal closes goes through.
  auto waiting = std::async(std::launch::async, [&] { return stat(sid); });
  std::this_thread::sleep_for(300ms);
  close_pty(sid, a);
  CommandAnswer after = waiting.get();
  EXPECT_TRUE(good_stat(after)) << after.text;
  Json e = runner_.call("ssh_exec", {{"sessionId", sid}, {"cmd", "echo ran"}}).value();
  EXPECT_EQ(e["stdout"], "ran\n") << e.dump();
  close_pty(sid, b);
}

// A refusal with no other channel of the session open is not waited on.
TEST_F(SshChannelLimit, ARefusalWithNoOtherChannelFailsAtOnce) {
  SshdOptions o;
  o.extra_config = {"MaxSessions 0"};
  SshdFixture d(o);
  std::string sid = connect(d);
  auto t0 = Clock::now();
  CommandAnswer refused = stat(sid);
  EXPECT_LT(Clock::now() - t0, kChannelWait / 2);
  EXPECT_EQ(refused.text.rfind("channel_open_session failed: ", 0), 0u) << refused.text;
  EXPECT_EQ(refused.text.find("still refused"), std::string::npos) << refused.text;
  Json e = runner_.call("ssh_exec", {{"sessionId", sid}, {"cmd", "true"}}).value();
  EXPECT_EQ(e["code"], -1);
  EXPECT_EQ(std::string(e["stderr"]).rfind("channel_open_session failed: ", 0), 0u) << e.dump();
}

}  // namespace
}  // namespace vemro::test
