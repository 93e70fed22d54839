// The SFTP commands against OpenSSH's sshd on loopback, through the command router.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "command_runner.hpp"
#include "core/ids.hpp"
#include "patience.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/remote.hpp"
#include "ssh/sftp/test_servers.hpp"
#include "ssh/ssh_state.hpp"
#include "sshd_fixture.hpp"

namespace vemro::test {
namespace {

namespace fs = std::filesystem;
namespace sftp = ssh::sftp;
using namespace std::chrono_literals;

// Options carrying one extra sshd configuration line, so a test can restart the server with a
// different Subsystem.
SshdOptions with_config(std::string line) {
  SshdOptions o;
  o.extra_config.push_back(std::move(line));
  return o;
}

class SftpCommands : public ::testing::Test {
 protected:
  // Each test starts with a default server. A test that calls start again with other options
  // replaces the server and its session.
  void SetUp() override { start(); }
  void TearDown() override {
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }
  void start(SshdOptions o = {}) {
    // Removes the previous test folder first, so a second start leaves nothing behind in the
    // shared home.
    TearDown();
    // Assigning the new fixture destroys any earlier server.
    sshd_ = std::make_unique<SshdFixture>(std::move(o));
    home_ = sshd_->user().home;
    // A folder of this test's own in the shared user's home.
    work_ = home_ + "/sftp-" + uuid_v4_simple().substr(0, 12);
    fs::create_directories(work_);
    // The test process creates the folder, so ownership is handed to the login user; otherwise the
    // server-side sftp-server could not write into it.
    own(work_);
    auto c = runner_.call("ssh_connect", {{"config",
                                           {{"host", "127.0.0.1"},
                                            {"port", sshd_->port()},
                                            {"username", sshd_->user().name},
                                            {"method", "password"},
                                            {"password", sshd_->user().password}}}});
    ASSERT_TRUE(c.ok) << c.text;
    ASSERT_EQ(c.value()["connected"], true) << c.text;
    // Every later command is sent with this session id.
    session_ = c.value()["session_id"];
  }
  void own(const std::string& path) { run_shell("chown -R " + sshd_->user().name + ": " + path); }
  // LaterRepliesListFirst passes chown = false for its 150 files and then changes the owner of the
  // whole folder once.
  void put(const std::string& name, const std::string& content, bool chown = true) {
    std::ofstream(work_ + "/" + name, std::ios::binary) << content;
    if (chown) own(work_ + "/" + name);
  }
  // sessionId is added to every argument object, replacing any value already there.
  CommandAnswer call(const std::string& cmd, Json args) {
    args["sessionId"] = session_;
    return runner_.call(cmd, args);
  }
  // When the command fails, the failure is recorded and null is returned, so the assertions that
  // follow fail without throwing.
  Json value(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
    return a.ok ? a.value() : Json();
  }
  // For a failed command the reply text is the error message itself, which the tests compare
  // verbatim.
  std::string error(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << " succeeded: " << a.text;
    return a.text;
  }
  // Reads the session's atomic alive flag from the runner's SSH state. The session is expected to
  // exist.
  bool alive() { return runner_.states().ssh().get(session_)->alive.load(); }

