#include "shell/page_line.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/bridge_script.hpp"

namespace vemro::shell {

namespace {

// A hello is a few dozen bytes: a longer first frame ends the line.
constexpr uint32_t kMaxHello = 1024;
// Connections taken per turn of the main loop; more wait for the next turn.
constexpr int kAcceptsPerTurn = 64;
// While descriptors are short, accepting waits this long, then twice as long each time, up to
// the longest.
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};
// Refused or cut lines logged one by one per interval.
constexpr int kLoggedPerInterval = 5;

}  // namespace

// Logs the first few notes of every interval and counts the rest, which one line sums up when
// the interval is over.
class PageLines::RefusalLog {
 public:
  explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}
  ~RefusalLog() {
    if (summary_) g_source_remove(summary_);
  }

  void warn(const std::string& text) {
    auto now = std::chrono::steady_clock::now();
    if (now - start_ >= interval_) {
      start_ = now;
      logged_ = 0;
    }
    if (logged_ < kLoggedPerInterval) {
      ++logged_;
      log::warn("[Vemro] {}", text);
      return;
    }
    if (unlogged_++ > 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start_ + interval_ - now);
    summary_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(left.count(), 1)),
        [](gpointer p) -> gboolean {
          auto* self = static_cast<RefusalLog*>(p);
          log::warn("[Vemro] {} more page lines were refused or cut within {} ms (not logged one by one)",
                    self->unlogged_, self->interval_.count());
          self->unlogged_ = 0;
          self->summary_ = 0;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point start_{};
  int logged_ = 0;
  uint64_t unlogged_ = 0;
  guint summary_ = 0;
};

