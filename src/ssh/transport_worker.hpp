// The inside of the SSH transport: a channel's state (`ChannelCore`) and the connection's
// worker (`Worker`), which owns the libssh session on its own thread. Only the transport's own
// files include this; everyone else uses transport.hpp.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ssh/transport.hpp"

namespace vemro::ssh {

// Timer ids, unique across connections so that the caller can name a timer before it is set.
uint64_t new_timer_id();

namespace detail {

// The SSH client's last error text for `s`, or `fallback` when it has none.
std::string error_text(ssh_session s, std::string_view fallback = "connection lost");

struct ChannelCore {
  ssh_channel ch = nullptr;
  enum class State { Opening, Open, Ended } state = State::Opening;
  // How to open: a session channel, or a direct-tcpip tunnel to fwd_host:fwd_port.
  bool tunnel = false;
  std::string fwd_host;
  uint16_t fwd_port = 0;
  std::function<void(Result<void, std::string>)> on_open;
  // A refused open waits (ch is then null) until retry_at, or until another channel of the
  // connection ends, and gives up at wait_until; `refusal` is the server's last answer and
  // `since` when the call that wants the channel was made. `on_wait` runs when the wait begins.
  std::chrono::steady_clock::time_point since{};
  std::chrono::steady_clock::time_point wait_until{};
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::milliseconds retry_delay{0};
  std::string refusal;
  std::function<void()> on_wait;
  ChannelEvents ev;
  ssh_channel_callbacks_struct cb{};

  struct Request {
    enum Kind { Exec, Pty, Shell, Subsystem, WindowChange, Signal } kind;
    std::string text;
    uint32_t cols = 0, rows = 0;
    RequestDone done;
  };
  std::deque<Request> requests;
  // The first of `requests` went out and waits for the server's answer (only the first is
  // ever sent: the others wait for it).
  bool first_request_sent = false;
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

// A place in the queue for the handle lock taken on the worker thread for a caller elsewhere:
// cancel() reaches the wait in force, set once the worker has queued it (and replaced when a
// caller queues again).
class ForwardedWait : public LockWait {
 public:
  void cancel() override;
  void waiting(std::shared_ptr<LockWait> wait);

 private:
  std::mutex m_;
  std::shared_ptr<LockWait> inner_;
  bool cancelled_ = false;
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
  void post(std::function<void()> job);
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  void request_stop() {
    post([this] { stop_ = true; });
  }
  void start_thread(Connection::Started started);
  // Waits until the thread has ended: its connection closed, late jobs run, and the libraries'
  // per-thread state freed, so that none of it is still running when the process exits and
  // tears those libraries down. Not on the thread itself.
  void join();
  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }
  bool lost() const { return lost_flag_.load(); }

  void run(Connection::Started started, std::shared_ptr<Worker> self);

  // ---- worker thread
  ssh_session session() const { return s_; }
  void enter_session_mode();
  std::shared_ptr<LockWait> lock_handle(std::function<void(HandleLock)> granted);
  void release_lock();
  // Opens `c` (a session channel, or a tunnel); `options` bound a refused session channel's
  // wait for a place.
  void open_channel(std::shared_ptr<ChannelCore> c, const ChannelOptions& options);
  void add_request(const std::shared_ptr<ChannelCore>& c, ChannelCore::Request r);
  void add_write(const std::shared_ptr<ChannelCore>& c, ChannelCore::Write w);
  void eof(const std::shared_ptr<ChannelCore>& c);
  // Hands on the data held back while the events said `paused`, as long as they take it; then
  // the end-of-file that came after it.
  void resume_reading(ChannelCore& c);
  // Closes the channel (end-of-file and close) and reports nothing more; queued writes and
  // requests are answered with "the channel is closed".
  void release(ChannelCore& c);
  void signal_and_close(const std::shared_ptr<ChannelCore>& c, std::string signal, std::chrono::milliseconds grace,
                        std::function<void()> done);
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
  bool others_hold_places(const ChannelCore& c, std::chrono::steady_clock::time_point now) const;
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

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud);
  static void on_eof(ssh_session, ssh_channel, void* ud);
  // Delivers the byte withheld by on_data, raising the window to recv_window when it is
  // unset or half used (one window adjustment per half window, as OpenSSH does).
  static void pull_withheld(ChannelCore& c);
  static void on_close(ssh_session, ssh_channel, void* ud);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* ud);
  static void on_exit_signal(ssh_session, ssh_channel, const char* sig, int, const char* msg, const char*, void* ud);
  static int on_wake(socket_t fd, int, void*);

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

}  // namespace vemro::ssh
