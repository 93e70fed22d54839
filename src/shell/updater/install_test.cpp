/*
 * Tests how plan_install picks an install kind, and how install_update carries out each kind.
 * Every case builds its files in a TempDir and makes releases with release_file_of from the test
 * support header. The AppImage cases check that the new image replaces the old one by rename with
 * mode 0755, also when the release lies on another file system, and that nothing is left beside
 * it. The Debian cases put a script named pkexec first on PATH and check what install_update
 * passes to it and what it leaves behind.
 */
#include "shell/updater/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell/updater/updater_test_support.hpp"

namespace vemro::updater {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Keeps only the permission bits, setuid, setgid and sticky included; a path that cannot be
// stat'ed gives 0, which never equals an expected mode such as 0755.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(InstallPlan, ChosenFromThePackageKindAndTheImagePath) {
  TempDir dir;
  const std::string image = dir.file("Vemro.AppImage");
  write_file(image, "old");
  // A symlink to the image, so the plan built from it can be checked to name the resolved image
  // rather than the link.
  fs::create_symlink(image, dir.file("link.AppImage"));

  // A "deb" plan needs no $APPIMAGE, so a null environment value is passed.
  auto deb = plan_install("deb", nullptr);
  EXPECT_EQ(deb.kind, InstallKind::Deb);
  auto app = plan_install("appimage", image.c_str());
  EXPECT_EQ(app.kind, InstallKind::AppImage);
  EXPECT_EQ(app.appimage, image);
  // The image itself is replaced, not a link to it.
  EXPECT_EQ(plan_install("appimage", dir.file("link.AppImage").c_str()).appimage, fs::canonical(image).string());

  // env_set tells "unset" (null is passed) apart from "set", so appimage_env is only read when
  // env_set is true.
  struct Case {
    std::optional<std::string_view> kind;
    std::string appimage_env;
    bool env_set;
    const char* reason_part;
  } cases[] = {
      {"appimage", "", false, "$APPIMAGE is not set"},
      {"appimage", "Vemro.AppImage", true, "$APPIMAGE is not set to an absolute path"},
      {"appimage", dir.file("absent"), true, "is not a file"},
      {"appimage", dir.path(), true, "is not a file"},
      // Inherited from some other AppImage: not ours to replace.
      {std::nullopt, image, true, "it was not installed from a package"},
      {"rpm", "", false, "(package kind: rpm)"},
      {"nsis", "", false, "install the new release by hand"},
  };
  // Each unsupported plan must also make install_update fail with exactly the plan's reason, which
  // starts with the common sentence the user sees.
  for (const auto& c : cases) {
    auto plan = plan_install(c.kind, c.env_set ? c.appimage_env.c_str() : nullptr);
    EXPECT_EQ(plan.kind, InstallKind::Unsupported) << c.appimage_env;
    EXPECT_NE(plan.reason.find(c.reason_part), std::string::npos) << plan.reason;
    auto r = install_update(release_file_of("bytes"), plan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), plan.reason);
    EXPECT_TRUE(r.error().starts_with("the application cannot install the update itself")) << r.error();
  }
  // None of the refused installs touched the image.
  EXPECT_EQ(read_file(image), "old");
}

TEST(Install, AppImageIsReplacedAtomicallyAndExecutable) {
  TempDir dir;
  const std::string image = dir.file("Vemro.AppImage");
  write_file(image, "old image");
  ASSERT_EQ(::chmod(image.c_str(), 0700), 0);
  // A process still running the old image keeps reading the old file.
  int old_fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  // The length 14 keeps everything after the NUL (9 + 1 + 1 + 3 bytes); the literal is split after
  // the hex escape so that the escape does not absorb the letters after it.
  const std::string bytes = std::string("new image\0\x7f" "ELF", 14);
  auto r = install_update(release_file_of(bytes), plan_install("appimage", image.c_str()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(image), bytes);
  EXPECT_EQ(mode_of(image), 0755u);
  char buf[32] = {0};
  // The old file is 9 bytes long; buf starts zeroed, so std::string(buf) stops right after them.
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf), "old image");
  ::close(old_fd);
  // Nothing is left beside the image.
  std::vector<std::string> names;
  // Only the image may remain: no private folder and no temporary file beside it.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"Vemro.AppImage"}));
}

// A release downloaded onto another file system than the image's is copied beside the image
// (no link can cross), then renamed over it; nothing is left on either side.
TEST(Install, AppImageFromAnotherFileSystemIsCopied) {
  TempDir dir;
  struct stat here {}, shm {};
  // Skipped unless /dev/shm exists and lies on a different device from the TempDir, since only
  // then can no link cross between them.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string image = dir.file("Vemro.AppImage");
  write_file(image, "old image");
  // 3 MiB of bytes following i * 31 % 253, so a short or misordered copy would compare unequal.
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 253);
  {
    ReleaseFile release = release_file_of(bytes, "/dev/shm");
    // Checks the premise: linking the release beside the image fails with EXDEV, so install_update
    // has to copy it.
    auto linked = release.link_as(dir.file("probe"));
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), EXDEV);
    // The block ends the release's lifetime before the image is read and the folder is listed.
    auto r = install_update(release, plan_install("appimage", image.c_str()));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(read_file(image), bytes);
  EXPECT_EQ(mode_of(image), 0755u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"Vemro.AppImage"}));
}

