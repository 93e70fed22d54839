// ssh_connect against OpenSSH's sshd on loopback: logins, host-key pins, keepalive.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "command_runner.hpp"
#include "core/log.hpp"
#include "ssh/auth.hpp"
#include "ssh/pins.hpp"
#include "ssh/ssh_state.hpp"
#include "ssh/transport.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own SshConnect instance, so it has a fresh capture_ sink and runner.
// data_home_ is declared before runner_, so it is constructed before the runner and destroyed
// after it.
class SshConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // pins_ is where the tests expect the host-key pin store: a fixed file name inside the runner
    // host's app data directory.
    app_dir_ = runner_.host().app_data_dir().value();
    pins_ = app_dir_ + "/ssh_known_hosts.json";
    // The sink is registered per test and removed in TearDown, so capture_ only holds messages
    // logged while this test ran.
    log::add_sink(capture_);
  }
  void TearDown() override {
    log::remove_sink(capture_);
  }
  // A direct password login to the loopback sshd. The password is a parameter so a test can send
  // the user's real one or a wrong one against the same server.
  Json password_config(const SshdFixture& d, const std::string& password) {
    return {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name},
            {"method", "password"}, {"password", password}};
  }
  // The EXPECT only marks the test failed when the call itself fails; it does not stop the test,
  // and the reply's value is returned either way.
  Json connect(const Json& config) {
    auto a = runner_.call("ssh_connect", {{"config", config}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.value();
  }
  // Makes a key pair in a new temp directory and returns the private key's path; ssh-keygen writes
  // the public half beside it as path + ".pub". The passphrase is single-quoted, so the default ""
  // becomes -N '' and gives an unencrypted key.
  std::string keygen(const std::string& type, const std::string& passphrase = "") {
    std::string dir = make_temp_dir("vemro-key");
    std::string key = dir + "/id";
    run_shell("ssh-keygen -q -t " + type + " -N '" + passphrase + "' -f " + key);
    return key;
  }

  TempDataHome data_home_;
  std::string app_dir_, pins_;
  // The same pointer is passed to add_sink and remove_sink, so TearDown removes exactly the sink
  // SetUp added.
  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  CommandRunner runner_;
};

// A good password yields a session; a wrong one yields a fixed failure reply with no new session
// or pending login. The wrong password never appears in any logged message.
TEST_F(SshConnect, PasswordAcceptedAndRejected) {
  SshdFixture d;
  Json ok = connect(password_config(d, d.user().password));
  ASSERT_EQ(ok["connected"], true) << ok.dump();
  std::string id = ok["session_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(ok["needs_otp"], false);
  EXPECT_EQ(ok["message"], "");
  EXPECT_FALSE(ok.contains("pending_id"));
  // The expected line is built from the new id, user, host and port, so only this login's log
  // entry can match.
  EXPECT_TRUE(capture_->contains("[Vemro SSH] connected session " + id + " (" + d.user().name + "@127.0.0.1:" +
                                 std::to_string(d.port()) + ")"));
  EXPECT_EQ(runner_.states().ssh().session_count(), 1u);

  auto bad = runner_.call("ssh_connect", {{"config", password_config(d, "wrong")}});
  ASSERT_TRUE(bad.ok);
  // The rejected reply is compared as its raw text. Field order, the empty session_id and the
  // absence of pending_id are all fixed by this one check.
  EXPECT_EQ(bad.text,
            R"({"connected":false,"session_id":"","needs_otp":false,"message":"Password authentication rejected"})");
  // Still one session, the one from the good login; the failed attempt added neither a session nor
  // a pending entry.
  EXPECT_EQ(runner_.states().ssh().session_count(), 1u);
  EXPECT_EQ(runner_.states().ssh().pending_count(), 0u);
  // The rejected login's connection is closed; only the session's remains.
  EXPECT_TRUE(eventually([&] { return d.established_connections() == 1; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(20)))
      << d.established_connections();
  // Every captured message is scanned, so a failed login that echoed its password into any log
  // line would fail here.
  for (const auto& m : capture_->messages()) EXPECT_EQ(m.find("wrong"), std::string::npos) << m;
}

// Two working sources of a key are tested: inline text (ed25519) and a file (RSA). Then three
// failures, each with its own message: a blank path, a missing file, and a key the server does not
// list.
TEST_F(SshConnect, PublicKeyFromTextAndFile) {
  // RSA keys must sign with rsa-sha2-512: the server takes no other RSA signature.
  SshdOptions o;
  o.extra_config = {"PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512"};
  SshdFixture d(o);
  std::string ed = keygen("ed25519"), rsa = keygen("rsa");
  run_shell("cat " + ed + ".pub " + rsa + ".pub > " + d.authorized_keys_path());
  Json base = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name}, {"method", "publickey"}};

  Json from_text = base;
  from_text["key_content"] = read_text_file(ed);
  EXPECT_EQ(connect(from_text)["connected"], true);

  // Blank key text falls through to the file; RSA keys sign with rsa-sha2-512.
  Json from_file = base;
  // Key text made only of whitespace counts as absent, so key_path is used instead.
  from_file["key_content"] = " \n\t";
  from_file["key_path"] = rsa;
  EXPECT_EQ(connect(from_file)["connected"], true);

  Json none = base;
  // A path of spaces, with no key_content at all, counts as no key being given.
  none["key_path"] = "   ";
  EXPECT_EQ(connect(none)["message"], "Public-key authentication requires a key file");

  Json missing = base;
  missing["key_path"] = "/nonexistent/id";
  // The message ends with the OS error text and its errno; 2 is ENOENT, a missing file.
  EXPECT_EQ(connect(missing)["message"],
            "Could not load private key /nonexistent/id: No such file or directory (os error 2)");

  std::string other = keygen("ed25519");
  Json refused = base;
  refused["key_path"] = other;
  // This key loads and signs correctly, but the server does not list it, so the failure comes from
  // the server's refusal.
  EXPECT_EQ(connect(refused)["message"], "Public-key authentication rejected");
}

// key_path must name a regular file under a size limit. A device, a FIFO, a directory and a 2 MiB
// file are each rejected with their own reason, while a symlink to a real key is followed.
TEST_F(SshConnect, KeyPathMustBeASmallRegularFile) {
  SshdFixture d;
  std::string key = keygen("ed25519");
  run_shell("cat " + key + ".pub > " + d.authorized_keys_path());
  std::string dir = make_temp_dir("vemro-keypath");
  const std::string fifo = dir + "/fifo", big = dir + "/big", link = dir + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 2 << 20 is 2,097,152 bytes of 'k'. The temporary ofstream is closed at the end of the
  // statement, so the file is complete before any case reads it.
  std::ofstream(big, std::ios::binary) << std::string(2 << 20, 'k');
  ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
  Json base = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name}, {"method", "publickey"}};
  // Before, a FIFO never answered and /dev/zero was read without end; the time-out here only
  // turns such a hang into a failure.
  struct Case {
    std::string path, reason;
  } cases[] = {{"/dev/zero", "not a regular file"}, {fifo, "not a regular file"}, {dir, "not a regular file"},
               {big, "file too large"}};
  for (const auto& c : cases) {
    Json config = base;
    config["key_path"] = c.path;
    // Each call gets its own 20-second limit, so a read that never returns becomes one failed case
    // rather than a stuck test.
    auto a = runner_.call("ssh_connect", {{"config", config}}, std::chrono::seconds(20));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value()["message"], "Could not load private key " + c.path + ": " + c.reason);
  }
  // A link to a key file is followed.
  Json via_link = base;
  via_link["key_path"] = link;
  EXPECT_EQ(connect(via_link)["connected"], true);
  // Removes only the FIFO, the big file and the link; the key's own directory from keygen is left
  // in place.
  fs::remove_all(dir);
}

