// Fuzz target: what the release feed controls. The release document, its platform entry and
// version, and the minisign texts must each fail cleanly or read; a signature that reads is
// verified against a fixed key and a fixed file, which must fail without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/updater/minisign.hpp"
#include "shell/updater/release.hpp"

using namespace vemro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = updater::parse_release_document(text);
  if (doc.ok()) {
    (void)updater::select_download(doc.value(), updater::platform_keys("linux", "x86_64", "deb"));
    auto v = manifest::parse_semver(doc->version);
    if (v.ok()) {
      const manifest::SemVer ours{1, 4, 14, "", ""};
      int c = updater::compare_precedence(v.value(), ours);
      if (c != -updater::compare_precedence(ours, v.value())) std::abort();
      if (updater::compare_precedence(v.value(), v.value()) != 0) std::abort();
    }
  }
  auto sig = updater::parse_signature(text);
  auto key = updater::parse_public_key(text);
  if (sig.ok()) {
    updater::MinisignPublicKey k;
    k.key_id = sig->key_id;
    if (updater::verify("file", sig.value(), k).ok()) std::abort();
  }
  (void)key;
  (void)updater::expand_endpoint(text, "1.4.14", "linux", "x86_64");
  return 0;
}
