/*
 * Exercises the run-record codecs and the reference helpers declared in the header. A sample run
 * checks the exact compact text, field order, timestamp formatting and a lossless round trip. A
 * small template run, patched by build() at its placeholders, checks defaults, optional and
 * unknown members, and the exact messages of rejected input. Later tests check how
 * recorded_literal, recorded_values and node_with_values trade references and escapes for values,
 * and how the node record version changes what a member reference means. They also check how
 * set_resolved_inputs keeps earlier requests, and that records at the depth limits read back or
 * fail.
 */
#include "graph/run_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemro {
namespace {

// Seconds since the epoch plus nanoseconds. Zero nanoseconds writes no fraction, as
// "2025-03-01T08:15:32Z" for kT0 + 2 shows.
Timestamp ts(int64_t secs, uint32_t nanos = 0) { return Timestamp{secs, nanos}; }

// 2025-03-01T08:15:30Z
constexpr int64_t kT0 = 1740816930;

// Two nodes that together touch every field. "gen" succeeded, with an artifact, one attempt and
// its result; "relax" failed, with no inputs or outputs, one failed attempt and an error. There is
// also one rewrite event.
GraphRun sample_run() {
  GraphRun run;
  run.id = "2c5ea4c0-4067-41d6-b9d9-bb24b4f0a0f3";
  run.template_id = "wf-1";
  run.template_version = "1.0.0";
  run.status = GraphRunStatus::PartiallySucceeded;
  // Keys are given as b then a; the writer sorts them, so the text holds {"a":2.5,"b":1}.
  run.inputs = Json{{"b", 1}, {"a", 2.5}};
  // Fractions are written in groups of three digits, as many as needed: 123456789 ns gives
  // .123456789, 120000000 gives .120, 1500 gives .000001500 and 1 gives .000000001.
  run.created_at = ts(kT0, 123456789);
  // kT0 + 60 is one minute later, 08:16:30.120Z.
  run.updated_at = ts(kT0 + 60, 120000000);
  run.run_dir = "/tmp/vemro_runs/wf-1/0d1e";
  run.metadata["note"] = Json::array({1, "x", nullptr});

  NodeRun gen = NodeRun::fresh("gen");
  gen.status = NodeStatus::Succeeded;
  gen.resolved_inputs = Json{{"params", {{"n", 2}}}};
  gen.outputs = Json{{"energy", -1.5}, {"structure", {{"sites", Json::array()}}}};
  ArtifactRef art;
  art.id = "a1";
  art.kind = ArtifactKind::Image;
  art.path = "/tmp/x.png";
  art.metadata["w"] = 3;
  gen.artifacts.push_back(art);
  NodeAttempt att;
  att.attempt_index = 1;
  att.status = AttemptStatus::Succeeded;
  att.started_at = ts(kT0, 1500);
  att.finished_at = ts(kT0 + 1, 1);
  att.tool_request = *gen.resolved_inputs;
  ToolExecutionResult res;
  res.outputs = *gen.outputs;
  res.artifacts.push_back(art);
  // The embedded quote checks that log text is escaped on writing and comes back unescaped on
  // reading.
  res.logs = {"line 1", "line \"2\""};
  res.metadata["tool"] = "gen";
  att.tool_result = res;
  gen.attempts.push_back(att);
  gen.current_attempt = 1;
  gen.started_at = ts(kT0);
  gen.finished_at = ts(kT0 + 1);
  run.node_runs.push_back(gen);

  NodeRun bad = NodeRun::fresh("relax");
  bad.status = NodeStatus::Failed;
  // The largest uint32_t, so current_attempt is checked over its full range in both directions.
  bad.current_attempt = 4294967295u;
  bad.repair_count = 2;
  // No code and null details; both are written as null.
  StructuredError err{ErrorCategory::ScfNonConvergence, std::nullopt, "did not converge", true, nullptr};
  NodeAttempt failed;
  failed.attempt_index = 1;
  failed.status = AttemptStatus::Failed;
  failed.started_at = ts(kT0 + 2);
  // A null request in a required field is written as null and read back as null.
  failed.tool_request = nullptr;
  failed.error = err;
  bad.attempts.push_back(failed);
  bad.last_error = err;
  run.node_runs.push_back(bad);

  RewriteEvent ev;
  ev.event_id = "e1";
  ev.rule_id = "r1";
  ev.source_node = "gen";
  ev.trigger_outputs = Json{{"ok", true}};
  ev.injected_template_id = "t2";
  ev.injected_node_ids = {"r1/a", "r1/b"};
  // Kept as text and written back character for character.
  ev.applied_at = "2025-03-01T08:15:30.123456789+00:00";
  run.rewrite_events.push_back(ev);
  return run;
}

TEST(RunRecords, WritesCompactInFieldOrderAndReadsBack) {
  GraphRun run = sample_run();
  std::string text = run.to_json();
  // rfind from position 0 can only match at the start, so this checks the record's prefix.
  EXPECT_EQ(text.rfind(R"({"id":"2c5ea4c0-4067-41d6-b9d9-bb24b4f0a0f3","template_id":"wf-1","template_version":"1.0.0",)"
                      R"("status":"partially_succeeded","inputs":)",
                      0),
            0u);
  // gen's inputs come in ascending key order, right before the node list.
  EXPECT_NE(text.find(R"("inputs":{"a":2.5,"b":1},"node_runs":[{"node_id":"gen","status":"succeeded")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("created_at":"2025-03-01T08:15:30.123456789Z","updated_at":"2025-03-01T08:16:30.120Z")"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"attempt_index":1,"status":"succeeded","started_at":"2025-03-01T08:15:30.000001500Z",)"
                      R"("finished_at":"2025-03-01T08:15:31.000000001Z","tool_request":)"),
            std::string::npos);
  // The artifact has no uri, so it is written as null.
  EXPECT_NE(text.find(R"({"id":"a1","kind":"image","path":"/tmp/x.png","uri":null,"metadata":{"w":3}})"),
            std::string::npos);
  // The end of gen's attempt: no logs path and no error.
  EXPECT_NE(text.find(R"("logs_path":null,"error":null})"), std::string::npos);
  // relax: every absent optional is written as null, the artifact list is empty, and the error's
  // missing code is null.
  EXPECT_NE(text.find(R"({"node_id":"relax","status":"failed","resolved_inputs":null,"outputs":null,"artifacts":[],)"
                      R"("attempts":[{"attempt_index":1,"status":"failed","started_at":"2025-03-01T08:15:32Z",)"
                      R"("finished_at":null,"tool_request":null,"tool_result":null,"logs_path":null,)"
                      R"("error":{"category":"scf_non_convergence","code":null,"message":"did not converge",)"
                      R"("retryable":true,"details":null}}],"current_attempt":4294967295,"repair_count":2,)"
                      R"("started_at":null,"finished_at":null,"last_error":{)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("run_dir":"/tmp/vemro_runs/wf-1/0d1e","metadata":{"note":[1,"x",null]},"rewrite_events":)"
                      R"([{"event_id":"e1","rule_id":"r1","source_node":"gen","trigger_outputs":{"ok":true},)"
                      R"("injected_template_id":"t2","injected_node_ids":["r1/a","r1/b"],)"
                      R"("applied_at":"2025-03-01T08:15:30.123456789+00:00"}]})"),
            std::string::npos);

