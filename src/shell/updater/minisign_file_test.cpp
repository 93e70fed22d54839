#include "shell/updater/minisign_file.hpp"

#include <gtest/gtest.h>

#include "shell/updater/updater_test_support.hpp"

namespace vemro::updater {
namespace {

using namespace test;

// Verifying a file from its descriptor agrees with verifying its bytes, for both signature
// forms, over a file of several read pieces, an empty one and a changed one.
TEST(MinisignFile, AgreesWithTheInMemoryCheck) {
  TempDir dir;
  MinisignKey key(dir, "release"), other(dir, "other");
  auto pub = parse_public_key(key.pubkey_b64);
  ASSERT_TRUE(pub.ok()) << pub.error();
  std::string big((3 << 20) + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  for (const std::string& bytes : {big, std::string()}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes.size()) + (legacy ? " Ed" : " ED"));
      const std::string path = dir.file("r");
      write_file(path, bytes);
      auto sig = parse_signature(key.sign_release(path, "1.5.0", legacy));
      auto foreign = parse_signature(other.sign_release(path, "1.5.0", legacy));
      ASSERT_TRUE(sig.ok() && foreign.ok());
      EXPECT_EQ(sig->prehashed, !legacy);

      ReleaseFile file = release_file_of(bytes);
      auto r = verify_file(file.fd(), file.size(), sig.value(), pub.value());
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(verify(bytes, sig.value(), pub.value()).ok());
      auto f = verify_file(file.fd(), file.size(), foreign.value(), pub.value());
      ASSERT_FALSE(f.ok());
      EXPECT_TRUE(f.error().starts_with("the update was signed with another key")) << f.error();

      ReleaseFile changed = release_file_of(bytes + "!");
      auto c = verify_file(changed.fd(), changed.size(), sig.value(), pub.value());
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error(), "signature verification failed: the file does not match its signature");
      // A file shorter than it was said to be cannot be read in full.
      if (!bytes.empty() && !legacy) {
        auto s = verify_file(file.fd(), file.size() + 10, sig.value(), pub.value());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "could not read the download: it became shorter");
      }
    }
  }
}

}  // namespace
}  // namespace vemro::updater