  // Host-key pins of this test's own: sshd ports are reused between test processes, each sshd
  // with its own host key.
  TempDataHome data_home_;
  // runner_ is declared after data_home_, so it is constructed later and destroyed earlier than
  // the temporary data home.
  CommandRunner runner_;
  std::unique_ptr<SshdFixture> sshd_;
  std::string home_, work_, session_;
};

// Collects one string field from each entry, in listing order.
std::vector<std::string> field(const Json& entries, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e[key].get<std::string>());
  return out;
}

// A path with and without a trailing slash must both give entry paths joined with a single slash.
// Only x and sub count, so "." and ".." are left out.
TEST_F(SftpCommands, ListingPaths) {
  put("x", "12345");
  fs::create_directory(work_ + "/sub");
  own(work_ + "/sub");
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {{work_, work_ + "/"}, {work_ + "/", work_ + "/"}};
  for (const auto& c : cases) {
    Json l = value("sftp_list", {{"path", c.path}});
    ASSERT_EQ(l.size(), 2u) << l;
    std::map<std::string, Json> by_name;
    for (const auto& e : l) by_name[e["name"]] = e;
    EXPECT_EQ(to_json_text(by_name["x"]),
              to_json_text(Json{{"name", "x"}, {"path", c.prefix + "x"}, {"is_dir", false}, {"size", 5}}));
    EXPECT_EQ(by_name["sub"]["is_dir"], true);
    EXPECT_EQ(by_name["sub"]["path"], c.prefix + "sub");
  }
  // Key order of the records as written.
  EXPECT_EQ(call("sftp_list", {{"path", work_ + "/sub"}}).text, "[]");
  // Only checks that sftp_stat succeeds; the exact text is compared next.
  Json x = value("sftp_stat", {{"path", work_ + "/x"}});
  // The record keys come in the order name, path, is_dir, size.
  EXPECT_EQ(call("sftp_stat", {{"path", work_ + "/x"}}).text,
            "{\"name\":\"x\",\"path\":\"" + work_ + "/x\",\"is_dir\":false,\"size\":5}");

  Json root = value("sftp_list", {{"path", "/"}});
  bool etc = false;
  // The root listing must include /etc as a directory.
  for (const auto& e : root) etc |= e["path"] == "/etc" && e["is_dir"] == true;
  EXPECT_TRUE(etc) << root;
  // The empty path reaches the server as it is (OpenSSH's server cannot open it).
  EXPECT_EQ(error("sftp_list", {{"path", ""}}), "read_dir() failed: No such file: No such file");
  // "~" is expanded to the user's home before the entry paths are built.
  for (const auto& p : field(value("sftp_list", {{"path", "~"}}), "path")) EXPECT_EQ(p.rfind(home_ + "/", 0), 0u) << p;
  EXPECT_EQ(error("sftp_list", {{"path", work_ + "/missing"}}),
            "read_dir(" + work_ + "/missing) failed: No such file: No such file");
}

// 150 files give a listing that the server sends in exactly two replies. Names from the later
// reply must come first, and within each reply the server's order is kept.
TEST_F(SftpCommands, LaterRepliesListFirst) {
  for (int i = 0; i < 150; ++i) put("f" + std::to_string(i), "", false);
  own(work_);
  // The server's own reply boundaries, seen through a local sftp-server on the same folder.
  std::vector<std::string> expected;
  {
    sftp::sftp_test::PipeServer local(work_);
    auto c = sftp::SftpClient::start(local.take_stream()).value();
    auto replies = c->read_dir(work_).value();
    // The expected order is only defined when there are exactly two replies.
    ASSERT_EQ(replies.size(), 2u);
    for (int r : {1, 0})
      for (const auto& n : replies[size_t(r)])
        if (n.filename != "." && n.filename != "..") expected.push_back(n.filename);
  }
  EXPECT_EQ(field(value("sftp_list", {{"path", work_}}), "name"), expected);
}

// sftp_stat follows the symbolic link. "/" gives an empty name, "~" is reported under its expanded
// path, and a trailing slash stays in the path but not in the name.
TEST_F(SftpCommands, StatFollowsLinks) {
  fs::create_directory(work_ + "/dir");
  fs::create_directory_symlink(work_ + "/dir", work_ + "/link");
  own(work_);
  const std::string user = sshd_->user().name;
  struct Case {
    std::string path;
    std::string name;
    std::string expanded;
  } cases[] = {
      {"/", "", "/"},
      {"~", user, home_},
      {work_ + "/dir/", "dir", work_ + "/dir/"},
      {work_ + "/link", "link", work_ + "/link"},
  };
  for (const auto& c : cases) {
    Json e = value("sftp_stat", {{"path", c.path}});
    EXPECT_EQ(e["name"], c.name) << c.path;
    EXPECT_EQ(e["path"], c.expanded) << c.path;
    EXPECT_EQ(e["is_dir"], true) << c.path;
  }
  // In a listing the link carries the attributes of the link itself.
  for (const auto& e : value("sftp_list", {{"path", work_}}))
    if (e["name"] == "link") {
      // A listing reports the link's own attributes, so a link to a directory is not a directory
      // there, unlike with sftp_stat.
      EXPECT_EQ(e["is_dir"], false);
    }
  // "~" is also expanded in error messages.
  EXPECT_EQ(error("sftp_stat", {{"path", "~/nothing-here"}}), "stat(" + home_ + "/nothing-here) failed: No such file: No such file");
}

// The text is 6 bytes. maxBytes 5 splits é, and the half character becomes U+FFFD (EF BF BD) with
// truncated set. 7 is more than the file holds, so nothing is truncated. 0 on a non-empty file
// gives "" with truncated set.
TEST_F(SftpCommands, ReadLimits) {
  const std::string text = "abcd\xc3\xa9";  // six bytes, the last character two of them
  put("t", text);
  const std::string p = work_ + "/t";
  struct Case {
    Json max;
    std::string content;
    bool truncated;
  } cases[] = {
      {Json(), text, false},
      {6, text, false},
      {7, text, false},
      {5, "abcd\xef\xbf\xbd", true},
      {4, "abcd", true},
      {0, "", true},
      {UINT64_MAX, text, false},
  };
  for (const auto& c : cases) {
    Json args = {{"path", p}};
    if (!c.max.is_null()) args["maxBytes"] = c.max;
    Json r = value("sftp_read", args);
    EXPECT_EQ(r["content"], c.content) << c.max;
    EXPECT_EQ(r["truncated"], c.truncated) << c.max;
  }
  // An explicit null maxBytes behaves like an absent one.
  EXPECT_EQ(value("sftp_read", {{"path", p}, {"maxBytes", nullptr}})["truncated"], false);
  // Argument parsing rejects a negative limit before anything is sent to the server.
  EXPECT_EQ(error("sftp_read", {{"path", p}, {"maxBytes", -1}}),
            "invalid args `maxBytes` for command `sftp_read`: invalid value: integer `-1`, expected u64");

  // A file of many replies and several window adjustments, in order and whole.
  std::string large(12u << 20, '\0');
  // 12 MiB of bytes computed from each index, so a missing, repeated or reordered chunk changes
  // the content.
  for (size_t i = 0; i < large.size(); ++i) large[i] = char((i * 2654435761u) >> 13);
  put("large", large);
  auto bytes = call("sftp_read_bytes", {{"path", work_ + "/large"}});
  // Compared as the whole JSON array text, in the form of "[97,255,0,122]" below.
  EXPECT_TRUE(bytes.ok && bytes.text == byte_array_json(large));  // not printed when it differs
  // The same file is also read directly through an SFTP client on the live session, bypassing the
  // command router.
  auto client = sftp::open_sftp(*runner_.states().ssh().get(session_));
  ASSERT_TRUE(client.ok()) << client.error();
  auto got = client.value()->read_file(work_ + "/large");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(got.value() == large);  // not printed when it differs

  put("bin", std::string("a\xff\x00z", 4));
  // sftp_read replaces the invalid byte 0xff with U+FFFD and keeps the NUL byte; sftp_read_bytes
  // returns every byte as a number.
  EXPECT_EQ(value("sftp_read", {{"path", work_ + "/bin"}})["content"], std::string("a\xef\xbf\xbd\0z", 6));
  EXPECT_EQ(call("sftp_read_bytes", {{"path", work_ + "/bin"}}).text, "[97,255,0,122]");
  EXPECT_EQ(error("sftp_read_bytes", {{"path", work_ + "/none"}}),
            "read_bytes(" + work_ + "/none) failed: No such file: No such file");
  EXPECT_EQ(error("sftp_read", {{"path", work_ + "/none"}}), "read(" + work_ + "/none) failed: No such file: No such file");
}

// A file that is not regular is refused before it is opened, as OpenSSH's sftp does: opening a
// FIFO would hold the server's sftp-server until someone writes to it, and ten such reads would
// fill the server's places for channels (MaxSessions 10), so that nothing more of the session
// could start. Each answer comes at once, not after the ten-second reply time-out.
TEST_F(SftpCommands, FilesThatAreNotRegularAreRefusedAtOnceAndLeaveTheSessionUsable) {
  const std::string fifo = work_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  own(fifo);
  // The link points at a character device, so following it still finds no regular file.
  ASSERT_EQ(::symlink("/dev/zero", (work_ + "/zero-link").c_str()), 0);
  struct Case {
    std::string cmd, path, what;
  } cases[] = {
      {"sftp_read", fifo, "read"},
      {"sftp_read_bytes", fifo, "read_bytes"},
      {"sftp_read_bytes", "/dev/zero", "read_bytes"},
      {"sftp_read", "/dev/urandom", "read"},
      {"sftp_read_bytes", work_ + "/zero-link", "read_bytes"},
      {"sftp_read", work_, "read"},
  };
  // 10 rounds of 6 cases make 60 refusals. If any refusal left a channel open, the later ones
  // would wait on the server's channel limit and exceed 5 s.
  for (int round = 0; round < 10; ++round) {
    for (const auto& c : cases) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(error(c.cmd, {{"path", c.path}, {"maxBytes", 10}}), c.what + "(" + c.path + ") failed: not a regular file");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.cmd << " " << c.path;
    }
  }
  // Listing what is there but no folder says so; a missing path keeps the server's status.
  put("plain", "plain");
  // A FIFO, a plain file and a device are all refused as "not a directory".
  for (const std::string& p : {fifo, work_ + "/plain", std::string("/dev/zero")})
    EXPECT_EQ(error("sftp_list", {{"path", p}}), "read_dir(" + p + ") failed: not a directory");
  EXPECT_EQ(error("sftp_list", {{"path", work_ + "/none"}}), "read_dir(" + work_ + "/none) failed: No such file: No such file");
  // The server's places are all free again: a remote command and a read still work.
  auto r = call("ssh_exec", {{"cmd", "echo still here"}});
  EXPECT_EQ(r.value()["stdout"], "still here\n") << r.text;
  EXPECT_EQ(value("sftp_read", {{"path", work_ + "/plain"}})["content"], "plain");
}

