// The native end of the pages' own lines: a Unix socket under a random abstract name (nothing is
// left on disk however the process ends) that the web process extension of every page connects
// to. Each line carries, in order, what the native side sends
// its page (events, channel messages, command replies) and the page's calls the other way, so
// that neither passes through WebKit's per-call transport. A line is taken only from a process of
// this user whose first frame, within a short time, shows the secret given to the web processes
// and names a page; anything else ends it. Only a few lines may wait for their first frame at
// once (further ones are cut as they are accepted), and a page has one line: a second hello for
// it is refused while the page's line is open, and takes the page over once the other end of
// that line is gone (a new web process behind the page). Refused and cut lines are logged, a few
// per interval, never with what they sent.
//
// Frames both ways (see line_socket.hpp for the split form of long ones): u32 length
// (little-endian, of what follows), one type byte, the body.
//  - from the page: 'H' hello (the secret, then the page id as a little-endian u64), once and
//    first; 'D' the web page now shows a new document (its key: one document load, whatever its
//    origin, before anything of it is sent); 'M' a message of the page's bridge (its JSON text).
//  - to the page: 'B' a batch for the document with the key: u8 key length, the key, u32 count,
//    then per message its kind byte ('e' an event, 'c' a channel message, 'v' a call's value, 'x'
//    a call's error), u32 name length, the name (event, channel id or call id), u32 text length,
//    the text; a document that is no longer shown takes none of it. 'R' the load that document
//    was being left for ended without replacing it: u32 the document's hold (the number its
//    bridge gave the leaving), the key; what was held for it is delivered.
//
// Main thread only.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/line_socket.hpp"

namespace vemro::shell {

// What the lines allow; the defaults are the application's, tests make them small.
struct LineLimits {
  // How long a new line may take to say hello.
  std::chrono::milliseconds hello_deadline{2000};
  // Lines waiting for their hello at once; further ones are cut as they are accepted.
  size_t max_waiting = 16;
  // The longest frame either end sends; longer bodies go in parts.
  uint32_t max_frame = 1u << 30;
  // The longest text a message may carry: what a page's script engine holds in one string.
  // Longer replies fail their call, longer events are dropped.
  uint64_t max_text = (uint64_t{1} << 31) - 1;
  // Refused and cut lines are logged one by one up to a few per interval, then counted.
  std::chrono::milliseconds log_interval{10000};
};

class PageLines;

class PageLine {
 public:
  ~PageLine();
  // The page this line belongs to; 0 until its hello.
  uint64_t page() const { return page_; }
  // The process at the other end, as the socket reported it when the line was accepted.
  pid_t peer() const { return peer_; }
  // Bytes written to the line and not yet taken by the socket.
  size_t pending() const { return socket_.pending(); }
  bool open() const { return socket_.open(); }

  // Starts a batch frame for the document `key`; add messages, then end it. The batch goes out
  // when it ends. A long text goes in a batch of its own, which goes out at once; `keep` is held
  // until the socket has sent all of it (a short text is copied at once, and `keep` let go).
  void begin_batch(std::string_view key);
  void add(char kind, std::string_view name, std::string&& text, std::shared_ptr<const void> keep = nullptr);
  void end_batch();
  // Tells the page that the document `key` stays shown after the load that held its deliveries
  // (its hold `hold`) ended without replacing it.
  void resume(std::string_view key, uint32_t hold);

 private:
  friend class PageLines;
  PageLine(PageLines* owner, GSocket* socket, pid_t peer);
  bool on_frame(char type, std::string_view body);
  bool on_hello(char type, std::string_view body);
  void open_batch();
  void close_batch();

  PageLines* owner_;
  pid_t peer_;
  line::Socket socket_;
  size_t batch_head_ = 0, count_at_ = 0;
  std::string batch_key_;
  uint32_t batch_count_ = 0;
  bool in_batch_ = false;
  uint64_t page_ = 0;
  bool said_hello_ = false;
  guint deadline_ = 0;
  std::string refusal_;  // why this end refused the line, for the log
};

class PageLines {
 public:
  struct Handlers {
    // A line said hello for a page: whether the page is ours (false ends the line).
    std::function<bool(PageLine& line)> hello;
    // The web page behind the line shows a new document, `key` (a load of any origin).
    std::function<void(PageLine& line, std::string_view key)> document;
    // A message of the page's bridge.
    std::function<void(PageLine& line, std::string_view text)> message;
    // A message longer than the line's input buffer, `size` bytes long: a sink that takes it as
    // it arrives (its done() handles it), or null to have it in one piece through `message`.
    std::function<std::unique_ptr<line::Sink>(PageLine& line, size_t size)> long_message;
    // The line has room again after it was full.
    std::function<void(PageLine& line)> writable;
    // The line is ending; it is destroyed after this returns.
    std::function<void(PageLine& line)> closed;
  };

  explicit PageLines(Handlers handlers, LineLimits limits = {});
  ~PageLines();
  PageLines(const PageLines&) = delete;
  PageLines& operator=(const PageLines&) = delete;

  // Listens under a fresh abstract name; false (and no lines) when that fails.
  bool start();
  const std::string& socket_name() const { return name_; }
  const std::string& secret() const { return secret_; }
  const LineLimits& limits() const { return limits_; }
  // The longest frame body a line takes (either way).
  uint64_t max_body() const { return line::max_body(limits_.max_text); }

  // Ends a line (the closed handler runs); it is destroyed once the current dispatch is over.
  void end(PageLine* line);

  // For tests: lines waiting for their hello now, and accepts that failed for want of
  // descriptors (each failure waits before the next try).
  size_t waiting() const { return waiting_; }
  uint64_t accept_failures() const { return accept_failures_; }

 private:
  friend class PageLine;
  class RefusalLog;

  static gboolean on_incoming(gint fd, GIOCondition, gpointer self);
  void accept_waiting();
  void take(int fd);
  void pause_accepting(int error);
  void watch_listener();
  bool hello(PageLine& line);
  void note(const std::string& text);

  Handlers handlers_;
  LineLimits limits_;
  std::string name_, secret_;
  int listener_ = -1;
  guint watch_ = 0, retry_ = 0;
  std::chrono::milliseconds backoff_{0};
  uint64_t accept_failures_ = 0, failures_in_row_ = 0;
  size_t waiting_ = 0;
  std::unique_ptr<RefusalLog> log_;
  std::map<PageLine*, std::unique_ptr<PageLine>> lines_;
};

}  // namespace vemro::shell
