/*
 * Implements the text and error for a value past the node bound, the name-keyed tool registry, and
 * the input readers. The readers resolve every input member through borrowed_value. So a
 * placeholder that stands for a value held in ctx.borrowed is returned as that held value, not as
 * the placeholder.
 */
#include "tools/tool.hpp"

#include <fmt/format.h>

namespace vemro {

std::string value_bound_clause(size_t max_bytes) {
  // 128000000 gives "128 MB", while 128500000 is not a whole megabyte and reads "128500000 bytes".
  const std::string limit = max_bytes % 1000000 == 0 ? fmt::format("{} MB", max_bytes / 1000000)
                                                     : fmt::format("{} bytes", max_bytes);
  return fmt::format("more than {} of memory, the bound on one node's values ({})", limit, kNodeValueLimitEnv);
}

StructuredError value_too_large(std::string message, size_t max_bytes, Json details) {
  // This overwrites any "bound_bytes" already present in details.
  details["bound_bytes"] = max_bytes;
  return StructuredError{ErrorCategory::Validation, std::string("VALUE_TOO_LARGE"), std::move(message), false,
                         std::move(details)};
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  // The key is the tool's own name(), so a second tool of that name replaces the first.
  std::string key = tool->name();
  tools_[key] = std::move(tool);
}

std::shared_ptr<Tool> ToolRegistry::get(const std::string& name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

const Json& borrowed_value(const ToolExecutionContext& ctx, const Json& v) {
  const std::optional<size_t> i = borrowed_index(v);
  // A placeholder whose index is out of range, or whose hold is null, is returned unchanged.
  if (!i || *i >= ctx.borrowed.size() || !ctx.borrowed[*i]) return v;
  return *ctx.borrowed[*i];
}

namespace tool_inputs {

namespace {

// "params" or "__parent_outputs" when it is an object, else nullptr.
const Json* member_object(const ToolExecutionContext& ctx, const Json& inputs, const char* key) {
  if (!inputs.is_object()) return nullptr;
  auto it = inputs.find(key);
  if (it == inputs.end()) return nullptr;
  // The member is resolved before the object test, so a borrowed object counts as given.
  const Json& v = borrowed_value(ctx, *it);
  return v.is_object() ? &v : nullptr;
}

}  // namespace

ParentOutputs parent_outputs(const ToolExecutionContext& ctx, const Json& inputs) {
  ParentOutputs out;
  if (const Json* parents = member_object(ctx, inputs, "__parent_outputs")) {
    out.reserve(parents->size());
    // The string_view ids point at keys inside the parents object, so the result is valid only
    // while inputs or the borrowed holds live. Each parent's outputs are resolved as well.
    for (const auto& [id, outputs] : parents->get_ref<const JsonObject&>())
      out.emplace_back(id, &borrowed_value(ctx, outputs));
  }
  return out;
}

const Json* param(const ToolExecutionContext& ctx, const Json& inputs, std::string_view key) {
  const Json* params = member_object(ctx, inputs, "params");
  if (!params) return nullptr;
  auto it = params->find(std::string(key));
  // The found value is resolved too, so a borrowed parameter reads as its held value.
  return it == params->end() ? nullptr : &borrowed_value(ctx, *it);
}

}  // namespace tool_inputs
}  // namespace vemro
