// The router's handlers of the remote-session, remote-terminal and remote-command commands.
// All are asynchronous: they read their arguments on a pool thread, post the work to the
// session's connection and answer from there, so no pool thread waits on the network.
#pragma once

#include <cstdint>
#include <memory>

#include "command/context.hpp"

namespace vemro::ssh::commands {

// The most terminal input sent ahead of the server's window adjustments (bytes).
inline constexpr uint32_t kTerminalWriteAhead = 192u << 10;

void ssh_connect(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void ssh_submit_otp(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void ssh_install_pubkey(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void ssh_pty_open(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void ssh_pty_write(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void ssh_pty_resize(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void ssh_pty_close(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);
void ssh_exec(const command::Args& args, command::CommandContext& ctx, std::shared_ptr<command::Resolver> res);

}  // namespace vemro::ssh::commands