TEST_F(SftpCommands, WriteMkdirRemoveRename) {
  const std::string rel = fs::path(work_).filename();
  const std::string f = "~/" + rel + "/new.txt";
  // The second, shorter write replaces the whole content: nothing of the 100000 'L' bytes remains.
  // A successful write returns the text "null".
  EXPECT_EQ(call("sftp_write", {{"path", f}, {"content", std::string(100000, 'L')}}).text, "null");
  EXPECT_EQ(call("sftp_write", {{"path", f}, {"content", "short \xc3\xa9"}}).text, "null");
  EXPECT_EQ(sftp::sftp_test::slurp(work_ + "/new.txt"), "short \xc3\xa9");
  EXPECT_EQ(value("sftp_read", {{"path", f}})["content"], "short \xc3\xa9");
  // Empty content truncates the file to 0 bytes.
  EXPECT_EQ(call("sftp_write", {{"path", f}, {"content", ""}}).text, "null");
  EXPECT_EQ(fs::file_size(work_ + "/new.txt"), 0u);
  EXPECT_EQ(error("sftp_write", {{"path", work_ + "/no/dir"}, {"content", "x"}}),
            "write(" + work_ + "/no/dir) failed: No such file: No such file");

  EXPECT_EQ(call("sftp_mkdir", {{"path", work_ + "/d"}}).text, "null");
  EXPECT_TRUE(fs::is_directory(work_ + "/d"));
  // The server reports an existing directory only as a generic Failure. A missing parent gives No
  // such file.
  EXPECT_EQ(error("sftp_mkdir", {{"path", work_ + "/d"}}), "mkdir(" + work_ + "/d) failed: Failure: Failure");
  EXPECT_EQ(error("sftp_mkdir", {{"path", work_ + "/a/b"}}), "mkdir(" + work_ + "/a/b) failed: No such file: No such file");
  // sftp_remove does not delete a directory: it fails and the directory stays.
  EXPECT_EQ(error("sftp_remove", {{"path", work_ + "/d"}}), "remove(" + work_ + "/d) failed: Failure: Failure");
  EXPECT_TRUE(fs::is_directory(work_ + "/d"));

  EXPECT_EQ(call("sftp_rename", {{"from", f}, {"to", "~/" + rel + "/renamed"}}).text, "null");
  EXPECT_TRUE(fs::exists(work_ + "/renamed"));
  // The error message shows both paths with "~" expanded.
  EXPECT_EQ(error("sftp_rename", {{"from", "~/" + rel + "/gone"}, {"to", "~/" + rel + "/b"}}),
            "rename(" + work_ + "/gone -> " + work_ + "/b) failed: No such file: No such file");
  EXPECT_EQ(call("sftp_remove", {{"path", work_ + "/renamed"}}).text, "null");
  EXPECT_FALSE(fs::exists(work_ + "/renamed"));
  EXPECT_TRUE(alive());  // failures never touch the session
}

