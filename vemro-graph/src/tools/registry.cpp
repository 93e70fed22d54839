#include "tools/tool.hpp"

namespace vemro {

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string key = tool->name();
  tools_[key] = std::move(tool);
}

std::shared_ptr<Tool> ToolRegistry::get(const std::string& name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

namespace tool_inputs {

namespace {
const Json& empty_object() {
  static const Json* e = new Json(Json::object());
  return *e;
}
}  // namespace

const Json& params(const Json& inputs) {
  if (!inputs.is_object()) return empty_object();
  auto it = inputs.find("params");
  if (it == inputs.end() || !it->is_object()) return empty_object();
  return *it;
}

const Json& parent_outputs(const Json& inputs) {
  if (!inputs.is_object()) return empty_object();
  auto it = inputs.find("__parent_outputs");
  if (it == inputs.end() || !it->is_object()) return empty_object();
  return *it;
}

const Json* param(const Json& inputs, std::string_view key) {
  const Json& p = params(inputs);
  auto it = p.find(std::string(key));
  return it == p.end() ? nullptr : &*it;
}

}  // namespace tool_inputs
}  // namespace vemro
