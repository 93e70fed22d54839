// Decides whether a template may be run: its id, unique node ids, dependencies, a tool or a
// subgraph on every node, no dependency cycle, and graph outputs that name existing nodes.
// The first failing check is returned; the template is only read.
#pragma once

#include "core/status.hpp"
#include "graph/template.hpp"

namespace vemro {

// EngineError::Validation with the failed check's message, or EngineError::Cycle.
EngineResult<Unit> validate_template(const GraphTemplate& t);

}  // namespace vemro
