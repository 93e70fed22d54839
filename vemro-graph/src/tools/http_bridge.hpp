// HttpBridgeTool: runs a node type that has no native tool on the calculation back end, with
// one POST to "{base}/api/tool/execute" per call.
//
// A call may last as long as the calculation (a day by default), so each call gets its own
// thread with its own libcurl handle; the awaiting coroutine's executor is never blocked. The
// call completes by posting its outcome back to that executor. When the awaiting side cancels
// (asio cancellation slot: awaitable operators, or co_spawn bound to a cancellation signal),
// the transfer is aborted at once and the call completes with a request failure.
//
// What a call receives is bounded: an answer that announces more than the tool's answer limit,
// or sends more while it arrives, is cut off at once and fails the call (a parse failure for a
// 2xx answer, the status failure otherwise), whose message names the limit. An answer within
// the limit is kept once, in memory that grows without copying, and parsed from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace vemro {

class HttpBridgeTool : public Tool {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::hours(24)};
  // The most bytes of an answer's body a call accepts (512 MiB): a desktop holds such an answer
  // and its parsed value comfortably.
  static constexpr uint64_t kDefaultMaxAnswerBytes = uint64_t(512) << 20;
  // The setting that changes the limit, named in the error of an answer beyond it.
  static constexpr const char* kMaxAnswerSetting = "VEMRO_BRIDGE_MAX_ANSWER_BYTES";

  // `timeout` bounds a whole call: connecting, sending and receiving the full answer;
  // `max_answer_bytes` bounds the answer's body. Touches no network.
  HttpBridgeTool(std::string base_url, std::string tool_name, std::chrono::milliseconds timeout = kDefaultTimeout,
                 uint64_t max_answer_bytes = kDefaultMaxAnswerBytes);

  std::string name() const override { return tool_name_; }
  asio::awaitable<ToolOutcome> execute(ToolExecutionContext ctx, Json inputs) override;

  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  uint64_t max_answer_bytes() const { return max_answer_bytes_; }

 private:
  std::string base_url_;
  std::string tool_name_;
  std::chrono::milliseconds timeout_;
  uint64_t max_answer_bytes_;
};

// The pieces of a call, apart from the transport (used by the tool, its tests and its fuzzer).
namespace http_bridge {

// The request body: {"node_type", "step_id", "inputs", "config"} in that order, compact. With
// `ctx`, each value the inputs borrow is written where the run keeps it, as if it stood there.
std::string request_body(std::string_view tool_name, std::string_view step_id, const Json& inputs,
                         const ToolExecutionContext* ctx = nullptr);

// The answer limit from the setting's text: a whole number of bytes above zero; anything else
// (absent, empty, not a number, zero) gives the default.
uint64_t max_answer_bytes_from_text(const char* text);

// The answer that a transfer got back. `body` views the transfer's buffer.
struct HttpReply {
  long status = 0;
  std::string content_type;  // of the final response; empty when it named none
  std::string_view body;
  // Set when the headers arrived but the body could not be read in full: why not.
  std::optional<std::string> body_error;
  // Set when the body was refused for its size (announced or counted): which limit it passed.
  std::optional<std::string> body_refused;
  // Told, while a 2xx body is parsed, how many of its bytes the parse has passed for good, so
  // that their memory can be given back (may be empty).
  JsonConsumedHook body_consumed;
};

// Turns an answer into the tool's outcome (status, parse and tool failures, or success).
ToolOutcome decode_reply(const HttpReply& reply);

// The failure for a call that got no answer.
StructuredError request_failure(const std::string& description, const std::string& url, bool retryable);

// A non-2xx body as text: a byte-order mark picks UTF-8 or UTF-16 (and is dropped); otherwise
// the content type's charset (UTF-8, UTF-16LE/BE, windows-1252 and its Latin-1 and ASCII
// labels); UTF-8 for anything else. Undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view content_type, std::string_view body);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long code);

}  // namespace http_bridge
}  // namespace vemro
