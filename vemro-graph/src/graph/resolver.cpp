#include "graph/resolver.hpp"

#include <re2/re2.h>

#include <string>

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

EngineError failure(std::string_view expression, std::string message) {
  return EngineError::input_resolution("${" + std::string(expression) + "}", std::move(message));
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

EngineResult<Json> resolve_text(const std::string& text, const GraphRun& run) {
  if (text.find("${") == std::string::npos) return Json(text);
  auto matches = find_references(text);
  if (matches.size() == 1 && matches[0].begin == 0 && matches[0].end == text.size())
    return resolve_expression(matches[0].expression, run);

  // Resolve from the last reference to the first, so that when several fail the one nearest
  // the end is reported; inserted texts are never searched again.
  std::vector<std::string> pieces(matches.size());
  for (size_t k = matches.size(); k-- > 0;) {
    auto v = resolve_expression(matches[k].expression, run);
    if (!v.ok()) return Err(std::move(v).error());
    pieces[k] = v->is_string() ? v->get<std::string>() : to_json_text(*v);
  }
  std::string out;
  size_t at = 0;
  for (size_t k = 0; k < matches.size(); ++k) {
    out.append(text, at, matches[k].begin - at);
    out += pieces[k];
    at = matches[k].end;
  }
  out.append(text, at, std::string::npos);
  return Json(std::move(out));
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
      if (it != outputs.end()) return *it;
    }
    return Err(failure(expression, "Output key " + quoted(key) + " not found in node " + quoted(node_id) + " outputs"));
  }
  if (parts.size() == 2 && parts[0] == "inputs") {
    std::string_view key = parts[1];
    if (run.inputs.is_object()) {
      auto it = run.inputs.find(key);
      if (it != run.inputs.end()) return *it;
    }
    return Err(failure(expression, "Input key " + quoted(key) + " not found in run inputs"));
  }
  return Err(failure(expression, "Malformed expression " + quoted(expression) +
                                     ". Expected 'inputs.KEY' or 'nodes.NODE_ID.outputs.KEY'"));
}

EngineResult<Json> resolve_value(const Json& value, const GraphRun& run) {
  switch (value.type()) {
    case Json::value_t::string: return resolve_text(value.get_ref<const std::string&>(), run);
    case Json::value_t::array: {
      Json out = Json::array();
      auto& arr = out.get_ref<JsonArray&>();
      arr.reserve(value.size());
      for (const auto& e : value.get_ref<const JsonArray&>()) {
        auto r = resolve_value(e, run);
        if (!r.ok()) return r;
        arr.push_back(std::move(r).value());
      }
      return out;
    }
    case Json::value_t::object: {
      // The map iterates in ascending byte order of the keys, which decides which failure of
      // several is reported.
      Json out = Json::object();
      auto& obj = out.get_ref<JsonObject&>();
      for (const auto& [k, v] : value.get_ref<const JsonObject&>()) {
        auto r = resolve_value(v, run);
        if (!r.ok()) return r;
        obj.emplace_hint(obj.end(), k, std::move(r).value());
      }
      return out;
    }
    default: return value;
  }
}

EngineResult<Json> resolve_inputs(const GraphRun& run, const NodeTemplate& node) {
  return resolve_value(node.config, run);
}

}  // namespace vemro
