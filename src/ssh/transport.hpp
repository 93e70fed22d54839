// The SSH transport: one worker thread per connection owns its libssh session and channels and
// runs its event loop. Everything else talks to a connection by posting jobs to that thread;
// callbacks given to the calls below run on it, in order, and must not block for long.
//
// Life of a connection: `Connection::start` makes the TCP connection (or takes a stream, for a
// target behind a jump host), runs the key exchange and the host-key check, and hands the
// connection to its callback. The login then runs on the worker thread in blocking mode (a
// keyboard-interactive login may wait there for answers across commands). After a successful
// login `enter_session_mode` switches the session to non-blocking mode: channels, keepalive and
// tunnels are served by the event loop from then on.
//
// Every libssh session is made with: no OpenSSH configuration files, known-hosts files set to
// /dev/null, a fixed host-key algorithm order (ed25519 first) so that the key offered does not
// depend on the user's OpenSSH files, RSA user keys signing with rsa-sha2-512, and libssh's own
// logging off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct ssh_session_struct;
typedef struct ssh_session_struct* ssh_session;

namespace vemro::ssh {

namespace detail {
class Worker;
struct ChannelCore;
}  // namespace detail

struct TransportOptions {
  // A keepalive request goes out after each interval without traffic from the server; the
  // connection is given up when `keepalive_max` of them in a row went unanswered.
  std::chrono::milliseconds keepalive_interval{30000};
  int keepalive_max = 3;
  // A session channel that the server refuses to open while other session channels of the
  // connection are open (a server allows only so many at once: OpenSSH's MaxSessions, 10 by
  // default) waits for one of them to end and is tried again, for at most this long.
  std::chrono::milliseconds channel_wait{30000};
};

// True when the transport of `s` is gone: libssh reported SSH_FATAL, or the session is no
// longer connected. The one test of "transport lost" (a refused channel or request is not).
// Worker thread only.
bool transport_lost(ssh_session s);

// How a channel's stream ended.
struct ChannelEnd {
  // The connection was lost (reset, closed, or given up by the keepalive) before the server
  // closed the channel: what arrived may be incomplete.
  bool transport_lost = false;
  std::string reason;  // with transport_lost: the SSH client's text, or the keepalive's
};

// What a channel reports, on its connection's worker thread, in arrival order. Any member may
// be empty. The handlers only hand bytes on: decoding and building results belongs elsewhere,
// so that the connection's other channels and its keepalive never wait for them.
struct ChannelEvents {
  std::function<void(std::string_view bytes)> on_data;    // channel data (standard output)
  std::function<void(std::string_view bytes)> on_stderr;  // extended data (standard error)
  std::function<void(uint32_t status)> on_exit_status;
  std::function<void(const std::string& signal, const std::string& message)> on_exit_signal;
  std::function<void()> on_eof;
  // The stream has ended: the server closed the channel (after all its data was reported), or
  // the transport was lost (`end.transport_lost`). Called at most once, last. Not called after
  // close() or after the last handle was dropped.
  std::function<void(const ChannelEnd& end)> on_end;
  // Asked before data is handed on. While it says true, the data (standard output and error
  // alike) stays with the transport, whose receive window then fills: the server stops sending
  // and the remote program waits in its write. RemoteChannel::resume_reading hands it on. The
  // end-of-file and the end of the stream wait for that data.
  std::function<bool()> paused;
};

struct ChannelOptions {
  // The receive window, in bytes (0: libssh's own, about 1.2 MB). Bulk transfers over links
  // with a long round trip need more: the server may send that much ahead of what was read.
  uint32_t receive_window = 0;
  // At most this many bytes of channel data sent and not yet acknowledged by the server's
  // window adjustments (0: as much as the window allows). For terminals: OpenSSH's sshd
  // answers each write it makes to a terminal whose echo is off with an SSH_MSG_IGNORE packet
  // as large as that write, and it writes all it holds at once. Given the whole 2 MiB window it
  // sends ignore packets beyond the 256 KiB packet limit, which libssh (like OpenSSH's own
  // client) refuses as "Packet len too high", losing the connection.
  uint32_t write_ahead = 0;
  // When the call that wants the channel was made (unset: when the open starts). A refused
  // open waits for a place until the connection's `channel_wait` after it, and its error says
  // how long it waited since.
  std::optional<std::chrono::steady_clock::time_point> called_at;
  // An end for the wait of a refused open earlier than that (a command's own deadline).
  std::optional<std::chrono::steady_clock::time_point> wait_until;
};

// The outcome of a channel request (exec, pty-req, shell, subsystem, window-change).
// Unanswered: the request had gone out and was waiting for the server's answer when the
// channel ended (the connection was lost, or the server closed the channel); `error` says why.
// Whether the answer beats a lost connection is a matter of timing, so a user that only sends
// its request treats this as sent and lets the channel's end (ChannelEnd) tell the loss.
// Failed: the request did not go out (the channel or the connection had ended first, or the
// transport failed while sending it).
struct RequestResult {
  enum Kind { Accepted, Denied, Unanswered, Failed } kind = Accepted;
  std::string error;  // the SSH client's text for Denied, Unanswered and Failed
  bool sent() const { return kind != Failed; }  // Denied: the server said no, but it was sent
};

using RequestDone = std::function<void(RequestResult)>;
using VoidDone = std::function<void(Result<void, std::string>)>;

// One open channel. A handle usable from any thread: each call is carried out on the worker
// thread, requests in the order made. Dropping the last handle frees the channel (a channel
// still open is closed).
class RemoteChannel {
 public:
  RemoteChannel(std::shared_ptr<detail::Worker> w, std::shared_ptr<detail::ChannelCore> c)
      : w_(std::move(w)), c_(std::move(c)) {}
  ~RemoteChannel();
  RemoteChannel(const RemoteChannel&) = delete;
  RemoteChannel& operator=(const RemoteChannel&) = delete;

