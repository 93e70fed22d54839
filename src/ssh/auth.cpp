#include "ssh/auth.hpp"

#include <libssh/libssh.h>

#include "core/text.hpp"
#include "ssh/key_file.hpp"
#include "ssh/key_store.hpp"

namespace vemro::ssh {

namespace {

std::string err(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown error";
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

bool looks_encrypted(std::string_view key_text) {
  if (key_text.find("ENCRYPTED") != std::string_view::npos) return true;  // PEM and PKCS#8 forms
  // OpenSSH's own format names its cipher right after the magic; "none" means not encrypted.
  auto b = key_text.find("-----BEGIN OPENSSH PRIVATE KEY-----");
  if (b == std::string_view::npos) return false;
  std::string body;
  for (char c : key_text.substr(b + 35)) {
    if (c == '-') break;
    if (c != '\n' && c != '\r' && c != ' ') body += c;
  }
  // "openssh-key-v1\0" + u32 length + cipher name: "none" encodes as AAAABG5vbmU after the magic.
  return body.size() > 30 && body.compare(20, 11, "AAAABG5vbmU") != 0;
}

// libssh gives no reason when a key cannot be read; say what can be told.
std::string key_failure(std::string_view key_text, bool has_passphrase) {
  if (looks_encrypted(key_text))
    return has_passphrase ? "wrong passphrase or unsupported key format"
                          : "the key is encrypted and no passphrase was given";
  return "not a private key in a supported format";
}

AuthOutcome failed(std::string message) {
  AuthOutcome o;
  o.kind = AuthOutcome::Failed;
  o.message = std::move(message);
  return o;
}

std::vector<OtpPrompt> read_prompts(ssh_session s) {
  std::vector<OtpPrompt> out;
  int n = ssh_userauth_kbdint_getnprompts(s);
  for (int i = 0; i < n; ++i) {
    char echo = 0;
    const char* p = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
    out.push_back({p ? p : "", echo != 0});
  }
  return out;
}

// A private key file is a regular file of at most 1 MiB; a link to one is followed.
constexpr KeyFileRead kUserKeyFile{uint64_t{1} << 20, true};

AuthOutcome public_key(ssh_session s, const std::string& user, const PublicKeyAuth& a) {
  const char* pass = a.passphrase && !a.passphrase->empty() ? a.passphrase->c_str() : nullptr;
  ssh_key key = nullptr;
  if (!blank(a.key_content)) {
    if (ssh_pki_import_privkey_base64(a.key_content->c_str(), pass, nullptr, nullptr, &key) != SSH_OK || !key)
      return failed("Could not parse selected private key: " + key_failure(*a.key_content, pass != nullptr));
  } else if (!blank(a.key_path)) {
    const std::string& path = *a.key_path;
    auto content = read_key_file(path, kUserKeyFile);
    if (!content.ok()) return failed("Could not load private key " + path + ": " + content.error().message);
    int rc = ssh_pki_import_privkey_base64(content->c_str(), pass, nullptr, nullptr, &key);
    std::string reason = rc == SSH_OK && key ? "" : key_failure(content.value(), pass != nullptr);
    wipe_string(content.value());
    if (!reason.empty()) return failed("Could not load private key " + path + ": " + reason);
  } else {
    return failed("Public-key authentication requires a key file");
  }
  int rc = ssh_userauth_publickey(s, user.c_str(), key);
  ssh_key_free(key);
  if (rc == SSH_AUTH_SUCCESS) return AuthOutcome{AuthOutcome::Authenticated, {}, {}, {}};
  if (rc == SSH_AUTH_ERROR) return failed("Public-key auth error: " + err(s));
  return failed("Public-key authentication rejected");
}

}  // namespace

AuthOutcome authenticate(ssh_session s, const std::string& username, const AuthConfig& auth) {
  if (auto* p = std::get_if<PasswordAuth>(&auth)) {
    int rc = ssh_userauth_password(s, username.c_str(), p->password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return AuthOutcome{AuthOutcome::Authenticated, {}, {}, {}};
    if (rc == SSH_AUTH_ERROR) return failed("Password auth error: " + err(s));
    return failed("Password authentication rejected");
  }
  if (auto* k = std::get_if<PublicKeyAuth>(&auth)) return public_key(s, username, *k);
  int rc = ssh_userauth_kbdint(s, username.c_str(), nullptr);
  switch (rc) {
    case SSH_AUTH_SUCCESS: return AuthOutcome{AuthOutcome::Authenticated, {}, {}, {}};
    case SSH_AUTH_INFO: {
      AuthOutcome o;
      o.kind = AuthOutcome::Challenge;
      const char* instr = ssh_userauth_kbdint_getinstruction(s);
      o.instructions = instr ? instr : "";
      o.prompts = read_prompts(s);
      return o;
    }
    case SSH_AUTH_ERROR: return failed("Keyboard-interactive auth error: " + err(s));
    default: return failed("Keyboard-interactive auth rejected");
  }
}

KbdintReply answer_kbdint(ssh_session s, const std::vector<std::string>& responses) {
  KbdintReply r;
  if (!s || transport_lost(s)) {
    r.kind = KbdintReply::Lost;
    return r;
  }
  int n = ssh_userauth_kbdint_getnprompts(s);
  for (int i = 0; i < n && i < static_cast<int>(responses.size()); ++i)
    ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), responses[static_cast<size_t>(i)].c_str());
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  switch (rc) {
    case SSH_AUTH_SUCCESS: r.kind = KbdintReply::Success; break;
    case SSH_AUTH_INFO: {
      r.kind = KbdintReply::Info;
      const char* instr = ssh_userauth_kbdint_getinstruction(s);
      r.instructions = instr ? instr : "";
      r.prompts = read_prompts(s);
      break;
    }
    case SSH_AUTH_ERROR:
      if (transport_lost(s)) {
        r.kind = KbdintReply::Lost;
      } else {
        r.kind = KbdintReply::Error;
        r.error = err(s);
      }
      break;
    default: r.kind = KbdintReply::Rejected; break;
  }
  return r;
}

}  // namespace vemro::ssh
