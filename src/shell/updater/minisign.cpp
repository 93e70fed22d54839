/*
 * Parses minisign public keys and signatures, each given as base64 of the whole minisign file, and
 * checks signatures with libsodium. Each parser decodes the outer base64, splits the text into
 * lines, checks the comment prefixes, then decodes the inner key or signature line and slices it
 * into algorithm, key id and key or signature bytes. verify takes both parsed values and checks
 * the key id, the file signature and then the global signature over signature plus trusted
 * comment. trusted_comment_field reads one tab-separated field from the comment, and
 * verify_minisign chains parsing and verification.
 */
#include "shell/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vemro::updater {

namespace {

// libsodium is initialised once per process; if sodium_init fails the exception leaves the
// once_flag unset, so the next call tries again.
void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// Standard base64 with padding; the whole text must decode.
bool base64_decode(std::string_view text, std::vector<uint8_t>& out) {
  sodium_once();
  // Every 4 base64 characters decode to at most 3 bytes, and 3 more are added for room, e.g. 8
  // characters give a 9-byte buffer.
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so callers must trim; decoding stops at the first character that
  // does not belong, and requiring end at the end of the text rejects any trailing text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

// The lines of a minisign file, without line ends; trailing empty lines dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The <= lets the piece after the last newline, or an empty text, become a line too.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // CRLF line ends lose their '\r', so files written with either ending give the same lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string key_id_text(const KeyId& id) {
  // The id as minisign itself prints it: one little-endian 64-bit number in upper-case hex
  // without leading zeros, so the text can be compared with what the signer saw.
  uint64_t v = 0;
  // Walks from the last byte to the first, so id[0] ends in the lowest bits: {0x01, 0, 0, 0, 0, 0,
  // 0, 0x0A} gives 0x0A00000000000001, printed "A00000000000001".
  for (size_t i = id.size(); i-- > 0;) v = (v << 8) | id[i];
  return fmt::format("{:X}", v);
}

Result<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_file) {
  std::vector<uint8_t> file;
  if (!base64_decode(text::trim(base64_file), file)) return Err("invalid public key: it is not valid base64");
  auto lines = file_lines(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  // A key file is exactly two lines; the untrusted comment's text is never used.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Err("invalid public key: it is not a minisign public-key file");
  std::vector<uint8_t> raw;
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key.
  if (!base64_decode(text::trim(lines[1]), raw) || raw.size() != 42)
    return Err("invalid public key: its key line is not a base64 minisign key");
  if (raw[0] != 'E' || raw[1] != 'd') return Err("invalid public key: unsupported key algorithm");
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

Result<MinisignSignature, std::string> parse_signature(std::string_view base64_file) {
  std::vector<uint8_t> file;
  if (!base64_decode(text::trim(base64_file), file)) return Err("invalid signature: it is not valid base64");
  auto lines = file_lines(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Err("invalid signature: it is not a minisign signature file");
  std::vector<uint8_t> raw;
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the Ed25519 signature.
  if (!base64_decode(text::trim(lines[1]), raw) || raw.size() != 74)
    return Err("invalid signature: its signature line is not a base64 minisign signature");
  MinisignSignature s;
  if (raw[0] == 'E' && raw[1] == 'd')
    s.prehashed = false;
  else if (raw[0] == 'E' && raw[1] == 'D')
    s.prehashed = true;
  else
    return Err("invalid signature: unsupported signature algorithm");
  std::memcpy(s.key_id.data(), raw.data() + 2, 8);
  std::memcpy(s.signature.data(), raw.data() + 10, 64);
  // Kept untrimmed, because the global signature covers exactly these bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // raw is reused; the global signature line holds only the 64 signature bytes.
  if (!base64_decode(text::trim(lines[3]), raw) || raw.size() != 64)
    return Err("invalid signature: its global signature line is not a base64 signature");
  std::memcpy(s.global_signature.data(), raw.data(), 64);
  return s;
}

Result<void, std::string> verify(std::string_view data, const MinisignSignature& sig, const MinisignPublicKey& key) {
  sodium_once();
  // Checked first only to give a readable error naming both ids; an equal id proves nothing, since
  // the Ed25519 checks below still decide.
  if (sig.key_id != key.key_id)
    return Err(fmt::format("the update was signed with another key (key id {}, expected {})", key_id_text(sig.key_id),
                           key_id_text(key.key_id)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    // The unkeyed 64-byte BLAKE2b of the whole data is what an "ED" signature signs.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return Err("signature verification failed: the file does not match its signature");
  // The global signature covers the 64 file-signature bytes followed by the trusted comment, so
  // neither can be swapped alone.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return Err("signature verification failed: the trusted comment does not match its global signature");
  return {};
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::optional<std::string> found;
  size_t start = 0;
  // The <= makes a trailing empty field after a final tab be looked at too, so the last field is
  // never skipped.
  while (start <= comment.size()) {
    size_t tab = comment.find('\t', start);
    std::string_view field = comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    // The size test keeps field[name.size()] in range and lets "file:" match with an empty value,
    // while "files:x" fails because its fifth character is 's'.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      // Two of them: which one the signer meant cannot be told, so neither counts.
      if (found) return std::nullopt;
      found = std::string(field.substr(name.size() + 1));
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return found;
}

std::optional<std::string> trusted_comment_file(std::string_view comment) {
  return trusted_comment_field(comment, "file");
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
  return trusted_comment_field(comment, "version");
}

// The key is parsed before the signature, so when both are bad the key's error is the one
// reported.
Result<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                          std::string_view pubkey_base64) {
  auto key = parse_public_key(pubkey_base64);
  if (!key.ok()) return Err(key.error());
  auto sig = parse_signature(signature_base64);
  if (!sig.ok()) return Err(sig.error());
  return verify(data, sig.value(), key.value());
}

}  // namespace vemro::updater
