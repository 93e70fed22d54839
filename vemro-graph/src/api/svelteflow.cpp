/*
 * Reads the editor's JSON document into SFNode, SFEdge and SvelteFlowGraph records, then builds a
 * GraphTemplate from it. Each codec hands read_record a field table and a callback that stores the
 * value of the field at a given table index. svelteflow_to_template parses the text and turns any
 * reader error into a JsonParse ConversionError before handing the graph to
 * svelteflow_graph_to_template. That function walks the edges first, collecting dependencies,
 * conditions and a record of the kept edges. It then walks the nodes in editor order to build one
 * NodeTemplate per node.
 */
#include "api/svelteflow.hpp"

#include <unordered_map>

namespace vemro {

namespace {
constexpr auto Req = Presence::Required;
constexpr auto Opt = Presence::Optional;
constexpr auto Def = Presence::Defaulted;
}  // namespace

void JsonCodec<SFNode>::read(JsonReader& r, SFNode& out) {
  // The callback receives the table index, so the switch cases below must follow this order. A
  // missing Required "id" fails the read with "missing field `id`". Defaulted fields keep the
  // value set by the reset below.
  static constexpr FieldDesc fields[] = {{"id", Req}, {"type", Def},   {"x", Def},
                                         {"y", Def},  {"params", Def}, {"data", Def}};
  // The reset makes every absent field come out as the struct's default rather than a leftover
  // value.
  out = SFNode{};
  read_record(r, "SFNode", fields, [&](size_t i) {
    switch (i) {
      case 0: out.id = r.read_string(); break;
      case 1: out.type = r.read_string(); break;
      case 2: out.x = r.read_f64(); break;
      case 3: out.y = r.read_f64(); break;
      case 4: out.params = r.read_value(); break;
      case 5: out.data = r.read_value(); break;
    }
  });
}

void JsonCodec<SFEdge>::read(JsonReader& r, SFEdge& out) {
  // Both names of an aliased key fill one field, so giving both is a repeated field.
  static constexpr FieldDesc fields[] = {{"id", Req},
                                         {"from", Opt, "source"},
                                         {"to", Opt, "target"},
                                         {"fromH", Opt, "sourceHandle"},
                                         {"toH", Opt, "targetHandle"},
                                         {"label", Opt},
                                         {"type", Opt},
                                         {"condition", Opt}};
  out = SFEdge{};
  // Indices match the table, with each alias landing on the same case as its main name.
  read_record(r, "SFEdge", fields, [&](size_t i) {
    switch (i) {
      case 0: out.id = r.read_string(); break;
      case 1: out.from = r.read_string(); break;
      case 2: out.to = r.read_string(); break;
      case 3: out.from_handle = r.read_string(); break;
      case 4: out.to_handle = r.read_string(); break;
      case 5: out.label = r.read_string(); break;
      case 6: out.type = r.read_string(); break;
      // The condition is kept as raw JSON; skip_condition_of decides later whether it is usable.
      case 7: out.condition = r.read_value(); break;
    }
  });
}

void JsonCodec<SvelteFlowGraph>::read(JsonReader& r, SvelteFlowGraph& out) {
  // Both lists are required, and a repeated "nodes" or "edges" key fails as a duplicate field.
  static constexpr FieldDesc fields[] = {{"nodes", Req}, {"edges", Req}};
  out = SvelteFlowGraph{};
  read_record(r, "SvelteFlowGraph", fields, [&](size_t i) {
    // Only indices 0 and 1 exist, so any index other than 0 is the edge list.
    if (i == 0)
      JsonCodec<std::vector<SFNode>>::read(r, out.nodes);
    else
      JsonCodec<std::vector<SFEdge>>::read(r, out.edges);
  });
}

// ---------------------------------------------------------------- ConversionError

ConversionError ConversionError::json_parse(JsonError error) {
  ConversionError e(Kind::JsonParse);
  e.json_ = std::move(error);
  return e;
}

ConversionError ConversionError::missing_field(std::string field, std::string node_id) {
  ConversionError e(Kind::MissingField);
  e.t1_ = std::move(field);
  e.t2_ = std::move(node_id);
  return e;
}

ConversionError ConversionError::invalid_graph(std::string message) {
  ConversionError e(Kind::InvalidGraph);
  e.t1_ = std::move(message);
  return e;
}

// Every Kind has a case; the final return is reached only for a value outside the enum.
std::string ConversionError::to_string() const {
  switch (kind_) {
    case Kind::JsonParse: return "JSON parse error: " + json_.to_string();
    case Kind::MissingField: return "Missing required field '" + t1_ + "' in node '" + t2_ + "'";
    case Kind::InvalidGraph: return "Invalid graph structure: " + t1_;
  }
  return {};
}

// ---------------------------------------------------------------- conversion

Result<GraphTemplate, ConversionError> svelteflow_to_template(std::string_view graph_json,
                                                              std::string_view template_id) {
  auto graph = from_json_text<SvelteFlowGraph>(graph_json);
  // The reader reports every failure, including missing, repeated or mistyped fields, as a
  // JsonError, so this is the only error path.
  if (!graph.ok()) return Err(ConversionError::json_parse(std::move(graph).error()));
  return svelteflow_graph_to_template(graph.value(), template_id);
}

namespace {

// An absent text becomes JSON null, so every recorded edge carries all eight keys.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The node's tool inputs: non-empty params win, then data.config, then an empty object.
Json node_config(const SFNode& node) {
  // Params counts as unset only when null or an empty object. Any other value, even [] or 0, wins
  // over data.config.
  const bool empty_object = node.params.is_object() && node.params.empty();
  if (!node.params.is_null() && !empty_object) return node.params;
  if (node.data.is_object()) {
    auto it = node.data.find("config");
    // The config entry is returned as it stands, so {"config": null} gives a null config rather
    // than {}.
    if (it != node.data.end()) return *it;
  }
  return Json::object();
}

std::optional<SkipCondition> skip_condition_of(const Json& condition) {
  if (!condition.is_object()) return std::nullopt;
  auto expr = condition.find("expression");
  auto equals = condition.find("equals");
  // The "equals" key only has to exist, so a null value still makes a condition, while a
  // non-string expression gives none.
  if (expr == condition.end() || !expr->is_string() || equals == condition.end()) return std::nullopt;
  return SkipCondition{expr->get<std::string>(), *equals};
}

}  // namespace

GraphTemplate svelteflow_graph_to_template(const SvelteFlowGraph& graph, std::string_view template_id) {
  // Keyed by target id. Sources are appended in edge order and duplicates are kept, so two a-to-b
  // edges give ["a", "a"].
  std::unordered_map<std::string, std::vector<std::string>> deps;
  // The pointers refer into graph.edges, which outlives this function because the graph is
  // borrowed for the whole call.
  std::unordered_map<std::string, const Json*> conditions;
  Json recorded = Json::array();

  for (const auto& edge : graph.edges) {
    const std::string from = edge.from.value_or("");
    // An edge with an absent or empty end is dropped from both the dependencies and sf_edges. Ends
    // naming unknown nodes are kept.
    if (from.empty() || !edge.to || edge.to->empty()) continue;
    const std::string& to = *edge.to;
    deps[to].push_back(from);
    // The type match is case-sensitive. A later conditional edge into the same node overwrites the
    // earlier entry.
    if (edge.type && *edge.type == "conditional" && edge.condition) conditions[to] = &*edge.condition;
    recorded.push_back(Json{{"id", edge.id},
                            {"from", from},
                            {"to", to},
                            {"fromH", opt_text(edge.from_handle)},
                            {"toH", opt_text(edge.to_handle)},
                            {"label", opt_text(edge.label)},
                            {"type", opt_text(edge.type)},
                            {"condition", edge.condition ? *edge.condition : Json(nullptr)}});
  }

  GraphTemplate t;
  t.id = std::string(template_id);
  t.version = "1.0.0";
  t.nodes.reserve(graph.nodes.size());
  // Output nodes follow editor order, and a node that no edge targets gets an empty depends_on.
  for (const auto& node : graph.nodes) {
    NodeTemplate n;
    n.id = node.id;
    n.tool = node.type;
    if (auto it = deps.find(node.id); it != deps.end()) n.depends_on = it->second;
    n.config = node_config(node);
    // When the stored condition is malformed, skip_condition_of yields nullopt and the node has no
    // skip condition.
    if (auto it = conditions.find(node.id); it != conditions.end()) n.skip_condition = skip_condition_of(*it->second);
    // The coordinates are always recorded, as 0.0 when the editor gave none.
    n.metadata["sf_x"] = Json(node.x);
    n.metadata["sf_y"] = Json(node.y);
    // Any non-null data is kept whole, strings included, but only object data is searched for a
    // label.
    if (!node.data.is_null()) n.metadata["sf_data"] = node.data;
    if (node.data.is_object()) {
      auto label = node.data.find("label");
      if (label != node.data.end() && label->is_string()) n.metadata["label"] = *label;
    }
    t.nodes.push_back(std::move(n));
  }
  // The key is set even for an edgeless graph, which leaves it as the only metadata entry.
  t.metadata["sf_edges"] = std::move(recorded);
  return t;
}

}  // namespace vemro