  void request_exec(std::string command, RequestDone done);
  // pty-req with TERM, size in characters (pixels 0) and no terminal modes.
  void request_pty(std::string term, uint32_t cols, uint32_t rows, RequestDone done);
  void request_shell(RequestDone done);
  void request_subsystem(std::string name, RequestDone done);
  void window_change(uint32_t cols, uint32_t rows, RequestDone done);
  // Sends all bytes as channel data, waiting for window space as the protocol requires; `done`
  // runs once all are handed to the transport, or with the SSH client's error text ("the
  // channel is closed" when the channel ended or was closed first, "connection lost: ..." when
  // the transport was lost).
  void write(std::string bytes, VoidDone done);
  // The same for `head` followed by `body`; the body is sent from where it lies and must stay
  // there, unchanged, as long as `keep` lives (the channel holds `keep` until it is sent).
  void write(std::string head, std::string_view body, std::shared_ptr<const void> keep, VoidDone done);
  // End-of-file after the writes queued before it.
  void send_eof();
  // End-of-file and close; no event is reported afterwards. Writes still queued are answered
  // with "the channel is closed".
  void close();
  // Asks the server to deliver `signal` (a name without "SIG", e.g. "TERM") to the remote
  // process, after the requests queued before it, then closes the channel; `done` runs on the
  // worker thread once the close is handed to the transport. A request that the server has
  // not answered within `grace` does not hold the close back.
  void signal_and_close(std::string signal, std::chrono::milliseconds grace, std::function<void()> done);
  // Replaces the event handlers (an empty set stops the reporting).
  void set_events(ChannelEvents events);
  // Hands on the data held back while the events said `paused`, as long as they no longer do,
  // and lets the server send again. Any thread.
  void resume_reading();

