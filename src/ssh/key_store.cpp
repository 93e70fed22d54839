#include "ssh/key_store.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "command/args.hpp"
#include "command/context.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ssh/key_file.hpp"

namespace vemro::ssh {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- base64


// ---------------------------------------------------------------- secrets, randomness

SecretBytes::SecretBytes(const void* data, size_t n) : b_(n) {
  if (n) std::memcpy(b_.data(), data, n);
}

void SecretBytes::wipe() {
  if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
}

void wipe_string(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<void, std::string> os_random(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(text::os_error(errno));
    }
    p += got;
    n -= size_t(got);
  }
  return {};
}

// ---------------------------------------------------------------- cipher

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Names what the derived key is for, so that a key-encryption key never yields the same bytes
// for another use.
constexpr std::string_view kHkdfInfo = "vemro ssh key store: AES-256-GCM key of one key file";

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The AES key set-up: only a 32-byte key is accepted.
Result<void, std::string> check_key(const SecretBytes& key) {
  if (key.size() != kKeyBytes)
    return Err("invalid key length: expected " + std::to_string(kKeyBytes) + " bytes, got " +
               std::to_string(key.size()));
  return {};
}

Result<std::string, std::string> gcm_seal(const SecretBytes& key, const uint8_t* nonce, std::string_view plain) {
  CipherCtx c;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce) != 1)
    return Err(openssl_error("cipher set-up failed"));
  std::string out(plain.size() + kTagBytes, '\0');
  int len = 0, fin = 0;
  if (!plain.empty() && EVP_EncryptUpdate(c.p, reinterpret_cast<uint8_t*>(out.data()), &len,
                                          reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size())) != 1)
    return Err(openssl_error("encryption failed"));
  if (EVP_EncryptFinal_ex(c.p, reinterpret_cast<uint8_t*>(out.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out.data() + plain.size()) != 1)
    return Err(openssl_error("encryption failed"));
  return out;
}

// Decrypts ciphertext followed by its tag; nothing when the tag does not verify.
std::optional<SecretBytes> gcm_open(const SecretBytes& key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < kTagBytes || key.size() != kKeyBytes || nonce.size() != kNonceBytes) return std::nullopt;
  const size_t n = sealed.size() - kTagBytes;
  CipherCtx c;
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.data(), reinterpret_cast<const uint8_t*>(nonce.data())) != 1)
    return std::nullopt;
  SecretBytes out(n);
  int len = 0, fin = 0;
  if (n && EVP_DecryptUpdate(c.p, out.data(), &len, reinterpret_cast<const uint8_t*>(sealed.data()), int(n)) != 1)
    return std::nullopt;
  std::array<uint8_t, kTagBytes> tag;
  std::memcpy(tag.data(), sealed.data() + n, kTagBytes);
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, out.data() + len, &fin) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// HKDF-SHA256 of the key-encryption key with the file's salt.
Result<SecretBytes, std::string> derive_file_key(const SecretBytes& kek, const SecretBytes& salt) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  SecretBytes out(kKeyBytes);
  size_t len = out.size();
  bool ok = c && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), int(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, kek.data(), int(kek.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const uint8_t*>(kHkdfInfo.data()), int(kHkdfInfo.size())) > 0 &&
            EVP_PKEY_derive(c, out.data(), &len) > 0 && len == kKeyBytes;
  EVP_PKEY_CTX_free(c);
  if (!ok) return Err(openssl_error("key derivation failed"));
  return out;
}

// ---------------------------------------------------------------- the envelope

struct KeyEnvelope {
  uint8_t v = 1;
  std::string nonce_b64;
  std::string ct_b64;
  std::string dek_b64;
};

}  // namespace
}  // namespace vemro::ssh

namespace vemro {
template <>
struct JsonCodec<ssh::KeyEnvelope> {
  static constexpr FieldDesc kFields[] = {{"v"}, {"nonce_b64"}, {"ct_b64"}, {"dek_b64"}};
  static void read(JsonReader& r, ssh::KeyEnvelope& e) {
    read_record(
        r, "KeyEnvelope", kFields,
        [&](size_t i) {
          switch (i) {
            case 0: JsonCodec<uint8_t>::read(r, e.v); break;
            case 1: e.nonce_b64 = r.read_string(); break;
            case 2: e.ct_b64 = r.read_string(); break;
            default: e.dek_b64 = r.read_string(); break;
          }
        },
        RecordForms::ObjectOnly);
  }
  static void write(JsonWriter& w, const ssh::KeyEnvelope& e) {
    w.begin_object();
    w.field("v", e.v).field("nonce_b64", e.nonce_b64).field("ct_b64", e.ct_b64).field("dek_b64", e.dek_b64);
    w.end_object();
  }
};
}  // namespace vemro

