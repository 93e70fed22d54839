// Node repair: a handler that may fix a node whose call failed for good, so that it can be
// started again. The application registers no handler, so a node with a repair policy fails
// like any other; the interfaces exist so that runs given handlers can use them.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "graph/run_records.hpp"

namespace vemro {

// What a repair is told about the node.
struct RepairContext {
  std::string run_id;
  std::string node_id;
  std::string work_dir;  // the run's run_dir, "/", the node id
};

// What a successful repair yields.
struct RepairOutcome {
  std::string detail;                 // for people; the engine does not read it
  std::vector<ArtifactRef> artifacts;  // appended to the node's artifacts
  std::optional<Json> inputs;         // when present, replaces the node's resolved_inputs
};

using RepairResult = Result<RepairOutcome, StructuredError>;

// Handlers are shared between runs and may be called from any thread.
class RepairHandler {
 public:
  virtual ~RepairHandler() = default;
  // The name under which the handler is meant to be registered.
  virtual std::string name() const = 0;
  // Tries to fix the failed node (given as a copy). Nothing runs until the caller awaits.
  virtual asio::awaitable<RepairResult> repair(RepairContext context, NodeRun node) = 0;
};

// Handlers by exact name.
struct RepairRegistry {
  std::unordered_map<std::string, std::shared_ptr<RepairHandler>> handlers;

  std::shared_ptr<RepairHandler> get(const std::string& name) const {
    auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : it->second;
  }
};

}  // namespace vemro
