// The bounds on what a server's answers may make this process hold: the output of one remote
// command, the bytes of one remote file read, and what all running calls hold together. Each
// is a setting read from the environment at every call, in whole bytes; unset, empty, zero or
// not a whole number gives the default. Also the longest command line one SSH request carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vemro::ssh {

inline constexpr const char* kExecOutputLimitSetting = "VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES";
inline constexpr uint64_t kDefaultExecOutputLimit = uint64_t(256) << 20;
inline constexpr const char* kSftpReadLimitSetting = "VEMRO_SFTP_READ_MAX_BYTES";
// A file's bytes; the reply of `sftp_read_bytes` writes each as a number, about 3.6 characters a
// byte of binary data, so a file at this bound answers with some 460 MB of text.
inline constexpr uint64_t kDefaultSftpReadLimit = uint64_t(128) << 20;
// What the replies being gathered by all running remote commands, key installations and whole
// remote file reads hold together: room for a few calls at their own bounds at once.
inline constexpr const char* kHeldOutputLimitSetting = "VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES";
inline constexpr uint64_t kDefaultHeldOutputLimit = uint64_t(1) << 30;
// How long a key installation may take, in milliseconds, as long as a remote command's default
// time-out: a login profile that waits, or an authorized_keys that is a FIFO, never holds it for
// ever.
inline constexpr const char* kInstallTimeoutSetting = "VEMRO_SSH_INSTALL_TIMEOUT_MS";
inline constexpr uint64_t kDefaultInstallTimeoutMs = 30000;
// The longest command line sent in one exec request. OpenSSH's sshd drops the whole connection
// on a packet longer than 256 KiB ("Bad packet length"); the request's own fields, padding and
// MAC fit well within the rest.
inline constexpr uint64_t kMaxCommandLineBytes = 256000;

// The number of bytes `text` gives, or `fallback`.
uint64_t limit_from_text(const char* text, uint64_t fallback);

uint64_t exec_output_limit();
uint64_t sftp_read_limit();
uint64_t held_output_limit();
std::chrono::milliseconds install_timeout();

// "SSH command output passed the limit of {} bytes (VEMRO_SSH_EXEC_MAX_OUTPUT_BYTES), so the
// command was ended"
std::string exec_output_limit_text(uint64_t limit);
// "the output of the remote commands and file reads running now would pass the limit of {}
// bytes they may hold together (VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES)"
std::string held_output_limit_text(uint64_t limit);
// "the command line is {} bytes, more than the 256000 bytes one SSH request may carry"
std::string command_line_too_long_text(uint64_t bytes);

}  // namespace vemro::ssh
