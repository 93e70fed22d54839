#include "tools/http_bridge.hpp"

#include <curl/curl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "tools/answer_buffer.hpp"
#include "tools/http_bridge_ascii.hpp"
#include "tools/http_failure_text.hpp"

namespace vemro {

// ---------------------------------------------------------------- response records

namespace {

struct BridgeArtifact {
  std::string id;
  std::string kind;
  std::optional<std::string> path;
  std::optional<std::string> uri;
};

struct BridgeResponse {
  std::string status;
  Json outputs;
  std::optional<std::string> error;
  std::vector<BridgeArtifact> artifacts;
};

}  // namespace

// Every field but "status" may be left out, also from the end of the array form; a field given
// twice or with the wrong type rejects the whole answer.
template <>
struct JsonCodec<BridgeArtifact> {
  static void read(JsonReader& r, BridgeArtifact& out) {
    static constexpr FieldDesc fields[] = {{"id", Presence::Defaulted},
                                           {"kind", Presence::Defaulted},
                                           {"path", Presence::Defaulted},
                                           {"uri", Presence::Defaulted}};
    read_record(r, "BridgeArtifact", fields, [&](size_t i) {
      switch (i) {
        case 0: out.id = r.read_string(); break;
        case 1: out.kind = r.read_string(); break;
        case 2: JsonCodec<std::optional<std::string>>::read(r, out.path); break;
        case 3: JsonCodec<std::optional<std::string>>::read(r, out.uri); break;
      }
    });
  }
};

template <>
struct JsonCodec<BridgeResponse> {
  static void read(JsonReader& r, BridgeResponse& out) {
    static constexpr FieldDesc fields[] = {{"status", Presence::Required},
                                           {"outputs", Presence::Defaulted},
                                           {"error", Presence::Defaulted},
                                           {"artifacts", Presence::Defaulted}};
    read_record(r, "ToolBridgeResponse", fields, [&](size_t i) {
      switch (i) {
        case 0: out.status = r.read_string(); break;
        case 1: out.outputs = r.read_value(); break;
        case 2: JsonCodec<std::optional<std::string>>::read(r, out.error); break;
        case 3: JsonCodec<std::vector<BridgeArtifact>>::read(r, out.artifacts); break;
      }
    });
  }
};

namespace http_bridge {

// ---------------------------------------------------------------- request and reply

namespace {

// Writes `v` with each borrowed value in place of its stand-in, as the writer writes the value
// that stood there: the same text. Each borrowed value is written whole from where the run
// keeps it.
void write_with_borrowed(JsonWriter& w, const Json& v, const ToolExecutionContext* ctx) {
  if (!ctx || ctx->borrowed.empty()) {
    w.value(v);
    return;
  }
  switch (v.type()) {
    case Json::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.get_ref<const JsonObject&>()) {
        w.key(k);
        write_with_borrowed(w, e, ctx);
      }
      w.end_object();
      return;
    case Json::value_t::array:
      w.begin_array();
      for (const auto& e : v.get_ref<const JsonArray&>()) write_with_borrowed(w, e, ctx);
      w.end_array();
      return;
    default: w.value(borrowed_value(*ctx, v)); return;
  }
}

}  // namespace

std::string request_body(std::string_view tool_name, std::string_view step_id, const Json& inputs,
                         const ToolExecutionContext* ctx) {
  std::string_view node_type = tool_name;
  const Json* config = nullptr;
  if (inputs.is_object()) {
    if (auto it = inputs.find("__node_type"); it != inputs.end() && it->is_string())
      node_type = it->get_ref<const std::string&>();
    if (auto it = inputs.find("__config"); it != inputs.end()) config = &*it;
  }
  JsonWriter w;
  w.begin_object();
  w.key("node_type").string(node_type);
  w.key("step_id").string(step_id);
  w.key("inputs");
  write_with_borrowed(w, inputs, ctx);
  if (config) {
    w.key("config");
    write_with_borrowed(w, *config, ctx);
  }
  w.end_object();
  return w.take();
}

StructuredError request_failure(const std::string& description, const std::string& url, bool retryable) {
  return StructuredError{ErrorCategory::ToolInvocation, "HTTP_BRIDGE_REQUEST_FAILED",
                         "Failed to reach Python tool bridge: " + description, retryable,
                         Json{{"error", description}, {"url", url}}};
}

namespace {

StructuredError parse_failure(const std::string& description) {
  return StructuredError{ErrorCategory::ToolInvocation, "HTTP_BRIDGE_PARSE_FAILED",
                         "Failed to parse tool bridge response: " + description, false,
                         Json{{"error", description}}};
}

ArtifactRef convert_artifact(BridgeArtifact a) {
  ArtifactRef ref;
  ref.id = a.id.empty() ? uuid_v4() : std::move(a.id);
  ref.kind = enum_from_word<ArtifactKind>(a.kind).value_or(ArtifactKind::Unknown);
  ref.path = std::move(a.path);
  ref.uri = std::move(a.uri);
  return ref;
}

}  // namespace

uint64_t max_answer_bytes_from_text(const char* text) {
  auto v = ascii::decimal(text ? text : "");
  return v && *v > 0 ? *v : HttpBridgeTool::kDefaultMaxAnswerBytes;
}

ToolOutcome decode_reply(const HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    const bool unread = reply.body_error || reply.body_refused;
    std::string body = unread ? std::string() : decode_body_text(reply.content_type, reply.body);
    // A body refused for its size is not read; the message says why it is missing.
    std::string message = fmt::format("Tool bridge returned {} {}: {}", reply.status, reason_phrase(reply.status),
                                      reply.body_refused ? "(body not read: " + *reply.body_refused + ")" : body);
    return Err(StructuredError{ErrorCategory::ToolInvocation, fmt::format("HTTP_{}", reply.status), std::move(message),
                               reply.status >= 500 && reply.status <= 599,
                               Json{{"body", std::move(body)}, {"status_code", reply.status}}});
  }
  if (reply.body_refused) return Err(parse_failure("error decoding response body: " + *reply.body_refused));
  if (reply.body_error) return Err(parse_failure("error decoding response body: " + *reply.body_error));
  auto parsed = from_json_text<BridgeResponse>(reply.body, true, reply.body_consumed);
  if (!parsed.ok()) return Err(parse_failure("error decoding response body: " + parsed.error().to_string()));
  BridgeResponse& res = parsed.value();
  if (res.status == "failed") {
    return Err(StructuredError{ErrorCategory::ExternalProcess, "TOOL_EXECUTION_FAILED",
                               res.error ? *res.error : "Unknown error from tool bridge", false, std::move(res.outputs)});
  }
  ToolExecutionResult out;
  out.outputs = std::move(res.outputs);
  out.artifacts.reserve(res.artifacts.size());
  for (auto& a : res.artifacts) out.artifacts.push_back(convert_artifact(std::move(a)));
  return out;
}

}  // namespace http_bridge

