// What a server sends is bounded: remote command output and remote file reads, through vemro-cli
// (the process whose memory is watched) against OpenSSH's sshd on loopback. The bounds are made
// small through their settings so that the tests stay quick.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "patience.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How much more than the bound vemro-cli may hold while a command's output passes it: one
// piece of output past it and what the transport holds. AddressSanitizer's allocator keeps freed
// memory aside for a while (its quarantine: 256 MB) and adds its shadow, so there the figure is
// looser, still far below what an unbounded output reaches. ThreadSanitizer keeps shadow memory
// several times what the process has ever touched: memory is not judged there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlackMb = 64.0 + 320.0;
#else
constexpr double kSlackMb = 64.0;
#endif

class SshBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("vemro-bounds");
    ::chmod(dir_.c_str(), 0777);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // vemro-cli with these settings, connected to the server.
  std::unique_ptr<LiveCli> start(std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("XDG_DATA_HOME", dir_ + "/data");
    auto cli = std::make_unique<LiveCli>(env);
    Json c = {{"host", "127.0.0.1"}, {"port", sshd_.port()}, {"username", sshd_.user().name},
              {"method", "password"}, {"password", sshd_.user().password}};
    Json r = call(*cli, "ssh_connect", {{"config", c}});
    EXPECT_EQ(r["value"]["connected"], true) << r.dump();
    session_ = r["value"].value("session_id", "");
    return cli;
  }
  // The whole reply line of one command.
  Json call(LiveCli& cli, const std::string& cmd, Json args) {
    if (!session_.empty() && cmd != "ssh_connect") args["sessionId"] = session_;
    const std::string id = std::to_string(++id_);
    auto line = cli.call(to_json_text(Json{{"id", id_}, {"cmd", cmd}, {"args", args}}), id);
    auto parsed = parse_json(line);
    EXPECT_TRUE(parsed.ok()) << std::string(line.substr(0, 300));
    return parsed.ok() ? std::move(parsed).value() : Json();
  }
  Json exec(LiveCli& cli, const std::string& cmd, uint64_t timeout_ms = 600000) {
    return call(cli, "ssh_exec", {{"cmd", cmd}, {"timeoutMs", timeout_ms}})["value"];
  }
  // A sparse file of `size` bytes, all zeros, readable by the test user.
  std::string zeros(const std::string& name, const std::string& size) {
    const std::string path = dir_ + "/" + name;
    run_shell("truncate -s " + size + " " + path + " && chmod 644 " + path);
    return path;
  }

  SshdFixture sshd_;
  std::string dir_, session_;
  int id_ = 0;
};

// Standard output, standard error, and output of NUL bytes (which take six bytes each in the
// reply): each is ended once its reply passes the bound, with the bound's error; the remote
// program is ended; the process holds little more than the bound meanwhile; the session goes on.
TEST_F(SshBounds, CommandOutputPastTheBoundEndsTheCommand) {
  constexpr uint64_t kBound = 8u << 20;
  auto cli = start({{"VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES", std::to_string(kBound)}});
  const std::string big = zeros("two-gib", "2G");
  const std::string pid_file = dir_ + "/pid";
  const std::string cases[] = {
      "echo $$ > " + pid_file + "; exec yes",
      "yes >&2",
      "cat " + big,
      "head -c 3G /dev/zero",
      "yes 'out é' & yes err >&2",
  };
  for (const auto& cmd : cases) {
    cli->reset_peak_memory();
    const double before = cli->peak_memory_mb();
    Json r = exec(*cli, cmd);
    EXPECT_EQ(r.dump(), Json({{"stdout", ""},
                              {"stderr", "SSH command output passed the limit of 8388608 bytes "
                                         "(VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES), so the command was ended: " +
                                             cmd},
                              {"code", -1}})
                            .dump());
    if (kJudgeMemory) {
      EXPECT_LT(cli->peak_memory_mb() - before, kBound / 1048576.0 + kSlackMb) << cmd;
    }
  }
  const int pid = std::stoi(read_text_file(pid_file));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "yes " << pid << " still runs";
  // Within the bound: a million NUL bytes take six million bytes of reply.
  Json nuls = exec(*cli, "head -c 1000000 /dev/zero");
  EXPECT_EQ(nuls["code"], 0);
  EXPECT_TRUE(nuls["stdout"] == std::string(1000000, '\0'));
  EXPECT_EQ(exec(*cli, "echo still here")["stdout"], "still here\n");
}

