// Remote terminals, remote commands and public-key installation against sshd on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "command/output_budget.hpp"
#include "command_runner.hpp"
#include "patience.hpp"
#include "ssh/ssh_state.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

namespace fs = std::filesystem;

// The bytes of every output message on a channel, joined.
std::string joined_output(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages)
    for (const auto& b : Json::parse(m)) out += static_cast<char>(b.get<int>());
  return out;
}

Json bytes_of(const std::string& s) {
  Json a = Json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

class SshRemote : public ::testing::Test {
 protected:
  std::string connect(const SshdFixture& d, uint16_t port = 0) {
    Json c = {{"host", "127.0.0.1"}, {"port", port ? port : d.port()}, {"username", d.user().name},
              {"method", "password"}, {"password", d.user().password}};
    auto a = runner_.call("ssh_connect", {{"config", c}});
    Json r = a.value();
    EXPECT_EQ(r["connected"], true) << r.dump();
    return r["session_id"];
  }
  CommandAnswer call(const std::string& cmd, const Json& args) { return runner_.call(cmd, args); }
  Json exec(const std::string& sid, const std::string& cmd, Json timeout = nullptr) {
    Json args = {{"sessionId", sid}, {"cmd", cmd}};
    if (!timeout.is_null()) args["timeoutMs"] = timeout;
    auto a = call("ssh_exec", args);
    EXPECT_TRUE(a.ok) << a.text;
    return a.value();
  }
  std::string open_pty(const std::string& sid, const std::string& channel, int cols = 80, int rows = 24) {
    auto a = call("ssh_pty_open", {{"sessionId", sid}, {"cols", cols}, {"rows", rows}, {"onOutput", {{"__channel", channel}}}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? std::string(a.value()) : "";
  }
  void type(const std::string& sid, const std::string& ch, const std::string& text) {
    auto a = call("ssh_pty_write", {{"sessionId", sid}, {"channelId", ch}, {"data", bytes_of(text)}});
    EXPECT_TRUE(a.ok) << a.text;
  }
  // The output of a terminal's channel once it holds `needle`, each message decoded once as it
  // comes (for long outputs); empty when a minute passes with no new message before it arrives.
  // Only a stall counts: megabytes take longer than a minute in all on a slow build (a thread
  // checker's, beside other tests).
  std::string output_until(const std::string& channel, const std::string& needle) {
    std::string out;
    size_t seen = 0;
    bool arrived = false;
    for (size_t before = std::string::npos; !arrived && seen != before;) {
      before = seen;
      arrived = runner_.wait_messages(
          channel,
          [&](const std::vector<std::string>& m) {
            for (; seen < m.size(); ++seen)
              for (const auto& b : Json::parse(m[seen])) out += static_cast<char>(b.get<int>());
            return out.find(needle) != std::string::npos;
          },
          std::chrono::seconds(60));
    }
    EXPECT_TRUE(arrived) << out.size() << " bytes arrived, without " << needle;
    return arrived ? out : std::string();
  }
  // `out` shows every line of `seq 1 lines` on a terminal, in order, then "DONE".
  static void expect_numbers_then_done(const std::string& out, const std::string& lines) {
    std::string expected;
    for (int i = 1; i <= std::stoi(lines); ++i) expected += std::to_string(i) + "\r\n";
    expected += "DONE";
    const size_t from = out.find("1\r\n2\r\n");
    ASSERT_NE(from, std::string::npos);
    EXPECT_TRUE(out.compare(from, expected.size(), expected) == 0) << "the numbers have a gap or are out of order";
  }
  bool wait_output(const std::string& channel, const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return runner_.wait_messages(
        channel, [&](const std::vector<std::string>& m) { return joined_output(m).find(needle) != std::string::npos; },
        timeout);
  }

  TempDataHome data_home_;
  CommandRunner runner_;
};

TEST_F(SshRemote, TerminalSizeOutputResizeAndClose) {
  SshdFixture d;
  std::string sid = connect(d);
  std::string ch = open_pty(sid, "out", 0, 0);
  ASSERT_EQ(ch.size(), 36u);
  type(sid, ch, "stty size; echo mark-$((6*7))\n");
  ASSERT_TRUE(wait_output("out", "0 0")) << joined_output(runner_.messages("out"));
  ASSERT_TRUE(wait_output("out", "mark-42"));
  EXPECT_EQ(call("ssh_pty_resize", {{"sessionId", sid}, {"channelId", ch}, {"cols", 100}, {"rows", 40}}).text, "null");
  type(sid, ch, "stty size\n");
  ASSERT_TRUE(wait_output("out", "40 100"));
  EXPECT_EQ(call("ssh_pty_write", {{"sessionId", sid}, {"channelId", ch}, {"data", Json::array()}}).text, "null");

  // A session no longer alive refuses new terminals and commands, not its open terminal.
  runner_.states().ssh().get(sid)->alive = false;
  auto refused = call("ssh_pty_open", {{"sessionId", sid}, {"cols", 1}, {"rows", 1}, {"onOutput", {{"__channel", "x"}}}});
  EXPECT_EQ(refused.text, "SSH session " + sid + " is no longer alive");
  EXPECT_EQ(exec(sid, "true")["stderr"], "SSH session " + sid + " is no longer alive");
  EXPECT_EQ(call("ssh_install_pubkey", {{"sessionId", sid}, {"publicOpenssh", "bad"}}).value()["stderr"],
            "SSH session " + sid + " is no longer alive");

  // The shell exits: everything it wrote before is delivered; the entry stays until closed.
  type(sid, ch, "for i in $(seq 1 2000); do echo line-$i; done; exit\n");
  ASSERT_TRUE(wait_output("out", "line-2000"));
  EXPECT_EQ(call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}}).text, "null");
  EXPECT_EQ(call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}}).text, "null");
  auto w = call("ssh_pty_write", {{"sessionId", sid}, {"channelId", ch}, {"data", bytes_of("x")}});
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.text, "No such PTY channel: " + ch);
  auto nos = call("ssh_pty_write", {{"sessionId", "nope"}, {"channelId", ch}, {"data", Json::array()}});
  EXPECT_EQ(nos.text, "No such SSH session: nope");
  auto big = call("ssh_pty_open", {{"sessionId", sid}, {"cols", 70000}, {"rows", 1}, {"onOutput", {{"__channel", "x"}}}});
  EXPECT_EQ(big.text, "invalid args `cols` for command `ssh_pty_open`: invalid value: integer `70000`, expected u16");
}

