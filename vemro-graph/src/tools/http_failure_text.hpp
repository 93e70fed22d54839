// How a failed libcurl transfer is described to the user, shared by every HTTP client of the
// program (the bridge tool, the page's HTTP plug-in, the updater).
//
// libcurl keeps at most CURL_MAX_HTTP_HEADER bytes (100 KiB) of one response header line and
// refuses a longer one with nothing but "Out of memory" (CURLE_OUT_OF_MEMORY): a server that
// sends an endless header would otherwise be reported as if this process had run out of memory.
// (Too many headers in all get libcurl's own clear text, "Too large response headers: ...".)
#pragma once

#include <curl/curl.h>

#include <string>

#include <fmt/format.h>

namespace vemro::http_text {

inline std::string header_line_too_long() {
  return fmt::format("a response header line from the server is longer than {} bytes, the most the HTTP client "
                     "accepts (libcurl reported \"Out of memory\")",
                     CURL_MAX_HTTP_HEADER);
}

// libcurl's description of `rc` (its error buffer when filled), or the header-line text when
// the failure came while the response's head was still arriving.
inline std::string describe_failure(CURLcode rc, const char* errbuf, bool head_complete) {
  if (rc == CURLE_OUT_OF_MEMORY && !head_complete) return header_line_too_long();
  return errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace vemro::http_text
