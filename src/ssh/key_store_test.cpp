#include "ssh/key_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"

namespace vemro::ssh {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vemro-keys-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------- paths

TEST(KeyStore, EndpointKeysMapToFileNames) {
  struct Case {
    const char* key;
    const char* file;
  } cases[] = {
      {"cluster-1:22", "cluster-1_22"}, {"cluster-1_22", "cluster-1_22"}, {"a/b.c", "a_b_c"},
      {"", ""},                         {"\xc3\xa9t\xc3\xa9", "_t_"},     {"\xe6\x97\xa5\xf0\x9f\x94\x91", "__"},
      {"me@host x", "me_host_x"},       {"../..", "_____"},               {"AZaz09-", "AZaz09-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_endpoint_key(c.key), c.file) << c.key;
    EXPECT_EQ(stored_key_path_in("/d", c.key).value(), std::string("/d/ssh_keys/") + c.file + ".json");
  }
}

// ---------------------------------------------------------------- store and load

class KeyStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = (tmp.path / "app").string();  // not created: the store makes it
  std::shared_ptr<MemoryKekProvider> kek = std::make_shared<MemoryKekProvider>("keyring");
  KekProviders keks{kek};

  fs::path file(std::string_view endpoint) const { return stored_key_path_in(dir, endpoint).value(); }
  void store(std::string_view endpoint, std::string_view text) {
    auto r = store_key(dir, endpoint, text, keks);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  Result<std::optional<std::string>, std::string> load(std::string_view endpoint) {
    return load_key(dir, endpoint, keks);
  }
  std::string load_error(std::string_view endpoint) {
    auto r = load(endpoint);
    return r.ok() ? "(loaded)" : r.error();
  }
  Json envelope(std::string_view endpoint) const { return parse_json(slurp(file(endpoint))).value(); }
};

TEST_F(KeyStoreTest, RoundTripsByteForByte) {
  EXPECT_EQ(load("never").value(), std::nullopt);  // also before any folder exists
  EXPECT_FALSE(fs::exists(dir));
  const std::string texts[] = {
      "", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n\n\n",
      "\xc3\xa9\xf0\x9f\x94\x91 \r\n\t", std::string(100000, 'k')};
  for (const auto& t : texts) {
    store("cluster-1:22", t);
    EXPECT_EQ(load("cluster-1:22").value(), t);
  }
  EXPECT_EQ(load("other").value(), std::nullopt);
}

// The file name's length is counted in characters of the key, as they map: a key whose name
// the system takes is stored and loaded, one character more is refused by store and load alike,
// before anything is written, quoted by its first characters.
TEST_F(KeyStoreTest, AKeyWhoseFileNameTheSystemWouldRefuseIsRefusedByItsLength) {
  std::string widest;
  for (int i = 0; i < 250; ++i) widest += "\xe6\x97\xa5";  // 750 bytes, a name of 255
  store(widest, "fits");
  EXPECT_EQ(load(widest).value(), "fits");
  const std::string over(251, 'k');
  const std::string refusal = "endpoint key \"" + std::string(64, 'k') +
                              "\"\u2026 (251 bytes) is too long: its file name would take 256 bytes, more than the 255 "
                              "a file name may take";
  auto stored = store_key(dir, over, "text", keks);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), refusal);
  EXPECT_EQ(load_error(over), refusal);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir) / "ssh_keys"), fs::directory_iterator()), 1);
}