TEST_F(SshRemote, RefusedTerminalStillOpensAndStreamsBothOutputs) {
  SshdOptions o;
  o.extra_config = {"PermitTTY no"};
  SshdFixture d(o);
  std::string sid = connect(d);
  std::string ch = open_pty(sid, "out");
  ASSERT_EQ(ch.size(), 36u);
  // Without a terminal the shell's standard error arrives as extended data, merged in.
  type(sid, ch, "echo to-out; echo to-err >&2; exit\n");
  ASSERT_TRUE(wait_output("out", "to-out"));
  ASSERT_TRUE(wait_output("out", "to-err"));
}

TEST_F(SshRemote, SessionLimitRefusesChannelsButKeepsTheSessionAlive) {
  SshdOptions o;
  o.extra_config = {"MaxSessions 1"};
  SshdFixture d(o);
  // A refused open waits this long for the terminal's place before it fails.
  ssh::TransportOptions t;
  t.channel_wait = std::chrono::milliseconds(1000);
  runner_.states().ssh().set_transport_options(t);
  std::string sid = connect(d);
  std::string ch = open_pty(sid, "out");
  auto second = call("ssh_pty_open", {{"sessionId", sid}, {"cols", 80}, {"rows", 24}, {"onOutput", {{"__channel", "b"}}}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text.rfind("channel_open_session failed: ", 0), 0u) << second.text;
  Json e = exec(sid, "echo hi");
  EXPECT_EQ(e["code"], -1);
  EXPECT_EQ(std::string(e["stderr"]).rfind("channel_open_session failed: ", 0), 0u) << e.dump();
  EXPECT_TRUE(runner_.states().ssh().get(sid)->alive.load());
  call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}});
  // The server frees the place once the channel is closed on both sides; a refusal meanwhile
  // is tried again.
  Json ok = exec(sid, "echo again");
  EXPECT_EQ(ok["stdout"], "again\n") << ok.dump();
}

