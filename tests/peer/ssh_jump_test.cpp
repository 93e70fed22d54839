// Jump hosts against two sshd instances on loopback; the target's name is known only to the
// jump host (its sshd runs in a mount namespace of its own with its own /etc/hosts).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_runner.hpp"
#include "core/log.hpp"
#include "ssh/pins.hpp"
#include "ssh/ssh_state.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTargetName = "vemro-jump-target";

// Same layout as the direct-connect fixture: a private data home, a log sink registered per test,
// and the pin-store path read from the runner's host.
class SshJump : public ::testing::Test {
 protected:
  void SetUp() override {
    pins_ = runner_.host().app_data_dir().value() + "/ssh_known_hosts.json";
    log::add_sink(capture_);
  }
  void TearDown() override {
    log::remove_sink(capture_);
  }
  // Every jump sshd gets the hosts line for kTargetName. `extra` adds sshd_config lines, such as
  // "AllowTcpForwarding no".
  static SshdOptions jump_options(std::vector<std::string> extra = {}) {
    SshdOptions o;
    o.hosts_lines = {std::string("127.0.0.1 ") + kTargetName};
    o.extra_config = std::move(extra);
    return o;
  }
  // The target is addressed by kTargetName and its port. The jump block always uses the jump
  // user's real password, so only the target password varies.
  Json config(const SshdFixture& jump, const SshdFixture& target, const std::string& target_password) {
    return {{"host", kTargetName},
            {"port", target.port()},
            {"username", target.user().name},
            {"method", "password"},
            {"password", target_password},
            {"jump",
             {{"host", "127.0.0.1"},
              {"port", jump.port()},
              {"username", jump.user().name},
              {"method", "password"},
              {"password", jump.user().password}}}};
  }
  Json connect(const Json& c) {
    auto a = runner_.call("ssh_connect", {{"config", c}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.value();
  }
  // Waits until the server holds exactly `n` client connections.
  static bool wait_connections(const SshdFixture& d, int n) {
    // Returns false if the count has not reached n within 10 s, polling every 20 ms.
    return eventually([&] { return d.established_connections() == n; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(20));
  }

  TempDataHome data_home_;
  std::string pins_;
  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  CommandRunner runner_;
};

// The target name resolves only at the jump host. Both servers end up pinned, each under the
// address it was reached by, and the tunnelled session runs a command.
TEST_F(SshJump, TargetResolvedByTheJumpHostAndBothPinned) {
  SshdFixture jump(jump_options()), target;
  Json r = connect(config(jump, target, target.user().password));
  ASSERT_EQ(r["connected"], true) << r.dump();
  std::string id = r["session_id"];
  EXPECT_TRUE(capture_->contains("[Vemro SSH] connected tunnelled session " + id + " (" + target.user().name + "@" +
                                 kTargetName + " via jump)"));
  auto pins = ssh::load_pins(pins_);
  EXPECT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins["127.0.0.1:" + std::to_string(jump.port())], jump.host_key_fingerprint());
  EXPECT_EQ(pins[std::string(kTargetName) + ":" + std::to_string(target.port())], target.host_key_fingerprint());
  auto s = runner_.states().ssh().get(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, kTargetName);
  // A jump_handle on the stored session marks it as tunnelled.
  EXPECT_TRUE(s->jump_handle);

  // The tunnel carries a working session.
  auto e = runner_.call("ssh_exec", {{"sessionId", id}, {"cmd", "echo through"}});
  ASSERT_TRUE(e.ok) << e.text;
  EXPECT_EQ(e.value()["stdout"], "through\n");
}

TEST_F(SshJump, ChangedTargetKeyDropsBothConnections) {
  SshdFixture jump(jump_options()), target;
  ASSERT_EQ(connect(config(jump, target, target.user().password))["connected"], true);
  std::string before = read_text_file(pins_);
  target.restart_with_new_host_key();
  Json r = connect(config(jump, target, target.user().password));
  EXPECT_EQ(r["message"], std::string("Target host key for ") + kTargetName + ":" + std::to_string(target.port()) +
                              " CHANGED — refusing to connect (possible man-in-the-middle).");
  EXPECT_EQ(read_text_file(pins_), before);
  EXPECT_EQ(runner_.states().ssh().session_count(), 1u);
  // Only the first session's connections remain.
  EXPECT_TRUE(wait_connections(jump, 1));
  // The refused target login closes its own connections on both servers, leaving only those of the
  // first session.
  EXPECT_TRUE(wait_connections(target, 1));
}

TEST_F(SshJump, ForwardingForbiddenAndWrongTargetPassword) {
  // With forwarding off, the jump host refuses the tunnel. The message prefix is fixed, the
  // server's reason after it only has to be non-empty.
  SshdFixture jump(jump_options({"AllowTcpForwarding no"})), target;
  Json r = connect(config(jump, target, target.user().password));
  std::string msg = r["message"];
  std::string prefix = std::string("Jump: could not open tunnel to ") + kTargetName + ":" + std::to_string(target.port()) + ": ";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  EXPECT_GT(msg.size(), prefix.size());

  SshdFixture open_jump(jump_options());
  Json bad = connect(config(open_jump, target, "wrong"));
  // Compared through dump(), whose field order (alphabetical here) differs from the raw reply text
  // checked in the direct test.
  EXPECT_EQ(bad.dump(), R"({"connected":false,"message":"Password authentication rejected","needs_otp":false,"session_id":""})");
  // Zero sessions: neither the refused tunnel nor the rejected target password left one behind.
  EXPECT_EQ(runner_.states().ssh().session_count(), 0u);
  EXPECT_EQ(runner_.states().ssh().pending_count(), 0u);
  // After the rejected target login, both the jump connection and the tunnelled one are closed, so
  // each server drops to zero.
  EXPECT_TRUE(wait_connections(open_jump, 0));
  EXPECT_TRUE(wait_connections(target, 0));
}

// A changed jump-host key is refused with its own short message naming the jump's address.
TEST_F(SshJump, ChangedJumpKeyGivesTheShortText) {
  SshdFixture jump(jump_options()), target;
  ASSERT_EQ(connect(config(jump, target, target.user().password))["connected"], true);
  jump.restart_with_new_host_key();
  Json r = connect(config(jump, target, target.user().password));
  EXPECT_EQ(r["message"], "Jump host key for 127.0.0.1:" + std::to_string(jump.port()) +
                              " CHANGED — refusing to connect (possible man-in-the-middle).");
}

}  // namespace
}  // namespace vemro::test
