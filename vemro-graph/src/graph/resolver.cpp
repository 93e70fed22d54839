#include "graph/resolver.hpp"

#include <re2/re2.h>

#include <string>
#include <utility>

#include "core/text.hpp"

namespace vemro {

namespace {

// Compiled once, at first use, and shared read-only by all threads. Latin-1 mode makes the
// class [^}] match any byte but '}', so texts that are not valid UTF-8 are scanned bytewise
// ('}' never occurs inside a multi-byte UTF-8 sequence, so valid texts match the same way).
// Never destroyed: runs may still be resolving on pool threads while the process exits.
const RE2& var_re() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(R"(\$\{([^}]+)\})", options);
  }();
  return *re;
}

// Expressions, node ids and keys come from the configuration and can be of any length: messages
// quote their first characters (text::short_text).
EngineError failure(std::string_view expression, std::string message) {
  return EngineError::input_resolution("${" + text::short_text(expression) + "}", std::move(message));
}

std::string quoted(std::string_view s) { return "'" + text::short_text(s) + "'"; }

// The value one expression names, where the run record keeps it (`found` is set on success, and
// `owner`, when given, to the outputs it belongs to, or nullptr for a run input).
EngineResult<Unit> resolve_expression_in(std::string_view expression, const GraphRun& run, const Json*& found,
                                         const SharedJson** owner = nullptr) {
  auto parts = split_expression(expression, 4);
  if (parts.size() == 4 && parts[0] == "nodes" && parts[2] == "outputs") {
    std::string_view node_id = parts[1], key = parts[3];
    const NodeRun* node = run.node_run(node_id);
    if (!node) return Err(failure(expression, "Node " + quoted(node_id) + " not found in run"));
    if (!node->outputs)
      return Err(failure(expression, "Node " + quoted(node_id) + " has no outputs (status: " +
                                         std::string(display_name(node->status)) + ")"));
    const Json& outputs = *node->outputs;
    if (outputs.is_object()) {
      auto it = outputs.find(key);
      if (it != outputs.end()) {
        found = &*it;
        if (owner) *owner = &node->outputs;
        return Unit{};
      }
    }
    return Err(failure(expression, "Output key " + quoted(key) + " not found in node " + quoted(node_id) + " outputs"));
  }
  if (parts.size() == 2 && parts[0] == "inputs") {
    std::string_view key = parts[1];
    if (run.inputs.is_object()) {
      auto it = run.inputs.find(key);
      if (it != run.inputs.end()) {
        found = &*it;
        if (owner) *owner = nullptr;
        return Unit{};
      }
    }
    return Err(failure(expression, "Input key " + quoted(key) + " not found in run inputs"));
  }
  return Err(failure(expression, "Malformed expression " + quoted(expression) +
                                     ". Expected 'inputs.KEY' or 'nodes.NODE_ID.outputs.KEY'"));
}

// Keeps count of a value as resolution builds it, when a bound was given: a value is measured
// where it is before it is copied, so resolution stops at the bound without building what passes
// it.
class Meter {
 public:
  explicit Meter(ResolutionBound* bound) : b_(bound) {}
  bool active() const { return b_ != nullptr; }
  // A value of the given extent placed `level` arrays and objects deep.
  bool add(const JsonExtent& e, size_t level) {
    if (!b_) return true;
    b_->measured.bytes += e.bytes;
    b_->measured.depth = std::max(b_->measured.depth, level + e.depth);
    if (e.passed || b_->measured.bytes > b_->max_bytes || b_->measured.depth > b_->max_depth)
      b_->measured.passed = true;
    return !b_->measured.passed;
  }
  // Measures `v` where it is, as far as the bound allows, as a copy of it placed in a slot
  // counted already (the container's, or the value's own at the top); `counted` gets its measure.
  bool add_value(const Json& v, size_t level, JsonExtent* counted = nullptr) {
    if (!b_) return true;
    const size_t bytes_room = room(b_->measured.bytes, b_->max_bytes);
    JsonExtent e = json_extent(v, bytes_room > SIZE_MAX - sizeof(Json) ? SIZE_MAX : bytes_room + sizeof(Json),
                               room(level, b_->max_depth));
    e.bytes -= sizeof(Json);
    if (counted) *counted = e;
    return add(e, level);
  }
  // Measures a value borrowed from a node's outputs once: referred to again, it is held once.
  bool add_lent(const Json& outputs, const Json& v, size_t level) {
    if (!b_) return true;
    for (const auto& l : b_->lent)
      if (l.value == &v) return add(JsonExtent{0, l.depth, false}, level);
    JsonExtent counted;
    const bool fits = add_value(v, level, &counted);
    b_->lent.push_back({&outputs, &v, counted.bytes, counted.depth});
    return fits;
  }
  bool add_bytes(size_t bytes) { return add(JsonExtent{bytes, 0, false}, 0); }
  // Whether a text of `length` bytes would still be within the bound (nothing is counted).
  bool text_fits(size_t length) const {
    return !b_ || room(b_->measured.bytes, b_->max_bytes) >= json_string_bytes(length);
  }
  // An array or object opened `level` deep with `members` members (their values counted apart).
  bool open(bool object, size_t level, size_t members) {
    return add(JsonExtent{json_container_bytes(object, members), 1, false}, level);
  }

 private:
  static size_t room(size_t used, size_t max) { return used < max ? max - used : 0; }
  ResolutionBound* b_;
};

EngineError passed_bound(std::string_view expression) {
  return failure(expression, "the value passes the bound on a node's values");
}

// Where the values that inputs borrow instead of copying are held (see resolve_inputs); nullptr
// where a value is copied.
using Borrowed = std::vector<std::shared_ptr<const Json>>;

