/*
 * Runs one HTTPS GET with libcurl's easy interface on the calling thread. https_get fills a
 * Transfer on its own stack and hands its address to the three callbacks, which only run inside
 * curl_easy_perform. on_body counts bytes, applies max_body and routes them to the sink or the
 * in-memory body; on_header tracks whether a response head was read to its end; on_progress checks
 * the stop token and the rate rule. Callbacks can only return a failure code, so they leave flags
 * and texts in the Transfer, and after perform https_get turns those into one error text in a
 * fixed order.
 */
#include "shell/updater/https_get.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "command/identity.hpp"
#include "tools/http_failure_text.hpp"

namespace vemro::updater {

namespace {

// call_once runs the global init once, even when several threads make their first request at the
// same time; it has to come before any easy handle is created.
void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only https is spoken; libcurl refuses every other scheme too, this gives the clearer text.
bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

// The proxy exceptions of the environment, plus the loopback interface, which is never reached
// through a proxy.
std::string no_proxy_list() {
  std::string list;
  // NO_PROXY is read before no_proxy; the first one that is set and not empty is used.
  for (const char* name : {"NO_PROXY", "no_proxy"})
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

struct Transfer {
  CURL* easy = nullptr;
  const HttpsRequest* request = nullptr;
  std::stop_token stop;
  BodyObserver* observer = nullptr;
  BodySink* sink = nullptr;
  std::string body;
  uint64_t received = 0;
  bool started = false;
  bool head_complete = false;
  bool too_large = false;
  // Error texts from the callbacks, which can only hand libcurl a failure code; https_get reads
  // them after perform.
  std::optional<std::string> sink_error, too_slow;
  // The rate rule's current window: when it began and how much had arrived by then.
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  uint64_t window_received = 0;
};

bool successful(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // Only 2xx counts as success; before any status line arrives getinfo leaves 0, which fails.
  return code >= 200 && code <= 299;
}

void announce(Transfer& t) {
  // Runs at most once per transfer and only with an observer; an unknown Content-Length (-1) is
  // passed on as nullopt.
  if (t.started || !t.observer) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.observer->started(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->stop.stop_requested()) return CURL_WRITEFUNC_ERROR;
  // Checked before anything of the chunk is stored: with max_body 1000 and 900 received, a
  // 200-byte chunk fails because 1100 > 1000.
  if (t->request->max_body && t->received + len > t->request->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += len;
  // A body of a non-2xx reply always goes to t.body, even with a sink, so the caller can read it
  // in the reply; the sink and the observer only see a successful body.
  const bool ok = successful(t->easy);
  if (t->sink && ok) {
    auto written = t->sink->write(std::string_view(data, len));
    if (!written.ok()) {
      t->sink_error = std::move(written).error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->body.append(data, len);
  }
  if (t->observer && ok) {
    announce(*t);
    t->observer->chunk(len);
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each response of a redirect chain starts with a status line, which resets the flag, and the
  // blank line ending its head sets it; describe_failure gets it to tell a failure before the head
  // from one after it.
  if (line.starts_with("HTTP/"))
    t->head_complete = false;
  else if (line == "\r\n" || line == "\n")
    t->head_complete = true;
  return size * n;
}

std::string seconds_text(std::chrono::milliseconds d) {
  // Whole seconds print bare (60000 ms gives "60 s"), others with three significant digits (1500
  // ms gives "1.5 s").
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.3g} s", static_cast<double>(d.count()) / 1000.0);
}

// The rate rule, checked whenever libcurl reports progress (at least once a second, also when
// nothing arrives): false once a whole window has brought too little.
bool fast_enough(Transfer& t) {
  const HttpsRequest& r = *t.request;
  if (r.min_rate == 0 || r.rate_window.count() <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.window_start);
  // Nothing is judged until a whole window has passed.
  if (elapsed < r.rate_window) return true;
  const uint64_t moved = t.received - t.window_received;
  // The need scales with the time that actually passed, which can exceed the window because
  // progress calls come irregularly: min_rate 1000 over 61000 ms needs 61000 bytes, so 50000
  // fails.
  const double needed = static_cast<double>(r.min_rate) * static_cast<double>(elapsed.count()) / 1000.0;
  if (static_cast<double>(moved) < needed) {
    t.too_slow = fmt::format("the transfer from {} was given up: {} bytes arrived in the last {}, less than {} bytes a "
                             "second",
                             r.url, moved, seconds_text(elapsed), r.min_rate);
    return false;
  }
  // A window that passed starts the next one from now and from what has arrived so far.
  t.window_start = now;
  t.window_received = t.received;
  return true;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  // Any nonzero return aborts the transfer; too_slow tells https_get why.
  return fast_enough(*t) ? 0 : 1;
}

}  // namespace

Result<HttpsReply, std::string> https_get(const HttpsRequest& request, std::stop_token stop, BodyObserver* observer,
                                          BodySink* sink) {
  curl_global_once();
  if (!is_https(request.url)) return Err(fmt::format("the URL {} is not an https address", request.url));
  CURL* easy = curl_easy_init();
  if (!easy) return Err("could not create an HTTP transfer");
  // Frees the header list and the handle on every return below, the early error returns included.
  struct Cleanup {
    CURL* easy;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(easy);
    }
  } cleanup{easy};

  Transfer t;
  t.easy = easy;
  t.request = &request;
  t.stop = stop;
  t.observer = observer;
  t.sink = sink;
  // libcurl writes its error text here during perform, so it must live until then.
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (!request.accept.empty()) cleanup.headers = curl_slist_append(nullptr, ("Accept: " + request.accept).c_str());
  const std::string agent = fmt::format("{}/{} (updater)", command::kProductName, command::kVersion);

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https as well, so a hop to another scheme fails.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  if (cleanup.headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, cleanup.headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl's own stall rule: less than 1 byte a second for stall_timeout seconds ends the
  // transfer.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  // Lets libcurl refuse a body whose announced length is too large; on_body's check covers bodies
  // without one.
  if (request.max_body) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  // Keeps libcurl from using signals for its timeouts, as needed when it runs on threads other
  // than the main one.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  // The progress callback is only called with progress switched on.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());

  // The first rate window starts just before perform, so the setup above is not counted.
  t.window_start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(easy);
  // A stop can show up as a write error or an abort by callback; its text wins over every other.
  if (rc != CURLE_OK && stop.stop_requested()) return Err("the request was cancelled");
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Err(fmt::format("the reply from {} is larger than {} bytes", request.url, request.max_body));
  if (t.sink_error) return Err(std::move(*t.sink_error));
  if (t.too_slow) return Err(std::move(*t.too_slow));
  // Only now is libcurl's own code used; the flags above give clearer texts for the failures the
  // callbacks caused.
  if (rc != CURLE_OK)
    return Err(fmt::format("error sending request for url ({}): {}", request.url,
                           http_text::describe_failure(rc, errbuf, t.head_complete)));
  HttpsReply reply;
  // Any status is a reply here, not an error; the caller judges a 404 or 500.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  // Covers an empty 2xx body, for which on_body never ran; after a body, announce has already run
  // and returns at once.
  if (observer && reply.status >= 200 && reply.status <= 299) announce(t);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace vemro::updater
