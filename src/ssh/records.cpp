/*
 * Reads the connection settings and OTP answers from JSON and writes the connect result.
 * read_machine walks an object's keys through JsonReader, taking host, port, username and, for
 * ConnectConfig, jump itself, and keeps every other key with its value in a Rest list; read_auth
 * then finds the login method in that list and reads only the keys the chosen variant knows. Error
 * texts follow fixed wordings ("missing field", "duplicate field", "invalid type") that the tests
 * compare exactly. nul_byte_field then looks for NUL bytes in the texts of a config and its jump
 * host.
 */
#include "ssh/records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/file_io.hpp"

namespace vemro {

namespace {

using ssh::AuthConfig;

// Must stay in AuthConfig's variant order: method_index returns a position here and read_auth
// switches on it.
constexpr std::array<std::string_view, 3> kMethods = {"password", "publickey", "keyboard-interactive"};

// The keys that a record does not know itself, in document order, offered to the login method.
using Rest = std::vector<std::pair<std::string, Json>>;

// Never returns, so text_of and method_index need no value after calling it.
[[noreturn]] void invalid_type(JsonReader& r, const Json& v, std::string_view expected) {
  r.fail("invalid type: " + JsonReader::describe(v) + ", expected " + std::string(expected));
}

std::string text_of(JsonReader& r, const Json& v) {
  if (!v.is_string()) invalid_type(r, v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> optional_text_of(JsonReader& r, const Json& v) {
  // A JSON null gives an absent value, the same as leaving the key out.
  if (v.is_null()) return std::nullopt;
  return text_of(r, v);
}

size_t method_index(JsonReader& r, const Json& v) {
  if (v.is_string()) {
    const auto& word = v.get_ref<const std::string&>();
    for (size_t i = 0; i < kMethods.size(); ++i)
      if (kMethods[i] == word) return i;
    r.fail(unknown_variant_text(word, kMethods));
  }
  // A non-negative signed integer is taken as well as an unsigned one; 1 picks "publickey", 3
  // fails as out of range, and -1 falls through to invalid_type.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    if (n < kMethods.size()) return static_cast<size_t>(n);
    r.fail("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < 3");
  }
  // Reached for booleans, floats, null, arrays, objects and negative integers, e.g. "invalid type:
  // boolean `true`, expected variant identifier".
  invalid_type(r, v, "variant identifier");
}

// The login method from the keys left over by its record. The method is found first (its
// errors win), then the chosen variant reads the other keys in document order.
AuthConfig read_auth(JsonReader& r, const Rest& rest) {
  std::optional<size_t> method;
  // The whole list is scanned, so a second "method" anywhere fails as a duplicate before any
  // variant key is read.
  for (const auto& [k, v] : rest) {
    if (k != "method") continue;
    if (method) r.fail("duplicate field `method`");
    method = method_index(r, v);
  }
  if (!method) r.fail("missing field `method`");
  switch (*method) {
    case 0: {
      std::optional<std::string> password;
      for (const auto& [k, v] : rest) {
        if (k != "password") continue;
        if (password) r.fail("duplicate field `password`");
        password = text_of(r, v);
      }
      if (!password) r.fail("missing field `password`");
      return ssh::PasswordAuth{std::move(*password)};
    }
    case 1: {
      ssh::PublicKeyAuth a;
      // Indexed as key_path 0, key_content 1, passphrase 2; a repeat fails even when the first
      // value was null.
      bool seen[3] = {false, false, false};
      for (const auto& [k, v] : rest) {
        int idx = k == "key_path" ? 0 : k == "key_content" ? 1 : k == "passphrase" ? 2 : -1;
        if (idx < 0) continue;
        if (seen[idx]) r.fail("duplicate field `" + k + "`");
        seen[idx] = true;
        auto val = optional_text_of(r, v);
        (idx == 0 ? a.key_path : idx == 1 ? a.key_content : a.passphrase) = std::move(val);
      }
      return a;
    }
    // Keyboard-interactive reads no keys, so a "password" beside it is ignored.
    default:
      return ssh::KeyboardInteractiveAuth{};
  }
}

// Reads the common keys of ConnectConfig and JumpConfig; `jump` is null for a JumpConfig,
// whose own "jump" key is then left to the login method (which ignores it).
template <class Record>
void read_machine(JsonReader& r, std::string_view record_name, Record& out, std::optional<ssh::JumpConfig>* jump) {
  r.begin_object("struct " + std::string(record_name));
  // Only the known keys are tracked; a repeated unknown key lands twice in rest, where read_auth
  // ignores it unless the variant knows it.
  bool seen_host = false, seen_port = false, seen_user = false, seen_jump = false;
  Rest rest;
  std::string key;
  auto once = [&](bool& seen, const std::string& k) {
    if (seen) r.fail_at_key("duplicate field `" + k + "`");
    seen = true;
  };
  while (r.next_key(key)) {
    if (key == "host") {
      once(seen_host, key);
      out.host = r.read_string();
    } else if (key == "port") {
      once(seen_port, key);
      // The reader's bound of 65535 keeps the cast from cutting the value; 70000 fails as
      // "expected u16".
      out.port = static_cast<uint16_t>(r.read_unsigned(65535, "u16"));
    } else if (key == "username") {
      once(seen_user, key);
      out.username = r.read_string();
    } else if (jump && key == "jump") {
      once(seen_jump, key);
      // An explicit null leaves no jump host, the same as no key.
      if (r.take_null()) {
        jump->reset();
      } else {
        ssh::JumpConfig j;
        JsonCodec<ssh::JumpConfig>::read(r, j);
        *jump = std::move(j);
      }
    } else {
      // The value is read whole so that next_key can go on to the following key.
      rest.emplace_back(key, r.read_value());
    }
  }
  // Port is optional and keeps its default of 22; host is checked before username, so with both
  // missing the message names host.
  if (!seen_host) detail::missing_field(r, "host");
  if (!seen_user) detail::missing_field(r, "username");
  // Read last, since "method" may come after the keys its variant needs.
  out.auth = read_auth(r, rest);
}

}  // namespace

void JsonCodec<ssh::ConnectConfig>::read(JsonReader& r, ssh::ConnectConfig& out) {
  read_machine(r, "ConnectConfig", out, &out.jump);
}

void JsonCodec<ssh::JumpConfig>::read(JsonReader& r, ssh::JumpConfig& out) {
  read_machine(r, "JumpConfig", out, nullptr);
}

void JsonCodec<ssh::OtpSubmission>::read(JsonReader& r, ssh::OtpSubmission& out) {
  // The array form takes exactly two elements in order: pending_id, then the answers.
  if (r.peek_kind() == JsonReader::Kind::Array) {
    r.begin_array("struct OtpSubmission");
    size_t n = 0;
    for (; n < 2; ++n) {
      // Too few: the count reached, e.g. 1 for ["p"], goes into the message.
      if (!r.next_element()) detail::invalid_record_length(r, n, "OtpSubmission", 2);
      if (n == 0)
        out.pending_id = r.read_string();
      else
        JsonCodec<std::vector<std::string>>::read(r, out.responses);
    }
    size_t total = n;
    // Extra elements are skipped but counted, so ["p",[],3] reports length 3.
    while (r.next_element()) {
      r.skip_value();
      ++total;
    }
    if (total != 2) r.fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
    return;
  }
  // The callback gets the index of the field whose key was met; ObjectOnly because the array form
  // was handled above.
  static constexpr FieldDesc kFields[] = {{"pending_id"}, {"responses"}};
  read_record(
      r, "OtpSubmission", kFields,
      [&](size_t i) {
        if (i == 0)
          out.pending_id = r.read_string();
        else
          JsonCodec<std::vector<std::string>>::read(r, out.responses);
      },
      RecordForms::ObjectOnly);
}

void JsonCodec<ssh::OtpPrompt>::write(JsonWriter& w, const ssh::OtpPrompt& v) {
  w.begin_object().field("prompt", v.prompt).field("echo", v.echo).end_object();
}

void JsonCodec<ssh::ConnectResult>::write(JsonWriter& w, const ssh::ConnectResult& v) {
  w.begin_object();
  w.field("connected", v.connected).field("session_id", v.session_id).field("needs_otp", v.needs_otp);
  w.field("message", v.message);
  // The first four keys are always written, in this order; the three below only when not empty.
  if (!v.pending_id.empty()) w.field("pending_id", v.pending_id);
  if (!v.prompts.empty()) w.field("prompts", v.prompts);
  if (!v.instructions.empty()) w.field("instructions", v.instructions);
  w.end_object();
}

}  // namespace vemro

namespace vemro::ssh {

namespace {

// The first text of one machine's settings holding a NUL byte, its name after `prefix`.
std::optional<std::string> nul_in_machine(std::string_view prefix, const std::string& host, const std::string& username,
                                          const AuthConfig& auth) {
  std::string_view password, key_path, key_content, passphrase;
  if (auto* p = std::get_if<PasswordAuth>(&auth)) password = p->password;
  if (auto* k = std::get_if<PublicKeyAuth>(&auth)) {
    if (k->key_path) key_path = *k->key_path;
    if (k->key_content) key_content = *k->key_content;
    if (k->passphrase) passphrase = *k->passphrase;
  }
  // The list order decides which field is named when several hold a NUL: host first, passphrase
  // last. Fields the method lacks stay empty views.
  auto bad = fileio::nul_byte_error({{"host", host},
                                     {"username", username},
                                     {"password", password},
                                     {"key_path", key_path},
                                     {"key_content", key_content},
                                     {"passphrase", passphrase}});
  // For the jump host this gives e.g. "jump.key_path contains a NUL byte".
  if (bad) bad->insert(0, prefix);
  return bad;
}

}  // namespace

std::optional<std::string> nul_byte_field(const ConnectConfig& c) {
  // The target's texts are checked before the jump host's.
  if (auto bad = nul_in_machine("", c.host, c.username, c.auth)) return bad;
  if (c.jump) return nul_in_machine("jump.", c.jump->host, c.jump->username, c.jump->auth);
  return std::nullopt;
}

}  // namespace vemro::ssh
