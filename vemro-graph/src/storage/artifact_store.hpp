// Where nodes could keep files and JSON values they produce. Shared between threads; all
// calls synchronous; failures are EngineError values of the storage kind.
#pragma once

#include <string>
#include <vector>

#include "core/status.hpp"
#include "graph/run_records.hpp"

namespace vemro {

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;
  virtual EngineResult<ArtifactRef> save_json(const std::string& run_id, const std::string& node_id,
                                              const std::string& name, const Json& value) = 0;
  virtual EngineResult<ArtifactRef> save_file(const std::string& run_id, const std::string& node_id,
                                              const std::string& source_path) = 0;
  virtual EngineResult<Json> load_json(const std::string& run_id, const std::string& node_id,
                                       const std::string& name) = 0;
  virtual EngineResult<std::vector<ArtifactRef>> list_node_artifacts(const std::string& run_id,
                                                                     const std::string& node_id) = 0;
};

}  // namespace vemro
