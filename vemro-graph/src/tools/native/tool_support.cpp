/*
 * Implements the native tools' shared helpers. Typed readers return nothing when a JSON value is
 * not of the wanted kind, and a white-space splitter and whole-number parser read parameter texts.
 * Further functions build results and errors and do the output-size arithmetic. That arithmetic
 * saturates at SIZE_MAX instead of wrapping. OutputSize adds up memory and written-text estimates,
 * PlannedOutputs::bytes totals a tool's planned structures, and check_planned_outputs compares
 * that total with the node's bound. When the total passes the bound, it returns a VALUE_TOO_LARGE
 * error carrying the sizes in its details.
 */
#include "tools/native/tool_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json_escape.hpp"
#include "core/text.hpp"

namespace vemro::native {

std::optional<uint64_t> as_u64(const Json* v) {
  if (!v) return std::nullopt;
  // Unsigned integers are taken as they are. A signed integer is taken only when non-negative, so
  // -1 gives nothing, and so does a float such as 2.0.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> as_i64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Values above INT64_MAX, such as 2^63, give nothing rather than wrapping negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<double> as_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const std::string* as_text(const Json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> as_bool(const Json* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& o = v.get_ref<const JsonObject&>();
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < s.size()) {
    size_t at = i;
    // decode_utf8 moves i past one code point while at keeps its first byte, so pieces are cut on
    // byte offsets even around multi-byte white space.
    char32_t c = text::decode_utf8(s, i);
    if (text::is_white_space(c)) {
      if (in_piece) out.push_back(s.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = at;
    }
  }
  // A piece that runs to the end has no white space after it, so it is pushed here.
  if (in_piece) out.push_back(s.substr(start));
  return out;
}

std::optional<uint64_t> parse_whole_number(std::string_view s) {
  // Only one leading '+' is dropped. "+" alone or "" gives nothing, and a '-' fails the digit
  // check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits past the 64-bit range, such as "18446744073709551616", make from_chars report overflow,
  // which gives nothing.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<uint64_t> whole_numbers(const std::vector<std::string_view>& pieces) {
  std::vector<uint64_t> out;
  for (auto p : pieces)
    if (auto n = parse_whole_number(p)) out.push_back(*n);
  return out;
}

ToolExecutionResult tool_result(Json outputs, std::vector<std::string> logs) {
  ToolExecutionResult r;
  r.outputs = std::move(outputs);
  r.logs = std::move(logs);
  return r;
}

StructuredError validation_error(std::string code, std::string message, Json details) {
  StructuredError e;
  e.category = ErrorCategory::Validation;
  e.code = std::move(code);
  e.message = std::move(message);
  e.retryable = false;
  e.details = std::move(details);
  return e;
}

std::optional<uint64_t> checked_product(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  return p;
}

namespace {

// Saturating helpers: a sum or product past SIZE_MAX stays at SIZE_MAX, so an estimate never wraps
// to a small value.
size_t sum(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
size_t times(size_t a, uint64_t n) {
  size_t r = 0;
  return __builtin_mul_overflow(a, n, &r) ? SIZE_MAX : r;
}

}  // namespace

OutputSize& OutputSize::add(const OutputSize& part, uint64_t copies) {
  memory = sum(memory, times(part.memory, copies));
  text = sum(text, times(part.text, copies));
  return *this;
}

OutputSize text_size(std::initializer_list<std::string_view> parts, size_t fixed) {
  // written starts with the two quote bytes. Each part then adds its quoted length less 2, since
  // its own quotes are not written separately.
  size_t length = fixed, written = fixed + 2;
  for (std::string_view p : parts) {
    length = sum(length, p.size());
    written = sum(written, json_literal_bytes(p) - 2);
  }
  // Lengths within 64 of SIZE_MAX saturate instead of going to json_string_bytes.
  return OutputSize{length > SIZE_MAX - 64 ? SIZE_MAX : json_string_bytes(length), written};
}

size_t PlannedOutputs::bytes() const {
  // An unknown site count cannot be sized, so the plan never fits.
  if (!sites_each) return SIZE_MAX;
  // The outputs object, its counts and keys beside the structures.
  OutputSize total{json_container_bytes(true, 6), 128};
  // One label string of up to 64 bytes and a Json slot per structure.
  total.add(OutputSize{json_string_bytes(64) + sizeof(Json), 64}, count);
  // Each structure is counted as a value values × count times, and that product saturates too.
  total.add(OutputSize{each.value_bytes, each.text_bytes}, times(values, count));
  const size_t text = each.text_bytes > SIZE_MAX - 64 ? SIZE_MAX : json_string_bytes(each.text_bytes);
  // Each text copy is one JSON string in memory and quoted_bytes when written, repeated texts
  // times.
  total.add(OutputSize{text, each.quoted_bytes}, texts);
  total.add(more);
  // The plan is judged by the larger of its two footprints.
  return std::max(total.memory, total.text);
}

std::optional<StructuredError> check_planned_outputs(const ToolExecutionContext& ctx, const PlannedOutputs& plan,
                                                     Json details) {
  // A plan beyond any count (SIZE_MAX) never fits, whatever the bound.
  const size_t bytes = plan.bytes();
  // SIZE_MAX never passes, even when max_value_bytes is itself SIZE_MAX.
  if (bytes <= ctx.max_value_bytes && bytes != SIZE_MAX) return std::nullopt;
  const std::string sites = plan.sites_each ? std::to_string(*plan.sites_each)
                                            : "more than " + std::to_string(std::numeric_limits<uint64_t>::max());
  // Comparing the optional with 1 is false when it is empty, so an unknown count reads "sites".
  const char* noun = plan.sites_each == 1u ? "site" : "sites";
  const std::string what = plan.count == 1 ? fmt::format("a structure of {} {}", sites, noun)
                                           : fmt::format("{} structures of {} {} each", plan.count, sites, noun);
  // SIZE_MAX means the estimate saturated, so it is reported as null.
  details["estimated_bytes"] = bytes == SIZE_MAX ? Json(nullptr) : Json(bytes);
  details["structures"] = plan.count;
  details["sites_each"] = plan.sites_each ? Json(*plan.sites_each) : Json(nullptr);
  return value_too_large(fmt::format("The outputs of node '{}' would hold {} and take {}", ctx.node_id, what,
                                     value_bound_clause(ctx.max_value_bytes)),
                         ctx.max_value_bytes, std::move(details));
}

StructuredError parent_structure_error(const ToolExecutionContext& ctx, StructureReadError error) {
  // Only too_large maps to VALUE_TOO_LARGE, and that message drops the reader's text; any other
  // failure keeps it as NO_STRUCTURE.
  if (!error.too_large) return validation_error("NO_STRUCTURE", std::move(error.message));
  return value_too_large(fmt::format("The structure that node '{}' reads would take {}", ctx.node_id,
                                     value_bound_clause(ctx.max_value_bytes)),
                         ctx.max_value_bytes);
}

}  // namespace vemro::native

namespace vemro::native {

const Json& result_view(const Json& outputs) {
  const Json* summary = member(outputs, "summary");
  // A "summary" member of any kind, even null, replaces the whole outputs.
  return summary ? *summary : outputs;
}

// NaN and the infinities have no JSON number form, so they become null.
Json float_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace vemro::native
