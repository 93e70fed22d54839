/*
 * Decides which node runs of a graph run may start, which are skipped or blocked, and what status
 * the run ends with. ScheduleIndex maps ids to positions in the run's node_runs and the template's
 * nodes. It stores dependency positions per run node and dependents per template node, so the
 * overloads given an index avoid repeated string lookups. The overloads without an index build
 * one, and propagate_failure falls back to a string-map walk when `fits` rejects the index. A node
 * is ready when Pending with every dependency Succeeded. A skipped node blocks its Pending or
 * Ready dependents as a failure would.
 */
#include "runtime/scheduler.hpp"

#include <re2/re2.h>

#include <deque>
#include <unordered_set>

#include "core/clock.hpp"

namespace vemro {

namespace {

bool dependencies_succeeded(const GraphRun& run, const ScheduleIndex& index, size_t pos) {
  for (size_t dep : index.dependencies_of(pos))
    if (dep == ScheduleIndex::npos || run.node_runs[dep].status != NodeStatus::Succeeded) return false;
  return true;
}

bool any_skip_condition(const GraphTemplate& tmpl) {
  for (const auto& n : tmpl.nodes)
    if (n.skip_condition) return true;
  return false;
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

bool condition_holds(const SkipCondition& cond, const GraphRun& run, const ScheduleIndex& index) {
  std::string node_id, key;
  // Only an expression that is exactly one reference counts; anything else never skips. For
  // example, "${nodes.gen.outputs.ok}" captures "gen" and "ok".
  if (!RE2::FullMatch(cond.expression, skip_reference_re(), &node_id, &key)) return false;
  size_t pos = index.run_position(node_id);
  // A missing referenced node, or one without outputs, leaves the condition false.
  if (pos == ScheduleIndex::npos || !run.node_runs[pos].outputs) return false;
  const Json& outputs = *run.node_runs[pos].outputs;
  if (!outputs.is_object()) return false;
  auto value = outputs.find(key);
  // Only a top-level key of an object output is compared; a missing key means no skip.
  return value != outputs.end() && json_equal(*value, cond.equals);
}

}  // namespace

ScheduleIndex::ScheduleIndex(const GraphRun& run, const GraphTemplate& tmpl)
    : run_count_(run.node_runs.size()), template_count_(tmpl.nodes.size()) {
  run_pos_.reserve(run_count_);
  template_pos_.reserve(template_count_);
  for (size_t i = 0; i < run_count_; ++i) run_pos_.emplace(run.node_runs[i].node_id, i);
  for (size_t i = 0; i < template_count_; ++i) template_pos_.emplace(tmpl.nodes[i].id, i);
  // Run nodes absent from the template keep npos and are never scheduled.
  template_of_.resize(run_count_, npos);
  dependencies_of_.resize(run_count_);
  dependents_of_.resize(template_count_);
  for (size_t t = 0; t < template_count_; ++t)
    for (const auto& dep : tmpl.nodes[t].depends_on) {
      size_t d = template_position(dep);
      if (d != npos) dependents_of_[d].push_back(t);
    }
  for (size_t i = 0; i < run_count_; ++i) {
    size_t t = template_position(run.node_runs[i].node_id);
    template_of_[i] = t;
    if (t == npos) continue;
    for (const auto& dep : tmpl.nodes[t].depends_on) dependencies_of_[i].push_back(run_position(dep));
  }
}

size_t ScheduleIndex::run_position(std::string_view node_id) const {
  auto it = run_pos_.find(node_id);
  return it == run_pos_.end() ? npos : it->second;
}

size_t ScheduleIndex::template_position(std::string_view node_id) const {
  auto it = template_pos_.find(node_id);
  return it == template_pos_.end() ? npos : it->second;
}

bool is_terminal(const GraphRun& run) {
  for (const auto& n : run.node_runs) {
    switch (n.status) {
      case NodeStatus::Pending:
      case NodeStatus::Ready:
      case NodeStatus::Running:
      // A node under repair keeps the run live, since it may be started again.
      case NodeStatus::Repairing:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::vector<std::string> find_ready_nodes(const GraphRun& run, const GraphTemplate& tmpl) {
  return find_ready_nodes(run, tmpl, ScheduleIndex(run, tmpl));
}

std::vector<std::string> find_ready_nodes(const GraphRun& run, const GraphTemplate& /*tmpl*/,
                                          const ScheduleIndex& index, size_t limit) {
  std::vector<std::string> ready;
  // The scan stops at `limit` ready ids, which are returned in node_runs order.
  for (size_t i = 0; i < run.node_runs.size() && ready.size() < limit; ++i) {
    const NodeRun& n = run.node_runs[i];
    if (n.status != NodeStatus::Pending || index.template_of(i) == ScheduleIndex::npos) continue;
    if (dependencies_succeeded(run, index, i)) ready.push_back(n.node_id);
  }
  return ready;
}

std::vector<std::string> propagate_failure(GraphRun& run, std::string_view node_id, const GraphTemplate& tmpl) {
  // This fallback rebuilds the dependents map from the template on every call. Its string_views
  // point into `tmpl` and `node_id`.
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

  std::vector<std::string> blocked;
  for (auto& n : run.node_runs) {
    // The start node is excluded, and only Pending or Ready descendants become Blocked. Running,
    // finished and already skipped nodes keep their status.
    if (n.node_id == node_id || !visited.count(n.node_id)) continue;
    if (n.status == NodeStatus::Pending || n.status == NodeStatus::Ready) {
      n.status = NodeStatus::Blocked;
      n.finished_at = now();
      blocked.push_back(n.node_id);
    }
  }
  return blocked;
}

std::vector<std::string> propagate_failure(GraphRun& run, std::string_view node_id, const GraphTemplate& tmpl,
                                           const ScheduleIndex& index) {
  // When the index does not fit this run and template, the string-based walk is used instead.
  if (!index.fits(run, tmpl)) return propagate_failure(run, node_id, tmpl);
  std::vector<std::string> blocked;
  const size_t start = index.template_position(node_id);
  if (start == ScheduleIndex::npos) return blocked;
  // Breadth-first over template positions; the start node itself is never marked.
  std::vector<uint8_t> visited(tmpl.nodes.size(), 0);
  visited[start] = 1;
  std::deque<size_t> queue{start};
  bool any = false;
  while (!queue.empty()) {
    size_t current = queue.front();
    queue.pop_front();
    for (size_t d : index.dependents_of(current))
      if (!visited[d]) {
        visited[d] = 1;
        any = true;
        queue.push_back(d);
      }
  }
  // Without any dependents, nothing is scanned.
  if (!any) return blocked;
  // The start's mark is cleared, and the id check below also excludes it, so the start node is
  // never blocked.
  visited[start] = 0;
  for (size_t i = 0; i < run.node_runs.size(); ++i) {
    NodeRun& n = run.node_runs[i];
    size_t t = index.template_of(i);
    if (t == ScheduleIndex::npos || !visited[t] || n.node_id == node_id) continue;
    if (n.status == NodeStatus::Pending || n.status == NodeStatus::Ready) {
      n.status = NodeStatus::Blocked;
      n.finished_at = now();
      blocked.push_back(n.node_id);
    }
  }
  return blocked;
}

GraphRunStatus determine_run_status(const GraphRun& run) {
  // An empty run counts as all succeeded. One Succeeded node plus one Skipped node gives
  // PartiallySucceeded. With none succeeded, any Cancelled node gives Cancelled, and otherwise the
  // run is Failed.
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

std::vector<std::string> process_skip_conditions(GraphRun& run, const GraphTemplate& tmpl) {
  if (!any_skip_condition(tmpl)) return {};
  return process_skip_conditions(run, tmpl, ScheduleIndex(run, tmpl));
}

std::vector<std::string> process_skip_conditions(GraphRun& run, const GraphTemplate& tmpl,
                                                 const ScheduleIndex& index) {
  std::vector<std::string> changed;
  if (!any_skip_condition(tmpl)) return changed;
  // Every node is decided against the statuses from before this pass; changes are applied only
  // afterwards.
  std::vector<std::string> skipped;
  for (size_t i = 0; i < run.node_runs.size(); ++i) {
    const NodeRun& n = run.node_runs[i];
    size_t t = index.template_of(i);
    if (n.status != NodeStatus::Pending || t == ScheduleIndex::npos || !tmpl.nodes[t].skip_condition) continue;
    // A condition is only evaluated once the node's own dependencies have succeeded.
    if (!dependencies_succeeded(run, index, i)) continue;
    if (condition_holds(*tmpl.nodes[t].skip_condition, run, index)) skipped.push_back(n.node_id);
  }
  for (const auto& id : skipped) {
    size_t pos = index.run_position(id);
    if (pos != ScheduleIndex::npos) {
      run.node_runs[pos].status = NodeStatus::Skipped;
      run.node_runs[pos].finished_at = now();
      changed.push_back(id);
    }
    // The skipped node's Pending or Ready descendants are blocked and reported along with it. For
    // example, skipping c with a pending dependent d gives changed = {c, d}.
    for (auto& b : propagate_failure(run, id, tmpl, index)) changed.push_back(std::move(b));
  }
  return changed;
}

}  // namespace vemro