TEST_F(SftpCommands, SessionsAndConcurrency) {
  // An unknown id is reported as such; a missing sessionId fails argument parsing.
  EXPECT_EQ(runner_.call("sftp_stat", {{"sessionId", "no-such-id"}, {"path", "/"}}).text,
            "No such SSH session: no-such-id");
  EXPECT_EQ(runner_.call("sftp_list", {{"path", "/"}}).text,
            "invalid args `sessionId` for command `sftp_list`: command sftp_list missing required key sessionId");
  // Several commands at once on one session, each on its own channel.
  put("c", std::string(1 << 20, 'c'));
  std::vector<std::future<CommandAnswer>> calls;
  // Six reads run at once on one session. Each returns 1 MiB of 'c' (99) as a JSON array: 3
  // characters per byte ("99,"), minus the last comma, plus two brackets = 3145729 characters.
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return call("sftp_read_bytes", {{"path", work_ + "/c"}}); }));
  for (auto& c : calls) {
    auto a = c.get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text.size(), 2u + (1u << 20) * 3 - 1);
  }
  // Once the alive flag is cleared, commands on that session are refused with this message.
  runner_.states().ssh().get(session_)->alive = false;
  EXPECT_EQ(error("sftp_stat", {{"path", "/"}}), "SSH session " + session_ + " is no longer alive");
}