// An encrypted key with an empty passphrase gives a parse message naming the cause. The right
// passphrase logs in, and the passphrase is never logged.
TEST_F(SshConnect, EncryptedKeyWithEmptyPassphraseFailsToParse) {
  SshdFixture d;
  std::string key = keygen("ed25519", "secret-pass");
  run_shell("cat " + key + ".pub > " + d.authorized_keys_path());
  Json c = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name}, {"method", "publickey"},
            {"key_content", read_text_file(key)}, {"passphrase", ""}};
  std::string msg = connect(c)["message"];
  EXPECT_EQ(msg, "Could not parse selected private key: the key is encrypted and no passphrase was given");
  c["passphrase"] = "secret-pass";
  EXPECT_EQ(connect(c)["connected"], true);
  for (const auto& m : capture_->messages()) EXPECT_EQ(m.find("secret-pass"), std::string::npos) << m;
}

// Connect errors start with "SSH connect to host:port failed: ". With no "port" in the config, 22
// is used, as the expected prefix shows.
TEST_F(SshConnect, UnresolvableHostAndClosedPort) {
  Json c = {{"host", "no-such-host.invalid"}, {"username", "x"}, {"method", "password"}, {"password", "p"}};
  std::string msg = connect(c)["message"];
  // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is fixed because the resolver's
  // own text after it can vary.
  EXPECT_EQ(msg.rfind("SSH connect to no-such-host.invalid:22 failed: ", 0), 0u) << msg;
  // free_port() supplies a port with nothing listening, so the TCP connect is refused. The message
  // carries errno 111, ECONNREFUSED on Linux.
  uint16_t port = free_port();
  c["host"] = "127.0.0.1";
  c["port"] = port;
  EXPECT_EQ(connect(c)["message"], "SSH connect to 127.0.0.1:" + std::to_string(port) +
                                       " failed: Failed to connect: Connection refused (os error 111)");
}

