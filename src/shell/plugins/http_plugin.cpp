// The HTTP plug-in: a page's requests through libcurl, within the URL scopes of its commands.
//
//   fetch {url, method?, headers?, body?, connectTimeout?, maxRedirections?} -> rid
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]...], rid}
//   fetch_read_body {rid} -> the next piece of the body (byte values), null at its end
//   fetch_cancel {rid}, fetch_cancel_body {rid} -> null (the transfer stops, the handle goes)
//
// Each transfer runs on a thread of its own; the page's pending calls are answered from it. A
// body that the page does not read stops the transfer once 1 MiB waits, until the page reads.
#include <curl/curl.h>

#include <strings.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "shell/plugins/plugins.hpp"
#include "tools/http_failure_text.hpp"

namespace vemro::shell::plugins {

namespace {

// Upper bound in bytes (1 << 20 = 1048576) on body data queued for the page. on_body checks it
// before adding a chunk, so the queue can pass it by one chunk. For example, 1048000 queued plus a
// 16384-byte chunk gives 1064384, and the next callback then waits.
constexpr size_t kQueueLimit = 1 << 20;

// Accepts an HTTP token, used for both the method and header names. It rejects empty text, space
// and control bytes (<= 32), DEL and non-ASCII (>= 127), and the listed separators. For example,
// "X-Id" passes and "Bad Name" fails at the space.
bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// Rejects CR, LF and NUL. CR or LF would split the "name: value" line that run() builds, and NUL
// would cut it short when passed through c_str().
bool valid_header_value(std::string_view s) { return s.find_first_of("\r\n", 0) == std::string_view::npos && s.find('\0') == std::string_view::npos; }

// One transfer, shared between the page's calls and its curl thread. m_ guards all mutable state.
// The phase moves Prepared, Sending, Head, Finished, and cancelled_ is tracked apart from the
// phase.
class FetchRequest : public Resource {
 public:
  FetchRequest(std::string url, std::string method, std::vector<std::pair<std::string, std::string>> headers,
               std::optional<std::string> body, std::optional<long> connect_timeout_ms, long max_redirects)
      : url_(std::move(url)),
        method_(std::move(method)),
        headers_(std::move(headers)),
        body_(std::move(body)),
        connect_timeout_ms_(connect_timeout_ms),
        max_redirects_(max_redirects) {}

  const std::string& url() const { return url_; }

  // Starts the transfer; `waiter` is answered with the response head or the failure.
  void send(std::shared_ptr<FetchRequest> self, uint32_t rid, std::shared_ptr<command::Resolver> waiter) {
    {
      std::lock_guard<std::mutex> g(m_);
      // Cancellation is checked before the phase, so a closed request reports "Request cancelled"
      // rather than a phase error.
      if (cancelled_) return waiter->reject("Request cancelled");
      if (phase_ != Phase::Prepared) return waiter->reject("the request was already sent");
      phase_ = Phase::Sending;
      rid_ = rid;
      send_waiter_ = std::move(waiter);
    }
    // The thread's copy of `self` keeps the object alive until run() returns, even after the
    // resource table drops it.
    std::thread([self] { self->run(); }).detach();
  }

  void read_body(std::shared_ptr<command::Resolver> waiter) {
    std::unique_lock<std::mutex> lk(m_);
    // A read before the head is published fails rather than waiting.
    if (phase_ == Phase::Prepared || phase_ == Phase::Sending) return waiter->reject("the response has not arrived");
    // Only one read may wait at a time; a second one is rejected, not queued.
    if (read_waiter_) return waiter->reject("a read of this body is already waiting");
    // Buffered chunks are handed out before the cancel and finish checks, so data already queued
    // is still delivered after those states.
    if (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      queued_ -= chunk.size();
      // Wakes on_body if it is blocked at kQueueLimit, now that the queue has shrunk.
      cv_.notify_all();
      lk.unlock();
      return waiter->resolve(byte_array_json(chunk));
    }
    if (cancelled_) return waiter->reject("Request cancelled");
    // At the end, an empty queue yields the stored error, or null for a clean end of body.
    if (phase_ == Phase::Finished) {
      if (!error_.empty()) return waiter->reject(error_);
      return waiter->resolve("null");
    }
    // The read is parked here until on_body hands it a chunk, or until run() or close() settles
    // it.
    read_waiter_ = std::move(waiter);
  }

