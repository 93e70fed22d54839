#include "ssh/transport.hpp"

#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace vemro::ssh {

namespace {

constexpr const char* kHostKeyOrder =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";
constexpr const char* kUserKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512";

// A refused channel open is tried again after these pauses (doubling), besides at every end
// of another channel of the connection.
constexpr std::chrono::milliseconds kFirstRetry{20};
constexpr std::chrono::milliseconds kLongestRetry{500};
// A channel that ended this recently may still hold its place on the server (which frees it
// once its process is reaped and the closes are exchanged): a refusal is then waited on
// although no other channel is open.
constexpr std::chrono::milliseconds kPlaceFreedWithin{2000};

void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string error_text(ssh_session s, std::string_view fallback = "connection lost") {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e && *e) return e;
  return std::string(fallback);
}

// Our own TCP connection, tried address by address as the resolver lists them.
Result<int, std::string> tcp_connect(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? text::os_error(errno) : ::gai_strerror(rc);
    return Err("Failed to resolve hostname " + host + " (" + why + ")");
  }
  int last = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int c;
    do c = ::connect(fd, a->ai_addr, a->ai_addrlen);
    while (c != 0 && errno == EINTR);
    if (c == 0) {
      ::freeaddrinfo(res);
      // Small packets (requests, window adjustments) go out at once: with Nagle's algorithm
      // they wait for the peer's delayed acknowledgement, which stalls pipelined transfers.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Err("Failed to connect: " + text::os_error(last ? last : ECONNREFUSED));
}


}  // namespace

// Timer ids, unique across connections so that the caller can name a timer before it is set.
uint64_t new_timer_id() {
  static std::atomic<uint64_t> seq{0};
  return ++seq;
}

bool transport_lost(ssh_session s) {
  if (!s) return true;
  return !ssh_is_connected(s) || ssh_get_error_code(s) == SSH_FATAL;
}

namespace detail {

struct ChannelCore {
  ssh_channel ch = nullptr;
  enum class State { Opening, Open, Ended } state = State::Opening;
  // How to open: a session channel, or a direct-tcpip tunnel to fwd_host:fwd_port.
  bool tunnel = false;
  std::string fwd_host;
  uint16_t fwd_port = 0;
  std::function<void(Result<void, std::string>)> on_open;
  // A refused open waits (ch is then null) until retry_at, or until another channel of the
  // connection ends, and gives up at wait_until; `refusal` is the server's last answer.
  std::chrono::steady_clock::time_point wait_until{};
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::milliseconds retry_delay{0};
  std::chrono::steady_clock::time_point first_refusal{};
  std::string refusal;
  ChannelEvents ev;
  ssh_channel_callbacks_struct cb{};

  struct Request {
    enum Kind { Exec, Pty, Shell, Subsystem, WindowChange, Signal } kind;
    std::string text;
    uint32_t cols = 0, rows = 0;
    RequestDone done;
  };
  std::deque<Request> requests;
  // The bytes of `data`, then those of `body` (kept alive by `keep`); `off` counts across both.
  struct Write {
    std::string data;
    std::string_view body;
    std::shared_ptr<const void> keep;
    size_t off = 0;
    VoidDone done;
    size_t size() const { return data.size() + body.size(); }
    std::string_view at(size_t o) const {
      return o < data.size() ? std::string_view(data).substr(o) : body.substr(o - data.size());
    }
  };
  std::deque<Write> writes;
  bool want_eof = false, eof_sent = false;
  bool released = false;  // the last handle is gone, or close() was called: free quietly
  bool remote_closed = false;  // the server's close has arrived
  // signal_and_close: close once the requests queued (the signal last) are sent; `closed`
  // runs when the channel has ended.
  bool close_after_requests = false;
  std::function<void()> closed;

  // Writes: the most to send ahead of the server's window adjustments (0: the whole window),
  // the bytes sent that no adjustment has answered yet, and the window as last seen (less
  // what was written since). A window that grows while nothing is unanswered (OpenSSH opens
  // session channels with an empty window and grants it all at once) is a grant, not an answer.
  uint32_t write_ahead = 0;
  uint64_t unanswered = 0;
  uint32_t seen_window = 0;

  // A receive window larger than libssh's own (0: libssh's). libssh 0.10 keeps a channel's
  // window at about 1.2 MB and grows it further only inside ssh_channel_read_timeout, which
  // processes packets when nothing is buffered. So the data callback leaves the last byte it
  // is given in libssh's buffer, and `pull_withheld` takes it with a read that asks for the
  // whole window: that read grows the window and returns at once (data is buffered), never
  // running the packet loop from inside ours.
  uint32_t recv_window = 0;
  bool withheld = false;      // one byte of channel data waits in libssh's buffer
  bool window_grown = false;  // the window has been raised to recv_window once
  uint64_t since_grow = 0;    // bytes delivered since the window was last raised

  // Data held back in libssh's buffers while the events say `paused` (standard output, then
  // error: how much, as the data callback last saw it), and an end-of-file that came after it.
  bool held_back = false;
  uint32_t held[2] = {0, 0};
  bool eof_held = false;