TEST_F(SshConnect, KeyboardInteractiveAcceptedAtOnce) {
  SshdOptions o;
  // Every PAM stage is pam_permit, so PAM grants the login without asking anything.
  o.pam_config = "auth sufficient pam_permit.so\naccount sufficient pam_permit.so\nsession optional pam_permit.so\n";
  SshdFixture d(o);
  Json c = {{"host", "127.0.0.1"}, {"port", d.port()}, {"username", d.user().name}, {"method", "keyboard-interactive"},
            {"password", "ignored"}};
  Json r = connect(c);
  // Taken only when the server opened a prompt round. The reply then carries a pending_id, which
  // the submission below must quote.
  if (r["needs_otp"] == true) {
    // OpenSSH's PAM login ends with a round of zero prompts: answered with nothing.
    EXPECT_FALSE(r.contains("prompts"));
    // An empty responses array answers a round with zero prompts; its reply replaces r.
    auto a = runner_.call("ssh_submit_otp", {{"submission", {{"pending_id", r["pending_id"]}, {"responses", Json::array()}}}});
    r = a.value();
  }
  EXPECT_EQ(r["connected"], true) << r.dump();
}

TEST_F(SshConnect, PinsFirstUseSameKeyOtherPortChangedKey) {
  SshdFixture d;
  ASSERT_EQ(connect(password_config(d, d.user().password))["connected"], true);
  // Pins are keyed by "host:port", so the same address on another port is a separate entry.
  std::string key = "127.0.0.1:" + std::to_string(d.port());
  std::string first = read_text_file(pins_);
  // After the first login the store holds exactly this one entry, indented by two spaces, with no
  // trailing newline.
  EXPECT_EQ(first, "{\n  \"" + key + "\": \"" + d.host_key_fingerprint() + "\"\n}");
  EXPECT_EQ(d.host_key_fingerprint().size(), 50u);
  struct stat st {};
  ASSERT_EQ(::stat(pins_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(capture_->contains("[Vemro SSH] pinned new host key for " + key + ": " + d.host_key_fingerprint()));

  capture_->clear();
  ASSERT_EQ(connect(password_config(d, d.user().password))["connected"], true);
  EXPECT_EQ(read_text_file(pins_), first);
  struct stat st2 {};
  ::stat(pins_.c_str(), &st2);
  // An unchanged inode shows the file was left alone. Replacing it through a new file and a rename
  // would have given a new inode.
  EXPECT_EQ(st2.st_ino, st.st_ino);  // not rewritten
  // After clear(), the only message is the connected-session line; a known key logs no pin
  // message.
  EXPECT_TRUE(capture_->messages().size() == 1u);  // only the session line

  SshdFixture other;
  ASSERT_EQ(connect(password_config(other, other.user().password))["connected"], true);
  auto pins = ssh::load_pins(pins_);
  EXPECT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins["127.0.0.1:" + std::to_string(other.port())], other.host_key_fingerprint());

  std::string before = read_text_file(pins_);
  std::string old_fp = d.host_key_fingerprint();
  // Same port, new host key, so the pinned fingerprint for `key` no longer matches the key the
  // server offers.
  d.restart_with_new_host_key();
  capture_->clear();
  Json r = connect(password_config(d, d.user().password));
  EXPECT_EQ(r["connected"], false);
  EXPECT_EQ(r["message"], "Host key for " + key +
                              " CHANGED — refusing to connect (possible man-in-the-middle). If the host key "
                              "legitimately changed, remove its entry from ssh_known_hosts.json and reconnect.");
  // The refusal leaves the pin store byte-for-byte as it was; the new key is not recorded.
  EXPECT_EQ(read_text_file(pins_), before);
  EXPECT_TRUE(capture_->contains("[Vemro SSH] HOST KEY MISMATCH for " + key + ": pinned " + old_fp + ", offered " +
                                 d.host_key_fingerprint() + " — refusing (possible MITM)"));
  // Three sessions: two from logins to d and one to other. The refused login added none.
  EXPECT_EQ(runner_.states().ssh().session_count(), 3u);
}

TEST_F(SshConnect, DamagedPinFileIsSetAsideNotOverwritten) {
  SshdFixture d;
  fs::create_directories(app_dir_);
  // Four damaged contents: text that is not JSON, an array instead of an object, a non-string
  // value, and valid JSON followed by trailing text.
  for (std::string damaged : {"{not json", "[1,2]", "{\"a\": 1}", "{\"a\": \"b\"} trailing"}) {
    {
      // The braces end the stream's scope, so the file is written and closed before connect()
      // reads it.
      std::ofstream(pins_, std::ios::trunc) << damaged;
    }
    capture_->clear();
    ASSERT_EQ(connect(password_config(d, d.user().password))["connected"], true) << damaged;
    auto pins = ssh::load_pins(pins_);
    EXPECT_EQ(pins.size(), 1u);
    bool set_aside = false;
    // Files set aside in earlier rounds stay in app_dir_, so the content match picks out the one
    // from this round.
    for (auto& e : fs::directory_iterator(app_dir_)) {
      std::string name = e.path().filename();
      if (name.rfind("ssh_known_hosts.json.damaged-", 0) == 0 && read_text_file(e.path()) == damaged) {
        set_aside = true;
        EXPECT_TRUE(capture_->contains("[Vemro SSH] host-key pin store " + pins_ +
                                       " could not be read; moved it aside to " + e.path().string()));
      }
    }
    EXPECT_TRUE(set_aside) << damaged;
  }
  // Unreadable (a folder in its place): moved aside too, and the connection goes on.
  fs::remove(pins_);
  // A directory now stands where the file should be. After connect, pins_ must be a regular file
  // again.
  fs::create_directories(pins_);
  ASSERT_EQ(connect(password_config(d, d.user().password))["connected"], true);
  EXPECT_TRUE(fs::is_regular_file(pins_));
}

TEST_F(SshConnect, KeepaliveGivesUpOnAFrozenServer) {
  SshdFixture d;
  // params.port is the proxy's port, so every byte between client and server passes through it and
  // freeze() can stop them.
  FreezableProxy proxy(d.port());
  std::promise<std::shared_ptr<ssh::Connection>> started;
  ssh::Connection::Params params;
  params.host = "127.0.0.1";
  params.port = proxy.port();
  params.username = d.user().name;
  params.options.keepalive_interval = std::chrono::milliseconds(1000);
  params.options.keepalive_max = 3;
  // The result arrives in a callback. The promise hands the authenticated connection back to the
  // test thread, which waits on get() below.
  ssh::Connection::start(params, [&](Result<std::shared_ptr<ssh::Connection>, std::string> r) {
    ASSERT_TRUE(r.ok()) << r.error();
    auto c = r.value();
    auto o = ssh::authenticate(c->raw(), d.user().name, ssh::PasswordAuth{d.user().password});
    ASSERT_EQ(o.kind, ssh::AuthOutcome::Authenticated) << o.message;
    // Authentication runs on the raw handle first; session mode is entered only after it succeeds.
    c->enter_session_mode();
    started.set_value(c);
  });
  auto conn = started.get_future().get();
  // Alive while the server answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(conn->is_lost());
  proxy.freeze();
  auto t0 = std::chrono::steady_clock::now();
  // Polls every 20 ms for up to 20 s, so a connection that is never marked lost fails below
  // instead of hanging.
  eventually([&] { return conn->is_lost(); }, std::chrono::seconds(20), std::chrono::milliseconds(20));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(conn->is_lost());
  // t0 is taken after the freeze. A loss reported in under 2.5 s would mean fewer unanswered
  // intervals than keepalive_max allows.
  EXPECT_GE(secs, 2.5);
  EXPECT_LE(secs, 8.0);  // three to four intervals, with room for a loaded machine
}

}  // namespace
}  // namespace vemro::test
