// Writing and copying over a user's file, as a second user of a shared machine would: the file
// stays the same file for its owner, its group and its other names, also where the folder is
// not the writer's; an ordinary file is still replaced whole, so a full disk keeps its old bytes.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/files.hpp"
#include "db_test_support.hpp"

namespace vemro::db {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kWriter = 65534;     // the second user who saves
constexpr uid_t kColleague = 1234;   // who owns the shared file, and the shared group
const std::string kOld(20000, 'o');  // larger than a page, smaller than the new content
const std::string kNew(200000, 'n');

// Runs `op` in a child process as the writer (with the colleague's group as a supplementary
// group) and gives its error text ("" on success), or nothing when the child cannot switch.
std::optional<std::string> as_writer(const std::function<std::string()>& op) {
  auto r = dbtest::run_forked([&] {
    const gid_t groups[] = {kColleague};
    if (::setgroups(1, groups) != 0 || ::setgid(kWriter) != 0 || ::setuid(kWriter) != 0) ::_exit(2);
    return op();
  });
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

struct Op {
  const char* name;
  std::function<std::string(const std::string& source, const std::string& target)> run;
  bool takes_source_mode;  // where the writer may set the bits
  const char* no_space;    // the answer on a full disk
};

const Op kOps[] = {
    {"write",
     [](const std::string&, const std::string& target) {
       auto r = db_write_file(target, kNew);
       return r.ok() ? std::string() : r.error();
     },
     false, "write file: No space left on device (os error 28)"},
    {"copy",
     [](const std::string& source, const std::string& target) {
       auto r = db_fs_copy(source, target);
       return r.ok() ? std::string() : r.error();
     },
     true, "copy: No space left on device (os error 28)"},
};
constexpr mode_t kSourceMode = 0644;  // the copy's source: its bits differ from every target's

// One situation of the table: a folder and the file in it, made as root.
struct Row {
  const char* name;
  const char* folder;
  uid_t folder_uid;
  gid_t folder_gid;
  mode_t folder_mode;
  uid_t file_uid;
  gid_t file_gid;
  mode_t file_mode;
  bool second_link;     // a hard link "other-name.txt" beside the file
  bool user_attribute;  // an extended attribute user.origin on the file
  bool in_place;        // written over the same inode rather than replaced by a new file
};

const Row kRows[] = {
    {"writable file in a read-only folder", "ro", 0, 0, 0555, 0, 0, 0666, false, false, true},
    {"colleague's file in a setgid folder", "shared", 0, kColleague, 02775, kColleague, kColleague, 0664, false,
     false, true},
    {"file with two hard links", "links", kWriter, kWriter, 0755, kWriter, kWriter, 0600, true, false, true},
    {"plain file", "plain", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, false, false},
    {"plain file with an extended attribute", "attr", kWriter, kWriter, 0755, kWriter, kWriter, 0600, false, true,
     false},
};

struct Scene {
  std::string folder, target, other;
  ino_t inode = 0;
};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

using dbtest::entries;

// Which content a file holds, in a word: a mismatch shows without pages of bytes.
std::string content_of(const std::string& path) {
  std::string got = dbtest::read_file(path);
  if (got == kNew) return "new";
  if (got == kOld) return "old";
  return "other (" + std::to_string(got.size()) + " bytes)";
}

std::string attribute(const std::string& path) {
  char buf[64];
  ssize_t n = ::getxattr(path.c_str(), "user.origin", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Makes the row's folder and file under `base`; nothing when the file system refuses a part.
std::optional<Scene> make_scene(const std::string& base, const Row& row) {
  Scene s;
  s.folder = base + "/" + row.folder;
  s.target = s.folder + "/notes.txt";
  if (::mkdir(s.folder.c_str(), 0700) != 0) return std::nullopt;
  dbtest::write_file(s.target, kOld);
  if (::chown(s.target.c_str(), row.file_uid, row.file_gid) != 0 || ::chmod(s.target.c_str(), row.file_mode) != 0)
    return std::nullopt;
  if (row.second_link) {
    s.other = s.folder + "/other-name.txt";
    if (::link(s.target.c_str(), s.other.c_str()) != 0) return std::nullopt;
  }
  if (row.user_attribute && ::setxattr(s.target.c_str(), "user.origin", "lab", 3, 0) != 0) return std::nullopt;
  if (::chown(s.folder.c_str(), row.folder_uid, row.folder_gid) != 0 || ::chmod(s.folder.c_str(), row.folder_mode) != 0)
    return std::nullopt;
  s.inode = stat_of(s.target).st_ino;
  return s;
}

// The shared folder of a test: reachable by the writer, with the copy's source beside the rows.
class KeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user and as a colleague";
    base = tmp.path();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    source = base + "/source.txt";
    dbtest::write_file(source, kNew);
    ASSERT_EQ(::chmod(source.c_str(), kSourceMode), 0);
  }

  dbtest::TempDir tmp;
  std::string base, source;
};

TEST_F(KeepTest, AnotherUsersSaveKeepsOwnerGroupLinksAndAttributes) {
  for (const auto& op : kOps) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(op.name) + ": " + row.name);
      const std::string base_of_case = base + "/" + op.name;
      fs::create_directories(base_of_case);
      ASSERT_EQ(::chmod(base_of_case.c_str(), 0755), 0);
      auto scene = make_scene(base_of_case, row);
      ASSERT_TRUE(scene);
      const auto before = entries(scene->folder);
      auto error = as_writer([&] { return op.run(source, scene->target); });
      if (!error) GTEST_SKIP() << "cannot switch to a second user here";
      EXPECT_EQ(*error, "");

      EXPECT_EQ(content_of(scene->target), "new");
      if (row.second_link) {
        EXPECT_EQ(content_of(scene->other), "new");
      }
      struct stat st = stat_of(scene->target);
      EXPECT_EQ(st.st_ino == scene->inode, row.in_place);
      EXPECT_EQ(st.st_uid, row.file_uid);
      EXPECT_EQ(st.st_gid, row.file_gid);
      // A copy gives its source's bits where the writer may set them: on the writer's own files.
      const bool own = row.file_uid == kWriter;
      EXPECT_EQ(st.st_mode & 07777, op.takes_source_mode && own ? kSourceMode : row.file_mode);
      if (row.user_attribute) {
        EXPECT_EQ(attribute(scene->target), "lab");
      }
      EXPECT_EQ(entries(scene->folder), before);  // no temporary file left behind
    }
  }
}

