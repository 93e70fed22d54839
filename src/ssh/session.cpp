/*
 * Keeps the registry of sessions and pending authentications and each session's table of open
 * terminals. SshState gives every entry a fresh uuid_v4 id, and each map, like the transport
 * options, sits behind its own mutex. resolve_session adds the alive check on top of the plain get
 * lookup, so a session that is still registered but dead gives its own text.
 */
#include "ssh/session.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "ssh/ssh_state.hpp"

namespace vemro::ssh {

std::string no_such_session_text(std::string_view id) { return "No such SSH session: " + text::short_text(id); }
std::string session_not_alive_text(std::string_view id) {
  return "SSH session " + text::short_text(id) + " is no longer alive";
}

SshSession::SshSession(std::shared_ptr<Connection> h, std::string host_, std::string user,
                       std::shared_ptr<Connection> jump, int64_t created)
    : host(std::move(host_)),
      username(std::move(user)),
      handle(std::move(h)),
      created_at_ms(created),
      jump_handle(std::move(jump)) {}

std::shared_ptr<SshSession> SshSession::new_inner(std::shared_ptr<Connection> handle, std::string host,
                                                  std::string username, std::shared_ptr<Connection> jump_handle) {
  return std::make_shared<SshSession>(std::move(handle), std::move(host), std::move(username),
                                      std::move(jump_handle), unix_millis_now());
}

// Assigning through operator[] replaces any terminal already stored under the same channel id.
void SshSession::insert_pty(const std::string& channel_id, PtyHandle pty) {
  std::lock_guard<std::mutex> g(ptys_m_);
  ptys_[channel_id] = std::move(pty);
}

// Only the writer is handed out, as a shared pointer that stays usable after the lock is released;
// an unknown id gives null.
std::shared_ptr<RemoteChannel> SshSession::get_pty_write(const std::string& channel_id) {
  std::lock_guard<std::mutex> g(ptys_m_);
  auto it = ptys_.find(channel_id);
  return it == ptys_.end() ? nullptr : it->second.writer;
}

// The handle is moved out before it is erased, so the caller gets both the writer and reader_task;
// a second removal of the same id finds nothing and gives nullopt.
std::optional<PtyHandle> SshSession::remove_pty(const std::string& channel_id) {
  std::lock_guard<std::mutex> g(ptys_m_);
  auto it = ptys_.find(channel_id);
  if (it == ptys_.end()) return std::nullopt;
  PtyHandle p = std::move(it->second);
  ptys_.erase(it);
  return p;
}

Result<std::shared_ptr<SshSession>, std::string> resolve_session(SshState& state, const std::string& id) {
  auto s = state.get(id);
  if (!s) return Err(no_such_session_text(id));
  // A registered session whose alive flag has been cleared is refused with a text distinct from
  // the one for a missing id.
  if (!s->alive.load()) return Err(session_not_alive_text(id));
  return s;
}

// ---------------------------------------------------------------- SshState

std::string SshState::insert(std::shared_ptr<SshSession> session) {
  // The id is made before the lock is taken, so the critical section holds only the map insertion;
  // a repeated id would replace the earlier entry.
  std::string id = uuid_v4();
  std::lock_guard<std::mutex> g(sessions_m_);
  sessions_[id] = std::move(session);
  return id;
}

std::string SshState::insert_pending(PendingAuth pending) {
  std::string id = uuid_v4();
  std::lock_guard<std::mutex> g(pending_m_);
  pending_[id] = std::move(pending);
  return id;
}

std::shared_ptr<SshSession> SshState::get(const std::string& id) {
  std::lock_guard<std::mutex> g(sessions_m_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::optional<PendingAuth> SshState::take_pending(const std::string& id) {
  // Finding, moving and erasing happen under one lock, so of two callers taking the same id only
  // one gets the entry.
  std::optional<PendingAuth> out;
  {
    std::lock_guard<std::mutex> g(pending_m_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    out = std::move(it->second);
    pending_.erase(it);
  }
  return out;
}

size_t SshState::session_count() const {
  std::lock_guard<std::mutex> g(sessions_m_);
  return sessions_.size();
}

size_t SshState::pending_count() const {
  std::lock_guard<std::mutex> g(pending_m_);
  return pending_.size();
}

TransportOptions SshState::transport_options() const {
  std::lock_guard<std::mutex> g(options_m_);
  // A copy is returned under options_m_, so a concurrent set_transport_options is never seen half
  // written.
  return options_;
}

void SshState::set_transport_options(TransportOptions o) {
  std::lock_guard<std::mutex> g(options_m_);
  options_ = o;
}

}  // namespace vemro::ssh
