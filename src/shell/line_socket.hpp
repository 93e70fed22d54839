// One end of a page's line (the native side or the web process extension): a non-blocking Unix
// stream socket on the main loop. What cannot be sent at once is kept and sent when the socket
// has room; what arrives is cut into frames: u32 length (little-endian, of what follows), one
// type byte, the body. Header-only, GIO only, so that the extension builds without the shell.
// Main thread only.
//
// A frame is at most `max_frame` bytes long (both ends are given the same limit). A body too long
// for one frame goes in the split form: a frame 'S' whose body is the whole body's length (u64),
// the real type byte and the body's first bytes, followed by frames 'C' that carry the rest in
// order, with nothing else between them. The receiving end takes a split body up to `max_body`
// bytes. Bodies longer than the small input buffer are received straight into a buffer sized
// from their header, so a large frame costs one allocation of its size and no copies; or, when
// the owner asks for it, into a sink of its own (the web process's script engine) as they arrive.
#pragma once

#include <gio/gio.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <span>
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

// The frame types of the split form.
inline constexpr char kSplitStart = 'S';
inline constexpr char kSplitPart = 'C';
// What a split start carries before the body's first bytes: the body's length and its type.
inline constexpr size_t kSplitHead = 9;
// The smallest frame limit either end accepts: a split start must carry some of the body.
inline constexpr uint32_t kMinFrame = 64;
// A batch of short messages is at most this long; a longer text goes in a batch of its own.
inline constexpr uint64_t kBatchMax = 4u << 20;
inline constexpr uint64_t kShortText = 1u << 20;

// The longest name of a message (an event, a channel id, a call id).
inline constexpr uint64_t kMaxName = 1024;
// The longest key of a page (one document load of one window), which every batch is addressed to.
inline constexpr uint64_t kMaxKey = 64;

// The longest body either end takes when a message's text may be up to `max_text` bytes long: a
// batch with one such message, or a batch of short ones.
inline uint64_t max_body(uint64_t max_text) { return std::max(max_text + kMaxName + kMaxKey + 64, kBatchMax); }

// Takes one long body as it arrives, in place of a buffer of the socket's.
class Sink {
 public:
  virtual ~Sink() = default;
  // Where the body's next bytes go (at least one byte of room).
  virtual std::span<char> room() = 0;
  // `n` bytes were written at the start of room().
  virtual void wrote(size_t n) = 0;
  // The whole body arrived; false ends the line.
  virtual bool done() = 0;
};

class Socket {
 public:
  struct Handlers {
    // A whole frame arrived; false ends the line. The body stays valid until the handler returns
    // or calls release_frame().
    std::function<bool(char type, std::string_view body)> frame;
    // Everything kept has been sent (after the socket was full).
    std::function<void()> drained;
    // The line ended: its peer went, it failed, or a frame was refused (why() says which).
    // Called once; the socket is closed by then.
    std::function<void()> ended;
  };
  // Gives a sink for a body longer than the input buffer (from its frame's type and its length),
  // which then takes the body instead of Handlers::frame; or null to receive it as a frame.
  using SinkFor = std::function<std::unique_ptr<Sink>(char type, size_t size)>;