// ---------------------------------------------------------------- transport

namespace {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the awaiting side and the transfer thread share: the cancellation request, and the
// multi handle to wake while the thread waits on its sockets.
struct CancelState {
  std::mutex m;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};

  void cancel() {
    cancelled.store(true);
    std::lock_guard<std::mutex> lk(m);
    if (multi) curl_multi_wakeup(multi);
  }
};

struct CallSpec {
  std::string url;
  std::string body;
  std::chrono::milliseconds timeout{};
  uint64_t max_answer = HttpBridgeTool::kDefaultMaxAnswerBytes;
  bool loopback = false;
};

bool is_loopback_host(std::string host) {
  for (char& c : host) c = http_bridge::ascii::lower(c);
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  unsigned parts[4];
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) == 4)
    return parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
  return false;
}

// Checks the call's URL: it must parse as it stands (no scheme guessing) and use http or https.
// Returns the failure description, or nothing (and whether the host is a loopback address).
std::optional<std::string> check_url(const std::string& url, bool& loopback) {
  CURLU* u = curl_url();
  if (!u) return std::string("out of memory");
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_u{u};
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fmt::format("invalid URL {}: {}", text::debug_quote(url), curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return fmt::format("invalid URL {}: no scheme", text::debug_quote(url));
  std::string s = http_bridge::ascii::lower(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https")
    return fmt::format("URL scheme \"{}\" is not allowed (only http and https)", text::lossy_utf8(s));
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    loopback = is_loopback_host(host);
    curl_free(host);
  }
  return std::nullopt;
}

// Per-transfer data of the libcurl callbacks.
struct Transfer {
  CURL* easy = nullptr;
  CancelState* cancel = nullptr;
  uint64_t max_answer = 0;
  AnswerBuffer body;
  std::string content_type;
  bool location_seen = false;
  // The current response's announced body length (Content-Length, unless the body is chunked).
  std::optional<uint64_t> announced;
  bool chunked = false;
  // The headers of the response that the transfer ends with have all arrived (not those of a
  // redirect that is being followed).
  bool final_headers = false;
  // Why the body was refused (its size), or why it could not be kept.
  std::optional<std::string> refused, unkept;
};

std::string over_limit(uint64_t limit) {
  return fmt::format("the limit of {} bytes for a tool bridge answer ({})", limit, HttpBridgeTool::kMaxAnswerSetting);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->max_answer) {
    t->refused = "the answer passed " + over_limit(t->max_answer) + " while it arrived";
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->body.append(data, len)) {
    t->unkept = fmt::format("no memory to hold the answer beyond its first {} bytes", t->body.size());
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// At the end of the final response's head: an announced length beyond the limit ends the
// transfer before any of the body arrives; one within it is made room for at once.
bool accept_announced_length(Transfer& t) {
  if (!t.announced || t.chunked) return true;
  if (*t.announced > t.max_answer) {
    t.refused = fmt::format("the answer announces {} bytes, more than {}", *t.announced, over_limit(t.max_answer));
    return false;
  }
  (void)t.body.reserve(static_cast<size_t>(*t.announced));  // otherwise it grows as the bytes arrive
  return true;
}


bool header_is(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (http_bridge::ascii::lower(line[i]) != name[i]) return false;
  value = http_bridge::ascii::trim(line.substr(name.size() + 1));
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view value;
  if (line.starts_with("HTTP/")) {
    t->content_type.clear();
    t->location_seen = false;
    t->announced.reset();
    t->chunked = false;
    t->final_headers = false;
  } else if (http_bridge::ascii::trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool followed = code >= 300 && code < 400 && t->location_seen;
    t->final_headers = code >= 200 && !followed;
    if (t->final_headers && !accept_announced_length(*t)) return 0;
  } else if (header_is(line, "content-type", value)) {
    t->content_type = std::string(value);
  } else if (header_is(line, "location", value)) {
    t->location_seen = !value.empty();
  } else if (header_is(line, "content-length", value)) {
    t->announced = http_bridge::ascii::decimal(value);
  } else if (header_is(line, "transfer-encoding", value)) {
    t->chunked = http_bridge::ascii::lower(value).find("chunked") != std::string::npos;
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel->cancelled.load() ? 1 : 0;
}

bool retryable_code(CURLcode c) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Runs one call to its end on the calling thread.
ToolOutcome perform_call(const CallSpec& call, CancelState& cancel) {
  CURL* easy = curl_easy_init();
  CURLM* multi = easy ? curl_multi_init() : nullptr;
  if (!multi) {
    if (easy) curl_easy_cleanup(easy);
    return Err(http_bridge::request_failure("could not create an HTTP transfer", call.url, false));
  }
  Transfer t;
  t.easy = easy;
  t.cancel = &cancel;
  t.max_answer = call.max_answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // Without this, curl sends "Expect: 100-continue" with bodies over 1 MiB and waits a second
  // for an answer that many servers never give.
  headers = curl_slist_append(headers, "Expect:");
  const long timeout_ms = static_cast<long>(call.timeout.count());

  curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);  // the total time-out is the only bound
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (call.loopback) curl_easy_setopt(easy, CURLOPT_PROXY, "");  // loopback never goes through a proxy

  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard<std::mutex> lk(cancel.m);
    cancel.multi = multi;
  }
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;
  while (!cancel.cancelled.load()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (mc == CURLM_OK && running == 0) mc = CURLM_INTERNAL_ERROR;  // ended without a result
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(cancel.m);
    cancel.multi = nullptr;
  }

  http_bridge::HttpReply reply;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.content_type = std::move(t.content_type);
  reply.body = t.body.view();  // parsed from where it arrived: the answer is never held twice
  // What the parse has passed is given back while the parsed value grows: the peak stays near
  // the larger of the two rather than their sum.
  reply.body_consumed = [&t](size_t n) { t.body.give_back(n); };
  const bool final_headers = t.final_headers;
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (!done || result != CURLE_OK) {
    if (cancel.cancelled.load() && (!done || result == CURLE_ABORTED_BY_CALLBACK))
      return Err(http_bridge::request_failure("the call was cancelled", call.url, false));
    if (t.refused) {
      reply.body_refused = std::move(t.refused);
      return http_bridge::decode_reply(reply);
    }
    std::string description;
    bool retryable = false;
    if (!done) {
      description = multi_error;
    } else if (t.unkept) {
      description = *t.unkept;
    } else {
      description = http_text::describe_failure(result, errbuf, final_headers);
      retryable = retryable_code(result);
    }
    description = text::lossy_utf8(description);
    // Headers in, body not: the answer exists but cannot be read.
    if (done && final_headers && reply.status >= 200) {
      reply.body_error = description;
      return http_bridge::decode_reply(reply);
    }
    return Err(http_bridge::request_failure(description, call.url, retryable));
  }
  return http_bridge::decode_reply(reply);
}

// Starts the call's thread; the completion handler runs on its own executor when the thread
// is done. The handler's executor counts the call as outstanding work until then.
struct StartCall {
  template <class Handler>
  void operator()(Handler handler, CallSpec call) const {
    auto cancel = std::make_shared<CancelState>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->cancel(); });
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);

    struct Pending {
      Handler handler;
      CallSpec call;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(call)});
    auto finish = [pending, ex](ToolOutcome outcome) {
      asio::post(ex, [pending, outcome = std::move(outcome)]() mutable {
        std::move(pending->handler)(std::move(outcome));
      });
    };
    try {
      std::thread([pending, cancel, finish] { finish(perform_call(pending->call, *cancel)); }).detach();
    } catch (const std::system_error& e) {
      finish(Err(http_bridge::request_failure(std::string("could not start the call's thread: ") + e.what(),
                                              pending->call.url, false)));
    }
  }
};