namespace vemro::ssh {

// ---------------------------------------------------------------- key-encryption keys

namespace {

// Key files are the user's alone, whatever mode an older file had.
fileio::ReplaceOptions private_file(bool keep_existing) {
  fileio::ReplaceOptions o;
  o.exact_mode = 0600;
  o.keep_existing = keep_existing;
  return o;
}

// The store's own files are read only as the regular files it wrote, never through a link.
constexpr KeyFileRead kStoreFile{kMaxKeyEnvelopeBytes, false};
constexpr KeyFileRead kKekFile{4096, false};

}  // namespace

KekResult<std::optional<SecretBytes>> FileKekProvider::find() {
  auto read = read_key_file(path_, kKekFile);
  if (!read.ok()) {
    if (read.error().os_errno == ENOENT) return std::optional<SecretBytes>();
    return Err(KekFailure{"could not read " + path_ + ": " + read.error().message});
  }
  std::string bytes = std::move(read).value();
  const bool whole = bytes.size() == kKekBytes;
  SecretBytes key(bytes.data(), whole ? kKekBytes : 0);
  wipe_string(bytes);
  if (!whole) return Err(KekFailure{path_ + " is damaged: it does not hold a " + std::to_string(kKekBytes) + "-byte key"});
  return std::optional<SecretBytes>(std::move(key));
}

KekResult<SecretBytes> FileKekProvider::create(const SecretBytes& key) {
  std::error_code ec;
  fs::path parent = fs::path(path_).parent_path();
  fs::create_directories(parent, ec);
  if (ec) return Err(KekFailure{"could not create " + parent.string() + ": " + text::os_error(ec.value())});
  // Filled privately, then linked into place: the key file appears whole or not at all, and an
  // existing one is never replaced.
  auto r = fileio::replace_file(path_, key.view(), private_file(true));
  if (!r.ok() && r.error().code == EEXIST) {
    auto existing = find();
    if (!existing.ok()) return Err(std::move(existing).error());
    if (!existing.value()) return Err(KekFailure{"could not create " + path_ + ": it vanished while being created"});
    return std::move(*existing.value());
  }
  if (!r.ok()) return Err(KekFailure{"could not create " + path_ + ": " + r.error().message});
  return key;
}

void MemoryKekProvider::set_reachable(bool r) {
  std::lock_guard<std::mutex> g(m_);
  reachable_ = r;
}

void MemoryKekProvider::set_answering(bool a) {
  std::lock_guard<std::mutex> g(m_);
  answering_ = a;
}

std::optional<SecretBytes> MemoryKekProvider::key() const {
  std::lock_guard<std::mutex> g(m_);
  return key_;
}

std::optional<KekFailure> MemoryKekProvider::failure() const {
  if (!reachable_) return KekFailure{name_ + " is not reachable", false};
  if (!answering_) return KekFailure{name_ + " did not answer", true};
  return std::nullopt;
}

KekResult<std::optional<SecretBytes>> MemoryKekProvider::find() {
  std::lock_guard<std::mutex> g(m_);
  if (auto f = failure()) return Err(std::move(*f));
  return key_;
}

KekResult<SecretBytes> MemoryKekProvider::create(const SecretBytes& key) {
  std::lock_guard<std::mutex> g(m_);
  if (auto f = failure()) return Err(std::move(*f));
  if (!key_) key_ = key;
  return *key_;
}

namespace {

// The key-encryption key for a store: the first one found, in the providers' order; otherwise a
// new one, kept in the first place that takes it. Each place makes its "create unless present"
// one step of its own, so two first stores end with one key, and nothing here holds a lock
// while a place is asked. A place that did not answer may hold a key: then none is made.
Result<SecretBytes, std::string> kek_for_store(const KekProviders& keks) {
  std::vector<KekProvider*> reachable;
  std::string errors;
  bool silent = false;
  auto note = [&](const KekProvider& p, const KekFailure& f) {
    if (!errors.empty()) errors += "; ";
    errors += std::string(p.name()) + ": " + f.message;
    silent = silent || f.no_answer;
  };
  for (const auto& p : keks) {
    auto r = p->find();
    if (!r.ok()) {
      note(*p, r.error());
      continue;
    }
    if (r.value()) return std::move(*r.value());
    reachable.push_back(p.get());
  }
  if (silent) return Err(errors + " (no new key is made while a place that may hold one does not answer)");
  SecretBytes fresh(kKekBytes);
  if (auto r = os_random(fresh.data(), fresh.size()); !r.ok()) return Err("CSPRNG failure: " + r.error());
  for (KekProvider* p : reachable) {
    auto r = p->create(fresh);
    if (r.ok()) return std::move(r).value();
    note(*p, r.error());
    if (silent) return Err(errors);
  }
  if (errors.empty()) errors = "no place to keep a key-encryption key";
  return Err(errors);
}

}  // namespace

KekProviders default_kek_providers(const std::string& app_data_dir) {
  return {keyring_kek_provider(),
          std::make_shared<FileKekProvider>((fs::path(app_data_dir) / "ssh_keys.kek").string())};
}

// ---------------------------------------------------------------- paths

namespace {

// Calls `put` with each character of the mapped key, in order.
template <class Put>
void map_each(std::string_view endpoint_key, Put&& put) {
  size_t i = 0;
  while (i < endpoint_key.size()) {
    unsigned char c = static_cast<unsigned char>(endpoint_key[i]);
    if (c < 0x80) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      put(keep ? char(c) : '_');
      ++i;
    } else {
      text::decode_utf8(endpoint_key, i);  // one character, whatever its length
      put('_');
    }
  }
}

constexpr std::string_view kKeyFileSuffix = ".json";

}  // namespace

