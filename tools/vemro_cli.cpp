// vemro-cli: runs the application's commands without a window.
//
// Input: one JSON request per line, {"id": ..., "cmd": "...", "args": {...}}.
// Output: one JSON line per reply, {"id": ..., "ok": true, "value": ...} or
// {"id": ..., "ok": false, "error": "..."} (asynchronous replies in the order they finish), and
// one line per event, {"event": "...", "payload": ...}. A channel argument is written
// {"__channel": "name"}; its messages come out as events named after the channel.
// At the end of the input it waits for the commands still running; --linger SECONDS keeps it
// running that much longer to collect events.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "ssh/large_pages.hpp"

using namespace vemro;

namespace {

std::mutex g_out;

// Writes the pieces of one output line to standard output as they are (a large reply is not
// copied into a line first); lines from different threads never mix.
void write_pieces(std::initializer_list<std::string_view> pieces) {
  iovec iov[8];
  int count = 0;
  for (std::string_view p : pieces)
    if (!p.empty() && count < 8) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  std::lock_guard<std::mutex> g(g_out);
  iovec* v = iov;
  while (count > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, v, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the reader is gone
    size_t left = size_t(n);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
}

// The lines of standard input, read in large blocks. A line of many megabytes is handed over
// without being copied again.
class InputLines {
 public:
  explicit InputLines(int fd) : fd_(fd) {}

  bool next(std::string& line) {
    size_t searched = 0;  // of the line in progress, how much holds no line feed
    for (;;) {
      const size_t from = start_ + searched;
      if (const void* nl = std::memchr(buf_.data() + from, '\n', end_ - from)) {
        const size_t at = size_t(static_cast<const char*>(nl) - buf_.data());
        take(line, at, at + 1);
        return true;
      }
      searched = end_ - start_;
      if (eof_) {
        if (start_ == end_) return false;
        take(line, end_, end_);
        return true;
      }
      make_room();
      ssize_t n;
      do n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        eof_ = true;
      else
        end_ += size_t(n);
    }
  }

 private:
  static constexpr size_t kBlock = 1u << 20;

  // At least a block of room after end_: the line in progress moves to the front, or the
  // buffer doubles (so a long line costs its bytes a constant number of copies). Room is made
  // a block at a time, so that memory is touched only as the line arrives.
  void make_room() {
    if (buf_.size() - end_ >= kBlock) return;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buf_.size() - end_ >= kBlock) return;
    }
    if (buf_.capacity() < end_ + kBlock) {
      // In large pages: the page faults of a buffer of many megabytes otherwise cost more
      // than reading into it.
      std::string bigger;
      ssh::reserve_in_large_pages(bigger, std::max(buf_.capacity() * 2, end_ + kBlock));
      bigger.append(buf_.data(), end_);
      buf_.swap(bigger);
    }
    buf_.resize(end_ + kBlock);
  }

  // The line [start_, at); the next one starts at `next`.
  void take(std::string& line, size_t at, size_t next) {
    if (start_ == 0 && at >= kBlock) {
      // A long line leaves with the buffer; what follows it starts a new one.
      std::string rest(buf_.data() + next, end_ - next);
      buf_.resize(at);
      line.swap(buf_);
      buf_.swap(rest);
      end_ = buf_.size();
      start_ = 0;
      return;
    }
    line.assign(buf_.data() + start_, at - start_);
    start_ = next;
  }

  int fd_;
  std::string buf_;  // [start_, end_) received and not yet taken; the rest is room
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

struct Pending {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard<std::mutex> g(m);
    ++count;
  }
  void done() {
    std::lock_guard<std::mutex> g(m);
    --count;
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return count == 0; });
  }
};

class LineResolver : public command::Resolver {
 public:
  LineResolver(std::string id_json, Pending& p) : id_(std::move(id_json)), pending_(p) {}
  void resolve(std::string json_text) override {
    if (done_.exchange(true)) return;
    write_pieces({"{\"id\":", id_, ",\"ok\":true,\"value\":", json_text, "}\n"});
    pending_.done();
  }
  void reject(std::string error) override {
    if (done_.exchange(true)) return;
    std::string e;
    append_json_string(e, error);
    write_pieces({"{\"id\":", id_, ",\"ok\":false,\"error\":", e, "}\n"});
    pending_.done();
  }

 private:
  std::string id_;
  Pending& pending_;
  std::atomic<bool> done_{false};
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  double linger = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--linger" && i + 1 < argc) {
      linger = std::stod(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: vemro-cli [--linger SECONDS] < requests\n");
      return 2;
    }
  }
  log::add_sink(log::make_stderr_sink());
  // Large requests and replies pass through pipes in fewer, larger pieces (ignored when they
  // are not pipes).
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

  // Kept database connections are closed by the shut-down sequence at the end of the input.
  app::register_database_hooks();
  command::AppStates states;
  command::HeadlessHost host([](std::string_view event, const std::string& payload) {
    std::string ev;
    append_json_string(ev, event);
    write_pieces({"{\"event\":", ev, ",\"payload\":", payload, "}\n"});
  });
  command::CommandContext ctx{host, states};
  Pending pending;

  InputLines input(STDIN_FILENO);
  std::string line;
  while (input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = parse_json(line);
    std::string().swap(line);  // a large request is not kept beside its parsed form
    if (!req.ok() || !req->is_object()) {
      std::string e;
      append_json_string(e, req.ok() ? "request must be a JSON object" : req.error().to_string());
      write_pieces({"{\"id\":null,\"ok\":false,\"error\":", e, "}\n"});
      continue;
    }
    Json& r = req.value();
    std::string id = r.contains("id") ? to_json_text(r["id"]) : "null";
    command::Invoke inv;
    inv.cmd = r.contains("cmd") && r["cmd"].is_string() ? r["cmd"].get<std::string>() : "";
    // The arguments are moved, not copied: a content of many megabytes exists once.
    if (auto a = r.find("args"); a != r.end()) inv.args = std::move(*a);
    inv.resolver = std::make_shared<LineResolver>(id, pending);
    pending.add();
    auto resolver = inv.resolver;
    std::string cmd = inv.cmd;
    if (!app::invoke_handler(std::move(inv), ctx)) resolver->reject(app::command_not_found_text(cmd));
  }
  pending.wait_all();
  if (linger > 0) std::this_thread::sleep_for(std::chrono::duration<double>(linger));
  // The application's own shut-down: cancel the running workflows, kill the terminals, flush.
  app::run_shutdown_sequence(states);
  std::fflush(stdout);
  // Worker threads may still run (relays, readers): leave without running static destructors.
  _exit(0);
}
