/*
 * Tests minisign parsing and verification against signatures made by the test support's
 * MinisignKey. The fixture writes a known byte string to a file, signs it with one key and checks
 * that both signature forms verify and that the key id text matches what the key file prints. It
 * also checks that changed data, another key, a changed comment or damaged lines are refused with
 * the expected error, that repeated trusted-comment fields name nothing, and that a forged key id
 * does not help.
 */
#include "shell/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "shell/updater/updater_test_support.hpp"

namespace vemro::updater {
namespace {

using namespace test;

// key is the trusted key; other is a second key used to make signatures that must be refused.
class Minisign : public ::testing::Test {
 protected:
  TempDir dir;
  MinisignKey key{dir, "release"};
  MinisignKey other{dir, "other"};
  std::string file = dir.file("vemro.AppImage");
  // The length 33 keeps the NUL and the text after it, so verification must not stop at a NUL.
  std::string bytes = std::string("release bytes\0with a NUL and more", 33);

  void SetUp() override { write_file(file, bytes); }

  // The signature file with one line replaced, as base64.
  std::string with_line(const std::string& sig_b64, size_t index, const std::string& line) {
    // Decoded text is always shorter than its base64, so a buffer of the base64 length is large
    // enough.
    std::vector<uint8_t> raw(sig_b64.size());
    size_t len = 0;
    sodium_base642bin(raw.data(), raw.size(), sig_b64.data(), sig_b64.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    std::string text(reinterpret_cast<char*>(raw.data()), len);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    // A last line without a newline is kept, so the rebuilt file has as many lines as the
    // original.
    if (start < text.size()) lines.push_back(text.substr(start));
    // at() throws when the signature file has fewer lines than index, rather than writing out of
    // range.
    lines.at(index) = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return base64(out);
  }
};

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  // legacy true asks for an "Ed" signature, false for "ED"; prehashed must be the opposite of
  // legacy.
  for (bool legacy : {false, true}) {
    std::string sig = key.sign(file, legacy, "timestamp:1 file:vemro.AppImage");
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:vemro.AppImage");
    auto ok = verify_minisign(bytes, sig, key.pubkey_b64);
    EXPECT_TRUE(ok.ok()) << (legacy ? "Ed: " : "ED: ") << ok.error();
  }
}

TEST_F(Minisign, KeyIdIsWhatMinisignPrints) {
  auto k = parse_public_key(key.pubkey_b64);
  ASSERT_TRUE(k.ok()) << k.error();
  std::string pub = read_file(key.pub_file);
  // The public key file's comment line holds "minisign public key" followed by the id as minisign
  // printed it.
  EXPECT_NE(pub.find("minisign public key " + key_id_text(k->key_id)), std::string::npos) << pub;
  // minisign prints the id as one number: no zero before its first digit, as one key in
  // sixteen has.
  EXPECT_EQ(key_id_text(KeyId{0x01, 0, 0, 0, 0, 0, 0, 0x0A}), "A00000000000001");
  // Read little-endian the bytes make 0x0123456789ABCDEF, so the leading zero is dropped and 15
  // digits remain.
  EXPECT_EQ(key_id_text(KeyId{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}), "123456789ABCDEF");
}

TEST_F(Minisign, RefusesWhatTheKeyDidNotSign) {
  std::string sig = key.sign(file);
  std::string legacy_sig = key.sign(file, true);
  std::string tampered = bytes;
  // One flipped bit in byte 3 must be enough to fail both signature forms.
  tampered[3] ^= 1;

  // Each case must fail with an error starting with error_start; parse errors come before any
  // signature check.
  struct Case {
    const char* what;
    std::string data, sig, pub;
    std::string error_start;
  } cases[] = {
      {"tampered file (ED)", tampered, sig, key.pubkey_b64, "signature verification failed: the file does not match"},
      {"tampered file (Ed)", tampered, legacy_sig, key.pubkey_b64,
       "signature verification failed: the file does not match"},
      {"truncated file", bytes.substr(0, bytes.size() - 1), sig, key.pubkey_b64,
       "signature verification failed: the file does not match"},
      {"another key", bytes, other.sign(file), key.pubkey_b64, "the update was signed with another key (key id "},
      {"tampered trusted comment", bytes, with_line(sig, 2, "trusted comment: release 9.9.9"), key.pubkey_b64,
       "signature verification failed: the trusted comment does not match its global signature"},
      {"bad base64", bytes, "not*base64!", key.pubkey_b64, "invalid signature: it is not valid base64"},
      {"base64 of something else", bytes, base64("hello\n"), key.pubkey_b64,
       "invalid signature: it is not a minisign signature file"},
      {"bad signature line", bytes, with_line(sig, 1, "AAAA"), key.pubkey_b64,
       "invalid signature: its signature line is not a base64 minisign signature"},
      {"bad public key", bytes, sig, "@@", "invalid public key: it is not valid base64"},
  };
  // Every case goes through verify_minisign, so parsing of key and signature is part of what is
  // tested.
  for (const auto& c : cases) {
    auto r = verify_minisign(c.data, c.sig, c.pub);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
  }
}

// A trusted comment that names a file or a version twice binds the signature to neither of them,
// however validly it was signed: which of the two the signer meant cannot be told.
TEST_F(Minisign, RepeatedTrustedCommentFieldsNameNothing) {
  struct Case {
    std::string comment;
    std::optional<std::string> file, version;
  } cases[] = {
      {"timestamp:1\tfile:vemro.AppImage\tversion:1.5.0", "vemro.AppImage", "1.5.0"},
      {"timestamp:1\tfile:old.AppImage\tversion:1.5.0\tfile:vemro.AppImage", std::nullopt, "1.5.0"},
      {"timestamp:1\tfile:vemro.AppImage\tfile:vemro.AppImage\tversion:1.5.0", std::nullopt, "1.5.0"},
      {"timestamp:1\tversion:1.0.0\tfile:vemro.AppImage\tversion:1.5.0", "vemro.AppImage", std::nullopt},
      {"version:1.5.0\tversion:1.5.0\tfile:vemro.AppImage\tfile:x", std::nullopt, std::nullopt},
      // Fields that only begin with the name are other fields.
      {"timestamp:1\tfile:vemro.AppImage\tfiles:x\tversion:1.5.0\tversions:2", "vemro.AppImage", "1.5.0"},
  };
  for (const auto& c : cases) {
    // Signed as "ED" with the given comment, so each signature verifies and only the field lookup
    // decides the result.
    std::string sig = key.sign(file, false, c.comment);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed->trusted_comment, c.comment);
    EXPECT_TRUE(verify_minisign(bytes, sig, key.pubkey_b64).ok()) << c.comment;
    EXPECT_EQ(trusted_comment_file(parsed->trusted_comment), c.file) << c.comment;
    EXPECT_EQ(trusted_comment_version(parsed->trusted_comment), c.version) << c.comment;
  }
}

// A signature whose key id was changed to ours, but made by another key, still fails.
TEST_F(Minisign, ForgedKeyIdDoesNotHelp) {
  auto ours = parse_public_key(key.pubkey_b64);
  auto forged = parse_signature(other.sign(file));
  ASSERT_TRUE(ours.ok() && forged.ok());
  // Copying our key id past the id check leaves the Ed25519 check to refuse the signature made by
  // the other key.
  forged->key_id = ours->key_id;
  auto r = verify(bytes, forged.value(), ours.value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "signature verification failed: the file does not match its signature");
}

}  // namespace
}  // namespace vemro::updater
