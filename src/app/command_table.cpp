// The command table. Each subsystem adds its rows in its own section below, in the order the
// commands are listed for the page; a test checks the final table against the full list.
#include "app/router.hpp"
#include "ssh/commands.hpp"

namespace vemro::app {

namespace {

const CommandEntry kCommands[] = {
    // ---- shell
    {"get_opened_files", Mode::Sync, [](const Args&, CommandContext& ctx) { return get_opened_files(ctx); }},

    // ---- project database: files, projects and folders, workflows

    // ---- workflow runs

    // ---- results and structures

    // ---- local files

    // ---- remote sessions and keys
    {"ssh_connect", Mode::Async, nullptr, &ssh::commands::ssh_connect},
    {"ssh_submit_otp", Mode::Async, nullptr, &ssh::commands::ssh_submit_otp},
    {"ssh_install_pubkey", Mode::Async, nullptr, &ssh::commands::ssh_install_pubkey},

    // ---- local terminals

    // ---- remote terminals and commands
    {"ssh_pty_open", Mode::Async, nullptr, &ssh::commands::ssh_pty_open},
    {"ssh_pty_write", Mode::Async, nullptr, &ssh::commands::ssh_pty_write},
    {"ssh_pty_resize", Mode::Async, nullptr, &ssh::commands::ssh_pty_resize},
    {"ssh_pty_close", Mode::Async, nullptr, &ssh::commands::ssh_pty_close},
    {"ssh_exec", Mode::Async, nullptr, &ssh::commands::ssh_exec},

    // ---- SFTP
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vemro::app
