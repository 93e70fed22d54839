#include "runtime/scheduler.hpp"

#include <re2/re2.h>

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"

namespace vemro {

namespace {

// Look-ups by id, built once per call so a pass over a large run stays linear. Both keep the
// first record of an id, as a linear search from the front would find it.
std::unordered_map<std::string_view, const NodeTemplate*> template_index(const GraphTemplate& tmpl) {
  std::unordered_map<std::string_view, const NodeTemplate*> index;
  index.reserve(tmpl.nodes.size());
  for (const auto& n : tmpl.nodes) index.emplace(n.id, &n);
  return index;
}

std::unordered_map<std::string_view, const NodeRun*> run_index(const GraphRun& run) {
  std::unordered_map<std::string_view, const NodeRun*> index;
  index.reserve(run.node_runs.size());
  for (const auto& n : run.node_runs) index.emplace(n.node_id, &n);
  return index;
}

bool dependencies_succeeded(const NodeTemplate& node,
                            const std::unordered_map<std::string_view, const NodeRun*>& runs) {
  for (const auto& dep : node.depends_on) {
    auto it = runs.find(dep);
    if (it == runs.end() || it->second->status != NodeStatus::Succeeded) return false;
  }
  return true;
}

// One whole reference to another node's output. Latin-1 mode makes the classes match any byte
// but the excluded one, so texts that are not valid UTF-8 are scanned bytewise (the excluded
// characters never occur inside a multi-byte UTF-8 sequence). Never destroyed: runs may still
// be scheduling on pool threads while the process exits.
const RE2& skip_reference_re() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(R"(\$\{nodes\.([^.]+)\.outputs\.([^}]+)\})", options);
  }();
  return *re;
}

bool condition_holds(const SkipCondition& cond, const std::unordered_map<std::string_view, const NodeRun*>& runs) {
  std::string node_id, key;
  if (!RE2::FullMatch(cond.expression, skip_reference_re(), &node_id, &key)) return false;
  auto it = runs.find(node_id);
  if (it == runs.end() || !it->second->outputs) return false;
  const Json& outputs = *it->second->outputs;
  if (!outputs.is_object()) return false;
  auto value = outputs.find(key);
  return value != outputs.end() && json_equal(*value, cond.equals);
}

}  // namespace

bool is_terminal(const GraphRun& run) {
  for (const auto& n : run.node_runs) {
    switch (n.status) {
      case NodeStatus::Pending:
      case NodeStatus::Ready:
      case NodeStatus::Running:
      case NodeStatus::Repairing:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::vector<std::string> find_ready_nodes(const GraphRun& run, const GraphTemplate& tmpl) {
  std::vector<std::string> ready;
  auto templates = template_index(tmpl);
  auto runs = run_index(run);
  for (const auto& n : run.node_runs) {
    if (n.status != NodeStatus::Pending) continue;
    auto t = templates.find(n.node_id);
    if (t == templates.end()) continue;
    if (dependencies_succeeded(*t->second, runs)) ready.push_back(n.node_id);
  }
  return ready;
}

void propagate_failure(GraphRun& run, std::string_view node_id, const GraphTemplate& tmpl) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> dependents;
  for (const auto& n : tmpl.nodes)
    for (const auto& dep : n.depends_on) dependents[dep].push_back(n.id);

  std::unordered_set<std::string_view> visited{node_id};
  std::deque<std::string_view> queue{node_id};
  while (!queue.empty()) {
    std::string_view current = queue.front();
    queue.pop_front();
    auto it = dependents.find(current);
    if (it == dependents.end()) continue;
    for (std::string_view d : it->second)
      if (visited.insert(d).second) queue.push_back(d);
  }

  for (auto& n : run.node_runs) {
    if (n.node_id == node_id || !visited.count(n.node_id)) continue;
    if (n.status == NodeStatus::Pending || n.status == NodeStatus::Ready) {
      n.status = NodeStatus::Blocked;
      n.finished_at = now();
    }
  }
}

GraphRunStatus determine_run_status(const GraphRun& run) {
  bool all_succeeded = true, any_succeeded = false, any_cancelled = false;
  for (const auto& n : run.node_runs) {
    if (n.status == NodeStatus::Succeeded)
      any_succeeded = true;
    else
      all_succeeded = false;
    if (n.status == NodeStatus::Cancelled) any_cancelled = true;
  }
  if (all_succeeded) return GraphRunStatus::Succeeded;
  if (any_succeeded) return GraphRunStatus::PartiallySucceeded;
  if (any_cancelled) return GraphRunStatus::Cancelled;
  return GraphRunStatus::Failed;
}

void process_skip_conditions(GraphRun& run, const GraphTemplate& tmpl) {
  std::vector<std::string> skipped;
  {
    auto templates = template_index(tmpl);
    auto runs = run_index(run);
    for (const auto& n : run.node_runs) {
      if (n.status != NodeStatus::Pending) continue;
      auto t = templates.find(n.node_id);
      if (t == templates.end() || !t->second->skip_condition) continue;
      if (!dependencies_succeeded(*t->second, runs)) continue;
      if (condition_holds(*t->second->skip_condition, runs)) skipped.push_back(n.node_id);
    }
  }
  for (const auto& id : skipped) {
    if (NodeRun* n = run.node_run_mut(id)) {
      n->status = NodeStatus::Skipped;
      n->finished_at = now();
    }
    propagate_failure(run, id, tmpl);
  }
}

}  // namespace vemro
