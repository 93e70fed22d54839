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

std::string exec_output_limit_text(uint64_t limit) {
  return "SSH command output passed the limit of " + std::to_string(limit) + " bytes (" + kExecOutputLimitSetting +
         "), so the command was ended";
}

}  // namespace vemro::ssh
