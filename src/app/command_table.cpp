// The command table. Each subsystem adds its rows in its own section below, in the order the
// commands are listed for the page; a test checks the final table against the full list.
#include "app/router.hpp"
#include "db/mod.hpp"
#include "db/util_command.hpp"
#include "db/workflow.hpp"

namespace vemro::app {

namespace {

const CommandEntry kCommands[] = {
    // ---- shell
    {"get_opened_files", Mode::Sync, [](const Args&, CommandContext& ctx) { return get_opened_files(ctx); }},

    // ---- project database: files, projects and folders, workflows
    {"db_new", Mode::Sync, [](const Args& a, CommandContext& c) { return db::respond(db::db_new(c.states.db(), a.str("path"))); }},
    {"db_open", Mode::Sync, [](const Args& a, CommandContext& c) { return db::respond(db::db_open(c.states.db(), a.str("path"))); }},
    {"db_save_as", Mode::Sync, [](const Args& a, CommandContext& c) { return db::respond(db::db_save_as(c.states.db(), a.str("path"))); }},
    {"db_get_current", Mode::Sync, [](const Args&, CommandContext& c) { return db::respond(db::db_get_current(c.states.db())); }},
    {"db_list_workflows", Mode::Sync, [](const Args&, CommandContext& c) { return db::respond(db::db_list_workflows(c.states.db())); }},
    {"db_create_workflow", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       auto name = a.str("name");
       auto graph = a.str("graphJson");
       auto description = a.opt_str("description");
       auto template_id = a.opt_str("templateId");
       return db::respond(db::db_create_workflow(c.states.db(), name, graph, description, template_id));
     }},
    {"db_get_workflow_detail", Mode::Sync,
     [](const Args& a, CommandContext& c) { return db::respond(db::db_get_workflow_detail(c.states.db(), a.str("id"))); }},
    {"db_update_workflow", Mode::Sync,
     [](const Args& a, CommandContext& c) {
       db::WorkflowUpdate u;
       u.id = a.str("id");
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
