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
#include <sys/mman.h>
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
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"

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

// The lines of standard input, read in large blocks into a buffer that grows by moving its
// pages (mremap), never by copying its bytes: a line of many megabytes is read once and handed
// over where it lies.
class InputLines {
 public:
  explicit InputLines(int fd) : fd_(fd) {}
  ~InputLines() {
    if (buf_) ::munmap(buf_, cap_);
  }
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // The next line without its line feed, valid until done_with_line() or the next call;
  // nothing at the end of the input.
  std::optional<std::string_view> next() {
    size_t searched = 0;  // of the line in progress, how much holds no line feed
    for (;;) {
      const size_t from = start_ + searched;
      if (end_ > from)
        if (const void* nl = std::memchr(buf_ + from, '\n', end_ - from)) {
          const size_t at = size_t(static_cast<const char*>(nl) - buf_);
          std::string_view line(buf_ + start_, at - start_);
          start_ = at + 1;
          return line;
        }
      searched = end_ - start_;
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        std::string_view line(buf_ + start_, end_ - start_);
        start_ = end_;
        return line;
      }
      make_room();
      ssize_t n;
      do n = ::read(fd_, buf_ + end_, cap_ - end_);
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        eof_ = true;
      else
        end_ += size_t(n);
    }
  }

  // The last line is no longer needed: a buffer grown large for it gives its memory back, so
  // that a large request is not kept beside its parsed form.
  void done_with_line() {
    if (cap_ <= kKeep) return;
    const size_t rest = end_ - start_;
    if (rest <= kBlock) {
      char* small = map(2 * kBlock);
      std::memcpy(small, buf_ + start_, rest);
      ::munmap(buf_, cap_);
      buf_ = small;
      cap_ = 2 * kBlock;
      start_ = 0;
      end_ = rest;
      return;
    }
    // Much of the input follows already: give back the pages before it.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    if (const size_t done = start_ / page * page) (void)::madvise(buf_, done, MADV_DONTNEED);
  }

 private:
  static constexpr size_t kBlock = 1u << 20;
  static constexpr size_t kKeep = 8 * kBlock;  // larger buffers are given back after their line

  static char* map(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }

  // At least a block of room after end_: a short line in progress moves to the front, or the
  // buffer doubles by remapping (its pages move, its bytes are not copied; memory is taken
  // only as the line arrives), in large pages where the system grants them.
  void make_room() {
    if (cap_ - end_ >= kBlock) return;
    if (start_ > 0 && end_ - start_ <= cap_ / 2) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (cap_ - end_ >= kBlock) return;
    }
    const size_t want = std::max(cap_ * 2, end_ + kBlock);
    if (!buf_) {
      buf_ = map(want);
    } else {
      void* p = ::mremap(buf_, cap_, want, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      buf_ = static_cast<char*>(p);
    }
    cap_ = want;
    if (cap_ >= (4u << 20)) (void)::madvise(buf_, cap_, MADV_HUGEPAGE);
  }

  int fd_;
  char* buf_ = nullptr;  // [start_, end_) received and not yet taken; the rest is room
  size_t cap_ = 0;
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
  while (auto line = input.next()) {
    if (line->find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto req = parse_json(*line);
    input.done_with_line();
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
