// One end of a page's line (the native side or the web process extension): a non-blocking Unix
// stream socket on the main loop. What cannot be sent at once is kept and sent when the socket
// has room; what arrives is cut into frames: u32 length (little-endian, of what follows), one
// type byte, the body. Header-only, GIO only, so that the extension builds without the shell.
// Main thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vemro::shell::line {

inline void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

inline void set_u32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

inline uint32_t get_u32(const char* p) {
  auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void put_u64(std::string& s, uint64_t v) {
  put_u32(s, static_cast<uint32_t>(v));
  put_u32(s, static_cast<uint32_t>(v >> 32));
}

inline uint64_t get_u64(const char* p) { return get_u32(p) | (static_cast<uint64_t>(get_u32(p + 4)) << 32); }

class Socket {
 public:
  struct Handlers {
    // A whole frame arrived; false ends the line.
    std::function<bool(char type, std::string_view body)> frame;
    // Everything kept has been sent (after the socket was full).
    std::function<void()> drained;
    // The line ended: its peer went, it failed, or a frame was refused. Called once; the
    // socket is closed by then.
    std::function<void()> ended;
  };

  Socket(GSocket* socket, uint32_t max_frame, Handlers handlers)
      : socket_(G_SOCKET(g_object_ref(socket))), max_frame_(max_frame), handlers_(std::move(handlers)) {
    g_socket_set_blocking(socket_, FALSE);
    in_source_ = watch(G_IO_IN, [](GSocket*, GIOCondition, gpointer p) -> gboolean {
      static_cast<Socket*>(p)->receive();
      return G_SOURCE_CONTINUE;
    });
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool open() const { return socket_ != nullptr; }
  void set_max_frame(uint32_t max_frame) { max_frame_ = max_frame; }
  // Bytes written and not yet taken by the socket.
  size_t pending() const { return out_.size(); }
  // Where frames are written; flush() sends them.
  std::string& out() { return out_; }

  void send_frame(char type, std::string_view body) {
    put_u32(out_, static_cast<uint32_t>(body.size() + 1));
    out_.push_back(type);
    out_.append(body);
    flush();
  }

  void flush() {
    size_t sent = 0;
    while (socket_ && sent < out_.size()) {
      GError* e = nullptr;
      gssize n = g_socket_send(socket_, out_.data() + sent, out_.size() - sent, nullptr, &e);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      bool again = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(e);
      if (!again) return fail();
      if (!out_source_)
        out_source_ = watch(G_IO_OUT, [](GSocket*, GIOCondition, gpointer p) -> gboolean {
          auto* self = static_cast<Socket*>(p);
          drop(self->out_source_);
          self->flush();
          if (self->socket_ && self->out_.empty() && self->handlers_.drained) self->handlers_.drained();
          return G_SOURCE_REMOVE;
        });
      break;
    }
    out_.erase(0, sent);
  }

  // Closes the line without calling `ended`.
  void close() {
    drop(in_source_);
    drop(out_source_);
    if (socket_) {
      g_socket_close(socket_, nullptr);
      g_object_unref(socket_);
      socket_ = nullptr;
    }
    out_.clear();
    // What was received stays: a frame being handled may still be read from it.
  }

 private:
  using Callback = gboolean (*)(GSocket*, GIOCondition, gpointer);

  GSource* watch(GIOCondition condition, Callback callback) {
    GSource* s = g_socket_create_source(socket_, condition, nullptr);
    g_source_set_callback(s, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(callback)), this, nullptr);
    g_source_attach(s, nullptr);
    return s;
  }

  static void drop(GSource*& s) {
    if (!s) return;
    g_source_destroy(s);
    g_source_unref(s);
    s = nullptr;
  }

  void fail() {
    close();
    if (handlers_.ended) handlers_.ended();
  }

  void receive() {
    char buf[1 << 16];
    for (;;) {
      GError* e = nullptr;
      gssize n = g_socket_receive(socket_, buf, sizeof buf, nullptr, &e);
      if (n < 0) {
        bool again = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_error_free(e);
        if (again) break;
        return fail();
      }
      if (n == 0) return fail();
      in_.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (in_.size() - at >= 5) {
      uint32_t len = get_u32(in_.data() + at);
      if (len == 0 || len > max_frame_) return fail();
      if (in_.size() - at - 4 < len) break;
      // Read in place: nothing appends to `in_` while its handler runs, even if it closes the line.
      std::string_view frame(in_.data() + at + 4, len);
      at += 4 + len;
      bool keep = !handlers_.frame || handlers_.frame(frame[0], frame.substr(1));
      if (!socket_) return;
      if (!keep) return fail();
    }
    in_.erase(0, at);
  }

  GSocket* socket_;
  uint32_t max_frame_;
  Handlers handlers_;
  GSource* in_source_ = nullptr;
  GSource* out_source_ = nullptr;
  std::string in_, out_;
};

}  // namespace vemro::shell::line