  // Tunnel bridge.
  ssh_connector c_in = nullptr, c_out = nullptr;
  int bridge_fd = -1;
};

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  explicit Worker(Connection::Params params) : params_(std::move(params)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Worker() {
    // Never joined: the connection ended on its own thread, or never got made.
    if (thread_.joinable()) thread_.detach();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // ---- any thread
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!exited_) {
        jobs_.push_back(std::move(job));
        wake();
        return;
      }
    }
    // The loop is gone: run here, in the stopped state, one job at a time.
    std::lock_guard<std::recursive_mutex> g(late_m_);
    job();
  }
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  void request_stop() {
    post([this] { stop_ = true; });
  }
  void start_thread(Connection::Started started) {
    std::lock_guard<std::mutex> g(thread_m_);
    thread_ = std::thread([self = shared_from_this(), started = std::move(started)]() mutable {
      self->run(std::move(started), self);
    });
  }
  // Waits until the thread has ended: its connection closed, late jobs run, and the libraries'
  // per-thread state freed, so that none of it is still running when the process exits and
  // tears those libraries down. Not on the thread itself.
  void join() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(thread_m_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }
  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }
  bool lost() const { return lost_flag_.load(); }

  void run(Connection::Started started, std::shared_ptr<Worker> self);

  // ---- worker thread
  ssh_session session() const { return s_; }
  void enter_session_mode();
  std::shared_ptr<LockWait> lock_handle(std::function<void(HandleLock)> granted);
  void release_lock() {
    lock_held_ = false;
    grant_next();
  }
  void open_channel(std::shared_ptr<ChannelCore> c, std::optional<std::chrono::steady_clock::time_point> wait_until) {
    if (lost_ || !s_ || !session_mode_) {
      auto cb = std::move(c->on_open);
      if (cb) cb(Err(lost_reason()));
      return;
    }
    if (!c->tunnel) {
      c->wait_until = std::chrono::steady_clock::now() + params_.options.channel_wait;
      if (wait_until) c->wait_until = std::min(c->wait_until, *wait_until);
    }
    c->ch = ssh_channel_new(s_);
    if (!c->ch) {
      auto cb = std::move(c->on_open);
      if (cb) cb(Err(error_text(s_, "could not create a channel")));
      return;
    }
    cores_.push_back(c);
    advance(*c);
  }
  void add_request(const std::shared_ptr<ChannelCore>& c, ChannelCore::Request r) {
    if (c->state != ChannelCore::State::Open) {
      if (r.done) r.done(RequestResult{RequestResult::Failed, ended_text(*c)});
      return;
    }
    c->requests.push_back(std::move(r));
    advance(*c);
  }
  void add_write(const std::shared_ptr<ChannelCore>& c, ChannelCore::Write w) {
    if (c->state != ChannelCore::State::Open) {
      if (w.done) w.done(Err(ended_text(*c)));
      return;
    }
    c->writes.push_back(std::move(w));
    advance(*c);
  }
  void eof(const std::shared_ptr<ChannelCore>& c) {
    c->want_eof = true;
    advance(*c);
  }
  // Hands on the data held back while the events said `paused`, as long as they take it; then
  // the end-of-file that came after it.
  void resume_reading(ChannelCore& c);
  // Closes the channel (end-of-file and close) and reports nothing more; queued writes and
  // requests are answered with "the channel is closed".
  void release(ChannelCore& c) {
    c.released = true;
    c.ev = {};
    c.on_open = nullptr;
    // A channel still opening is closed once the server has answered; freeing it now would
    // leave the server's answer without a channel. One waiting to try again has none.
    if (c.state == ChannelCore::State::Opening && !lost_ && c.ch) return;
    if (c.state == ChannelCore::State::Open && !lost_) ssh_channel_close(c.ch);
    finish(c);
  }
  void signal_and_close(const std::shared_ptr<ChannelCore>& c, std::string signal, std::chrono::milliseconds grace,
                        std::function<void()> done) {
    if (c->state != ChannelCore::State::Open || c->released || c->close_after_requests) {
      // Opening (no remote process yet), ended, or closing already.
      if (!c->released && !c->close_after_requests) release(*c);
      if (done) done();
      return;
    }
    c->close_after_requests = true;
    c->closed = std::move(done);
    c->requests.push_back({ChannelCore::Request::Signal, std::move(signal), 0, 0, nullptr});
    std::weak_ptr<ChannelCore> weak = c;
    add_timer_with_id(new_timer_id(), std::chrono::steady_clock::now() + grace, [this, weak] {
      if (auto core = weak.lock(); core && core->state != ChannelCore::State::Ended) release(*core);
    });
    advance(*c);
  }
  void add_timer_with_id(uint64_t id, std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    timers_.emplace(id, Timer{when, std::move(fn)});
  }
  void add_connectors(const std::shared_ptr<ChannelCore>& c) {
    ssh_event_add_connector(event_, c->c_in);
    ssh_event_add_connector(event_, c->c_out);
  }
  void cancel_timer(uint64_t id) { timers_.erase(id); }
  std::string lost_reason() const { return lost_reason_.empty() ? "connection lost" : lost_reason_; }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point when;
    std::function<void()> fn;
  };
  struct Waiter : LockWait {
    std::function<void(HandleLock)> granted;
    std::atomic<bool> cancelled{false};
    void cancel() override { cancelled.store(true); }
  };

  Result<void, std::string> connect_session();
  void loop();
  void run_jobs();
  void fire_timers();
  int next_timeout_ms();
  void service();
  void advance(ChannelCore& c);
  bool open_step(ChannelCore& c);
  bool may_wait_for_place(const ChannelCore& c, std::chrono::steady_clock::time_point now) const;
  void place_freed(std::chrono::steady_clock::time_point now);
  void advance_requests(ChannelCore& c);
  void advance_writes(ChannelCore& c);
  void finish(ChannelCore& c);
  void end_stream(ChannelCore& c);
  void keepalive_tick();
  void mark_lost(std::string reason);
  void grant_next();
  std::string ended_text(const ChannelCore&) const {
    return lost_ ? "connection lost: " + lost_reason() : "the channel is closed";
  }

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto* c = static_cast<ChannelCore*>(ud);
    if (c->ev.paused && c->ev.paused()) {
      // libssh keeps what is not taken and offers it again, with what follows, next time.
      c->held_back = true;
      c->held[is_stderr ? 1 : 0] = len;
      return 0;
    }
    c->held[is_stderr ? 1 : 0] = 0;  // offered again below, with what followed
    std::string_view bytes(static_cast<const char*>(data), len);
    if (is_stderr) {
      if (c->ev.on_stderr) c->ev.on_stderr(bytes);
      return static_cast<int>(len);
    }
    if (c->recv_window && len > 0) {
      // The buffer given holds any byte withheld before, then the new data: all but its last
      // byte go out now, in order.
      bytes.remove_suffix(1);
      c->withheld = true;
    }
    c->since_grow += bytes.size();
    if (c->ev.on_data && !bytes.empty()) c->ev.on_data(bytes);
    return static_cast<int>(bytes.size());
  }
  static void on_eof(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<ChannelCore*>(ud);
    if (c->held_back) {
      c->eof_held = true;  // told after the data held back
      return;
    }
    pull_withheld(*c);  // the data comes before its end
    if (c->ev.on_eof) c->ev.on_eof();
  }
  // Delivers the byte withheld by on_data, raising the window to recv_window when it is
  // unset or half used (one window adjustment per half window, as OpenSSH does).
  static void pull_withheld(ChannelCore& c) {
    if (!c.withheld || !c.ch || c.held_back) return;
    c.withheld = false;
    // Something is buffered, so neither call below runs the packet loop.
    int buffered = ssh_channel_poll(c.ch, 0);
    if (buffered <= 0) return;
    const bool grow = !c.window_grown || c.since_grow >= c.recv_window / 2;
    uint32_t count = grow ? std::max<uint32_t>(c.recv_window, uint32_t(buffered)) : uint32_t(buffered);
    std::string buf(size_t(buffered), '\0');
    // The read copies at most what is buffered; asking for `count` makes libssh grow the
    // window to count minus that.
    int n = ssh_channel_read_timeout(c.ch, buf.data(), count, 0, 0);
    if (grow) {
      c.window_grown = true;
      c.since_grow = 0;
    }
    if (n <= 0) return;
    c.since_grow += uint64_t(n);
    if (c.ev.on_data) c.ev.on_data(std::string_view(buf.data(), size_t(n)));
  }
  static void on_close(ssh_session, ssh_channel, void* ud) { static_cast<ChannelCore*>(ud)->remote_closed = true; }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
    auto* c = static_cast<ChannelCore*>(ud);
    if (c->ev.on_exit_status) c->ev.on_exit_status(static_cast<uint32_t>(status));
  }
  static void on_exit_signal(ssh_session, ssh_channel, const char* sig, int, const char* msg, const char*, void* ud) {
    auto* c = static_cast<ChannelCore*>(ud);
    if (c->ev.on_exit_signal) c->ev.on_exit_signal(sig ? sig : "", msg ? msg : "");
  }
  static int on_wake(socket_t fd, int, void*) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    return 0;
  }

  Connection::Params params_;
  ssh_session s_ = nullptr;
  int fd_ = -1;  // the session's socket, ours to close
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  std::thread::id thread_id_;
  std::mutex thread_m_;
  std::thread thread_;

  std::mutex m_;
  std::recursive_mutex late_m_;
  std::deque<std::function<void()>> jobs_;
  bool exited_ = false;

  bool stop_ = false;
  bool session_mode_ = false;
  bool lost_ = false;
  std::atomic<bool> lost_flag_{false};
  std::string lost_reason_;
  std::list<std::shared_ptr<ChannelCore>> cores_;
  std::chrono::steady_clock::time_point last_end_{};  // when a session channel last ended
  std::map<uint64_t, Timer> timers_;
  std::deque<std::shared_ptr<Waiter>> lock_queue_;
  bool lock_held_ = false;

  ssh_counter_struct sock_counter_{}, raw_counter_{};
  uint64_t last_in_ = 0;
  int unanswered_ = 0;
  std::chrono::steady_clock::time_point next_keepalive_;
};

}  // namespace detail

