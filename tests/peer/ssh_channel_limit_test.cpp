// More calls at once than the server lets one connection have channels (OpenSSH's
// MaxSessions): an open that the server refuses while other channels of the session are open
// waits for one of them to end and is tried again; terminals keep their places while they live.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.hpp"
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
  std::string connect(const SshdFixture& d, std::chrono::milliseconds channel_wait = kChannelWait) {
    ssh::TransportOptions o;
    o.channel_wait = channel_wait;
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

// The error text of a call refused after its wait for a place ("" for any other answer): a
// command's rejection, or a remote command's standard error with code -1.
std::string refusal_of(const CommandAnswer& a) {
  std::string text = a.text;
  if (a.ok) {
    Json v = a.value();
    if (!v.is_object() || !v.contains("stderr") || v["code"] != -1) return "";
    text = v["stderr"];
  }
  return text.rfind("channel_open_session failed: ", 0) == 0 ? text : "";
}

// The time a refusal says it waited, in milliseconds (-1 when it says none).
long long waited_ms(const std::string& refusal) {
  const std::string mark = "(still refused after waiting ";
  size_t at = refusal.find(mark);
  if (at == std::string::npos) return -1;
  return std::stoll(refusal.substr(at + mark.size()));
}

// Calls queued behind two terminals that fill the server's places (MaxSessions 2) wait side by
// side: each fails at its own deadline, counted from when it was made (the connection's channel
// wait, or a command's own time-out when that comes first), and says how long it waited; a
// terminal closed part way lets every queued call through, one place at a time.
TEST_F(SshChannelLimit, QueuedCallsWaitSideBySideEachToItsOwnDeadline) {
  using namespace std::chrono;
  constexpr auto kWait = 2000ms;
  constexpr auto kShortTimeout = 500ms;
  constexpr auto kLate = 5s;  // the most an answer may come after its deadline
  SshdOptions o;
  o.extra_config = {"MaxSessions 2"};
  o.fresh_user = true;  // key installation writes to its home
  SshdFixture d(o);
  const std::string sid = connect(d, kWait);
  // For the calls that go through one at a time: a wait no call should reach.
  const std::string roomy = connect(d, 60s);
  const std::string a = open_pty(sid, "a"), b = open_pty(sid, "b");
  const std::string ra = open_pty(roomy, "ra"), rb = open_pty(roomy, "rb");

  enum Expect { Refused, TimedOut, Through };
  struct Queued {
    std::string cmd;
    Json args;
    Expect expect;
    bool (*good)(const CommandAnswer&) = nullptr;  // for Through
  };
  const std::string key = run_shell("ssh-keygen -q -t ed25519 -N '' -f " + d.dir() + "/k51 && cat " + d.dir() +
                                    "/k51.pub");
  auto mixed = [&](int n, Expect e) {
    std::vector<Queued> v;
    for (int i = 0; i < n; ++i) switch (i % 6) {
        case 0: v.push_back({"sftp_stat", {{"path", "/"}}, e, good_stat}); break;
        case 1: v.push_back({"ssh_exec", {{"cmd", "echo ran"}, {"timeoutMs", 200000}}, e, good_exec}); break;
        case 2: v.push_back({"sftp_list", {{"path", "/"}}, e, good_list}); break;
        case 3: v.push_back({"sftp_read", {{"path", "/etc/passwd"}}, e, good_read}); break;
        case 4: v.push_back({"ssh_exec", {{"cmd", "echo ran"}}, e, good_exec}); break;
        default:
          if (e == Refused)
            v.push_back({"ssh_pty_open", {{"cols", 80}, {"rows", 24}, {"onOutput", {{"__channel", "q"}}}}, e});
          else  // a terminal that got the one place would keep it
            v.push_back({"ssh_install_pubkey", {{"publicOpenssh", key}}, e, [](const CommandAnswer& a) {
                           return a.ok && a.value()["code"] == 0;
                         }});
      }
    return v;
  };
  auto with = [](std::vector<Queued> v, Queued q) {
    v.push_back(std::move(q));
    return v;
  };
  struct Row {
    const char* name;
    const std::string* session;
    std::vector<Queued> calls;
    std::optional<milliseconds> close_a_after;  // a terminal closed this long after the calls
  } rows[] = {
      {"four calls of mixed kinds", &sid, mixed(4, Refused), {}},
      {"twenty calls of mixed kinds", &sid, mixed(20, Refused), {}},
      {"a command with a short time-out queued behind them", &sid,
       with(mixed(4, Refused), {"ssh_exec", {{"cmd", "true"}, {"timeoutMs", kShortTimeout.count()}}, TimedOut}), {}},
      {"a terminal closed part way", &roomy, mixed(20, Through), 300ms},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::future<std::pair<CommandAnswer, milliseconds>>> answers;
    for (auto& q : row.calls) {
      Json args = q.args;
      args["sessionId"] = *row.session;
      answers.push_back(std::async(std::launch::async, [&, cmd = q.cmd, args] {
        auto t0 = steady_clock::now();
        CommandAnswer ans = runner_.call(cmd, args);
        return std::pair{ans, duration_cast<milliseconds>(steady_clock::now() - t0)};
      }));
    }
    if (row.close_a_after) {
      std::this_thread::sleep_for(*row.close_a_after);  // the calls are queued by then, or soon after
      close_pty(roomy, ra);
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      const Queued& q = row.calls[i];
      auto [ans, took] = answers[i].get();
      SCOPED_TRACE(q.cmd + " answered after " + std::to_string(took.count()) + " ms: " + ans.text.substr(0, 300));
      switch (q.expect) {
        case Refused: {
          const std::string refusal = refusal_of(ans);
          ASSERT_FALSE(refusal.empty());
          EXPECT_GE(took, kWait);
          EXPECT_LT(took, kWait + kLate);
          // The time it says it waited is the time since the call, not since its turn came.
          const long long said = waited_ms(refusal);
          EXPECT_GE(said, kWait.count());
          EXPECT_LE(said, took.count());
          break;
        }
        case TimedOut:
          EXPECT_TRUE(ans.ok);
          if (ans.ok) {
            EXPECT_EQ(ans.value()["stderr"], "SSH command timed out (500ms): true");
          }
          EXPECT_GE(took, kShortTimeout);
          EXPECT_LT(took, kWait);
          break;
        case Through: EXPECT_TRUE(q.good(ans)); break;
      }
    }
  }
  EXPECT_TRUE(runner_.states().ssh().get(sid)->alive.load());
  EXPECT_TRUE(runner_.states().ssh().get(roomy)->alive.load());
  // Both terminals still hold their places; a call beside the one left on `roomy` goes through.
  EXPECT_TRUE(good_stat(stat(roomy)));
  close_pty(sid, a);
  EXPECT_TRUE(good_stat(stat(sid)));
  close_pty(sid, b);
  close_pty(roomy, rb);
}

// vemro-cli at the end of its input, with the real channel wait (30 s): calls queued behind
// terminals that fill the server's places all end together, and the program exits once they
// have, not one wait after another.
TEST(SshChannelLimitCli, EndOfInputWaitsForTheQueuedCallsSideBySide) {
  using namespace std::chrono;
  TempDataHome home;
  SshdOptions o;
  o.extra_config = {"MaxSessions 2"};
  SshdFixture d(o);
  CliSession cli({{"XDG_DATA_HOME", home.path()}});
  // The reply to request `id`; event lines (terminal output) before it are passed over.
  auto reply = [&](int id) -> Json {
    for (std::string line = cli.read_line(); !line.empty(); line = cli.read_line()) {
      auto j = parse_json(line);
      if (j.ok() && j->contains("id") && (*j)["id"] == id) return *j;
    }
    return nullptr;
  };
  Json c = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name},
            {"method", "password"}, {"password", d.user().password}};
  cli.send(to_json_text(request(1, "ssh_connect", {{"config", c}})));
  Json connected = reply(1);
  ASSERT_EQ(connected["value"]["connected"], true) << connected.dump();
  const std::string sid = connected["value"]["session_id"];
  for (int id : {2, 3}) {
    cli.send(to_json_text(request(id, "ssh_pty_open", {{"sessionId", sid}, {"cols", 80}, {"rows", 24},
                                                        {"onOutput", {{"__channel", "t" + std::to_string(id)}}}})));
    ASSERT_EQ(reply(id)["ok"], true);
  }
  const std::vector<std::pair<std::string, Json>> queued = {
      {"sftp_stat", {{"path", "/"}}},
      {"ssh_exec", {{"cmd", "true"}, {"timeoutMs", 200000}}},
      {"ssh_pty_open", {{"cols", 80}, {"rows", 24}, {"onOutput", {{"__channel", "t3"}}}}},
      {"sftp_list", {{"path", "/"}}},
  };
  const auto t0 = steady_clock::now();
  for (size_t i = 0; i < queued.size(); ++i) {
    Json args = queued[i].second;
    args["sessionId"] = sid;
    cli.send(to_json_text(request(int(10 + i), queued[i].first, args)));
  }
  cli.end_input();
  std::map<int, std::pair<Json, milliseconds>> answers;
  for (std::string line = cli.read_line(); !line.empty(); line = cli.read_line()) {
    auto j = parse_json(line);
    if (j.ok() && j->contains("id") && (*j)["id"].is_number_integer())
      answers[(*j)["id"].get<int>()] = {*j, duration_cast<milliseconds>(steady_clock::now() - t0)};
  }
  EXPECT_EQ(cli.finish(), 0);
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 35s);
  for (size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(queued[i].first);
    ASSERT_EQ(answers.count(int(10 + i)), 1u);
    auto& [line, at] = answers[int(10 + i)];
    EXPECT_GE(at, 30s);
    EXPECT_LT(at, 35s);
    std::string text = line["ok"] == true ? line["value"]["stderr"].get<std::string>() : line["error"].get<std::string>();
    EXPECT_EQ(text.rfind("channel_open_session failed: ", 0), 0u) << text;
    EXPECT_GE(waited_ms(text), 30000) << text;
  }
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
