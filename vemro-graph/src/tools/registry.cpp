#include "tools/tool.hpp"

#include <fmt/format.h>

namespace vemro {

std::string value_bound_clause(size_t max_bytes) {
  const std::string limit = max_bytes % 1000000 == 0 ? fmt::format("{} MB", max_bytes / 1000000)
                                                     : fmt::format("{} bytes", max_bytes);
  return fmt::format("more than {} of memory, the bound on one node's values ({})", limit, kNodeValueLimitEnv);
}

StructuredError value_too_large(std::string message, size_t max_bytes, Json details) {
  details["bound_bytes"] = max_bytes;
  return StructuredError{ErrorCategory::Validation, std::string("VALUE_TOO_LARGE"), std::move(message), false,
                         std::move(details)};
}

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
