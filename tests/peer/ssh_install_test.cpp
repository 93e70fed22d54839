// Public-key installation and remote commands that could wait for ever, through vemro-cli
// against OpenSSH's sshd on loopback: a login profile that reads its input, an authorized_keys
// that is a FIFO, and a key that stands only in a commented-out line. Each installed key is
// then used by OpenSSH's own client to log in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/json.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SshInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    SshdOptions o;
    o.fresh_user = true;
    sshd_ = std::make_unique<SshdFixture>(o);
    dir_ = make_temp_dir("vemro-install");
    run_shell("ssh-keygen -q -t ed25519 -N '' -C 'me@desk' -f " + dir_ + "/id");
    pub_ = read_text_file(dir_ + "/id.pub");
    pub_.pop_back();  // its line feed
    ssh_dir_ = sshd_->user().home + "/.ssh";
  }
  void TearDown() override {
    cli_.reset();
    sshd_.reset();
    fs::remove_all(dir_);
  }

  // vemro-cli with these settings, connected to the server with the user's password.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("XDG_DATA_HOME", dir_ + "/data");
    cli_ = std::make_unique<LiveCli>(env);
    Json c = {{"host", "127.0.0.1"}, {"port", sshd_->port()}, {"username", sshd_->user().name},
              {"method", "password"}, {"password", sshd_->user().password}};
    Json r = call("ssh_connect", {{"config", c}});
    ASSERT_EQ(r["value"]["connected"], true) << r.dump();
    session_ = r["value"]["session_id"];
  }
  std::string request(const std::string& cmd, Json args) {
    if (!session_.empty()) args["sessionId"] = session_;
    return to_json_text(Json{{"id", ++id_}, {"cmd", cmd}, {"args", args}});
  }
  Json call(const std::string& cmd, Json args) {
    const std::string line = request(cmd, std::move(args));
    auto parsed = parse_json(cli_->call(line, std::to_string(id_)));
    EXPECT_TRUE(parsed.ok()) << line;
    return parsed.ok() ? std::move(parsed).value() : Json();
  }
  Json install() { return call("ssh_install_pubkey", {{"publicOpenssh", pub_ + "\n"}})["value"]; }
  // A file of the user's, as the user would have made it.
  void user_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
    run_shell("chown -R " + sshd_->user().name + ": " + sshd_->user().home);
  }
  // OpenSSH's client logs in with the key and runs `echo logged-in`: what it printed.
  std::string login_with_key() {
    const std::string cmd = "ssh -F /dev/null -i " + dir_ + "/id -p " + std::to_string(sshd_->port()) +
                            " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o IdentitiesOnly=yes -o PreferredAuthentications=publickey " +
                            sshd_->user().name + "@127.0.0.1 echo logged-in </dev/null 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  std::unique_ptr<SshdFixture> sshd_;
  std::unique_ptr<LiveCli> cli_;
  std::string dir_, pub_, ssh_dir_, session_;
  int id_ = 0;
};

// A login profile that reads its input gets the end of it at once, as with `ssh host cmd
// </dev/null`: the key is installed and logs in, and a command that reads its input ends.
TEST_F(SshInstall, ALoginProfileThatReadsItsInputDoesNotHoldTheCall) {
  user_file(sshd_->user().home + "/.bash_profile", "read -r answer\necho \"profile read: [$answer]\"\n");
  start();
  const auto t0 = std::chrono::steady_clock::now();
  Json r = install();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["stdout"], "profile read: []\ninstalled\n") << r.dump();
  EXPECT_EQ(login_with_key(), "logged-in\n");
  Json cat = call("ssh_exec", {{"cmd", "cat; echo end"}, {"timeoutMs", 20000}})["value"];
  EXPECT_EQ(cat["stdout"], "profile read: []\nend\n") << cat.dump();
  EXPECT_EQ(cat["code"], 0);
}

// An authorized_keys that is a FIFO holds the script's grep for ever: the call ends at its
// deadline (made short here through its setting) with its message, the remote command is ended,
// the session goes on, and vemro-cli exits at the end of its input.
TEST_F(SshInstall, AnInstallThatNeverEndsIsAnsweredAtItsDeadline) {
  const std::string fifo = ssh_dir_ + "/authorized_keys";
  fs::create_directories(ssh_dir_);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  run_shell("chown -R " + sshd_->user().name + ": " + ssh_dir_);
  start({{"VEMRO_SSH_INSTALL_TIMEOUT_MS", "1500"}});
  const auto t0 = std::chrono::steady_clock::now();
  Json r = install();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(r.dump(), Json({{"stdout", ""},
                            {"stderr", "public key installation timed out (1500ms, VEMRO_SSH_INSTALL_TIMEOUT_MS): the "
                                       "server did not finish it; the account's login profile or its "
                                       "~/.ssh/authorized_keys may be waiting for something, and the remote "
                                       "command was ended"},
                            {"code", -1}})
                          .dump());
  EXPECT_EQ(call("ssh_exec", {{"cmd", "echo still here"}})["value"]["stdout"], "still here\n");
  // The same call with the input ended straight after it: vemro-cli answers and exits.
  cli_->call_all({request("ssh_install_pubkey", {{"publicOpenssh", pub_}})}, {});
  int status = -1;
  EXPECT_TRUE(cli_->exits_after_its_input(15s, status));
  EXPECT_EQ(status, 0);
  // The server's grep still waits on the FIFO: a writer that comes and goes lets it end.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
}

// A key that stands only in a commented-out line cannot log in: it is installed, and then found.
TEST_F(SshInstall, AKeyOnlyInACommentedOutLineIsInstalled) {
  user_file(ssh_dir_ + "/authorized_keys", "# " + pub_ + "\n");
  run_shell("chmod 700 " + ssh_dir_ + " && chmod 600 " + ssh_dir_ + "/authorized_keys");
  EXPECT_EQ(login_with_key(), "");
  start();
  Json r = install();
  EXPECT_EQ(r["stdout"], "installed\n") << r.dump();
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(read_text_file(ssh_dir_ + "/authorized_keys"), "# " + pub_ + "\n" + pub_ + "\n");
  EXPECT_EQ(login_with_key(), "logged-in\n");
  EXPECT_EQ(install()["stdout"], "already-present\n");
}

}  // namespace
}  // namespace vemro::test