class HandleLockToken {
 public:
  explicit HandleLockToken(std::shared_ptr<detail::Worker> w) : w_(std::move(w)) {}
  ~HandleLockToken() {
    auto w = w_;
    w->post([w] { w->release_lock(); });
  }

 private:
  std::shared_ptr<detail::Worker> w_;
};

namespace detail {

Result<void, std::string> Worker::connect_session() {
  init_libssh_once();
  int fd = params_.fd;
  if (fd < 0) {
    auto tcp = tcp_connect(params_.host, params_.port);
    if (!tcp.ok()) return Err(std::move(tcp).error());
    fd = tcp.value();
  }
  s_ = ssh_new();
  if (!s_) {
    ::close(fd);
    return Err(std::string("could not create an SSH session"));
  }
  int no = 0, verbosity = SSH_LOG_NOLOG;
  unsigned int port = params_.port;
  ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s_, SSH_OPTIONS_HOST, params_.host.c_str());
  ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
  if (!params_.username.empty()) ssh_options_set(s_, SSH_OPTIONS_USER, params_.username.c_str());
  ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, kHostKeyOrder);
  ssh_options_set(s_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kUserKeyTypes);
  // libssh never closes a socket handed to it this way: the worker closes it after ssh_free.
  fd_ = fd;
  ssh_options_set(s_, SSH_OPTIONS_FD, &fd);
  ssh_set_counters(s_, &sock_counter_, &raw_counter_);
  if (ssh_connect(s_) != SSH_OK) return Err(error_text(s_, "key exchange failed"));
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s_, &key) != SSH_OK || !key)
    return Err(error_text(s_, "the server offered no host key"));
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || !b64) return Err(std::string("could not read the server's host key"));
  auto blob = b64::decode(b64);
  ssh_string_free_char(b64);
  if (!blob.ok()) return Err(std::string("could not read the server's host key"));
  std::string b = std::move(blob).value();
  if (params_.verify_host_key && !params_.verify_host_key(b)) {
    ssh_disconnect(s_);
    return Err(std::string("host key refused"));
  }
  return {};
}

