// The command table. Each subsystem adds its rows in its own section below, in the order the
// commands are listed for the page; a test checks the final table against the full list.
#include "app/router.hpp"
#include "ssh/commands.hpp"
#include "ssh/key_store.hpp"
#include "ssh/keygen.hpp"
#include "ssh/sftp/commands.hpp"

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
    {"ssh_keygen", Mode::Async, ssh::ssh_keygen_command},
    {"ssh_key_store", Mode::Async, nullptr, ssh::ssh_key_store_command},
    {"ssh_key_load", Mode::Async, nullptr, ssh::ssh_key_load_command},

    // ---- local terminals

    // ---- remote terminals and commands

    // ---- SFTP
    {"sftp_list", Mode::Async, nullptr, ssh::sftp::sftp_list},
    {"sftp_stat", Mode::Async, nullptr, ssh::sftp::sftp_stat},
    {"sftp_read", Mode::Async, nullptr, ssh::sftp::sftp_read},
    {"sftp_read_bytes", Mode::Async, nullptr, ssh::sftp::sftp_read_bytes},
    {"sftp_write", Mode::Async, nullptr, ssh::sftp::sftp_write},
    {"sftp_mkdir", Mode::Async, nullptr, ssh::sftp::sftp_mkdir},
    {"sftp_remove", Mode::Async, nullptr, ssh::sftp::sftp_remove},
    {"sftp_rename", Mode::Async, nullptr, ssh::sftp::sftp_rename},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vemro::app
