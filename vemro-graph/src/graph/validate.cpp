#include "graph/validate.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "graph/resolver.hpp"

namespace vemro {

namespace {

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// Depth-first search along depends_on, in template order, with an explicit stack so that a
// chain of any length fits. It visits nodes in exactly the order the recursive search would:
// a frame resumes at the dependency after the one whose visit it started.
std::optional<std::vector<std::string>> find_cycle(const GraphTemplate& t,
                                                   const std::unordered_map<std::string_view, size_t>& index) {
  enum : uint8_t { Unvisited, OnPath, Finished };
  std::vector<uint8_t> state(t.nodes.size(), Unvisited);
  std::vector<size_t> path_pos(t.nodes.size(), 0);
  struct Frame {
    size_t node;
    size_t next_dep;
  };
  std::vector<Frame> stack;  // the current path, one frame per node on it

  for (size_t root = 0; root < t.nodes.size(); ++root) {
    if (state[root] != Unvisited) continue;
    state[root] = OnPath;
    path_pos[root] = 0;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& deps = t.nodes[f.node].depends_on;
      if (f.next_dep == deps.size()) {
        state[f.node] = Finished;
        stack.pop_back();
        continue;
      }
      const std::string& dep_id = deps[f.next_dep++];
      auto it = index.find(dep_id);
      if (it == index.end()) continue;  // cannot happen after the dependency check
      size_t d = it->second;
      if (state[d] == Finished) continue;
      if (state[d] == OnPath) {
        std::vector<std::string> cycle;
        for (size_t k = path_pos[d]; k < stack.size(); ++k) cycle.push_back(t.nodes[stack[k].node].id);
        return cycle;
      }
      state[d] = OnPath;
      path_pos[d] = stack.size();
      stack.push_back({d, 0});  // f is not used after this point: push_back may move it
    }
  }
  return std::nullopt;
}

}  // namespace

EngineResult<Unit> validate_template(const GraphTemplate& t) {
  if (text::trim(t.id).empty()) return Err(EngineError::validation("Template ID must not be empty"));

  std::unordered_map<std::string_view, size_t> index;
  index.reserve(t.nodes.size());
  for (size_t i = 0; i < t.nodes.size(); ++i)
    if (!index.emplace(t.nodes[i].id, i).second)
      return Err(EngineError::validation("Duplicate node ID: " + q(t.nodes[i].id)));

  for (const auto& n : t.nodes)
    for (const auto& dep : n.depends_on) {
      if (dep == n.id) return Err(EngineError::validation("Node " + q(n.id) + " has a self-dependency"));
      if (!index.count(dep))
        return Err(EngineError::validation("Node " + q(n.id) + " depends on " + q(dep) + ", which does not exist"));
    }

  for (const auto& n : t.nodes) {
    if (!n.tool.empty() && n.subgraph)
      return Err(EngineError::validation("Node " + q(n.id) + " has both a tool (" + q(n.tool) +
                                         ") and a subgraph reference \u2014 only one is allowed"));
    if (n.tool.empty() && !n.subgraph)
      return Err(EngineError::validation("Node " + q(n.id) +
                                         " has neither a tool nor a subgraph reference \u2014 one must be set"));
  }

  if (auto cycle = find_cycle(t, index)) return Err(EngineError::cycle(std::move(*cycle)));

  for (const auto& out : t.outputs) {
    std::string_view src = text::trim(out.source);
    if (!text::starts_with(src, "${")) continue;
    std::string_view rest = src.substr(2);
    if (!text::ends_with(rest, "}")) continue;
    auto parts = split_expression(rest.substr(0, rest.size() - 1), 4);
    if (parts.size() >= 2 && parts[0] == "nodes" && !index.count(parts[1]))
      return Err(EngineError::validation("Graph output " + q(out.name) + " references non-existent node " +
                                         q(parts[1])));
  }
  return Unit{};
}

}  // namespace vemro
