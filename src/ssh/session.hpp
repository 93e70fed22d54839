// Sessions as the commands that work on them see them (remote terminals, remote commands,
// key installation, SFTP). A small, stable API:
//
// - Look a session up: `resolve_session(state, id)` gives the session, or the page's texts
//   "No such SSH session: {id}" / "SSH session {id} is no longer alive". `SshState::get` is the
//   plain lookup that does not consult `alive` (writing to, resizing and closing an open
//   remote terminal use it).
// - Open a channel under the session's handle lock:
//   `session->handle->open_session_channel_in_turn(events, done, options)` queues for the lock,
//   opens the channel under it and runs `done` on the connection's worker thread with the
//   channel and the lock, which is held while the `HandleLock` token (or a copy) lives; every
//   user drops it once the channel is open (terminals, SFTP, remote commands, key installation),
//   so that a long command holds up no other call of the session. An open refused for want of a
//   place waits without the lock, so that the calls behind it wait beside it; set
//   `options.called_at` to the command's start so that the wait ends at the same time after it
//   for every call. See transport.hpp for the
//   channel calls; every callback runs on the worker thread, must not block, and only hands
//   bytes on (decoding and results are built elsewhere).
//   A channel cut off by a lost connection ends with `ChannelEnd::transport_lost`: its users
//   report a failure ("connection lost: {reason}"), never a normal end.
// - "Transport lost" has one definition: `Connection::is_lost()` (any thread), which is set
//   once libssh reports SSH_FATAL, the session is no longer connected, or the keepalive gave up
//   (`transport_lost(ssh_session)` is the same test on the worker thread). A refused channel
//   open or request is not a lost transport. Only remote commands and key installation clear a
//   session's `alive`, and only when the transport is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"
#include "ssh/transport.hpp"

namespace vemro::ssh {

class SshState;

std::string no_such_session_text(std::string_view id);      // "No such SSH session: {}"
std::string session_not_alive_text(std::string_view id);    // "SSH session {} is no longer alive"

// One open remote terminal of a session.
struct PtyHandle {
  // The terminal's channel; writes and resizes go through it.
  std::shared_ptr<RemoteChannel> writer;
  // Stops forwarding the terminal's output (the channel itself stays open).
  std::function<void()> reader_task;
};

// One authenticated connection. Shared between the registry and the commands using it.
class SshSession {
 public:
  // `ptys` empty, `created_at_ms` now, `alive` true.
  static std::shared_ptr<SshSession> new_inner(std::shared_ptr<Connection> handle, std::string host,
                                               std::string username, std::shared_ptr<Connection> jump_handle);

  const std::string host;      // as the user wrote it (for a tunnelled session: the target)
  const std::string username;
  const std::shared_ptr<Connection> handle;
  const int64_t created_at_ms;
  // For a session reached through a jump host: the jump host's connection, kept so that the
  // tunnel lives exactly as long as the session.
  const std::shared_ptr<Connection> jump_handle;
  std::atomic<bool> alive{true};

  void insert_pty(const std::string& channel_id, PtyHandle pty);
  std::shared_ptr<RemoteChannel> get_pty_write(const std::string& channel_id);
  std::optional<PtyHandle> remove_pty(const std::string& channel_id);

  SshSession(std::shared_ptr<Connection> handle, std::string host, std::string username,
             std::shared_ptr<Connection> jump_handle, int64_t created_at_ms);

 private:
  std::mutex ptys_m_;
  std::unordered_map<std::string, PtyHandle> ptys_;
};

// The session under `id` whose `alive` flag is still set, or the text the command reports.
Result<std::shared_ptr<SshSession>, std::string> resolve_session(SshState& state, const std::string& id);

}  // namespace vemro::ssh
