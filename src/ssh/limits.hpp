// The bounds on what a server's answers may make this process hold: the output of one remote
// command and the bytes of one remote file read. Each is a setting read from the environment
// at every call, in whole bytes; unset, empty, zero or not a whole number gives the default.
#pragma once

#include <cstdint>
#include <string>

namespace vemro::ssh {

inline constexpr const char* kExecOutputLimitSetting = "VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES";
inline constexpr uint64_t kDefaultExecOutputLimit = uint64_t(256) << 20;
inline constexpr const char* kSftpReadLimitSetting = "VEMRO_SFTP_READ_MAX_BYTES";
// A file's bytes; the reply of `sftp_read_bytes` writes each as a number, about 3.6 characters a
// byte of binary data, so a file at this bound answers with some 460 MB of text.
inline constexpr uint64_t kDefaultSftpReadLimit = uint64_t(128) << 20;

// The number of bytes `text` gives, or `fallback`.
uint64_t limit_from_text(const char* text, uint64_t fallback);

uint64_t exec_output_limit();
uint64_t sftp_read_limit();

// "SSH command output passed the limit of {} bytes (VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES), so the
// command was ended"
std::string exec_output_limit_text(uint64_t limit);

}  // namespace vemro::ssh
