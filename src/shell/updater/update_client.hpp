// The update client: asks the release feed whether a newer version exists, downloads it and
// verifies it with the release-signing key before anything may install it.
//
// Every call blocks until its network work is done; callers run it on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/updater/release_file.hpp"

namespace vemro::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  manifest::SemVer current_version;
  std::optional<std::string> bundle_type;  // the package kind, for the platform entry
  std::string target;
  std::string arch;
  std::string ca_file;  // extra trust anchors in PEM; empty: the system's
  std::chrono::milliseconds check_timeout{30000};
  uint64_t max_document_bytes = 4u << 20;
  uint64_t max_download_bytes = 2ull << 30;
  // A download that brings less than `min_download_rate` bytes a second on average over a
  // window of `download_rate_window` is given up (1 KiB a second over a minute by default).
  uint64_t min_download_rate = 1024;
  std::chrono::milliseconds download_rate_window{60000};
};

// What the manifest says: its "updater" plugin settings, the package's version and this
// executable's package kind, on this build's platform.
Result<UpdaterConfig, std::string> config_from_manifest(const manifest::AppManifest& manifest);

// A newer release that the feed offers.
struct Release {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;   // "pub_date"
  std::optional<std::string> notes;  // "notes"
  Json raw;                          // the whole document
  std::string url;                   // what to download
  std::string signature;             // its minisign signature (base64 of the signature file)
};

// Progress of a download: once the start with the announced length, then every chunk.
struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
  std::function<void()> finished;  // the bytes have arrived (before verification)
};

class UpdateClient {
 public:
  explicit UpdateClient(UpdaterConfig config);

  // One GET of the feed (the next endpoint is tried only when one fails). No value when no
  // newer version exists (a 204 reply, or a version that is not greater than ours).
  Result<std::optional<Release>, std::string> check(std::stop_token stop = {}) const;

  // Downloads the release into a file of its own in `folder` (by default under $TMPDIR, else
  // /tmp) as it arrives, then verifies that file; the result is the verified file. The signed
  // trusted comment must name the downloaded file ("file:{name}") and the offered version
  // ("version:{version}", the feed's text exactly); otherwise the update is refused. On any
  // failure nothing of the download is left on disk.
  Result<ReleaseFile, std::string> download(const Release& release, const DownloadEvents& events = {},
                                            std::stop_token stop = {}, const std::string& folder = {}) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Result<std::optional<Release>, std::string> check_endpoint(const std::string& endpoint, std::stop_token stop) const;
  UpdaterConfig config_;
};

}  // namespace vemro::updater
