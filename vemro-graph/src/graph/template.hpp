// Graph templates: the in-memory definition of a workflow that the runtime executes. Templates
// have no stored form; they are converted from the editor graph every time a run starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"

namespace vemro {

using JsonMap = JsonObject;

struct SkipCondition {
  std::string expression;
  Json equals;
};

enum class BackoffKind { None, Fixed, Exponential };

struct RetryPolicy {
  BackoffKind backoff = BackoffKind::None;
  uint64_t base_delay_secs = 0;
  uint64_t max_delay_secs = 0;
  std::vector<ErrorCategory> retry_on;
  uint32_t max_attempts = 1;
};

struct RepairPolicyRef {
  std::string handler;
  Json params;
  uint32_t max_repairs = 0;
};

struct SubgraphRef {
  std::string template_id;
  std::optional<std::string> version;
  Json inputs = Json::object();
};

struct GraphOutputSpec {
  std::string name;
  // Validation checks a trimmed source of the form ${nodes.X...} only, and X must be an existing
  // node id; any other source passes unchecked.
  std::string source;
};

struct NodeOutputSpec {
  std::vector<std::string> output_keys;
};

enum class ConditionOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct RewriteCondition {
  std::string output_key;
  Json value;
  ConditionOp op = ConditionOp::Eq;
};

struct RewriteRule {
  std::string id;
  std::string trigger_node;
  RewriteCondition condition;
  std::string template_id;
  std::optional<std::string> version;
  Json inputs;
  uint32_t max_applications = 0;
};

struct NodeTemplate {
  // Must be unique within the template, because validation indexes nodes by this id and rejects a
  // duplicate.
  std::string id;
  std::string tool;  // empty: the node has no tool
  // validate_template requires each node to have exactly one of a non-empty tool or this subgraph
  // reference; a node with both, or with neither, is rejected.
  std::optional<SubgraphRef> subgraph;
  Json config = Json::object();
  // Each entry must be the id of another node in this template; validation rejects a node naming
  // itself, an unknown id, or a chain that closes a cycle.
  std::vector<std::string> depends_on;
  std::optional<SkipCondition> skip_condition;
  std::optional<RetryPolicy> retry_policy;
  std::optional<RepairPolicyRef> repair_policy;
  std::optional<NodeOutputSpec> outputs;
  JsonMap metadata;
};

struct GraphTemplate {
  // Rejected by validation when empty or only whitespace after trimming.
  std::string id;
  std::string version;
  std::vector<NodeTemplate> nodes;
  std::vector<GraphOutputSpec> outputs;
  std::vector<RewriteRule> rewrite_rules;
  JsonMap metadata;

  const NodeTemplate* find_node(std::string_view id) const;
};

}  // namespace vemro
