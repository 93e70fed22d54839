/*
 * Tests ReleaseFile in a scratch folder. Both forms must keep the bytes written to them, take a
 * name with owner-only permissions, refuse to link over an existing name, append a copy of another
 * file, and leave the folder empty once destroyed. A second test checks the error texts for a
 * missing folder and for a plain file, and how temp_root reads $TMPDIR.
 */
#include "shell/updater/release_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/updater/updater_test_support.hpp"

namespace vemro::updater {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Lists the names in the folder, so the test can see that nothing is left.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  return out;
}

// Both forms hold what was written, can be given a name and copied, are readable by this user
// alone, and leave nothing in their folder once dropped.
TEST(ReleaseFile, BothFormsHoldNameCopyAndLeaveNothingBehind) {
  TempDir dir;
  // 3 << 20 is 3 MiB, larger than one 64 KiB fallback buffer. Bytes follow i * 13 % 251 (i = 20
  // gives 9), so a block copied to the wrong place shows up.
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 251);
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    {
      auto f = ReleaseFile::create(dir.path(), unnamed);
      ASSERT_TRUE(f.ok()) << f.error();
      EXPECT_EQ(f->named(), !unnamed);
      // Split at byte 1000, so the second append must start where the first ended.
      ASSERT_TRUE(f->append(bytes.substr(0, 1000)).ok());
      ASSERT_TRUE(f->append(bytes.substr(1000)).ok());
      EXPECT_EQ(f->size(), bytes.size());
      EXPECT_EQ(content_of(f.value()), bytes);
      if (unnamed) {
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
      }

      const std::string linked = dir.file("linked");
      ASSERT_TRUE(f->link_as(linked).ok());
      EXPECT_EQ(read_file(linked), bytes);
      struct stat st {};
      ASSERT_EQ(::stat(linked.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // link_as does not replace a name that already exists.
      auto again = f->link_as(linked);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error(), EEXIST);
      // Removed so that the final check can expect an empty folder.
      fs::remove(linked);

      auto copy = ReleaseFile::create(dir.path(), unnamed);
      ASSERT_TRUE(copy.ok()) << copy.error();
      // The prefix checks that the copy lands after the existing bytes, not at offset 0.
      ASSERT_TRUE(copy->append("head:").ok());
      ASSERT_TRUE(copy->append_copy_of(f.value()).ok());
      EXPECT_EQ(content_of(copy.value()), "head:" + bytes);
    }
    // Both files are dropped at the end of the block, and the named form's folders go with them.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
  }
}

TEST(ReleaseFile, FolderThatCannotTakeTheFile) {
  TempDir dir;
  // A missing folder gives an errno that does not fall back to the named form, so it shows up in
  // the file message.
  auto f = ReleaseFile::create(dir.file("missing"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "could not create a file in " + dir.file("missing") + ": No such file or directory (os error 2)");
  write_file(dir.file("plain"), "x");
  auto g = ReleaseFile::create(dir.file("plain"));
  ASSERT_FALSE(g.ok());
  // Only the prefix is compared for a plain file.
  EXPECT_TRUE(g.error().starts_with("could not create a file in " + dir.file("plain") + ": ")) << g.error();
  // Without a folder: $TMPDIR, else /tmp.
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(ReleaseFile::temp_root(), dir.path());
  ::setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(ReleaseFile::temp_root(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(ReleaseFile::temp_root(), "/tmp");
}

}  // namespace
}  // namespace vemro::updater
