// Helpers shared by the native tools' tests.
#pragma once

#include <gtest/gtest.h>

#include "tools/native/native_tools.hpp"

namespace vemro::test {

inline const ToolExecutionContext kToolCtx{"run", "node", "/tmp/run/node", 1};

// The result of a call that must succeed.
inline ToolExecutionResult ok(ToolOutcome r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().code.value_or("") + ": " + r.error().message);
  return r.ok() ? std::move(r).value() : ToolExecutionResult{};
}

inline Json parse(const char* text) { return parse_json(text).value(); }

// Strict equality (1 != 1.0), both sides shown on failure.
inline void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json_equal(actual, expected)) << "actual:   " << to_json_text(actual)
                                            << "\nexpected: " << to_json_text(expected);
}

}  // namespace vemro::test
