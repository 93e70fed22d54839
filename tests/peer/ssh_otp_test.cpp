// One-time-code logins through PAM: sshd under a PAM service of its own with pam_unix and
// pam_oath in HOTP mode, so that the codes are deterministic.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "command_runner.hpp"
#include "core/log.hpp"
#include "ssh/connect.hpp"
#include "ssh/ssh_state.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

namespace fs = std::filesystem;

// Both the users file written below and code() pass this same value, so the server and the test
// compute the same codes.
constexpr const char* kSecret = "3132333435363738393031323334353637383930";

// An sshd asking for the account password, then an HOTP code, then a round with no prompts.
struct OtpServer {
  // Declared before sshd, so the directory exists when the constructor body builds the PAM line
  // that points into it.
  std::string dir = make_temp_dir("vemro-oath");
  // Held by pointer so the destructor can stop the server before it removes the directory the PAM
  // module reads.
  std::unique_ptr<SshdFixture> sshd;
  OtpServer(std::vector<std::string> extra = {}, std::vector<std::string> hosts = {}) {
    SshdOptions o;
    // pam_unix comes before pam_oath, which gives the password round and then the code round;
    // digits=6 matches the six characters code() keeps.
    o.pam_config = "auth required pam_unix.so\nauth required pam_oath.so usersfile=" + dir +
                   "/users.oath window=5 digits=6\naccount required pam_permit.so\nsession optional pam_permit.so\n";
    o.extra_config = std::move(extra);
    // Appended after the caller's lines, so every server built here has it, whatever `extra`
    // holds.
    o.extra_config.push_back("PasswordAuthentication no");
    o.hosts_lines = std::move(hosts);
    sshd = std::make_unique<SshdFixture>(o);
    // Written once the fixture exists, because the line needs the fixture user's name; every
    // OtpServer writes a fresh file, so each server's counters start from zero.
    std::ofstream(dir + "/users.oath") << "HOTP " << sshd->user().name << " - " << kSecret << "\n";
    // Only the owner may read or write the file holding the secret.
    fs::permissions(dir + "/users.oath", fs::perms::owner_read | fs::perms::owner_write);
  }
  ~OtpServer() {
    // The server goes before its directory, so it never runs with the users file gone.
    sshd.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  // Asks oathtool for the code at `counter`; substr keeps the six digits and drops the trailing
  // newline, so the result compares equal to what was submitted.
  static std::string code(int counter) {
    std::string out = run_shell("oathtool --hotp -d 6 -c " + std::to_string(counter) + " " + kSecret);
    return out.substr(0, 6);
  }
};

class SshOtp : public ::testing::Test {
 protected:
  // The sink lives only from SetUp to TearDown, so each test checks only its own log lines.
  void SetUp() override {
    log::add_sink(capture_);
  }
  void TearDown() override {
    log::remove_sink(capture_);
  }
  // The host defaults to loopback; the jump test passes a name that only the jump server's hosts
  // line resolves.
  Json kbdint(const SshdFixture& d, const std::string& host = "127.0.0.1") {
    return {{"host", host}, {"port", d.port()}, {"username", d.user().name}, {"method", "keyboard-interactive"}};
  }
  Json call(const std::string& cmd, const Json& args) {
    auto a = runner_.call(cmd, args);
    // EXPECT rather than ASSERT, so a failed call is reported and the test goes on.
    EXPECT_TRUE(a.ok) << a.text;
    return a.value();
  }
  Json submit(const Json& pending, std::vector<std::string> responses) {
    // Each answer carries a fresh pending_id, so a round must be answered with the id from the
    // answer just before it.
    return call("ssh_submit_otp", {{"submission", {{"pending_id", pending["pending_id"]}, {"responses", responses}}}});
  }
  // Password round, code round, zero-prompt round; returns the last result.
  Json login(const Json& first, const TestUser& user, int counter) {
    EXPECT_EQ(first["needs_otp"], true) << first.dump();
    Json r = submit(first, {user.password});
    EXPECT_EQ(r["needs_otp"], true) << r.dump();
    r = submit(r, {OtpServer::code(counter)});
    EXPECT_EQ(r["needs_otp"], true) << r.dump();
    EXPECT_FALSE(r.contains("prompts"));
    return submit(r, {});
  }

