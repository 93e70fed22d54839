// Loaded by WebKit into every web process of the application: gives each page a line of its own
// to the native side (a Unix socket under an abstract name, which with a secret the native side
// hands to the web processes), so that what the native side sends a page (events, channel messages, command
// replies) and the page's calls reach the other side in order without WebKit's per-call
// transport, which maps a fresh shared-memory region for every call.
//
// The frames are those of the native end (shell/page_line.hpp), with the frame limit and the
// longest text that the native side gives with the socket's name and the secret. The page's
// bridge finds the line as the function `__VEMRO_LINE__` (text -> whether it was taken; a text
// longer than the native side takes throws, and only that call fails), which only the main frame
// of a page of the application's own origin is given; batches go to the bridge's `__b`, and a line
// that ends tells the bridge through `__x`, which then goes back to WebKit's transport.
//
// Every document the main frame shows (of any origin) gets a key of its own, which the native
// side hears of (a 'D' frame) before anything of the document is sent, and which the bridge
// carries in its calls (the function's `key`). A batch is addressed to a key: one for a document
// that is no longer shown is dropped here, whatever ids it names, and a call of a document that is
// no longer shown is refused. While the page is being left (its bridge says so through the
// function's `hold` as the load begins), batches for it are held here, without running anything
// of the page, until the native side says the load ended without replacing it ('R'), or the next
// document comes and they are dropped.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "shell/ascii.hpp"
#include "shell/bridge_script.hpp"
#include "shell/line_socket.hpp"
#include "shell/origin.hpp"

namespace {

std::string g_socket_name;
std::string g_secret;
uint32_t g_max_frame = 0;
uint64_t g_max_text = 0;

bool own_origin(const char* uri) { return uri && vemro::shell::is_own_origin(uri); }

using vemro::shell::line::get_u32;

// The key a batch or resume frame is addressed to, and where the rest of its body starts; false
// when the body is too short to hold one.
bool addressed(const char* p, size_t n, std::string_view& key, size_t& rest) {
  if (n < 1 || n - 1 < static_cast<unsigned char>(p[0])) return false;
  key = std::string_view(p + 1, static_cast<unsigned char>(p[0]));
  rest = 1 + key.size();
  return true;
}

WebKitFrame* main_frame(WebKitWebPage* page) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Deprecated for pages whose frames live in several processes; ours are one process each.
  return webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
}

class Line;
std::map<uint64_t, Line*> g_lines;  // by page id

class Line {
 public:
  explicit Line(WebKitWebPage* page) : page_(page), id_(webkit_web_page_get_id(page)) {}
  ~Line() {
    g_lines.erase(id_);
    if (socket_) socket_->close();  // the page is going: nothing of it is called any more
    if (shown_) g_object_unref(shown_);
  }

  bool open() {
    GError* e = nullptr;
    GSocket* s = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &e);
    if (!s) {
      g_error_free(e);
      return false;
    }
    GSocketAddress* addr =
        g_unix_socket_address_new_with_type(g_socket_name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
    // Without waiting: when the native side's queue of connections is full (someone floods it),
    // the page goes without a line rather than hanging here.
    g_socket_set_blocking(s, FALSE);
    bool ok = g_socket_connect(s, addr, nullptr, &e);
    g_object_unref(addr);
    if (!ok) {
      g_error_free(e);
      g_object_unref(s);
      return false;
    }
    socket_ = std::make_unique<vemro::shell::line::Socket>(
        s, g_max_frame, vemro::shell::line::max_body(g_max_text),
        vemro::shell::line::Socket::Handlers{[this](char type, std::string_view body) {
                                               on_frame(type, body);
                                               return true;
                                             },
                                             nullptr, [this] { tell_bridge_line_lost(); }});
    socket_->set_sink([this](char type, size_t size) { return long_batch(type, size); });
    g_object_unref(s);
    std::string hello = g_secret;
    vemro::shell::line::put_u64(hello, id_);
    socket_->send_frame('H', hello);
    g_lines[id_] = this;
    return socket_->open();
  }

  bool is_open() const { return socket_ && socket_->open(); }

  void send(std::string_view text) {
    if (is_open()) socket_->send_frame('M', {}, std::string(text));
  }

