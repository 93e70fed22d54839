#include "core/file_io.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db_test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <vector>

namespace vemro::fileio {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return tmp.file(name); }
  static void put(const std::string& path, const std::string& content) { dbtest::write_file(path, content); }
  static std::string get(const std::string& path) { return dbtest::read_file(path); }
  static ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Inode flags as chattr sets them; false where the file system or the process may not.
  static bool change_flags(const std::string& path, int add, int remove = 0) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (fd.fd < 0 || ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = (flags | add) & ~remove;
    return ::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  static int flags_of(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    return fd.fd >= 0 && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
  }
  // The folder's entries (or those of a folder in it), so a leftover temporary file shows.
  std::vector<std::string> entries(const std::string& sub = "") const {
    return dbtest::entries(sub.empty() ? dir : at(sub));
  }

  dbtest::TempDir tmp;
  const std::string dir = tmp.path();
};

TEST(NulBytes, RefusalNamesTheArgumentOnly) {
  EXPECT_TRUE(refuse_nul("path", "/tmp/a").ok());
  auto r = refuse_nul("key_path", std::string("/tmp/a\0secret", 13));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "key_path contains a NUL byte");
  EXPECT_TRUE(has_nul(std::string(1, '\0')));
  EXPECT_FALSE(has_nul(""));
}

TEST_F(FileIo, ReplaceKeepsTheOldModeAndNewFilesFollowTheUmask) {
  put(at("old"), "old content, longer than the new");
  ASSERT_EQ(::chmod(at("old").c_str(), 0640), 0);
  ASSERT_TRUE(replace_file(at("old"), "new").ok());
  EXPECT_EQ(get(at("old")), "new");
  EXPECT_EQ(mode_of(at("old")), 0640u);

  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(replace_file(at("fresh"), "x").ok());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(at("fresh")), 0644u);

  ReplaceOptions exact;
  exact.exact_mode = 0600;
  ASSERT_EQ(::chmod(at("old").c_str(), 0644), 0);
  ASSERT_TRUE(replace_file(at("old"), "secret", exact).ok());
  EXPECT_EQ(mode_of(at("old")), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"fresh", "old"}));
}

TEST_F(FileIo, LinksAreWrittenThroughAndFoldersRefused) {
  put(at("target"), "before");
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("link").c_str(), at("link2").c_str()), 0);
  ASSERT_TRUE(replace_file(at("link2"), "after").ok());
  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_TRUE(fs::is_symlink(at("link2")));
  EXPECT_EQ(get(at("target")), "after");

  // A link to a file that does not exist yet creates that file.
  ASSERT_EQ(::symlink("made", at("dangling").c_str()), 0);
  ASSERT_TRUE(replace_file(at("dangling"), "made").ok());
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  EXPECT_EQ(get(at("made")), "made");

  ASSERT_EQ(::symlink("loop", at("loop").c_str()), 0);
  EXPECT_EQ(replace_file(at("loop"), "x").error().code, ELOOP);
  auto folder = replace_file(dir, "x");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(replace_file(dir + "/", "x").error().code, EISDIR);
  EXPECT_EQ(replace_file(at("missing/x"), "x").error().code, ENOENT);
}

