// The release document that the update feed serves, the choice of its platform entry, the
// precedence of semantic versions and the feed address's placeholders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "manifest/app_manifest.hpp"

namespace vemro::updater {

inline constexpr std::string_view kMissingUrl = "the `url` field was not set on the updater response";
inline constexpr std::string_view kMissingSignature = "the `signature` field was not set on the updater response";

struct ReleaseEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// {"version", "notes", "pub_date", "platforms", "url", "signature"}; only "version" is required.
struct ReleaseDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, ReleaseEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads the body of a feed reply, or the reason it is not a release document.
Result<ReleaseDocument, std::string> parse_release_document(std::string_view body);

// < 0, 0, > 0 as a has lower, equal or higher precedence than b. Build metadata is ignored; a
// pre-release is lower than its release; pre-release identifiers compare numerically when both
// are numbers, numbers are lower than words, and a longer list wins when all else is equal.
int compare_precedence(const manifest::SemVer& a, const manifest::SemVer& b);

// The names of this build's platform: "linux" and the processor ("x86_64", "aarch64", ...).
std::string_view host_target();
std::string_view host_arch();

// The keys of "platforms" that this build looks for, most specific first:
// "{target}-{arch}-{bundle}" when the package kind is known, then "{target}-{arch}".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::optional<std::string_view> bundle_type);

// The address and signature to download: the first matching entry of "platforms", or the
// document's own "url" and "signature" when it has no "platforms".
struct DownloadTarget {
  std::string url;
  std::string signature;
};
Result<DownloadTarget, std::string> select_download(const ReleaseDocument& doc, const std::vector<std::string>& keys);

// The name of the file a download address fetches: its path's last component, percent-decoded
// (no query or fragment). Empty when the path ends in "/".
std::string download_file_name(std::string_view url);

// Replaces "{{current_version}}", "{{target}}" and "{{arch}}" in a feed address, written plainly
// or percent-encoded ("%7B%7Bcurrent_version%7D%7D", either case of hex digits).
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch);

}  // namespace vemro::updater
