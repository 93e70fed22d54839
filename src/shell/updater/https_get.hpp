// One HTTPS GET with libcurl, run to its end on the calling thread: the feed request and the
// download of a release. Only https is spoken, also across redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.hpp"

namespace vemro::updater {

struct HttpsRequest {
  std::string url;
  std::string accept;   // the Accept header; empty: none
  std::string ca_file;  // trust anchors in PEM; empty: the system's
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds timeout{0};  // the whole request; 0: none
  // A transfer that moves less than one byte per second for this long is given up.
  std::chrono::seconds stall_timeout{60};
  uint64_t max_body = 0;  // larger bodies fail the request; 0: no limit
  // A transfer that receives less than `min_rate` bytes a second on average over a window of
  // `rate_window` (counted from the request's start, window after window) is given up; a
  // server that trickles a few bytes a second would otherwise hold the download for ever.
  // 0: no such rule.
  uint64_t min_rate = 0;
  std::chrono::milliseconds rate_window{60000};
};

struct HttpsReply {
  long status = 0;
  std::string body;
};

// Told about the body of a successful (2xx) reply as it arrives. Called on the calling thread.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  // Once, before the first chunk (or at the end for an empty body): the announced length.
  virtual void started(std::optional<uint64_t> content_length) = 0;
  virtual void chunk(size_t length) = 0;
};

// Takes the body of a successful (2xx) reply in place of `HttpsReply::body`, as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes; an error ends the transfer with that text.
  virtual Result<void, std::string> write(std::string_view bytes) = 0;
};

// The reply (any status), or why no reply came: the address, connection, certificate, a body over
// the limit, a transfer too slow, the sink's error, or a stop request ("the request was
// cancelled"). With a sink, a successful reply's body goes to it and `body` stays empty.
Result<HttpsReply, std::string> https_get(const HttpsRequest& request, std::stop_token stop = {},
                                          BodyObserver* observer = nullptr, BodySink* sink = nullptr);

}  // namespace vemro::updater