void Worker::run(Connection::Started started, std::shared_ptr<Worker> self) {
  thread_id_ = std::this_thread::get_id();
  event_ = ssh_event_new();
  ssh_event_add_fd(event_, wake_fd_, POLLIN, &Worker::on_wake, this);
  auto r = connect_session();
  if (!r.ok()) {
    lost_ = true;
    lost_flag_ = true;
    lost_reason_ = r.error();
    started(Err(std::move(r).error()));
  } else {
    auto conn = std::shared_ptr<Connection>(new Connection(self));
    {
      // The callback (and what it holds: settings, secrets, other connections) goes before
      // the loop starts.
      Connection::Started cb = std::move(started);
      cb(std::move(conn));
    }
    loop();
  }
  // Shut down: end every channel, disconnect, then serve late jobs in the stopped state.
  mark_lost(lost_ ? lost_reason() : std::string("connection closed"));
  timers_.clear();
  for (auto& w : lock_queue_) w->granted = nullptr;
  lock_queue_.clear();
  ssh_event_remove_fd(event_, wake_fd_);
  ssh_event_free(event_);
  event_ = nullptr;
  if (s_) {
    if (ssh_is_connected(s_)) ssh_disconnect(s_);
    ssh_free(s_);
    s_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::deque<std::function<void()>> late;
  {
    std::lock_guard<std::mutex> g(m_);
    exited_ = true;
    late.swap(jobs_);
  }
  {
    std::lock_guard<std::recursive_mutex> g(late_m_);
    for (auto& j : late) j();
  }
}

void Worker::loop() {
  while (true) {
    run_jobs();
    if (stop_) return;
    fire_timers();
    if (session_mode_ && !lost_) service();
    int timeout = next_timeout_ms();
    {
      std::lock_guard<std::mutex> g(m_);
      if (!jobs_.empty()) timeout = 0;
    }
    ssh_event_dopoll(event_, timeout);
    if (session_mode_ && !lost_ && transport_lost(s_)) mark_lost(error_text(s_));
  }
}

void Worker::run_jobs() {
  while (true) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> g(m_);
      batch.swap(jobs_);
    }
    if (batch.empty()) return;
    for (auto& j : batch) j();
  }
}

void Worker::fire_timers() {
  auto now = std::chrono::steady_clock::now();
  while (true) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.when <= now && (due == timers_.end() || it->second.when < due->second.when)) due = it;
    if (due == timers_.end()) return;
    auto fn = std::move(due->second.fn);
    timers_.erase(due);
    fn();
  }
}

int Worker::next_timeout_ms() {
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto next = now + hours(1);
  for (auto& [id, t] : timers_) next = std::min(next, t.when);
  if (session_mode_ && !lost_) next = std::min(next, next_keepalive_);
  for (auto& c : cores_)
    if (c->state == ChannelCore::State::Opening && !c->ch) next = std::min(next, c->retry_at);
  if (next <= now) return 0;
  return static_cast<int>(duration_cast<milliseconds>(next - now).count()) + 1;
}

void Worker::enter_session_mode() {
  if (session_mode_ || lost_ || !s_) return;
  session_mode_ = true;
  ssh_set_blocking(s_, 0);
  ssh_event_add_session(event_, s_);
  last_in_ = sock_counter_.in_bytes + raw_counter_.in_packets;
  next_keepalive_ = std::chrono::steady_clock::now() + params_.options.keepalive_interval;
}

