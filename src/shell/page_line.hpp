// The native end of the pages' own lines: a Unix socket under a random abstract name (nothing is
// left on disk however the process ends) that the web process extension of every page connects
// to. Each line carries, in order, what the native side sends
// its page (events, channel messages, command replies) and the page's calls the other way, so
// that neither passes through WebKit's per-call transport. A line is taken only from a process of
// this user whose first frame shows the secret given to the web processes and names a page;
// anything else ends it.
//
// Frames both ways: u32 length (little-endian, of what follows), one type byte, the body.
//  - from the page: 'H' hello (the secret, then the page id as a little-endian u64), once and
//    first; 'M' a message of the page's bridge (its JSON text).
//  - to the page: 'B' a batch: u32 count, then per message its kind byte ('e' an event, 'c' a
//    channel message, 'r' a command reply), u32 name length, the name (event, channel id or
//    call id), u32 text length, the text.
//
// Main thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/line_socket.hpp"

namespace vemro::shell {

class PageLines;

class PageLine {
 public:
  ~PageLine();
  // The page this line belongs to; 0 until its hello.
  uint64_t page() const { return page_; }
  // Bytes written to the line and not yet taken by the socket.
  size_t pending() const { return socket_.pending(); }
  bool open() const { return socket_.open(); }

  // Starts a batch frame; add messages, then end it. The batch goes out when it ends.
  void begin_batch();
  void add(char kind, std::string_view name, std::string_view text);
  void end_batch();

 private:
  friend class PageLines;
  PageLine(PageLines* owner, GSocketConnection* connection);
  bool on_frame(char type, std::string_view body);

  PageLines* owner_;
  GSocketConnection* connection_;
  line::Socket socket_;
  size_t batch_head_ = 0;
  uint32_t batch_count_ = 0;
  uint64_t page_ = 0;
};

class PageLines {
 public:
  struct Handlers {
    // A line said hello for a page: whether the page is ours (false ends the line).
    std::function<bool(PageLine& line)> hello;
    // A message of the page's bridge.
    std::function<void(PageLine& line, std::string text)> message;
    // The line has room again after it was full.
    std::function<void(PageLine& line)> writable;
    // The line is ending; it is destroyed after this returns.
    std::function<void(PageLine& line)> closed;
  };

  explicit PageLines(Handlers handlers);
  ~PageLines();
  PageLines(const PageLines&) = delete;
  PageLines& operator=(const PageLines&) = delete;

  // Listens under a fresh abstract name; false (and no lines) when that fails.
  bool start();
  const std::string& socket_name() const { return name_; }
  const std::string& secret() const { return secret_; }

  // Ends a line (the closed handler runs); it is destroyed once the current dispatch is over.
  void end(PageLine* line);

 private:
  friend class PageLine;
  void accept(GSocketConnection* connection);

  Handlers handlers_;
  std::string name_, secret_;
  GSocketService* service_ = nullptr;
  std::map<PageLine*, std::unique_ptr<PageLine>> lines_;
};

}  // namespace vemro::shell
