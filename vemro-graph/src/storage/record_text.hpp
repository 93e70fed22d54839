// The run store's texts of a run record (internal to the store): each node's record with where
// the members that its step row mirrors sit in it, the record's own fields around the node
// list, and what the store keeps of a run it writes, node by node. The pieces joined are the
// bytes GraphRun's codec writes. Each piece knows how deep it nests, so that the store never
// writes a record deeper than the record reader takes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/run_records.hpp"

namespace vemro {

// One node record as stored, with where the members that its step row mirrors sit in the text.
struct NodeText {
  struct Span {
    size_t at = 0, len = 0;
  };
  std::string text;
  Span status, outputs, artifacts, attempts, last_error;
  size_t depth = 0;  // the nesting of arrays and objects in `text`, the node's own object included
};

// The node's compact JSON, the same bytes as its record codec writes, built from its members'
// texts so that the step row can take them without writing them a second time.
NodeText write_node(const NodeRun& n);

// The record's text before and after its node list: `{"id":...,"inputs":...,"node_runs":[` and
// `],"created_at":...}`. `depth`, when given, is raised to the nesting the piece reaches in the
// record (the record's own object counted).
std::string run_head(const GraphRun& r, size_t* depth = nullptr);
std::string run_tail(const GraphRun& r, size_t* depth = nullptr);

// The values of a node's step row: its own fields, and the places of the mirrored members in
// its record's text.
struct StepRow {
  std::string node_id;
  std::string status_word;
  int64_t current_attempt = 0;
  int64_t repair_count = 0;
  std::optional<std::string> started_at, finished_at;
  bool has_last_error = false, has_outputs = false;
  NodeText::Span status, outputs, artifacts, attempts, last_error;
};

// What the store knows of one run it has written or read: the record's text, node by node, so
// that a node update replaces one piece and a compaction joins the pieces.
struct RunCache {
  std::string workflow_id;
  bool has_record = false;  // false: the workflow row holds no readable record (step rows only)
  std::string head, tail;
  std::vector<std::string> nodes;
  std::unordered_map<std::string, size_t> positions;  // the first record of each id
  size_t record_bytes = 0;
  // The connection's data version when the workflow row was last seen holding this run; the
  // row is looked at again only once another connection has committed since.
  std::optional<int64_t> row_seen_at;

  // Node changes not written yet: each node's step row, and its node row when the record holds
  // the node (its text is then the record's own piece), are written at the next commit, once
  // per node whatever the number of changes in between.
  struct Pending {
    StepRow row;
    size_t pos = SIZE_MAX;  // the node's place in `nodes`; SIZE_MAX when the record lacks it
    std::string own_text;   // the node's text when the record lacks it
  };
  std::vector<Pending> pending;
  std::unordered_map<std::string, size_t> pending_at;  // node id -> index in `pending`

  void set_nodes(std::vector<std::string> texts, const GraphRun& run) {
    nodes = std::move(texts);
    positions.clear();
    positions.reserve(run.node_runs.size());
    for (size_t i = 0; i < run.node_runs.size(); ++i) positions.emplace(run.node_runs[i].node_id, i);
    record_bytes = head.size() + tail.size();
    for (const auto& n : nodes) record_bytes += n.size() + 1;
  }
  std::string compose() const {
    std::string s;
    s.reserve(record_bytes + 1);
    s += head;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i) s += ',';
      s += nodes[i];
    }
    s += tail;
    return s;
  }
};

// How deep a node's record sits in its run's record: inside the record's object and its node list.
inline size_t node_depth_in_record(const NodeText& t) { return t.depth + 2; }

}  // namespace vemro
