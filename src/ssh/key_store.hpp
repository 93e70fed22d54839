// Stored private keys: one encrypted key-envelope file per endpoint under the application-data
// folder, and the small base64 codec the envelopes use.
//
// A file holds {"v":1,"nonce_b64":..,"ct_b64":..,"dek_b64":..}: AES-256-GCM over the key text.
// `dek_b64` is 32 random bytes per file. It serves as the salt from which the AES key is derived
// (HKDF-SHA256) out of a key-encryption key kept outside the file: in the desktop keyring, or,
// where no keyring is reachable, in `ssh_keys.kek` beside the `ssh_keys` folder. Files written
// before the key-encryption key existed used `dek_b64` itself as the AES key; they still load.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/result.hpp"

namespace vemro::command {
class AppHandle;
class Args;
struct CommandContext;
class Resolver;
}  // namespace vemro::command

namespace vemro::ssh {


// ---------------------------------------------------------------- secrets in memory

// Bytes that are wiped when they go away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  SecretBytes(const void* data, size_t n);
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(SecretBytes o) noexcept {
    wipe();
    b_ = std::move(o.b_);
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }
  bool operator==(const SecretBytes& o) const { return b_ == o.b_; }

 private:
  void wipe();
  std::vector<uint8_t> b_;
};

// Fills buf from the operating system's random source, or gives its error text.
Result<void, std::string> os_random(void* buf, size_t n);
// Overwrites a text that held a secret, then empties it.
void wipe_string(std::string& s);
// OpenSSL's text for its latest error (and clears the queue), or `fallback` when none is queued.
std::string openssl_error(std::string_view fallback);

// ---------------------------------------------------------------- key-encryption keys

inline constexpr size_t kKekBytes = 32;

// Why a place that may keep the key-encryption key gave none.
struct KekFailure {
  std::string message;
  // The place did not answer in time. It may hold a key all the same, so no new key is made in
  // another place meanwhile: there would then be two, each sealing some files.
  bool no_answer = false;
};
template <class T>
using KekResult = Result<T, KekFailure>;

// One place where the key-encryption key may be kept.
class KekProvider {
 public:
  virtual ~KekProvider() = default;
  // A short name for messages ("keyring", "file").
  virtual std::string_view name() const = 0;
  // The key kept here, nothing when none exists, or why the place cannot be reached.
  virtual KekResult<std::optional<SecretBytes>> find() = 0;
  // Keeps `key` here as the key-encryption key. When another one appeared here meanwhile, that
  // one is given back instead and `key` is dropped. A failure when the place is unreachable.
  virtual KekResult<SecretBytes> create(const SecretBytes& key) = 0;
};

// How long a call of the desktop keyring may go unanswered before it fails.
inline constexpr std::chrono::milliseconds kKeyringTimeout{5000};

// The desktop keyring through libsecret (Secret Service): one item of its own schema in the
// default collection. Its calls are made one at a time by a thread of its own; the caller waits
// for the answer up to `timeout` (holding no lock) and then fails with KekFailure::no_answer,
// the call being cancelled. Calls that wait for an unlock prompt fail the same way then.
std::shared_ptr<KekProvider> keyring_kek_provider(std::chrono::milliseconds timeout = kKeyringTimeout);

// A file of 32 raw bytes, created exclusively with mode 0600 (never replaced once present), and
// read only when it is a regular file of its own (never through a link).
class FileKekProvider : public KekProvider {
 public:
  explicit FileKekProvider(std::string path) : path_(std::move(path)) {}
  std::string_view name() const override { return "file"; }
  KekResult<std::optional<SecretBytes>> find() override;
  KekResult<SecretBytes> create(const SecretBytes& key) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A key held in memory (tests, and callers that bring their own key). `reachable` false makes
// every call fail as an unreachable keyring would; `answering` false as a silent one would.
class MemoryKekProvider : public KekProvider {
 public:
  explicit MemoryKekProvider(std::string name = "memory") : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  KekResult<std::optional<SecretBytes>> find() override;
  KekResult<SecretBytes> create(const SecretBytes& key) override;
  void set_reachable(bool r);
  void set_answering(bool a);
  std::optional<SecretBytes> key() const;

 private:
  std::optional<KekFailure> failure() const;
  std::string name_;
  mutable std::mutex m_;
  std::optional<SecretBytes> key_;
  bool reachable_ = true;
  bool answering_ = true;
};

using KekProviders = std::vector<std::shared_ptr<KekProvider>>;

// The places the application uses, in the order they are tried: the keyring, then
// `ssh_keys.kek` in the application-data folder.
KekProviders default_kek_providers(const std::string& app_data_dir);

// ---------------------------------------------------------------- the store

// The file of an endpoint: {app_data_dir}/ssh_keys/{mapped key}.json, where every character
// but ASCII letters, digits and '-' becomes one '_'. A key whose file name would take more than
// kMaxKeyFileName bytes is refused, its error quoting it by its first characters.
inline constexpr size_t kMaxKeyFileName = 255;  // NAME_MAX of the file systems in use
std::string map_endpoint_key(std::string_view endpoint_key);
Result<std::string, std::string> stored_key_path_in(const std::string& app_data_dir, std::string_view endpoint_key);
Result<std::string, std::string> stored_key_path(const command::AppHandle& app, std::string_view endpoint_key);

// The most bytes of key text a stored key holds, and of a key file that is read back (an
// envelope of the largest key text, with room to spare).
inline constexpr size_t kMaxStoredKeyText = size_t{1} << 20;
inline constexpr uint64_t kMaxKeyEnvelopeBytes = uint64_t{4} << 20;

// Encrypts and writes `private_openssh` for the endpoint (temporary file, mode 0600, renamed).
// A text of more than kMaxStoredKeyText bytes is refused before anything is written.
Result<void, std::string> store_key(const std::string& app_data_dir, std::string_view endpoint_key,
                                    std::string_view private_openssh, const KekProviders& keks);
// The stored text, nothing when no file exists for the endpoint, or the failure text. The file
// is read only when it is a regular file of at most kMaxKeyEnvelopeBytes, never through a link.
Result<std::optional<std::string>, std::string> load_key(const std::string& app_data_dir,
                                                         std::string_view endpoint_key, const KekProviders& keks);

// The commands. Both read their arguments at once and do the work on a thread of their own,
// since the keyring may wait on an unlock prompt.
void ssh_key_store_command(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> resolver);
void ssh_key_load_command(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> resolver);

}  // namespace vemro::ssh
