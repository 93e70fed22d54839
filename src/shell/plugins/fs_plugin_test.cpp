// The file plug-in where files are not plain: endless devices, FIFOs without a peer, links that
// lead nowhere, paths with a trailing "/", a home folder that is a link; each answered as the
// system answers the same call (`cat`, `echo >`, `stat`, `mkdir`) and none holding a thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db_test_support.hpp"
#include "plugin_test_support.hpp"
#include "sqlite_peer.hpp"
#include "shell/plugins/fd_path.hpp"

namespace vemro::shell::plugins {
namespace {

using testing::Capture;
using testing::PluginFixture;
using testing::TempFolder;
using testing::slurp;
using namespace std::chrono_literals;

class FsFiles : public PluginFixture {
 protected:
  TempFolder dir_;
  const std::string& d = dir_.path();

  // The answer as the page sees it: the value's JSON text, or "error: " and the text.
  std::string answer(const std::string& key, Json args) {
    auto r = call(key, std::move(args));
    return r.ok() ? to_json_text(r.value()) : "error: " + r.error();
  }

  // A call on `path` with further arguments, and the answer expected.
  struct Row {
    const char* key;
    std::string path;
    Json extra;
    std::string expected;
  };
  void expect_answers(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      Json args = row.extra;
      args["path"] = row.path;
      EXPECT_EQ(answer(row.key, args), row.expected) << row.key << " " << to_json_text(args);
    }
  }
};

TEST_F(FsFiles, WholeReadsTakeRegularFilesOnlyAndStayBounded) {
  mkdir((dir_ / "folder").c_str(), 0700);
  int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(urandom, 0);
  const std::string own_fd = "/proc/self/fd/" + std::to_string(urandom);
  for (const char* key : {"plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines"}) {
    SCOPED_TRACE(key);
    // An endless device, also through this process's own descriptor of one.
    EXPECT_EQ(answer(key, {{"path", "/dev/zero"}}), "error: read /dev/zero: not a regular file");
    EXPECT_EQ(answer(key, {{"path", own_fd}}), "error: read " + own_fd + ": not a regular file");
    EXPECT_EQ(answer(key, {{"path", d + "/folder"}}), "error: read " + d + "/folder: Is a directory (os error 21)");
  }
  close(urandom);
  // Files that report no size are read to their end.
  auto status = call("plugin:fs|read_text_file", {{"path", "/proc/self/status"}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_NE(status.value().get<std::string>().find("\nSigBlk:"), std::string::npos);
}

// Every open returns at once, and what is not a regular file is neither read whole nor written
// (a FIFO or a device could keep a call waiting for good): a FIFO read without a writer, or
// written while a reader holds it open and takes nothing, answers at once with the refusal,
// however many such calls there are, and an ordinary file's call is answered meanwhile. The
// shared pool that commands, sessions and workflows need is never used.
TEST_F(FsFiles, FifosAndDevicesAreNeverWrittenNorReadWhole) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir_ / "plain.txt") << "plain";
  std::vector<std::shared_ptr<Capture>> reads;
  for (int i = 0; i < 12; ++i) reads.push_back(start("plugin:fs|read_text_file", {{"path", fifo}}));
  EXPECT_EQ(answer("plugin:fs|read_text_file", {{"path", d + "/plain.txt"}}), "\"plain\"");
  for (auto& r : reads) EXPECT_EQ(r->wait().error(), "read " + fifo + ": not a regular file");

  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string big(1 << 20, 'x');
  std::vector<std::shared_ptr<Capture>> writes;
  for (int i = 0; i < 100; ++i) {
    writes.push_back(start("plugin:fs|write_text_file", {{"path", fifo}, {"data", big}}));
    writes.push_back(start("plugin:fs|write_file", {{"path", fifo}, {"data", Json::array({1, 2, 3})}}));
  }
  EXPECT_EQ(answer("plugin:fs|exists", {{"path", d + "/plain.txt"}}), "true");
  for (auto& w : writes) EXPECT_EQ(w->wait().error(), "write " + fifo + ": not a regular file");
  for (const char* device : {"/dev/null", "/dev/zero"}) {
    EXPECT_EQ(answer("plugin:fs|write_text_file", {{"path", device}, {"data", "x"}}),
              std::string("error: write ") + device + ": not a regular file");
    EXPECT_EQ(answer("plugin:fs|open", {{"path", device}, {"write", true}}),
              std::string("error: open ") + device + ": not a regular file");
  }
  EXPECT_EQ(answer("plugin:fs|open", {{"path", fifo}, {"append", true}}), "error: open " + fifo + ": not a regular file");
  // Opened for reading only, a handle writes nothing and waits for nothing.
  EXPECT_TRUE(call("plugin:fs|open", {{"path", fifo}}).ok());
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0);  // nothing was written: no byte is there to read
  close(reader);
  // The pool of commands was never needed.
  std::promise<void> ran;
  asio::post(host_.pool(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

// A link that leads nowhere is judged by the path it names, and answered as the system answers
// the same call on it.
TEST_F(FsFiles, LinksThatLeadNowhere) {
  mkdir((dir_ / ".hid").c_str(), 0700);
  ASSERT_EQ(symlink("newtarget.txt", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("missing-dir/x.txt", (dir_ / "dangling-deep").c_str()), 0);
  ASSERT_EQ(symlink("new-dir", (dir_ / "dangling-dir").c_str()), 0);
  ASSERT_EQ(symlink(".hid/new.txt", (dir_ / "dangling-hidden").c_str()), 0);
  const std::string dl = d + "/dangling";
  expect_answers({
      {"plugin:fs|exists", dl, Json::object(), "false"},
      {"plugin:fs|stat", dl, Json::object(), "error: stat " + dl + ": No such file or directory (os error 2)"},
      {"plugin:fs|read_text_file", dl, Json::object(), "error: read " + dl + ": No such file or directory (os error 2)"},
      {"plugin:fs|mkdir", dl, Json::object(), "error: mkdir " + dl + ": File exists (os error 17)"},
      {"plugin:fs|mkdir", dl, {{"recursive", true}}, "error: mkdir " + dl + ": File exists (os error 17)"},
      {"plugin:fs|mkdir", dl + "/sub", {{"recursive", true}},
       "error: mkdir " + dl + "/sub: No such file or directory (os error 2)"},
      {"plugin:fs|mkdir", d + "/dangling-dir", Json::object(),
       "error: mkdir " + d + "/dangling-dir: File exists (os error 17)"},
      {"plugin:fs|write_text_file", dl, {{"data", "x"}, {"createNew", true}},
       "error: open " + dl + ": File exists (os error 17)"},
      {"plugin:fs|write_text_file", d + "/dangling-deep", {{"data", "x"}},
       "error: open " + d + "/dangling-deep: No such file or directory (os error 2)"},
      // The path it names is hidden: the scope's refusal.
      {"plugin:fs|exists", d + "/dangling-hidden", Json::object(), "error: forbidden path: " + d + "/dangling-hidden"},
      {"plugin:fs|write_text_file", d + "/dangling-hidden", {{"data", "x"}},
       "error: forbidden path: " + d + "/dangling-hidden"},
  });
  EXPECT_EQ(call("plugin:fs|lstat", {{"path", dl}}).value()["isSymlink"], true);
  struct stat st {};
  EXPECT_NE(lstat((dir_ / "newtarget.txt").c_str(), &st), 0);
  EXPECT_NE(lstat((dir_ / "new-dir").c_str(), &st), 0);
  EXPECT_NE(lstat((dir_ / ".hid/new.txt").c_str(), &st), 0);
  // A write creates what the link names, as `echo x > dangling` does.
  EXPECT_EQ(answer("plugin:fs|write_text_file", {{"path", dl}, {"data", "made"}}), "null");
  EXPECT_EQ(slurp(dir_ / "newtarget.txt"), "made");
  EXPECT_EQ(answer("plugin:fs|read_text_file", {{"path", dl}}), "\"made\"");
  EXPECT_EQ(answer("plugin:fs|exists", {{"path", dl}}), "true");
}

// A trailing "/" asks for a folder, as the system's own calls do.
TEST_F(FsFiles, TrailingSlashAsksForAFolder) {
  std::ofstream(dir_ / "data.txt") << "data";
  mkdir((dir_ / "dir").c_str(), 0700);
  std::ofstream(dir_ / "dir/in.txt") << "in";
  ASSERT_EQ(symlink("dir", (dir_ / "ldir").c_str()), 0);
  ASSERT_EQ(symlink("data.txt", (dir_ / "lfile").c_str()), 0);
  const std::string f = d + "/data.txt/";
  expect_answers({
      {"plugin:fs|read_text_file", f, Json::object(), "error: read " + f + ": Not a directory (os error 20)"},
      {"plugin:fs|read_file", f, Json::object(), "error: read " + f + ": Not a directory (os error 20)"},
      {"plugin:fs|stat", f, Json::object(), "error: stat " + f + ": Not a directory (os error 20)"},
      {"plugin:fs|lstat", d + "/lfile/", Json::object(), "error: stat " + d + "/lfile/: Not a directory (os error 20)"},
      {"plugin:fs|exists", f, Json::object(), "false"},
      {"plugin:fs|read_dir", f, Json::object(), "error: read_dir " + f + ": Not a directory (os error 20)"},
      {"plugin:fs|write_text_file", f, {{"data", "x"}}, "error: open " + f + ": Is a directory (os error 21)"},
      {"plugin:fs|write_text_file", d + "/new.txt/", {{"data", "x"}},
       "error: open " + d + "/new.txt/: Is a directory (os error 21)"},
      {"plugin:fs|open", d + "/new.txt/", {{"write", true}, {"create", true}},
       "error: open " + d + "/new.txt/: Is a directory (os error 21)"},
      {"plugin:fs|read_text_file", d + "/new.txt/", Json::object(),
       "error: read " + d + "/new.txt/: No such file or directory (os error 2)"},
      {"plugin:fs|mkdir", f, Json::object(), "error: mkdir " + f + ": File exists (os error 17)"},
      {"plugin:fs|mkdir", d + "/ldir/", Json::object(), "error: mkdir " + d + "/ldir/: File exists (os error 17)"},
      {"plugin:fs|mkdir", d + "/made/", Json::object(), "null"},
      {"plugin:fs|mkdir", d + "/made-too/a/", {{"recursive", true}}, "null"},
  });
  EXPECT_EQ(slurp(dir_ / "data.txt"), "data");
  struct stat st {};
  EXPECT_NE(lstat((dir_ / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(stat((dir_ / "made").c_str(), &st), 0);
  EXPECT_EQ(stat((dir_ / "made-too/a").c_str(), &st), 0);
  // A folder, or a link to one, with its "/" (lstat follows the link then, as the system's does).
  EXPECT_EQ(call("plugin:fs|lstat", {{"path", d + "/ldir/"}}).value()["isDirectory"], true);
  EXPECT_EQ(call("plugin:fs|read_dir", {{"path", d + "/ldir/"}}).value().size(), 1u);
  EXPECT_EQ(answer("plugin:fs|read_text_file", {{"path", d + "/dir//in.txt"}}), "\"in\"");
}

// A whole write gives the name new content: a log that a program killed with rows in it left
// beside the name (SQLite would read it as the log of the file written there) goes with the old
// content; while that program still holds the file the write is refused and nothing changes.
TEST_F(FsFiles, AWholeWriteTakesALogLeftAtTheNameAwayWithTheOldContent) {
  const std::string old = d + "/old.db", mine = d + "/mine.db";
  ASSERT_EQ(dbtest::sqlite3(
                mine, "PRAGMA journal_mode=WAL; CREATE TABLE mine (n); INSERT INTO mine VALUES (1), (2), (3);"),
            "wal\n");
  const std::string bytes = slurp(mine);
  const Json data(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto files_of_name = [&] {
    std::vector<std::string> out;
    for (const auto& e : dbtest::entries(d))
      if (e.find("old.db") != std::string::npos)
        out.push_back(e + " " + std::to_string(std::filesystem::file_size(d + "/" + e)));
    return out;
  };
  dbtest::Peer peer(dbtest::kHoldRowsInTheLog, old, d + "/ready");
  ASSERT_TRUE(peer.ready());
  const auto before = files_of_name();
  EXPECT_EQ(answer("plugin:fs|write_file", {{"path", old}, {"data", data}}),
            "error: open " + old + ": " + old +
                " is a database that another program has open; it is left as it is until that program has closed it "
                "(its write-ahead log and index stay beside it while it is open)");
  EXPECT_EQ(files_of_name(), before);
  peer.kill();
  EXPECT_EQ(answer("plugin:fs|write_file", {{"path", old}, {"data", data}}), "null");
  EXPECT_EQ(files_of_name(), std::vector<std::string>{"old.db " + std::to_string(bytes.size())});
  EXPECT_EQ(dbtest::sqlite3(old, "PRAGMA integrity_check; SELECT group_concat(n) FROM mine; "
                                 "SELECT name FROM sqlite_master WHERE name = 'peer_rows';"),
            "ok\n1,2,3\n");
}

// A writer in rollback mode holds its lock before its journal has a header: nothing beside the
// file shows it writing. A whole write is refused all the same, the writer commits, and then the
// write goes.
TEST_F(FsFiles, AWholeWriteWaitsForAWriterInRollbackMode) {
  const std::string old = d + "/old.db";
  dbtest::Peer peer(dbtest::kHoldTheWriteLockInRollbackMode, old, d + "/ready");
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(answer("plugin:fs|write_text_file", {{"path", old}, {"data", "notes"}}),
            "error: open " + old + ": " + old +
                " is a database that another program has open; it is left as it is until that program has closed it "
                "(its rollback journal stays beside it while it is open)");
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(dbtest::sqlite3(old, "PRAGMA integrity_check; SELECT group_concat(n) FROM writer_rows;"), "ok\n0,1\n");
  EXPECT_EQ(answer("plugin:fs|write_text_file", {{"path", old}, {"data", "notes"}}), "null");
  EXPECT_EQ(slurp(old), "notes");
}

// A home folder that is a link into a hidden folder keeps the home: the scope holds it by its
// real path as well as by the path the environment gives.
TEST_F(FsFiles, HomeThroughALinkIntoAHiddenFolder) {
  mkdir((dir_ / "area").c_str(), 0700);
  mkdir((dir_ / "area/.hid").c_str(), 0700);
  mkdir((dir_ / "area/.hid/home3").c_str(), 0700);
  mkdir((dir_ / "area/.hid/home3/.ssh").c_str(), 0700);
  std::ofstream(dir_ / "area/.hid/home3/.ssh/key") << "secret";
  ASSERT_EQ(symlink(".hid/home3", (dir_ / "area/hl").c_str()), 0);
  const char* old_home = getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", (dir_ / "area/hl").c_str(), 1);
  PluginRegistry registry;
  install_display_free_plugins(registry, env_);
  PluginDispatcher dispatcher(manifest_.grant_table, registry, host_);
  auto home_call = [&](const std::string& key, Json args) {
    auto capture = std::make_shared<Capture>();
    dispatcher.dispatch(command::Invoke{key, std::move(args), capture, "main"},
                        CallOrigin{"main", "main", "vemro://localhost/index.html", true});
    auto r = capture->wait();
    return r.ok() ? to_json_text(r.value()) : "error: " + r.error();
  };
  EXPECT_EQ(home_call("plugin:fs|write_text_file", {{"path", "notes.txt"}, {"baseDir", "home"}, {"data", "n"}}), "null");
  EXPECT_EQ(home_call("plugin:fs|read_text_file", {{"path", "notes.txt"}, {"baseDir", "home"}}), "\"n\"");
  EXPECT_EQ(home_call("plugin:fs|mkdir", {{"path", "work"}, {"baseDir", "home"}}), "null");
  EXPECT_EQ(home_call("plugin:fs|read_dir", {{"path", ""}, {"baseDir", "home"}}),
            R"([{"isDirectory":true,"isFile":false,"isSymlink":false,"name":".ssh"},)"
            R"({"isDirectory":false,"isFile":true,"isSymlink":false,"name":"notes.txt"},)"
            R"({"isDirectory":true,"isFile":false,"isSymlink":false,"name":"work"}])");
  // The real path of the home works too; what is hidden inside the home stays refused.
  const std::string real_home = d + "/area/.hid/home3";
  EXPECT_EQ(home_call("plugin:fs|read_text_file", {{"path", real_home + "/notes.txt"}}), "\"n\"");
  EXPECT_EQ(home_call("plugin:fs|read_text_file", {{"path", ".ssh/key"}, {"baseDir", "home"}}),
            "error: forbidden path: " + d + "/area/hl/.ssh/key");
  EXPECT_EQ(home_call("plugin:fs|read_text_file", {{"path", real_home + "/.ssh/key"}}),
            "error: forbidden path: " + real_home + "/.ssh/key");
  // Elsewhere in the hidden folder nothing is admitted.
  std::ofstream(dir_ / "area/.hid/other.txt") << "other";
  EXPECT_EQ(home_call("plugin:fs|read_text_file", {{"path", d + "/area/.hid/other.txt"}}),
            "error: forbidden path: " + d + "/area/.hid/other.txt");
  EXPECT_EQ(home_call("plugin:fs|read_text_file", {{"path", "../other.txt"}, {"baseDir", "home"}}),
            "error: forbidden path: " + d + "/area/hl/../other.txt");
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

// The resolution's account of links that lead nowhere and of a trailing "/".
TEST(FdPath, LinksThatLeadNowhereAndTrailingSlashes) {
  TempFolder t;
  mkdir((t / "dir").c_str(), 0700);
  std::ofstream(t / "file") << "x";
  symlink("nowhere", (t / "dangling").c_str());
  symlink("m1/m2", (t / "dangling-deep").c_str());
  symlink("dir", (t / "ldir").c_str());
  symlink("file", (t / "lfile").c_str());
  char* real_root = realpath(t.path().c_str(), nullptr);
  const std::string root = real_root;
  free(real_root);
  struct Case {
    std::string path;
    bool follow_last;
    std::string real;
    size_t rest;
    bool last_link, missing_from_link, dir_required;
  } cases[] = {
      {"/dangling", true, root + "/nowhere", 1, true, true, false},
      {"/dangling", false, root + "/dangling", 1, false, false, false},
      {"/dangling/", false, root + "/nowhere", 1, true, true, true},
      {"/dangling-deep", true, root + "/m1/m2", 2, true, true, false},
      {"/dangling-deep/x", true, root + "/m1/m2/x", 3, false, true, false},
      {"/new/", true, root + "/new", 1, false, false, true},
      {"/dir/", true, root + "/dir", 1, false, false, true},
      {"/ldir/", false, root + "/dir", 1, true, false, true},
      {"/ldir", false, root + "/ldir", 1, false, false, false},
      // What is no folder is for the operation to refuse (ENOTDIR, or EISDIR for a create).
      {"/file/", true, root + "/file", 1, false, false, true},
      {"/lfile/", false, root + "/file", 1, true, false, true},
      {"/lfile", true, root + "/file", 1, true, false, false},
  };
  for (const auto& c : cases) {
    auto got = resolve_path(t.path() + c.path, c.follow_last);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
    EXPECT_EQ(got->real, c.real) << c.path;
    EXPECT_EQ(got->rest.size(), c.rest) << c.path;
    EXPECT_EQ(got->last_link, c.last_link) << c.path;
    EXPECT_EQ(got->missing_from_link, c.missing_from_link) << c.path;
    EXPECT_EQ(got->dir_required, c.dir_required) << c.path;
  }
}

}  // namespace
}  // namespace vemro::shell::plugins