void Worker::keepalive_tick() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_keepalive_) return;
  next_keepalive_ = now + params_.options.keepalive_interval;
  uint64_t in = sock_counter_.in_bytes + raw_counter_.in_packets;
  if (in != last_in_) {
    last_in_ = in;
    unanswered_ = 0;
    return;
  }
  if (unanswered_ >= params_.options.keepalive_max) {
    // Like OpenSSH's client: the server stopped answering; give the connection up.
    int fd = ssh_get_fd(s_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    mark_lost("Timeout, server " + params_.host + " not responding.");
    return;
  }
  ++unanswered_;
  ssh_send_keepalive(s_);
}

void Worker::service() {
  keepalive_tick();
  if (lost_) return;
  auto snapshot = cores_;
  for (auto& c : snapshot) {
    if (lost_) return;
    if (c->state != ChannelCore::State::Ended) advance(*c);
  }
}

bool Worker::may_wait_for_place(const ChannelCore& c, std::chrono::steady_clock::time_point now) const {
  if (c.tunnel || c.released || now >= c.wait_until) return false;
  if (now - last_end_ < kPlaceFreedWithin) return true;
  for (const auto& o : cores_)
    if (o.get() != &c && !o->tunnel && o->ch && o->state != ChannelCore::State::Ended) return true;
  return false;
}

// A session channel has ended: a refused open tries again at once.
void Worker::place_freed(std::chrono::steady_clock::time_point now) {
  last_end_ = now;
  for (auto& o : cores_)
    if (o->state == ChannelCore::State::Opening && !o->ch) {
      o->retry_at = now;
      o->retry_delay = kFirstRetry;
    }
}

// One step of opening: true once the channel is open; false while the answer (or a retry) is
// awaited, and after a failure (the channel has ended then).
bool Worker::open_step(ChannelCore& c) {
  const auto now = std::chrono::steady_clock::now();
  if (!c.ch) {
    if (now < c.retry_at) return false;
    c.ch = ssh_channel_new(s_);
    if (!c.ch) {
      auto cb = std::move(c.on_open);
      c.released = true;
      finish(c);
      if (cb) cb(Err(error_text(s_, "could not create a channel")));
      return false;
    }
  }
  int rc = c.tunnel ? ssh_channel_open_forward(c.ch, c.fwd_host.c_str(), c.fwd_port, "127.0.0.1", 0)
                    : ssh_channel_open_session(c.ch);
  if (rc == SSH_AGAIN) return false;
  if (rc == SSH_OK) return true;
  std::string why = error_text(s_, "channel open failed");
  const bool lost = transport_lost(s_);
  if (!lost && may_wait_for_place(c, now)) {
    // Refused while others hold the server's places: wait for one of them to end.
    ssh_channel_free(c.ch);
    c.ch = nullptr;
    if (c.refusal.empty()) c.first_refusal = now;
    c.refusal = std::move(why);
    c.retry_delay = c.retry_delay.count() ? std::min(c.retry_delay * 2, kLongestRetry) : kFirstRetry;
    c.retry_at = std::min(now + c.retry_delay, c.wait_until);
    return false;
  }
  if (!c.refusal.empty() && !lost) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.first_refusal).count();
    why += " (still refused after waiting " + std::to_string(waited) +
           " ms for another channel of this session to end)";
  }
  auto cb = std::move(c.on_open);
  c.released = true;
  finish(c);
  if (lost) mark_lost(why);
  if (cb) cb(Err(why));
  return false;
}