TEST_F(FileIo, AFailedFillLeavesTheOldFileAndNoTemporary) {
  put(at("keep"), "precious");
  auto r = replace_file(at("keep"), [](int fd) -> Result<void, std::string> {
    (void)!::write(fd, "half", 4);
    return Err(std::string("source went away"));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, ReplaceError::Write);
  EXPECT_EQ(r.error().message, "source went away");
  EXPECT_EQ(get(at("keep")), "precious");
  EXPECT_EQ(entries(), std::vector<std::string>{"keep"});
}

TEST_F(FileIo, KeepExistingNeverReplaces) {
  ReplaceOptions once;
  once.keep_existing = true;
  ASSERT_TRUE(replace_file(at("k"), "first", once).ok());
  auto second = replace_file(at("k"), "second", once);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(get(at("k")), "first");
  EXPECT_EQ(entries(), std::vector<std::string>{"k"});
}

TEST_F(FileIo, UserFilesKeepTheirLinksWhereOurOwnFilesAreReplaced) {
  struct Case {
    bool keep_identity;
    bool same_inode;  // and so the other name sees the new content
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_identity ? "a user's file" : "our own file");
    put(at("a"), "old content");
    ASSERT_EQ(::link(at("a").c_str(), at("b").c_str()), 0);
    ASSERT_EQ(::chmod(at("a").c_str(), 0640), 0);
    const ino_t before = inode_of(at("a"));
    ReplaceOptions opts;
    opts.keep_identity = c.keep_identity;
    ASSERT_TRUE(replace_file(at("a"), "new", opts).ok());
    EXPECT_EQ(get(at("a")), "new");
    EXPECT_EQ(get(at("b")), c.same_inode ? "new" : "old content");
    EXPECT_EQ(inode_of(at("a")) == before, c.same_inode);
    EXPECT_EQ(mode_of(at("a")), 0640u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
    fs::remove(at("a"));
    fs::remove(at("b"));
  }
}

TEST_F(FileIo, AUserFileReplacedByRenameKeepsOwnerAttributesAndNoMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // New files in this folder get an access list from it (the owner, user 1234 and the others).
  const unsigned char default_acl[] = {2, 0, 0, 0,                           // version
                                       0x01, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,  // owner: rw
                                       0x02, 0, 6, 0, 0xd2, 0x04, 0, 0,        // user 1234: rw
                                       0x04, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,  // group: r
                                       0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,  // mask: rw
                                       0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};  // others: r
  put(at("f"), "old");  // made before the folder hands out its list: it has none
  ASSERT_EQ(::chown(at("f").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(at("f").c_str(), 0604), 0);
  if (::setxattr(at("f").c_str(), "user.origin", "lab", 3, 0) != 0 ||
      ::setxattr(dir.c_str(), "system.posix_acl_default", default_acl, sizeof default_acl, 0) != 0)
    GTEST_SKIP() << "no extended attributes or access lists on this file system";
  const ino_t before = inode_of(at("f"));
  ReplaceOptions opts;
  opts.keep_identity = true;
  ASSERT_TRUE(replace_file(at("f"), "new", opts).ok());
  EXPECT_EQ(get(at("f")), "new");
  EXPECT_NE(inode_of(at("f")), before);  // replaced whole: nothing stood in the way
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1234u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  char value[16];
  ssize_t n = ::getxattr(at("f").c_str(), "user.origin", value, sizeof value);
  EXPECT_EQ(std::string(value, static_cast<size_t>(std::max<ssize_t>(n, 0))), "lab");
  EXPECT_LT(::getxattr(at("f").c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);
}

// ---------------------------------------------------------------- nothing left behind

// The kinds of files that the first save into a folder takes for leftovers of killed saves: files
// of our naming that nobody holds and that have no other name, whichever file's they were (the
// folder is looked through only once per process: a save killed midway takes its process with
// it, so later saves into the folder, of this file or another, would never find them).
TEST_F(FileIo, LeftoversOfAnEarlierSaveGoWithTheNextSave) {
  ReplaceOptions user;
  user.keep_identity = true;
  int round = 0;
  for (const auto& opts : {ReplaceOptions{}, user}) {
    SCOPED_TRACE(opts.keep_identity ? "a user's file" : "our own file");
    const std::string sub = "round-" + std::to_string(round++);
    fs::create_directory(at(sub));
    auto in = [&](const std::string& name) { return at(sub + "/" + name); };
    put(in("f"), "old");
    put(in(".f.tmp-0123456789abcdef"), "a killed save's content");
    put(in(".f.tmp-0123456789abcdeg"), "not ours: not hexadecimal");
    put(in(".f.tmp-01234567"), "not ours: too short");
    put(in(".g.tmp-0123456789abcdef"), "another file's");
    const std::string long_name(64, 'n');
    put(in("." + long_name + ".tmp-0123456789abcdef"), "a long name's, cut to its first 64 bytes");
    put(in("." + long_name + "x.tmp-0123456789abcdef"), "not ours: a name part longer than we make");
    put(in("..tmp-0123456789abcdef"), "not ours: no name part");
    put(in(".f.tmp-fedcba9876543210"), "has another name");
    ASSERT_EQ(::link(in(".f.tmp-fedcba9876543210").c_str(), in("kept").c_str()), 0);
    // A save in progress holds its file locked.
    put(in(".f.tmp-aaaaaaaaaaaaaaaa"), "being written");
    Fd busy(::open(in(".f.tmp-aaaaaaaaaaaaaaaa").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(busy.fd, LOCK_EX), 0);
    name_new_files_for_testing(true);
    auto saved = replace_file(in("f"), "new", opts);
    name_new_files_for_testing(false);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(get(in("f")), "new");
    const std::vector<std::string> after{"..tmp-0123456789abcdef",
                                         ".f.tmp-01234567",
                                         ".f.tmp-0123456789abcdeg",
                                         ".f.tmp-aaaaaaaaaaaaaaaa",
                                         ".f.tmp-fedcba9876543210",
                                         "." + long_name + "x.tmp-0123456789abcdef",
                                         "f",
                                         "kept"};
    EXPECT_EQ(entries(sub), after);
    // Looked for once: what appears later is left to the next process.
    put(in(".f.tmp-0123456789abcdef"), "appeared later");
    name_new_files_for_testing(true);
    ASSERT_TRUE(replace_file(in("f"), "newer", opts).ok());
    name_new_files_for_testing(false);
    EXPECT_TRUE(fs::exists(in(".f.tmp-0123456789abcdef")));
  }
}

// The folder is looked at once per process, also where new files have no name until they are
// complete: a save killed between the new file's own name and the rename leaves it (see
// take_name). However large the folder, later saves list nothing, and nothing is left beside
// the file.
TEST_F(FileIo, ASaveIntoAFolderOfAHundredThousandEntriesListsItOnce) {
  {
    Fd probe(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (probe.fd < 0) GTEST_SKIP() << "no files without a name on this file system";
  }
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 100000; ++i) {
    const std::string name = "entry-" + std::to_string(i);
    Fd e(::openat(folder.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(e.fd, 0) << name;
  }
  put(at("f"), "old");
  put(at(".f.tmp-0123456789abcdef"), "left by a killed save");
  ASSERT_TRUE(replace_file(at("f"), "version 0", ReplaceOptions{}).ok());
  EXPECT_FALSE(fs::exists(at(".f.tmp-0123456789abcdef")));
  put(at(".f.tmp-0123456789abcdee"), "appeared later: left to the next process");
  for (int i = 1; i < 20; ++i) {
    auto r = replace_file(at("f"), "version " + std::to_string(i), ReplaceOptions{});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  EXPECT_EQ(get(at("f")), "version 19");
  EXPECT_TRUE(fs::exists(at(".f.tmp-0123456789abcdee")));
  EXPECT_EQ(entries().size(), 100002u);
}

// A save killed in the middle (SIGKILL when its write passes 64 KiB) leaves nothing beside the
// file where new files can be made without a name; where they cannot, it leaves its named file,
// which the next process's first save there removes.
TEST_F(FileIo, AKilledSaveLeavesNothingOrWhatTheNextSaveRemoves) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named new files" : "unnamed new files");
    // A folder of each trial's own: the saves of this process look at a folder once.
    const std::string sub = named ? "named" : "unnamed";
    fs::create_directory(at(sub));
    auto at = [&](const std::string& name) { return this->at(sub + "/" + name); };
    put(at("f"), "old");
    name_new_files_for_testing(named);
    pid_t pid = testproc::fork_alone();
    if (pid == 0) {
      struct rlimit limit {1 << 16, 1 << 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
      (void)replace_file(at("f"), std::string(1 << 20, 'n'));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(get(at("f")), "old");
    EXPECT_EQ(entries(sub).size(), named ? 2u : 1u);
    // The next process's first save there, with new files made the same way.
    auto next = replace_file(at("f"), "new");
    name_new_files_for_testing(false);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(entries(sub), std::vector<std::string>{"f"});
    EXPECT_EQ(get(at("f")), "new");
  }
}

// chattr +a on the folder: names can be made there but never replaced or removed. A user's file
// is written in place, our own file refused before anything is made; new files get their name
// at once. Nothing is left either way.
TEST_F(FileIo, AnAppendOnlyFolderIsWrittenInPlaceOrRefusedWithNothingLeft) {
  put(at("user"), "old");
  put(at("ours"), "old");
  const ino_t user_inode = inode_of(at("user"));
  if (!change_flags(dir, FS_APPEND_FL)) GTEST_SKIP() << "chattr +a is refused here";
  ReplaceOptions user;
  user.keep_identity = true;
  auto r = replace_file(at("user"), "new content", user);
  auto ours = replace_file(at("ours"), "new");
  auto fresh_user = replace_file(at("fresh-user"), "made", user);
  auto fresh_ours = replace_file(at("fresh-ours"), "made");
  ASSERT_TRUE(change_flags(dir, 0, FS_APPEND_FL));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(get(at("user")), "new content");
  EXPECT_EQ(inode_of(at("user")), user_inode);
  ASSERT_FALSE(ours.ok());
  EXPECT_EQ(ours.error().message, "Operation not permitted (os error 1)");
  EXPECT_EQ(get(at("ours")), "old");
  EXPECT_TRUE(fresh_user.ok());
  EXPECT_TRUE(fresh_ours.ok());
  EXPECT_EQ(entries(), (std::vector<std::string>{"fresh-ours", "fresh-user", "ours", "user"}));
}

// A path a few bytes short of PATH_MAX: a temporary name beside it longer than the file's own
// would be too long as a path, but names are given inside the open folder.
TEST_F(FileIo, APathNearPathMaxIsReplaced) {
  std::string folder = dir;
  while (4090 - folder.size() - 1 > 255) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  }
  const std::string path = folder + "/" + std::string(4090 - folder.size() - 1, 'f');
  ASSERT_EQ(path.size(), 4090u);
  put(path, "old");
  ReplaceOptions user;
  user.keep_identity = true;
  for (const auto& opts : {ReplaceOptions{}, user}) {
    const ino_t before = inode_of(path);
    ASSERT_TRUE(replace_file(path, "new", opts).ok());
    EXPECT_EQ(get(path), "new");
    EXPECT_NE(inode_of(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// A link the kernel follows but whose target, written out from the link's folder, is longer
// than a path may be: a user's file is written through what the kernel opened.
TEST_F(FileIo, ALinkOnlyTheKernelCanFollowIsWrittenThroughWhatItOpened) {
  std::string folder = dir;
  while (folder.size() < 3000) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  }
  put(folder + "/target", "old");
  std::string text;
  for (int i = 0; i < 600; ++i) text += "./";
  ASSERT_EQ(::symlink((text + "target").c_str(), (folder + "/link").c_str()), 0);
  const ino_t before = inode_of(folder + "/target");
  ReplaceOptions user;
  user.keep_identity = true;
  ASSERT_TRUE(replace_file(folder + "/link", "new", user).ok());
  EXPECT_EQ(get(folder + "/target"), "new");
  EXPECT_EQ(inode_of(folder + "/target"), before);
  EXPECT_TRUE(fs::is_symlink(folder + "/link"));
}

// What a new file here would not get is kept by writing in place: inode flags beyond those a new
// file gets, and attributes only a privileged process sees (which it copies).
TEST_F(FileIo, InodeFlagsAndTrustedAttributesAreKept) {
  ReplaceOptions user;
  user.keep_identity = true;
  put(at("flagged"), "old");
  const ino_t flagged = inode_of(at("flagged"));
  if (!change_flags(at("flagged"), FS_NODUMP_FL | FS_NOATIME_FL)) GTEST_SKIP() << "chattr +dA is refused here";
  ASSERT_TRUE(replace_file(at("flagged"), "new", user).ok());
  EXPECT_EQ(get(at("flagged")), "new");
  EXPECT_EQ(inode_of(at("flagged")), flagged);
  EXPECT_EQ(flags_of(at("flagged")) & (FS_NODUMP_FL | FS_NOATIME_FL), FS_NODUMP_FL | FS_NOATIME_FL);

  put(at("trusted"), "old");
  if (::geteuid() != 0 || ::setxattr(at("trusted").c_str(), "trusted.origin", "lab", 3, 0) != 0)
    GTEST_SKIP() << "cannot set a trusted attribute here";
  ASSERT_TRUE(replace_file(at("trusted"), "new", user).ok());
  char value[16];
  ssize_t n = ::getxattr(at("trusted").c_str(), "trusted.origin", value, sizeof value);
  EXPECT_EQ(std::string(value, static_cast<size_t>(std::max<ssize_t>(n, 0))), "lab");
  EXPECT_EQ(entries(), (std::vector<std::string>{"flagged", "trusted"}));
}

// A write over the file itself that fails after it began says the old bytes may be gone; one
// that fails before it wrote anything, or in a new file, does not.
TEST_F(FileIo, AFailedInPlaceWriteSaysTheFileMayHaveChanged) {
  put(at("a"), "precious");
  ASSERT_EQ(::link(at("a").c_str(), at("b").c_str()), 0);  // two names: written in place
  ReplaceOptions user;
  user.keep_identity = true;
  auto r = replace_file(
      at("a"),
      [](int fd) -> Result<void, std::string> {
        (void)!::write(fd, "half", 4);
        return Err(std::string("source went away"));
      },
      user);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "source went away; the file was being written in place and may have been changed");
  EXPECT_EQ(get(at("b")), "halfious");
}

TEST_F(FileIo, DevicesAreWrittenInPlace) {
  // /dev/null stays the device: replacing it by a regular file would break every other user.
  ASSERT_TRUE(replace_file("/dev/null", "discarded").ok());
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileIo, ReadsStopBeyondTheReportedSize) {
  // A file that reports no size is read up to the limit for such files.
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(st.st_size, 0);
  ReadLimits small{1 << 20, 4096};
  auto endless = read_all_bounded(fd, st, small);
  ::close(fd);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "file reports no size and gives more than 1 MiB");

  // A file that gives more than it reported is stopped one page beyond that size.
  put(at("grown"), std::string(10000, 'g'));
  fd = ::open(at("grown").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  struct stat reported = st;
  reported.st_size = 5000;  // as when the file grew after it was looked at
  EXPECT_EQ(read_limit(reported), 5000u + 4096u);
  EXPECT_EQ(read_all_bounded(fd, reported).error(), "file changed while being read");
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  int out = ::open(at("copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  EXPECT_EQ(copy_bounded(fd, out, reported).error(), "file changed while being read");
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(::ftruncate(out, 0), 0);
  ASSERT_EQ(::lseek(out, 0, SEEK_SET), 0);
  EXPECT_TRUE(copy_bounded(fd, out, st).ok());
  ::close(out);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto whole = read_all_bounded(fd, st);
  ::close(fd);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value(), std::string(10000, 'g'));
  EXPECT_EQ(get(at("copy")), std::string(10000, 'g'));
}

// Content that the caller wrote into a file of its own (as SQLite writes a backup) takes the
// target's place as it is when it lies in the target's folder: the same file, nothing copied,
// with the bits asked for and no name of its own left. Elsewhere its content is copied, and the
// file stays for the caller to remove.
TEST_F(FileIo, AFileFilledBesideTheTargetTakesItsPlaceUncopied) {
  put(at("target.db"), "old");
  struct Case {
    std::string ready;
    bool same_file;
  };
  fs::create_directory(at("elsewhere"));
  for (const Case& c : {Case{at(".target.db.tmp-0123456789abcdef"), true}, Case{at("elsewhere/ready"), false}}) {
    SCOPED_TRACE(c.ready);
    put(c.ready, "new content");
    Fd fd(::open(c.ready.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    const ino_t ready = inode_of(c.ready);
    ReplaceOptions opts;
    opts.exact_mode = 0640;
    auto r = replace_file_from(at("target.db"), fd.fd, c.ready, opts);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(get(at("target.db")), "new content");
    EXPECT_EQ(mode_of(at("target.db")), 0640u);
    EXPECT_EQ(inode_of(at("target.db")) == ready, c.same_file);
    EXPECT_EQ(fs::exists(c.ready), !c.same_file);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"elsewhere", "target.db"}));
}

}  // namespace
}  // namespace vemro::fileio
