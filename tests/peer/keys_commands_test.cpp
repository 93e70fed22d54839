// The key commands through vemro-cli against OpenSSH's ssh-keygen, a real Secret Service
// (gnome-keyring under its own D-Bus session) and the file fallback without any keyring.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "command_runner.hpp"
#include "core/json.hpp"
#include "sshd_fixture.hpp"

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
  std::string out = run("ssh -F /dev/null -i " + key.string() + " -p " + std::to_string(sshd.port()) +
                            " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o IdentitiesOnly=yes -o PreferredAuthentications=publickey " +
                            sshd.user().name + "@127.0.0.1 echo logged-in 2>/dev/null",
                        &st);
  EXPECT_EQ(out, "logged-in\n");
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

}  // namespace
}  // namespace vemro