// A channel with a large receive window (as SFTP opens) holds back the last byte it is given
// until its event loop hands it on: every byte still comes, in order, before the end of file.
TEST_F(SftpCommands, LargeWindowChannelKeepsDataBeforeItsEnd) {
  // Held through a shared_ptr so that every callback keeps it valid however late it runs.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::string data, at_eof;
    bool eof = false, end = false;
  };
  // The same check runs with a receive window of 0 and with 4 MiB.
  for (uint32_t window : {0u, 4u << 20}) {
    auto seen = std::make_shared<Seen>();
    ssh::ChannelEvents ev;
    ev.on_data = [seen](std::string_view b) {
      std::lock_guard<std::mutex> g(seen->m);
      seen->data += b;
    };
    ev.on_eof = [seen] {
      std::lock_guard<std::mutex> g(seen->m);
      seen->eof = true;
      // A snapshot of the data at end of file. It must equal the full output, so no data may
      // arrive after the end of file.
      seen->at_eof = seen->data;
    };
    ev.on_end = [seen](const ssh::ChannelEnd&) {
      std::lock_guard<std::mutex> g(seen->m);
      seen->end = true;
      seen->cv.notify_all();
    };
    std::promise<Result<std::shared_ptr<ssh::RemoteChannel>, std::string>> opened;
    auto conn = runner_.states().ssh().get(session_)->handle;
    ssh::ChannelOptions options;
    options.receive_window = window;
    // The open callback fulfils the promise, and get() blocks until the channel is open or has
    // failed.
    conn->open_session_channel(ev, [&](auto r) { opened.set_value(std::move(r)); }, options);
    auto ch = opened.get_future().get();
    ASSERT_TRUE(ch.ok()) << ch.error();
    // The output of seq is 1988895 bytes (9×2 + 90×3 + 900×4 + 9000×5 + 90000×6 + 200001×7), far
    // more than one window.
    ch.value()->request_exec("seq 1 300000", [](ssh::RequestResult) {});
    std::unique_lock<std::mutex> l(seen->m);
    // The wait lasts until on_end, capped at a build-scaled 20 s.
    ASSERT_TRUE(seen->cv.wait_for(l, test::patience(20s), [&] { return seen->end; })) << window;
    std::string expected;
    for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_TRUE(seen->data == expected) << window << ": " << seen->data.size() << " bytes";
    EXPECT_TRUE(seen->eof);
    EXPECT_TRUE(seen->at_eof == expected) << window << ": " << seen->at_eof.size() << " bytes at the end of file";
  }
}

TEST_F(SftpCommands, ServerWithoutSftp) {
  // With no sftp subsystem, SFTP start-up fails, but the SSH session stays alive.
  start(with_config("Subsystem other /bin/true"));
  std::string e = error("sftp_list", {{"path", "/"}});
  EXPECT_EQ(e.rfind("SFTP init failed: ", 0), 0u) << e;
  EXPECT_TRUE(alive());
}

TEST_F(SftpCommands, SubsystemThatNeverAnswers) {
  // sleep never answers the SFTP init. The 300 ms reply time-out ends the attempt long before
  // sleep exits after 3 s.
  start(with_config("Subsystem sftp /bin/sleep 3"));
  auto session = runner_.states().ssh().get(session_);
  sftp::ClientOptions o;
  o.reply_timeout = 300ms;
  auto c = sftp::open_sftp(*session, o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "SFTP init failed: Timeout");
}

}  // namespace
}  // namespace vemro::test
