// Local terminals: a login shell on a pseudo-terminal per terminal id, its output pushed to the
// page as "pty-output" events ({"id", "data": base64 of one read of at most 8192 bytes}) and one
// "pty-exit" ({"id", "success": true}) when the output ends. Each terminal has one reader
// thread; writes and kills, which may block, run on threads of their own. The reader stops
// reading while the pages hold back more of its output than `PtyOptions::output_limit` allows,
// so a program that writes faster than the pages take waits in its write; a kill ends that
// wait at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/context.hpp"
#include "core/result.hpp"
#include "pty/pty_state.hpp"

namespace vemro::pty {

inline constexpr size_t kReadChunk = 8192;
// The one argument the shell gets: "-l" makes a login shell of every common shell (bash, dash,
// zsh, fish, ksh, tcsh), where "--login" is unknown to dash and ends it at once.
inline constexpr const char* kLoginArgument = "-l";

using Done = std::function<void(Result<void, std::string>)>;

// Opens a terminal of cols x rows (0 means 80 columns or 24 rows) running $SHELL (or
// "/bin/bash") with kLoginArgument in `cwd` when it names a folder, else in the home folder. `shell`
// is accepted and not used: the program is always the one $SHELL names.
Result<uint32_t, std::string> pty_spawn(PtyState& state, command::AppHandle& app, uint16_t cols, uint16_t rows,
                                        const std::optional<std::string>& cwd,
                                        const std::optional<std::string>& shell);

// Queues `data` for the terminal's input. `done` is called once: at once for an unknown id or
// when no writer thread can be started ("could not start the write: ..."; nothing was
// written), otherwise from the terminal's writer thread when the bytes are written or the
// write failed.
void pty_write(PtyState& state, uint32_t id, std::string data, Done done);

// Sets the window size as given (0 is passed on unchanged).
Result<void, std::string> pty_resize(PtyState& state, uint32_t id, uint16_t cols, uint16_t rows);

// Takes the terminal out of the registry and kills its shell on a thread of its own; `done` is
// called once, after the shell has ended (or at once for an unknown id).
void pty_kill(PtyState& state, uint32_t id, Done done);

// Base64 (standard alphabet, "=" padding) of bytes.
std::string base64_encode(const unsigned char* data, size_t n);

// Router rows.
command::CommandResult cmd_pty_spawn(const command::Args& a, command::CommandContext& c);
void cmd_pty_write(const command::Args& a, command::CommandContext& c, std::shared_ptr<command::Resolver> resolver);
command::CommandResult cmd_pty_resize(const command::Args& a, command::CommandContext& c);
void cmd_pty_kill(const command::Args& a, command::CommandContext& c, std::shared_ptr<command::Resolver> resolver);

}  // namespace vemro::pty
