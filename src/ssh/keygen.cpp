#include "ssh/keygen.hpp"

#include <openssl/evp.h>

#include "ssh/key_store.hpp"

namespace vemro::ssh {

namespace {

// The SSH wire encoding (RFC 4251): big-endian lengths and counts.
void put_u32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char((v >> 16) & 0xff);
  out += char((v >> 8) & 0xff);
  out += char(v & 0xff);
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  out += s;
}

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr size_t kLineWidth = 70;  // OpenSSH's width for private-key bodies

}  // namespace

Result<KeyPair, std::string> keypair_from_seed(const uint8_t seed[32], uint32_t checkint) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  bool ok = pk && EVP_PKEY_get_raw_public_key(pk, pub, &pub_len) == 1 && pub_len == 32;
  EVP_PKEY_free(pk);
  if (!ok) return Err("could not encode public key: " + openssl_error("Ed25519 key derivation failed"));
  const std::string_view pub_view(reinterpret_cast<const char*>(pub), 32);

  std::string blob;
  put_string(blob, kKeyType);
  put_string(blob, pub_view);

  // openssh-key-v1, unencrypted: cipher and KDF "none", one key. The private section holds
  // the check number twice, the key (the 64-byte secret is seed then public key), the comment,
  // and padding 1, 2, 3, ... to the 8-byte block of the "none" cipher.
  std::string section;
  put_u32(section, checkint);
  put_u32(section, checkint);
  put_string(section, kKeyType);
  put_string(section, pub_view);
  std::string secret(reinterpret_cast<const char*>(seed), 32);
  secret += pub_view;
  put_string(section, secret);
  wipe_string(secret);
  put_string(section, kKeyComment);
  for (uint8_t pad = 1; section.size() % 8 != 0; ++pad) section += char(pad);

  std::string file("openssh-key-v1", 15);  // the magic includes its terminating NUL
  put_string(file, "none");
  put_string(file, "none");
  put_string(file, "");
  put_u32(file, 1);
  put_string(file, blob);
  put_string(file, section);
  wipe_string(section);

  std::string body = b64::encode(file);
  wipe_string(file);
  KeyPair kp;
  kp.private_openssh = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < body.size(); i += kLineWidth) {
    kp.private_openssh.append(body, i, kLineWidth);
    kp.private_openssh += '\n';
  }
  kp.private_openssh += "-----END OPENSSH PRIVATE KEY-----\n";
  wipe_string(body);
  kp.public_openssh = std::string(kKeyType) + " " + b64::encode(blob) + " " + kKeyComment;
  return kp;
}

Result<KeyPair, std::string> generate_keypair() {
  SecretBytes seed(32);
  uint32_t checkint = 0;
  if (auto r = os_random(seed.data(), seed.size()); !r.ok()) return Err("CSPRNG failure: " + r.error());
  if (auto r = os_random(&checkint, sizeof checkint); !r.ok()) return Err("CSPRNG failure: " + r.error());
  return keypair_from_seed(seed.data(), checkint);
}

command::CommandResult ssh_keygen_command(const command::Args&, command::CommandContext&) {
  auto kp = generate_keypair();
  if (!kp.ok()) return Err(std::move(kp).error());
  command::JsonText out = command::json_record(kp.value());
  wipe_string(kp->private_openssh);
  return out;
}

}  // namespace vemro::ssh
