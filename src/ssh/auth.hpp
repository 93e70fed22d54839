// Logging in on a connected session: exactly the method the settings name, no fall-back and no
// retry. Runs on the connection's worker thread, in libssh's blocking mode.
#pragma once

#include <string>
#include <vector>

#include "ssh/records.hpp"
#include "ssh/transport.hpp"

namespace vemro::ssh {

struct AuthOutcome {
  enum Kind { Authenticated, Challenge, Failed } kind = Failed;
  std::string instructions;        // Challenge
  std::vector<OtpPrompt> prompts;  // Challenge
  std::string message;             // Failed
};

AuthOutcome authenticate(ssh_session s, const std::string& username, const AuthConfig& auth);

// Answers the open keyboard-interactive exchange. libssh sends exactly as many answers as the
// server asked for: missing ones go as empty texts, extra ones are dropped.
struct KbdintReply {
  enum Kind { Success, Rejected, Info, Lost, Error } kind = Error;
  std::string instructions;
  std::vector<OtpPrompt> prompts;
  std::string error;
};
KbdintReply answer_kbdint(ssh_session s, const std::vector<std::string>& responses);

}  // namespace vemro::ssh
