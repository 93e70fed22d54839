/*
 * Checks each connection's host key against a JSON pin file, pinning a key seen for the first time
 * and refusing one that differs from its pin. verify_host_key takes the process-wide mutex, reads
 * the file through load_detailed (which tells a missing file from a damaged one), and adds the
 * pins kept in memory after a failed save. A matching pin accepts; a differing one sets the shared
 * mismatch flag and refuses; an unknown host gets a new pin, after a damaged file is renamed aside
 * by set_aside, and the whole set is written back by save_pins.
 */
#include "ssh/pins.hpp"

#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vemro::ssh {

namespace fs = std::filesystem;

namespace {

// Guards every read-change-write of any pin file, and the pins kept only in memory.
std::mutex& pins_mutex() {
  static std::mutex m;
  return m;
}
// Pins that could not be written, per pin file: still checked until the process ends.
std::map<std::string, PinSet>& unsaved_pins() {
  static std::map<std::string, PinSet> m;
  return m;
}

// Missing means nothing exists at the path; Damaged is any entry that cannot be read as a JSON
// object of strings. Only Damaged leads to set_aside before a new pin is written.
enum class FileState { Missing, Good, Damaged };

struct Loaded {
  PinSet pins;
  FileState state = FileState::Missing;
};

Loaded load_detailed(const std::string& path) {
  Loaded out;
  std::error_code ec;
  // symlink_status, not status, so a link whose target is gone still counts as present, and then
  // as Damaged when it cannot be opened.
  if (!fs::exists(fs::symlink_status(path, ec))) return out;
  // Set before every early return below, so each read or parse failure reports Damaged.
  out.state = FileState::Damaged;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return out;
  std::string text = ss.str();
  if (!text::is_valid_utf8(text)) return out;
  auto parsed = parse_json(text, false);
  if (!parsed.ok() || !parsed.value().is_object()) return out;
  // Every value is checked before any is copied: one non-string value gives an empty set, never a
  // partial one.
  for (auto& [k, v] : parsed.value().items()) {
    if (!v.is_string()) return out;
  }
  for (auto& [k, v] : parsed.value().items()) out.pins[k] = v.get<std::string>();
  out.state = FileState::Good;
  return out;
}

std::string serialize(const PinSet& pins) {
  JsonWriter w(true);
  w.begin_object();
  for (const auto& [k, v] : pins) w.key(k).string(v);
  w.end_object();
  return w.take();
}

// Moves a damaged pin file out of the way so that the first new pin does not destroy it.
void set_aside(const std::string& path) {
  Timestamp t = now();
  // Whole seconds in the name; two set-asides within one second are told apart by the "-2", "-3"
  // suffixes of the loop below.
  t.nanos = 0;
  std::string base = path + ".damaged-" + format_rfc3339(t);
  std::string target = base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) == 0)
    log::error("[Vemro SSH] host-key pin store {} could not be read; moved it aside to {}", path, target);
  else
    log::error("[Vemro SSH] host-key pin store {} could not be read and could not be moved aside: {}", path,
               text::os_error(errno));
}

}  // namespace

std::string fingerprint_sha256(std::string_view key_blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, so the base64 text is 44 characters ending in one "="; trimmed to 43,
  // plus the 7 of "SHA256:", that is 50.
  EVP_Digest(key_blob.data(), key_blob.size(), digest, &len, EVP_sha256(), nullptr);
  std::string text = b64::encode(digest, len);
  while (!text.empty() && text.back() == '=') text.pop_back();  // OpenSSH writes it unpadded
  return "SHA256:" + text;
}

// Drops the Missing/Damaged distinction: both give an empty set.
PinSet load_pins(const std::string& path) { return load_detailed(path).pins; }

bool save_pins(const std::string& path, const PinSet& pins) {
  fs::path p(path);
  std::error_code ec;
  // A folder that cannot be made is not reported here; it shows up as the failure of replace_file.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::string body = serialize(pins);
  // Written beside the store and renamed over it, mode 0600: a failed write keeps every pin.
  fileio::ReplaceOptions opts;
  opts.exact_mode = 0600;
  auto r = fileio::replace_file(path, body, opts);
  if (!r.ok()) {
    log::warn("[Vemro SSH] could not persist host-key pin store: {}", r.error().message);
    return false;
  }
  return true;
}

bool MobileHandler::verify_host_key(std::string_view key_blob) const {
  // For example "box:2222": the same host on another port, or written another way, has a pin of
  // its own.
  const std::string pin_key = host + ":" + std::to_string(port);
  const std::string offered = fingerprint_sha256(key_blob);
  // Held across read, check and write, so two connections to new hosts cannot each read the file
  // and overwrite the other's pin.
  std::lock_guard<std::mutex> g(pins_mutex());
  Loaded loaded = load_detailed(pins_path);
  PinSet& memory = unsaved_pins()[pins_path];
  // emplace never replaces, so a pin in the file beats an unsaved one for the same key.
  for (const auto& [k, v] : memory) loaded.pins.emplace(k, v);  // the file wins where both have a pin
  auto it = loaded.pins.find(pin_key);
  if (it != loaded.pins.end()) {
    if (it->second == offered) return true;
    host_key_mismatch->store(true);
    log::error("[Vemro SSH] HOST KEY MISMATCH for {}: pinned {}, offered {} — refusing (possible MITM)", pin_key,
               it->second, offered);
    return false;
  }
  // Only when a new pin is about to be written; a matching or refused key leaves a damaged file in
  // place.
  if (loaded.state == FileState::Damaged) set_aside(pins_path);
  loaded.pins[pin_key] = offered;
  // The memory pins were merged into loaded.pins and so written with it; on failure only this pin
  // is added, since the earlier unsaved ones are kept already.
  if (save_pins(pins_path, loaded.pins))
    memory.clear();
  else
    memory[pin_key] = offered;
  log::info("[Vemro SSH] pinned new host key for {}: {}", pin_key, offered);
  return true;
}

}  // namespace vemro::ssh