  auto back = GraphRun::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Reading and then writing again gives the identical text.
  EXPECT_EQ(back->to_json(), text);
  EXPECT_EQ(back->node_runs.size(), 2u);
  EXPECT_EQ(back->node_runs[1].current_attempt, 4294967295u);
  EXPECT_EQ(back->node_runs[0].attempts[0].started_at, ts(kT0, 1500));
  ASSERT_TRUE(back->node_runs[0].attempts[0].tool_result.has_value());
  EXPECT_EQ(back->node_runs[0].attempts[0].tool_result->logs[1], "line \"2\"");
  EXPECT_TRUE(back->node_runs[1].attempts[0].tool_request.is_null());
  EXPECT_EQ(back->node_runs[1].last_error, run.node_runs[1].last_error);
}

// Outputs holding a JSON null are written as null, which the reader takes as absent, so they come
// back empty rather than as a present null.
TEST(RunRecords, NullOutputsComeBackAbsent) {
  GraphRun run = sample_run();
  run.node_runs[0].outputs = Json(nullptr);
  auto back = GraphRun::from_json(run.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->node_runs[0].outputs.has_value());
}

// A minimal valid run with one node and one attempt; each case below edits one spot.
constexpr const char* kNode =
    R"({"node_id":"n","status":"pending","artifacts":[],"attempts":[ATTEMPT],"current_attempt":0NODEX})";
