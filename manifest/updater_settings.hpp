// What the manifest tells the update client: the feed address, the key that signs releases and
// the installer mode used on Windows. Stored as the JSON value under "updater" in the
// manifest's plugin settings, its keys in sorted order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vemro::manifest {

// The release feed. Every check asks this one address.
inline constexpr std::string_view kUpdaterEndpoint = "https://releases.vemro.org/latest.json";
// The Windows installer mode; it has no effect on Linux.
inline constexpr std::string_view kWindowsInstallMode = "passive";

// The release-signing public key chosen at build time (the CMake option VEMRO_UPDATER_PUBKEY):
// 152 characters of base64, the encoding of a minisign public-key file.
std::string_view updater_pubkey();

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

// The built-in settings.
UpdaterSettings builtin_updater_settings();

// {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}
Json updater_settings_json(const UpdaterSettings& s);

// Reads the "updater" entry of the plugin settings back, or the reader's error text.
Result<UpdaterSettings, std::string> read_updater_settings(const Json& value);

}  // namespace vemro::manifest
