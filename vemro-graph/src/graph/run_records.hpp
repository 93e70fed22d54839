// Run records: everything known about one execution of a workflow template. A run is stored
// as one compact JSON text; the codecs (declared at the end) write the fields in the order
// declared here and read them strictly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/status.hpp"

namespace vemro {

enum class ArtifactKind { File, Json, Number, Table, Directory, Image, Plot, Unknown };

template <>
struct EnumWords<ArtifactKind> {
  static constexpr std::string_view name = "ArtifactKind";
  static constexpr std::array<std::string_view, 8> words = {"file",      "json",  "number", "table",
                                                            "directory", "image", "plot",   "unknown"};
};

// Free annotations: text -> JSON value.
using JsonMap = JsonObject;

struct ArtifactRef {
  std::string id;
  ArtifactKind kind = ArtifactKind::Unknown;
  std::optional<std::string> path;
  std::optional<std::string> uri;
  JsonMap metadata;
};

struct ToolExecutionResult {
  Json outputs;
  std::vector<ArtifactRef> artifacts;
  std::vector<std::string> logs;
  JsonMap metadata;
};

struct NodeAttempt {
  uint32_t attempt_index = 0;
  AttemptStatus status = AttemptStatus::Running;
  Timestamp started_at;
  std::optional<Timestamp> finished_at;
  Json tool_request;
  std::optional<ToolExecutionResult> tool_result;
  std::optional<std::string> logs_path;
  std::optional<StructuredError> error;
};

// A value kept once and read in place by many: a node's outputs, which the nodes that refer to
// them borrow while they run (see ToolExecutionContext::borrowed) instead of holding a copy.
// Read like std::optional<Json>. The value is never changed once set, only replaced whole, so a
// borrower's hold (shared()) keeps reading what it took, on any thread, whatever happens to the
// record meanwhile; copies of a record share it.
class SharedJson {
 public:
  SharedJson() = default;
  SharedJson(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): read like std::optional
  SharedJson(Json value) : value_(std::make_shared<const Json>(std::move(value))) {}  // NOLINT
  SharedJson& operator=(Json value) {
    value_ = std::make_shared<const Json>(std::move(value));
    return *this;
  }
  SharedJson& operator=(std::nullopt_t) {
    value_.reset();
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_.get(); }
  void reset() { value_.reset(); }
  // The hold a borrower keeps for as long as it reads the value; empty when there is none.
  const std::shared_ptr<const Json>& shared() const { return value_; }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    return a.value_ == b.value_ || (a && b && *a == *b);
  }
  friend bool operator==(const SharedJson& a, const Json& b) { return a && *a == b; }
  friend bool operator==(const SharedJson& a, std::nullopt_t) { return !a; }
  friend std::ostream& operator<<(std::ostream& os, const SharedJson& v) {
    return v ? os << *v : os << "nullopt";
  }

 private:
  std::shared_ptr<const Json> value_;
};

// The stand-in, inside a tool call's inputs, for the `index`th value the call borrows where the
// run keeps it instead of holding a copy (ToolExecutionContext::borrowed): an empty binary value
// of that subtype, which no JSON text reads as, so no value an author or a tool wrote can be
// taken for one. It never reaches a record.
Json borrowed_placeholder(size_t index);
// The index `v` stands for when it is such a stand-in, else nothing.
std::optional<size_t> borrowed_index(const Json& v);

template <>
struct JsonCodec<SharedJson> {
  static void read(JsonReader& r, SharedJson& out) {
    if (r.take_null())
      out.reset();
    else
      out = r.read_value();
  }
  static void write(JsonWriter& w, const SharedJson& v) {
    if (v)
      w.value(*v);
    else
      w.null();
  }
};

struct NodeRun {
  std::string node_id;
  NodeStatus status = NodeStatus::Pending;
  std::optional<Json> resolved_inputs;
  SharedJson outputs;
  std::vector<ArtifactRef> artifacts;
  std::vector<NodeAttempt> attempts;
  uint32_t current_attempt = 0;
  uint32_t repair_count = 0;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<StructuredError> last_error;

  // A new record for a node: pending, nothing recorded.
  static NodeRun fresh(std::string node_id);
  NodeRun clone() const { return *this; }
  // Reads one node's record as a run record holds it; only white space may follow it.
  static Result<NodeRun, JsonError> from_json(std::string_view text);
};

struct RewriteEvent {
  std::string event_id;
  std::string rule_id;
  std::string source_node;
  Json trigger_outputs;
  std::string injected_template_id;
  std::vector<std::string> injected_node_ids;
  std::string applied_at;  // RFC 3339 with "+00:00"; any text on reading
};

struct GraphRun {
  std::string id;
  std::string template_id;
  std::string template_version;
  GraphRunStatus status = GraphRunStatus::Created;
  Json inputs = Json::object();
  std::vector<NodeRun> node_runs;
  Timestamp created_at;
  Timestamp updated_at;
  std::string run_dir;
  JsonMap metadata;
  std::vector<RewriteEvent> rewrite_events;

  // The first node record whose id equals node_id exactly, or nullptr. Valid until node_runs
  // next changes.
  NodeRun* node_run_mut(std::string_view node_id);
  const NodeRun* node_run(std::string_view node_id) const;

  // Compact JSON text of the whole record, fields in declared order.
  std::string to_json() const;
  // Reads a record; only white space may follow it.
  static Result<GraphRun, JsonError> from_json(std::string_view text);
};