void Worker::advance(ChannelCore& c) {
  if (lost_ || c.state == ChannelCore::State::Ended) return;
  if (c.state == ChannelCore::State::Opening) {
    if (!open_step(c)) return;
    c.state = ChannelCore::State::Open;
    c.seen_window = ssh_channel_window_size(c.ch);
    if (c.released) {
      ssh_channel_close(c.ch);
      finish(c);
      return;
    }
    if (!c.tunnel) {
      ssh_callbacks_init(&c.cb);
      c.cb.userdata = &c;
      c.cb.channel_data_function = &Worker::on_data;
      c.cb.channel_eof_function = &Worker::on_eof;
      c.cb.channel_exit_status_function = &Worker::on_exit_status;
      c.cb.channel_exit_signal_function = &Worker::on_exit_signal;
      c.cb.channel_close_function = &Worker::on_close;
      ssh_set_channel_callbacks(c.ch, &c.cb);
    }
    auto cb = std::move(c.on_open);
    if (cb) cb({});
    if (c.state != ChannelCore::State::Open) return;
  }
  pull_withheld(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  advance_requests(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  if (c.close_after_requests) {
    if (c.requests.empty()) release(c);
    return;
  }
  advance_writes(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  if (c.want_eof && !c.eof_sent && c.writes.empty() && c.requests.empty()) {
    c.eof_sent = true;
    ssh_channel_send_eof(c.ch);
  }
  if (c.held_back && !(c.ev.paused && c.ev.paused())) resume_reading(c);
  if (lost_ || c.state != ChannelCore::State::Open) return;
  // The server closed the channel: everything it sent has been reported; close our side at
  // once so that the server can free the channel. (libssh counts a channel closed only once
  // the data it holds has been read, also data held back.)
  if (ssh_channel_is_closed(c.ch) && !transport_lost(s_)) end_stream(c);
}

void Worker::resume_reading(ChannelCore& c) {
  if (!c.held_back || !c.ch || c.state != ChannelCore::State::Open) return;
  std::string buf;
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    while (c.held[is_stderr] > 0) {
      if (c.ev.paused && c.ev.paused()) return;
      // What is read is buffered already: the read does not run the packet loop. It grows the
      // receive window again, so the server goes on sending.
      buf.resize(std::min<uint32_t>(c.held[is_stderr], 1u << 16));
      int n = ssh_channel_read_timeout(c.ch, buf.data(), uint32_t(buf.size()), is_stderr, 0);
      if (n <= 0) {
        c.held[is_stderr] = 0;
        break;
      }
      c.held[is_stderr] -= std::min<uint32_t>(c.held[is_stderr], uint32_t(n));
      const auto& hand_on = is_stderr ? c.ev.on_stderr : c.ev.on_data;
      if (hand_on) hand_on(std::string_view(buf.data(), size_t(n)));
      if (c.state != ChannelCore::State::Open || !c.ch) return;
    }
  }
  c.held_back = false;
  if (std::exchange(c.eof_held, false)) {
    pull_withheld(c);
    if (c.ev.on_eof) c.ev.on_eof();
  }
}

void Worker::advance_requests(ChannelCore& c) {
  while (!c.requests.empty() && c.state == ChannelCore::State::Open && !lost_) {
    auto& r = c.requests.front();
    int rc = SSH_ERROR;
    switch (r.kind) {
      case ChannelCore::Request::Exec: rc = ssh_channel_request_exec(c.ch, r.text.c_str()); break;
      case ChannelCore::Request::Pty:
        rc = ssh_channel_request_pty_size(c.ch, r.text.c_str(), static_cast<int>(r.cols), static_cast<int>(r.rows));
        break;
      case ChannelCore::Request::Shell: rc = ssh_channel_request_shell(c.ch); break;
      case ChannelCore::Request::Subsystem: rc = ssh_channel_request_subsystem(c.ch, r.text.c_str()); break;
      case ChannelCore::Request::WindowChange:
        rc = ssh_channel_change_pty_size(c.ch, static_cast<int>(r.cols), static_cast<int>(r.rows));
        break;
      case ChannelCore::Request::Signal: rc = ssh_channel_request_send_signal(c.ch, r.text.c_str()); break;
    }
    if (rc == SSH_AGAIN) return;
    RequestResult res;
    if (rc != SSH_OK) {
      res.error = error_text(s_, "channel request failed");
      res.kind = transport_lost(s_) ? RequestResult::Failed : RequestResult::Denied;
    }
    auto done = std::move(r.done);
    c.requests.pop_front();
    if (res.kind == RequestResult::Failed) mark_lost(res.error);
    if (done) done(res);
  }
}

void Worker::advance_writes(ChannelCore& c) {
  while (!c.writes.empty() && c.state == ChannelCore::State::Open && !lost_) {
    auto& w = c.writes.front();
    if (w.off < w.size()) {
      // Never more than the window: libssh would wait for the rest inside the write, running
      // its packet loop there.
      const uint32_t window = ssh_channel_window_size(c.ch);
      if (window > c.seen_window) c.unanswered -= std::min<uint64_t>(c.unanswered, window - c.seen_window);
      c.seen_window = window;
      uint32_t room = window;
      if (c.write_ahead)
        room = c.unanswered >= c.write_ahead ? 0 : std::min<uint32_t>(room, uint32_t(c.write_ahead - c.unanswered));
      if (room == 0) return;  // resumed when the server's window adjustment arrives
      const std::string_view piece = w.at(w.off);
      const size_t len = std::min<size_t>(piece.size(), room);
      int n = ssh_channel_write(c.ch, piece.data(), static_cast<uint32_t>(len));
      if (n < 0) {
        std::string why = error_text(s_, "channel write failed");
        auto done = std::move(w.done);
        c.writes.pop_front();
        if (transport_lost(s_)) mark_lost(why);
        if (done) done(Err(why));
        continue;
      }
      if (n == 0) return;
      // Adjustments that arrived during the write are counted at the next look.
      c.unanswered += uint64_t(n);
      c.seen_window = window - uint32_t(n);
      w.off += static_cast<size_t>(n);
      if (w.off < w.size()) continue;
    }
    auto done = std::move(w.done);
    c.writes.pop_front();
    if (done) done({});
  }
}

void Worker::end_stream(ChannelCore& c) {
  auto on_end = std::move(c.ev.on_end);
  c.ev = {};
  if (!lost_ && c.ch) ssh_channel_close(c.ch);
  finish(c);
  if (on_end) on_end(ChannelEnd{});
}

void Worker::finish(ChannelCore& c) {
  if (c.state == ChannelCore::State::Ended) return;
  const bool held_place = c.state == ChannelCore::State::Open && !c.tunnel;
  c.state = ChannelCore::State::Ended;
  std::string why = ended_text(c);
  auto reqs = std::move(c.requests);
  auto writes = std::move(c.writes);
  auto closed = std::move(c.closed);
  c.requests.clear();
  c.writes.clear();
  c.closed = nullptr;
  if (c.c_in) {
    ssh_event_remove_connector(event_, c.c_in);
    ssh_connector_free(c.c_in);
    c.c_in = nullptr;
  }
  if (c.c_out) {
    ssh_event_remove_connector(event_, c.c_out);
    ssh_connector_free(c.c_out);
    c.c_out = nullptr;
  }
  if (c.bridge_fd >= 0) {
    ::close(c.bridge_fd);
    c.bridge_fd = -1;
  }
  if (c.ch) {
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }
  for (auto it = cores_.begin(); it != cores_.end(); ++it)
    if (it->get() == &c) {
      cores_.erase(it);
      break;
    }
  if (held_place) place_freed(std::chrono::steady_clock::now());
  for (auto& r : reqs)
    if (r.done) r.done(RequestResult{RequestResult::Failed, why});
  for (auto& w : writes)
    if (w.done) w.done(Err(why));
  if (closed) closed();
}

void Worker::mark_lost(std::string reason) {
  if (!lost_) {
    lost_ = true;
    lost_flag_ = true;
    lost_reason_ = std::move(reason);
    if (session_mode_ && s_) ssh_event_remove_session(event_, s_);
  }
  auto all = cores_;
  for (auto& c : all) {
    auto on_open = std::move(c->on_open);
    auto on_end = std::move(c->ev.on_end);
    bool was_open = c->state == ChannelCore::State::Open;
    c->ev = {};
    finish(*c);
    if (on_open) on_open(Err(lost_reason()));
    // A channel whose close had arrived ended normally; any other was cut off.
    ChannelEnd end;
    if (!c->remote_closed) end = {true, lost_reason()};
    if (was_open && on_end) on_end(end);
  }
}

std::shared_ptr<LockWait> Worker::lock_handle(std::function<void(HandleLock)> granted) {
  auto w = std::make_shared<Waiter>();
  w->granted = std::move(granted);
  lock_queue_.push_back(w);
  grant_next();
  return w;
}

void Worker::grant_next() {
  while (!lock_held_ && !lock_queue_.empty()) {
    auto w = lock_queue_.front();
    lock_queue_.pop_front();
    // The waiter leaves the queue without what it would run: its caller may keep the waiter
    // (to cancel it) while what it runs holds that caller, and through it this connection,
    // which then would never be freed.
    auto granted = std::exchange(w->granted, nullptr);
    if (w->cancelled.load()) continue;
    lock_held_ = true;
    auto token = std::make_shared<HandleLockToken>(shared_from_this());
    granted(std::move(token));
  }
}

}  // namespace detail

// ---------------------------------------------------------------- Connection

namespace {

// The open-callback of a channel: `then` runs with the opened channel; a failure (or a channel
// already gone) goes to `done` with its text.
template <class Done, class Then>
std::function<void(Result<void, std::string>)> when_open(const std::shared_ptr<detail::ChannelCore>& c, Done done,
                                                         Then then) {
  std::weak_ptr<detail::ChannelCore> weak = c;
  return [weak, done, then](Result<void, std::string> r) {
    auto core = weak.lock();
    if (!r.ok() || !core) {
      done(Err(r.ok() ? std::string("the channel is closed") : r.error()));
      return;
    }
    then(core);
  };
}

}  // namespace

void Connection::start(Params params, Started started) {
  std::make_shared<detail::Worker>(std::move(params))->start_thread(std::move(started));
}

Connection::~Connection() {
  w_->request_stop();
  if (!w_->on_thread()) w_->join();
}

void Connection::post(std::function<void(ssh_session)> job) {
  auto w = w_;
  w_->post([w, job = std::move(job)] { job(w->session()); });
}

ssh_session Connection::raw() const { return w_->session(); }
bool Connection::on_worker_thread() const { return w_->on_thread(); }
bool Connection::is_lost() const { return w_->lost(); }

void Connection::enter_session_mode() {
  if (w_->on_thread()) {
    w_->enter_session_mode();
    return;
  }
  auto w = w_;
  w_->post([w] { w->enter_session_mode(); });
}

std::shared_ptr<LockWait> Connection::lock_handle(std::function<void(HandleLock)> granted) {
  struct Deferred : LockWait {
    std::mutex m;
    std::shared_ptr<LockWait> inner;
    bool cancelled = false;
    void cancel() override {
      std::lock_guard<std::mutex> g(m);
      cancelled = true;
      if (inner) inner->cancel();
    }
  };
  auto d = std::make_shared<Deferred>();
  auto w = w_;
  w_->post([w, d, granted = std::move(granted)]() mutable {
    auto inner = w->lock_handle(std::move(granted));
    std::lock_guard<std::mutex> g(d->m);
    d->inner = inner;
    if (d->cancelled) inner->cancel();
  });
  return d;
}

void Connection::open_session_channel(
    ChannelEvents events, std::function<void(Result<std::shared_ptr<RemoteChannel>, std::string>)> done,
    ChannelOptions options) {
  auto w = w_;
  w_->post([w, events = std::move(events), done = std::move(done), options]() mutable {
    auto c = std::make_shared<detail::ChannelCore>();
    c->ev = std::move(events);
    c->recv_window = options.receive_window;
    c->write_ahead = options.write_ahead;
    c->on_open = when_open(c, done, [w, done](const std::shared_ptr<detail::ChannelCore>& core) {
      done(std::make_shared<RemoteChannel>(w, core));
    });
    w->open_channel(c, options.wait_until);
  });
}

void Connection::open_tunnel(std::string host, uint16_t port, std::function<void(Result<int, std::string>)> done) {
  auto w = w_;
  w_->post([w, host = std::move(host), port, done = std::move(done)]() mutable {
    auto c = std::make_shared<detail::ChannelCore>();
    c->tunnel = true;
    c->fwd_host = host;
    c->fwd_port = port;
    c->on_open = when_open(c, done, [w, done](const std::shared_ptr<detail::ChannelCore>& core) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        std::string why = text::os_error(errno);
        w->release(*core);
        done(Err(why));
        return;
      }
      ssh_session s = w->session();
      core->bridge_fd = sv[0];
      core->c_in = ssh_connector_new(s);
      core->c_out = ssh_connector_new(s);
      ssh_connector_set_in_channel(core->c_in, core->ch, SSH_CONNECTOR_STDINOUT);
      ssh_connector_set_out_fd(core->c_in, sv[0]);
      ssh_connector_set_in_fd(core->c_out, sv[0]);
      ssh_connector_set_out_channel(core->c_out, core->ch, SSH_CONNECTOR_STDINOUT);
      w->add_connectors(core);
      done(sv[1]);
    });
    w->open_channel(c, std::nullopt);
  });
}

