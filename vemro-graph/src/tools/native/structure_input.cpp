#include "tools/native/native_tools.hpp"
#include "tools/native/tool_support.hpp"

namespace vemro {

// Hands the structure of the node's parameters on, unchanged and unchecked.
ToolOutcome run_structure_input(const ToolExecutionContext& ctx, const Json& inputs) {
  const Json* value = tool_inputs::param(ctx, inputs, "structure_json");
  Json outputs = Json::object();
  outputs["structure_json"] = value ? *value : Json(nullptr);
  return native::tool_result(std::move(outputs), {"Structure input passthrough"});
}

}  // namespace vemro
