// HttpBridgeTool: runs a node type that has no native tool on the calculation back end, with
// one POST to "{base}/api/tool/execute" per call.
//
// A call may last as long as the calculation (a day by default), so each call gets its own
// thread with its own libcurl handle; the awaiting coroutine's executor is never blocked. The
// call completes by posting its outcome back to that executor. When the awaiting side cancels
// (asio cancellation slot: awaitable operators, or co_spawn bound to a cancellation signal),
// the transfer is aborted at once and the call completes with a request failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace vemro {

class HttpBridgeTool : public Tool {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::hours(24)};

  // `timeout` bounds a whole call: connecting, sending and receiving the full answer. Touches
  // no network.
  HttpBridgeTool(std::string base_url, std::string tool_name, std::chrono::milliseconds timeout = kDefaultTimeout);

  std::string name() const override { return tool_name_; }
  asio::awaitable<ToolOutcome> execute(ToolExecutionContext ctx, Json inputs) override;

  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string base_url_;
  std::string tool_name_;
  std::chrono::milliseconds timeout_;
};

// The pieces of a call, apart from the transport (used by the tool, its tests and its fuzzer).
namespace http_bridge {

// The request body: {"node_type", "step_id", "inputs", "config"} in that order, compact.
std::string request_body(std::string_view tool_name, std::string_view step_id, const Json& inputs);

// The answer that a transfer got back.
struct HttpReply {
  long status = 0;
  std::string content_type;  // of the final response; empty when it named none
  std::string body;
  // Set when the headers arrived but the body could not be read in full: why not.
  std::optional<std::string> body_error;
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
