/*
 * Carries out Connection's and RemoteChannel's calls by posting jobs to the connection's worker
 * thread, where the libssh work is done by Worker methods. Each call copies the worker pointer,
 * and for a channel its core, into the job, so both outlive the handle that posted it. A channel
 * open builds a ChannelCore with its events, options and an on_open callback that the worker calls
 * with the open's result. when_open turns that result into a call to the caller's `done` or into a
 * next step. Jobs posted from one thread run in the order posted, so requests and writes reach the
 * worker in call order.
 */
#include "ssh/transport.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "core/text.hpp"
#include "ssh/transport_worker.hpp"

namespace vemro::ssh {

// ---------------------------------------------------------------- Connection

namespace {

// The open-callback of a channel: `then` runs with the opened channel; a failure (or a channel
// already gone) goes to `done` with its text.
template <class Done, class Then>
std::function<void(Result<void, std::string>)> when_open(const std::shared_ptr<detail::ChannelCore>& c, Done done,
                                                         Then then) {
  // The callback is stored in the core's own on_open, so it holds the core only weakly; a strong
  // capture would make the core keep itself alive. If the core is gone when the result comes,
  // `done` gets "the channel is closed" even though the open succeeded.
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

// Opens a session channel on the worker thread; `on_wait` runs if a refused open starts
// waiting for a place.
void open_session(const std::shared_ptr<detail::Worker>& w, ChannelEvents events, const ChannelOptions& options,
                  std::function<void()> on_wait,
                  std::function<void(Result<std::shared_ptr<RemoteChannel>, std::string>)> done) {
  // Runs on the worker thread, because it is only called from posted jobs. The channel handle is
  // made only once the open succeeds, and `done` gets it on the worker thread.
  auto c = std::make_shared<detail::ChannelCore>();
  c->ev = std::move(events);
  c->recv_window = options.receive_window;
  c->write_ahead = options.write_ahead;
  c->on_wait = std::move(on_wait);
  c->on_open = when_open(c, done, [w, done](const std::shared_ptr<detail::ChannelCore>& core) {
    done(std::make_shared<RemoteChannel>(w, core));
  });
  // An empty ChannelOptions here means the defaults: libssh's receive window and no write-ahead
  // limit.
  w->open_channel(c, options);
}

}  // namespace

// The new worker is kept alive by its own thread (start_thread captures shared_from_this), so
// nothing needs to hold it here; `started` gets the Connection later.
void Connection::start(Params params, Started started) {
  std::make_shared<detail::Worker>(std::move(params))->start_thread(std::move(started));
}

// On the worker thread itself, a join would wait for the very thread making the call. There it
// only asks for a stop, and the loop returns after the current job.
Connection::~Connection() {
  w_->request_stop();
  if (!w_->on_thread()) w_->join();
}

// The worker is copied into the job so that it outlives this Connection while the job waits in the
// queue.
void Connection::post(std::function<void(ssh_session)> job) {
  auto w = w_;
  w_->post([w, job = std::move(job)] { job(w->session()); });
}

ssh_session Connection::raw() const { return w_->session(); }
bool Connection::on_worker_thread() const { return w_->on_thread(); }
bool Connection::is_lost() const { return w_->lost(); }

// On the worker thread, for example inside a login job, the switch is made at once. Code that runs
// after it in the same job then already sees session mode.
void Connection::enter_session_mode() {
  if (w_->on_thread()) {
    w_->enter_session_mode();
    return;
  }
  auto w = w_;
  w_->post([w] { w->enter_session_mode(); });
}

void Connection::open_session_channel(
    ChannelEvents events, std::function<void(Result<std::shared_ptr<RemoteChannel>, std::string>)> done,
    ChannelOptions options) {
  auto w = w_;
  w_->post([w, events = std::move(events), done = std::move(done), options]() mutable {
    open_session(w, std::move(events), options, nullptr, std::move(done));
  });
}

// The flow goes like this. The job queues for the handle lock, and once the lock is granted the
// channel is opened with `let_go` as its on_wait. If the open never waited, `done` gets the lock
// it already holds. If it waited, the lock was given up, so it is asked for again in turn before
// `done` runs. Each new wait is handed to `turns`, so cancel() always reaches the current one.
std::shared_ptr<LockWait> Connection::open_session_channel_in_turn(
    ChannelEvents events, std::function<void(Result<LockedChannel, std::string>)> done, ChannelOptions options) {
  // The current wait for the lock: first the turn to open, then (after a wait for a place) the
  // turn to use the channel.
  auto turns = std::make_shared<detail::ForwardedWait>();
  auto w = w_;
  w_->post([w, turns, events = std::move(events), done = std::move(done), options]() mutable {
    turns->waiting(w->lock_handle([w, turns, events = std::move(events), done, options](HandleLock lock) mutable {
      // This is shared, so that `let_go` and the open's callback both act on the same lock.
      auto held = std::make_shared<HandleLock>(std::move(lock));
      // Waiting for a place, the open holds no lock: the calls behind it take their turns.
      auto let_go = [held] { held->reset(); };
      open_session(w, std::move(events), options, let_go,
                   [w, turns, held, done](Result<std::shared_ptr<RemoteChannel>, std::string> r) {
                     if (!r.ok()) {
                       // The lock is given up on failure, so a failed open does not keep the calls
                       // behind it waiting.
                       held->reset();
                       done(Err(std::move(r).error()));
                       return;
                     }
                     auto ch = std::move(r).value();
                     // A lock that is still set means on_wait never ran: the open was not refused,
                     // so the turn taken first is still held.
                     if (*held) {
                       done(LockedChannel{std::move(ch), std::move(*held)});
                       return;
                     }
                     turns->waiting(w->lock_handle(
                         [ch, done](HandleLock again) { done(LockedChannel{ch, std::move(again)}); }));
                   });
    }));
  });
  // This is returned before the posted job has run, which is why `turns` forwards to a wait that
  // is only set later.
  return turns;
}

// Once the direct-tcpip channel is open, one end of a socket pair is bridged to it with two libssh
// connectors. One carries channel data to the socket and the other carries socket data to the
// channel. The other end goes to the caller.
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
        // The error text is taken before release() runs, which could change errno.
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
    w->open_channel(c, {});
  });
}

// The id comes from an atomic counter on the calling thread, so cancel_timer can be called right
// away. Its job is posted after the add job and so runs after it.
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
  // The job runs after this object is gone, so it uses its own copies. A channel already released,
  // or one set to close once its queued requests finish, is left as it is.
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

// Only a head is sent here: the body is empty and nothing needs keeping.
void RemoteChannel::write(std::string bytes, VoidDone done) {
  write(std::move(bytes), {}, nullptr, std::move(done));
}

void RemoteChannel::write(std::string head, std::string_view body, std::shared_ptr<const void> keep, VoidDone done) {
  auto w = w_;
  auto c = c_;
  // `body` is only a view, and `keep` holds its storage until the worker has sent it.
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
  // Only the core is needed. A channel already released keeps its old handlers, so nothing is
  // reported after the release.
  w_->post([c, events = std::move(events)]() mutable {
    if (!c->released) c->ev = std::move(events);
  });
}

}  // namespace vemro::ssh