  // Stops the transfer; pending calls are rejected.
  void close() override {
    std::shared_ptr<command::Resolver> send, read;
    {
      std::lock_guard<std::mutex> g(m_);
      // Makes close idempotent; only the first call rejects the waiters.
      if (cancelled_) return;
      cancelled_ = true;
      send = std::move(send_waiter_);
      read = std::move(read_waiter_);
      // Releases an on_body blocked on the queue limit, which then returns 0 and aborts the
      // transfer.
      cv_.notify_all();
    }
    // Waiters are settled after the lock is released.
    if (send) send->reject("Request cancelled");
    if (read) read->reject("Request cancelled");
  }

 private:
  enum class Phase { Prepared, Sending, Head, Finished };

  // curl calls this for every header line, including status lines and the blank line that ends
  // each head. Returning 0 aborts the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<FetchRequest*>(p);
    std::string_view line(data, size * n);
    std::lock_guard<std::mutex> g(self->m_);
    if (self->cancelled_) return 0;
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a redirect or an interim one) starts afresh.
      self->resp_headers_.clear();
      self->status_text_.clear();
      // For "HTTP/1.1 404 Not Found", sp is 8 and sp2 is 12, so the status text is "Not Found".
      // "HTTP/2 200" has no second space and leaves the text empty.
      size_t sp = line.find(' ');
      size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) self->status_text_ = std::string(text::trim(line.substr(sp2 + 1)));
      return line.size();
    }
    std::string_view t = line;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    // A blank line ends one response head.
    if (t.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      bool location = false;
      for (const auto& h : self->resp_headers_)
        location = location || (h.first.size() == 8 && strncasecmp(h.first.c_str(), "location", 8) == 0);
      // A 3xx with Location that curl will follow is not published, and neither are interim codes
      // below 200 such as 100. With max_redirects_ 0, a 302 becomes the published head.
      bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      bool followed = self->max_redirects_ > 0 && redirect && location;
      if (code >= 200 && !followed) self->head_ready_locked(code);
      return line.size();
    }
    // Lines without a colon are dropped.
    size_t colon = t.find(':');
    if (colon != std::string_view::npos)
      self->resp_headers_.emplace_back(std::string(t.substr(0, colon)), std::string(text::trim(t.substr(colon + 1))));
    return line.size();
  }

  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<FetchRequest*>(p);
    size_t len = size * n;
    std::unique_lock<std::mutex> lk(self->m_);
    // Publishes the head if body data arrives before it has been published.
    if (self->phase_ != Phase::Head) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      self->head_ready_locked(code);
    }
    // Blocks the curl thread while kQueueLimit or more bytes wait. read_body or close wakes it.
    self->cv_.wait(lk, [&] { return self->cancelled_ || self->queued_ < kQueueLimit; });
    if (self->cancelled_) return 0;
    std::string chunk(data, len);
    // A waiting read takes the chunk directly, bypassing the queue and the byte count.
    if (auto waiter = std::move(self->read_waiter_)) {
      lk.unlock();
      waiter->resolve(byte_array_json(chunk));
      return len;
    }
    self->queued_ += len;
    self->chunks_.push_back(std::move(chunk));
    return len;
  }

  // A nonzero return aborts curl_easy_perform. This makes a cancel take effect even while no data
  // flows, for example during connect.
  static int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<FetchRequest*>(p);
    std::lock_guard<std::mutex> g(self->m_);
    return self->cancelled_ ? 1 : 0;
  }

  // Under the lock: the response head is complete.
  void head_ready_locked(long code) {
    if (phase_ == Phase::Head) return;
    phase_ = Phase::Head;
    status_ = code;
    char* eff = nullptr;
    // The effective URL reflects followed redirects; url_ is the fallback when curl has none.
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff);
    JsonWriter w;
    w.begin_object();
    w.key("status").i64(code);
    w.key("statusText").string(status_text_);
    w.key("url").string(eff ? eff : url_);
    w.key("headers").begin_array();
    for (const auto& [k, v] : resp_headers_) w.begin_array().string(k).string(v).end_array();
    w.end_array();
    w.key("rid").u64(rid_);
    w.end_object();
    if (auto waiter = std::move(send_waiter_)) {
      // Settling from inside the lock is safe: resolvers only queue their answer.
      waiter->resolve(w.take());
    }
  }

  // Runs on the detached thread and blocks in curl_easy_perform. Afterwards it settles every
  // waiter still pending and frees the curl handle.
  void run() {
    easy_ = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers_) list = curl_slist_append(list, (k + ": " + v).c_str());
    // An empty "Expect:" header stops curl from sending its own Expect header.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // NOSIGNAL is set because the transfer runs off the main thread.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    // An empty encoding makes curl advertise every encoding it supports and decode the body
    // itself.
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, max_redirects_ > 0 ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, max_redirects_);
    if (connect_timeout_ms_) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, *connect_timeout_ms_);
    // HEAD uses NOBODY. A GET with a body needs CUSTOMREQUEST, because POSTFIELDS alone would
    // switch it to POST. Other methods are sent verbatim.
    if (method_ == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method_ != "GET" || body_) {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    if (body_) {
      // The size is given explicitly, so binary bodies containing NUL bytes are sent whole.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_->data());
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(easy_);

    std::shared_ptr<command::Resolver> send, read;
    std::string failure;
    {
      std::lock_guard<std::mutex> g(m_);
      // A successful transfer that never published a head still answers the send with the last
      // response code.
      if (rc == CURLE_OK && phase_ != Phase::Head) {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        head_ready_locked(code);
      }
      // A cancel wins over a curl error. The third argument tells whether the head had already
      // arrived.
      if (rc != CURLE_OK && !cancelled_)
        error_ = "error sending request: " + http_text::describe_failure(rc, errbuf, phase_ == Phase::Head);
      failure = cancelled_ ? "Request cancelled" : error_;
      phase_ = Phase::Finished;
      send = std::move(send_waiter_);
      read = std::move(read_waiter_);
    }
    // A send still pending here means no head was published, so it is rejected with the failure.
    if (send) send->reject(failure);
    if (read) {
      // An empty failure means a clean end, so a pending read gets null.
      if (failure.empty())
        read->resolve("null");
      else
        read->reject(failure);
    }
    // The handle and header list are freed only after the waiters are answered; easy_ is reset to
    // null.
    curl_slist_free_all(list);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }

  // Request settings, fixed at construction and read only by run().
  const std::string url_, method_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  const std::optional<std::string> body_;
  const std::optional<long> connect_timeout_ms_;
  const long max_redirects_;

  // Guards every member below it, apart from easy_'s own curl use inside perform.
  std::mutex m_;
  std::condition_variable cv_;
  // Non-null only while run() is active; the callbacks and head_ready_locked query it.
  CURL* easy_ = nullptr;
  Phase phase_ = Phase::Prepared;
  bool cancelled_ = false;
  uint32_t rid_ = 0;
  long status_ = 0;
  std::string status_text_, error_;
  std::vector<std::pair<std::string, std::string>> resp_headers_;
  std::shared_ptr<command::Resolver> send_waiter_, read_waiter_;
  std::deque<std::string> chunks_;
  // Total bytes held in chunks_, compared with kQueueLimit.
  size_t queued_ = 0;
};

