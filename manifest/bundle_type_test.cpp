/*
 * Tests the mapping from package-kind marker to bundle kind, and checks that the marker is read
 * from the executable's own section at run time. The last test copies this test binary with
 * objcopy, replacing the marker section. It then reruns the copy limited to the reporting test,
 * telling the child through environment variables what to expect.
 */
#include "manifest/bundle_type.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "db_test_support.hpp"

namespace vemro::manifest {
namespace {

TEST(BundleType, MarkerTable) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"DEB", "deb"},       {"RPM", "rpm"},       {"APP", "appimage"}, {"MSI", "msi"},
      {"NSS", "nsis"},      {"deb", std::nullopt}, {"DE", std::nullopt}, {"DEBS", std::nullopt},
      {"", std::nullopt},   {"EXE", std::nullopt}, {"DMG", std::nullopt},
  };
  for (const auto& [marker, kind] : cases) EXPECT_EQ(bundle_type_for_marker(marker), kind) << marker;
}

TEST(BundleType, ReportsTheMarkerOfThisExecutable) {
  EXPECT_EQ(bundle_type(), bundle_type_for_marker(package_kind_marker()));
  // A packaging step run on this test binary sets the marker; the child checks what it reads.
  if (const char* want = std::getenv("VEMRO_TEST_EXPECT_MARKER")) {
    EXPECT_EQ(package_kind_marker(), want);
    const char* kind = std::getenv("VEMRO_TEST_EXPECT_KIND");
    // An unset or empty expected kind stands for no kind, as for "XYZ", "DEBS" or an all-NUL
    // section.
    EXPECT_EQ(bundle_type(), kind && *kind ? std::optional<std::string_view>(kind) : std::nullopt);
  }
}

// The packaging step rewrites the section of a built executable; the program then reports the
// new kind without being rebuilt.
TEST(BundleType, PackagingRewritesTheSectionOfABuiltExecutable) {
  // The child runs only the reporting test; this guard also keeps it from recursing if it ran this
  // one.
  if (std::getenv("VEMRO_TEST_EXPECT_MARKER")) GTEST_SKIP() << "inside the rewritten copy";
  dbtest::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::pair<std::string, const char*> cases[] = {
      {std::string("DEB\0", 4), "deb"}, {std::string("APP\0", 4), "appimage"}, {std::string("XYZ\0", 4), ""},
      {std::string("DEBS", 4), ""},     {std::string("\0\0\0\0", 4), ""},
  };
  for (const auto& [bytes, kind] : cases) {
    // The marker is the bytes before the first NUL: "DEB\0" gives "DEB". "DEBS" has no NUL and
    // stays four letters, which maps to no kind.
    std::string marker = bytes.substr(0, bytes.find('\0'));
    dbtest::write_file(dir.file("marker"), bytes);
    std::string copy = dir.file("packaged");
    auto r = dbtest::run_process(
        {"/usr/bin/objcopy", "--update-section", std::string(kPackageKindSection) + "=" + dir.file("marker"), self, copy});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    dbtest::ProcOptions opt;
    opt.env = {{"VEMRO_TEST_EXPECT_MARKER", marker}, {"VEMRO_TEST_EXPECT_KIND", kind}};
    auto run = dbtest::run_process({copy, "--gtest_filter=BundleType.ReportsTheMarkerOfThisExecutable"}, opt);
    EXPECT_EQ(run.exit_code, 0) << marker << "\n" << run.out << run.err;
    // Exit code 0 also follows when the filter matches nothing, so the pass line proves the child
    // ran the one test.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace vemro::manifest
