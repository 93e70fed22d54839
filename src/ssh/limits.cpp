#include "ssh/limits.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vemro::ssh {

uint64_t limit_from_text(const char* text, uint64_t fallback) {
  if (!text || !*text) return fallback;
  uint64_t v = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || at != end || v == 0) return fallback;
  return v;
}

uint64_t exec_output_limit() { return limit_from_text(std::getenv(kExecOutputLimitSetting), kDefaultExecOutputLimit); }

uint64_t sftp_read_limit() { return limit_from_text(std::getenv(kSftpReadLimitSetting), kDefaultSftpReadLimit); }

uint64_t held_output_limit() { return limit_from_text(std::getenv(kHeldOutputLimitSetting), kDefaultHeldOutputLimit); }

std::chrono::milliseconds install_timeout() {
  // Bounded so that the deadline it gives is always representable.
  constexpr uint64_t kLongest = uint64_t(1) << 40;
  const uint64_t ms = limit_from_text(std::getenv(kInstallTimeoutSetting), kDefaultInstallTimeoutMs);
  return std::chrono::milliseconds(ms < kLongest ? ms : kLongest);
}

std::string exec_output_limit_text(uint64_t limit) {
  return "SSH command output passed the limit of " + std::to_string(limit) + " bytes (" + kExecOutputLimitSetting +
         "), so the command was ended";
}

std::string held_output_limit_text(uint64_t limit) {
  return "the output of the remote commands and file reads running now would pass the limit of " +
         std::to_string(limit) + " bytes they may hold together (" + kHeldOutputLimitSetting + ")";
}

std::string command_line_too_long_text(uint64_t bytes) {
  return "the command line is " + std::to_string(bytes) + " bytes, more than the " +
         std::to_string(kMaxCommandLineBytes) + " bytes one SSH request may carry";
}

}  // namespace vemro::ssh