// Reads "headers" as an object or as an array of [name, value] pairs. An absent or null value
// gives an empty list.
std::vector<std::pair<std::string, std::string>> read_headers(const PluginCall& call, const command::Args& args) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = call.args.find("headers");
  if (it == call.args.end() || it->is_null()) return out;
  auto add = [&](const Json& k, const Json& v) {
    if (!k.is_string() || !v.is_string()) args.fail("headers", "a header name and value are texts");
    std::string name = k.get<std::string>(), value = v.get<std::string>();
    if (!valid_token(name)) args.fail("headers", "invalid header name " + text::debug_quote(name));
    if (!valid_header_value(value)) args.fail("headers", "invalid value of header " + name);
    out.emplace_back(std::move(name), std::move(value));
  };
  if (it->is_object()) {
    // Object entries are taken in the iteration order of the JSON object, whereas the array form
    // keeps duplicate names as given.
    for (const auto& [k, v] : it->items()) add(Json(k), v);
  } else if (it->is_array()) {
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2) args.fail("headers", "each header is a [name, value] pair");
      add(pair[0], pair[1]);
    }
  } else {
    args.fail("headers", "invalid type: " + JsonReader::describe(*it) + ", expected a list of [name, value] pairs");
  }
  return out;
}

// The request of a rid, with its URL checked against the scope of the calling command.
Result<std::shared_ptr<FetchRequest>, std::string> scoped_request(ResourceTable& resources, const PluginCall& call,
                                                                  uint32_t rid) {
  auto req = resources.get<FetchRequest>(call.window_label, rid);
  if (!req.ok()) return Err(req.error());
  // The URL is rechecked against the calling command's scopes on every use, so a rid works only
  // from commands whose scopes cover its URL.
  if (auto ok = check_http_url(call.admission.command_scopes, req.value()->url()); !ok.ok()) return Err(ok.error());
  return req;
}

}  // namespace