// Each row again on a small file system that is full: the in-place writes reserve the new
// length before they overwrite anything, the replacements fail in their temporary file, and
// so every name of the file keeps its old bytes.
TEST_F(KeepTest, AFullDiskKeepsTheOldBytesEverywhere) {
  // A mount namespace of this test process's own: the small file systems are seen by it and by
  // its writer children only, and go away with them.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  for (const auto& op : kOps) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(op.name) + ": " + row.name);
      const std::string disk = base + "/disk-" + op.name + "-" + row.folder;
      ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
      if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
      auto scene = make_scene(disk, row);
      ASSERT_TRUE(scene);
      {
        std::FILE* filler = std::fopen((disk + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string chunk(4096, 'f');
        while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
      }
      const auto before = entries(scene->folder);
      auto error = as_writer([&] { return op.run(source, scene->target); });
      if (!error) GTEST_SKIP() << "cannot switch to a second user here";
      EXPECT_EQ(*error, op.no_space);
      EXPECT_EQ(content_of(scene->target), "old");
      if (row.second_link) {
        EXPECT_EQ(content_of(scene->other), "old");
      }
      EXPECT_EQ(stat_of(scene->target).st_ino, scene->inode);
      EXPECT_EQ(entries(scene->folder), before);
      ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0);
    }
  }
}

}  // namespace
}  // namespace vemro::db
