// minisign public keys and signatures, as the release feed carries them: each the base64 text of
// the whole minisign file (comment lines included). Verification uses libsodium.
//
// A signature is "Ed" (over the file itself, the older form) or "ED" (over the file's 64-byte
// BLAKE2b hash). Both carry a trusted comment that a second, global signature covers together
// with the file signature, so the comment cannot be changed without the key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemro::updater {

using KeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const KeyId& id);

// Base64 of a minisign public-key file: an untrusted comment line, then the key line.
Result<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_file);

// Base64 of a minisign signature file: untrusted comment, signature, trusted comment, global
// signature.
Result<MinisignSignature, std::string> parse_signature(std::string_view base64_file);

// Checks, in this order: the signature's key id is the key's, the signature covers `data`, and
// the global signature covers the signature and its trusted comment.
Result<void, std::string> verify(std::string_view data, const MinisignSignature& sig, const MinisignPublicKey& key);

// The value of the field "{name}:" of a trusted comment, whose fields are separated by tabs as
// minisign writes them ("timestamp:1700000000\tfile:Vemro_1.5.0_amd64.AppImage\thashed"); none
// when it has no such field, and none when it has the field more than once (a comment that
// names two files or two versions binds the signature to neither).
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

// The file a trusted comment names: its "file:" field.
std::optional<std::string> trusted_comment_file(std::string_view comment);

// The release version a trusted comment names: its "version:" field, which the release maker adds
// ("timestamp:1700000000\tfile:Vemro_1.5.0_amd64.AppImage\tversion:1.5.0").
std::optional<std::string> trusted_comment_version(std::string_view comment);

// Parses both and verifies.
Result<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                          std::string_view pubkey_base64);

}  // namespace vemro::updater