// A command is never read as an option of the remote bash: it runs as a command.
TEST_F(SshRemote, CommandsThatBeginWithADashRunAsCommands) {
  SshdFixture d;
  std::string sid = connect(d);
  for (std::string cmd : {"--version", "-c", "-", "-l"}) {
    SCOPED_TRACE(cmd);
    Json r = exec(sid, cmd);
    EXPECT_EQ(r["code"], 127) << r.dump();
    EXPECT_EQ(r["stdout"], "");
    const std::string err = r["stderr"];
    const std::string tail = cmd + ": command not found\n";
    EXPECT_TRUE(err.size() >= tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) << err;
  }
  EXPECT_EQ(exec(sid, "-- echo")["code"], 127);
  EXPECT_EQ(exec(sid, "echo -n --version")["stdout"], "--version");
}

TEST_F(SshRemote, ExecOutputsStatusSignalsAndDecoding) {
  SshdFixture d;
  std::string sid = connect(d);
  EXPECT_EQ(exec(sid, "echo out; echo err >&2; exit 3").dump(), R"({"code":3,"stderr":"err\n","stdout":"out\n"})");
  Json k = exec(sid, "kill -TERM $$");
  EXPECT_EQ(k["code"], -1);
  EXPECT_EQ(k["stderr"], "[signal TERM] \n");
  EXPECT_EQ(exec(sid, "printf 'a\\377\\376b'")["stdout"], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(exec(sid, "echo 'it'\"'\"'s'")["stdout"], "it's\n");
  // A large output arrives whole, with an invalid byte far into it replaced.
  Json large = exec(sid, "head -c 9000000 /dev/zero | tr '\\0' a; printf '\\377'; head -c 9000000 /dev/zero | tr '\\0' b");
  EXPECT_EQ(large["stdout"], std::string(9000000, 'a') + "\xEF\xBF\xBD" + std::string(9000000, 'b'));
  EXPECT_EQ(large["code"], 0);
  Json none = exec("no-such-id", "true");
  EXPECT_EQ(none.dump(), R"({"code":-1,"stderr":"No such SSH session: no-such-id","stdout":""})");
}

TEST_F(SshRemote, ExecTimeouts) {
  SshdFixture d;
  std::string sid = connect(d);
  struct Case {
    Json timeout;
    std::string cmd;
    std::string stderr_text;
  } cases[] = {
      {0, "echo hi", "SSH command timed out (0ms): echo hi"},
      {0, std::string(100, 'x'), "SSH command timed out (0ms): " + std::string(80, 'x')},
      {0, "echo " + std::string(50, 'a') + std::string(60, ' ') + "ééé",
       "SSH command timed out (0ms): echo " + std::string(50, 'a') + std::string(25, ' ')},
      {0, "é" + std::string(78, 'b') + "éz", "SSH command timed out (0ms): é" + std::string(78, 'b') + "é"},
      {200, "sleep 5", "SSH command timed out (200ms): sleep 5"},
  };
  for (const auto& c : cases) {
    Json r = exec(sid, c.cmd, c.timeout);
    EXPECT_EQ(r["code"], -1) << c.cmd;
    EXPECT_EQ(r["stdout"], "");
    EXPECT_EQ(r["stderr"], c.stderr_text);
  }
  // A time-out leaves the session usable; a deadline beyond the clock's range means none.
  EXPECT_TRUE(runner_.states().ssh().get(sid)->alive.load());
  Json far = exec(sid, "echo far", Json(18446744073709551615ull));
  EXPECT_EQ(far["stdout"], "far\n");
  EXPECT_EQ(exec(sid, "echo default")["stdout"], "default\n");
}

// A running command holds up none of the session's other calls: files, terminals and other
// commands open their own channels beside it, and a command's deadline does not wait for it.
TEST_F(SshRemote, ALongCommandHoldsUpNoOtherCallOfItsSession) {
  SshdFixture d;
  std::string sid = connect(d);
  std::string dir = make_temp_dir("vemro-long");
  ::chmod(dir.c_str(), 0777);
  auto running = std::async(std::launch::async, [&] { return exec(sid, "echo $$ > " + dir + "/pid; exec sleep 120", 300000); });
  ASSERT_TRUE(eventually([&] { return !read_text_file(dir + "/pid").empty(); }));
  const int pid = std::stoi(read_text_file(dir + "/pid"));
  auto answered_soon = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5);
  };
  auto t0 = std::chrono::steady_clock::now();
  auto stat = call("sftp_stat", {{"sessionId", sid}, {"path", "/"}});
  EXPECT_TRUE(stat.ok && stat.value()["is_dir"] == true) << stat.text;
  EXPECT_TRUE(answered_soon(t0));
  t0 = std::chrono::steady_clock::now();
  std::string ch = open_pty(sid, "beside");
  EXPECT_TRUE(answered_soon(t0));
  type(sid, ch, "echo TERM-''OK\n");
  EXPECT_TRUE(wait_output("beside", "TERM-OK"));
  EXPECT_EQ(call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}}).text, "null");
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exec(sid, "echo beside", 5000)["stdout"], "beside\n");
  EXPECT_TRUE(answered_soon(t0));
  // All of it while the long command still ran.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ::kill(pid, SIGTERM);
  Json ended = running.get();
  EXPECT_EQ(ended["code"], -1) << ended.dump();
  EXPECT_EQ(ended["stderr"], "[signal TERM] \n");
  fs::remove_all(dir);
}

