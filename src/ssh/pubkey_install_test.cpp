#include "ssh/pubkey_install.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "ssh/remote_exec.hpp"

namespace vemro::ssh {
namespace {

namespace fs = std::filesystem;

TEST(PublicKeyText, AcceptedAndRefused) {
  EXPECT_EQ(accept_public_key(" \tssh-ed25519 AAAA c\n").value(), "ssh-ed25519 AAAA c");
  EXPECT_EQ(accept_public_key("\u00a0ecdsa-sha2-nistp256 AAAA\u2003").value(), "ecdsa-sha2-nistp256 AAAA");
  EXPECT_EQ(accept_public_key("ssh-").value(), "ssh-");
  for (const char* bad : {"", "   ", "sk-ssh-ed25519@openssh.com AAAA", "SSH-ED25519 AAAA", "ecdsa", "ssh", "x ssh-rsa",
                          "x\nssh-rsa AAAA"})
    EXPECT_EQ(accept_public_key(bad).error(), "refusing to install: not an OpenSSH public key") << bad;
  for (const char* two : {"ssh-ed25519 AAAA a\nssh-rsa BBBB b", "ssh-ed25519 AAAA a\r\nssh-rsa BBBB", "ssh-rsa A\rB",
                          "ssh-ed25519 AAAA a\n\n\ncommand=\"x\" ssh-rsa B"})
    EXPECT_EQ(accept_public_key(two).error(), "refusing to install: the public key spans more than one line") << two;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The command line the server is sent, run by a login bash as on the server, with `home` as
// the account's home and the usual umask 022: its standard output and exit status.
struct Ran {
  std::string out;
  int status = -1;
};
Ran run_install(const fs::path& home, const std::string& key) {
  const std::string line = login_bash_line(shell_single_quote(install_script(key)));
  const std::string cmd = "umask 022 && cd / && env -i HOME=" + home.string() + " PATH=/usr/bin:/bin " + line + " 2>/dev/null";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class InstallScript : public ::testing::Test {
 protected:
  fs::path home;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vemro-install-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path ssh() const { return home / ".ssh"; }
  fs::path keys() const { return home / ".ssh" / "authorized_keys"; }
  void write_keys(const std::string& content, mode_t mode) {
    fs::create_directories(ssh());
    std::ofstream(keys(), std::ios::binary) << content;
    ::chmod(keys().c_str(), mode);
  }
};

TEST_F(InstallScript, CreatesOnlyWhatIsMissingWithPrivateModes) {
  const std::string key = "ssh-ed25519 AAAAC3Nza it's $HOME `id` \\n";
  Ran first = run_install(home, key);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "installed\n");
  EXPECT_EQ(mode_of(ssh()), 0700u);
  EXPECT_EQ(mode_of(keys()), 0600u);
  EXPECT_EQ(slurp(keys()), key + "\n");
  Ran again = run_install(home, key);
  EXPECT_EQ(again.out, "already-present\n");
  EXPECT_EQ(slurp(keys()), key + "\n");
}

TEST_F(InstallScript, EndsTheLastLineFirstAndKeepsModes) {
  const std::string key = "ssh-ed25519 BBBB new";
  struct Case {
    std::string before, after;
  } cases[] = {
      {"ssh-rsa AAAA old", "ssh-rsa AAAA old\n" + key + "\n"},              // no line feed at the end
      {"ssh-rsa AAAA old\n", "ssh-rsa AAAA old\n" + key + "\n"},            // one already
      {"ssh-rsa AAAA old\r\n", "ssh-rsa AAAA old\r\n" + key + "\n"},
      {"", key + "\n"},                                                      // an empty file stays without a blank line
      {"# c\n\nssh-rsa AAAA old # x", "# c\n\nssh-rsa AAAA old # x\n" + key + "\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh());
    write_keys(c.before, 0644);
    ::chmod(ssh().c_str(), 02775);
    Ran r = run_install(home, key);
    EXPECT_EQ(r.out, "installed\n") << c.before;
    EXPECT_EQ(slurp(keys()), c.after) << c.before;
    EXPECT_EQ(mode_of(keys()), 0644u);
    EXPECT_EQ(mode_of(ssh()), 02775u);
  }
}

// The key counts as present only in a line sshd reads: one found only in commented-out lines
// (after any blanks) is appended; one in a line of options, or beside a comment, is present.
TEST_F(InstallScript, AKeyOnlyInACommentIsInstalled) {
  const std::string key = "ssh-ed25519 CCCC me@host";
  struct Case {
    std::string before;
    bool present;
  } cases[] = {
      {"# " + key + "\n", false},
      {"#" + key, false},
      {"  \t# " + key + "\n# again " + key + "\n", false},
      {"# " + key + "\n" + key + "\n", true},
      {"from=\"10.0.0.1\" " + key + "\n", true},
      {key + " # note\n", true},
      {"ssh-rsa AAAA other # " + key + "\n", true},  // a fixed string in a line, as before
      {key + " other-comment\n", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh());
    write_keys(c.before, 0600);
    Ran r = run_install(home, key);
    EXPECT_EQ(r.status, 0) << c.before;
    EXPECT_EQ(r.out, c.present ? "already-present\n" : "installed\n") << c.before;
    std::string after = c.before;
    if (!c.present) after += (after.back() == '\n' ? "" : "\n") + key + "\n";
    EXPECT_EQ(slurp(keys()), after) << c.before;
  }
}

TEST_F(InstallScript, LinkedFolderAndUnreadableFile) {
  // ~/.ssh as a link to a folder elsewhere: the link and the folder's mode stay.
  const fs::path real = home / "dotfiles-ssh";
  fs::create_directories(real);
  ::chmod(real.c_str(), 0755);
  fs::create_directory_symlink(real, ssh());
  Ran r = run_install(home, "ssh-rsa AAAA k");
  EXPECT_EQ(r.out, "installed\n");
  EXPECT_TRUE(fs::is_symlink(ssh()));
  EXPECT_EQ(mode_of(real), 0755u);
  EXPECT_EQ(slurp(real / "authorized_keys"), "ssh-rsa AAAA k\n");
  EXPECT_EQ(mode_of(real / "authorized_keys"), 0600u);

  // A file that cannot be searched (here a folder in its place) stops the script with grep's
  // status before anything is written, instead of being taken for one without the key.
  fs::remove(real / "authorized_keys");
  fs::create_directory(real / "authorized_keys");
  Ran bad = run_install(home, "ssh-rsa AAAA k");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(fs::is_empty(real / "authorized_keys"));
}

}  // namespace
}  // namespace vemro::ssh