std::string map_endpoint_key(std::string_view endpoint_key) {
  std::string out;
  out.reserve(endpoint_key.size());
  map_each(endpoint_key, [&](char c) { out += c; });
  return out;
}

Result<std::string, std::string> stored_key_path_in(const std::string& app_data_dir, std::string_view endpoint_key) {
  // A key whose file name the system would refuse is refused by its length, before any name or
  // path is made of it (a long one would otherwise be copied several times on its way).
  size_t name = kKeyFileSuffix.size();
  map_each(endpoint_key, [&](char) { ++name; });
  if (name > kMaxKeyFileName)
    return Err("endpoint key " + text::debug_quote(endpoint_key) + " is too long: its file name would take " +
               std::to_string(name) + " bytes, more than the " + std::to_string(kMaxKeyFileName) +
               " a file name may take");
  std::string file = map_endpoint_key(endpoint_key);
  file += kKeyFileSuffix;
  return (fs::path(app_data_dir) / "ssh_keys" / file).string();
}

Result<std::string, std::string> stored_key_path(const command::AppHandle& app, std::string_view endpoint_key) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return Err("could not resolve app data dir: " + dir.error());
  return stored_key_path_in(dir.value(), endpoint_key);
}

// ---------------------------------------------------------------- store and load

Result<void, std::string> store_key(const std::string& app_data_dir, std::string_view endpoint_key,
                                    std::string_view private_openssh, const KekProviders& keks) {
  // A key file must load again: its text is bounded as the read of the file is.
  if (private_openssh.size() > kMaxStoredKeyText)
    return Err("key text too large: " + std::to_string(private_openssh.size()) + " bytes, a stored key holds at most " +
               std::to_string(kMaxStoredKeyText >> 20) + " MiB");
  SecretBytes salt(kKeyBytes);
  if (auto r = os_random(salt.data(), salt.size()); !r.ok()) return Err("CSPRNG failure: " + r.error());

  auto kek = kek_for_store(keks);
  if (!kek.ok()) return Err("key store unavailable: " + kek.error());
  auto key = derive_file_key(kek.value(), salt);
  if (!key.ok()) return Err("cipher init failed: " + key.error());
  if (auto r = check_key(key.value()); !r.ok()) return Err("cipher init failed: " + r.error());

  std::array<uint8_t, kNonceBytes> nonce;
  if (auto r = os_random(nonce.data(), nonce.size()); !r.ok()) return Err("CSPRNG failure: " + r.error());

  auto sealed = gcm_seal(key.value(), nonce.data(), private_openssh);
  if (!sealed.ok()) return Err("encryption failed: " + sealed.error());

  KeyEnvelope env;
  env.v = 1;
  env.nonce_b64 = b64::encode(nonce.data(), nonce.size());
  env.ct_b64 = b64::encode(sealed.value());
  env.dek_b64 = b64::encode(salt.view());
  const std::string json = to_json_string(env);

  auto resolved = stored_key_path_in(app_data_dir, endpoint_key);
  if (!resolved.ok()) return Err(std::move(resolved).error());
  const std::string path = std::move(resolved).value();
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return Err("mkdir failed: " + text::os_error(ec.value()));
  // The folder of the keys is the user's alone.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err("mkdir failed: " + text::os_error(errno));

  // A link or FIFO in the key's place would take the key elsewhere or wait for a reader, and
  // the next load would refuse it.
  if (const char* why = unfit_key_file_place(path)) return Err(std::string("open failed: ") + why);
  // A private temporary file renamed into place: a failed write never loses the previous key,
  // and a load never sees half a file.
  auto r = fileio::replace_file(path, json, private_file(false));
  if (!r.ok())
    return Err(std::string(r.error().step == fileio::ReplaceError::Open ? "open failed: " : "write failed: ") +
               r.error().message);
  return {};
}

