// The asset table: every file of the interface folder, compiled into a GResource at build time
// and linked into the executable (see vemro_embed_assets in src/shell/CMakeLists.txt), served
// under vemro://localhost/.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/origin.hpp"

namespace vemro::shell {

inline constexpr const char* kResourcePrefix = "/org/vemro/ui";

// A compiled GResource linked into the program ([begin, end)).
struct AssetBlob {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
};

class AssetTable {
 public:
  // An empty table when the blob is empty or not a GResource.
  explicit AssetTable(AssetBlob blob);
  ~AssetTable();
  AssetTable(const AssetTable&) = delete;
  AssetTable& operator=(const AssetTable&) = delete;

  // The bytes of the file at `path` ("/index.html"), or nullptr. The caller unrefs.
  GBytes* lookup(std::string_view path) const;
  // Every file path, sorted ("/index.html", "/vemro-api.js", ...).
  std::vector<std::string> paths() const;

 private:
  GResource* res_ = nullptr;
};

// The Content-Type for a file path, by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

// Percent-decodes a URI path. nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view raw);

// The table path for a decoded request path: "" and "/" give "/index.html", a path ending in
// "/" gets "index.html" appended; nullopt for a path with "." or ".." segments or without the
// leading "/".
std::optional<std::string> asset_path_for(std::string_view decoded);

// Registers the scheme with the context: the handler serves the table (200 with Content-Type as
// content type and as header, 404 for a missing file or a foreign host), and the security
// manager marks the scheme secure and CORS-enabled.
void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<AssetTable> table);

}  // namespace vemro::shell