// ATTX, like NODEX above and RUNX below, marks where an edit appends members after the last one.
// The attempt leaves out every optional member.
constexpr const char* kAttempt =
    R"({"attempt_index":1,"status":"running","started_at":"2025-03-01T08:15:30Z","tool_request":{}ATTX})";
// NODE takes the node's text and TS the updated_at time.
constexpr const char* kRun =
    R"({"id":"r","template_id":"t","template_version":"1.0.0","status":"created","inputs":{},)"
    R"("node_runs":[NODE],"created_at":"2025-03-01T08:15:30Z","updated_at":"TS","run_dir":"/d"RUNX})";

// Each search resumes after the inserted text, so a replacement that contains `from` is not
// replaced a second time.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Text appended at each level, plus the updated_at time; an empty extra leaves that level as the
// template has it.
struct Edit {
  std::string run_extra, node_extra, attempt_extra, ts = "2025-03-01T08:15:30Z";
};

// Each helper builds an Edit with just one part changed.
Edit run_x(std::string s) { Edit e; e.run_extra = std::move(s); return e; }
Edit node_x(std::string s) { Edit e; e.node_extra = std::move(s); return e; }
Edit att_x(std::string s) { Edit e; e.attempt_extra = std::move(s); return e; }
Edit ts_x(std::string s) { Edit e; e.ts = std::move(s); return e; }

// Works inside out: the attempt goes into the node, then the node into the run. The time is
// replaced last with its quotes included, so only the quoted placeholder value matches.
std::string build(const Edit& e) {
  std::string attempt = replace_all(kAttempt, "ATTX", e.attempt_extra);
  std::string node = replace_all(replace_all(kNode, "ATTEMPT", attempt), "NODEX", e.node_extra);
  std::string run = replace_all(replace_all(kRun, "NODE", node), "RUNX", e.run_extra);
  return replace_all(run, "\"TS\"", "\"" + e.ts + "\"");
}

