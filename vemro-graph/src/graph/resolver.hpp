// Input expressions: a node's `config` is a template of its tool's inputs whose texts may hold
// references ${inputs.KEY} and ${nodes.NODE_ID.outputs.KEY}. Resolution reads the run record
// and returns a new value; a text that is one whole reference becomes the referenced value
// itself, any other text gets the values' texts spliced in.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"
#include "graph/run_records.hpp"
#include "graph/template.hpp"

namespace vemro {

// Bounds on a resolved value, and what resolution measured of it: the memory it takes and its
// nesting, as json_extent counts them. Each referenced value is measured where the run
// keeps it before it is copied, so a value that would pass a bound is never built: resolution
// then stops with `measured.passed` set (and an error that says so).
struct ResolutionBound {
  size_t max_bytes = SIZE_MAX;
  size_t max_depth = SIZE_MAX;
  JsonExtent measured;
  // The values borrowed where a node's outputs (`outputs`, the whole value) keep them, each
  // counted once in `measured` however often it is referred to, and what it counted: a hold on
  // the whole outputs counted later takes these back (see take_lent), so that a value held once
  // is counted once.
  struct Lent {
    const Json* outputs = nullptr;
    const Json* value = nullptr;
    size_t bytes = 0;
    size_t depth = 0;
  };
  std::vector<Lent> lent = {};
  // What `measured` counted for values borrowed from within `outputs`, handed back once (the
  // caller counts the outputs whole instead).
  size_t take_lent(const Json* outputs);
};

// The tool inputs for one call of `node`: its config with every reference resolved, within
// `bound` when one is given. With `borrowed`, a text inside the config that is one whole
// reference ${nodes.ID.outputs.KEY} is not copied: it becomes borrowed_placeholder(i), and
// (*borrowed)[i] holds the value where the run keeps it (measured against the bound all the
// same). The config itself, and what an object {"$literal": ...} holds, are always copied: the
// record keeps those as values (recorded_configuration).
EngineResult<Json> resolve_inputs(const GraphRun& run, const NodeTemplate& node, ResolutionBound* bound = nullptr,
                                  std::vector<std::shared_ptr<const Json>>* borrowed = nullptr);
// Resolves every reference inside `value`, recursively. Object keys are never resolved.
EngineResult<Json> resolve_value(const Json& value, const GraphRun& run);
// The value one expression (the text between "${" and "}") names.
EngineResult<Json> resolve_expression(std::string_view expression, const GraphRun& run);

// One reference found in a text: byte offsets of "${...}" and of the expression inside.
struct ReferenceMatch {
  size_t begin = 0;
  size_t end = 0;
  std::string_view expression;
};
// All references of a text, left to right, not overlapping (the pattern \$\{([^}]+)\}).
std::vector<ReferenceMatch> find_references(std::string_view text);

// Splits at each full stop into at most `max_parts` parts; the last keeps further stops.
std::vector<std::string_view> split_expression(std::string_view expression, size_t max_parts = 4);

}  // namespace vemro