TEST_F(KeyStoreTest, FileFormatModesAndReplacement) {
  store("a/b.c", "secret one");
  const fs::path f = file("a/b.c");
  EXPECT_EQ(f.filename(), "a_b_c.json");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(mode_of(f.parent_path()), 0700u);

  const std::string first = slurp(f);
  Json env = parse_json(first).value();
  EXPECT_EQ(first.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(first.substr(0, 6), "{\"v\":1");
  EXPECT_LT(first.find("nonce_b64"), first.find("ct_b64"));
  EXPECT_LT(first.find("ct_b64"), first.find("dek_b64"));
  EXPECT_EQ(env["nonce_b64"].get<std::string>().size(), 16u);
  EXPECT_EQ(b64::decode(env["ct_b64"].get<std::string>())->size(), std::string("secret one").size() + 16);
  EXPECT_EQ(env["dek_b64"].get<std::string>().size(), 44u);
  EXPECT_EQ(first.find("secret"), std::string::npos);

  // A second store of the same text writes different bytes; each file loads.
  store("a/b.c", "secret one");
  const std::string second = slurp(f);
  EXPECT_NE(first, second);
  EXPECT_EQ(load("a/b.c").value(), "secret one");
  spit(f, first);
  EXPECT_EQ(load("a/b.c").value(), "secret one");

  // cluster-1:22 and cluster-1_22 share one file; a wider mode is narrowed by the replacement.
  store("cluster-1:22", "under colon");
  ::chmod(file("cluster-1_22").c_str(), 0644);
  store("cluster-1_22", "under underscore");
  EXPECT_EQ(load("cluster-1:22").value(), "under underscore");
  EXPECT_EQ(mode_of(file("cluster-1_22")), 0600u);
  store("\xc3\xa9", "accent");
  store("", "empty name");
  EXPECT_EQ(slurp(f.parent_path() / "_.json").empty(), false);
  EXPECT_EQ(load("x").value(), std::nullopt);
  EXPECT_EQ(load("").value(), "empty name");
  EXPECT_TRUE(fs::exists(f.parent_path() / ".json"));
  for (const auto& e : fs::directory_iterator(f.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(KeyStoreTest, DamagedEnvelopes) {
  store("k", "payload");
  const Json good = envelope("k");
  auto with = [&](const std::function<void(Json&)>& change) {
    Json e = good;
    change(e);
    return to_json_text(e);
  };
  std::string ct = b64::decode(good["ct_b64"].get<std::string>()).value();
  auto flipped = [&](size_t at) {
    std::string c = ct;
    c[at] ^= 0x01;
    return b64::encode(c);
  };
  const std::string body_sans_v = with([](Json& e) { e.erase("v"); });
  struct Case {
    std::string content;
    std::string error;  // empty: loads "payload"; otherwise the expected prefix
  } cases[] = {
      {with([](Json& e) { e["v"] = 0; }), ""},
      {with([](Json& e) { e["v"] = 7; }), ""},
      {with([](Json& e) { e["extra"] = Json::array({1, 2}); }), ""},
      {"  \n" + with([](Json&) {}) + "\n", ""},
      {with([](Json& e) { e["v"] = 256; }), "corrupt key envelope: invalid value: integer `256`, expected u8 at line 1"},
      {body_sans_v, "corrupt key envelope: missing field `v` at line 1 column"},
      {"{\"v\":1," + body_sans_v.substr(1, body_sans_v.size() - 2) + ",\"v\":1}",
       "corrupt key envelope: duplicate field `v` at line 1"},
      {with([](Json& e) { e["ct_b64"] = 5; }), "corrupt key envelope: invalid type: integer `5`, expected a string"},
      {"[1,\"a\",\"b\",\"c\"]", "corrupt key envelope: invalid type: sequence, expected struct KeyEnvelope"},
      {"\"x\"", "corrupt key envelope: invalid type: string \"x\", expected struct KeyEnvelope"},
      {"", "corrupt key envelope: "},
      {with([](Json&) {}) + "x", "corrupt key envelope: trailing characters"},
      {with([&](Json& e) { e["ct_b64"] = flipped(0); }), "decryption failed (tampered or wrong key): "},
      {with([&](Json& e) { e["ct_b64"] = flipped(ct.size() - 1); }), "decryption failed (tampered or wrong key): "},
      {with([&](Json& e) { e["ct_b64"] = b64::encode(ct.substr(0, 15)); }), "decryption failed (tampered or wrong key): "},
      {with([](Json& e) { e["dek_b64"] = b64::encode(std::string(31, 'd')); }), "cipher init failed: "},
      {with([](Json& e) { e["nonce_b64"] = "AAAAAAAA-AAAAAAA"; }), "invalid base64"},
      {with([](Json& e) { e["dek_b64"] = "!!"; e["nonce_b64"] = "-"; }), "invalid base64"},
      {with([](Json& e) { e["nonce_b64"] = b64::encode(std::string(11, 'n')); }), "cipher init failed: "},
      {with([](Json& e) { e["dek_b64"] = b64::encode(std::string(32, 'd')); }), "decryption failed (tampered or wrong key): "},
      {"{\"v\":1,\"nonce_b64\":\"\xff\"}", "read failed: "},
  };
  for (const auto& c : cases) {
    spit(file("k"), c.content);
    auto r = load("k");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.content << ": " << r.error();
      EXPECT_EQ(r.value(), "payload");
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.content;
      if (c.error == "invalid base64") {
        EXPECT_EQ(r.error(), "invalid base64");
      }
    }
  }
}

// A file written before there was a key-encryption key: the data key in the file is the AES key.
std::string legacy_envelope(std::string_view plain) {
  std::string key(32, '\0'), nonce(12, '\0');
  EXPECT_TRUE(os_random(key.data(), 32).ok());
  EXPECT_TRUE(os_random(nonce.data(), 12).ok());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                     reinterpret_cast<const uint8_t*>(nonce.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &len, reinterpret_cast<const uint8_t*>(plain.data()),
                    int(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + len, &fin);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return "{\"v\":1,\"nonce_b64\":\"" + b64::encode(nonce) + "\",\"ct_b64\":\"" + b64::encode(out) +
         "\",\"dek_b64\":\"" + b64::encode(key) + "\"}";
}

TEST_F(KeyStoreTest, OldFilesStillLoadAndDecodedTextMustBeUtf8) {
  fs::create_directories(file("old").parent_path());
  spit(file("old"), legacy_envelope("old key\n"));
  EXPECT_EQ(load("old").value(), "old key\n");
  EXPECT_FALSE(kek->key().has_value());  // loading never creates a key-encryption key
  spit(file("old"), legacy_envelope("bad \xff key"));
  EXPECT_EQ(load_error("old"), "decoded key not UTF-8: invalid utf-8 sequence at byte 4");
}

TEST_F(KeyStoreTest, TheDataKeyAloneNoLongerDecrypts) {
  store("k", "payload");
  auto other = std::make_shared<MemoryKekProvider>("keyring");
  EXPECT_TRUE(other->create(SecretBytes(std::string(32, 'x').data(), 32)).ok());
  EXPECT_EQ(load_key(dir, "k", {other}).error(), "decryption failed (tampered or wrong key): authentication failed");
  EXPECT_EQ(load_key(dir, "k", {}).error(), "decryption failed (tampered or wrong key): authentication failed");
  kek->set_reachable(false);
  EXPECT_EQ(load_error("k"),
            "decryption failed (tampered or wrong key): authentication failed; keyring unavailable: keyring is not "
            "reachable");
}

TEST_F(KeyStoreTest, KeyEncryptionKeyPlacesInOrder) {
  auto fallback = std::make_shared<MemoryKekProvider>("file");
  keks = {kek, fallback};
  kek->set_reachable(false);
  store("a", "first");  // no keyring: the key goes to the fallback
  EXPECT_TRUE(fallback->key().has_value());
  kek->set_reachable(true);
  store("b", "second");  // the fallback's key exists, so it stays in use
  EXPECT_FALSE(kek->key().has_value());
  EXPECT_EQ(load("a").value(), "first");
  EXPECT_EQ(load_key(dir, "b", {fallback}).value(), "second");

  // With both unreachable, nothing is written.
  auto none1 = std::make_shared<MemoryKekProvider>("keyring");
  auto none2 = std::make_shared<MemoryKekProvider>("file");
  none1->set_reachable(false);
  none2->set_reachable(false);
  auto r = store_key(dir, "c", "x", {none1, none2});
  EXPECT_EQ(r.error(), "key store unavailable: keyring: keyring is not reachable; file: file is not reachable");
  EXPECT_FALSE(fs::exists(file("c")));
}

// A keyring that does not answer may hold the key in use: no new key is made elsewhere then,
// while a key that exists elsewhere is used.
TEST_F(KeyStoreTest, SilentKeyringNeverLeadsToASecondKey) {
  auto fallback = std::make_shared<MemoryKekProvider>("file");
  keks = {kek, fallback};
  kek->set_answering(false);
  EXPECT_EQ(store_key(dir, "a", "x", keks).error(),
            "key store unavailable: keyring: keyring did not answer (no new key is made while a place that may hold "
            "one does not answer)");
  EXPECT_FALSE(fallback->key().has_value());
  EXPECT_FALSE(fs::exists(file("a")));

  EXPECT_TRUE(fallback->create(SecretBytes(std::string(32, 'f').data(), 32)).ok());
  store("b", "sealed by the file key");
  EXPECT_EQ(load("b").value(), "sealed by the file key");
  EXPECT_FALSE(kek->key().has_value());
}

TEST_F(KeyStoreTest, ConcurrentFirstStoresShareOneKey) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { EXPECT_TRUE(store_key(dir, "e" + std::to_string(i), "t" + std::to_string(i), keks).ok()); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(load("e" + std::to_string(i)).value(), "t" + std::to_string(i));
}

TEST_F(KeyStoreTest, FileFallbackKeepsItsKeyBesideTheFolder) {
  auto keyring = std::make_shared<MemoryKekProvider>("keyring");
  keyring->set_reachable(false);
  const std::string kek_path = (fs::path(dir) / "ssh_keys.kek").string();
  keks = {keyring, std::make_shared<FileKekProvider>(kek_path)};
  store("k", "via file");
  EXPECT_EQ(fs::file_size(kek_path), 32u);
  EXPECT_EQ(mode_of(kek_path), 0600u);
  const std::string kek_bytes = slurp(kek_path);
  store("k2", "again");
  EXPECT_EQ(slurp(kek_path), kek_bytes);  // created once, never replaced
  EXPECT_EQ(load("k").value(), "via file");

  FileKekProvider direct(kek_path);
  auto other = direct.create(SecretBytes(std::string(32, 'z').data(), 32));
  EXPECT_EQ(std::string(other.value().view()), kek_bytes);  // an existing key wins
  EXPECT_EQ(std::vector<std::string>(), [&] {
    std::vector<std::string> stray;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) stray.push_back(e.path());
    return stray;
  }());

  spit(kek_path, "short");
  EXPECT_NE(direct.find().error().message.find("is damaged"), std::string::npos);
  EXPECT_EQ(load_error("k").substr(0, 44), "decryption failed (tampered or wrong key): a");
  auto r = store_key(dir, "k3", "x", keks);
  EXPECT_EQ(r.error().substr(0, 22), "key store unavailable:");
}

// Only regular files the store wrote are read, at once and bounded: nothing waits on a FIFO,
// reads a device behind a link, or takes in a huge file.
TEST_F(KeyStoreTest, KeyFilesAreReadOnlyAsTheStoreWroteThem) {
  store("good", "the key");
  const fs::path keys = file("good").parent_path();
  const std::string kek_path = (fs::path(dir) / "ssh_keys.kek").string();
  fs::rename(file("good"), tmp.path / "elsewhere.json");
  fs::create_symlink(tmp.path / "elsewhere.json", file("good"));
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", file("zero"));
  std::ofstream{file("big")}.close();
  fs::resize_file(file("big"), uint64_t{1} << 30);
  { std::ofstream(file("limit")) << std::string(kMaxKeyEnvelopeBytes, ' '); }  // blanks: a corrupt envelope
  fs::create_directory(file("dir"));
  struct Case {
    const char* endpoint;
    std::string error;
  } cases[] = {
      {"good", "read failed: not a regular file (a symbolic link)"},
      {"fifo", "read failed: not a regular file"},
      {"zero", "read failed: not a regular file (a symbolic link)"},
      {"big", "read failed: file too large (a key file holds at most 4 MiB)"},
      {"limit", "corrupt key envelope: EOF while parsing a value at line 1 column 4194304"},
      {"dir", "read failed: not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.endpoint), c.error) << c.endpoint;
  EXPECT_EQ(load_key(dir, "good", keks).error(), cases[0].error);

  // Nor does a store write through a link or into a FIFO in a key's place.
  const std::string linked = slurp(tmp.path / "elsewhere.json");
  EXPECT_EQ(store_key(dir, "good", "other", keks).error(), "open failed: not a regular file (a symbolic link)");
  EXPECT_EQ(slurp(tmp.path / "elsewhere.json"), linked);
  EXPECT_EQ(store_key(dir, "fifo", "x", keks).error(), "open failed: not a regular file");

  // The file key-encryption key the same way.
  for (const char* kind : {"fifo", "zero", "big"}) {
    fs::remove(kek_path);
    if (std::string_view(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(kek_path.c_str(), 0600), 0);
    } else if (std::string_view(kind) == "zero") {
      fs::create_symlink("/dev/zero", kek_path);
    } else {
      std::ofstream{kek_path}.close();
      fs::resize_file(kek_path, uint64_t{1} << 30);
    }
    auto found = FileKekProvider(kek_path).find();
    ASSERT_FALSE(found.ok()) << kind;
    EXPECT_EQ(found.error().message.rfind("could not read " + kek_path + ": ", 0), 0u) << found.error().message;
  }

  // A key text that could not be read back once stored is refused before anything is written.
  EXPECT_EQ(store_key(dir, "huge", std::string(kMaxStoredKeyText + 1, 'k'), keks).error(),
            "key text too large: 1048577 bytes, a stored key holds at most 1 MiB");
  EXPECT_FALSE(fs::exists(file("huge")));
  store("largest", std::string(kMaxStoredKeyText, 'k'));
  EXPECT_EQ(load("largest").value()->size(), kMaxStoredKeyText);
}

TEST_F(KeyStoreTest, StoreFailuresNameTheirStep) {
  // The application-data folder is a file: the folder cannot be made.
  fs::create_directories(tmp.path);
  spit(dir, "not a folder");
  EXPECT_EQ(store_key(dir, "k", "x", keks).error().substr(0, 14), "mkdir failed: ");
  fs::remove(dir);
  // The key file's place is a folder: it cannot be opened for writing, and the folder stays.
  fs::create_directories(file("k"));
  EXPECT_EQ(store_key(dir, "k", "x", keks).error(), "open failed: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file("k")));
  EXPECT_EQ(load_error("k").substr(0, 13), "read failed: ");
}

}  // namespace
}  // namespace vemro::ssh