  // The main frame shows a new document (its window object was cleared): it gets a key, the
  // native side hears of it, what was held for the document before it is dropped, and a document
  // of the application's own origin is given the line.
  void document(WebKitFrame* frame) {
    if (!is_open() || !webkit_frame_is_main_frame(frame)) return;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (ctx == shown_) {  // the same document's window object, cleared again
      g_object_unref(ctx);
      return;
    }
    if (shown_) g_object_unref(shown_);
    shown_ = ctx;
    key_ = vemro::shell::new_view_token();  // 32 hexadecimal digits from the system's random source
    hold_ = 0;
    held_.clear();
    socket_->send_frame('D', key_);
    own_ = own_origin(webkit_frame_get_uri(frame));
    if (own_) offer(ctx);
  }

 private:
  // What the functions given to a document know of it.
  struct Offered {
    uint64_t page;
    std::string key;
    Line* line() const {
      auto it = g_lines.find(page);
      return it == g_lines.end() || it->second->key_ != key ? nullptr : it->second;
    }
  };

  // Throws in the calling script: the document that called is no longer shown.
  static void refuse_left() {
    if (JSCContext* current = jsc_context_get_current())
      jsc_context_throw(current, "the page that made the call has been left");
  }

  // Gives the document the line: `__VEMRO_LINE__(text)` sends a message, its `key` is the
  // document's, and its `hold(n)` holds what comes for the document while it is being left.
  void offer(JSCContext* ctx) {
    auto destroy = [](gpointer p) { delete static_cast<Offered*>(p); };
    JSCValue* fn = jsc_value_new_function(ctx, "__VEMRO_LINE__", G_CALLBACK(+[](const char* text, gpointer p) -> gboolean {
                                            Line* line = static_cast<Offered*>(p)->line();
                                            if (!line) {
                                              refuse_left();
                                              return FALSE;
                                            }
                                            if (!line->is_open() || !text) return FALSE;
                                            size_t n = std::strlen(text);
                                            if (n > g_max_text) {
                                              JSCContext* current = jsc_context_get_current();
                                              std::string why = "the call is too large for the native side: " +
                                                                std::to_string(n) + " bytes (it takes at most " +
                                                                std::to_string(g_max_text) + ")";
                                              if (current) jsc_context_throw(current, why.c_str());
                                              return FALSE;
                                            }
                                            line->send(std::string_view(text, n));
                                            return line->is_open();
                                          }),
                                          new Offered{id_, key_}, destroy, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    JSCValue* hold = jsc_value_new_function(ctx, "hold", G_CALLBACK(+[](guint n, gpointer p) {
                                              if (Line* line = static_cast<Offered*>(p)->line()) line->hold_ = n;
                                            }),
                                            new Offered{id_, key_}, destroy, G_TYPE_NONE, 1, G_TYPE_UINT);
    JSCValue* key = jsc_value_new_string(ctx, key_.c_str());
    jsc_value_object_set_property(fn, "hold", hold);
    jsc_value_object_set_property(fn, "key", key);
    JSCValue* global = jsc_context_get_global_object(ctx);
    jsc_value_object_define_property_data(global, "__VEMRO_LINE__", JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
    g_object_unref(global);
    g_object_unref(key);
    g_object_unref(hold);
    g_object_unref(fn);
  }

  // A frame from the native side: a batch, handed over (or held while the page is being left,
  // see hand_over), or dropped when its document is no longer shown; or the end of a hold.
  void on_frame(char type, std::string_view body) {
    std::string_view key;
    size_t rest = 0;
    if (type == 'B') {
      if (!addressed(body.data(), body.size(), key, rest) || key != key_) return;
      return deliver_batch(body.data() + rest, body.size() - rest);
    }
    if (type != 'R' || body.size() < 4) return;
    uint32_t n = get_u32(body.data());
    if (body.substr(4) != key_ || n != hold_ || n == 0) return;
    hold_ = 0;
    call_bridge("__r", key_, n);
    auto held = std::move(held_);
    held_.clear();
    for (auto& deliver : held) deliver();
  }

  // Calls `method(key, n)` of the bridge of the document shown.
  void call_bridge(const char* method, const std::string& key, uint32_t n) {
    JSCContext* ctx = nullptr;
    JSCValue* ipc = bridge(ctx);
    if (!ipc) return;
    JSCValue* r = jsc_value_object_invoke_method(ipc, method, G_TYPE_STRING, key.c_str(), G_TYPE_UINT, n, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(ipc);
    g_object_unref(ctx);
  }

  // The bridge of the page's current document, with its context.
  // It is the bridge of the document that was given the line, and only while the frame shows that
  // document: a frame's address may already name a load that never replaces it (a download), and
  // a document that replaced it has no bridge until its window object is cleared.
  JSCValue* bridge(JSCContext*& ctx) {
    WebKitFrame* frame = main_frame(page_);
    if (!frame || !own_ || !shown_) return nullptr;
    ctx = webkit_frame_get_js_context(frame);
    if (ctx != shown_) {
      g_object_unref(ctx);
      return nullptr;
    }
    JSCValue* ipc = jsc_context_get_value(ctx, "__VEMRO_IPC__");
    if (jsc_value_is_object(ipc)) return ipc;
    g_object_unref(ipc);
    g_object_unref(ctx);
    return nullptr;
  }

  // The line ended: the bridge rejects the calls still waiting on it and goes back to WebKit's
  // transport.
  void tell_bridge_line_lost() {
    JSCContext* ctx = nullptr;
    JSCValue* ipc = bridge(ctx);
    if (!ipc) return;
    JSCValue* r = jsc_value_object_invoke_method(ipc, "__x", G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(ipc);
    g_object_unref(ctx);
  }

  // A long text as a byte array of the script engine's, filled through a small array (the engine
  // keeps an array whose bytes were handed out from ever being let go early, so the long one is
  // only ever written to by the engine itself); null when the engine cannot make one.
  static JSCValue* engine_bytes(JSCContext* ctx, const char* text, size_t length) {
    Arrays a;
    if (!engine_arrays(ctx, length, a)) return nullptr;
    for (size_t at = 0; at < length; at += a.room) {
      size_t n = std::min<size_t>(a.room, length - at);
      std::memcpy(a.through, text + at, n);
      engine_copy(a.bytes, at, a.step, a.room, n);
    }
    g_object_unref(a.step);
    return a.bytes;
  }

  // An array of the engine's of `length` bytes, and the small one through which it is filled
  // with its bytes; false (nothing made) when the engine cannot make them.
  struct Arrays {
    JSCValue *bytes, *step;
    char* through;
    size_t room;
  };
  static bool engine_arrays(JSCContext* ctx, size_t length, Arrays& a) {
    constexpr size_t kStep = 64 << 10;
    a.bytes = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, length);
    a.step = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, std::min(length, kStep));
    gsize room = 0;
    a.through = jsc_value_is_typed_array(a.step) ? static_cast<char*>(jsc_value_typed_array_get_data(a.step, &room)) : nullptr;
    a.room = room;
    if (jsc_value_is_typed_array(a.bytes) && a.through && room > 0) return true;
    jsc_context_clear_exception(ctx);
    g_object_unref(a.bytes);
    g_object_unref(a.step);
    return false;
  }

  // Has the engine copy the first `n` bytes of `step` (an array of `room` bytes) into `bytes` at
  // `at`.
  static void engine_copy(JSCValue* bytes, size_t at, JSCValue* step, size_t room, size_t n) {
    JSCValue* part;
    if (n == room) {
      part = JSC_VALUE(g_object_ref(step));
    } else {
      JSCValue* buffer = jsc_value_typed_array_get_buffer(step);
      part = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0, static_cast<gssize>(n));
      g_object_unref(buffer);
    }
    JSCValue* r = jsc_value_object_invoke_method(bytes, "set", JSC_TYPE_VALUE, part, G_TYPE_DOUBLE,
                                                 static_cast<double>(at), G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(part);
  }

  // A batch longer than any batch of short messages holds one long text: its bytes go into an
  // array of the engine's as they arrive, read into a small array and copied on by the engine
  // (the engine keeps an array whose bytes were handed out from being let go early, so the long
  // one is only ever written to by the engine itself), and the bridge gets a view of the text in
  // it. The frame needs no buffer of its own, and the array is filled once.
  class LongBatch : public vemro::shell::line::Sink {
   public:
    LongBatch(Line* line, JSCContext* ctx, const Arrays& a, size_t size)
        : line_(line), ctx_(ctx), bytes_(a.bytes), step_(a.step), through_(a.through), room_(a.room), size_(size) {}
    ~LongBatch() override {
      if (bytes_) g_object_unref(bytes_);
      g_object_unref(step_);
      g_object_unref(ctx_);
    }
    std::span<char> room() override { return {through_ + filled_, std::min(room_, size_ - at_) - filled_}; }
    void wrote(size_t n) override {
      // The head (count, kind, name, the text's length) is kept to be read at the end; the rest
      // of the text but its last byte is scanned while it is in the cache.
      const char* p = through_ + filled_;
      size_t at = at_ + filled_;
      if (at < kHead) head_.append(p, std::min(n, kHead - at));
      size_t from = std::max(at, kHead), to = std::min(at + n, size_ - 1);
      if (to > from) scan_.add(std::string_view(p + (from - at), to - from));
      if (at + n == size_) last_ = p[n - 1];
      filled_ += n;
      if (filled_ == room_ || at_ + filled_ == size_) {
        engine_copy(bytes_, at_, step_, room_, filled_);
        at_ += filled_;
        filled_ = 0;
      }
    }
    bool done() override {
      const char* p = head_.data();
      size_t n = head_.size();
      // Addressed to the document shown, with one message whose text runs to the body's end, or
      // nothing is delivered.
      std::string_view key;
      size_t at = 0;
      if (!addressed(p, n, key, at) || key != line_->key_ || n - at < 13 || get_u32(p + at) != 1) return true;
      const char* q = p + at;
      uint32_t name_len = get_u32(q + 5);
      size_t text_at = at + 13 + static_cast<size_t>(name_len);
      if (text_at >= n || get_u32(p + text_at - 4) != size_ - text_at) return true;
      scan_.add(std::string_view(p + text_at + 1, n - text_at - 1));
      char m = mark(scan_, p[text_at], last_);
      Texts texts = new_texts();
      GBytes* b = g_bytes_new_static(q + 9, name_len);
      g_ptr_array_add(texts.get(), jsc_value_new_string_from_bytes(ctx_, b));
      g_bytes_unref(b);
      JSCValue* buffer = jsc_value_typed_array_get_buffer(bytes_);
      g_ptr_array_add(texts.get(), jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, text_at,
                                                                   static_cast<gssize>(size_ - text_at)));
      g_object_unref(buffer);
      // The bridge holds the array only as long as it needs it.
      g_object_unref(bytes_);
      bytes_ = nullptr;
      line_->hand_over(std::string(1, q[4]), std::move(texts), std::string(1, m));
      return true;
    }

   private:
    // What comes before the text at most: the count, the kind, the longest name with its length,
    // and the length of the text.
    static constexpr size_t kHead = 1 + vemro::shell::line::kMaxKey + 13 + vemro::shell::line::kMaxName;

    Line* line_;
    JSCContext* ctx_;
    JSCValue* bytes_;
    JSCValue* step_;
    char* through_;
    size_t room_, size_, at_ = 0, filled_ = 0;
    std::string head_;
    vemro::shell::TextScan scan_;
    char last_ = 0;
  };

  std::unique_ptr<vemro::shell::line::Sink> long_batch(char type, size_t size) {
    if (type != 'B' || size <= vemro::shell::line::kBatchMax) return nullptr;
    JSCContext* ctx = nullptr;
    JSCValue* ipc = bridge(ctx);
    if (!ipc) return nullptr;
    g_object_unref(ipc);
    Arrays a;
    if (!engine_arrays(ctx, size, a)) {
      g_object_unref(ctx);
      return nullptr;
    }
    return std::make_unique<LongBatch>(this, ctx, a, size);
  }

  // How the bridge is to read a long text given as bytes, from a scan of all of it but its first
  // and last bytes: "s" (ASCII) or "u" when it is a JSON string with nothing escaped (its value
  // is what lies between its quotes), "a" when it is ASCII only, "-" otherwise.
  static char mark(const vemro::shell::TextScan& inner, char first, char last) {
    bool ascii = inner.ascii && static_cast<unsigned char>(first) < 0x80 && static_cast<unsigned char>(last) < 0x80;
    if (inner.unescaped && first == '"' && last == '"') return ascii ? 's' : 'u';
    return ascii ? 'a' : '-';
  }

  // A batch's names and texts as values of the document's script engine.
  using Texts = std::shared_ptr<GPtrArray>;
  static Texts new_texts() { return Texts(g_ptr_array_new_with_free_func(g_object_unref), g_ptr_array_unref); }

  // Hands a batch's messages to the bridge of the document shown (which they are addressed to),
  // or holds them while the page is being left.
  void hand_over(std::string kinds, Texts texts, std::string marks) {
    if (hold_) {
      held_.push_back([this, kinds = std::move(kinds), texts = std::move(texts), marks = std::move(marks)] {
        hand_over(kinds, texts, marks);
      });
      return;
    }
    JSCContext* ctx = nullptr;
    JSCValue* ipc = bridge(ctx);
    if (!ipc) return;
    JSCValue* arr = jsc_value_new_array_from_garray(ctx, texts.get());
    JSCValue* k = jsc_value_new_string(ctx, kinds.c_str());
    JSCValue* a = jsc_value_new_string(ctx, marks.c_str());
    JSCValue* key = jsc_value_new_string(ctx, key_.c_str());
    JSCValue* r = jsc_value_object_invoke_method(ipc, "__b", JSC_TYPE_VALUE, k, JSC_TYPE_VALUE, arr, JSC_TYPE_VALUE, a,
                                                 JSC_TYPE_VALUE, key, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(key);
    g_object_unref(k);
    g_object_unref(a);
    g_object_unref(arr);
    g_object_unref(ipc);
    g_object_unref(ctx);
  }

  // Hands a batch to the bridge: its kinds as one string, its names and texts as an array. A
  // long text goes as its UTF-8 bytes in an array of the engine's, which the bridge decodes once
  // and then lets go, and the frame's buffer goes before that: made into a string here, the text
  // would be copied twice while the frame is still held, and the page would hold three times it
  // at once. A third argument marks how to read each text given as bytes (see mark()): ASCII only
  // is decoded into a string of one byte a character (a UTF-8 decoder makes two), and a JSON
  // string with nothing escaped needs no parsing. `p` is the frame's body after its key.
  void deliver_batch(const char* p, size_t n) {
    if (n < 4) return;
    uint32_t count = get_u32(p);
    JSCContext* ctx = nullptr;
    JSCValue* ipc = bridge(ctx);
    if (!ipc) return;
    g_object_unref(ipc);
    std::string kinds, marks;
    Texts texts = new_texts();
    size_t at = 4;
    auto take = [&](const char*& s, uint32_t& len) {
      if (n - at < 4) return false;
      len = get_u32(p + at);
      at += 4;
      if (n - at < len) return false;
      s = p + at;
      at += len;
      return true;
    };
    auto string = [&](const char* s, size_t len) {
      GBytes* b = g_bytes_new_static(s, len);
      g_ptr_array_add(texts.get(), jsc_value_new_string_from_bytes(ctx, b));
      g_bytes_unref(b);
    };
    for (uint32_t i = 0; i < count && at < n; ++i) {
      char kind = p[at++];
      const char *name, *text;
      uint32_t name_len, text_len;
      if (!take(name, name_len) || !take(text, text_len)) break;
      kinds.push_back(kind);
      marks.push_back('-');
      string(name, name_len);
      JSCValue* bytes = text_len >= vemro::shell::line::kShortText ? engine_bytes(ctx, text, text_len) : nullptr;
      if (bytes) {
        g_ptr_array_add(texts.get(), bytes);
        vemro::shell::TextScan inner;
        inner.add(std::string_view(text + 1, text_len - 2));
        marks.back() = mark(inner, text[0], text[text_len - 1]);
      } else {
        string(text, text_len);
      }
    }
    socket_->take_frame().reset();
    g_object_unref(ctx);
    hand_over(std::move(kinds), std::move(texts), std::move(marks));
  }

  WebKitWebPage* page_;  // the line lives as long as the page
  uint64_t id_;
  std::unique_ptr<vemro::shell::line::Socket> socket_;
  JSCContext* shown_ = nullptr;  // the context of the document shown, which tells documents apart
  std::string key_;              // the key of the document shown
  bool own_ = false;             // whether it is of the application's own origin (and has the line)
  uint32_t hold_ = 0;            // while the page is being left: the bridge's number for it
  std::deque<std::function<void()>> held_;  // what came for the document meanwhile, in order
};

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* line = new Line(page);
  if (!line->open()) {
    delete line;
    return;
  }
  g_object_set_data_full(G_OBJECT(page), "vemro-line", line, [](gpointer p) { delete static_cast<Line*>(p); });
}

void window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (auto* line = static_cast<Line*>(g_object_get_data(G_OBJECT(page), "vemro-line"))) line->document(frame);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  auto* v = const_cast<GVariant*>(data);
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("(ssut)"))) return;
  const char* name = nullptr;
  const char* secret = nullptr;
  guint32 max_frame = 0;
  guint64 max_text = 0;
  g_variant_get(v, "(&s&sut)", &name, &secret, &max_frame, &max_text);
  g_socket_name = name;
  g_secret = secret;
  g_max_frame = max_frame;
  g_max_text = max_text;
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   nullptr);
}