uint64_t Connection::add_timer(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  // Ids are handed out on the calling thread so that cancel can follow at once.
  uint64_t id = new_timer_id();
  auto w = w_;
  w_->post([w, id, when, fn = std::move(fn)]() mutable { w->add_timer_with_id(id, when, std::move(fn)); });
  return id;
}

void Connection::cancel_timer(uint64_t id) {
  auto w = w_;
  w_->post([w, id] { w->cancel_timer(id); });
}

// ---------------------------------------------------------------- RemoteChannel

RemoteChannel::~RemoteChannel() {
  auto w = w_;
  auto c = c_;
  w_->post([w, c] {
    if (!c->released && !c->close_after_requests) w->release(*c);
  });
}

void RemoteChannel::request_exec(std::string command, RequestDone done) {
  auto w = w_;
  auto c = c_;
  w_->post([w, c, command = std::move(command), done = std::move(done)]() mutable {
    w->add_request(c, {detail::ChannelCore::Request::Exec, std::move(command), 0, 0, std::move(done)});
  });
}

void RemoteChannel::request_pty(std::string term, uint32_t cols, uint32_t rows, RequestDone done) {
  auto w = w_;
  auto c = c_;
  w_->post([w, c, term = std::move(term), cols, rows, done = std::move(done)]() mutable {
    w->add_request(c, {detail::ChannelCore::Request::Pty, std::move(term), cols, rows, std::move(done)});
  });
}