void install_http_plugin(PluginRegistry& registry, PluginEnv& env) {
  // libcurl's global setup runs each time the plug-in is installed.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ResourceTable* resources = &env.resources;
  // Validates all arguments and checks the URL scope before anything is created, then returns the
  // new rid.
  registry.add("plugin:http|fetch", answer_now([resources](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 std::string url = args.str("url");
                 std::string method = args.opt_str("method").value_or("GET");
                 if (!valid_token(method)) args.fail("method", "invalid method " + text::debug_quote(method));
                 auto headers = read_headers(call, args);
                 std::optional<std::string> body;
                 // A text body is sent as is; any other non-null value is read as bytes.
                 if (auto b = call.args.find("body"); b != call.args.end() && !b->is_null()) {
                   if (b->is_string()) {
                     body = b->get<std::string>();
                   } else {
                     auto bytes = args.bytes("body");
                     body = std::string(bytes.begin(), bytes.end());
                   }
                 }
                 std::optional<long> connect_timeout;
                 // The timeout is clamped to 1 << 30 ms (1073741824) before being narrowed to
                 // long.
                 if (auto t = args.opt_u64("connectTimeout")) connect_timeout = static_cast<long>(std::min<uint64_t>(*t, 1u << 30));
                 // The default is 10 redirects. The mask keeps the low 16 bits, so 70000 becomes
                 // 4464, and 0 turns off redirect following.
                 long max_redirects = static_cast<long>(args.opt_u64("maxRedirections").value_or(10) & 0xffff);
                 if (auto ok = check_http_url(call.admission.command_scopes, url); !ok.ok()) return Err(ok.error());
                 auto req = std::make_shared<FetchRequest>(std::move(url), std::move(method), std::move(headers),
                                                           std::move(body), connect_timeout, max_redirects);
                 return command::json_text(Json(resources->add(call.window_label, call.page, req)));
               }));
  // The resolver stays pending until the head arrives or the transfer fails.
  registry.add("plugin:http|fetch_send", [resources](PluginCall call) {
    try {
      uint32_t rid = call.reader().u32("rid");
      auto req = scoped_request(*resources, call, rid);
      if (!req.ok()) return call.resolver->reject(req.error());
      req.value()->send(req.value(), rid, call.resolver);
    } catch (const command::ArgError& e) {
      call.resolver->reject(e.message);
    }
  });
  registry.add("plugin:http|fetch_read_body", [resources](PluginCall call) {
    try {
      auto req = scoped_request(*resources, call, call.reader().u32("rid"));
      if (!req.ok()) return call.resolver->reject(req.error());
      req.value()->read_body(call.resolver);
    } catch (const command::ArgError& e) {
      call.resolver->reject(e.message);
    }
  });
  // Both names share one handler, which checks the scope and then closes the rid through the
  // resource table, ignoring the result.
  for (const char* key : {"plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"}) {
    registry.add(key, answer_now([resources](PluginCall& call, const command::Args& args) -> command::CommandResult {
                   uint32_t rid = args.u32("rid");
                   auto req = scoped_request(*resources, call, rid);
                   if (!req.ok()) return Err(req.error());
                   (void)resources->close(call.window_label, rid);
                   return command::json_null();
                 }));
  }
}

}  // namespace vemro::shell::plugins
