// Ed25519 key pairs for cluster logins, as OpenSSH public-key and private-key texts.
#pragma once

#include <cstdint>
#include <string>

#include "command/invoke.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace vemro::command {
class Args;
struct CommandContext;
}  // namespace vemro::command

namespace vemro::ssh {

inline constexpr const char* kKeyComment = "vemro-mobile";

struct KeyPair {
  std::string public_openssh;   // "ssh-ed25519 <base64> vemro-mobile"
  std::string private_openssh;  // unencrypted OpenSSH private-key text, 70-character lines
};

// A new key pair from 32 bytes of the operating system's random source.
Result<KeyPair, std::string> generate_keypair();

// The texts of the key whose Ed25519 seed is given (checkint: the private section's check
// number, random in generate_keypair).
Result<KeyPair, std::string> keypair_from_seed(const uint8_t seed[32], uint32_t checkint);

// The command: a KeyPair record, or the failure text.
command::CommandResult ssh_keygen_command(const command::Args& args, command::CommandContext& ctx);

}  // namespace vemro::ssh

namespace vemro {
template <>
struct JsonCodec<ssh::KeyPair> {
  static void write(JsonWriter& w, const ssh::KeyPair& k) {
    w.begin_object();
    w.field("public_openssh", k.public_openssh).field("private_openssh", k.private_openssh);
    w.end_object();
  }
};
}  // namespace vemro
