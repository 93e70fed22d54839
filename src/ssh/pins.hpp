// Host-key pins: the file "ssh_known_hosts.json" in the application-data folder maps
// "host:port" (the host text as the user wrote it) to the OpenSSH SHA-256 fingerprint of the
// key that host offered first. Every connection's host key is checked against it right after
// the key exchange and before any login; a key seen for the first time is pinned, a different
// key for a pinned host is refused.
//
// The file is read, changed and written under one process-wide lock, written through a
// temporary file of mode 0600 that is renamed into place. A file that exists but cannot be read
// or parsed counts as empty, but it is moved aside ("...damaged-<UTC time>") before the first
// new pin is written, so earlier pins can be recovered by hand. A pin that could not be saved is
// still checked in memory for the rest of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vemro::ssh {

using PinSet = std::unordered_map<std::string, std::string>;

inline constexpr const char* kPinFileName = "ssh_known_hosts.json";

// "SHA256:" and the unpadded standard base64 of the SHA-256 digest of a public-key blob (the
// key in SSH wire encoding): 50 characters, as OpenSSH prints it.
std::string fingerprint_sha256(std::string_view key_blob);

// The pins in the file, or an empty set when it is missing, unreadable or not a JSON object of
// strings with nothing but white space after it. A repeated key keeps its last value.
PinSet load_pins(const std::string& path);

// Writes the whole set (pretty JSON, two-blank indent), creating missing folders. Failures are
// logged at warn level and reported as false.
bool save_pins(const std::string& path, const PinSet& pins);

// The host-key check of one connection.
struct MobileHandler {
  std::string host;
  uint16_t port = 22;
  std::string pins_path;
  // Set when the offered key differs from the pinned one; the connecting command keeps a second
  // reference to tell a refused key from other connect failures.
  std::shared_ptr<std::atomic<bool>> host_key_mismatch = std::make_shared<std::atomic<bool>>(false);

  // True to accept the server whose host key blob is given.
  bool verify_host_key(std::string_view key_blob) const;
};

}  // namespace vemro::ssh