// The time-out ends a command on time however fast its output arrives.
TEST_F(SshBounds, TimeOutComesOnTimeWhileOutputPours) {
  auto cli = start({{"VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES", std::to_string(1u << 30)}});
  const auto t0 = std::chrono::steady_clock::now();
  Json r = exec(*cli, "cat /dev/zero | tr '\\0' a", 1000);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r["stderr"], "SSH command timed out (1000ms): cat /dev/zero | tr '\\0' a");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(exec(*cli, "echo after")["stdout"], "after\n");
}

// Remote file reads past the bound fail at once with its error, unless they are cut within it.
TEST_F(SshBounds, FileReadsPastTheBound) {
  auto cli = start({{"VEMRO_SFTP_READ_MAX_BYTES", "1000"}});
  const std::string at_bound = dir_ + "/1000", past = dir_ + "/1001";
  std::ofstream(at_bound) << std::string(1000, 'a');
  std::ofstream(past) << std::string(1001, 'b');
  ::chmod(at_bound.c_str(), 0644);
  ::chmod(past.c_str(), 0644);
  const std::string big = zeros("two-gib", "2G");
  const std::string limit = " bytes, more than the limit of 1000 bytes for one read (VEMRO_SFTP_READ_MAX_BYTES)";
  struct Case {
    std::string cmd, path;
    Json max;
    std::string error;  // empty: it succeeds
  } cases[] = {
      {"sftp_read", at_bound, nullptr, ""},
      {"sftp_read_bytes", at_bound, nullptr, ""},
      {"sftp_read", past, nullptr, "read(" + past + ") failed: Limit exceeded: the file has 1001" + limit},
      {"sftp_read_bytes", past, nullptr, "read_bytes(" + past + ") failed: Limit exceeded: the file has 1001" + limit},
      {"sftp_read", past, 1000, ""},
      {"sftp_read", past, 1001, "read(" + past + ") failed: Limit exceeded: the file has 1001" + limit},
      {"sftp_read", big, 10, ""},
      {"sftp_read", big, 1001, "read(" + big + ") failed: Limit exceeded: the file has 2147483648" + limit},
      {"sftp_read_bytes", big, nullptr, "read_bytes(" + big + ") failed: Limit exceeded: the file has 2147483648" + limit},
  };
  for (const auto& c : cases) {
    Json args = {{"path", c.path}};
    if (!c.max.is_null()) args["maxBytes"] = c.max;
    const auto t0 = std::chrono::steady_clock::now();
    Json r = call(*cli, c.cmd, args);
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << c.cmd << " " << c.path << ": " << r.dump().substr(0, 300);
    } else {
      EXPECT_EQ(r["error"], c.error);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "refused only after the file was read";
    }
  }
  Json cut = call(*cli, "sftp_read", {{"path", past}, {"maxBytes", 1000}})["value"];
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["content"], std::string(1000, 'b'));
  EXPECT_EQ(call(*cli, "sftp_read", {{"path", big}, {"maxBytes", 3}})["value"]["content"], std::string(3, '\0'));
}