EngineResult<Json> resolve_text(const std::string& text, const GraphRun& run, Meter& meter, size_t level,
                                Borrowed* borrowed) {
  if (text.find("${") == std::string::npos) {
    if (!meter.add_bytes(json_string_bytes(text.size()))) return Err(passed_bound(""));
    return Json(text);
  }
  auto matches = find_references(text);
  if (matches.size() == 1 && matches[0].begin == 0 && matches[0].end == text.size()) {
    // The referenced value is measured before it is copied.
    const Json* v = nullptr;
    const SharedJson* owner = nullptr;
    auto r = resolve_expression_in(matches[0].expression, run, v, &owner);
    if (!r.ok()) return Err(std::move(r).error());
    if (borrowed && owner && owner->shared()) {
      // Held by the node's outputs, which it keeps alive, pointing at the member.
      if (!meter.add_lent(*owner->shared(), *v, level)) return Err(passed_bound(matches[0].expression));
      borrowed->emplace_back(owner->shared(), v);
      return borrowed_placeholder(borrowed->size() - 1);
    }
    if (!meter.add_value(*v, level)) return Err(passed_bound(matches[0].expression));
    return *v;
  }

  // Resolve from the last reference to the first, so that when several fail the one nearest
  // the end is reported; inserted texts are never searched again.
  std::vector<const Json*> values(matches.size());
  for (size_t k = matches.size(); k-- > 0;) {
    auto r = resolve_expression_in(matches[k].expression, run, values[k]);
    if (!r.ok()) return Err(std::move(r).error());
  }
  // The text is built piece by piece and measured as it grows: a text that would pass the bound
  // stops with the piece that passes it.
  std::string out;
  size_t at = 0;
  for (size_t k = 0; k < matches.size(); ++k) {
    out.append(text, at, matches[k].begin - at);
    if (values[k]->is_string())
      out += values[k]->get_ref<const std::string&>();
    else
      out += to_json_text(*values[k]);
    at = matches[k].end;
    if (!meter.text_fits(out.size())) {
      meter.add_bytes(json_string_bytes(out.size()));
      return Err(passed_bound(matches[k].expression));
    }
  }
  out.append(text, at, std::string::npos);
  if (!meter.add_bytes(json_string_bytes(out.size()))) return Err(passed_bound(matches.back().expression));
  return Json(std::move(out));
}

EngineResult<Json> resolve_in(const Json& value, const GraphRun& run, Meter& meter, size_t level,
                              Borrowed* borrowed) {
  switch (value.type()) {
    case Json::value_t::string:
      return resolve_text(value.get_ref<const std::string&>(), run, meter, level, level > 0 ? borrowed : nullptr);
    case Json::value_t::array: {
      if (!meter.open(false, level, value.size())) return Err(passed_bound(""));
      Json out = Json::array();
      auto& arr = out.get_ref<JsonArray&>();
      arr.reserve(value.size());
      for (const auto& e : value.get_ref<const JsonArray&>()) {
        auto r = resolve_in(e, run, meter, level + 1, borrowed);
        if (!r.ok()) return r;
        arr.push_back(std::move(r).value());
      }
      return out;
    }
    case Json::value_t::object: {
      if (!meter.open(true, level, value.size())) return Err(passed_bound(""));
      // The map iterates in ascending byte order of the keys, which decides which failure of
      // several is reported.
      // An object {"$literal": ...} is recorded as a value, escaped: it borrows nothing.
      if (value.size() == 1 && value.contains(kLiteralKey)) borrowed = nullptr;
      Json out = Json::object();
      auto& obj = out.get_ref<JsonObject&>();
      for (const auto& [k, v] : value.get_ref<const JsonObject&>()) {
        if (!meter.add_bytes(json_key_bytes(k.size()))) return Err(passed_bound(""));
        auto r = resolve_in(v, run, meter, level + 1, borrowed);
        if (!r.ok()) return r;
        obj.emplace_hint(obj.end(), k, std::move(r).value());
      }
      return out;
    }
    default:
      if (!meter.add_value(value, level)) return Err(passed_bound(""));
      return value;
  }
}

}  // namespace

std::vector<ReferenceMatch> find_references(std::string_view text) {
  std::vector<ReferenceMatch> out;
  const RE2& re = var_re();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    ReferenceMatch m;
    m.begin = static_cast<size_t>(groups[0].data() - text.data());
    m.end = m.begin + groups[0].size();
    m.expression = std::string_view(groups[1].data(), groups[1].size());
    out.push_back(m);
    pos = m.end;
  }
  return out;
}

std::vector<std::string_view> split_expression(std::string_view expression, size_t max_parts) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t dot = expression.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.push_back(expression.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(expression.substr(start));
  return parts;
}

EngineResult<Json> resolve_expression(std::string_view expression, const GraphRun& run) {
  const Json* v = nullptr;
  auto r = resolve_expression_in(expression, run, v);
  if (!r.ok()) return Err(std::move(r).error());
  return *v;
}

EngineResult<Json> resolve_value(const Json& value, const GraphRun& run) {
  Meter none(nullptr);
  return resolve_in(value, run, none, 0, nullptr);
}

size_t ResolutionBound::take_lent(const Json* outputs) {
  size_t n = 0;
  for (Lent& l : lent)
    if (l.outputs == outputs) n += std::exchange(l.bytes, 0);
  return n;
}

EngineResult<Json> resolve_inputs(const GraphRun& run, const NodeTemplate& node, ResolutionBound* bound,
                                  Borrowed* borrowed) {
  Meter meter(bound);
  if (!meter.add_bytes(sizeof(Json))) return Err(passed_bound(""));  // the value's own slot
  return resolve_in(node.config, run, meter, 0, borrowed);
}

}  // namespace vemro
