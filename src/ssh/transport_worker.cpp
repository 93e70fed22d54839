// The worker: its thread, its job queue and event loop, the connection and key exchange,
// timers and the keepalive.
#include "ssh/transport_worker.hpp"

#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <libssh/server.h>

#include <cerrno>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace vemro::ssh {

namespace {

// The host-key algorithms offered in key exchange, in order of preference. The server's first
// match picks the key, whatever the user's OpenSSH files say.
constexpr const char* kHostKeyOrder =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";
// The user-key types accepted for public-key login. RSA appears only as rsa-sha2-512, so RSA keys
// never sign with SHA-1.
constexpr const char* kUserKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512";

void init_libssh_once() {
  static std::once_flag once;
  // call_once makes the first connects of several workers at once run ssh_init a single time.
  std::call_once(once, [] { ssh_init(); });
}

// Our own TCP connection, tried address by address as the resolver lists them.
Result<int, std::string> tcp_connect(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // AF_UNSPEC lets the resolver return IPv4 and IPv6 addresses alike.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // Only EAI_SYSTEM keeps its reason in errno; other codes have their own text.
    std::string why = rc == EAI_SYSTEM ? text::os_error(errno) : ::gai_strerror(rc);
    return Err("Failed to resolve hostname " + host + " (" + why + ")");
  }
  // Holds the errno of the last address that failed. If none set it, for example with an empty
  // list, the text for ECONNREFUSED is used.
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

// Starts at 1, so 0 is never handed out; the counter is atomic, so any thread can call this.
uint64_t new_timer_id() {
  static std::atomic<uint64_t> seq{0};
  return ++seq;
}

bool transport_lost(ssh_session s) {
  // A missing session counts as lost.
  if (!s) return true;
  return !ssh_is_connected(s) || ssh_get_error_code(s) == SSH_FATAL;
}

namespace detail {

// Uses libssh's error text when it is not empty, and `fallback` otherwise.
std::string error_text(ssh_session s, std::string_view fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e && *e) return e;
  return std::string(fallback);
}

// While the loop runs, the job is queued and the loop is woken. Once the loop has exited, the job
// runs on the calling thread. late_m_ is recursive, so a late job can post another, which then
// runs inline.
void Worker::post(std::function<void()> job) {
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

void Worker::start_thread(Connection::Started started) {
  std::lock_guard<std::mutex> g(thread_m_);
  // The thread holds the worker, so the worker lives until run() returns.
  thread_ = std::thread([self = shared_from_this(), started = std::move(started)]() mutable {
    self->run(std::move(started), self);
  });
}

// The thread is moved out under the lock, so at most one caller ever joins it.
void Worker::join() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(thread_m_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

int Worker::on_wake(socket_t fd, int, void*) {
  uint64_t v;
  // Drains the wake descriptor until a read fails, so the next poll does not wake up at once
  // again.
  while (::read(fd, &v, sizeof v) > 0) {
  }
  return 0;
}

// The order is: TCP connect (unless a stream was given), session options, key exchange, then the
// host key is exported to base64 and decoded back to its blob for the check. Each failure returns
// the SSH client's text or a fixed one.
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
  // 0 turns off reading OpenSSH's configuration files.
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
  // Without a verify_host_key callback, any host key is accepted.
  if (params_.verify_host_key && !params_.verify_host_key(b)) {
    ssh_disconnect(s_);
    return Err(std::string("host key refused"));
  }
  return {};
}

// On a failed connect, the worker is marked lost with the error, `started` gets the error and no
// loop runs. On success, the connection goes to `started` and the loop runs until a stop. Both
// paths then share the shutdown.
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
    // The Connection holds the worker, so the Connection's destructor can stop and join it.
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
  // The grant callbacks are cleared, so waits for the lock that are still queued never run.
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
  // exited_ is set in the same locked section that takes the last queued jobs. Every post after
  // that runs inline, and none is lost between the two steps.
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

// Each pass runs the queued jobs, checks for a stop, fires due timers and, in session mode, serves
// the keepalive and channels before it polls. If new jobs are already queued, the poll does not
// sleep. After the poll, a transport found lost marks the connection lost.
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
    // Each pass picks the earliest due timer and rescans after running it, since `fn` may add or
    // cancel timers. A timer that `fn` adds already due fires in this same call.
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
  // With nothing pending, the poll still wakes at least once an hour.
  auto next = now + hours(1);
  for (auto& [id, t] : timers_) next = std::min(next, t.when);
  if (session_mode_ && !lost_) next = std::min(next, next_keepalive_);
  for (auto& c : cores_)
    if (c->state == ChannelCore::State::Opening && !c->ch) next = std::min(next, c->retry_at);
  if (next <= now) return 0;
  // The added 1 ms covers the truncation: 2.7 ms left gives 2 + 1 = 3, so the poll does not wake
  // just before the deadline.
  return static_cast<int>(duration_cast<milliseconds>(next - now).count()) + 1;
}

void Worker::enter_session_mode() {
  // Does nothing when already in session mode, after a loss, or without a session.
  if (session_mode_ || lost_ || !s_) return;
  session_mode_ = true;
  ssh_set_blocking(s_, 0);
  ssh_event_add_session(event_, s_);
  // Incoming traffic is measured as socket bytes plus raw packets in; a change in this sum between
  // ticks means the server was heard.
  last_in_ = sock_counter_.in_bytes + raw_counter_.in_packets;
  next_keepalive_ = std::chrono::steady_clock::now() + params_.options.keepalive_interval;
}

// With an interval of 30 s and keepalive_max 3 on a silent link, keepalives go out at 30, 60 and
// 90 s. The connection is given up at 120 s. Any incoming traffic resets the count.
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
    // Shutting the socket down ends the transport itself, not only the flag.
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
  // Works on a copy, so changes to cores_ made during advance() cannot invalidate the loop.
  auto snapshot = cores_;
  for (auto& c : snapshot) {
    // Handling one channel can lose the connection, and then the rest are not advanced.
    if (lost_) return;
    if (c->state != ChannelCore::State::Ended) advance(*c);
  }
}

}  // namespace detail
}  // namespace vemro::ssh
