// The router's handlers of the remote-session, remote-terminal and remote-command commands.
// All are asynchronous: they read their arguments on a pool thread, post the work to the
// session's connection and answer from there, so no pool thread waits on the network.
#pragma once

#include <memory>

#include "command/context.hpp"

namespace vemro::ssh::commands {

void ssh_connect(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);
void ssh_submit_otp(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);
void ssh_install_pubkey(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);
void ssh_pty_open(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);
void ssh_pty_write(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);
void ssh_pty_resize(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);
void ssh_pty_close(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);
void ssh_exec(const app::Args& args, app::CommandContext& ctx, std::shared_ptr<app::Resolver> res);

}  // namespace vemro::ssh::commands