asio::awaitable<ToolOutcome> run_call(std::string base_url, std::string tool_name, std::chrono::milliseconds timeout,
                                      uint64_t max_answer, ToolExecutionContext ctx, Json inputs) {
  CallSpec call;
  call.url = base_url + "/api/tool/execute";
  call.timeout = timeout;
  call.max_answer = max_answer;
  if (auto bad = check_url(call.url, call.loopback)) co_return Err(http_bridge::request_failure(*bad, call.url, false));
  call.body = http_bridge::request_body(tool_name, ctx.node_id, inputs, &ctx);
  // The request holds what the call borrowed: let go of it, and of the inputs, for the wait.
  ctx.borrowed.clear();
  inputs = Json();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ToolOutcome)>(
      StartCall{}, asio::use_awaitable, std::move(call));
}

}  // namespace

HttpBridgeTool::HttpBridgeTool(std::string base_url, std::string tool_name, std::chrono::milliseconds timeout,
                               uint64_t max_answer_bytes)
    : base_url_(std::move(base_url)),
      tool_name_(std::move(tool_name)),
      timeout_(timeout),
      max_answer_bytes_(max_answer_bytes) {
  curl_global_once();
}

asio::awaitable<ToolOutcome> HttpBridgeTool::execute(ToolExecutionContext ctx, Json inputs) {
  // The operation owns copies of everything it needs: it may outlive this tool object.
  return run_call(base_url_, tool_name_, timeout_, max_answer_bytes_, std::move(ctx), std::move(inputs));
}

}  // namespace vemro
