// Careless and hostile input through the router, as the page would send it: texts with NUL
// bytes, files that never end, and writes that fail half-way on a full file system. Whatever
// the input, the answer is a clear error and nothing beside the target is touched or lost.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "command_runner.hpp"
#include "db/files.hpp"
#include "db_test_support.hpp"
#include "sshd_fixture.hpp"
#include "storage/file_store.hpp"

namespace vemro {
namespace {

namespace fs = std::filesystem;

std::string nul(std::string before, std::string_view after = "") {
  before.push_back('\0');
  before.append(after);
  return before;
}

using dbtest::entries;

class HostileInput : public ::testing::Test, protected dbtest::TempHome {
 protected:
  void SetUp() override {
    set_env("VEMRO_DB_PATH", at("current.db"));
    dbtest::write_file(neighbour(), "keep me");
  }
  std::string neighbour() const { return at("notes.txt"); }

  test::TempDataHome data_home;
};

TEST_F(HostileInput, NulBytesAreRefusedAndTouchNothing) {
  test::CommandRunner run;
  const std::string before = run.call("db_get_current", Json::object()).text;
  dbtest::write_file(at("other.txt"), "other");
  // Each text would name the neighbouring file (or another host, user or command) once cut at
  // its NUL byte.
  const std::string cut = nul(neighbour(), ".db");
  auto login = [&](Json extra) {
    Json c = {{"host", "127.0.0.1"}, {"port", 22}, {"username", "user"}, {"method", "password"}, {"password", "pw"}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return Json{{"config", c}};
  };
  auto failed_connect = [](const std::string& message) {
    return R"({"connected":false,"session_id":"","needs_otp":false,"message":")" + message + R"("})";
  };
  struct Case {
    const char* cmd;
    Json args;
    bool ok;
    std::string text;
  } cases[] = {
      {"db_new", {{"path", cut}}, false, "path contains a NUL byte"},
      {"db_open", {{"path", cut}}, false, "path contains a NUL byte"},
      {"db_save_as", {{"path", cut}}, false, "path contains a NUL byte"},
      {"db_write_file", {{"path", cut}, {"content", "x"}}, false, "write file: path contains a NUL byte"},
      {"db_read_file", {{"path", cut}}, false, "read file: path contains a NUL byte"},
      {"db_fs_copy", {{"source", at("other.txt")}, {"destination", cut}}, false,
       "copy: destination contains a NUL byte"},
      {"db_fs_move", {{"source", cut}, {"destination", at("moved")}}, false, "move: source contains a NUL byte"},
      {"db_fs_rename", {{"oldPath", at("other.txt")}, {"newPath", cut}}, false, "rename: newPath contains a NUL byte"},
      {"db_fs_delete", {{"path", cut}}, false, "stat: path contains a NUL byte"},
      {"db_fs_mkdir", {{"path", nul(root, "/x")}}, false, "mkdir: path contains a NUL byte"},
      {"db_browse_files", {{"dir", nul(root)}}, false, "resolve path: dir contains a NUL byte"},
      {"ssh_connect", login({{"host", nul("127.0.0.1", "evil")}}), true, failed_connect("host contains a NUL byte")},
      {"ssh_connect", login({{"username", nul("root", "x")}}), true, failed_connect("username contains a NUL byte")},
      {"ssh_connect", login({{"password", nul("secret", "x")}}), true, failed_connect("password contains a NUL byte")},
      {"ssh_connect", login({{"method", "publickey"}, {"key_path", cut}}), true,
       failed_connect("key_path contains a NUL byte")},
      {"ssh_connect",
       login({{"jump", {{"host", nul("jump", "evil")}, {"username", "u"}, {"method", "keyboard-interactive"}}}}), true,
       failed_connect("jump.host contains a NUL byte")},
      {"ssh_exec", {{"sessionId", "none"}, {"cmd", nul("rm " + neighbour(), "x")}}, true,
       R"({"stdout":"","stderr":"cmd contains a NUL byte","code":-1})"},
      {"ssh_install_pubkey", {{"sessionId", "none"}, {"publicOpenssh", nul("ssh-ed25519 AAAA", "'; rm x")}}, true,
       R"({"stdout":"","stderr":"publicOpenssh contains a NUL byte","code":-1})"},
      {"sftp_list", {{"sessionId", "none"}, {"path", nul("/etc", "x")}}, false, "path contains a NUL byte"},
      {"sftp_remove", {{"sessionId", "none"}, {"path", cut}}, false, "path contains a NUL byte"},
      {"sftp_write", {{"sessionId", "none"}, {"path", cut}, {"content", "x"}}, false, "path contains a NUL byte"},
      {"sftp_rename", {{"sessionId", "none"}, {"from", at("other.txt")}, {"to", cut}}, false, "to contains a NUL byte"},
      {"pty_spawn", {{"cols", 80}, {"rows", 24}, {"cwd", nul(root, "/x")}}, false, "cwd contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    auto a = run.call(c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(dbtest::read_file(neighbour()), "keep me");
    EXPECT_EQ(entries(root), (std::vector<std::string>{"home", "notes.txt", "other.txt"}));
  }
  // No database was made current or remembered, and no host key was pinned.
  EXPECT_EQ(run.call("db_get_current", Json::object()).text, before);
  EXPECT_TRUE(entries(home).empty());
  EXPECT_FALSE(fs::exists(data_home.path() + "/vemro/ssh_known_hosts.json"));
  EXPECT_TRUE(fs::is_empty(data_home.path()));
}

TEST_F(HostileInput, EndlessFilesAreCutOff) {
  // /proc/self/pagemap reports the size 0 and gives eight bytes for every page of the address
  // space: reading it whole would never end.
  test::CommandRunner run;
  auto read = run.call("db_read_file", {{"path", "/proc/self/pagemap"}});
  EXPECT_FALSE(read.ok);
  // A read through the page stops at the bound of a whole file through the page (128 MB by
  // default), a copy at its own 256 MiB.
  EXPECT_EQ(read.text, "read file: file reports no size and gives more than 128000000 bytes");
  auto copy = run.call("db_fs_copy", {{"source", "/proc/self/pagemap"}, {"destination", at("pagemap")}});
  EXPECT_FALSE(copy.ok);
  EXPECT_EQ(copy.text, "copy: file reports no size and gives more than 256 MiB");
  EXPECT_EQ(entries(root), (std::vector<std::string>{"home", "notes.txt"}));

  // A file under /proc that does end is read as usual.
  auto status = run.call("db_read_file", {{"path", "/proc/self/status"}});
  EXPECT_TRUE(status.ok) << status.text;
}

// Runs `body` in a child process with a 64 KiB tmpfs mounted on a fresh folder, in a mount
// namespace of the child's own. Gives what the body returned, or nothing when the system does
// not allow the mount (the test is then skipped).
std::optional<std::string> on_full_tmpfs(const std::string& dir, const std::function<std::string(const std::string&)>& body) {
  auto r = dbtest::run_forked([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(3);
    return body(dir);
  });
  if (r.exit_code == 3) return std::nullopt;
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

TEST_F(HostileInput, AFailedWriteOnAFullDiskKeepsTheOldFile) {
  const std::string old_text(20000, 'o');
  const std::string new_text(200000, 'n');
  dbtest::write_file(at("big-source.txt"), new_text);
  const std::string source = at("big-source.txt");
  using Run = std::function<Result<std::string, std::string>(const std::string& target)>;
  const Run write = [&](const std::string& t) -> Result<std::string, std::string> {
    auto r = db::db_write_file(t, new_text);
    if (!r.ok()) return Err(r.error());
    return r->path;
  };
  const Run copy = [&](const std::string& t) -> Result<std::string, std::string> {
    auto r = db::db_fs_copy(source, t);
    if (!r.ok()) return Err(r.error());
    return r->message;
  };
  struct Case {
    const char* name;
    bool old_file;  // whether the target exists before
    Run run;
    std::string error;
  } cases[] = {
      {"write_file", true, write, "write file: No space left on device (os error 28)"},
      {"fs_copy", true, copy, "copy: No space left on device (os error 28)"},
      {"fs_copy to a new file", false, copy, "copy: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = at(std::string("mnt-") + (c.old_file ? "old" : "new") + "-" + std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto report = on_full_tmpfs(dir, [&](const std::string& d) {
      const std::string target = d + "/notes.txt";
      if (c.old_file) dbtest::write_file(target, old_text);
      auto r = c.run(target);
      Json j = {{"error", r.ok() ? "" : r.error()}, {"entries", entries(d)}, {"content_kept", dbtest::read_file(target) == old_text}};
      return j.dump();
    });
    if (!report) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    Json j = Json::parse(*report);
    EXPECT_EQ(j["error"], c.error);
    // The old bytes survive, and no temporary file is left.
    if (c.old_file) {
      EXPECT_EQ(j["content_kept"], true);
      EXPECT_EQ(j["entries"], Json::array({"notes.txt"}));
    } else {
      EXPECT_EQ(j["entries"], Json::array());
    }
  }
}

// A node's artifact written again on a full disk: the earlier artifact stays whole and no
// temporary file is left beside it, whether the new one is encoded JSON or a copied file.
TEST_F(HostileInput, AnArtifactRewrittenOnAFullDiskKeepsTheOldOne) {
  const std::string source = at("big-artifact.txt");
  dbtest::write_file(source, std::string(200000, 'n'));
  const std::string dir = at("mnt-artifacts");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto report = on_full_tmpfs(dir, [&](const std::string& d) {
    FileArtifactStore store(d);
    const std::string node_dir = d + "/run/node";
    std::filesystem::create_directories(node_dir);
    const std::string old_json = "{\"old\": true}", old_copy(20000, 'o');
    dbtest::write_file(node_dir + "/result.json", old_json);
    dbtest::write_file(node_dir + "/big-artifact.txt", old_copy);
    auto json = store.save_json("run", "node", "result", Json{{"values", std::vector<double>(30000, 1.25)}});
    auto copy = store.save_file("run", "node", source);
    Json j = {{"json_error", json.ok() ? "" : json.error().to_string()},
              {"copy_error", copy.ok() ? "" : copy.error().to_string()},
              {"json_kept", dbtest::read_file(node_dir + "/result.json") == old_json},
              {"copy_kept", dbtest::read_file(node_dir + "/big-artifact.txt") == old_copy},
              {"entries", entries(node_dir)}};
    return j.dump();
  });
  if (!report) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  Json j = Json::parse(*report);
  const std::string full = "No space left on device (os error 28)";
  EXPECT_EQ(j["json_error"], "Storage error: Failed to write artifact " + dir + "/run/node/result.json: " + full);
  EXPECT_EQ(j["copy_error"], "Storage error: Failed to copy " + source + " -> " + dir + "/run/node/big-artifact.txt: " + full);
  EXPECT_EQ(j["json_kept"], true);
  EXPECT_EQ(j["copy_kept"], true);
  EXPECT_EQ(j["entries"], Json::array({"big-artifact.txt", "result.json"}));
}

}  // namespace
}  // namespace vemro