// Eight chatty commands at once, each far within its own bound: together they are held to the
// budget of all calls. Each is answered (ended with the budget's error as it would pass it,
// while the others go on), the process stays near the budget, and the session goes on. A file
// read whose reply would pass the budget fails with the same setting's name.
TEST_F(SshBounds, ChattyCommandsAtOnceShareOneBudget) {
  constexpr uint64_t kBudget = 48u << 20;
  auto cli = start({{"VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES", std::to_string(kBudget)},
                    {"VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES", std::to_string(1u << 30)}});
  const std::string over = "SSH command ended: the output of the remote commands and file reads running now would pass "
                           "the limit of 50331648 bytes they may hold together (VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES): ";
  std::vector<std::string> lines, ids;
  for (int i = 0; i < 8; ++i) {
    const std::string cmd = "yes " + std::to_string(i);
    lines.push_back(to_json_text(Json{{"id", ++id_}, {"cmd", "ssh_exec"},
                                      {"args", {{"sessionId", session_}, {"cmd", cmd}, {"timeoutMs", 600000}}}}));
    ids.push_back(std::to_string(id_));
  }
  cli->reset_peak_memory();
  const double before = cli->peak_memory_mb();
  const auto replies = cli->call_all(lines, ids);
  for (int i = 0; i < 8; ++i) {
    auto r = parse_json(replies[size_t(i)]);
    ASSERT_TRUE(r.ok()) << replies[size_t(i)].substr(0, 300);
    EXPECT_EQ(r.value()["value"].dump(), Json({{"stdout", ""}, {"stderr", over + "yes " + std::to_string(i)}, {"code", -1}}).dump());
  }
  if (kJudgeMemory) {
    EXPECT_LT(cli->peak_memory_mb() - before, kBudget / 1048576.0 + kSlackMb);
  }
  EXPECT_EQ(exec(*cli, "echo still here")["stdout"], "still here\n");

  // A remote file whose reply (two characters a NUL byte) would pass the budget.
  const std::string file = zeros("thirty-mib", "30M");
  Json read = call(*cli, "sftp_read_bytes", {{"path", file}});
  EXPECT_EQ(read["error"], "read_bytes(" + file + ") failed: Limit exceeded: the output of the remote commands and file "
                           "reads running now would pass the limit of 50331648 bytes they may hold together "
                           "(VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES)");
  EXPECT_EQ(call(*cli, "sftp_read", {{"path", file}, {"maxBytes", 3}})["value"]["content"], std::string(3, '\0'));
  EXPECT_EQ(exec(*cli, "echo after")["stdout"], "after\n");
}

// A command line longer than one SSH request may carry is refused before it is sent (the server
// would drop the connection, with every channel on it); one at the bound reaches the server
// (which refuses to run it: the kernel takes at most 128 KiB in one argument). A command running
// meanwhile on the same session finishes, and the session goes on. The same for a key text.
TEST_F(SshBounds, ACommandTooLongForOneRequestIsRefusedAndTheSessionLives) {
  auto cli = start({});
  const std::string huge = "echo " + std::string(1000000, 'x');
  const std::string at_bound = "echo " + std::string(256000 - std::string("bash -l -c -- ''echo ").size(), 'y');
  std::vector<std::string> lines;
  for (const auto& cmd : {std::string("sleep 1; echo beside"), huge})
    lines.push_back(to_json_text(Json{{"id", ++id_}, {"cmd", "ssh_exec"},
                                      {"args", {{"sessionId", session_}, {"cmd", cmd}, {"timeoutMs", 60000}}}}));
  const auto replies = cli->call_all(lines, {std::to_string(id_ - 1), std::to_string(id_)});
  auto beside = parse_json(replies[0]), refused = parse_json(replies[1]);
  ASSERT_TRUE(beside.ok() && refused.ok()) << replies[0] << "\n" << replies[1].substr(0, 300);
  EXPECT_EQ(beside.value()["value"]["stdout"], "beside\n");
  EXPECT_EQ(refused.value()["value"].dump(),
            Json({{"stdout", ""},
                  {"stderr", "SSH command refused: the command line is 1000021 bytes, more than the 256000 bytes one "
                             "SSH request may carry: " + huge.substr(0, 80)},
                  {"code", -1}})
                .dump());
  Json near = exec(*cli, at_bound, 60000);
  EXPECT_NE(near["code"], 0);
  EXPECT_NE(near["stderr"].get<std::string>().find("Argument list too long"), std::string::npos) << near.dump();
  Json key = call(*cli, "ssh_install_pubkey", {{"publicOpenssh", "ssh-ed25519 " + std::string(2000000, 'A')}})["value"];
  EXPECT_EQ(key["code"], -1);
  EXPECT_EQ(key["stderr"].get<std::string>().rfind("refusing to install: the public key is too long: the command line is ", 0),
            0u) << key.dump().substr(0, 300);
  EXPECT_EQ(exec(*cli, "echo still here")["stdout"], "still here\n");
  EXPECT_EQ(sshd_.log().find("Bad packet length"), std::string::npos);
}

}  // namespace
}  // namespace vemro::test