TEST_F(SshRemote, InstallPublicKeyThenLogInWithIt) {
  SshdOptions o;
  o.fresh_user = true;
  SshdFixture d(o);
  std::string sid = connect(d);
  std::string dir = make_temp_dir("vemro-key");
  run_shell("ssh-keygen -q -t ed25519 -N '' -C \"it's \\$HOME \\`id\\`\" -f " + dir + "/id");
  std::string pub = read_text_file(dir + "/id.pub");
  std::string trimmed = pub.substr(0, pub.find_last_not_of("\n") + 1);
  ASSERT_NE(trimmed.find("it's $HOME `id`"), std::string::npos) << trimmed;

  Json first = call("ssh_install_pubkey", {{"sessionId", sid}, {"publicOpenssh", "  " + pub}}).value();
  EXPECT_EQ(first["code"], 0) << first.dump();
  EXPECT_EQ(first["stdout"], "installed\n");
  Json again = call("ssh_install_pubkey", {{"sessionId", sid}, {"publicOpenssh", pub}}).value();
  EXPECT_EQ(again["stdout"], "already-present\n");
  EXPECT_EQ(read_text_file(d.user().home + "/.ssh/authorized_keys"), trimmed + "\n");

  Json refused = call("ssh_install_pubkey", {{"sessionId", sid}, {"publicOpenssh", "sk-ssh-ed25519@openssh.com AAAA"}}).value();
  EXPECT_EQ(refused.dump(), R"({"code":-1,"stderr":"refusing to install: not an OpenSSH public key","stdout":""})");
  Json unknown = call("ssh_install_pubkey", {{"sessionId", "x"}, {"publicOpenssh", "bad"}}).value();
  EXPECT_EQ(unknown["stderr"], "No such SSH session: x");

  Json c = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name}, {"method", "publickey"},
            {"key_path", dir + "/id"}};
  EXPECT_EQ(call("ssh_connect", {{"config", c}}).value()["connected"], true);
  fs::remove_all(dir);
}