void RemoteChannel::request_shell(RequestDone done) {
  auto w = w_;
  auto c = c_;
  w_->post([w, c, done = std::move(done)]() mutable {
    w->add_request(c, {detail::ChannelCore::Request::Shell, {}, 0, 0, std::move(done)});
  });
}

void RemoteChannel::request_subsystem(std::string name, RequestDone done) {
  auto w = w_;
  auto c = c_;
  w_->post([w, c, name = std::move(name), done = std::move(done)]() mutable {
    w->add_request(c, {detail::ChannelCore::Request::Subsystem, std::move(name), 0, 0, std::move(done)});
  });
}

void RemoteChannel::window_change(uint32_t cols, uint32_t rows, RequestDone done) {
  auto w = w_;
  auto c = c_;
  w_->post([w, c, cols, rows, done = std::move(done)]() mutable {
    w->add_request(c, {detail::ChannelCore::Request::WindowChange, {}, cols, rows, std::move(done)});
  });
}

void RemoteChannel::write(std::string bytes, VoidDone done) {
  write(std::move(bytes), {}, nullptr, std::move(done));
}

void RemoteChannel::write(std::string head, std::string_view body, std::shared_ptr<const void> keep, VoidDone done) {
  auto w = w_;
  auto c = c_;
  w_->post([w, c, head = std::move(head), body, keep = std::move(keep), done = std::move(done)]() mutable {
    w->add_write(c, {std::move(head), body, std::move(keep), 0, std::move(done)});
  });
}

void RemoteChannel::send_eof() {
  auto w = w_;
  auto c = c_;
  w_->post([w, c] { w->eof(c); });
}

void RemoteChannel::close() {
  auto w = w_;
  auto c = c_;
  w_->post([w, c] {
    if (!c->released && !c->close_after_requests) w->release(*c);
  });
}

void RemoteChannel::signal_and_close(std::string signal, std::chrono::milliseconds grace, std::function<void()> done) {
  auto w = w_;
  auto c = c_;
  w_->post([w, c, signal = std::move(signal), grace, done = std::move(done)]() mutable {
    w->signal_and_close(c, std::move(signal), grace, std::move(done));
  });
}

void RemoteChannel::set_events(ChannelEvents events) {
  auto w = w_;
  auto c = c_;
  w_->post([c, events = std::move(events)]() mutable {
    if (!c->released) c->ev = std::move(events);
  });
}

void RemoteChannel::resume_reading() {
  auto w = w_;
  auto c = c_;
  w_->post([w, c] { w->resume_reading(*c); });
}

}  // namespace vemro::ssh
