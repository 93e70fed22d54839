// The command table. Each subsystem adds its rows in its own section below, in the order the
// commands are listed for the page; a test checks the final table against the full list.
#include "app/router.hpp"
#include "db/files.hpp"
#include "pty/pty.hpp"

namespace vemro::app {

namespace {

const CommandEntry kCommands[] = {
    // ---- shell
    {"get_opened_files", Mode::Sync, [](const Args&, CommandContext& ctx) { return get_opened_files(ctx); }},

    // ---- project database: files, projects and folders, workflows

    // ---- workflow runs

    // ---- results and structures

    // ---- local files
    {"db_browse_files", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::file_command_result(db::db_browse_files(a.opt_str("dir"))); }},
    {"db_browse_directory", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::file_command_result(db::db_browse_directory(a.opt_str("dir"))); }},
    {"db_read_file", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::file_command_result(db::db_read_file(a.str("path"))); }},
    {"db_write_file", Mode::Sync,
     [](const Args& a, CommandContext&) {
       std::string path = a.str("path");
       return db::file_command_result(db::db_write_file(path, a.str("content")));
     }},
    {"db_fs_mkdir", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::file_command_result(db::db_fs_mkdir(a.str("path"))); }},
    {"db_fs_copy", Mode::Sync,
     [](const Args& a, CommandContext&) {
       std::string source = a.str("source");
       return db::file_command_result(db::db_fs_copy(source, a.str("destination")));
     }},
    {"db_fs_move", Mode::Sync,
     [](const Args& a, CommandContext&) {
       std::string source = a.str("source");
       return db::file_command_result(db::db_fs_move(source, a.str("destination")));
     }},
    {"db_fs_rename", Mode::Sync,
     [](const Args& a, CommandContext&) {
       std::string old_path = a.str("oldPath");
       return db::file_command_result(db::db_fs_rename(old_path, a.str("newPath")));
     }},
    {"db_fs_delete", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::file_command_result(db::db_fs_delete(a.str("path"))); }},

    // ---- remote sessions and keys

    // ---- local terminals
    {"pty_spawn", Mode::Async, pty::cmd_pty_spawn},
    {"pty_write", Mode::Async, nullptr, pty::cmd_pty_write},
    {"pty_resize", Mode::Async, pty::cmd_pty_resize},
    {"pty_kill", Mode::Async, nullptr, pty::cmd_pty_kill},

    // ---- remote terminals and commands

    // ---- SFTP
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vemro::app
