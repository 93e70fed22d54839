// Subgraph composition: a node may stand for a whole other template (its SubgraphRef). The
// composer replaces every such node, recursively, by the nodes of the referenced template and
// returns one flat template: inner nodes are renamed "P/x" after the subgraph node P, the
// dependencies across the former node boundary are rewired, the subgraph node's input values
// are substituted into the inner configurations, and references to the former node's outputs
// are redirected onto inner nodes. It is a pure function of the template and the library.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"
#include "graph/template.hpp"
#include "graph/template_library.hpp"

namespace vemro {

// Templates kept in memory, by id and version. `get` answers the version of an id that was
// added last; adding a version again replaces it and makes it the latest. Safe to share
// between threads.
class InMemoryTemplateLibrary final : public TemplateLibrary {
 public:
  void add(GraphTemplate t);

  std::optional<GraphTemplate> get(const std::string& template_id) const override;
  std::optional<GraphTemplate> get_version(const std::string& template_id,
                                           const std::string& version) const override;

 private:
  mutable std::mutex m_;
  // Per id, its versions oldest first: the last one is the latest.
  std::unordered_map<std::string, std::vector<GraphTemplate>> by_id_;
};

// The template with every subgraph node replaced by its expansion, or the first failure
// (an EngineError::Validation). Nesting deeper than kMaxSubgraphDepth levels below `t` fails.
EngineResult<GraphTemplate> expand_subgraphs(const GraphTemplate& t, const TemplateLibrary& library);

inline constexpr size_t kMaxSubgraphDepth = 10;

// Template ids whose expansion is in progress on the current path (the caller's own id is
// never in it).
using SubgraphChain = std::unordered_set<std::string>;

// Expands one level (depth 0 is the caller's template) and recurses into referenced templates.
EngineResult<GraphTemplate> expand_recursive(const GraphTemplate& t, const TemplateLibrary& library,
                                             size_t depth, SubgraphChain& chain);

using SubgraphOutputsByNode = std::unordered_map<std::string, std::vector<GraphOutputSpec>>;
using SubgraphExitsByNode = std::unordered_map<std::string, std::vector<std::string>>;
using IdSet = std::unordered_set<std::string>;

// One inner node's configuration with the subgraph node's input values substituted for
// ${inputs.KEY} (a text that is one whole reference takes the value itself; a missing key
// leaves the reference for an enclosing level), then references to inner nodes prefixed.
Json rewrite_inputs(const Json& config, const Json& inputs, std::string_view prefix, const IdSet& inner_ids);

// Redirects ${nodes.S.outputs.K} references to an expanded subgraph node S onto the graph
// output named K of S's template, or onto S's single exit node; others are left as written.
Json rewrite_subgraph_output_refs(const Json& value, const SubgraphOutputsByNode& outputs_by_node,
                                  const SubgraphExitsByNode& exits_by_node);
std::string rewrite_subgraph_output_ref_str(std::string_view text, const SubgraphOutputsByNode& outputs_by_node,
                                            const SubgraphExitsByNode& exits_by_node);

// ---------------------------------------------------------------- reference patterns
// The two reference forms that composition and rewriting substitute: ${nodes.ID.outputs.KEY}
// (the id holds no full stop; the key runs to the first closing brace) and ${inputs.KEY}.
// Both are compiled once per process.

struct PatternMatch {
  size_t begin = 0;                // byte offset of "${"
  size_t end = 0;                  // one past the closing brace
  std::string_view group1, group2;  // node id and output key, or the input key
};

enum class ReferencePattern { NodeOutput, Input };

// The leftmost match at or after `from`, if any.
std::optional<PatternMatch> find_pattern(ReferencePattern p, std::string_view text, size_t from = 0);

// Replace-all: leftmost-first, non-overlapping matches from left to right; `replace` gives the
// text that stands for a match, or nothing to leave it as written. Text between matches is
// copied unchanged; inserted texts are not searched again.
std::string replace_pattern(ReferencePattern p, std::string_view text,
                            const std::function<std::optional<std::string>(const PatternMatch&)>& replace);

// Every ${inputs.KEY} whose KEY the inputs object holds replaced by the value's text (a string
// bare, anything else as compact JSON); other references stay.
std::string substitute_input_refs(std::string_view text, const Json& inputs);
// Every ${nodes.ID.outputs.KEY} whose ID is in `ids` renamed to ${nodes.PREFIX/ID.outputs.KEY}.
std::string prefix_node_refs(std::string_view text, std::string_view prefix, const IdSet& ids);

// Rebuilds a JSON value with every string replaced by `on_string` of it (object keys, null,
// booleans and numbers unchanged).
Json map_strings(const Json& value, const std::function<Json(const std::string&)>& on_string);

}  // namespace vemro