  // Declared before runner_, so it is built before the runner and destroyed after it.
  TempDataHome data_home_;
  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  CommandRunner runner_;
};

TEST_F(SshOtp, PasswordCodeAndEmptyRounds) {
  OtpServer srv;
  const auto& d = *srv.sshd;
  Json r = call("ssh_connect", {{"config", kbdint(d)}});
  ASSERT_EQ(r["needs_otp"], true) << r.dump();
  ASSERT_EQ(r["prompts"].size(), 1u);
  EXPECT_EQ(r["prompts"][0]["prompt"], "Password: ");
  EXPECT_EQ(r["prompts"][0]["echo"], false);
  std::string p1 = r["pending_id"];
  EXPECT_TRUE(capture_->contains("[Vemro SSH] keyboard-interactive challenge for " + d.user().name + "@127.0.0.1:" +
                                 std::to_string(d.port()) + " — pending " + p1 + " (1 prompt(s))"));

  Json r2 = submit(r, {d.user().password});
  ASSERT_EQ(r2["needs_otp"], true) << r2.dump();
  std::string p2 = r2["pending_id"];
  EXPECT_NE(p2, p1);
  EXPECT_NE(std::string(r2["prompts"][0]["prompt"]).find("OATH"), std::string::npos) << r2.dump();
  // The first pending id was used up by the submission above, so answering it again is refused.
  EXPECT_EQ(submit(r, {"x"})["message"], "no pending OTP session (expired or already used)");

  Json r3 = submit(r2, {OtpServer::code(0)});
  ASSERT_EQ(r3["needs_otp"], true) << r3.dump();
  EXPECT_FALSE(r3.contains("prompts"));
  EXPECT_TRUE(capture_->contains("[Vemro SSH] keyboard-interactive needs another round — pending " +
                                 std::string(r3["pending_id"]) + " (0 prompt(s))"));
  Json done = submit(r3, {});
  ASSERT_EQ(done["connected"], true) << done.dump();
  EXPECT_TRUE(capture_->contains("[Vemro SSH] keyboard-interactive auth complete — session " +
                                 std::string(done["session_id"]) + " (" + d.user().name + "@127.0.0.1)"));
  // A completed login leaves no pending entry behind.
  EXPECT_EQ(runner_.states().ssh().pending_count(), 0u);
  // Neither the password nor the code appears in any logged message.
  for (const auto& m : capture_->messages()) {
    EXPECT_EQ(m.find(d.user().password), std::string::npos) << m;
    EXPECT_EQ(m.find(OtpServer::code(0)), std::string::npos) << m;
  }
}

TEST_F(SshOtp, WrongCodeIsRejectedOnce) {
  OtpServer srv;
  const auto& d = *srv.sshd;
  Json r = submit(call("ssh_connect", {{"config", kbdint(d)}}), {d.user().password});
  // Chooses a code that surely differs from the correct one for counter 0.
  std::string wrong = OtpServer::code(0) == "000000" ? "111111" : "000000";
  EXPECT_EQ(submit(r, {wrong}).dump(), R"({"connected":false,"message":"OTP rejected","needs_otp":false,"session_id":""})");
  // The rejection used up the pending entry, so even the correct code is refused afterwards.
  EXPECT_EQ(submit(r, {OtpServer::code(0)})["message"], "no pending OTP session (expired or already used)");
  EXPECT_EQ(runner_.states().ssh().session_count(), 0u);
}

TEST_F(SshOtp, AnswerAfterTheServerGaveUp) {
  // sshd drops a connection still unauthenticated after two seconds, so the pending challenge goes
  // stale.
  OtpServer srv({"LoginGraceTime 2"});
  const auto& d = *srv.sshd;
  Json r = call("ssh_connect", {{"config", kbdint(d)}});
  ASSERT_EQ(r["needs_otp"], true);
  ASSERT_EQ(d.established_connections(), 1);
  ASSERT_TRUE(eventually([&] { return d.established_connections() == 0; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(20)))
      << d.log();
  Json late = submit(r, {d.user().password});
  EXPECT_EQ(late["message"], ssh::kOtpExpiredText);
  // Pins the exact length of the expired text, so any change to it shows up here.
  EXPECT_EQ(std::string(ssh::kOtpExpiredText).size(), 239u);
}

TEST_F(SshOtp, JumpHostWithCodeThenTargetWithCode) {
  OtpServer target;
  // The hosts line maps the target's name to loopback on the jump server, so the target is reached
  // by name through the tunnel.
  OtpServer jump({}, {"127.0.0.1 vemro-otp-target"});
  Json c = kbdint(*target.sshd, "vemro-otp-target");
  c["jump"] = kbdint(*jump.sshd);
  Json r = call("ssh_connect", {{"config", c}});
  ASSERT_EQ(r["needs_otp"], true) << r.dump();
  // The jump host's rounds; its last accepted answer opens the tunnel and yields the target's
  // first question.
  Json t = login(r, jump.sshd->user(), 0);
  EXPECT_TRUE(capture_->contains("[Vemro SSH] jump host 127.0.0.1 authenticated — opening tunnel"));
  ASSERT_EQ(t["needs_otp"], true) << t.dump();
  EXPECT_EQ(t["prompts"][0]["prompt"], "Password: ");
  Json done = login(t, target.sshd->user(), 0);
  ASSERT_EQ(done["connected"], true) << done.dump();
  std::string id = done["session_id"];
  EXPECT_TRUE(capture_->contains("[Vemro SSH] tunnelled keyboard-interactive auth complete — session " + id + " (" +
                                 target.sshd->user().name + "@vemro-otp-target via jump)"));
  // The finished session keeps the jump connection's handle.
  EXPECT_TRUE(runner_.states().ssh().get(id)->jump_handle);
}

}  // namespace
}  // namespace vemro::test