// OpenSSH's sshd answers every write it makes to a terminal whose echo is off with an ignore
// packet as large as that write; a large paste into a program that does not read made it send
// ignore packets beyond the 256 KiB packet limit, and the connection was lost. The terminal's
// input is now paced so that no such packet can arise: the session stays usable, whatever the
// cipher.
TEST_F(SshRemote, LargePasteIntoATerminalThatDoesNotReadKeepsTheSession) {
  for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
    SshdOptions o;
    o.extra_config = {"Ciphers " + cipher};
    SshdFixture d(o);
    std::string sid = connect(d);
    int round = 0;
    for (size_t mib : {1, 2, 4, 8}) {
      SCOPED_TRACE(cipher + ", " + std::to_string(mib) + " MiB");
      std::string channel = "out-" + std::to_string(++round);
      std::string ch = open_pty(sid, channel);
      // The marker is printed once echo is off and the shell has moved on to the sleep.
      type(sid, ch, "stty -echo -imaxbel; echo ready-$((40+2)); sleep 120\n");
      ASSERT_TRUE(wait_output(channel, "ready-42"));
      Json paste = Json::array();
      for (size_t i = 0; i < (mib << 20); ++i) paste.push_back(int('x'));
      // The kernel takes a paste with no line end into a full terminal slowly (sshd's writes into
      // it pass about a megabyte a second here), so megabytes take seconds, and beside a full
      // test run minutes. Only a stall counts.
      auto w = runner_.call("ssh_pty_write", {{"sessionId", sid}, {"channelId", ch}, {"data", std::move(paste)}},
                            std::chrono::minutes(5));
      EXPECT_TRUE(w.ok) << w.text;
      Json r = exec(sid, "echo alive");
      ASSERT_EQ(r["stdout"], "alive\n") << r.dump();
      EXPECT_EQ(r["code"], 0);
      call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}});
    }
    EXPECT_TRUE(runner_.states().ssh().get(sid)->alive.load());
  }
}

// A file under /proc; empty when the process has gone meanwhile.
std::string proc_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();  // a read error (the process ended) ends the text, it does not throw
  return text.str();
}

// The process whose command line is exactly `argv`, or 0.
pid_t process_with(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos && proc_file(it->path() / "cmdline") == want)
      return std::stoi(name);
  }
  return 0;
}

// Sleeping (as in a write to a terminal nobody reads), and the bytes it has written so far.
bool asleep(pid_t pid) {
  const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}
long long written_by(pid_t pid) {
  std::istringstream in(proc_file("/proc/" + std::to_string(pid) + "/io"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// A page that stops taking a remote terminal's output: once what waits for it passes the
// budget, the channel stops reading, the server's window fills and the remote program waits in
// its write; the session goes on serving commands; once the page reads again, the output goes
// on where it stopped, in order, nothing lost.
TEST_F(SshRemote, ARemoteProgramOutrunningThePageWaitsInItsWriteAndLosesNothing) {
  SshdFixture d;
  std::string sid = connect(d);
  // A count of this test process's own, so that a copy of this test running at the same time
  // (another checkout's tests) is never taken for ours when the program is looked up.
  const std::string lines = std::to_string(1000003 + ::getpid() % 100000);
  runner_.host().hold();
  std::string ch = open_pty(sid, "out");
  type(sid, ch, "stty -echo; seq 1 " + lines + "; echo 'DO''NE'\n");
  pid_t seq = 0;
  ASSERT_TRUE(eventually([&] { return (seq = process_with({"seq", "1", lines})) > 0; }));
  // Once the budget is spent, what the server and the transport hold still drains into their
  // buffers for a moment, longer where sshd waits for a CPU: wait until the program has written
  // nothing for two seconds and is asleep. The two minutes only a hang reaches (a thread
  // checker's build beside other tests takes tens of seconds to spend the budget).
  long long written = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        const long long now_written = written_by(seq);
        const bool spent = runner_.host().held_bytes() >= command::OutputBudget::kDefaultLimit;
        if (!spent || now_written != written) {
          written = now_written;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= std::chrono::seconds(2) && asleep(seq);
      },
      std::chrono::minutes(2)));
  // It stays asleep and writes nothing more; what waits for the page is the budget and the
  // one message that passed it (a packet of at most 32 KiB, four characters a byte at most).
  const size_t held = runner_.host().held_bytes();
  EXPECT_LE(held, command::OutputBudget::kDefaultLimit + (128 << 10) + 16);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
       std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(written_by(seq), written);
    ASSERT_EQ(runner_.host().held_bytes(), held);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(eventually([&] { return asleep(seq); }));  // the kernel may wake it to look for room
  Json alive = exec(sid, "echo alive");
  EXPECT_EQ(alive["stdout"], "alive\n") << alive.dump();

  runner_.host().release();
  expect_numbers_then_done(output_until("out", "DONE"), lines);
  call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}});
}

