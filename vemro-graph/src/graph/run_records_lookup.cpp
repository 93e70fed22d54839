/*
 * Finds records by exact id with a linear scan, over a run's node records and over a template's
 * nodes, returning the first match in order or nullptr. Also builds a blank pending node record.
 */
#include "graph/run_records.hpp"
#include "graph/template.hpp"

namespace vemro {

NodeRun NodeRun::fresh(std::string node_id) {
  NodeRun n;
  n.node_id = std::move(node_id);
  return n;
}

NodeRun* GraphRun::node_run_mut(std::string_view node_id) {
  for (auto& n : node_runs)
    if (n.node_id == node_id) return &n;
  return nullptr;
}

const NodeRun* GraphRun::node_run(std::string_view node_id) const {
  for (const auto& n : node_runs)
    if (n.node_id == node_id) return &n;
  return nullptr;
}

const NodeTemplate* GraphTemplate::find_node(std::string_view id) const {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

}  // namespace vemro
