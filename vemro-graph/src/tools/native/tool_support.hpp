// Shared pieces of the native tools: reading parameters of a given JSON kind, the whole-number
// and white-space rules of the parameter texts, results, errors and the size limits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/status.hpp"
#include "tools/native/structure.hpp"
#include "tools/tool.hpp"

namespace vemro::native {

// Parameter readers: the value when it is of the stated kind, else nothing.
std::optional<uint64_t> as_u64(const Json* v);      // a non-negative JSON integer
std::optional<int64_t> as_i64(const Json* v);       // a JSON integer within the signed 64-bit range
std::optional<double> as_number(const Json* v);     // any JSON number, as a 64-bit float
const std::string* as_text(const Json* v);          // a JSON string
std::optional<bool> as_bool(const Json* v);         // a JSON boolean
// The member `key` of v when v is an object holding it, else nullptr.
const Json* member(const Json& v, std::string_view key);

// Pieces of s between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s);
// An optional "+" and one or more decimal digits within the unsigned 64-bit range.
std::optional<uint64_t> parse_whole_number(std::string_view s);
// The pieces that read as whole numbers, in order.
std::vector<uint64_t> whole_numbers(const std::vector<std::string_view>& pieces);

// A successful call: the outputs and log lines, no artifacts, empty metadata.
ToolExecutionResult tool_result(Json outputs, std::vector<std::string> logs);
// A native tool's failure: category validation, not retryable.
StructuredError validation_error(std::string code, std::string message, Json details = Json::object());

// The product of the factors, or nothing when it overflows 64 bits.
std::optional<uint64_t> checked_product(std::initializer_list<uint64_t> factors);

// What a part of a tool's outputs takes, known before it is built: in memory (json_extent's
// count) and as the JSON text the run's record and the reply write (where a control character
// takes 6 bytes). Sums that pass SIZE_MAX stay there.
struct OutputSize {
  size_t memory = 0;
  size_t text = 0;
  // Adds `part` counted `copies` times.
  OutputSize& add(const OutputSize& part, uint64_t copies = 1);
};
// A text value of the outputs (a label, a note, a log line) made of `parts` and `fixed` more
// bytes of plain ASCII, once.
OutputSize text_size(std::initializer_list<std::string_view> parts, size_t fixed = 0);

// What a tool's outputs will hold, known before they are built: `count` structures of
// `sites_each` sites (nothing: beyond 64 bits), each of `each` (as a value `values` times and as
// text `texts` times), and the texts beside them (`more`: labels, logs, the sites a tool changes,
// as often as the tool makes them).
struct PlannedOutputs {
  uint64_t count = 1;
  std::optional<uint64_t> sites_each;
  StructureExtent each;
  uint64_t values = 1;
  uint64_t texts = 0;
  OutputSize more;
  // What the outputs take where they are largest, in memory or as written (SIZE_MAX: beyond).
  size_t bytes() const;
};
// "VALUE_TOO_LARGE" when the planned outputs would pass the node's bound on its values; the
// tool fails with it before it builds anything. `details` gains "bound_bytes",
// "estimated_bytes", "structures" and "sites_each".
std::optional<StructuredError> check_planned_outputs(const ToolExecutionContext& ctx, const PlannedOutputs& plan,
                                                     Json details = Json::object());
// The failure of a tool whose structure could not be read: "NO_STRUCTURE" with the reader's text,
// or "VALUE_TOO_LARGE" when it would have passed the bound on one node's values.
StructuredError parent_structure_error(const ToolExecutionContext& ctx, StructureReadError error);

}  // namespace vemro::native

namespace vemro::native {

// A parent's result view: its outputs' "summary" when that key is present (whatever its
// kind), else the outputs themselves.
const Json& result_view(const Json& outputs);

// A computed number as a JSON float; not finite: null.
Json float_value(double v);

}  // namespace vemro::native