TEST(RunRecords, DefaultsAndOptionals) {
  // Every optional and defaulted member is left out; each comes back empty or zero.
  auto run = GraphRun::from_json(build({}));
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(run->metadata.empty());
  EXPECT_TRUE(run->rewrite_events.empty());
  const NodeRun& n = run->node_runs[0];
  EXPECT_EQ(n.repair_count, 0u);
  EXPECT_FALSE(n.outputs || n.resolved_inputs || n.started_at || n.finished_at || n.last_error);
  EXPECT_FALSE(n.attempts[0].finished_at || n.attempts[0].tool_result || n.attempts[0].logs_path);

  // Keys inside JSON values are written ascending; a repeated key there keeps the later value;
  // unknown keys at any level are skipped whatever their value.
  Edit e;
  // "note" is unknown at run level and skipped. metadata repeats "z", and the later 3 replaces 1;
  // written back, the inner keys sort to {"c":2,"d":1}.
  e.run_extra = R"(,"note":{"deep":[1,{"x":[]}]},"metadata":{"z":1,"a":{"d":1,"c":2},"z":3})";
  // "Status" differs from "status" only in case, so it is an unknown key and status stays pending.
  // The null outputs stay absent, and repair_count 7 is taken.
  e.node_extra = R"(,"Status":"RUNNING","outputs":null,"repair_count":7)";
  // An unknown member at attempt level, and nulls for two optional members.
  e.attempt_extra = R"(,"note":[[{}]],"tool_result":null,"error":null)";
  auto edited = GraphRun::from_json(build(e));
  ASSERT_TRUE(edited.ok()) << edited.error().to_string();
  EXPECT_EQ(to_json_text(Json(edited->metadata)), R"({"a":{"c":2,"d":1},"z":3})");
  EXPECT_EQ(edited->node_runs[0].repair_count, 7u);
  EXPECT_EQ(edited->node_runs[0].status, NodeStatus::Pending);

  // Another offset is converted to UTC and written with Z.
  e = {};
  // 10:15:30 at +02:00 is 08:15:30 in UTC.
  e.ts = "2025-03-01T10:15:30+02:00";
  auto offset = GraphRun::from_json(build(e));
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(format_rfc3339(offset->updated_at), "2025-03-01T08:15:30Z");

  // A rewrite event's applied_at is plain text.
  e = {};
  // "not a date" still reads, since applied_at is not parsed as a time.
  e.run_extra = R"(,"rewrite_events":[{"event_id":"e","rule_id":"r","source_node":"n","trigger_outputs":null,)"
                R"("injected_template_id":"t","injected_node_ids":[],"applied_at":"not a date"}])";
  auto ev = GraphRun::from_json(build(e));
  ASSERT_TRUE(ev.ok()) << ev.error().to_string();
  EXPECT_EQ(ev->rewrite_events[0].applied_at, "not a date");

  // Trailing white space is fine; anything else is not.
  EXPECT_TRUE(GraphRun::from_json(build({}) + " \n\t\r\n").ok());
  // Only white space may follow the record; " x" gives "trailing characters".
  auto trailing = GraphRun::from_json(build({}) + " x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

TEST(RunRecords, RejectedInputs) {
  // Removes one piece from the minimal text; each piece includes its neighbouring comma, so the
  // rest stays well-formed JSON.
  auto without = [](const std::string& piece) { return replace_all(build({}), piece, ""); };
  // Each case changes one spot. A repeated member fails even with the same value. repair_count
  // shows the u32 bounds: -1 and 4294967296 (one past the largest) are refused, and so are floats
  // even when whole, with 1e2 reported as 100.0. Enum words match exactly. The node_runs case
  // turns the list into a string, leaving the old array under the unknown key "y", and fails on
  // the string.
  struct Case {
    std::string text;
    std::string error;  // message without position
  } cases[] = {
      {without(R"(,"run_dir":"/d")"), "missing field `run_dir`"},
      {without(R"(,"current_attempt":0)"), "missing field `current_attempt`"},
      {without(R"("artifacts":[],)"), "missing field `artifacts`"},
      {without(R"(,"tool_request":{})"), "missing field `tool_request`"},
      {build(run_x(R"(,"metadata":null)")), "invalid type: null, expected a map"},
      {build(run_x(R"(,"rewrite_events":null)")), "invalid type: null, expected a sequence"},
      {build(node_x(R"(,"repair_count":null)")), "invalid type: null, expected u32"},
      {build(node_x(R"(,"status":"pending")")), "duplicate field `status`"},
      {build(att_x(R"(,"attempt_index":1)")), "duplicate field `attempt_index`"},
      {build(node_x(R"(,"repair_count":-1)")), "invalid value: integer `-1`, expected u32"},
      {build(node_x(R"(,"repair_count":4294967296)")), "invalid value: integer `4294967296`, expected u32"},
      {build(node_x(R"(,"repair_count":1.0)")), "invalid type: floating point `1.0`, expected u32"},
      {build(node_x(R"(,"repair_count":1e2)")), "invalid type: floating point `100.0`, expected u32"},
      {build(node_x(R"(,"artifacts":[])")), "duplicate field `artifacts`"},
      {replace_all(build({}), R"("status":"pending")", R"("status":"Running")"),
       "unknown variant `Running`, expected one of `pending`, `ready`, `running`, `repairing`, `succeeded`, "
       "`failed`, `blocked`, `skipped`, `cancelled`"},
      {replace_all(build({}), R"("status":"created")", R"("status":"Created")"),
       "unknown variant `Created`, expected one of `created`, `validated`, `running`, `paused`, `succeeded`, "
       "`failed`, `cancelled`, `partially_succeeded`"},
      {replace_all(build({}), R"("status":"running")", R"("status":"done")"),
       "unknown variant `done`, expected one of `running`, `succeeded`, `failed`, `repaired`, `cancelled`"},
      {replace_all(build({}), R"("node_runs":[)", R"("node_runs":"x","y":[)"),
       "invalid type: string \"x\", expected a sequence"},
      {replace_all(build({}), R"("id":"r")", R"("id":null)"), "invalid type: null, expected a string"},
      {replace_all(build({}), R"("node_runs":[{)", R"("node_runs":[7,{)"),
       "invalid type: integer `7`, expected struct NodeRun"},
      {build(ts_x("2025-03-01 08:15")), "premature end of input"},
      {build({}).substr(0, 50), "EOF while parsing a string"},
  };
  // Only the message is compared exactly; the position is checked only to be set, with a line
  // above 0.
  for (const auto& c : cases) {
    auto r = GraphRun::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
    EXPECT_GT(r.error().line, 0u) << c.text;
  }
}

TEST(RunRecords, ArtifactKindWords) {
  // A minimal artifact of just id and kind reads, and writes back all five members, with path and
  // uri null and metadata empty.
  for (const char* word : {"file", "json", "number", "table", "directory", "image", "plot", "unknown"}) {
    std::string text = std::string(R"({"id":"a","kind":")") + word + "\"}";
    auto a = from_json_text<ArtifactRef>(text);
    ASSERT_TRUE(a.ok()) << word;
    EXPECT_EQ(to_json_string(*a), std::string(R"({"id":"a","kind":")") + word +
                                      R"(","path":null,"uri":null,"metadata":{}})");
  }
  // A capitalised, an unknown and an empty word all fail; only the start of the message is
  // compared.
  for (const char* word : {"Image", "pdf", ""}) {
    auto a = from_json_text<ArtifactRef>(std::string(R"({"id":"a","kind":")") + word + "\"}");
    ASSERT_FALSE(a.ok()) << word;
    EXPECT_EQ(a.error().message.rfind("unknown variant `" + std::string(word) + "`", 0), 0u);
  }
}

TEST(RunRecords, NodeLookupTakesTheFirstExactMatch) {
  GraphRun run;
  // Two records share the id "a"; the lookup returns the first, at index 0.
  run.node_runs = {NodeRun::fresh("a"), NodeRun::fresh("b"), NodeRun::fresh("a")};
  // Marks the later duplicate so the two records differ.
  run.node_runs[2].repair_count = 9;
  ASSERT_NE(run.node_run_mut("a"), nullptr);
  EXPECT_EQ(run.node_run_mut("a"), &run.node_runs[0]);
  // The match is exact: a different case or a trailing space makes it miss.
  EXPECT_EQ(run.node_run_mut("A"), nullptr);
  EXPECT_EQ(run.node_run_mut("a "), nullptr);
  // clone copies the record, so changing the copy leaves the original pending.
  NodeRun copy = run.node_runs[0].clone();
  copy.status = NodeStatus::Running;
  EXPECT_EQ(run.node_runs[0].status, NodeStatus::Pending);
}

TEST(RunRecords, ReferencesAreOnlyWhatTheEngineWrote) {
  GraphRun run;
  NodeRun a = NodeRun::fresh("a");
  a.outputs = Json{{"e", -1.5}};
  run.node_runs.push_back(a);
  run.node_runs.push_back(NodeRun::fresh("none"));  // no outputs

  const Json ref_a = outputs_reference("a");
  // The engine's escape of an author's value: an object whose one member "$literal" holds it.
  auto escaped = [](const Json& v) {
    Json e = Json::object();
    e["$literal"] = v;
    return e;
  };
  // An author's objects that look like an engine reference and like an escape.
  const Json author_ref = Json{{"$outputs_of", "a"}};
  const Json author_escape = Json{{"$literal", 7}};
  // An author's single-key reference, inputs reference, same-as or escape is wrapped in one
  // escape, at any depth or as the whole value. An "$outputs_of" whose target is a number is left
  // unwrapped.
  struct Case {
    const char* name;
    Json value;     // what the engine was given
    Json recorded;  // how a record keeps it
  } cases[] = {
      {"plain values", Json{{"n", 2}, {"list", {1, "x", nullptr}}}, Json{{"n", 2}, {"list", {1, "x", nullptr}}}},
      {"an author's reference", Json{{"p", author_ref}}, Json{{"p", escaped(author_ref)}}},
      {"an author's escape", Json{{"p", author_escape}}, Json{{"p", escaped(author_escape)}}},
      {"in an array", Json::array({author_ref, 1}), Json::array({escaped(author_ref), 1})},
      {"the whole value", author_ref, escaped(author_ref)},
      {"an author's inputs reference", Json{{"p", {{"$inputs_of", "a"}}}}, Json{{"p", escaped({{"$inputs_of", "a"}})}}},
      {"an author's same-as", Json{{"p", {{"$same_as", "q"}}}, {"q", 1}},
       Json{{"p", escaped({{"$same_as", "q"}})}, {"q", 1}}},
      // Only an object of that one key is either: larger or other objects are values.
      {"look-alikes", Json{{"$outputs_of", "a"}, {"more", 1}}, Json{{"$outputs_of", "a"}, {"more", 1}}},
      {"a reference to no text", Json{{"$outputs_of", 3}}, Json{{"$outputs_of", 3}}},
  };
  // Each case is checked both ways: recorded_literal gives the recorded form, and recorded_values
  // turns it back into the value given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json recorded = recorded_literal(c.value);
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(recorded_values(recorded, run), c.value);
  }

  // The engine's own references read as the outputs they name, beside an author's literal; a
  // reference to a node without outputs stays as written.
  Json mixed = Json{{"__parent_outputs", {{"a", ref_a}, {"none", outputs_reference("none")}}},
                    {"params", recorded_literal(Json{{"x", author_ref}})}};
  // The engine's reference to "a" reads as a's outputs. The one to "none" stays as written, since
  // that node has no outputs. The params literal loses its escape.
  EXPECT_EQ(recorded_values(mixed, run),
            (Json{{"__parent_outputs", {{"a", {{"e", -1.5}}}, {"none", outputs_reference("none")}}},
                  {"params", {{"x", author_ref}}}}));

  // A node handed on with values: inputs, requests and results.
  NodeRun b = NodeRun::fresh("b");
  b.resolved_inputs = mixed;
  NodeAttempt att;
  att.tool_request = mixed;
  // A result whose outputs are recorded as the reference to "a".
  att.tool_result = ToolExecutionResult{ref_a, {}, {}, {}};
  b.attempts.push_back(att);
  // node_with_values resolves the recorded inputs, each request and each result's outputs against
  // the run.
  NodeRun valued = node_with_values(b, run);
  EXPECT_EQ(*valued.resolved_inputs, recorded_values(mixed, run));
  EXPECT_EQ(valued.attempts[0].tool_request, recorded_values(mixed, run));
  EXPECT_EQ(valued.attempts[0].tool_result->outputs, (Json{{"e", -1.5}}));
}

