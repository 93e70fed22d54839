/*
 * Exercises the wire format and the election end to end in throwaway folders under /tmp. The cases
 * cover round trips and malformed bodies, primary and handed-over launches within one process,
 * release and re-election, a stale socket file, folder mode and ownership checks, garbled or
 * silent clients, and a peer of another user. Every SingleInstance is built from opts, which puts
 * the folder one level below a TempDir and shortens both time-outs so that failing cases end
 * quickly. Inbox collects hand-overs from the listener thread under a mutex that size also takes.
 */
#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "command/identity.hpp"

namespace vemro::app {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place; the path is copied out before tmpl goes out of scope. The
// destructor removes the whole tree and ignores errors.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vemro-si-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Collects hand-overs delivered on the listener thread.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<HandOver> got;
  // The lambda captures this, so the Inbox must outlive the SingleInstance that calls it. Each
  // test declares the Inbox first, so it is destroyed last.
  SingleInstance::Callback callback() {
    return [this](HandOver h) {
      std::lock_guard<std::mutex> g(m);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
};

SingleInstance::Options opts(const fs::path& dir) {
  SingleInstance::Options o;
  // A subfolder that does not exist yet, so elect creates it itself.
  o.dir = (dir / "instance").string();
  o.handover_timeout = std::chrono::milliseconds(3000);
  // 300 ms keeps the silent-client case short, well inside the 3000 ms wait of the launch queued
  // behind it.
  o.read_timeout = std::chrono::milliseconds(300);
  return o;
}

// XDG_RUNTIME_DIR is saved and restored around the test. The trailing slash checks that it is
// trimmed; "relative" checks that a non-absolute value falls back to /tmp.
TEST(SingleInstanceDir, RuntimeDirOrTmpFallback) {
  const char* old = getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000/", 1);
  EXPECT_EQ(single_instance_dir(), std::string("/run/user/1000/") + command::kIdentifier);
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(single_instance_dir(), std::string("/tmp/") + command::kIdentifier + "-" + std::to_string(getuid()));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(single_instance_dir(), std::string("/tmp/") + command::kIdentifier + "-" + std::to_string(getuid()));
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(HandOverWire, RoundTripsAnyBytes) {
  // An argument with an embedded NUL and a 0xff byte, plus an empty one, survive only because
  // every field is length-prefixed.
  HandOver h{{"/usr/bin/vemro", "a b.cif", std::string("\xff\x00z", 3), ""}, "/home/u"};
  std::string wire = encode_hand_over(h);
  // substr(12) skips the header, since decoding takes the body alone.
  auto back = decode_hand_over_body(std::string_view(wire).substr(12));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  // One byte short must fail as truncated, and one byte extra as trailing.
  EXPECT_FALSE(decode_hand_over_body(std::string_view(wire).substr(12, wire.size() - 13)).ok());
  EXPECT_FALSE(decode_hand_over_body(std::string(wire.substr(12)) + "x").ok());
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  TempDir t;
  Inbox inbox;
  SingleInstance first(opts(t.path));
  auto r1 = first.elect({{"vemro"}, "/"}, inbox.callback());
  ASSERT_TRUE(r1.ok()) << r1.error();
  EXPECT_EQ(r1.value(), SingleInstance::Election::Primary);
  struct stat st {};
  ASSERT_EQ(stat(first.dir().c_str(), &st), 0);
  // Checks the mode that elect gave the folder it created.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SingleInstance second(opts(t.path));
  // No callback is passed: this launch is expected to hand over, so it never listens.
  auto r2 = second.elect({{"vemro", "x.cif", "/abs/y.cif"}, "/work/dir"}, nullptr);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2.value(), SingleInstance::Election::HandedOver);
  ASSERT_EQ(inbox.size(), 1u);  // acknowledged only after the callback ran
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"vemro", "x.cif", "/abs/y.cif"}));
  EXPECT_EQ(inbox.got[0].cwd, "/work/dir");

  // A third launch shows that the listener keeps serving after the first hand-over.
  SingleInstance third(opts(t.path));
  ASSERT_EQ(third.elect({{"vemro"}, "/"}, nullptr).value(), SingleInstance::Election::HandedOver);
  EXPECT_EQ(inbox.size(), 2u);
}

TEST(SingleInstance, ReleaseLetsTheNextLaunchBecomePrimary) {
  TempDir t;
  SingleInstance first(opts(t.path));
  ASSERT_EQ(first.elect({{"vemro"}, "/"}, nullptr).value(), SingleInstance::Election::Primary);
  first.release();
  // The second call must do nothing.
  first.release();
  // A fresh object becomes primary because the first one dropped its lock.
  SingleInstance next(opts(t.path));
  auto r = next.elect({{"vemro"}, "/"}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), SingleInstance::Election::Primary);
}

TEST(SingleInstance, StaleSocketWithoutLockIsReplaced) {
  TempDir t;
  auto o = opts(t.path);
  fs::create_directory(o.dir);
  fs::permissions(o.dir, fs::perms::owner_all);
  // A regular file sits where the socket goes, with no lock holder. listen_now unlinks it before
  // bind, so the election succeeds.
  std::ofstream(o.dir + "/socket") << "stale";
  SingleInstance s(o);
  auto r = s.elect({{"vemro"}, "/"}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), SingleInstance::Election::Primary);
}

