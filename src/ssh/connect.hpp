// Opening remote sessions: `ssh_connect` (directly or through one jump host),
// `proceed_to_target` (the tunnel through an authenticated jump host and the login on the
// target), and `ssh_submit_otp` (answers to a pending keyboard-interactive login). Each ends in
// one ConnectResult, handed to `done` on a connection's worker thread; nothing here waits on the
// calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ssh/records.hpp"
#include "ssh/ssh_state.hpp"

namespace vemro::ssh {

using ConnectDone = std::function<void(ConnectResult)>;

// The text for a pending login whose server closed the connection (239 bytes).
extern const char* const kOtpExpiredText;

void ssh_connect(SshState& state, ConnectConfig config, std::string pins_path, ConnectDone done);

void proceed_to_target(SshState& state, JumpConfig target, std::string pins_path, std::shared_ptr<Connection> jump,
                       TransportOptions config, ConnectDone done);

void ssh_submit_otp(SshState& state, OtpSubmission submission, ConnectDone done);

}  // namespace vemro::ssh
