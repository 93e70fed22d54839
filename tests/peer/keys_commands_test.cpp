// The key commands through vemro-cli against OpenSSH's ssh-keygen, a real Secret Service
// (gnome-keyring under its own D-Bus session), a keyring that never answers, and the file
// fallback without any keyring; public-key installation against OpenSSH's sshd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli_runner.hpp"
#include "command_runner.hpp"
#include "core/json.hpp"
#include "patience.hpp"
#include "sshd_fixture.hpp"

extern char** environ;

namespace vemro {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vemro-keys-peer-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a shell command line; its standard output, and its exit status in `status`.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A program the test starts and kills at the end; its first line of output is awaited (what it
// writes to standard error is dropped).
class Helper {
 public:
  Helper(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
         const std::string& stdin_file = "/dev/null") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
      if (!env.count(std::string(*e).substr(0, std::string(*e).find('=')))) env_store.push_back(*e);
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env_store) envp.push_back(e.data());
    for (auto& a : argv) args.push_back(a.data());
    envp.push_back(nullptr);
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The first line it prints, without its line feed; empty when none comes within 20 s (scaled
  // for the build).
  std::string first_line() {
    std::string line;
    auto end = std::chrono::steady_clock::now() + test::patience(std::chrono::seconds(20));
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    return line.substr(0, line.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// A Unix socket that takes connections into its backlog and never speaks: a session bus that
// accepts and stays silent.
struct MuteSocket {
  std::string path;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit MuteSocket(std::string p) : path(std::move(p)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
  }
  ~MuteSocket() { ::close(fd); }
};

class KeyCommands : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp.path / "data";
  const std::string cli = std::string(VEMRO_BINARY_DIR) + "/tools/vemro-cli";

  enum class Keyring { None, Unlocked };

  // One command in a fresh vemro-cli; its reply ({"ok":..,"value"|"error":..}).
  Json call(Keyring keyring, const std::string& cmd, const Json& args) {
    const fs::path in = tmp.path / "request.jsonl";
    std::ofstream(in) << to_json_text(Json{{"id", 1}, {"cmd", cmd}, {"args", args}}) << "\n";
    std::string env = "env -u DISPLAY HOME=" + tmp.path.string() + " XDG_DATA_HOME=" + data.string();
    std::string line;
    if (keyring == Keyring::None) {
      // A bus address that leads nowhere: no keyring can be reached.
      line = env + " DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path / "no-bus").string() + " " + cli + " < " +
             in.string() + " 2>/dev/null";
    } else {
      // Its own D-Bus session with an unlocked gnome-keyring, stopped again when the command is
      // done (the daemon outlives its bus otherwise).
      const fs::path script = tmp.path / "keyring-session.sh";
      std::ofstream(script) << "echo -n test-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
                               "kpid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / "
                               "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets"
                               " | awk '{print $2}')\n"
                            << cli << " < " << in.string() << "\nrc=$?\n"
                            << "[ -n \"$kpid\" ] && kill $kpid\nexit $rc\n";
      line = env + " timeout 60 dbus-run-session -- sh " + script.string() + " 2>/dev/null";
    }
    std::string out = run(line);
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      auto j = parse_json(l);
      if (j.ok() && j->contains("id")) return j.value();
    }
    ADD_FAILURE() << "no reply from " << line << ":\n" << out;
    return Json::object();
  }
  Json store(Keyring k, const std::string& endpoint, const std::string& text) {
    return call(k, "ssh_key_store", {{"endpointKey", endpoint}, {"privateOpenssh", text}});
  }
  Json load(Keyring k, const std::string& endpoint) { return call(k, "ssh_key_load", {{"endpointKey", endpoint}}); }
  fs::path app_dir() const { return data / "org.vemro.workbench"; }

  // The requests in one vemro-cli whose session bus is `bus`, its input ended after them; how
  // long it ran until it exited.
  test::CliOutput run_cli(const std::string& bus, const std::vector<Json>& requests, double& seconds) {
    test::CliOptions o;
    o.env = {{"HOME", tmp.path.string()}, {"XDG_DATA_HOME", data.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
    o.unset_env = {"DISPLAY"};
    auto start = std::chrono::steady_clock::now();
    test::CliOutput out = test::run_cli(requests, o);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  }
  // OpenSSH's client logging in with the private-key file `key` and running `echo logged-in`:
  // its output, and its exit status in `status`.
  static std::string ssh_login(const test::SshdFixture& sshd, const fs::path& key, int& status) {
    return run("ssh -F /dev/null -i " + key.string() + " -p " + std::to_string(sshd.port()) +
                   " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                   " -o IdentitiesOnly=yes -o PreferredAuthentications=publickey " +
                   sshd.user().name + "@127.0.0.1 echo logged-in 2>/dev/null",
               &status);
  }
  static Json reply(const test::CliOutput& out, int id) {
    auto r = out.reply(id);
    return r ? *r : Json::object();
  }
};

TEST_F(KeyCommands, GeneratedKeysAreOpenSshKeys) {
  Json reply = call(Keyring::None, "ssh_keygen", Json::object());
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
  const std::string pub = reply["value"]["public_openssh"];
  const std::string priv = reply["value"]["private_openssh"];
  const fs::path key = tmp.path / "id_ed25519";
  {
    std::ofstream(key) << priv;
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  }
  int st = -1;
  EXPECT_EQ(run("ssh-keygen -y -f " + key.string(), &st), pub + "\n");
  EXPECT_EQ(st, 0);
  std::string fp = run("ssh-keygen -l -f " + key.string(), &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(fp.substr(0, 11), "256 SHA256:");
  EXPECT_NE(fp.find(" vemro-mobile (ED25519)"), std::string::npos) << fp;
  std::ofstream(tmp.path / "pub") << pub << "\n";
  EXPECT_EQ(run("ssh-keygen -l -f " + (tmp.path / "pub").string()), fp);

  // OpenSSH's own key with the same comment has the same layout, line for line.
  const fs::path ref = tmp.path / "ref";
  run("ssh-keygen -q -t ed25519 -N '' -C vemro-mobile -f " + ref.string());
  auto lengths = [](const std::string& s) {
    std::vector<size_t> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l.size());
    return out;
  };
  EXPECT_EQ(lengths(priv), lengths(slurp(ref)));
  EXPECT_EQ(priv.size(), slurp(ref).size());
}

TEST_F(KeyCommands, KeyringHoldsTheKeyEncryptionKey) {
  EXPECT_EQ(load(Keyring::Unlocked, "never")["value"], Json());
  Json r = store(Keyring::Unlocked, "cluster-1:22", "private key\n");
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_FALSE(fs::exists(app_dir() / "ssh_keys.kek"));
  EXPECT_TRUE(fs::exists(app_dir() / "ssh_keys" / "cluster-1_22.json"));

  // A new session of the same keyring gives the key back; without the keyring it stays sealed.
  EXPECT_EQ(load(Keyring::Unlocked, "cluster-1_22")["value"], "private key\n");
  Json sealed = load(Keyring::None, "cluster-1:22");
  EXPECT_FALSE(sealed["ok"].get<bool>());
  EXPECT_EQ(sealed["error"].get<std::string>().rfind(
                "decryption failed (tampered or wrong key): authentication failed; keyring unavailable: ", 0),
            0u)
      << sealed;
  EXPECT_FALSE(fs::exists(app_dir() / "ssh_keys.kek"));
}

TEST_F(KeyCommands, FileFallbackWithoutKeyring) {
  EXPECT_EQ(load(Keyring::None, "never")["value"], Json());
  EXPECT_FALSE(fs::exists(app_dir()));
  Json r = store(Keyring::None, "a/b.c", "");
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  const fs::path kek = app_dir() / "ssh_keys.kek";
  struct stat st {};
  ASSERT_EQ(::stat(kek.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((app_dir() / "ssh_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(load(Keyring::None, "a/b.c")["value"], "");

  // Once the file holds the key, stores keep using it even where a keyring is reachable.
  ASSERT_TRUE(store(Keyring::Unlocked, "other", "second")["ok"].get<bool>());
  EXPECT_EQ(load(Keyring::None, "other")["value"], "second");
}

TEST_F(KeyCommands, GeneratedKeyLogsInOnceInstalled) {
  test::SshdFixture sshd;
  test::CommandRunner runner;
  auto kp = runner.call("ssh_keygen", Json::object());
  ASSERT_TRUE(kp.ok) << kp.text;
  const std::string pub = kp.value()["public_openssh"];
  const std::string priv = kp.value()["private_openssh"];
  std::ofstream(sshd.authorized_keys_path()) << pub << "\n";

  // OpenSSH's client with the private-key file.
  const fs::path key = tmp.path / "id";
  std::ofstream(key) << priv;
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  int st = -1;
  EXPECT_EQ(ssh_login(sshd, key, st), "logged-in\n");
  EXPECT_EQ(st, 0);

  // The application's own login with the key text.
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto c = runner.call("ssh_connect", {{"config",
                                        {{"host", "127.0.0.1"},
                                         {"port", sshd.port()},
                                         {"username", sshd.user().name},
                                         {"method", "publickey"},
                                         {"key_content", priv}}}});
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(c.value()["connected"], true) << c.text;
}

// A keyring that never answers: a Secret Service on a real bus that takes calls and drops them,
// and a bus that accepts the connection and says nothing. The key commands answer once the
// keyring's time-out (5 s) has passed and vemro-cli exits at the end of its input; no second
// key-encryption key is made while the keyring may hold one, and an existing file key is used.
TEST_F(KeyCommands, KeyringThatNeverAnswers) {
  Helper bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + (tmp.path / "bus").string(),
              "--print-address=1"});
  const std::string address = bus.first_line();
  ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
  Helper keyring({std::string(VEMRO_BINARY_DIR) + "/tests/silent_secret_service"}, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_EQ(keyring.first_line(), "ready");
  MuteSocket mute((tmp.path / "mute").string());

  const std::string no_answer = "the Secret Service did not answer within 5 s";
  for (const std::string& silent : {address, "unix:path=" + mute.path}) {
    fs::remove_all(data);
    double seconds = 0;
    auto out = run_cli(silent,
                       {test::request(1, "ssh_key_store", {{"endpointKey", "a"}, {"privateOpenssh", "key a"}}),
                        test::request(2, "ssh_key_load", {{"endpointKey", "never"}})},
                       seconds);
    EXPECT_EQ(out.exit_status, 0) << silent << ": " << out.stderr_text;
    EXPECT_LT(seconds, 30.0) << silent;
    EXPECT_EQ(reply(out, 1)["error"], "key store unavailable: keyring: " + no_answer +
                                          " (no new key is made while a place that may hold one does not answer)")
        << silent;
    EXPECT_EQ(reply(out, 2), Json({{"id", 2}, {"ok", true}, {"value", nullptr}})) << silent;
    EXPECT_FALSE(fs::exists(app_dir() / "ssh_keys.kek"));
    EXPECT_FALSE(fs::exists(app_dir() / "ssh_keys" / "a.json"));

    // Once the file holds a key-encryption key, the silent keyring only costs its time-out.
    ASSERT_TRUE(store(Keyring::None, "f", "key f")["ok"].get<bool>());
    out = run_cli(silent,
                  {test::request(1, "ssh_key_store", {{"endpointKey", "g"}, {"privateOpenssh", "key g"}}),
                   test::request(2, "ssh_key_load", {{"endpointKey", "f"}})},
                  seconds);
    EXPECT_EQ(out.exit_status, 0) << silent;
    EXPECT_LT(seconds, 30.0) << silent;
    EXPECT_EQ(reply(out, 1)["ok"], true) << reply(out, 1);
    EXPECT_EQ(reply(out, 2)["value"], "key f") << reply(out, 2);
    EXPECT_EQ(load(Keyring::None, "g")["value"], "key g");
  }
}

// A keyring that falls silent and answers again: the call it did not answer fails at its
// time-out, and the next calls of the same process use the keyring as before (the cancelled
// call left nothing behind that would hold them up).
TEST_F(KeyCommands, KeyringThatAnswersAgainIsUsedAgain) {
  Helper bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + (tmp.path / "bus").string(),
              "--print-address=1"});
  const std::string address = bus.first_line();
  ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
  auto silent = std::make_unique<Helper>(std::vector<std::string>{std::string(VEMRO_BINARY_DIR) + "/tests/silent_secret_service"},
                                         std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_EQ(silent->first_line(), "ready");

  test::CliSession cli({{"HOME", tmp.path.string()}, {"XDG_DATA_HOME", data.string()}, {"DBUS_SESSION_BUS_ADDRESS", address}});
  auto answer = [&](int id, const std::string& cmd, const Json& args) {
    return parse_json(cli.call(to_json_text(test::request(id, cmd, args)))).value();
  };
  EXPECT_EQ(answer(1, "ssh_key_store", {{"endpointKey", "a"}, {"privateOpenssh", "key a"}})["error"],
            "key store unavailable: keyring: the Secret Service did not answer within 5 s (no new key is made while a "
            "place that may hold one does not answer)");

  // The silent one gone, an unlocked gnome-keyring takes the name.
  silent.reset();
  const fs::path password = tmp.path / "keyring-password";
  std::ofstream(password) << "test-pw";
  Helper keyring({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                 {{"DBUS_SESSION_BUS_ADDRESS", address}}, password.string());
  const std::string has_owner = "DBUS_SESSION_BUS_ADDRESS=" + address +
                                " dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / "
                                "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
  ASSERT_TRUE(test::eventually([&] { return run(has_owner).find("true") != std::string::npos; },
                               std::chrono::seconds(20), std::chrono::milliseconds(50)));

  Json stored = answer(2, "ssh_key_store", {{"endpointKey", "b"}, {"privateOpenssh", "key b"}});
  EXPECT_EQ(stored["ok"], true) << stored;
  EXPECT_EQ(answer(3, "ssh_key_load", {{"endpointKey", "b"}})["value"], "key b");
  EXPECT_FALSE(fs::exists(app_dir() / "ssh_keys.kek"));  // sealed by the keyring's key
  EXPECT_EQ(cli.finish(), 0);
}

// What the store did not write is refused at once, and vemro-cli exits at the end of its input:
// a FIFO (before, no answer at all), a link to /dev/zero (before, read until the memory was
// gone) and a 1 GiB file (before, read whole).
TEST_F(KeyCommands, LoadRefusesFilesTheStoreDidNotWrite) {
  const fs::path keys = app_dir() / "ssh_keys";
  fs::create_directories(keys);
  ASSERT_EQ(::mkfifo((keys / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", keys / "zero.json");
  std::ofstream{keys / "big.json"}.close();
  fs::resize_file(keys / "big.json", uint64_t{1} << 30);
  double seconds = 0;
  auto out = run_cli("unix:path=" + (tmp.path / "no-bus").string(),
                     {test::request(1, "ssh_key_load", {{"endpointKey", "fifo"}}),
                      test::request(2, "ssh_key_load", {{"endpointKey", "zero"}}),
                      test::request(3, "ssh_key_load", {{"endpointKey", "big"}})},
                     seconds);
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(reply(out, 1)["error"], "read failed: not a regular file");
  EXPECT_EQ(reply(out, 2)["error"], "read failed: not a regular file (a symbolic link)");
  EXPECT_EQ(reply(out, 3)["error"], "read failed: file too large (a key file holds at most 4 MiB)");
}

// A user's authorized_keys whose last line has no line feed: the installed key goes on a line
// of its own, so both keys log in to OpenSSH's sshd; the modes the user chose stay.
TEST_F(KeyCommands, InstalledKeyBesideALastLineWithoutLineEnd) {
  test::SshdOptions o;
  o.fresh_user = true;
  test::SshdFixture sshd(o);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  test::CommandRunner runner;
  auto c = runner.call("ssh_connect", {{"config",
                                        {{"host", "127.0.0.1"},
                                         {"port", sshd.port()},
                                         {"username", sshd.user().name},
                                         {"method", "password"},
                                         {"password", sshd.user().password}}}});
  ASSERT_TRUE(c.ok) << c.text;
  const std::string sid = c.value()["session_id"];

  const fs::path old_key = tmp.path / "old", new_key = tmp.path / "new";
  for (const auto& k : {old_key, new_key}) run("ssh-keygen -q -t ed25519 -N '' -C 'x y' -f " + k.string());
  std::string old_pub = slurp(old_key.string() + ".pub");
  old_pub.pop_back();  // its line feed
  const fs::path ssh = fs::path(sshd.user().home) / ".ssh";
  fs::create_directories(ssh);
  std::ofstream(ssh / "authorized_keys") << old_pub;
  run("chown -R " + sshd.user().name + ": " + ssh.string() + " && chmod 2775 " + ssh.string() + " && chmod 644 " +
      (ssh / "authorized_keys").string());

  const std::string new_pub = slurp(new_key.string() + ".pub");
  auto r = runner.call("ssh_install_pubkey", {{"sessionId", sid}, {"publicOpenssh", new_pub}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value()["code"], 0) << r.text;
  EXPECT_EQ(r.value()["stdout"], "installed\n") << r.text;
  EXPECT_EQ(slurp(ssh / "authorized_keys"), old_pub + "\n" + new_pub);
  struct stat st {};
  ASSERT_EQ(::stat(ssh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  ASSERT_EQ(::stat((ssh / "authorized_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  for (const auto& k : {old_key, new_key}) {
    int status = -1;
    EXPECT_EQ(ssh_login(sshd, k, status), "logged-in\n") << k;
    EXPECT_EQ(status, 0) << k;
  }

  // A key text of two lines is refused before anything runs on the server.
  auto two = runner.call("ssh_install_pubkey", {{"sessionId", sid}, {"publicOpenssh", new_pub + old_pub}});
  EXPECT_EQ(two.value(), Json({{"stdout", ""}, {"stderr", "refusing to install: the public key spans more than one line"},
                               {"code", -1}}));
  EXPECT_EQ(slurp(ssh / "authorized_keys"), old_pub + "\n" + new_pub);
}

}  // namespace
}  // namespace vemro
