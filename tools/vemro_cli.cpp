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
#include <malloc.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command/app_states.hpp"
#include "command/headless_host.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"

using namespace vemro;

namespace {

std::mutex g_out;

// Writes pieces of an output line to standard output as they are; the caller holds g_out.
void write_locked(std::initializer_list<std::string_view> pieces) {
  iovec iov[8];
  int count = 0;
  for (std::string_view p : pieces)
    if (!p.empty() && count < 8) iov[count++] = {const_cast<char*>(p.data()), p.size()};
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

// Writes the pieces of one output line to standard output as they are (a large reply is not
// copied into a line first); lines from different threads never mix.
void write_pieces(std::initializer_list<std::string_view> pieces) {
  std::lock_guard<std::mutex> g(g_out);
  write_locked(pieces);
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
          given_back_ = 0;
          return line;
        }
      searched = end_ - start_;
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        std::string_view line(buf_ + start_, end_ - start_);
        start_ = end_;
        given_back_ = 0;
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

  // The first `consumed` bytes of `line` (the last one returned) will not be read again: while
  // a large request is parsed, the pages its reader has passed are given back, so that the line
  // and the string decoded from it are not both held whole. Each piece ends at a large-page
  // boundary, so that large pages are not split at every report.
  void give_back(std::string_view line, size_t consumed) {
    const auto page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(line.data());
    const uintptr_t from = std::max(given_back_, (at + page - 1) & ~(page - 1));
    const uintptr_t to = (at + std::min(consumed, line.size())) & ~uintptr_t(kLargePage - 1);
    if (to <= from) return;
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    given_back_ = to;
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
  static constexpr size_t kLargePage = 2 * kBlock;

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
  uintptr_t given_back_ = 0;  // of the last line, the pages before this address have been given back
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
  // The reply's pieces go out as they are written, its line held by this thread meanwhile: a
  // million sites' text is never held whole.
  void resolve_written(size_t, const std::function<void(const TextSink&)>& write) override {
    if (done_.exchange(true)) return;
    std::unique_lock<std::mutex> g(g_out);
    bool started = false;
    auto start = [&] {
      if (!started) write_locked({"{\"id\":", id_, ",\"ok\":true,\"value\":"});
      started = true;
    };
    try {
      write([&](std::string_view piece) {
        start();
        write_locked({piece});
      });
    } catch (...) {
      // Failed before its first piece: the call is still open, for its error. A reply cut short
      // (never, for the writers there are) still ends its line.
      if (!started) {
        g.unlock();
        done_ = false;
        throw;
      }
      write_locked({"\n"});
      g.unlock();
      pending_.done();
      throw;
    }
    start();
    write_locked({"}\n"});
    g.unlock();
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

// Lines from this size on count as large requests (see malloc_trim in main).
constexpr size_t kLargeLine = size_t(16) << 20;

// `text` copied into a text of its own, the line's pages given back behind the copy.
std::shared_ptr<std::string> copy_out(std::string_view line, std::string_view text, InputLines& input) {
  constexpr size_t kPiece = size_t(8) << 20;
  auto out = std::make_shared<std::string>();
  out->reserve(text.size());
  const size_t from = size_t(text.data() - line.data());
  for (size_t at = 0; at < text.size(); at += kPiece) {
    out->append(text.substr(at, kPiece));
    input.give_back(line, from + std::min(text.size(), at + kPiece));
  }
  return out;
}

// A member of a request's arguments: its key and the span of its value in the request line.
struct ArgMember {
  std::string key;
  size_t from, to;
};

// The members of the object `r` stands at, passed over as skip_value would pass over it; `base`
// is where the text `r` reads starts in the line.
std::vector<ArgMember> arg_members(JsonReader& r, size_t base) {
  std::vector<ArgMember> members;
  r.begin_object("a map");
  std::string name;
  while (r.next_key(name)) {
    (void)r.peek_kind();
    const size_t at = base + r.offset();
    r.skip_value();
    members.push_back({name, at, base + r.offset()});
  }
  return members;
}

// Reads one request line into `inv`: {"id", "cmd", "args"}, members in any order. `id` gets the
// text of the id as soon as it is read, so that a request that fails later (a number out of
// range, a lone surrogate) is still answered with its own id. The arguments are checked first
// and read afterwards, when the command is known: the one its command reads as text
// (CommandEntry::text_arg) is kept as its text, the rest parsed, giving back the line's pages
// as the reader passes them. A synchronous command reads that text where it lies in the line
// (the line is kept until it has answered); another gets a copy. Returns the error of a line
// that is no request, or the answer to a name that is no command (its arguments left unread).
std::optional<std::string> read_request(std::string_view line, InputLines& input, command::Invoke& inv,
                                        std::string& id) {
  std::optional<std::pair<size_t, size_t>> args;  // the span of the arguments' text
  // Where the command was known before its arguments and reads one of them as text: the span of
  // each member's value, so that the arguments are not passed over a second time to find it.
  std::vector<ArgMember> members;
  std::string members_of;  // the command they were found for
  std::optional<std::string> unknown;  // the answer to a name that is no command
  try {
    JsonReader r(line);
    if (r.peek_kind() != JsonReader::Kind::Object) {
      auto req = parse_json(line);
      return req.ok() ? std::string("request must be a JSON object") : req.error().to_string();
    }
    r.begin_object("a map");
    std::string key;
    while (r.next_key(key)) {
      if (key == "id") {
        id = to_json_text(r.read_value());
      } else if (key == "cmd") {
        // Only a command's own name is kept: another is answered from where it lies in the line,
        // by its first characters, so that a name of many megabytes is never copied.
        std::string decoded;
        std::string_view name;
        if (r.peek_kind() == JsonReader::Kind::String)
          name = r.read_string_view(decoded);
        else
          r.skip_value();
        if (app::find_command(name)) {
          inv.cmd = name;
          unknown.reset();
        } else {
          inv.cmd.clear();
          unknown = app::command_not_found_text(name);
        }
      } else if (key == "args") {
        const JsonReader::Kind kind = r.peek_kind();
        const size_t from = r.offset();
        const app::CommandEntry* known = inv.cmd.empty() ? nullptr : app::find_command(inv.cmd);
        members.clear();
        members_of.clear();
        if (known && !known->text_arg.empty() && kind == JsonReader::Kind::Object) {
          members = arg_members(r, 0);
          members_of = inv.cmd;
        } else {
          r.skip_value();
        }
        args.emplace(from, r.offset());
      } else {
        r.skip_value();
      }
    }
    r.expect_end();
  } catch (const JsonErrorException& e) {
    return e.error.to_string();
  }
  if (unknown) return unknown;  // its arguments are not read
  if (!args) return std::nullopt;
  const auto [from, to] = *args;
  const std::string_view text = line.substr(from, to - from);
  const auto give_back = [&](size_t consumed) { input.give_back(line, from + consumed); };
  const app::CommandEntry* entry = app::find_command(inv.cmd);
  const std::string_view text_arg = entry ? entry->text_arg : std::string_view();
  // Checked above: reading it again cannot fail.
  try {
    JsonReader r(text, false);
    if (text_arg.empty() || r.peek_kind() != JsonReader::Kind::Object) {
      r.on_consumed(give_back);
      inv.args = r.read_value();
      return std::nullopt;
    }
    // Nothing is given back while the member kept as text is still to be copied: copy_out
    // gives the line back as it copies.
    Json& out = inv.args;
    out = Json::object();
    if (members_of != inv.cmd) members = arg_members(r, from);
    for (const ArgMember& m : members) {
      const std::string_view value = line.substr(m.from, m.to - m.from);
      if (m.key != text_arg) {
        JsonReader member(value, false);
        out[m.key] = member.read_value();
        continue;
      }
      out.erase(m.key);
      inv.text_args[m.key] = value;
    }
    if (entry->mode != command::Mode::Sync)
      for (auto& [name, view] : inv.text_args) {  // one at most: the entry's text_arg
        auto owned = copy_out(line, view, input);
        view = *owned;
        inv.text_owner = std::move(owned);
      }
  } catch (const JsonErrorException& e) {
    return e.error.to_string();
  }
  return std::nullopt;
}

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
    command::Invoke inv;
    std::string id = "null";
    if (auto error = read_request(*line, input, inv, id)) {
      input.done_with_line();
      std::string e;
      append_json_string(e, *error);
      write_pieces({"{\"id\":", id, ",\"ok\":false,\"error\":", e, "}\n"});
      continue;
    }
    // A text argument read where it lies keeps the line until its command has answered.
    const bool keep_line = !inv.text_args.empty() && !inv.text_owner;
    if (!keep_line) input.done_with_line();
    const bool large = line->size() >= kLargeLine;
    inv.resolver = std::make_shared<LineResolver>(id, pending);
    pending.add();
    if (app::find_command(inv.cmd))
      app::invoke_handler(std::move(inv), ctx);
    else
      inv.resolver->reject(app::command_not_found_text(inv.cmd));
    if (keep_line) input.done_with_line();
    // The many small blocks of a large request's values go back to the system, not only to the
    // allocator's free lists, so that one large command does not leave the process large.
    if (large) (void)::malloc_trim(0);
  }
  pending.wait_all();
  if (linger > 0) std::this_thread::sleep_for(std::chrono::duration<double>(linger));
  // The application's own shut-down: cancel the running workflows, kill the terminals, flush.
  app::run_shutdown_sequence(states);
  std::fflush(stdout);
  // Worker threads may still run (relays, readers): leave without running static destructors.
  _exit(0);
}
