// Writers and strict readers of the run records. Every writer emits every field in declared
// order (absent optionals as null); every reader goes through read_record, so repeated fields,
// missing required fields and wrong types fail with the toolkit's texts and positions.
#include "graph/run_records.hpp"

namespace vemro {

namespace {
// A Required field that is left out fails with "missing field". An Optional one may be left out or
// null, and null leaves it empty. A Defaulted one may be left out and then keeps the fresh
// struct's value, but a null is handed to its codec, which refuses it for types that take none
// (the tests show this for metadata and repair_count).
constexpr auto Req = Presence::Required;
constexpr auto Opt = Presence::Optional;
constexpr auto Def = Presence::Defaulted;

// Reads a field in place through the codec of its declared type. It serves required and defaulted
// fields, and types whose own codec deals with null.
template <class T>
void read_into(JsonReader& r, T& field) {
  JsonCodec<T>::read(r, field);
}

// Optional fields: read_record never calls the field reader for null, so the value read here
// is always present.
template <class T>
void read_present(JsonReader& r, std::optional<T>& field) {
  // The value is built in a local and moved in afterwards, so the optional is set only after its
  // codec has returned.
  T v{};
  JsonCodec<T>::read(r, v);
  field = std::move(v);
}
}  // namespace

// ---------------------------------------------------------------- ArtifactRef

void JsonCodec<ArtifactRef>::read(JsonReader& r, ArtifactRef& out) {
  // The positions in this table are the indices the callback switches on, so a field added or
  // moved here must move with its case. Members are matched by exact name in any order of the
  // text, as the tests' appended members show.
  static constexpr FieldDesc fields[] = {{"id", Req}, {"kind", Req}, {"path", Opt}, {"uri", Opt}, {"metadata", Def}};
  // Reset first, so fields the text leaves out end with the struct's defaults rather than with
  // whatever `out` held before.
  out = ArtifactRef{};
  read_record(r, "ArtifactRef", fields, [&](size_t i) {
    switch (i) {
      case 0: read_into(r, out.id); break;
      case 1: read_into(r, out.kind); break;
      case 2: read_present(r, out.path); break;
      case 3: read_present(r, out.uri); break;
      case 4: read_into(r, out.metadata); break;
    }
  });
}

// Every field is emitted, even empty ones: an artifact read from just "id" and "kind" writes back
// with "path":null,"uri":null,"metadata":{}.
void JsonCodec<ArtifactRef>::write(JsonWriter& w, const ArtifactRef& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("kind", v.kind);
  w.field("path", v.path);
  w.field("uri", v.uri);
  w.field("metadata", v.metadata);
  w.end_object();
}

// ---------------------------------------------------------------- ToolExecutionResult

void JsonCodec<ToolExecutionResult>::read(JsonReader& r, ToolExecutionResult& out) {
  // Outputs, artifacts and logs must be present; only metadata may be left out.
  static constexpr FieldDesc fields[] = {{"outputs", Req}, {"artifacts", Req}, {"logs", Req}, {"metadata", Def}};
  out = ToolExecutionResult{};
  read_record(r, "ToolExecutionResult", fields, [&](size_t i) {
    switch (i) {
      case 0: read_into(r, out.outputs); break;
      case 1: read_into(r, out.artifacts); break;
      case 2: read_into(r, out.logs); break;
      case 3: read_into(r, out.metadata); break;
    }
  });
}

void JsonCodec<ToolExecutionResult>::write(JsonWriter& w, const ToolExecutionResult& v) {
  w.begin_object();
  w.field("outputs", v.outputs);
  w.field("artifacts", v.artifacts);
  w.field("logs", v.logs);
  w.field("metadata", v.metadata);
  w.end_object();
}

// ---------------------------------------------------------------- NodeAttempt

void JsonCodec<NodeAttempt>::read(JsonReader& r, NodeAttempt& out) {
  // tool_request is required, yet a null value reads back as null, because the Json codec takes
  // null as a value (the sample's failed attempt records one).
  static constexpr FieldDesc fields[] = {{"attempt_index", Req}, {"status", Req},      {"started_at", Req},
                                         {"finished_at", Opt},   {"tool_request", Req}, {"tool_result", Opt},
                                         {"logs_path", Opt},     {"error", Opt}};
  out = NodeAttempt{};
  read_record(r, "NodeAttempt", fields, [&](size_t i) {
    switch (i) {
      case 0: read_into(r, out.attempt_index); break;
      case 1: read_into(r, out.status); break;
      case 2: read_into(r, out.started_at); break;
      case 3: read_present(r, out.finished_at); break;
      case 4: read_into(r, out.tool_request); break;
      case 5: read_present(r, out.tool_result); break;
      case 6: read_present(r, out.logs_path); break;
      case 7: read_present(r, out.error); break;
    }
  });
}

void JsonCodec<NodeAttempt>::write(JsonWriter& w, const NodeAttempt& v) {
  w.begin_object();
  w.field("attempt_index", v.attempt_index);
  w.field("status", v.status);
  w.field("started_at", v.started_at);
  w.field("finished_at", v.finished_at);
  w.field("tool_request", v.tool_request);
  w.field("tool_result", v.tool_result);
  w.field("logs_path", v.logs_path);
  w.field("error", v.error);
  w.end_object();
}

// ---------------------------------------------------------------- NodeRun

void JsonCodec<NodeRun>::read(JsonReader& r, NodeRun& out) {
  // record_version, at index 11, has no member in NodeRun. It is read into the local `version`
  // below and written from the constant, so every record written says the current version.
  static constexpr FieldDesc fields[] = {
      {"node_id", Req},         {"status", Req},       {"resolved_inputs", Opt}, {"outputs", Opt},
      {"artifacts", Req},       {"attempts", Req},     {"current_attempt", Req}, {"repair_count", Def},
      {"started_at", Opt},      {"finished_at", Opt},  {"last_error", Opt},       {"record_version", Def}};
  out = NodeRun{};
  // A record that leaves record_version out is of version 1, the Defaulted start value.
  uint32_t version = 1;
  int level = 0;  // the node's own object: how deep it sits in what is read
  read_record(r, "NodeRun", fields, [&](size_t i) {
    // Taken on each field, always at the node object's own depth. Any record with its required
    // fields present runs this callback, so `level` is set whenever the check below runs.
    level = r.depth();
    switch (i) {
      case 0: read_into(r, out.node_id); break;
      case 1: read_into(r, out.status); break;
      // A null or absent value leaves resolved_inputs empty.
      case 2: read_present(r, out.resolved_inputs); break;
      // outputs is Optional but read with read_into, since SharedJson's codec takes the value
      // whole. A null never reaches it, so outputs written as a JSON null come back absent.
      case 3: read_into(r, out.outputs); break;
      case 4: read_into(r, out.artifacts); break;
      case 5: read_into(r, out.attempts); break;
      case 6: read_into(r, out.current_attempt); break;
      case 7: read_into(r, out.repair_count); break;
      case 8: read_present(r, out.started_at); break;
      case 9: read_present(r, out.finished_at); break;
      case 10: read_present(r, out.last_error); break;
      // Into the local only; NodeRun keeps no version member.
      case 11: read_into(r, version); break;
    }
  });
  // Only records below kNodeRecordVersion (2) have their member-reference look-alikes escaped;
  // from version 2 on those objects are the engine's references.
  if (version < kNodeRecordVersion) {
    // An escape adds a level: a record that would then nest deeper than it may be read with
    // could not be written and read again, so it is refused like one that nests too deep.
    const size_t deepest = escape_earlier_member_lookalikes(out);
    // level - 1 + deepest is how deep the escaped value would sit in the text being read, with
    // deepest counting the node object as 1. A node read on its own with deepest 1024 reaches
    // exactly the limit of 1024 and reads; 1025 fails, as the test with 1022 arrays shows. deepest
    // 0 means nothing was escaped.
    if (deepest && static_cast<size_t>(level) - 1 + deepest > static_cast<size_t>(r.depth_limit()))
      r.fail("recursion limit exceeded");
  }
}

void JsonCodec<NodeRun>::write(JsonWriter& w, const NodeRun& v) {
  w.begin_object();
  w.field("node_id", v.node_id);
  w.field("status", v.status);
  w.field("resolved_inputs", v.resolved_inputs);
  w.field("outputs", v.outputs);
  w.field("artifacts", v.artifacts);
  w.field("attempts", v.attempts);
  w.field("current_attempt", v.current_attempt);
  w.field("repair_count", v.repair_count);
  w.field("started_at", v.started_at);
  w.field("finished_at", v.finished_at);
  w.field("last_error", v.last_error);
  // Always the current version, so a version 1 record that was read (and escaped) is written as
  // version 2, and its escapes are then read as escapes.
  w.field("record_version", kNodeRecordVersion);
  w.end_object();
}

// ---------------------------------------------------------------- RewriteEvent

void JsonCodec<RewriteEvent>::read(JsonReader& r, RewriteEvent& out) {
  // Every field of a rewrite event is required.
  static constexpr FieldDesc fields[] = {{"event_id", Req},          {"rule_id", Req},
                                         {"source_node", Req},       {"trigger_outputs", Req},
                                         {"injected_template_id", Req}, {"injected_node_ids", Req},
                                         {"applied_at", Req}};
  out = RewriteEvent{};
  read_record(r, "RewriteEvent", fields, [&](size_t i) {
    switch (i) {
      case 0: read_into(r, out.event_id); break;
      case 1: read_into(r, out.rule_id); break;
      case 2: read_into(r, out.source_node); break;
      case 3: read_into(r, out.trigger_outputs); break;
      case 4: read_into(r, out.injected_template_id); break;
      case 5: read_into(r, out.injected_node_ids); break;
      case 6: read_into(r, out.applied_at); break;
    }
  });
}

void JsonCodec<RewriteEvent>::write(JsonWriter& w, const RewriteEvent& v) {
  w.begin_object();
  w.field("event_id", v.event_id);
  w.field("rule_id", v.rule_id);
  w.field("source_node", v.source_node);
  w.field("trigger_outputs", v.trigger_outputs);
  w.field("injected_template_id", v.injected_template_id);
  w.field("injected_node_ids", v.injected_node_ids);
  w.field("applied_at", v.applied_at);
  w.end_object();
}

// ---------------------------------------------------------------- GraphRun

void JsonCodec<GraphRun>::read(JsonReader& r, GraphRun& out) {
  // Only metadata and rewrite_events may be left out; every other field is required.
  static constexpr FieldDesc fields[] = {
      {"id", Req},         {"template_id", Req}, {"template_version", Req}, {"status", Req},
      {"inputs", Req},     {"node_runs", Req},   {"created_at", Req},       {"updated_at", Req},
      {"run_dir", Req},    {"metadata", Def},    {"rewrite_events", Def}};
  out = GraphRun{};
  read_record(r, "GraphRun", fields, [&](size_t i) {
    switch (i) {
      case 0: read_into(r, out.id); break;
      case 1: read_into(r, out.template_id); break;
      case 2: read_into(r, out.template_version); break;
      case 3: read_into(r, out.status); break;
      case 4: read_into(r, out.inputs); break;
      case 5: read_into(r, out.node_runs); break;
      case 6: read_into(r, out.created_at); break;
      case 7: read_into(r, out.updated_at); break;
      case 8: read_into(r, out.run_dir); break;
      case 9: read_into(r, out.metadata); break;
      case 10: read_into(r, out.rewrite_events); break;
    }
  });
}

void JsonCodec<GraphRun>::write(JsonWriter& w, const GraphRun& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("template_id", v.template_id);
  w.field("template_version", v.template_version);
  w.field("status", v.status);
  w.field("inputs", v.inputs);
  w.field("node_runs", v.node_runs);
  w.field("created_at", v.created_at);
  w.field("updated_at", v.updated_at);
  w.field("run_dir", v.run_dir);
  w.field("metadata", v.metadata);
  w.field("rewrite_events", v.rewrite_events);
  w.end_object();
}

// Goes through the same codec as a nested run record would.
std::string GraphRun::to_json() const { return to_json_string(*this); }

// The store never writes a record deeper than kRecordDepthLimit, so a record it wrote reads back.
Result<GraphRun, JsonError> GraphRun::from_json(std::string_view text) {
  // The limit kRecordDepthLimit (1024) is what makes a text nested one level deeper fail with
  // "recursion limit exceeded".
  return from_json_text<GraphRun>(text, true, {}, kRecordDepthLimit);
}

Result<NodeRun, JsonError> NodeRun::from_json(std::string_view text) {
  // Reads one node record on its own under the same depth limit, so the NodeRun reader's escape
  // check applies here too.
  return from_json_text<NodeRun>(text, true, {}, kRecordDepthLimit);
}

}  // namespace vemro
