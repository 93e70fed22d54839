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

namespace vemro {

// ---------------------------------------------------------------- response records

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

std::string request_body(std::string_view tool_name, std::string_view step_id, const Json& inputs) {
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
  w.key("inputs").value(inputs);
  if (config) w.key("config").value(*config);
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

ToolOutcome decode_reply(const HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    std::string body = reply.body_error ? std::string() : decode_body_text(reply.content_type, reply.body);
    std::string message = fmt::format("Tool bridge returned {} {}: {}", reply.status, reason_phrase(reply.status), body);
    return Err(StructuredError{ErrorCategory::ToolInvocation, fmt::format("HTTP_{}", reply.status), std::move(message),
                               reply.status >= 500 && reply.status <= 599,
                               Json{{"body", std::move(body)}, {"status_code", reply.status}}});
  }
  if (reply.body_error) return Err(parse_failure("error decoding response body: " + *reply.body_error));
  auto parsed = from_json_text<BridgeResponse>(reply.body);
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

// ---------------------------------------------------------------- body text

namespace {

enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

// The charset parameter of a content type, lower case, or empty.
std::string charset_label(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = trim_http(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim_http(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_http(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(trim_http(value));
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

Charset charset_for(const std::string& label) {
  static const char* const utf16le[] = {"utf-16le", "utf-16", "ucs-2", "unicode", "csunicode", "iso-10646-ucs-2",
                                        "unicodefeff"};
  static const char* const utf16be[] = {"utf-16be", "unicodefffe"};
  static const char* const latin[] = {"windows-1252", "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1",
                                      "iso_8859-1:1987", "latin1", "l1", "us-ascii", "ascii", "cp1252",
                                      "cp819", "ibm819", "iso-ir-100", "csisolatin1", "x-cp1252",
                                      "ansi_x3.4-1968"};
  for (const char* l : utf16le)
    if (label == l) return Charset::Utf16Le;
  for (const char* l : utf16be)
    if (label == l) return Charset::Utf16Be;
  for (const char* l : latin)
    if (label == l) return Charset::Windows1252;
  return Charset::Utf8;
}

std::string decode_utf16(std::string_view b, bool little_endian) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) -> char16_t {
    auto lo = static_cast<unsigned char>(b[i + (little_endian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[i + (little_endian ? 1 : 0)]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  size_t i = 0;
  while (i + 1 < b.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < b.size()) {
        char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      text::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < b.size()) text::append_utf8(out, 0xFFFD);  // an odd byte left over
  return out;
}

std::string decode_windows1252(std::string_view b) {
  static constexpr char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(b.size() + b.size() / 4);
  for (char ch : b) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && c < 0xA0)
      text::append_utf8(out, high[c - 0x80]);
    else
      text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view content_type, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
  switch (charset_for(charset_label(content_type))) {
    case Charset::Utf16Le: return decode_utf16(body, true);
    case Charset::Utf16Be: return decode_utf16(body, false);
    case Charset::Windows1252: return decode_windows1252(body);
    case Charset::Utf8: break;
  }
  return text::lossy_utf8(body);
}

std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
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
  bool loopback = false;
};

bool is_loopback_host(std::string host) {
  for (char& c : host) c = lower_ascii(c);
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
  std::string s = lower(scheme);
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
  std::string body;
  std::string content_type;
  bool location_seen = false;
  // The headers of the response that the transfer ends with have all arrived (not those of a
  // redirect that is being followed).
  bool final_headers = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

bool header_is(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower_ascii(line[i]) != name[i]) return false;
  value = trim_http(line.substr(name.size() + 1));
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view value;
  if (line.starts_with("HTTP/")) {
    t->content_type.clear();
    t->location_seen = false;
    t->final_headers = false;
  } else if (trim_http(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool followed = code >= 300 && code < 400 && t->location_seen;
    t->final_headers = code >= 200 && !followed;
  } else if (header_is(line, "content-type", value)) {
    t->content_type = std::string(value);
  } else if (header_is(line, "location", value)) {
    t->location_seen = !value.empty();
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
  reply.body = std::move(t.body);
  const bool final_headers = t.final_headers;
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (!done || result != CURLE_OK) {
    if (cancel.cancelled.load() && (!done || result == CURLE_ABORTED_BY_CALLBACK))
      return Err(http_bridge::request_failure("the call was cancelled", call.url, false));
    std::string description;
    bool retryable = false;
    if (!done) {
      description = multi_error;
    } else {
      description = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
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
                                      ToolExecutionContext ctx, Json inputs) {
  CallSpec call;
  call.url = base_url + "/api/tool/execute";
  call.timeout = timeout;
  if (auto bad = check_url(call.url, call.loopback)) co_return Err(http_bridge::request_failure(*bad, call.url, false));
  call.body = http_bridge::request_body(tool_name, ctx.node_id, inputs);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ToolOutcome)>(
      StartCall{}, asio::use_awaitable, std::move(call));
}

}  // namespace

HttpBridgeTool::HttpBridgeTool(std::string base_url, std::string tool_name, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), tool_name_(std::move(tool_name)), timeout_(timeout) {
  curl_global_once();
}

asio::awaitable<ToolOutcome> HttpBridgeTool::execute(ToolExecutionContext ctx, Json inputs) {
  // The operation owns copies of everything it needs: it may outlive this tool object.
  return run_call(base_url_, tool_name_, timeout_, std::move(ctx), std::move(inputs));
}

}  // namespace vemro
