// The command table. Each subsystem adds its rows in its own section below, in the order the
// commands are listed for the page; a test checks the final table against the full list.
#include "app/router.hpp"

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

    // ---- local terminals

    // ---- remote terminals and commands

    // ---- SFTP
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vemro::app
