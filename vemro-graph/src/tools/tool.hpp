// The tool contract: what every node runs. A tool turns the node's resolved inputs into outputs
// (a ToolExecutionResult) or a StructuredError. Tools hold no mutable state: one tool object
// serves many nodes at once, on any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"
#include "graph/run_records.hpp"

namespace vemro {

// The setting that bounds one node's values (whole megabytes of memory), read when a run is set
// up, and its default.
inline constexpr const char* kNodeValueLimitEnv = "VEMRO_NODE_VALUE_LIMIT_MB";
inline constexpr size_t kDefaultNodeValueBytes = 128'000'000;

struct ToolExecutionContext {
  std::string run_id;
  std::string node_id;
  std::string work_dir;  // run_dir + "/" + node_id (not created)
  uint32_t attempt = 1;  // counting from 1
  // The bound on the memory of one node's values. A tool that can tell beforehand that its
  // outputs would pass it fails at once, before it builds them, and a text it reads into a value
  // (a structure given as JSON text) is read within it.
  size_t max_value_bytes = kDefaultNodeValueBytes;
  // Values the call reads where the run keeps them instead of holding a copy of its own: the
  // outputs of other nodes (or a member of them) that its inputs refer to. Inside the inputs
  // each stands as borrowed_placeholder(i) (run_records.hpp); the input helpers below, and
  // borrowed_value, read through it. The holds keep each value alive and unchanged until the
  // call lets go of its context, whatever the run does meanwhile.
  std::vector<std::shared_ptr<const Json>> borrowed;
};

// The value `v` stands for when it is a placeholder of ctx.borrowed, else `v` itself.
const Json& borrowed_value(const ToolExecutionContext& ctx, const Json& v);

// "more than <bound> of memory, the bound on one node's values (VEMRO_NODE_VALUE_LIMIT_MB)", the
// bound in whole megabytes where it is one, else in bytes; the end of every error of a value past
// the bound.
std::string value_bound_clause(size_t max_bytes);
// A tool's failure for a value that would pass the bound: category validation, code
// "VALUE_TOO_LARGE", not retryable; `message` ends with value_bound_clause. `details` gains
// "bound_bytes".
StructuredError value_too_large(std::string message, size_t max_bytes, Json details = Json::object());

using ToolOutcome = Result<ToolExecutionResult, StructuredError>;

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  // Packages the call; nothing runs until the caller awaits it.
  virtual asio::awaitable<ToolOutcome> execute(ToolExecutionContext ctx, Json inputs) = 0;
  // Whether the tool reads "__config" of the inputs the engine wraps (the HTTP bridge does): a
  // tool that does not is spared that second copy of its configuration.
  virtual bool reads_config() const { return true; }
};

class ToolRegistry {
 public:
  // Replaces an existing entry of the same name.
  void register_tool(std::shared_ptr<Tool> tool);
  std::shared_ptr<Tool> get(const std::string& name) const;
  size_t size() const { return tools_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
};

// Registers the ten native tools, in their fixed order.
void register_native_tools(ToolRegistry& registry);

// A native tool: a pure function of its inputs wrapped as a Tool.
class NativeTool : public Tool {
 public:
  using Fn = ToolOutcome (*)(const ToolExecutionContext& ctx, const Json& inputs);
  NativeTool(std::string name, Fn fn) : name_(std::move(name)), fn_(fn) {}
  std::string name() const override { return name_; }
  asio::awaitable<ToolOutcome> execute(ToolExecutionContext ctx, Json inputs) override {
    co_return fn_(ctx, inputs);
  }
  bool reads_config() const override { return false; }

 private:
  std::string name_;
  Fn fn_;
};

// Helpers for reading tool inputs, borrowed values read in place: a key absent (or inputs that
// are not an object) counts as not given; "params" or "__parent_outputs" that is not an object
// is treated as empty.
namespace tool_inputs {
// Each parent's id and outputs, in ascending order of the ids.
using ParentOutputs = std::vector<std::pair<std::string_view, const Json*>>;
ParentOutputs parent_outputs(const ToolExecutionContext& ctx, const Json& inputs);
// The parameter `key`, or nullptr when not given.
const Json* param(const ToolExecutionContext& ctx, const Json& inputs, std::string_view key);
}  // namespace tool_inputs

}  // namespace vemro
