// The graph editor's document (nodes and edges as the editor stores them in `graph_json`) and
// its conversion into a GraphTemplate. The conversion checks nothing beyond what the reader
// requires: unknown edge ends, duplicate ids and cycles are left to validate_template.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "graph/template.hpp"

namespace vemro {

struct SFNode {
  std::string id;
  std::string type;  // the tool name; empty when the editor gave none
  double x = 0;
  double y = 0;
  Json params;  // null when absent
  Json data;    // null when absent
};

struct SFEdge {
  std::string id;
  std::optional<std::string> from;         // also read as "source"
  std::optional<std::string> to;           // also read as "target"
  std::optional<std::string> from_handle;  // "fromH", also read as "sourceHandle"
  std::optional<std::string> to_handle;    // "toH", also read as "targetHandle"
  std::optional<std::string> label;
  std::optional<std::string> type;  // "conditional" makes the condition apply
  std::optional<Json> condition;    // {"expression": text, "equals": value}
};

struct SvelteFlowGraph {
  std::vector<SFNode> nodes;
  std::vector<SFEdge> edges;
};

template <>
struct JsonCodec<SFNode> {
  static void read(JsonReader& r, SFNode& out);
};
template <>
struct JsonCodec<SFEdge> {
  static void read(JsonReader& r, SFEdge& out);
};
template <>
struct JsonCodec<SvelteFlowGraph> {
  static void read(JsonReader& r, SvelteFlowGraph& out);
};

// Why a conversion failed. Only JsonParse is produced today; the other kinds are part of the
// error's contract with callers.
class ConversionError {
 public:
  enum class Kind { JsonParse, MissingField, InvalidGraph };

  static ConversionError json_parse(JsonError error);
  static ConversionError missing_field(std::string field, std::string node_id);
  static ConversionError invalid_graph(std::string message);

  Kind kind() const { return kind_; }
  const JsonError& json_error() const { return json_; }
  // "JSON parse error: ...", "Missing required field 'f' in node 'n'", "Invalid graph structure: ..."
  std::string to_string() const;

 private:
  explicit ConversionError(Kind k) : kind_(k) {}
  Kind kind_;
  JsonError json_;
  std::string t1_, t2_;
};

// Reads graph_json as the editor's document and converts it.
Result<GraphTemplate, ConversionError> svelteflow_to_template(std::string_view graph_json,
                                                              std::string_view template_id);
// Converts a document already read; never fails.
GraphTemplate svelteflow_graph_to_template(const SvelteFlowGraph& graph, std::string_view template_id);

}  // namespace vemro
