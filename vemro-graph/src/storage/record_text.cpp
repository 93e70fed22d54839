/*
 * Builds the compact JSON text of a run record in pieces. write_node turns one NodeRun into its
 * object text and notes where the status, outputs, artifacts, attempts and last_error values start
 * and how long they are. run_head and run_tail give the record's text before and after its node
 * list. Head, comma-joined node texts and tail together form the record, and each piece reports
 * the deepest nesting it reaches.
 */
#include "storage/record_text.hpp"

#include <algorithm>

namespace vemro {

namespace {

// A member's compact text, its nesting added to `deepest`.
template <class T>
std::string member_text(const T& v, size_t& deepest) {
  // Each member gets a fresh writer, and that writer's deepest nesting is folded into the caller's
  // running maximum.
  JsonWriter w;
  JsonCodec<T>::write(w, v);
  deepest = std::max(deepest, w.deepest());
  return w.take();
}

}  // namespace

NodeText write_node(const NodeRun& n) {
  // Only members written through member_text raise this; the scalar pieces add no nesting.
  size_t deepest = 0;
  const std::string id = to_json_string(n.node_id);
  const std::string status = to_json_string(n.status);
  const std::string resolved = member_text(n.resolved_inputs, deepest);
  const std::string outputs = member_text(n.outputs, deepest);
  const std::string artifacts = member_text(n.artifacts, deepest);
  const std::string attempts = member_text(n.attempts, deepest);
  const std::string current = std::to_string(n.current_attempt);
  const std::string repairs = std::to_string(n.repair_count);
  const std::string started = to_json_string(n.started_at);
  const std::string finished = to_json_string(n.finished_at);
  const std::string last_error = member_text(n.last_error, deepest);
  NodeText out;
  // The node's own object adds one level above its deepest member.
  out.depth = deepest + 1;
  // The fixed key text comes to 173 bytes; the rest of 190 is room for the two counters and the
  // version, which are left out of the sum.
  out.text.reserve(190 + id.size() + status.size() + resolved.size() + outputs.size() + artifacts.size() +
                   attempts.size() + started.size() + finished.size() + last_error.size());
  // A span's offset is taken after the key, so it points at the value. Example: with id "a" (3
  // bytes), the status value starts at 11 + 3 + 10 = 24.
  auto put = [&](std::string_view key, const std::string& piece) {
    out.text += key;
    NodeText::Span s{out.text.size(), piece.size()};
    out.text += piece;
    return s;
  };
  put("{\"node_id\":", id);
  out.status = put(",\"status\":", status);
  put(",\"resolved_inputs\":", resolved);
  out.outputs = put(",\"outputs\":", outputs);
  out.artifacts = put(",\"artifacts\":", artifacts);
  out.attempts = put(",\"attempts\":", attempts);
  put(",\"current_attempt\":", current);
  put(",\"repair_count\":", repairs);
  put(",\"started_at\":", started);
  put(",\"finished_at\":", finished);
  out.last_error = put(",\"last_error\":", last_error);
  // The version is appended outside put, so no span is kept for it.
  out.text += ",\"record_version\":";
  out.text += std::to_string(kNodeRecordVersion);
  out.text += '}';
  return out;
}

// Writes a whole object, then drops its closing '}' and opens the node list: {...,"inputs":{}}
// becomes {...,"inputs":{},"node_runs":[. The depth is only ever raised.
std::string run_head(const GraphRun& r, size_t* depth) {
  JsonWriter w;
  w.begin_object();
  w.field("id", r.id);
  w.field("template_id", r.template_id);
  w.field("template_version", r.template_version);
  w.field("status", r.status);
  w.field("inputs", r.inputs);
  w.end_object();
  if (depth) *depth = std::max(*depth, w.deepest());
  std::string s = w.take();
  s.pop_back();
  s += ",\"node_runs\":[";
  return s;
}

std::string run_tail(const GraphRun& r, size_t* depth) {
  JsonWriter w;
  w.begin_object();
  w.field("created_at", r.created_at);
  w.field("updated_at", r.updated_at);
  w.field("run_dir", r.run_dir);
  w.field("metadata", r.metadata);
  w.field("rewrite_events", r.rewrite_events);
  w.end_object();
  if (depth) *depth = std::max(*depth, w.deepest());
  std::string s = w.take();
  // Dropping the leading '{' gives "],...}", which closes both the node list and the record. With
  // no nodes, head and tail join as "node_runs":[],...
  return "]," + s.substr(1);
}

}  // namespace vemro