TEST(Install, AppImageInAFolderWeCannotWriteFailsAndKeepsTheImage) {
  // As root the read-only folder below would still be writable, so the failure could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  TempDir dir;
  const std::string image = dir.file("Vemro.AppImage");
  write_file(image, "old image");
  ::chmod(dir.path().c_str(), 0555);
  auto r = install_update(release_file_of("new"), plan_install("appimage", image.c_str()));
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_FALSE(r.ok());
  // The error names the image and ends with the system's reason after ": ".
  EXPECT_TRUE(r.error().starts_with("could not write the new AppImage next to " + image + ": ")) << r.error();
  EXPECT_EQ(read_file(image), "old image");
}

// A stand-in pkexec first on PATH records its arguments and what it found at the package path.
class DebInstall : public ::testing::Test {
 protected:
  // record is a path prefix: the script writes record.args, record.mode, record.dirmode and
  // record.content.
  TempDir dir;
  std::string record = dir.file("record");
  // Saved so TearDown can put PATH back; "/usr/bin:/bin" is used when PATH is unset.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  void SetUp() override {
    // The script writes its arguments one per line, the modes of $3 (the package, after
    // "/usr/bin/dpkg" and "-i") and of its folder, and a copy of the package while it still
    // exists; it prints one line and exits with $VEMRO_TEST_PKEXEC_STATUS, or 0 when that is
    // unset.
    write_file(dir.file("bin/pkexec"),
               "#!/bin/sh\n"
               "r=\"$VEMRO_TEST_RECORD\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$r.args\"\n"
               "stat -c %a \"$3\" > \"$r.mode\"\n"
               "stat -c %a \"$(dirname \"$3\")\" > \"$r.dirmode\"\n"
               "cp \"$3\" \"$r.content\"\n"
               "echo 'dpkg: said something'\n"
               "exit \"${VEMRO_TEST_PKEXEC_STATUS:-0}\"\n");
    ASSERT_EQ(::chmod(dir.file("bin/pkexec").c_str(), 0755), 0);
    ::setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
    ::setenv("VEMRO_TEST_RECORD", record.c_str(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  // Puts back PATH and unsets the variables SetUp or a test set, so later tests see the usual
  // environment.
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("VEMRO_TEST_PKEXEC_STATUS");
    ::unsetenv("TMPDIR");
  }

  // Splits the record on newlines; a last piece without a newline would be dropped, but the script
  // ends every argument with one.
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string text = read_file(record + ".args");
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
  // Private folders still present under TMPDIR.
  size_t leftovers() {
    // Counts only entries named "vemro-update-…", so the record files and the bin folder are not
    // counted.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("vemro-update-")) ++n;
    return n;
  }
};

// The package must reach dpkg as vemro-update.deb inside a vemro-update-* folder under TMPDIR, at
// 0600 in a 0700 folder with the exact bytes, and that folder must be gone afterwards.
TEST_F(DebInstall, VerifiedPackageGoesToPkexecDpkg) {
  const std::string bytes = "!<arch>\ndebian-binary   ";
  auto r = install_update(release_file_of(bytes), plan_install("deb", nullptr));
  ASSERT_TRUE(r.ok()) << r.error();
  auto a = args();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], "/usr/bin/dpkg");
  EXPECT_EQ(a[1], "-i");
  EXPECT_TRUE(a[2].starts_with(dir.path() + "/vemro-update-")) << a[2];
  EXPECT_TRUE(a[2].ends_with("/vemro-update.deb")) << a[2];
  EXPECT_EQ(read_file(record + ".mode"), "600\n");
  EXPECT_EQ(read_file(record + ".dirmode"), "700\n");
  EXPECT_EQ(read_file(record + ".content"), bytes);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(DebInstall, RefusalOrFailureIsReportedWithItsOutput) {
  ::setenv("VEMRO_TEST_PKEXEC_STATUS", "126", 1);
  auto r = install_update(release_file_of("pkg"), plan_install("deb", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the package could not be installed (pkexec /usr/bin/dpkg -i ended with status 126): "
                       "dpkg: said something");
  EXPECT_EQ(leftovers(), 0u);

  ::setenv("PATH", dir.file("nowhere").c_str(), 1);
  r = install_update(release_file_of("pkg"), plan_install("deb", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not start pkexec: No such file or directory (os error 2)");
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace vemro::updater