// The remote shell ends while the page holds back its output: the server's close arrives while
// what was sent before it still waits in the transport, and none of that is lost.
TEST_F(SshRemote, ATerminalThatTheServerClosesWhileThePageHoldsItsOutputLosesNothing) {
  SshdFixture d;
  std::string sid = connect(d);
  runner_.host().hold();
  std::string ch = open_pty(sid, "out");
  // More than the budget holds, less than the budget and the transport's window together.
  const std::string lines = "300007";
  type(sid, ch, "stty -echo; seq 1 " + lines + "; echo 'DO''NE'; exit\n");
  // Writes fail once the transport has seen the server's close ("Remote channel is closed").
  ASSERT_TRUE(eventually([&] {
    return !call("ssh_pty_write", {{"sessionId", sid}, {"channelId", ch}, {"data", bytes_of("x")}}).ok;
  }));
  runner_.host().release();
  expect_numbers_then_done(output_until("out", "DONE"), lines);
}

// A command cut off by a lost connection is a failure, never a normal end with what arrived:
// the keepalive giving up on a frozen server, and a connection reset.
TEST_F(SshRemote, LostConnectionEndsCommandsAndTerminalsAsFailures) {
  SshdFixture d;
  struct Case {
    const char* how;
    std::string expected_stderr_start;
  } cases[] = {{"freeze", "connection lost: Timeout, server 127.0.0.1 not responding."},
               {"reset", "connection lost: "}};
  runner_.states().ssh().set_transport_options({std::chrono::milliseconds(500), 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    FreezableProxy proxy(d.port());
    std::string sid = connect(d, proxy.port());
    std::string ch = open_pty(sid, std::string("term-") + c.how);
    std::string marker = make_temp_dir("vemro-lost") + "/started";
    ::chmod(fs::path(marker).parent_path().c_str(), 0777);
    auto running = std::async(std::launch::async, [&] {
      return exec(sid, "touch " + marker + "; for i in $(seq 1 600); do echo line$i; sleep 0.1; done; exit 5",
                  Json(600000));
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    if (std::string(c.how) == "freeze")
      proxy.freeze();
    else
      proxy.reset();
    // The command runs, but the server's answer to its exec request may still be on its way:
    // the loss ends the command the same way either way.
    Json r = running.get();
    EXPECT_EQ(r["code"], -1) << r.dump();
    EXPECT_EQ(r["stdout"], "");
    const std::string err = r["stderr"];
    EXPECT_EQ(err.substr(0, c.expected_stderr_start.size()), c.expected_stderr_start) << r.dump();
    EXPECT_FALSE(runner_.states().ssh().get(sid)->alive.load());
    EXPECT_EQ(exec(sid, "true")["stderr"], "SSH session " + sid + " is no longer alive");
    // The terminal has ended with the connection: a write fails with the reason.
    auto w = call("ssh_pty_write", {{"sessionId", sid}, {"channelId", ch}, {"data", bytes_of("x")}});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.text.rfind("pty write failed: connection lost: ", 0), 0u) << w.text;
    EXPECT_EQ(call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}}).text, "null");
    fs::remove_all(fs::path(marker).parent_path());
  }
}