// How deep a value kept in a run record may nest (a node's inputs and outputs, each as the tool
// gets or gives it): the executor fails a node whose values nest deeper, so that every record
// the store writes reads back.
inline constexpr size_t kValueDepthLimit = 1000;
// How deep the record reader reads a run record or a node's record: a value of the deepest kind
// above and the record's own nesting around it (run, node list, node, attempts, attempt, result,
// artifacts, artifact, metadata, an escape) with room to spare. Reading, writing and copying
// such a value take well under a megabyte of stack.
inline constexpr int kRecordDepthLimit = 1024;

// A record keeps each value once. Where it would hold a value that it holds elsewhere, it writes
// a reference to it:
// - {"$outputs_of": node id}: that node's outputs, in a node's recorded inputs (its parents'
//   outputs) and in the result of a node's succeeded attempt (the node's own outputs);
// - {"$inputs_of": node id}: that node's recorded inputs ("resolved_inputs"), as the request of
//   its latest attempt (an earlier attempt whose inputs differed keeps its own);
// - {"$same_as": member}: the value of that other member of the same object, as "__config" of
//   the engine's wrapping of a node's configuration, which is its "params";
// - {"$outputs_of": node id, "$key": key}: the member `key` of that node's outputs, in a node's
//   recorded configuration where a text was one whole reference ${nodes.ID.outputs.KEY}, so that
//   nodes that refer to one output do not each store it. Only a node record that says
//   "record_version" 2 or later can hold one: in a node record without it (written before these
//   references were), every such object is an author's value, and is read as one (escaped).
//
// Only the engine writes references. A value that came from elsewhere (a node's configuration,
// a parent's outputs placed into it, a repair handler's inputs) is recorded with every object
// that a reader would take for a reference or for an escape written as {"$literal": object},
// so a record always tells an author's {"$outputs_of": "x"} from the engine's. Records of
// earlier versions hold no escapes and read as before.
inline constexpr const char* kOutputsOfKey = "$outputs_of";
inline constexpr const char* kInputsOfKey = "$inputs_of";
inline constexpr const char* kSameAsKey = "$same_as";
inline constexpr const char* kLiteralKey = "$literal";
inline constexpr const char* kOutputKeyKey = "$key";
// The version every node record is written with: from 2 on, {"$outputs_of": id, "$key": key}
// is the engine's reference. A node record without the member is of version 1.
inline constexpr uint32_t kNodeRecordVersion = 2;
// Escapes, in a node record of version 1, every {"$outputs_of": id, "$key": key} of its recorded
// inputs and its attempts' requests and results, so that the record reads as it was written.
// Returns how deep the deepest escape nests in the node's record (its own object 1), 0 when
// there was nothing to escape.
size_t escape_earlier_member_lookalikes(NodeRun& node);
// {"$outputs_of": node_id}.
Json outputs_reference(const std::string& node_id);
// {"$inputs_of": node_id}.
Json inputs_reference(const std::string& node_id);
// {"$same_as": member}.
Json same_as_reference(const std::string& member);
// {"$outputs_of": node_id, "$key": key}.
Json output_member_reference(const std::string& node_id, const std::string& key);
// The node id of an {"$outputs_of": node id} reference, or nullptr when `value` is not one.
const std::string* outputs_reference_target(const Json& value);
// `value` as a record keeps a value that the engine did not write: its reference-like objects
// escaped. A value without any is returned unchanged.
Json recorded_literal(const Json& value);
// The record's form of a node's configuration `config` resolved to `resolved`: a text of the
// configuration that is one whole reference ${nodes.ID.outputs.KEY} is recorded as
// {"$outputs_of": ID, "$key": KEY}, everything else as recorded_literal records the resolved value.
Json recorded_configuration(const Json& config, const Json& resolved);
// A recorded value as the values it stands for: each reference replaced by what it names in `run`
// (kept as written when that is missing), each escape by the object it holds.
Json recorded_values(const Json& recorded, const GraphRun& run);
// A copy of `node` whose recorded inputs, tool requests and tool results are values.
NodeRun node_with_values(const NodeRun& node, const GraphRun& run);
// Whether the attempt's request is the node's recorded inputs ({"$inputs_of": node_id}).
bool requests_own_inputs(const NodeAttempt& attempt, const std::string& node_id);
// Records `recorded` as the node's inputs. Attempts whose request referred to the inputs recorded
// until now get those as values of their own first, unless the new inputs are the same.
void set_resolved_inputs(NodeRun& node, Json recorded);

template <>
struct JsonCodec<ArtifactRef> {
  static void read(JsonReader& r, ArtifactRef& out);
  static void write(JsonWriter& w, const ArtifactRef& v);
};
template <>
struct JsonCodec<ToolExecutionResult> {
  static void read(JsonReader& r, ToolExecutionResult& out);
  static void write(JsonWriter& w, const ToolExecutionResult& v);
};
template <>
struct JsonCodec<NodeAttempt> {
  static void read(JsonReader& r, NodeAttempt& out);
  static void write(JsonWriter& w, const NodeAttempt& v);
};
template <>
struct JsonCodec<NodeRun> {
  static void read(JsonReader& r, NodeRun& out);
  static void write(JsonWriter& w, const NodeRun& v);
};
template <>
struct JsonCodec<RewriteEvent> {
  static void read(JsonReader& r, RewriteEvent& out);
  static void write(JsonWriter& w, const RewriteEvent& v);
};
template <>
struct JsonCodec<GraphRun> {
  static void read(JsonReader& r, GraphRun& out);
  static void write(JsonWriter& w, const GraphRun& v);
};

}  // namespace vemro