// {"$outputs_of": id, "$key": key} is the engine's reference only in a node record of the version
// that writes such references; in an earlier node record it is an author's value wherever it
// stands, and stays one when the record is written again.
TEST(RunRecords, AMemberReferenceOfAnEarlierNodeRecordIsAnAuthorsValue) {
  GraphRun run;
  NodeRun a = NodeRun::fresh("a");
  a.outputs = Json{{"e", -1.5}};
  run.node_runs.push_back(a);
  // Names member "e" of a's outputs, whose value is -1.5.
  const Json member = output_member_reference("a", "e");
  const Json escaped_member = Json{{"$literal", member}};
  // As a record of each version holds the node "b": the member object in its recorded inputs,
  // its request and its result, and once already escaped.
  auto node_text = [&](const char* version_member) {
    // The member object stands in three places: as params.x, already escaped as params.y, and in a
    // list. The same value serves as inputs and as request, and the member alone serves as the
    // result's outputs.
    const Json inputs = Json{{"params", {{"x", member}, {"y", escaped_member}}}, {"list", {member}}};
    return std::string(R"({"node_id":"b","status":"succeeded","resolved_inputs":)") + inputs.dump() +
           R"(,"outputs":null,"artifacts":[],"attempts":[{"attempt_index":1,"status":"succeeded",)"
           R"("started_at":"2025-03-01T08:15:30Z","finished_at":null,"tool_request":)" +
           inputs.dump() + R"(,"tool_result":{"outputs":)" + member.dump() +
           R"(,"artifacts":[],"logs":[],"metadata":{}},"logs_path":null,"error":null}],)"
           R"("current_attempt":1,"repair_count":0,"started_at":null,"finished_at":null,"last_error":null)" +
           version_member + "}";
  };
  // What an earlier record stands for: every occurrence is the author's member object, y's escape
  // included.
  const Json authors = Json{{"params", {{"x", member}, {"y", member}}}, {"list", {member}}};
  // What a version 2 record stands for: x and the list entry resolve to a's "e", -1.5, while y's
  // escape gives the member object.
  const Json engines = Json{{"params", {{"x", -1.5}, {"y", member}}}, {"list", {-1.5}}};
  struct Case {
    const char* name;
    const char* version_member;
    Json inputs, result;  // what the recorded inputs and the result stand for
  } cases[] = {
      {"earlier: no version", "", authors, member},
      {"earlier: version 1", R"(,"record_version":1)", authors, member},
      {"this version", R"(,"record_version":2)", engines, Json(-1.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NodeRun::from_json(node_text(c.version_member));
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    // Written again (with this version's marker) and read back, it stands for the same values.
    std::string again = to_json_string(b.value());
    // The rewritten text says version 2, so the escapes added on reading keep the old member
    // objects as authors' values.
    EXPECT_NE(again.find(R"("record_version":2})"), std::string::npos);
    auto b2 = NodeRun::from_json(again);
    ASSERT_TRUE(b2.ok());
    // Both the first read and the read of the rewritten text must give the case's values.
    for (const NodeRun* n : {&b.value(), &b2.value()}) {
      NodeRun valued = node_with_values(*n, run);
      EXPECT_EQ(*valued.resolved_inputs, c.inputs);
      EXPECT_EQ(valued.attempts[0].tool_request, c.inputs);
      EXPECT_EQ(valued.attempts[0].tool_result->outputs, c.result);
    }
  }

  // The escape adds a level: an earlier record that would then nest deeper than a record is read
  // is refused as too deep, one level less reads, writes and reads back.
  for (size_t arrays : {size_t(1021), size_t(1022)}) {
    // The depth checked is arrays + 3: the node object, the arrays, the member object and the
    // escape around it. With 1021 arrays that is 1024, at the limit, and the record reads; 1022
    // gives 1025 and fails.
    SCOPED_TRACE(arrays);
    // The member reference wrapped in `arrays` arrays, as the node's whole resolved inputs.
    std::string inputs = std::string(arrays, '[') + member.dump() + std::string(arrays, ']');
    std::string text = R"({"node_id":"b","status":"pending","resolved_inputs":)" + inputs +
                       R"(,"outputs":null,"artifacts":[],"attempts":[],"current_attempt":0})";
    auto b = NodeRun::from_json(text);
    if (arrays + 3 > size_t(kRecordDepthLimit)) {
      ASSERT_FALSE(b.ok());
      EXPECT_NE(b.error().to_string().find("recursion limit exceeded"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    // Written again, the text carries the escape and version 2, and reads back to the same inputs.
    auto again = NodeRun::from_json(to_json_string(b.value()));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(*again->resolved_inputs, *b->resolved_inputs);
  }
}

// A node's recorded inputs stand for its latest request ({"$inputs_of": node id}), and the
// wrapping's "__config" for its "params" ({"$same_as": "params"}): each reads as the value it
// names; a name of nothing readable is kept as written, and a damaged record that names itself
// reads without end of neither.
TEST(RunRecords, InputsAndSameAsReferencesReadAsTheValuesTheyName) {
  GraphRun run;
  NodeRun a = NodeRun::fresh("a");
  a.outputs = Json{{"e", -1.5}};
  NodeRun b = NodeRun::fresh("b");
  // b's "__config" names its own "params" member, and its parent outputs name node a.
  b.resolved_inputs = Json{{"params", {{"k", 1}}},
                           {"__config", same_as_reference("params")},
                           {"__parent_outputs", {{"a", outputs_reference("a")}}}};
  NodeRun self = NodeRun::fresh("self");
  // A damaged node whose inputs refer to its own inputs.
  self.resolved_inputs = inputs_reference("self");
  run.node_runs = {a, b, self};

  // Each reference in b's inputs is replaced by what it names.
  const Json values = {{"params", {{"k", 1}}}, {"__config", {{"k", 1}}}, {"__parent_outputs", {{"a", {{"e", -1.5}}}}}};
  EXPECT_EQ(recorded_values(*b.resolved_inputs, run), values);
  // A reference to b's inputs gives those inputs with their own references resolved as well.
  EXPECT_EQ(recorded_values(inputs_reference("b"), run), values);
  // "a" has no recorded inputs and "ghost" is no node; "self" would lead back to itself. A same-as
  // naming a missing member, a member that is itself a same-as, or nothing (at the top, with no
  // enclosing object) stays as written. In the name-of-a-name case, "y" still resolves to 1.
  struct Case {
    const char* name;
    Json recorded;
    Json values;
  } kept[] = {
      {"inputs of a node without any", inputs_reference("a"), inputs_reference("a")},
      {"inputs of no node", inputs_reference("ghost"), inputs_reference("ghost")},
      {"a node's inputs that name themselves", inputs_reference("self"), inputs_reference("self")},
      {"a missing member", Json{{"x", same_as_reference("y")}}, Json{{"x", same_as_reference("y")}}},
      {"a name of a name", Json{{"x", same_as_reference("y")}, {"y", same_as_reference("z")}, {"z", 1}},
       Json{{"x", same_as_reference("y")}, {"y", 1}, {"z", 1}}},
      {"the whole value", same_as_reference("y"), same_as_reference("y")},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recorded_values(c.recorded, run), c.values);
  }

  // A node handed on with values takes its own requests from the inputs it carries.
  NodeAttempt att;
  att.tool_request = inputs_reference("b");
  b.attempts.push_back(att);
  // Through node_with_values, the request becomes b's resolved inputs.
  EXPECT_EQ(node_with_values(b, run).attempts[0].tool_request, values);
  // True only for the node whose own inputs the request names.
  EXPECT_TRUE(requests_own_inputs(b.attempts[0], "b"));
  EXPECT_FALSE(requests_own_inputs(b.attempts[0], "a"));
}

// New inputs leave the attempts that referred to the earlier ones with those, as values of
// their own; the same inputs again (a retry) leave the references as they are.
TEST(RunRecords, NewInputsLeaveEarlierRequestsTheirOwn) {
  NodeRun n = NodeRun::fresh("n");
  // Appends an attempt numbered from 1 whose request refers to the node's recorded inputs.
  auto attempt = [&] {
    NodeAttempt a;
    a.attempt_index = static_cast<uint32_t>(n.attempts.size() + 1);
    a.tool_request = inputs_reference("n");
    n.attempts.push_back(a);
  };
  set_resolved_inputs(n, Json{{"v", 1}});
  attempt();
  // The same inputs again, as on a retry: the earlier attempt keeps its reference.
  set_resolved_inputs(n, Json{{"v", 1}});
  attempt();
  EXPECT_EQ(n.attempts[0].tool_request, inputs_reference("n"));
  EXPECT_EQ(n.attempts[1].tool_request, inputs_reference("n"));

  // Different inputs: both earlier attempts first get {"v":1} as their own request, and the new
  // attempt refers to {"v":2}.
  set_resolved_inputs(n, Json{{"v", 2}});
  attempt();
  EXPECT_EQ(n.attempts[0].tool_request, (Json{{"v", 1}}));
  EXPECT_EQ(n.attempts[1].tool_request, (Json{{"v", 1}}));
  EXPECT_EQ(n.attempts[2].tool_request, inputs_reference("n"));
  EXPECT_EQ(*n.resolved_inputs, (Json{{"v", 2}}));
  // An integer and a float of one value are different inputs.
  set_resolved_inputs(n, Json{{"v", 2.0}});
  // {"v":2.0} counts as different from {"v":2}, so attempt 2 keeps {"v":2} as its own request.
  EXPECT_EQ(n.attempts[2].tool_request, (Json{{"v", 2}}));
}

// Every record the store may write reads back: a value nested as deep as a node's values may be,
// at the deepest place a record holds a value (an artifact's metadata inside an attempt's
// result). A record deeper than the reader's limit is refused with the reader's error.
TEST(RunRecords, TheDeepestRecordOfAllowedValuesReadsBack) {
  // The number 1 wrapped in `depth` arrays.
  auto nested = [](size_t depth) {
    Json v = 1;
    for (size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    return v;
  };
  GraphRun run = sample_run();
  NodeRun& n = run.node_runs[0];
  // kValueDepthLimit (1000) levels in each place a node's values may sit.
  n.outputs = nested(kValueDepthLimit);
  // An escape object around the deepest value, one level more.
  n.resolved_inputs = Json{{"$literal", nested(kValueDepthLimit)}};
  ArtifactRef art;
  art.id = "deep";
  // An artifact inside an attempt's result is the deepest place a record holds a value.
  art.metadata["m"] = nested(kValueDepthLimit);
  n.attempts[0].tool_result = ToolExecutionResult{nested(kValueDepthLimit), {art}, {}, {}};
  const std::string text = run.to_json();
  auto back = GraphRun::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Reading and writing again gives the same text.
  EXPECT_EQ(back->to_json(), text);
  // The node record on its own, starting shallower, also reads.
  auto node = NodeRun::from_json(to_json_string(n));
  ASSERT_TRUE(node.ok()) << node.error().to_string();

  // The run's inputs are nested kRecordDepthLimit arrays deep inside the run object. to_json
  // writes them, but reading refuses the text with the reader's own message.
  run.inputs = nested(static_cast<size_t>(kRecordDepthLimit));  // one level past the limit
  auto refused = GraphRun::from_json(run.to_json());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace vemro
