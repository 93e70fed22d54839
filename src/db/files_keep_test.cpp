// Writing and copying over a user's file, as a second user of a shared machine would: the file
// stays the same file for its owner, its group and its other names, also where the folder is
// not the writer's; an ordinary file is still replaced whole, so a full disk or a kill keeps its
// old bytes and leaves nothing beside it; and what `echo >` and `cp` may not do (follow another
// user's link in a sticky shared folder, write a read-only file) is refused here too.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_io.hpp"
#include "db/files.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kWriter = 65534;     // the second user who saves
constexpr uid_t kColleague = 1234;   // who owns the shared file, and the shared group; plants links
const std::string kOld(20000, 'o');  // larger than a page, smaller than the new content
const std::string kNew(200000, 'n');
constexpr rlim_t kCutAt = 100000;  // where a save is stopped midway: beyond the old length

// How a save ends up with the file.
enum class Outcome {
  Replaced,  // a new file with the new content took the name
  InPlace,   // the same inode holds the new content
  Refused,   // "Permission denied", and nothing changed
};

// What a row adds to its folder and file beyond owners and bits.
enum class Setup {
  Plain,
  AppendOnlyFolder,  // chattr +a on the folder
  KeptFlags,         // chattr +d +A on the file
  OthersLink,        // the target is another user's link in a sticky folder to the writer's file
  OthersDanglingLink,  // the same, to a file the writer has not made yet
  LongPath,          // the target's path is a few bytes short of PATH_MAX
};

// One situation of the table: a folder and the file in it, made as root.
struct Row {
  const char* id;  // the test's name
  const char* folder;
  uid_t folder_uid;
  gid_t folder_gid;
  mode_t folder_mode;
  uid_t file_uid;
  gid_t file_gid;
  mode_t file_mode;
  bool second_link;     // a hard link "other-name.txt" beside the file
  bool user_attribute;  // an extended attribute user.origin on the file
  Setup setup;
  Outcome outcome;
};

const Row kRows[] = {
    {"WritableFileInAReadOnlyFolder", "ro", 0, 0, 0555, 0, 0, 0666, false, false, Setup::Plain, Outcome::InPlace},
    {"ColleaguesFileInASetgidFolder", "shared", 0, kColleague, 02775, kColleague, kColleague, 0664, false, false,
     Setup::Plain, Outcome::InPlace},
    {"FileWithTwoHardLinks", "links", kWriter, kWriter, 0755, kWriter, kWriter, 0600, true, false, Setup::Plain,
     Outcome::InPlace},
    {"PlainFile", "plain", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, false, Setup::Plain,
     Outcome::Replaced},
    {"PlainFileWithAnExtendedAttribute", "attr", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, true,
     Setup::Plain, Outcome::Replaced},
    {"OwnFileMadeReadOnly", "ro-file", kWriter, kWriter, 0755, kWriter, kWriter, 0444, false, false, Setup::Plain,
     Outcome::Refused},
    {"OwnFileOfMode0400", "r-file", kWriter, kWriter, 0755, kWriter, kWriter, 0400, false, false, Setup::Plain,
     Outcome::Refused},
    {"OwnFileOfMode0000", "no-bits", kWriter, kWriter, 0755, kWriter, kWriter, 0000, false, false, Setup::Plain,
     Outcome::Refused},
    {"FileInAnAppendOnlyFolder", "append", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, false,
     Setup::AppendOnlyFolder, Outcome::InPlace},
    {"FileWithNoDumpAndNoAtimeFlags", "flags", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, false,
     Setup::KeptFlags, Outcome::InPlace},
    {"AnotherUsersLinkInAStickyFolder", "own", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, false,
     Setup::OthersLink, Outcome::Refused},
    {"AnotherUsersDanglingLinkInAStickyFolder", "own", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, false,
     Setup::OthersDanglingLink, Outcome::Refused},
    {"PathNearPathMax", "long", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, false, Setup::LongPath,
     Outcome::Replaced},
};

struct Op {
  const char* name;
  std::function<std::string(const std::string& source, const std::string& target)> run;
  bool takes_source_mode;  // where the writer may set the bits
  const char* step;        // the error texts' step name
};

