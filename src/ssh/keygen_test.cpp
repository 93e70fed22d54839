#include "ssh/keygen.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <sstream>

#include "ssh/key_store.hpp"

namespace vemro::ssh {
namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

uint32_t get_u32(std::string_view& s) {
  uint32_t v = (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
               uint8_t(s[3]);
  s.remove_prefix(4);
  return v;
}
std::string get_string(std::string_view& s) {
  uint32_t n = get_u32(s);
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

TEST(Keygen, OpenSshTextLayout) {
  // RFC 8032's first test vector: a known seed gives a known public key.
  const uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                            0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                            0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const std::string pub = "\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda"
                          "\xa6\x23\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a";
  KeyPair kp = keypair_from_seed(seed, 0x01020304).value();

  std::string blob;
  blob += std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + pub;
  EXPECT_EQ(kp.public_openssh, "ssh-ed25519 " + b64::encode(blob) + " vemro-mobile");

  auto lines = lines_of(kp.private_openssh);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(kp.private_openssh.back(), '\n');
  EXPECT_EQ(kp.private_openssh.find("\n\n"), std::string::npos);
  std::string body;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 70u) << i;
    }
    EXPECT_LE(lines[i].size(), 70u);
    body += lines[i];
  }
  std::string file = b64::decode(body).value();
  std::string_view s = file;
  ASSERT_EQ(s.substr(0, 15), std::string_view("openssh-key-v1\0", 15));
  s.remove_prefix(15);
  EXPECT_EQ(get_string(s), "none");
  EXPECT_EQ(get_string(s), "none");
  EXPECT_EQ(get_string(s), "");
  EXPECT_EQ(get_u32(s), 1u);
  EXPECT_EQ(get_string(s), blob);
  std::string section = get_string(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(section.size() % 8, 0u);
  std::string_view p = section;
  EXPECT_EQ(get_u32(p), 0x01020304u);
  EXPECT_EQ(get_u32(p), 0x01020304u);
  EXPECT_EQ(get_string(p), "ssh-ed25519");
  EXPECT_EQ(get_string(p), pub);
  EXPECT_EQ(get_string(p), std::string(reinterpret_cast<const char*>(seed), 32) + pub);
  EXPECT_EQ(get_string(p), "vemro-mobile");
  for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(uint8_t(p[i]), i + 1);
}

TEST(Keygen, FreshKeysDifferAndLoadInLibssh) {
  KeyPair a = generate_keypair().value();
  KeyPair b = generate_keypair().value();
  EXPECT_NE(a.public_openssh, b.public_openssh);
  EXPECT_NE(a.private_openssh, b.private_openssh);

  ssh_key priv = nullptr, pub = nullptr, derived = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(a.private_openssh.c_str(), nullptr, nullptr, nullptr, &priv), SSH_OK);
  EXPECT_EQ(ssh_key_type(priv), SSH_KEYTYPE_ED25519);
  ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(priv, &derived), SSH_OK);
  std::string b64_field = a.public_openssh.substr(12, a.public_openssh.rfind(' ') - 12);
  ASSERT_EQ(ssh_pki_import_pubkey_base64(b64_field.c_str(), SSH_KEYTYPE_ED25519, &pub), SSH_OK);
  EXPECT_EQ(ssh_key_cmp(pub, derived, SSH_KEY_CMP_PUBLIC), 0);
  ssh_key_free(priv);
  ssh_key_free(pub);
  ssh_key_free(derived);
}

TEST(Keygen, CommandResultIsTheRecordInFieldOrder) {
  KeyPair kp{"ssh-ed25519 AAAA vemro-mobile", "-----BEGIN\n"};
  EXPECT_EQ(to_json_string(kp),
            "{\"public_openssh\":\"ssh-ed25519 AAAA vemro-mobile\",\"private_openssh\":\"-----BEGIN\\n\"}");
}

}  // namespace
}  // namespace vemro::ssh
