// Small builders for templates in the graph model's tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/composer.hpp"
#include "graph/template.hpp"

namespace vemro::testing {

// The default tool "t" gives the node a non-empty tool and no subgraph, so it passes the
// tool-or-subgraph check without further setup.
inline NodeTemplate tool_node(std::string id, std::vector<std::string> deps = {}, Json config = Json::object(),
                              std::string tool = "t") {
  NodeTemplate n;
  n.id = std::move(id);
  n.tool = std::move(tool);
  n.depends_on = std::move(deps);
  n.config = std::move(config);
  return n;
}

// Sets a subgraph and leaves tool empty, which is the other form validation accepts.
inline NodeTemplate subgraph_node(std::string id, std::string template_id, std::vector<std::string> deps = {},
                                  Json inputs = Json::object(), std::optional<std::string> version = std::nullopt) {
  NodeTemplate n;
  n.id = std::move(id);
  n.subgraph = SubgraphRef{std::move(template_id), std::move(version), std::move(inputs)};
  n.depends_on = std::move(deps);
  return n;
}

// Outputs, rewrite rules and metadata stay empty, so only the nodes and their dependencies are
// exercised.
inline GraphTemplate make_template(std::string id, std::vector<NodeTemplate> nodes, std::string version = "1.0.0") {
  GraphTemplate t;
  t.id = std::move(id);
  t.version = std::move(version);
  t.nodes = std::move(nodes);
  return t;
}

// Keeps template order and any duplicates, so tests can compare node order directly.
inline std::vector<std::string> node_ids(const GraphTemplate& t) {
  std::vector<std::string> out;
  for (const auto& n : t.nodes) out.push_back(n.id);
  return out;
}

// The result refers into t's node vector, so it is valid only while t lives unchanged; an unknown
// id throws instead of returning null.
inline const NodeTemplate& node_of(const GraphTemplate& t, const std::string& id) {
  for (const auto& n : t.nodes)
    if (n.id == id) return n;
  throw std::out_of_range("no node " + id);
}

// Counts the library calls made through it.
class CountingLibrary : public TemplateLibrary {
 public:
  // inner_ is held by reference, so the wrapped library must outlive this wrapper.
  explicit CountingLibrary(const TemplateLibrary& inner) : inner_(inner) {}
  std::optional<GraphTemplate> get(const std::string& id) const override {
    ++calls;
    return inner_.get(id);
  }
  std::optional<GraphTemplate> get_version(const std::string& id, const std::string& version) const override {
    ++calls;
    return inner_.get_version(id, version);
  }
  // Mutable so the const overrides can count; each call adds one whether or not a template is
  // found.
  mutable int calls = 0;

 private:
  const TemplateLibrary& inner_;
};

}  // namespace vemro::testing