// A request that went out before the connection was lost is told as sent, whether or not the
// server's answer had come: here the answer never comes, held on its way back while the command
// runs. The request queued behind it never went out. The channel's end tells the loss.
TEST_F(SshRemote, RequestCutOffByALostConnectionIsToldAsSent) {
  SshdFixture d;
  FreezableProxy proxy(d.port());
  std::string sid = connect(d, proxy.port());
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::optional<ssh::RequestResult> exec, resize;
    std::optional<ssh::ChannelEnd> end;
  };
  auto seen = std::make_shared<Seen>();
  auto keep = [seen](std::optional<ssh::RequestResult>& into) {
    return [seen, &into](ssh::RequestResult r) {
      std::lock_guard<std::mutex> g(seen->m);
      into = std::move(r);
      seen->cv.notify_all();
    };
  };
  ssh::ChannelEvents ev;
  ev.on_end = [seen](const ssh::ChannelEnd& end) {
    std::lock_guard<std::mutex> g(seen->m);
    seen->end = end;
    seen->cv.notify_all();
  };
  std::promise<Result<std::shared_ptr<ssh::RemoteChannel>, std::string>> opened;
  runner_.states().ssh().get(sid)->handle->open_session_channel(ev, [&](auto r) { opened.set_value(std::move(r)); });
  auto ch = opened.get_future().get();
  ASSERT_TRUE(ch.ok()) << ch.error();
  proxy.hold_server_side();
  std::string dir = make_temp_dir("vemro-cut");
  ::chmod(dir.c_str(), 0777);
  ch.value()->request_exec("touch " + dir + "/started; sleep 600", keep(seen->exec));
  ch.value()->window_change(100, 40, keep(seen->resize));
  // The command runs: the request reached the server, whose answer waits in the proxy.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir + "/started"); }));
  proxy.reset();
  std::unique_lock<std::mutex> l(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(l, test::patience(std::chrono::seconds(20)),
                                [&] { return seen->exec && seen->resize && seen->end; }));
  EXPECT_EQ(seen->exec->kind, ssh::RequestResult::Unanswered) << seen->exec->kind << ": " << seen->exec->error;
  EXPECT_TRUE(seen->exec->sent());
  EXPECT_EQ(seen->exec->error.rfind("connection lost: ", 0), 0u) << seen->exec->error;
  EXPECT_EQ(seen->resize->kind, ssh::RequestResult::Failed) << seen->resize->kind << ": " << seen->resize->error;
  EXPECT_EQ(seen->resize->error, seen->exec->error);
  EXPECT_TRUE(seen->end->transport_lost);
  EXPECT_EQ("connection lost: " + seen->end->reason, seen->exec->error);
  l.unlock();
  fs::remove_all(dir);
}