const Op kOps[] = {
    {"write",
     [](const std::string&, const std::string& target) {
       auto r = db_write_file(target, kNew);
       return r.ok() ? std::string() : r.error();
     },
     false, "write file"},
    {"copy",
     [](const std::string& source, const std::string& target) {
       auto r = db_fs_copy(source, target);
       return r.ok() ? std::string() : r.error();
     },
     true, "copy"},
};
constexpr mode_t kSourceMode = 0644;  // the copy's source: its bits differ from every target's

// How the writer's child ended.
struct Ending {
  bool killed = false;  // by a signal, before the operation returned
  std::string error;    // the operation's error text ("" on success)
};

// Runs `op` in a child process as the writer (with the colleague's group as a supplementary
// group), after `prepare` has run there as the writer; nothing when the child cannot switch.
std::optional<Ending> as_writer(const std::function<std::string()>& op, const std::function<void()>& prepare = {}) {
  auto r = dbtest::run_forked([&] {
    const gid_t groups[] = {kColleague};
    if (::setgroups(1, groups) != 0 || ::setgid(kWriter) != 0 || ::setuid(kWriter) != 0) ::_exit(2);
    if (prepare) prepare();
    return op();
  });
  if (r.exit_code == 2) return std::nullopt;
  return Ending{r.exit_code != 0, r.out};
}

// Makes every write of the child beyond kCutAt bytes of a file fail; with `kill`, the child is
// killed with SIGKILL right there instead, in the middle of its save.
void cut_writes_midway(bool kill) {
  struct rlimit limit {kCutAt, kCutAt};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
  if (kill)
    ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
  else
    ::signal(SIGXFSZ, SIG_IGN);
}

