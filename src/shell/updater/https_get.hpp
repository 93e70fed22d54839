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

// The reply (any status), or why no reply came: the address, connection, certificate, a body over
// the limit, or a stop request ("the request was cancelled").
Result<HttpsReply, std::string> https_get(const HttpsRequest& request, std::stop_token stop = {},
                                          BodyObserver* observer = nullptr);

}  // namespace vemro::updater