// Closing a terminal answers the writes still waiting for the server's window.
TEST_F(SshRemote, ClosingATerminalAnswersItsPendingWrites) {
  SshdFixture d;
  std::string sid = connect(d);
  std::string ch = open_pty(sid, "out");
  std::string dir = make_temp_dir("vemro-pending");
  ::chmod(dir.c_str(), 0777);
  // The program takes the first 100,000 bytes, then reads nothing more.
  type(sid, ch, "stty -echo -icanon; echo ready-$((1+1)); head -c 100000 > " + dir +
                    "/got; echo took-$((2+2)); sleep 120\n");
  ASSERT_TRUE(wait_output("out", "ready-2"));
  // The arguments outlive the call: freeing six million values takes seconds in a sanitizer
  // build, and that is no part of the answer awaited below.
  Json args{{"sessionId", sid}, {"channelId", ch}, {"data", Json::array()}};
  Json& data = args["data"];
  for (size_t i = 0; i < (6u << 20); ++i) data.push_back(int('a' + i % 26));
  auto write = std::async(std::launch::async, [&] { return call("ssh_pty_write", args); });
  // The write first turns six million values into bytes: seconds in a sanitizer build.
  ASSERT_TRUE(wait_output("out", "took-4", std::chrono::minutes(2)));
  EXPECT_EQ(fs::file_size(dir + "/got"), 100000u);
  EXPECT_EQ(call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch}}).text, "null");
  ASSERT_EQ(write.wait_for(test::patience(std::chrono::seconds(20))), std::future_status::ready);
  auto w = write.get();
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.text, "pty write failed: the channel is closed");
  // The session goes on.
  EXPECT_EQ(exec(sid, "echo on")["stdout"], "on\n");
  fs::remove_all(dir);
}

// A command that times out is ended on the server: signal TERM, then the channel's close.
TEST_F(SshRemote, TimedOutCommandIsEndedOnTheServer) {
  SshdFixture d;
  std::string sid = connect(d);
  std::string dir = make_temp_dir("vemro-timeout");
  ::chmod(dir.c_str(), 0777);
  Json r = exec(sid, "echo $$ > " + dir + "/pid; exec sleep 1000", 2000);
  EXPECT_EQ(r["stderr"], "SSH command timed out (2000ms): echo $$ > " + dir + "/pid; exec sleep 1000");
  int pid = std::stoi(read_text_file(dir + "/pid"));
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "sleep " << pid << " still runs";
  EXPECT_EQ(exec(sid, "echo next")["stdout"], "next\n");
  fs::remove_all(dir);
}

// Once its commands are answered, nothing they leave behind keeps a session's connection: it
// ends, its worker thread joined, when the states go. A command that finished, one that timed
// out while it waited for a place on the server and one that timed out running, and a terminal.
TEST_F(SshRemote, ConnectionEndsWithTheStatesOnceItsCommandsAreAnswered) {
  // One channel at a time: a command waits for the place of the one before it.
  SshdOptions o;
  o.extra_config.push_back("MaxSessions 1");
  SshdFixture d(o);
  std::weak_ptr<ssh::Connection> conn;
  {
    CommandRunner runner;
    Json c = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name},
              {"method", "password"}, {"password", d.user().password}};
    std::string sid = runner.call("ssh_connect", {{"config", c}}).value()["session_id"];
    auto run = [&](const std::string& cmd, int timeout_ms) {
      return runner.call("ssh_exec", {{"sessionId", sid}, {"cmd", cmd}, {"timeoutMs", timeout_ms}}).value();
    };
    auto holding_the_place = std::async(std::launch::async, [&] { return run("sleep 1; echo held", 30000); });
    ASSERT_TRUE(eventually([&] { return run("true", 100)["stderr"] == "SSH command timed out (100ms): true"; }));
    EXPECT_EQ(holding_the_place.get()["stdout"], "held\n");
    EXPECT_EQ(run("exec sleep 1000", 200)["stderr"], "SSH command timed out (200ms): exec sleep 1000");
    auto ch = runner.call("ssh_pty_open", {{"sessionId", sid}, {"cols", 80}, {"rows", 24},
                                           {"onOutput", {{"__channel", "out"}}}});
    ASSERT_TRUE(ch.ok) << ch.text;
    EXPECT_EQ(runner.call("ssh_pty_close", {{"sessionId", sid}, {"channelId", ch.value()}}).text, "null");
    conn = runner.states().ssh().get(sid)->handle;
  }
  // A channel the worker is still closing (the timed-out command's) may hold the connection a
  // moment after the states let it go; a connection kept by a cycle would never end.
  EXPECT_TRUE(eventually([&] { return conn.expired(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vemro::test