struct Scene {
  std::string target;                // what the operation is given
  std::string file;                  // the file it ends up writing (the link's target for links)
  std::string other;                 // the second name, if any
  std::vector<std::string> folders;  // where nothing may be left behind
  ino_t inode = 0;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Which content a file holds, in a word: a mismatch shows without pages of bytes.
std::string content_of(const std::string& path) {
  std::string got = dbtest::read_file(path);
  if (got == kNew) return "new";
  if (got == kOld) return "old";
  if (got == kNew.substr(0, kCutAt)) return "new up to the cut";
  return "other (" + std::to_string(got.size()) + " bytes)";
}

std::string attribute(const std::string& path) {
  char buf[64];
  ssize_t n = ::getxattr(path.c_str(), "user.origin", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::vector<std::string>> listings(const Scene& s) {
  std::vector<std::vector<std::string>> out;
  for (const auto& f : s.folders) out.push_back(dbtest::entries(f));
  return out;
}

// Sets inode flags (as chattr does); false where the file system or the process may not.
bool add_flags(const std::string& path, int flags) {
  fileio::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int now = 0;
  if (fd.fd < 0 || ::ioctl(fd.fd, FS_IOC_GETFLAGS, &now) != 0) return false;
  now |= flags;
  return ::ioctl(fd.fd, FS_IOC_SETFLAGS, &now) == 0;
}

void clear_flags(const std::string& path) {
  fileio::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int now = 0;
  if (fd.fd >= 0 && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &now) == 0) {
    now &= ~(FS_APPEND_FL | FS_IMMUTABLE_FL | FS_NODUMP_FL | FS_NOATIME_FL);
    (void)::ioctl(fd.fd, FS_IOC_SETFLAGS, &now);
  }
}

// Turns the kernel's protection of links in sticky shared folders on for as long as any test
// needs it, and puts the earlier setting back when the last one is done. The setting is the whole
// machine's, and ctest runs each case in a process of its own, beside other checkouts' runs: the
// processes that need it are listed in one file, under a lock, with the setting found by the
// first of them. A process that died without leaving is dropped from the list by the next one.
class LinkProtection {
 public:
  // False where the setting cannot be read or changed.
  bool turn_on() {
    Users users;
    if (!users.open()) return false;
    if (users.pids.empty() && !users.before) {
      int now = read_setting();
      if (now < 0) return false;
      users.before = now;
    }
    if (read_setting() != 1 && !write_setting(1)) return false;
    users.pids.push_back(::getpid());
    on_ = users.save();
    return on_;
  }
  ~LinkProtection() {
    if (!on_) return;
    Users users;
    if (!users.open()) return;
    std::erase(users.pids, ::getpid());
    if (users.pids.empty()) {
      if (users.before && *users.before != 1) write_setting(*users.before);
      users.before.reset();
    }
    users.save();
  }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";

  static int read_setting() {
    std::ifstream in(kSetting);
    int value = -1;
    return in >> value ? value : -1;
  }
  static bool write_setting(int value) {
    std::ofstream out(kSetting);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
  }

  // The list file, locked while it is open: the setting found first, then one process per line.
  struct Users {
    fileio::Fd fd;
    std::optional<int> before;
    std::vector<pid_t> pids;

    bool open() {
      fd.fd = ::open("/tmp/vemro-tests-protected-symlinks", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd.fd < 0 || ::flock(fd.fd, LOCK_EX) != 0) return false;
      std::string text;
      char buf[512];
      for (ssize_t n; (n = ::read(fd.fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      std::istringstream in(text);
      int value = 0;
      if (in >> value) before = value;
      for (pid_t pid; in >> pid;)
        if (::kill(pid, 0) == 0 || errno == EPERM) pids.push_back(pid);
      return true;
    }
    bool save() {
      std::string text;
      if (before) text += std::to_string(*before) + "\n";
      for (pid_t pid : pids) text += std::to_string(pid) + "\n";
      return ::ftruncate(fd.fd, 0) == 0 && ::pwrite(fd.fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }
  };

  bool on_ = false;
};

using Case = std::tuple<int, int>;  // indices into kOps and kRows

// The shared folder of a test: reachable by the writer, with the copy's source beside the rows.
class KeepTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user and as a colleague";
    base = tmp.path();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    source = base + "/source.txt";
    dbtest::write_file(source, kNew);
    ASSERT_EQ(::chmod(source.c_str(), kSourceMode), 0);
  }
  void TearDown() override {
    for (const auto& p : flagged) clear_flags(p);  // or the folder could not be removed
  }

  const Op& op() const { return kOps[std::get<0>(GetParam())]; }
  const Row& row() const { return kRows[std::get<1>(GetParam())]; }

  // Makes the row's folder and file under `under`; skips the test where this machine cannot.
  std::optional<Scene> make_scene(const std::string& under) {
    const Row& r = row();
    Scene s;
    std::string folder = under + "/" + r.folder;
    if (::mkdir(folder.c_str(), 0700) != 0) return fail("mkdir " + folder);
    if (r.setup == Setup::LongPath) {
      // Folders of up to 255 bytes until the file's path is 4,090 bytes long: a name beside it
      // that is longer by more than five bytes would pass PATH_MAX.
      const std::string file_name = "/notes.txt";
      while (folder.size() + file_name.size() < 4090) {
        if (::chown(folder.c_str(), r.folder_uid, r.folder_gid) != 0 || ::chmod(folder.c_str(), 0755) != 0)
          return fail("chown " + folder);
        size_t room = 4090 - folder.size() - file_name.size() - 1;
        folder += "/" + std::string(std::min<size_t>(room, 255), 'd');
        if (::mkdir(folder.c_str(), 0700) != 0) return fail("mkdir of a long path");
      }
    }
    s.folders.push_back(folder);
    s.file = s.target = folder + "/notes.txt";
    if (r.setup == Setup::OthersLink || r.setup == Setup::OthersDanglingLink) {
      if (!links.turn_on()) return skip("cannot read or set fs.protected_symlinks here");
      const std::string sticky = under + "/sticky";
      if (::mkdir(sticky.c_str(), 0755) != 0 || ::chmod(sticky.c_str(), 01777) != 0) return fail("mkdir sticky");
      s.folders.push_back(sticky);
      s.target = sticky + "/notes.txt";
      if (r.setup == Setup::OthersDanglingLink) s.file = folder + "/new.txt";
      if (::symlink(s.file.c_str(), s.target.c_str()) != 0 || ::lchown(s.target.c_str(), kColleague, kColleague) != 0)
        return fail("symlink");
    }
    if (r.setup != Setup::OthersDanglingLink) {
      std::ofstream(s.file, std::ios::binary) << kOld;
      if (::chown(s.file.c_str(), r.file_uid, r.file_gid) != 0 || ::chmod(s.file.c_str(), r.file_mode) != 0)
        return fail("chown " + s.file);
      s.inode = stat_of(s.file).st_ino;
    }
    if (r.second_link) {
      s.other = folder + "/other-name.txt";
      if (::link(s.file.c_str(), s.other.c_str()) != 0) return fail("link");
    }
    if (r.user_attribute && ::setxattr(s.file.c_str(), "user.origin", "lab", 3, 0) != 0)
      return skip("no user extended attributes here");
    if (r.setup == Setup::KeptFlags) {
      if (!add_flags(s.file, FS_NODUMP_FL | FS_NOATIME_FL)) return skip("chattr +dA is refused here");
      flagged.push_back(s.file);
    }
    if (::chown(folder.c_str(), r.folder_uid, r.folder_gid) != 0 || ::chmod(folder.c_str(), r.folder_mode) != 0)
      return fail("chown " + folder);
    if (r.setup == Setup::AppendOnlyFolder) {
      if (!add_flags(folder, FS_APPEND_FL)) return skip("chattr +a is refused here");
      flagged.push_back(folder);
    }
    return s;
  }

  // The error text a refused or failed operation gives.
  std::string error(const std::string& cause) const { return std::string(op().step) + ": " + cause; }
  // The outcome's error for a save that meets `otherwise` where it is not refused.
  std::string expected(const std::string& otherwise) const {
    return row().outcome == Outcome::Refused ? error("Permission denied (os error 13)") : otherwise;
  }

  // Nothing of the old file changed: its bytes, its inode, its bits, and no file made for a link.
  void expect_untouched(const Scene& s) const {
    if (row().setup == Setup::OthersDanglingLink) {
      EXPECT_FALSE(exists(s.file));
      return;
    }
    EXPECT_EQ(content_of(s.file), "old");
    if (!s.other.empty()) {
      EXPECT_EQ(content_of(s.other), "old");
    }
    struct stat st = stat_of(s.file);
    EXPECT_EQ(st.st_ino, s.inode);
    EXPECT_EQ(st.st_mode & 07777, row().file_mode);
  }

  std::optional<Scene> fail(const std::string& what) {
    ADD_FAILURE() << "setting up: " << what << ": " << std::strerror(errno);
    return std::nullopt;
  }
  std::optional<Scene> skip(const std::string& why) {
    skipped = why;
    return std::nullopt;
  }

  dbtest::TempDir tmp;
  std::string base, source;
  std::vector<std::string> flagged;
  LinkProtection links;
  std::string skipped;
};

#define MAKE_SCENE(var, under)                           \
  auto var = make_scene(under);                          \
  if (!var && !skipped.empty()) GTEST_SKIP() << skipped; \
  ASSERT_TRUE(var)

TEST_P(KeepTest, AnotherUsersSaveKeepsOwnerGroupLinksAndAttributes) {
  MAKE_SCENE(scene, base);
  const auto before = listings(*scene);
  auto end = as_writer([&] { return op().run(source, scene->target); });
  if (!end) GTEST_SKIP() << "cannot switch to a second user here";
  ASSERT_FALSE(end->killed);
  EXPECT_EQ(end->error, expected(""));
  EXPECT_EQ(listings(*scene), before);  // no temporary file left behind
  if (row().outcome == Outcome::Refused) return expect_untouched(*scene);

  EXPECT_EQ(content_of(scene->file), "new");
  if (row().second_link) {
    EXPECT_EQ(content_of(scene->other), "new");
  }
  struct stat st = stat_of(scene->file);
  EXPECT_EQ(st.st_ino == scene->inode, row().outcome == Outcome::InPlace);
  EXPECT_EQ(st.st_uid, row().file_uid);
  EXPECT_EQ(st.st_gid, row().file_gid);
  // A copy gives its source's bits where the writer may set them: on the writer's own files.
  const bool own = row().file_uid == kWriter;
  EXPECT_EQ(st.st_mode & 07777, op().takes_source_mode && own ? kSourceMode : row().file_mode);
  if (row().user_attribute) {
    EXPECT_EQ(attribute(scene->file), "lab");
  }
}

// Each row again on a small file system that is full: the in-place writes reserve the new
// length before they overwrite anything, the replacements fail in their new file, and so every
// name of the file keeps its old bytes.
TEST_P(KeepTest, AFullDiskKeepsTheOldBytesEverywhere) {
  // A mount namespace of this test process's own: the small file systems are seen by it and by
  // its writer children only, and go away with them.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string disk = base + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  MAKE_SCENE(scene, disk);
  {
    std::FILE* filler = std::fopen((disk + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string chunk(4096, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  const auto before = listings(*scene);
  auto end = as_writer([&] { return op().run(source, scene->target); });
  if (!end) GTEST_SKIP() << "cannot switch to a second user here";
  ASSERT_FALSE(end->killed);
  EXPECT_EQ(end->error, expected(error("No space left on device (os error 28)")));
  EXPECT_EQ(listings(*scene), before);
  expect_untouched(*scene);
}

// The writer is killed with SIGKILL in the middle of its save (when it writes past kCutAt
// bytes): a replacement leaves the old file whole, an in-place write leaves the new bytes up to
// where it got, and neither leaves a file beside it.
TEST_P(KeepTest, ASaveKilledMidwayLeavesNothingBesideTheFile) {
  MAKE_SCENE(scene, base);
  const auto before = listings(*scene);
  auto end = as_writer([&] { return op().run(source, scene->target); }, [] { cut_writes_midway(true); });
  if (!end) GTEST_SKIP() << "cannot switch to a second user here";
  EXPECT_EQ(listings(*scene), before);
  if (row().outcome == Outcome::Refused) {
    EXPECT_FALSE(end->killed);
    EXPECT_EQ(end->error, expected(""));
    return expect_untouched(*scene);
  }
  EXPECT_TRUE(end->killed);
  EXPECT_EQ(stat_of(scene->file).st_ino, scene->inode);
  EXPECT_EQ(content_of(scene->file), row().outcome == Outcome::InPlace ? "new up to the cut" : "old");
}

// The same save failing midway instead (the write is refused past kCutAt bytes): the error says
// whether the old bytes may be gone.
TEST_P(KeepTest, ASaveFailingMidwaySaysWhetherTheFileChanged) {
  MAKE_SCENE(scene, base);
  const auto before = listings(*scene);
  auto end = as_writer([&] { return op().run(source, scene->target); }, [] { cut_writes_midway(false); });
  if (!end) GTEST_SKIP() << "cannot switch to a second user here";
  ASSERT_FALSE(end->killed);
  EXPECT_EQ(listings(*scene), before);
  switch (row().outcome) {
    case Outcome::Refused:
      EXPECT_EQ(end->error, expected(""));
      return expect_untouched(*scene);
    case Outcome::Replaced:
      EXPECT_EQ(end->error, error("File too large (os error 27)"));
      return expect_untouched(*scene);
    case Outcome::InPlace:
      EXPECT_EQ(end->error, error("File too large (os error 27); the file was being written in place and may "
                                  "have been changed"));
      EXPECT_EQ(content_of(scene->file), "new up to the cut");
      return;
  }
}

// What the same user's `echo >` and `cp` may do in the same place: where they are refused, so
// are we, and where they may write, we do not refuse.
TEST_P(KeepTest, RefusedExactlyWhereEchoAndCpAreRefused) {
  const struct {
    const char* name;
    std::string command;  // "$1" is the target
  } peers[] = {{"echo", "echo x > \"$1\""}, {"cp", "cp " + source + " \"$1\""}};
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    const std::string under = base + "/" + peer.name;
    ASSERT_EQ(::mkdir(under.c_str(), 0755), 0);
    MAKE_SCENE(scene, under);
    auto end = as_writer([&] {
      const std::string line = "/bin/sh -c '" + peer.command + "' sh '" + scene->target + "' 2>/dev/null";
      return std::to_string(std::system(line.c_str()));
    });
    if (!end) GTEST_SKIP() << "cannot switch to a second user here";
    EXPECT_EQ(end->error == "0", row().outcome != Outcome::Refused);
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(kOps[std::get<0>(info.param)].name) + "_" + kRows[std::get<1>(info.param)].id;
}

INSTANTIATE_TEST_SUITE_P(Rows, KeepTest,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kOps))),
                                            ::testing::Range(0, static_cast<int>(std::size(kRows)))),
                         case_name);

}  // namespace
}  // namespace vemro::db