 private:
  std::shared_ptr<detail::Worker> w_;
  std::shared_ptr<detail::ChannelCore> c_;
};

class HandleLockToken;
// The connection's handle lock, held while the token lives (copies share it).
using HandleLock = std::shared_ptr<HandleLockToken>;

// A place in the queue for the handle lock; cancel() gives it up if not yet granted.
class LockWait {
 public:
  virtual ~LockWait() = default;
  virtual void cancel() = 0;
};

// A channel opened in turn (Connection::open_session_channel_in_turn), with the handle lock
// that is still held for it.
struct LockedChannel {
  std::shared_ptr<RemoteChannel> channel;
  HandleLock lock;
};

class Connection {
 public:
  struct Params {
    std::string host;  // for the TCP connection (unless fd is given) and libssh's own records
    uint16_t port = 22;
    std::string username;
    int fd = -1;  // an already connected stream to use instead of TCP; owned from then on
    TransportOptions options;
    // Called once, after the key exchange and before any login, with the server's host-key
    // blob; false refuses the server.
    std::function<bool(std::string_view key_blob)> verify_host_key;
  };
  using Started = std::function<void(Result<std::shared_ptr<Connection>, std::string>)>;

  // Starts the worker thread, which connects and calls `started` on itself: with the
  // connection, or with the SSH client's error text.
  static void start(Params params, Started started);

  // Stops the worker: channels and tunnels end, the session is disconnected. Waits until the
  // worker thread has ended unless called on that thread itself.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `job` on the worker thread, with the libssh session (nullptr once the connection has
  // stopped). For the login steps, which use libssh's blocking calls before session mode.
  void post(std::function<void(ssh_session)> job);
  // The libssh session; only on the worker thread.
  ssh_session raw() const;
  bool on_worker_thread() const;

  // Switches to non-blocking mode with keepalive and channel service. Idempotent.
  void enter_session_mode();

  // True once the transport is lost (see transport_lost) or the keepalive gave up. Any thread.
  bool is_lost() const;

  // Waits in turn for the handle lock; `granted` runs on the worker thread with the lock.
  std::shared_ptr<LockWait> lock_handle(std::function<void(HandleLock)> granted);

  // Opens a session channel; `done` gets the channel, or the SSH client's error text. The
  // connection is marked lost when the failure was a lost transport (not for a refusal). A
  // refusal while other session channels of the connection are open (or one ended a moment
  // ago, its place not yet free on the server) is tried again whenever one of them ends, and
  // now and then, until `TransportOptions::channel_wait` after `options.called_at` (or
  // `options.wait_until`, when earlier) has passed; then `done` gets the refusal with the time
  // waited. A refusal with no other channel fails at once. Opens that wait do so side by side.
  void open_session_channel(ChannelEvents events,
                            std::function<void(Result<std::shared_ptr<RemoteChannel>, std::string>)> done,
                            ChannelOptions options = {});
  // A session channel opened as every user of a session opens one: under the handle lock, taken
  // in turn. `done` gets the channel with the lock still held (drop it when the channel no
  // longer needs it), or the error text. An open that the server refuses and that waits for a
  // place lets go of the lock for its wait, so that the calls queued behind it try and wait side
  // by side rather than one after another; once its channel is open it takes the lock again,
  // in turn, before `done` runs. cancel() gives up a wait for the lock.
  std::shared_ptr<LockWait> open_session_channel_in_turn(ChannelEvents events,
                                                        std::function<void(Result<LockedChannel, std::string>)> done,
                                                        ChannelOptions options = {});
  // Opens a direct-tcpip channel to host:port (originator 127.0.0.1 port 0) and bridges it to
  // one end of a socket pair; `done` gets the other end, which the caller owns.
  void open_tunnel(std::string host, uint16_t port, std::function<void(Result<int, std::string>)> done);

  // Runs `fn` on the worker thread at `when`, unless cancelled first (by the returned id).
  uint64_t add_timer(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  void cancel_timer(uint64_t id);

 private:
  friend class detail::Worker;
  explicit Connection(std::shared_ptr<detail::Worker> w) : w_(std::move(w)) {}
  std::shared_ptr<detail::Worker> w_;
};

}  // namespace vemro::ssh