TEST(SingleInstance, LooseFolderIsTightenedForeignOrLinkedFolderRefused) {
  TempDir t;
  auto o = opts(t.path);
  fs::create_directory(o.dir);
  // Deliberately opened up; the check below expects elect to have restored 0700.
  chmod(o.dir.c_str(), 0777);
  {
    SingleInstance s(o);
    ASSERT_TRUE(s.elect({{"vemro"}, "/"}, nullptr).ok());
    struct stat st {};
    stat(o.dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  auto linked = opts(t.path / "l");
  fs::create_directory(t.path / "l");
  fs::create_directory(t.path / "real");
  // l/instance is a link to real. lstat sees a link, not a folder, so elect refuses with "is not a
  // folder".
  fs::create_directory_symlink(t.path / "real", linked.dir);
  SingleInstance s2(linked);
  auto r = s2.elect({{"vemro"}, "/"}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is not a folder"), std::string::npos);
  // Changing a folder's owner to another uid needs root, so this case runs only as root.
  if (geteuid() == 0) {
    auto foreign = opts(t.path / "f");
    fs::create_directory(t.path / "f");
    fs::create_directory(foreign.dir);
    ASSERT_EQ(chown(foreign.dir.c_str(), 65534, 65534), 0);
    SingleInstance s3(foreign);
    auto r3 = s3.elect({{"vemro"}, "/"}, nullptr);
    ASSERT_FALSE(r3.ok());
    EXPECT_NE(r3.error().find("belongs to another user"), std::string::npos);
  }
}

// A raw client, used to send bytes that the encoder would never produce.
int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes; returns what arrived.
std::string drain(int fd) {
  // An empty result means the listener closed without sending the acknowledgement.
  std::string out;
  char b[64];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) out.append(b, n);
  return out;
}

TEST(SingleInstance, OversizedGarbledAndSilentMessagesAreDropped) {
  TempDir t;
  Inbox inbox;
  SingleInstance first(opts(t.path));
  ASSERT_EQ(first.elect({{"vemro"}, "/"}, inbox.callback()).value(), SingleInstance::Election::Primary);
  std::string sock = first.dir() + "/socket";

  // Header announcing a body above the cap.
  std::string big = encode_hand_over({{"vemro"}, "/"}).substr(0, 8);
  uint32_t len = kHandOverMaxBytes + 1;
  // The 8 magic bytes are followed by a length one above the cap, so the listener rejects it
  // before reading any body.
  big.append(reinterpret_cast<const char*>(&len), 4);
  int fd = connect_to(sock);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(drain(fd), "");
  close(fd);

  // Wrong magic.
  fd = connect_to(sock);
  // Exactly 12 bytes, so the header read completes and the magic comparison is what rejects it.
  ASSERT_EQ(write(fd, "NOTMAGIC\0\0\0\0", 12), 12);
  EXPECT_EQ(drain(fd), "");
  close(fd);

  // A client that says nothing is dropped after the read time-out; the next one is served.
  int silent = connect_to(sock);
  SingleInstance second(opts(t.path));
  // The silent client was accepted first. This hand-over is served only after the 300 ms read
  // time-out drops that client, well within the 3000 ms hand-over wait.
  ASSERT_EQ(second.elect({{"vemro", "a"}, "/"}, nullptr).value(), SingleInstance::Election::HandedOver);
  EXPECT_EQ(drain(silent), "");
  close(silent);
  // Only the real hand-over reached the callback.
  EXPECT_EQ(inbox.size(), 1u);
}

TEST(SingleInstance, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir t;
  Inbox inbox;
  SingleInstance first(opts(t.path));
  ASSERT_EQ(first.elect({{"vemro"}, "/"}, inbox.callback()).value(), SingleInstance::Election::Primary);
  // Let the other user reach the socket at all (the folder is 0700 otherwise).
  chmod(t.path.c_str(), 0755);
  chmod(first.dir().c_str(), 0755);
  // The socket file itself must also be writable by the other user for connect to get through.
  chmod((first.dir() + "/socket").c_str(), 0777);
  std::string sock = first.dir() + "/socket";
  std::string msg = encode_hand_over({{"vemro", "evil"}, "/"});
  pid_t pid = fork();
  if (pid == 0) {
    // setgid comes first, because once setuid drops root the child can no longer change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = connect_to(sock);
    if (fd < 0) _exit(3);
    // The listener may close before the whole message is written; what matters is no ack. Read
    // into a buffer of the stack: the test process has threads, and the copy must not allocate.
    (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    char b[64];
    ssize_t n, got = 0;
    while ((n = read(fd, b, sizeof b)) > 0) got += n;
    // The exit codes tell the parent what happened: 2 when switching user failed, 3 when connect
    // failed, 5 when any reply arrived, and 0 for the expected silence.
    _exit(got == 0 ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The callback never ran for the refused peer.
  EXPECT_EQ(inbox.size(), 0u);
}

}  // namespace
}  // namespace vemro::app
