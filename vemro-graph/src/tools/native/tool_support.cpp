#include "tools/native/tool_support.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace vemro::native {

std::optional<uint64_t> as_u64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> as_i64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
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
    char32_t c = text::decode_utf8(s, i);
    if (text::is_white_space(c)) {
      if (in_piece) out.push_back(s.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = at;
    }
  }
  if (in_piece) out.push_back(s.substr(start));
  return out;
}

std::optional<uint64_t> parse_whole_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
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

std::optional<StructuredError> check_site_limit(std::optional<uint64_t> requested, Json details) {
  if (requested && *requested <= kMaxResultSites) return std::nullopt;
  details["max_sites"] = kMaxResultSites;
  details["requested_sites"] = requested ? Json(*requested) : Json(nullptr);
  std::string size = requested ? std::to_string(*requested)
                               : "more than " + std::to_string(std::numeric_limits<uint64_t>::max());
  return validation_error("STRUCTURE_TOO_LARGE",
                          "The result would hold " + size + " sites; at most " +
                              std::to_string(kMaxResultSites) + " are allowed",
                          std::move(details));
}

}  // namespace vemro::native

namespace vemro::native {

const Json& result_view(const Json& outputs) {
  const Json* summary = member(outputs, "summary");
  return summary ? *summary : outputs;
}

Json float_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace vemro::native
