// The records that cross the command boundary of the remote-session commands: the connection
// settings of `ssh_connect` (ConnectConfig with its JumpConfig and the flattened AuthConfig),
// the answers of `ssh_submit_otp` (OtpSubmission), and their one result (ConnectResult).
//
// The login method's keys sit in the same object as the record that holds them; "method"
// picks the variant (as a word or as its index 0, 1, 2) and keys that the variant does not
// know are ignored. Secrets (password, key text, passphrase, answers) are kept as sent and
// never appear in a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace vemro::ssh {

struct PasswordAuth {
  std::string password;
};
struct PublicKeyAuth {
  std::optional<std::string> key_path;
  std::optional<std::string> key_content;
  std::optional<std::string> passphrase;
};
struct KeyboardInteractiveAuth {};

// In variant order: "password" (0), "publickey" (1), "keyboard-interactive" (2).
using AuthConfig = std::variant<PasswordAuth, PublicKeyAuth, KeyboardInteractiveAuth>;

// One machine to log in to: the jump host, or (as kept by a pending jump-host login) the target.
struct JumpConfig {
  std::string host;
  uint16_t port = 22;
  std::string username;
  AuthConfig auth;
};

struct ConnectConfig {
  std::string host;
  uint16_t port = 22;
  std::string username;
  std::optional<JumpConfig> jump;
  AuthConfig auth;
};

// The refusal text for the first text of the settings (the jump host's included) that holds a
// NUL byte, which the resolver, libssh or the server would see cut short: "host contains a NUL
// byte", "jump.key_path contains a NUL byte". Nothing when every text is clean.
std::optional<std::string> nul_byte_field(const ConnectConfig& config);

struct OtpSubmission {
  std::string pending_id;
  std::vector<std::string> responses;
};

struct OtpPrompt {
  std::string prompt;
  bool echo = false;
};

// Empty texts and lists are left out of the JSON (pending_id, prompts, instructions).
struct ConnectResult {
  bool connected = false;
  std::string session_id;
  bool needs_otp = false;
  std::string message;
  std::string pending_id;
  std::vector<OtpPrompt> prompts;
  std::string instructions;

  static ConnectResult failed(std::string message) {
    ConnectResult r;
    r.message = std::move(message);
    return r;
  }
  static ConnectResult session(std::string id) {
    ConnectResult r;
    r.connected = true;
    r.session_id = std::move(id);
    return r;
  }
  static ConnectResult challenge(std::string pending_id, std::vector<OtpPrompt> prompts, std::string instructions) {
    ConnectResult r;
    r.needs_otp = true;
    r.pending_id = std::move(pending_id);
    r.prompts = std::move(prompts);
    r.instructions = std::move(instructions);
    return r;
  }
};

}  // namespace vemro::ssh

namespace vemro {

template <>
struct JsonCodec<ssh::ConnectConfig> {
  static void read(JsonReader& r, ssh::ConnectConfig& out);
};
template <>
struct JsonCodec<ssh::JumpConfig> {
  static void read(JsonReader& r, ssh::JumpConfig& out);
};
template <>
struct JsonCodec<ssh::OtpSubmission> {
  static void read(JsonReader& r, ssh::OtpSubmission& out);
};
template <>
struct JsonCodec<ssh::OtpPrompt> {
  static void write(JsonWriter& w, const ssh::OtpPrompt& v);
};
template <>
struct JsonCodec<ssh::ConnectResult> {
  static void write(JsonWriter& w, const ssh::ConnectResult& v);
};

}  // namespace vemro
