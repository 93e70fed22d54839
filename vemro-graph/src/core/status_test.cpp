/*
 * Tests the status words and error texts. Every enumerator of the four state enums must round-trip
 * through JSON under its word, and bad words or wrong types must give parser messages with line
 * and column. StructuredError must read in any field order and write in a fixed one, and each
 * EngineError kind must render its text. The expected strings are exact, so a change to a word,
 * display name or message has to be made here as well.
 */
#include "core/status.hpp"

#include <gtest/gtest.h>

namespace vemro {
namespace {

// Casts each index to the enum, so it relies on the enumerators running from 0 to n-1 in the order
// of the words array.
template <class E>
void expect_round_trips() {
  const auto& words = EnumWords<E>::words;
  for (size_t i = 0; i < words.size(); ++i) {
    E v = static_cast<E>(i);
    std::string text = to_json_string(v);
    EXPECT_EQ(text, "\"" + std::string(words[i]) + "\"");
    auto back = from_json_text<E>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), v);
  }
}

TEST(StatusWords, EveryValueRoundTrips) {
  expect_round_trips<NodeStatus>();
  expect_round_trips<GraphRunStatus>();
  expect_round_trips<AttemptStatus>();
  expect_round_trips<ErrorCategory>();
  // The counts catch an enumerator added without its word, which the loop above would not notice.
  EXPECT_EQ(EnumWords<NodeStatus>::words.size(), 9u);
  EXPECT_EQ(EnumWords<GraphRunStatus>::words.size(), 8u);
  EXPECT_EQ(EnumWords<AttemptStatus>::words.size(), 5u);
  EXPECT_EQ(EnumWords<ErrorCategory>::words.size(), 12u);
}

// The column is where the offending token ends: the quoted Running token is nine characters long,
// so column 9, and an empty string ends at column 2.
TEST(StatusWords, RejectedWords) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"Running\"",
       "unknown variant `Running`, expected one of `pending`, `ready`, `running`, `repairing`, `succeeded`, "
       "`failed`, `blocked`, `skipped`, `cancelled` at line 1 column 9"},
      {"\"\"",
       "unknown variant ``, expected one of `pending`, `ready`, `running`, `repairing`, `succeeded`, `failed`, "
       "`blocked`, `skipped`, `cancelled` at line 1 column 2"},
      {"1", "invalid type: integer `1`, expected enum NodeStatus at line 1 column 1"},
      {"null", "invalid type: null, expected enum NodeStatus at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<NodeStatus>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The one-member object form is accepted as well.
  EXPECT_EQ(from_json_text<NodeStatus>("{\"running\":null}").value(), NodeStatus::Running);
}

TEST(StatusWords, DisplayNames) {
  EXPECT_EQ(display_name(NodeStatus::Cancelled), "Cancelled");
  EXPECT_EQ(display_name(GraphRunStatus::PartiallySucceeded), "PartiallySucceeded");
  EXPECT_EQ(display_name(ErrorCategory::ScfNonConvergence), "ScfNonConvergence");
}

// The input has its fields out of order, an unknown "extra" field and no code. The output puts
// fields in declaration order, writes code as null, and gives the details keys back as a before b.
TEST(StructuredErrorRecord, WritesFieldsInOrderAndReadsAnyOrder) {
  auto r = from_json_text<StructuredError>(
      R"({"details":{"b":1,"a":2},"extra":[1,{"x":2}],"retryable":true,"message":"m","category":"timeout"})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->code.has_value());
  EXPECT_EQ(to_json_string(r.value()),
            R"({"category":"timeout","code":null,"message":"m","retryable":true,"details":{"a":2,"b":1}})");
  EXPECT_EQ(r->display(), "[Timeout] m");
}

// Column 53 is the closing brace of the 53-character first text; 32 is the end of the second
// "category" key, where the duplicate is detected.
TEST(StructuredErrorRecord, ReaderErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"category":"timeout","message":"m","retryable":true})", "missing field `details` at line 1 column 53"},
      {R"({"message":"m"})", "missing field `category` at line 1 column 15"},
      {R"({"category":"timeout","category":"timeout"})", "duplicate field `category` at line 1 column 32"},
      {R"("x")", "invalid type: string \"x\", expected struct StructuredError at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<StructuredError>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // A null details and a null code are both accepted.
  auto null_details = from_json_text<StructuredError>(
      R"({"category":"unknown","code":null,"message":"","retryable":false,"details":null})");
  ASSERT_TRUE(null_details.ok());
  EXPECT_TRUE(null_details->details.is_null());
}

TEST(EngineErrorText, EveryKind) {
  // Its display text, "[Timeout] too slow", is what the ToolExecution case wraps.
  StructuredError timeout{ErrorCategory::Timeout, std::nullopt, "too slow", true, nullptr};
  struct Case {
    EngineError e;
    std::string text;
  } cases[] = {
      {EngineError::validation("x"), "Validation failed: x"},
      {EngineError::cycle({"a", "b", "c"}), R"(Cycle detected involving nodes: ["a", "b", "c"])"},
      {EngineError::node_not_in_run("n", "r"), "Node 'n' not found in run 'r'"},
      {EngineError::tool_not_registered("t"), "Tool 't' not registered"},
      {EngineError::input_resolution("s", "m"), "Input resolution failed for 's': m"},
      {EngineError::invalid_transition("a", NodeStatus::Succeeded, NodeStatus::Running),
       "Invalid state transition for node 'a': Succeeded -> Running"},
      {EngineError::tool_execution(timeout), "Tool execution failed: [Timeout] too slow"},
      {EngineError::storage("disk"), "Storage error: disk"},
      {EngineError::run_state("r", GraphRunStatus::Running, {GraphRunStatus::Created, GraphRunStatus::Validated}),
       "Run 'r' is in state Running, expected one of [Created, Validated]"},
      {EngineError::yaml("y"), "YAML parse error: y"},
      {EngineError::json("j"), "JSON error: j"},
      {EngineError::io("i"), "IO error: i"},
      {EngineError::sqlite("q"), "SQLite error: q"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

}  // namespace
}  // namespace vemro
