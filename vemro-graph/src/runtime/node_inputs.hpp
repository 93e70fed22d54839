// What a node's tool receives and how the run record keeps it, measured against the bounds on
// one node's values before it is built (internal to the runtime; see ValueBounds and the
// record's references in run_records.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/resolver.hpp"
#include "runtime/executor.hpp"

namespace vemro {

// A node's record by id in the run being executed, or nullptr.
using FindNode = std::function<const NodeRun*(std::string_view)>;

// What a tool receives, and how the run record keeps it.
struct CallInputs {
  Json tool;
  Json recorded;
};

// The node's succeeded dependencies that have outputs, with a hold on those outputs, in
// dependency order.
using Parents = std::vector<std::pair<std::string, std::shared_ptr<const Json>>>;
Parents parents_of(const NodeTemplate& node, const FindNode& find);

// Whether a resolved configuration is wrapped before it reaches the tool (see call_inputs).
bool is_wrapped(const Json& resolved);

// Adds to a resolved configuration's measure what wrapping hands the tool besides it: each
// parent's outputs, measured where they are kept (nothing is copied for it), the wrapping's own
// members and one nesting more. The configuration, which the tool gets twice ("params" and
// "__config", one value each way the tool looks), counts once, as the record keeps it. False
// when the inputs pass a bound.
bool measure_wrapping(ResolutionBound& bound, const NodeTemplate& node, const Parents& parents);

// A resolved configuration that is an object holding neither "params" nor "__parent_outputs" is
// wrapped as {"params", "__parent_outputs", "__node_type", "__config"} with `parents` ("__config"
// only `with_config`, for a tool that reads it: the others are spared a second copy of the
// configuration); any other configuration is the inputs exactly as it is. The record writes each
// parent's outputs as a reference, the configuration once (recorded_configuration: a text that
// was one whole reference to a node's output as a reference to it, the rest as a literal) and
// "__config" as the same value as "params", so that only what the engine wrote reads as a
// reference and no value is kept twice.
CallInputs call_inputs(Json resolved, const NodeTemplate& node, const Parents& parents,
                       std::vector<std::shared_ptr<const Json>>& borrowed, bool with_config = true);

// The failure of a node whose `what` ("inputs", "outputs", "error") measured `measured`, past `bounds`.
StructuredError passed_bound_error(const std::string& node_id, std::string_view what, const JsonExtent& measured,
                                   const ValueBounds& bounds);

}  // namespace vemro
