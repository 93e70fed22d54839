// The command table. Each subsystem adds its rows in its own section below, in the order the
// commands are listed for the page; a test checks the final table against the full list.
#include "app/router.hpp"
#include "db/files.hpp"
#include "db/mod.hpp"
#include "db/projects.hpp"
#include "db/results.hpp"
#include "db/util_command.hpp"
#include "db/workflow.hpp"
#include "pty/pty.hpp"
#include "ssh/commands.hpp"
#include "ssh/key_store.hpp"
#include "ssh/keygen.hpp"
#include "ssh/sftp/commands.hpp"
#include "workflow_engine/commands.hpp"

namespace vemro::app {

// Every row of the table speaks the handler contract; its names are used here unqualified.
using command::Args;
using command::CommandContext;
using command::CommandResult;
using command::JsonText;
using command::Mode;
using command::Resolver;

namespace {

// The arguments of the two container update commands, in their reading order.
db::ContainerUpdate container_update(const Args& a) {
  // Filled in the order the arguments are read, so the first bad argument in this order is the one
  // reported; db_update_project and db_update_workflow_folder both use this helper.
  db::ContainerUpdate u;
  // take_str moves the id text out of the arguments instead of copying it; the router reads no
  // argument after the handler, so nothing sees the emptied value.
  u.id = a.take_str("id");
  u.name = a.opt_str("name");
  u.description = a.opt_str("description");
  u.parent_id = a.opt_str("parentId");
  // An absent unsetParent reads as false; e.g. {"id":"p1","name":"x"} gives name "x", parent_id
  // nullopt and unset_parent false.
  u.unset_parent = a.opt_bool("unsetParent").value_or(false);
  return u;
}

// Each row gives the command name, its mode and either a handler returning a CommandResult or,
// when the handler is nullptr, a deferred function that settles the Resolver itself; an optional
// last field names an argument the host may keep as text. The router scans the rows in order and
// runs the first row whose name matches, Sync rows on the calling thread and Async rows on the
// app's thread pool.
const CommandEntry kCommands[] = {
    // ---- shell
    {"get_opened_files", Mode::Sync, [](const Args&, CommandContext& ctx) { return get_opened_files(ctx); }},

    // ---- project database: files, projects and folders, workflows
    {"db_new", Mode::Sync, [](const Args& a, CommandContext& c) { return db::respond(db::db_new(c.states.db(), a.str("path"))); }},
    {"db_open", Mode::Sync, [](const Args& a, CommandContext& c) { return db::respond(db::db_open(c.states.db(), a.str("path"))); }},
    {"db_save_as", Mode::Sync, [](const Args& a, CommandContext& c) { return db::respond(db::db_save_as(c.states.db(), a.str("path"))); }},
    {"db_get_current", Mode::Sync, [](const Args&, CommandContext& c) { return db::respond(db::db_get_current(c.states.db())); }},
    {"db_list_projects", Mode::Sync, [](const Args&, CommandContext& c) { return db::respond(db::db_list_projects(c.states.db())); }},
    {"db_get_project", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_get_project(c.states.db(), a.str("id"))); }},
    {"db_create_project", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // Required arguments go into locals before the call because C++ leaves the evaluation order
       // of call arguments unspecified; reading name first makes it the argument reported when
       // several are bad.
       const std::string& name = a.str("name");
       auto description = a.opt_str("description");
       auto parent = a.opt_str("parentId");
       return db::respond(db::db_create_project(c.states.db(), name, description, parent));
     }},
    {"db_update_project", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_update_project(c.states.db(), container_update(a))); }},
    {"db_delete_project", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_delete_project(c.states.db(), a.str("id"))); }},
    {"db_list_workflow_folders", Mode::Sync,
     [](const Args&, CommandContext& c) { return db::respond(db::db_list_workflow_folders(c.states.db())); }},
    {"db_get_workflow_folder", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_get_workflow_folder(c.states.db(), a.str("id"))); }},
    {"db_create_workflow_folder", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // Same shape as db_create_project: name is required, description and parentId are optional,
       // read in that order.
       const std::string& name = a.str("name");
       auto description = a.opt_str("description");
       auto parent = a.opt_str("parentId");
       return db::respond(db::db_create_workflow_folder(c.states.db(), name, description, parent));
     }},
    {"db_update_workflow_folder", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // Shares container_update with db_update_project, so both commands accept the same id,
       // name, description, parentId and unsetParent arguments.
       return db::respond(db::db_update_workflow_folder(c.states.db(), container_update(a)));
     }},
    {"db_delete_workflow_folder", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_delete_workflow_folder(c.states.db(), a.str("id"))); }},
    {"db_assign_workflow_to_folder", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // workflowId is read before folderId; both are required and passed on as references into
       // the arguments, which stay alive until the handler returns.
       const std::string& workflow = a.str("workflowId");
       const std::string& folder = a.str("folderId");
       return db::respond(db::db_assign_workflow_to_folder(c.states.db(), workflow, folder));
     }},
    {"db_assign_workflow_to_project", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       const std::string& workflow = a.str("workflowId");
       const std::string& project = a.str("projectId");
       return db::respond(db::db_assign_workflow_to_project(c.states.db(), workflow, project));
     }},
    {"db_unassign_workflow_from_folder", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // Unassigning needs only the workflow id, not the folder's.
       return db::respond(db::db_unassign_workflow_from_folder(c.states.db(), a.str("workflowId")));
     }},
    {"db_list_workflows", Mode::Sync, [](const Args&, CommandContext& c) { return db::respond_json_text(db::db_list_workflows_json(c.states.db())); }},
    {"db_create_workflow", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // graphJson is taken as a plain string and handed on unparsed; templateId is optional.
       const std::string& name = a.str("name");
       const std::string& graph = a.str("graphJson");
       auto description = a.opt_str("description");
       auto template_id = a.opt_str("templateId");
       return db::respond(db::db_create_workflow(c.states.db(), name, graph, description, template_id));
     }},
    {"db_get_workflow_detail", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_get_workflow_detail(c.states.db(), a.str("id"))); }},
    {"db_update_workflow", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // Only id is required; each optional field left absent stays nullopt in the update.
       db::WorkflowUpdate u;
       u.id = a.take_str("id");
       u.name = a.opt_str("name");
       u.description = a.opt_str("description");
       u.graph_json = a.opt_str("graphJson");
       u.status = a.opt_str("status");
       u.metadata = a.opt_str("metadata");
       return db::respond(db::db_update_workflow(c.states.db(), u));
     }},
    {"db_delete_workflow", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_delete_workflow(c.states.db(), a.str("id"))); }},
    {"db_list_steps", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_list_steps(c.states.db(), a.str("workflowId"))); }},
    {"db_get_run_status", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_get_run_status(c.states.db(), a.str("workflowId"))); }},
    {"db_get_enriched_results", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // Keyed by projectId, whereas db_query_results below takes a workflowId.
       return db::respond(db::db_get_enriched_results(c.states.db(), a.str("projectId")));
     }},

    // ---- workflow runs
    {"db_run_workflow", Mode::Async,
     [](const Args& a, CommandContext& c) {
       // As an Async row this runs on a pool thread posted by the router, reading the same
       // process-long context the Sync rows use.
       const std::string& workflow = a.str("workflowId");
       const std::string& config = a.str("configJson");
       return db::respond(workflow_engine::db_run_workflow(c.app, c.states.db(), c.states.engine(), workflow, config));
     }},
    {"db_resume_workflow", Mode::Async,
     [](const Args& a, CommandContext& c) {
       const std::string& workflow = a.str("workflowId");
       const std::string& config = a.str("configJson");
       return db::respond(
           workflow_engine::db_resume_workflow(c.app, c.states.db(), c.states.engine(), workflow, config));
     }},
    {"db_pause_workflow", Mode::Async,
     [](const Args& a, CommandContext& c) {
       // Pausing touches only the engine state, not the project database.
       return db::respond(workflow_engine::db_pause_workflow(c.states.engine(), a.str("workflowId")));
     }},

    // ---- results and structures
    {"db_query_results", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_query_results(c.states.db(), a.str("workflowId"))); }},
    // The reply goes out in pieces as it is written, where the host can pass them on so.
    {"db_get_result_structure", Mode::Sync, nullptr,
     [](const Args& a, CommandContext& c, std::shared_ptr<Resolver> r) {
       // Deferred handler: a failure to open rejects at once; otherwise the reply's size estimate
       // goes to resolve_written along with a writer that writes the structure into the given
       // sink.
       auto reply = db::open_result_structure(c.states.db(), a.i64("rowId"));
       if (!reply.ok()) return r->reject(std::move(reply).error());
       r->resolve_written(reply->estimate(), [&](const TextSink& sink) { reply->write(sink); });
     }},
    {"db_save_structure", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // The structure is read where it is: as the text the host kept, or as the value, uncopied.
       const std::optional<std::string_view> text = a.json_text("structure");
       // When the host kept the text, structure stays nullptr and only the text branch below runs;
       // otherwise json_ref binds to the parsed value without a copy. E.g. a kept text goes to
       // db_save_structure_text.
       const Json* structure = text ? nullptr : &a.json_ref("structure");
       const std::string& name = a.str("name");
       auto project = a.opt_str("projectId");
       return db::respond(text ? db::db_save_structure_text(c.states.db(), *text, name, project)
                               : db::db_save_structure(c.states.db(), *structure, name, project));
     },
     nullptr, "structure"},
    {"db_move_or_copy_result", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // rowId is read as a 64-bit integer before projectId, which fixes which bad argument is
       // reported first.
       auto row = a.i64("rowId");
       const std::string& project = a.str("projectId");
       return db::respond(db::db_move_or_copy_result(c.states.db(), row, project));
     }},
    {"db_update_result_label", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       auto row = a.i64("rowId");
       const std::string& label = a.str("label");
       return db::respond(db::db_update_result_label(c.states.db(), row, label));
     }},
    {"db_delete_result", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_delete_result(c.states.db(), a.i64("rowId"))); }},
    // The refusals read their arguments as the router would (a missing one is named), without
    // copying the structure.
    {"db_serialize_structure", Mode::Sync,
     [](const Args& a, CommandContext&) -> CommandResult {
       // json_ref is called only for its check when no text was kept, so a request lacking
       // structure fails on that argument first; a request with every argument always gets
       // kSerializeRefusal.
       if (!a.json_text("structure")) (void)a.json_ref("structure");
       (void)a.opt_str("format");
       return Err(std::string(db::kSerializeRefusal));
     },
     nullptr, "structure"},
    {"db_export_structure", Mode::Sync,
     [](const Args& a, CommandContext&) -> CommandResult {
       // Same checks as db_serialize_structure plus the required path, then always kExportRefusal.
       if (!a.json_text("structure")) (void)a.json_ref("structure");
       (void)a.str("path");
       (void)a.opt_str("format");
       return Err(std::string(db::kExportRefusal));
     },
     nullptr, "structure"},

    // ---- local files
    {"db_browse_files", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::respond(db::db_browse_files(a.opt_str("dir"))); }},
    {"db_browse_directory", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::respond(db::db_browse_directory(a.opt_str("dir"))); }},
    // Read once the replies waiting for the page leave room for this one (at once, as a
    // synchronous command, when they do; later on the main loop otherwise).
    {"db_read_file", Mode::Sync, nullptr,
     [](const Args& a, CommandContext&, std::shared_ptr<Resolver> r) {
       // The file is opened before any waiting, so a bad path rejects at once; the opened file is
       // moved into a shared_ptr that the when_room callback copies, keeping it alive until that
       // callback runs.
       auto opened = db::open_file_to_read(a.str("path"));
       if (!opened.ok()) return r->reject(std::move(opened).error());
       std::shared_ptr<db::FileToRead> file = std::move(opened).value();
       // The reply's estimated size is what must fit among the replies waiting for the page; the
       // callback captures r by value so it can settle the resolver later.
       r->when_room(db::read_file_reply_estimate(*file), [file, r] {
         auto reply = db::read_file_reply(*file);
         // Both branches settle the resolver, so the page gets an answer whether or not the read
         // succeeds.
         if (reply.ok())
           r->resolve(std::move(reply).value());
         else
           r->reject(std::move(reply).error());
       });
     }},
    {"db_write_file", Mode::Sync,
     [](const Args& a, CommandContext&) {
       // path is read into a local so it is checked before content, whatever order the compiler
       // evaluates the call's arguments in.
       const std::string& path = a.str("path");
       return db::respond(db::db_write_file(path, a.str("content")));
     }},
    {"db_fs_mkdir", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::respond(db::db_fs_mkdir(a.str("path"))); }},
    {"db_fs_copy", Mode::Sync,
     [](const Args& a, CommandContext&) {
       // Copy needs no database state; move and rename below also pass c.states.db().
       const std::string& source = a.str("source");
       return db::respond(db::db_fs_copy(source, a.str("destination")));
     }},
    {"db_fs_move", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       const std::string& source = a.str("source");
       return db::respond(db::db_fs_move(c.states.db(), source, a.str("destination")));
     }},
    {"db_fs_rename", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       // oldPath is read before newPath, for the same reason as the path and content reads above.
       const std::string& old_path = a.str("oldPath");
       return db::respond(db::db_fs_rename(c.states.db(), old_path, a.str("newPath")));
     }},
    {"db_fs_delete", Mode::Sync,
     [](const Args& a, CommandContext&) { return db::respond(db::db_fs_delete(a.str("path"))); }},

    // ---- remote sessions and keys
    {"ssh_connect", Mode::Async, nullptr, &ssh::commands::ssh_connect},
    {"ssh_submit_otp", Mode::Async, nullptr, &ssh::commands::ssh_submit_otp},
    {"ssh_keygen", Mode::Async, ssh::ssh_keygen_command},
    {"ssh_key_store", Mode::Async, nullptr, ssh::ssh_key_store_command},
    {"ssh_key_load", Mode::Async, nullptr, ssh::ssh_key_load_command},
    {"ssh_install_pubkey", Mode::Async, nullptr, &ssh::commands::ssh_install_pubkey},

    // ---- local terminals
    {"pty_spawn", Mode::Async, pty::cmd_pty_spawn},
    {"pty_write", Mode::Async, nullptr, pty::cmd_pty_write},
    {"pty_resize", Mode::Async, pty::cmd_pty_resize},
    {"pty_kill", Mode::Async, nullptr, pty::cmd_pty_kill},

    // ---- remote terminals and commands
    {"ssh_pty_open", Mode::Async, nullptr, &ssh::commands::ssh_pty_open},
    {"ssh_pty_write", Mode::Async, nullptr, &ssh::commands::ssh_pty_write},
    {"ssh_pty_resize", Mode::Async, nullptr, &ssh::commands::ssh_pty_resize},
    {"ssh_pty_close", Mode::Async, nullptr, &ssh::commands::ssh_pty_close},
    {"ssh_exec", Mode::Async, nullptr, &ssh::commands::ssh_exec},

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

// Returns a span over the static array, valid for the whole run; find_command scans it linearly on
// each call.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vemro::app