  Socket(GSocket* socket, uint32_t max_frame, uint64_t max_body, Handlers handlers)
      : socket_(G_SOCKET(g_object_ref(socket))), handlers_(std::move(handlers)), stage_(new char[kStage]) {
    set_limits(max_frame, max_body);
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
  // What ended the line when this end refused what arrived (empty when the peer went or the
  // frame handler refused).
  const std::string& why() const { return why_; }
  void set_limits(uint32_t max_frame, uint64_t max_body) {
    max_frame_ = std::max(max_frame, kMinFrame);
    max_body_ = max_body;
  }
  uint32_t max_frame() const { return max_frame_; }
  void set_sink(SinkFor sink_for) { sink_for_ = std::move(sink_for); }

  // Bytes written and not yet taken by the socket.
  size_t pending() const {
    size_t n = 0;
    for (const Chunk& c : out_) n += c.size();
    return n - sent_;
  }

  // Where small frames are written in place; flush() sends them. A frame written here must not be
  // longer than max_frame().
  std::string& out() {
    if (out_.empty() || out_.back().text) out_.emplace_back();
    return out_.back().bytes;
  }

  void send_frame(char type, std::string_view body) { send_frame(type, body, std::string()); }

  // Sends one frame whose body is `head` and then `tail`; a long tail is kept as it is (moved,
  // not copied) until it has been sent, and `keep` with it; a body longer than a frame goes in
  // the split form.
  void send_frame(char type, std::string_view head, std::string&& tail, std::shared_ptr<const void> keep = nullptr) {
    const uint64_t body = head.size() + tail.size();
    if (1 + body <= max_frame_) {
      std::string& o = out();
      put_u32(o, static_cast<uint32_t>(1 + body));
      o.push_back(type);
      o.append(head);
      if (tail.size() <= kCopied) {
        o.append(tail);
      } else {
        size_t n = tail.size();
        push_range(shared_text(std::move(tail), std::move(keep)), 0, n);
      }
      return flush();
    }
    auto text = shared_text(std::move(tail), std::move(keep));
    // The split start: the body's length and type, the head, then as much of the tail as fits.
    size_t room = max_frame_ - 1 - kSplitHead;
    std::string first;
    put_u64(first, body);
    first.push_back(type);
    size_t from_head = std::min(head.size(), room);
    first.append(head.substr(0, from_head));
    head.remove_prefix(from_head);
    size_t at = 0;
    size_t take = std::min(text->size(), room - from_head);
    std::string& o = out();
    put_u32(o, static_cast<uint32_t>(1 + first.size() + take));
    o.push_back(kSplitStart);
    o.append(first);
    push_range(text, at, take);
    at += take;
    // The parts: what is left of the head (only when the frame limit is tiny), then of the tail.
    room = max_frame_ - 1;
    while (!head.empty()) {
      size_t h = std::min(head.size(), room);
      size_t t = std::min(text->size() - at, room - h);
      std::string& p = out();
      put_u32(p, static_cast<uint32_t>(1 + h + t));
      p.push_back(kSplitPart);
      p.append(head.substr(0, h));
      head.remove_prefix(h);
      push_range(text, at, t);
      at += t;
    }
    while (at < text->size()) {
      size_t t = std::min(text->size() - at, static_cast<size_t>(room));
      std::string& p = out();
      put_u32(p, static_cast<uint32_t>(1 + t));
      p.push_back(kSplitPart);
      push_range(text, at, t);
      at += t;
    }
    flush();
  }

  void flush() {
    while (socket_ && !out_.empty()) {
      Chunk& c = out_.front();
      if (sent_ == c.size()) {
        // The last buffer of small frames is kept with its room for the next ones.
        if (out_.size() == 1 && !c.text) {
          c.bytes.clear();
          sent_ = 0;
          break;
        }
        out_.pop_front();
        sent_ = 0;
        continue;
      }
      GError* e = nullptr;
      gssize n = g_socket_send(socket_, c.data() + sent_, c.size() - sent_, nullptr, &e);
      if (n >= 0) {
        sent_ += static_cast<size_t>(n);
        continue;
      }
      bool again = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(e);
      if (!again) return fail("");
      if (!out_source_)
        out_source_ = watch(G_IO_OUT, [](GSocket*, GIOCondition, gpointer p) -> gboolean {
          auto* self = static_cast<Socket*>(p);
          drop(self->out_source_);
          self->flush();
          if (self->socket_ && self->pending() == 0 && self->handlers_.drained) self->handlers_.drained();
          return G_SOURCE_REMOVE;
        });
      break;
    }
    // What was sent of a buffer that keeps getting new frames goes once it is the larger part.
    if (!out_.empty() && !out_.front().text && sent_ > out_.front().bytes.size() / 2) {
      out_.front().bytes.erase(0, sent_);
      sent_ = 0;
    }
  }

  // Reads what has arrived and hands over the whole frames (the main loop does this by itself).
  void receive() {
    size_t budget = kReadBudget;
    while (socket_ && budget > 0) {
      if (receiving_big() && part_left_ > 0) {
        // The rest of a long frame (or of a part of a split one) goes straight into its buffer.
        std::span<char> to = sink_ ? sink_->room() : std::span<char>(body_ + big_got_, part_left_);
        gssize n = read_into(to.data(), std::min({part_left_, budget, to.size()}));
        if (n <= 0) return;
        if (sink_ && !sink_wrote(static_cast<size_t>(n))) return;
        big_got_ += static_cast<size_t>(n);
        part_left_ -= static_cast<size_t>(n);
        budget -= std::min(budget, static_cast<size_t>(n));
        if (part_left_ == 0 && big_got_ == big_size_ && !deliver_big()) return;
        continue;
      }
      gssize n = read_into(stage_.get() + staged_, kStage - staged_);
      if (n <= 0) return;
      staged_ += static_cast<size_t>(n);
      budget -= std::min(budget, static_cast<size_t>(n));
      if (!take_staged()) return;
    }
  }

  // The buffer of the frame being handled when it has one of its own (a long frame), for the
  // handler to keep or free before it returns (its body starts there); null otherwise.
  std::unique_ptr<char[]> take_frame() { return delivering_big_ ? std::move(big_) : nullptr; }

  // Whether the peer has closed its end (read or not), without reading anything.
  bool peer_gone() const {
    if (!socket_) return true;
    pollfd p{g_socket_get_fd(socket_), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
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
    sent_ = 0;
    // What was received stays: a frame being handled may still be read from it. A sink goes,
    // unless it is being called (then it goes once its call returns).
    if (!in_sink_) sink_.reset();
  }

 private:
  using Callback = gboolean (*)(GSocket*, GIOCondition, gpointer);

  // Something to send: bytes of its own, or a range of a long text that it shares with the other
  // parts of a split frame.
  struct Chunk {
    std::string bytes;
    std::shared_ptr<const std::string> text;
    size_t at = 0, length = 0;
    const char* data() const { return text ? text->data() + at : bytes.data(); }
    size_t size() const { return text ? length : bytes.size(); }
  };

  // Texts up to this long are copied into the frame; longer ones are kept as they are.
  static constexpr size_t kCopied = 64 << 10;
  // The input buffer for small frames (and the headers of large ones).
  static constexpr size_t kStage = 64 << 10;
  // What one turn of the main loop reads at most, so that a large frame leaves room for the rest.
  static constexpr size_t kReadBudget = 4 << 20;
  static constexpr size_t kLargePagesFrom = 8 << 20;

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

  // A long text shared by the chunks that send it; `keep` goes when the last of them has gone.
  static std::shared_ptr<const std::string> shared_text(std::string&& text, std::shared_ptr<const void> keep) {
    if (!keep) return std::make_shared<const std::string>(std::move(text));
    return std::shared_ptr<const std::string>(new std::string(std::move(text)),
                                              [keep = std::move(keep)](const std::string* t) { delete t; });
  }

  void push_range(const std::shared_ptr<const std::string>& text, size_t at, size_t n) {
    if (n) out_.push_back(Chunk{{}, text, at, n});
  }

  void fail(std::string why) {
    why_ = std::move(why);
    close();
    if (handlers_.ended) handlers_.ended();
  }

  // Reads up to `n` bytes into `to`: their count, or 0 (nothing there, or the line ended).
  gssize read_into(char* to, size_t n) {
    GError* e = nullptr;
    gssize got = g_socket_receive(socket_, to, n, nullptr, &e);
    if (got > 0) return got;
    if (got < 0) {
      bool again = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(e);
      if (again) return 0;
    }
    fail("");
    return 0;
  }

  bool receiving_big() const { return body_ || sink_; }

  // Tells the sink that bytes arrived, after which it goes if the line was closed meanwhile (false
  // then).
  bool sink_wrote(size_t n) {
    in_sink_ = true;
    sink_->wrote(n);
    in_sink_ = false;
    if (socket_) return true;
    sink_.reset();
    return false;
  }

  // Makes the buffer of a long body, or has the owner's sink take it; false (the line ends) when
  // there is no memory for it.
  bool start_big(char type, size_t size) {
    sink_.reset();
    big_type_ = type;
    big_size_ = size;
    big_got_ = 0;
    part_left_ = 0;
    if (sink_for_ && (sink_ = sink_for_(type, size))) return socket_ != nullptr;
    big_.reset(new (std::nothrow) char[size ? size : 1]);
    body_ = big_.get();
    if (!body_) {
      fail("no memory for a frame of " + std::to_string(size) + " bytes");
      return false;
    }
    // A buffer of many megabytes is filled at once: large pages make far fewer page faults.
    if (size >= kLargePagesFrom) {
      auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
      auto from = (reinterpret_cast<uintptr_t>(body_) + page - 1) & ~(page - 1);
      auto to = (reinterpret_cast<uintptr_t>(body_) + size) & ~(page - 1);
      if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    return true;
  }

  // Copies what the input buffer holds of the long body (up to `n` bytes) and notes what is
  // still to come of this frame; false when the line ended meanwhile.
  bool fill_big(const char* from, size_t have, size_t n) {
    size_t c = std::min(have, n);
    part_left_ = n - c;
    if (!sink_) {
      std::memcpy(body_ + big_got_, from, c);
      big_got_ += c;
      return true;
    }
    for (size_t k = 0; k < c;) {
      std::span<char> to = sink_->room();
      size_t m = std::min(c - k, to.size());
      std::memcpy(to.data(), from + k, m);
      if (!sink_wrote(m)) return false;
      big_got_ += m;
      k += m;
    }
    return true;
  }

  bool deliver_big() {
    delivering_big_ = true;
    bool keep;
    if (sink_) {
      in_sink_ = true;
      keep = sink_->done();
      in_sink_ = false;
      sink_.reset();
    } else {
      keep = !handlers_.frame || handlers_.frame(big_type_, std::string_view(body_, big_size_));
    }
    delivering_big_ = false;
    big_.reset();
    body_ = nullptr;
    big_size_ = big_got_ = part_left_ = 0;
    if (!socket_) return false;
    if (!keep) fail("");
    return keep;
  }

  // Hands over the whole frames in the input buffer; false when the line ended.
  bool take_staged() {
    size_t at = 0;
    bool ok = true;
    while (ok && staged_ - at >= 5) {
      const char* p = stage_.get() + at;
      uint32_t len = get_u32(p);
      char type = p[4];
      if (len == 0) {
        fail("an empty frame");
        return false;
      }
      if (len > max_frame_) {
        fail("a frame of " + std::to_string(len) + " bytes (at most " + std::to_string(max_frame_) + ")");
        return false;
      }
      const char* body = p + 5;
      size_t body_len = len - 1, have = staged_ - at - 5;
      if (receiving_big()) {
        // Inside a split body: only its parts may come, and no more than it has left.
        if (type != kSplitPart || body_len == 0 || body_len > big_size_ - big_got_) {
          fail("a malformed split frame");
          return false;
        }
        if (!fill_big(body, have, body_len)) return false;
        at += 5 + std::min(have, body_len);
        if (part_left_ > 0) break;
        if (big_got_ == big_size_) ok = deliver_big();
        continue;
      }
      if (type == kSplitPart) {
        fail("a malformed split frame");
        return false;
      }
      if (type == kSplitStart) {
        if (body_len < kSplitHead) {
          fail("a malformed split frame");
          return false;
        }
        if (have < kSplitHead) break;
        uint64_t total = get_u64(body);
        if (total > max_body_ || total < body_len - kSplitHead) {
          fail("a split frame of " + std::to_string(total) + " bytes (at most " + std::to_string(max_body_) + ")");
          return false;
        }
        if (!start_big(body[8], static_cast<size_t>(total))) return false;
        if (!fill_big(body + kSplitHead, have - kSplitHead, body_len - kSplitHead)) return false;
        at += 5 + kSplitHead + std::min(have - kSplitHead, body_len - kSplitHead);
        if (part_left_ > 0) break;
        if (big_got_ == big_size_) ok = deliver_big();
        continue;
      }
      if (have >= body_len) {
        // Read in place: nothing is written to the input buffer while its handler runs, even if it
        // closes the line.
        at += 5 + body_len;
        bool keep = !handlers_.frame || handlers_.frame(type, std::string_view(body, body_len));
        if (!socket_) return false;
        if (!keep) {
          fail("");
          return false;
        }
        continue;
      }
      if (5 + body_len <= kStage) break;  // the rest of a small frame is still to come
      // A frame longer than the input buffer: the rest goes straight into a buffer of its size.
      if (!start_big(type, body_len) || !fill_big(body, have, body_len)) return false;
      at = staged_;
      break;
    }
    if (!ok) return false;
    std::memmove(stage_.get(), stage_.get() + at, staged_ - at);
    staged_ -= at;
    return true;
  }

  GSocket* socket_;
  uint32_t max_frame_ = 0;
  uint64_t max_body_ = 0;
  Handlers handlers_;
  GSource* in_source_ = nullptr;
  GSource* out_source_ = nullptr;
  std::string why_;
  // What is to be sent, in order; `sent_` bytes of the first chunk have gone.
  std::deque<Chunk> out_;
  size_t sent_ = 0;
  // What has arrived of small frames; and the body being received into a buffer of its own.
  std::unique_ptr<char[]> stage_;
  size_t staged_ = 0;
  char* body_ = nullptr;  // big_'s bytes while a long body is received (the handler may take big_)
  std::unique_ptr<char[]> big_;
  char big_type_ = 0;
  size_t big_size_ = 0, big_got_ = 0, part_left_ = 0;
  bool delivering_big_ = false;
  SinkFor sink_for_;
  std::unique_ptr<Sink> sink_;  // what takes the long body being received, when not big_
  bool in_sink_ = false;
};

}  // namespace vemro::shell::line