PageLine::PageLine(PageLines* owner, GSocket* socket, pid_t peer)
    : owner_(owner),
      peer_(peer),
      socket_(socket, kMaxHello, kMaxHello,
              {[this](char type, std::string_view body) { return on_frame(type, body); },
               [this] {
                 if (owner_->handlers_.writable) owner_->handlers_.writable(*this);
               },
               [this] { owner_->end(this); }}) {
  deadline_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(owner_->limits_.hello_deadline.count()),
      [](gpointer p) -> gboolean {
        auto* self = static_cast<PageLine*>(p);
        self->deadline_ = 0;
        // A hello that arrived while the main loop was busy elsewhere still counts.
        self->socket_.receive();
        if (self->open() && !self->said_hello_) {
          self->refusal_ = "no hello within " + std::to_string(self->owner_->limits_.hello_deadline.count()) + " ms";
          self->owner_->end(self);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

PageLine::~PageLine() {
  if (deadline_) g_source_remove(deadline_);
  socket_.close();
}

void PageLine::begin_batch(std::string_view key) {
  batch_key_ = key;
  open_batch();
}

void PageLine::open_batch() {
  std::string& out = socket_.out();
  batch_head_ = out.size();
  out.append(5, '\0');
  out[batch_head_ + 4] = 'B';
  out.push_back(static_cast<char>(batch_key_.size()));
  out.append(batch_key_);
  count_at_ = out.size();
  out.append(4, '\0');
  batch_count_ = 0;
}

void PageLine::add(char kind, std::string_view name, std::string&& text, std::shared_ptr<const void> keep) {
  if (name.size() + text.size() <= line::kShortText) {
    if (socket_.out().size() - batch_head_ + 9 + name.size() + text.size() > line::kBatchMax) {
      close_batch();
      open_batch();
    }
    std::string& out = socket_.out();
    out.push_back(kind);
    line::put_u32(out, static_cast<uint32_t>(name.size()));
    out.append(name);
    line::put_u32(out, static_cast<uint32_t>(text.size()));
    out.append(text);
    ++batch_count_;
    return;
  }
  // A long text goes in a batch of its own, kept as it is rather than copied.
  close_batch();
  std::string head;
  head.push_back(static_cast<char>(batch_key_.size()));
  head.append(batch_key_);
  line::put_u32(head, 1);
  head.push_back(kind);
  line::put_u32(head, static_cast<uint32_t>(name.size()));
  head.append(name);
  line::put_u32(head, static_cast<uint32_t>(text.size()));
  socket_.send_frame('B', head, std::move(text), std::move(keep));
  open_batch();
}

void PageLine::end_batch() {
  close_batch();
  socket_.flush();
}

// Writes the open batch's length and count, or takes it back when it holds nothing. A batch
// longer than a frame (only with a small frame limit) goes in the split form.
void PageLine::close_batch() {
  std::string& out = socket_.out();
  if (batch_count_ == 0) {
    out.resize(batch_head_);
    return;
  }
  line::set_u32(out, count_at_, batch_count_);
  size_t length = out.size() - batch_head_ - 4;
  if (length <= socket_.max_frame()) {
    line::set_u32(out, batch_head_, static_cast<uint32_t>(length));
  } else {
    std::string body = out.substr(batch_head_ + 5);
    out.resize(batch_head_);
    socket_.send_frame('B', {}, std::move(body));
  }
  batch_count_ = 0;
}

void PageLine::resume(std::string_view key, uint32_t hold) {
  std::string body;
  line::put_u32(body, hold);
  body.append(key);
  socket_.send_frame('R', body);
}

bool PageLine::on_frame(char type, std::string_view body) {
  if (!said_hello_) return on_hello(type, body);
  if (type == 'D') {
    if (body.empty() || body.size() > line::kMaxKey) {
      refusal_ = "a document frame without a key of at most " + std::to_string(line::kMaxKey) + " bytes";
      return false;
    }
    if (owner_->handlers_.document) owner_->handlers_.document(*this, body);
    return true;
  }
  if (type != 'M') {
    refusal_ = "a frame of an unknown kind";
    return false;
  }
  if (owner_->handlers_.message) owner_->handlers_.message(*this, body);
  return true;
}

bool PageLine::on_hello(char type, std::string_view body) {
  // The first frame must be the hello, with the secret and a page.
  const std::string& secret = owner_->secret_;
  if (type != 'H' || body.size() != secret.size() + 8 || !tokens_equal(body.substr(0, secret.size()), secret)) {
    refusal_ = "its first frame is not a hello with the secret";
    return false;
  }
  page_ = line::get_u64(body.data() + secret.size());
  if (!owner_->hello(*this)) return false;
  said_hello_ = true;
  --owner_->waiting_;
  if (deadline_) g_source_remove(deadline_);
  deadline_ = 0;
  socket_.set_limits(owner_->limits_.max_frame, owner_->max_body());
  socket_.set_sink([this](char type, size_t size) -> std::unique_ptr<line::Sink> {
    if (type != 'M' || !owner_->handlers_.long_message) return nullptr;
    return owner_->handlers_.long_message(*this, size);
  });
  return true;
}

PageLines::PageLines(Handlers handlers, LineLimits limits) : handlers_(std::move(handlers)), limits_(limits) {}

PageLines::~PageLines() {
  if (watch_) g_source_remove(watch_);
  if (retry_) g_source_remove(retry_);
  if (listener_ >= 0) ::close(listener_);
  lines_.clear();
}

bool PageLines::start() {
  name_ = "vemro-lines-" + new_view_token();
  secret_ = new_view_token() + new_view_token();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name: a NUL, then the name, with no padding after it.
  std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    log::warn("[Vemro] Cannot listen for the pages' lines: {}: pages use WebKit's transport", text::os_error(errno));
    if (fd >= 0) ::close(fd);
    name_.clear();
    return false;
  }
  listener_ = fd;
  log_ = std::make_unique<RefusalLog>(limits_.log_interval);
  watch_listener();
  return true;
}

void PageLines::watch_listener() { watch_ = g_unix_fd_add(listener_, G_IO_IN, on_incoming, this); }

gboolean PageLines::on_incoming(gint, GIOCondition, gpointer p) {
  auto* self = static_cast<PageLines*>(p);
  self->accept_waiting();
  return self->watch_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Takes the connections that wait; when that fails for want of descriptors (or memory), stops
// watching the listener and tries again after a while instead of failing again at once.
void PageLines::accept_waiting() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    int error = fd < 0 ? errno : 0;
    if (fd < 0 && (error == EINTR || error == ECONNABORTED || error == EPROTO)) continue;
    if (fd < 0 && error != EAGAIN && error != EWOULDBLOCK) return pause_accepting(error);
    if (failures_in_row_ > 0) {
      note("Accepting the pages' lines again after " + std::to_string(failures_in_row_) + " failed tries");
      failures_in_row_ = 0;
    }
    if (fd < 0) return;
    take(fd);
  }
}

void PageLines::pause_accepting(int error) {
  ++accept_failures_;
  if (failures_in_row_++ == 0) {
    note("Cannot accept a page's line: " + text::os_error(error) + "; trying again from time to time");
    backoff_ = kFirstBackoff;
  } else {
    backoff_ = std::min(backoff_ * 2, kLongestBackoff);
  }
  // The listener stays readable while connections wait: it is not watched until the next try.
  watch_ = 0;
  retry_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(backoff_.count()),
      [](gpointer p) -> gboolean {
        auto* self = static_cast<PageLines*>(p);
        self->retry_ = 0;
        self->accept_waiting();
        if (!self->retry_) self->watch_listener();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void PageLines::take(int fd) {
  // An abstract name is open to every user of the machine: only this user's processes are heard.
  ucred peer{};
  socklen_t size = sizeof peer;
  bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  std::string refused;
  if (!known)
    refused = "its credentials cannot be read";
  else if (peer.uid != ::getuid())
    refused = "another user's process (uid " + std::to_string(peer.uid) + ")";
  else if (waiting_ >= limits_.max_waiting)
    refused = std::to_string(waiting_) + " lines are waiting for their hello already";
  GSocket* socket = nullptr;
  if (refused.empty()) {
    GError* e = nullptr;
    socket = g_socket_new_from_fd(fd, &e);  // closes the descriptor itself when it fails
    if (!socket) {
      refused = e->message;
      g_error_free(e);
    }
  } else {
    ::close(fd);
  }
  if (!socket) {
    note("Refused a page's line from pid " + std::to_string(peer.pid) + ": " + refused);
    return;
  }
  ++waiting_;
  auto line = std::unique_ptr<PageLine>(new PageLine(this, socket, peer.pid));
  g_object_unref(socket);
  PageLine* l = line.get();
  lines_.emplace(l, std::move(line));
}

// A page has one line: a second hello for it is refused while the page's line is open, and takes
// the page over once the other end of that line is gone (a new web process behind the page).
bool PageLines::hello(PageLine& line) {
  PageLine* old = nullptr;
  for (auto& [l, owned] : lines_)
    if (l != &line && l->said_hello_ && l->page_ == line.page_) old = l;
  if (line.page_ == 0) {
    line.refusal_ = "its hello names no page";
    return false;
  }
  if (old && !old->socket_.peer_gone()) {
    line.refusal_ = "page " + std::to_string(line.page_) + " has an open line already (pid " +
                    std::to_string(old->peer_) + ")";
    return false;
  }
  if (!handlers_.hello || !handlers_.hello(line)) {
    line.refusal_ = "its hello names no page of ours";
    return false;
  }
  if (old) {
    note("The line of page " + std::to_string(line.page_) + " passed from pid " + std::to_string(old->peer_) +
         ", which has gone, to pid " + std::to_string(line.peer_));
    end(old);
  }
  return true;
}

void PageLines::end(PageLine* line) {
  auto it = lines_.find(line);
  if (it == lines_.end()) return;  // ended already
  std::string why = line->refusal_.empty() ? line->socket_.why() : line->refusal_;
  if (!line->said_hello_) {
    --waiting_;
    note("Refused a page's line from pid " + std::to_string(line->peer_) + ": " +
         (why.empty() ? std::string("it ended before its hello") : why));
  } else if (!why.empty()) {
    note("Cut the line of page " + std::to_string(line->page_) + " (pid " + std::to_string(line->peer_) + "): " + why);
  }
  line->socket_.close();
  if (handlers_.closed) handlers_.closed(*line);
  // The line may be in the middle of its own dispatch: it goes when that is over.
  std::unique_ptr<PageLine> owned = std::move(it->second);
  lines_.erase(it);
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, owned.release(),
      [](gpointer p) { delete static_cast<PageLine*>(p); });
}

void PageLines::note(const std::string& text) {
  if (log_) log_->warn(text);
}

}  // namespace vemro::shell
