// FileArtifactStore: node artifacts as plain files, one folder per node under a base folder
// (base / run id / node id). Holds nothing but the base path, so it is safe to share between
// threads; concurrent writes of one artifact are not coordinated.
//
// Run ids, node ids and artifact names come from the page's graph and become path components,
// so each one is checked: empty, ".", "..", or one holding "/" or NUL is refused rather than
// allowed to point outside the node folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/artifact_store.hpp"

namespace vemro {

class FileArtifactStore : public ArtifactStore {
 public:
  // Touches no file.
  explicit FileArtifactStore(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  EngineResult<ArtifactRef> save_json(const std::string& run_id, const std::string& node_id,
                                      const std::string& name, const Json& value) override;
  EngineResult<ArtifactRef> save_file(const std::string& run_id, const std::string& node_id,
                                      const std::string& source_path) override;
  EngineResult<Json> load_json(const std::string& run_id, const std::string& node_id,
                               const std::string& name) override;
  EngineResult<std::vector<ArtifactRef>> list_node_artifacts(const std::string& run_id,
                                                             const std::string& node_id) override;

  // Creates base / run id / node id with its missing parents (mode 0777 before the umask) and
  // returns its path.
  EngineResult<std::string> ensure_node_dir(const std::string& run_id, const std::string& node_id) const;

  // json for "json"; image for png, jpg, jpeg, gif, svg; table for csv, tsv; file otherwise.
  // The extension is what follows the last dot of the file name, compared byte for byte; a
  // name that starts with its only dot has none.
  static ArtifactKind kind_from_extension(std::string_view path);

  const std::string& base_dir() const { return base_dir_; }

 private:
  EngineResult<std::string> node_dir(const std::string& run_id, const std::string& node_id) const;

  std::string base_dir_;
};

// The last normal component of a path: empty and "." components are passed over, so "x/" and
// "foo/." give "x" and "foo"; nothing for "", "/", "." or a path ending in "..".
std::optional<std::string_view> last_normal_component(std::string_view path);

// Nothing for a usable single path component; otherwise the storage error
// "Invalid artifact path component: ..." (empty, ".", "..", or holding "/" or NUL).
std::optional<EngineError> check_path_component(std::string_view component);

}  // namespace vemro
