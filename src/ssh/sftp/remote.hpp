// SFTP sessions on an SSH session: each command opens its own channel with the "sftp"
// subsystem, runs one SFTP client over it and lets both go when it returns.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ssh/sftp/client.hpp"

namespace vemro::ssh {
class SshSession;
}

namespace vemro::ssh::sftp {

// Opens a session channel in turn under the session's handle lock (released as soon as the
// opening is over, and while a refused open waits for a place: until the connection's channel
// wait after `called_at`, the start of the command, or now when unset), asks for the "sftp"
// subsystem without waiting for the answer, and starts the client.
// Errors: "channel_open_session failed: {}", "request_subsystem(sftp) failed: {}",
// "SFTP init failed: {}". Blocks the calling thread; never call it on a connection's worker.
Result<std::unique_ptr<SftpClient>, std::string> open_sftp(
    SshSession& session, ClientOptions options = {},
    std::optional<std::chrono::steady_clock::time_point> called_at = std::nullopt);

// "~" and "~/..." become paths under the folder the server starts in (one FXP_REALPATH of
// "."); every other path, and every path when that lookup fails, comes back unchanged.
std::string expand_tilde(SftpClient& client, std::string_view path);

}  // namespace vemro::ssh::sftp