namespace {

// The position of the first byte that is not part of valid UTF-8, for the error text.
std::string utf8_error(std::string_view s) {
  size_t valid = text::valid_utf8_prefix(s);
  return "invalid utf-8 sequence at byte " + std::to_string(valid);
}

}  // namespace

Result<std::optional<std::string>, std::string> load_key(const std::string& app_data_dir,
                                                         std::string_view endpoint_key, const KekProviders& keks) {
  auto path = stored_key_path_in(app_data_dir, endpoint_key);
  if (!path.ok()) return Err(std::move(path).error());
  auto read = read_key_file(path.value(), kStoreFile);
  if (!read.ok()) {
    if (read.error().os_errno == ENOENT) return std::optional<std::string>();
    std::string why = std::move(read).error().message;
    if (why == "file too large") why += " (a key file holds at most " + std::to_string(kMaxKeyEnvelopeBytes >> 20) + " MiB)";
    return Err("read failed: " + why);
  }
  const std::string content = std::move(read).value();
  if (!text::is_valid_utf8(content)) return Err(std::string("read failed: stream did not contain valid UTF-8"));

  auto env = from_json_text<KeyEnvelope>(content);
  if (!env.ok()) return Err("corrupt key envelope: " + env.error().to_string());

  auto dek = b64::decode(env->dek_b64);
  if (!dek.ok()) return Err(std::move(dek).error());
  auto nonce = b64::decode(env->nonce_b64);
  if (!nonce.ok()) return Err(std::move(nonce).error());
  auto sealed = b64::decode(env->ct_b64);
  if (!sealed.ok()) return Err(std::move(sealed).error());

  SecretBytes salt(dek->data(), dek->size());
  wipe_string(dek.value());
  if (auto r = check_key(salt); !r.ok()) return Err("cipher init failed: " + r.error());
  if (nonce->size() != kNonceBytes)
    return Err("cipher init failed: invalid nonce length: expected " + std::to_string(kNonceBytes) + " bytes, got " +
               std::to_string(nonce->size()));

  // The key derived from each key-encryption key that exists, then the stored data key itself
  // (files written before there was a key-encryption key).
  std::optional<SecretBytes> plain;
  std::string unreachable;
  for (const auto& p : keks) {
    auto k = p->find();
    if (!k.ok()) {
      unreachable += "; " + std::string(p->name()) + " unavailable: " + k.error().message;
      continue;
    }
    if (!k.value()) continue;
    auto key = derive_file_key(*k.value(), salt);
    if (!key.ok()) continue;
    plain = gcm_open(key.value(), nonce.value(), sealed.value());
    if (plain) break;
  }
  if (!plain) plain = gcm_open(salt, nonce.value(), sealed.value());
  if (!plain) return Err("decryption failed (tampered or wrong key): authentication failed" + unreachable);

  std::string out(plain->view());
  if (!text::is_valid_utf8(out)) {
    std::string e = utf8_error(out);
    wipe_string(out);
    return Err("decoded key not UTF-8: " + e);
  }
  return std::optional<std::string>(std::move(out));
}

// ---------------------------------------------------------------- commands

namespace {

// Runs `work` on a thread of its own; the call is rejected when no thread can be started.
template <class F>
void on_own_thread(const std::shared_ptr<command::Resolver>& resolver, F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
  } catch (const std::system_error& e) {
    resolver->reject(std::string("could not start a thread: ") + e.what());
  }
}

}  // namespace

void ssh_key_store_command(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> resolver) {
  std::string endpoint = args.take_str("endpointKey");
  std::string text = args.take_str("privateOpenssh");
  command::AppHandle* app = &ctx.app;
  on_own_thread(resolver, [app, resolver, endpoint = std::move(endpoint), text = std::move(text)]() mutable {
    auto dir = app->app_data_dir();
    Result<void, std::string> r = dir.ok() ? store_key(dir.value(), endpoint, text, default_kek_providers(dir.value()))
                                           : Result<void, std::string>(Err("could not resolve app data dir: " + dir.error()));
    wipe_string(text);
    if (r.ok())
      resolver->resolve("null");
    else
      resolver->reject(std::move(r).error());
  });
}

void ssh_key_load_command(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> resolver) {
  std::string endpoint = args.take_str("endpointKey");
  command::AppHandle* app = &ctx.app;
  on_own_thread(resolver, [app, resolver, endpoint = std::move(endpoint)] {
    auto dir = app->app_data_dir();
    if (!dir.ok()) return resolver->reject("could not resolve app data dir: " + dir.error());
    auto r = load_key(dir.value(), endpoint, default_kek_providers(dir.value()));
    if (!r.ok()) return resolver->reject(std::move(r).error());
    if (!r.value()) return resolver->resolve("null");
    std::string json;
    append_json_string(json, *r.value());
    wipe_string(*r.value());
    resolver->resolve(std::move(json));
  });
}

}  // namespace vemro::ssh
