// The registry of SSH sessions and of logins waiting for one-time codes.
// (Filled in by the remote-session code; construction cannot fail.)
#pragma once

namespace vemro::ssh {

class SshState {
 public:
  SshState() = default;
};

}  // namespace vemro::ssh
