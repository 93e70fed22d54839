// The registry of SSH sessions and of logins waiting for one-time codes, keyed by UUID text.
// Sessions are never removed (there is no disconnect); a pending login leaves only when its
// answers are submitted. Each map has its own lock, held only for the map operation itself.
// Construction cannot fail.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ssh/records.hpp"
#include "ssh/session.hpp"
#include "ssh/transport.hpp"

namespace vemro::ssh {

// What a successful answer to a pending login leads to.
struct DirectStage {};
struct JumpHostStage {
  JumpConfig target;  // the final machine, reached once the jump host accepts
  std::string pins_path;
  TransportOptions config;
};
struct TunnelledTargetStage {
  std::shared_ptr<Connection> jump_handle;
};
using PendingStage = std::variant<DirectStage, JumpHostStage, TunnelledTargetStage>;

// One keyboard-interactive login in progress; dropping it closes its connection.
struct PendingAuth {
  std::string host;  // the machine that asked (for a jump-host stage: the jump host)
  std::string username;
  PendingStage stage;
  std::shared_ptr<Connection> handle;
};

class SshState {
 public:
  SshState() = default;
  SshState(const SshState&) = delete;
  SshState& operator=(const SshState&) = delete;

  std::string insert(std::shared_ptr<SshSession> session);
  std::string insert_pending(PendingAuth pending);
  // The session, whatever its `alive` flag; nullptr when the id is unknown.
  std::shared_ptr<SshSession> get(const std::string& id);
  // Removes and returns the pending login; each id can be taken once.
  std::optional<PendingAuth> take_pending(const std::string& id);

  // How many sessions and pending logins are registered (for tests and diagnostics).
  size_t session_count() const;
  size_t pending_count() const;

  // Keepalive settings of new connections (tests shorten them).
  TransportOptions transport_options() const;
  void set_transport_options(TransportOptions o);

 private:
  mutable std::mutex sessions_m_;
  std::unordered_map<std::string, std::shared_ptr<SshSession>> sessions_;
  mutable std::mutex pending_m_;
  std::unordered_map<std::string, PendingAuth> pending_;
  mutable std::mutex options_m_;
  TransportOptions options_;
};

}  // namespace vemro::ssh
