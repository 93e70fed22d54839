// The small display-free plug-ins: app, event emit, resources, process, opener, shell, and the
// refusals of menus, tray icons and images.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "command/identity.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "manifest/bundle_type.hpp"
#include "process/start_program.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/updater/updater_plugin.hpp"


namespace vemro::shell::plugins {

namespace {

// Wraps a text as a JSON string reply.
command::CommandResult text_value(std::string_view s) { return command::json_text(Json(std::string(s))); }

// The payload of an event as JSON text: the argument as given, null when absent.
std::string payload_text(const PluginCall& call) {
  // The raw arguments are read so that a missing payload becomes the literal null, while any
  // present JSON value is passed on as written.
  auto it = call.args.find("payload");
  return it == call.args.end() ? "null" : to_json_text(*it);
}

Result<void, std::string> valid_event(const std::string& name) {
  if (!command::is_valid_event_name(name))
    return Err("invalid event name `" + name + "`: use letters, digits, '-', '/', ':' and '_'");
  return {};
}

}  // namespace

// Starts xdg-open, looked up on the search path with its input set to null, and returns as soon as
// it has started, without waiting for the opener's result.
Result<void, std::string> open_with_desktop(const std::string& target) {
  VEMRO_TRY_VOID(fileio::refuse_nul("target", target));  // xdg-open would get a shorter one
  process::ProgramStart start;
  start.argv = {"xdg-open", target};
  start.search_path = true;
  start.in = process::StdStream::null();
  auto started = process::start_program(start);
  if (!started.ok()) return Err("could not start xdg-open: " + text::os_error(started.error().error));
  pid_t pid = started.value();
  // A detached thread reaps the child so it does not stay a zombie. It retries waitpid when a
  // signal interrupts it, and it keeps its own copy of the pid.
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void install_app_plugin(PluginRegistry& registry, PluginEnv& env) {
  // The handlers capture raw pointers into env, so env must outlive every call made through the
  // registry.
  const manifest::AppManifest* m = &env.manifest;
  registry.add("plugin:app|version", answer_now([m](PluginCall&, const command::Args&) {
                 return text_value(manifest::to_string(m->package.version));
               }));
  registry.add("plugin:app|name",
               answer_now([m](PluginCall&, const command::Args&) { return text_value(m->package.product_name); }));
  registry.add("plugin:app|identifier",
               answer_now([m](PluginCall&, const command::Args&) { return text_value(m->config.identifier); }));
  // The window shell is part of the program and carries its version.
  registry.add("plugin:app|shell_version",
               answer_now([](PluginCall&, const command::Args&) { return text_value(command::kVersion); }));
  // The package kind that the packaging step wrote into the executable; null when none.
  registry.add("plugin:app|bundle_type", answer_now([](PluginCall&, const command::Args&) -> command::CommandResult {
                 // The bundle kind is optional, and its absence is answered with null rather than
                 // an error.
                 auto kind = manifest::bundle_type();
                 return kind ? text_value(*kind) : command::json_null();
               }));
  // Application-level listeners have no use on this platform: accepted without effect.
  for (const char* key : {"plugin:app|register_listener", "plugin:app|remove_listener"})
    registry.add(key, answer_now([](PluginCall&, const command::Args&) { return command::CommandResult(command::json_null()); }));
}

void install_event_emit(PluginRegistry& registry, PluginEnv& env) {
  command::AppHandle* app = &env.app;
  // The event name is checked before anything is emitted, so a bad name reaches no listener.
  registry.add("plugin:event|emit", answer_now([app](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 std::string event = args.str("event");
                 if (auto ok = valid_event(event); !ok.ok()) return Err(ok.error());
                 app->emit(event, payload_text(call));
                 return command::json_null();
               }));
  // Only the event name is checked here; the target is passed to emit_to as given.
  registry.add("plugin:event|emit_to", answer_now([app](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 std::string target = args.str("target");
                 std::string event = args.str("event");
                 if (auto ok = valid_event(event); !ok.ok()) return Err(ok.error());
                 app->emit_to(target, event, payload_text(call));
                 return command::json_null();
               }));
}

void install_resources_plugin(PluginRegistry& registry, PluginEnv& env) {
  ResourceTable* resources = &env.resources;
  registry.add("plugin:resources|close",
               answer_now([resources](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 // The close uses the caller's window label together with the rid, and any failure
                 // text from the resource table becomes the refusal.
                 auto closed = resources->close(call.window_label, args.u32("rid"));
                 if (!closed.ok()) return Err(closed.error());
                 return command::json_null();
               }));
}

void install_process_plugin(PluginRegistry& registry, PluginEnv& env) {
  ProcessControl* process = &env.process;
  registry.add("plugin:process|exit", answer_now([process](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 int32_t code = 0;
                 // A missing or null code means exit code 0; any other value must read as a 32-bit
                 // integer.
                 if (auto c = call.args.find("code"); c != call.args.end() && !c->is_null())
                   code = args.record<int32_t>("code");
                 process->exit(code);
                 return command::json_null();  // not reached: the process has ended
               }));
  registry.add("plugin:process|restart", answer_now([process](PluginCall&, const command::Args&) -> command::CommandResult {
                 // A failed restart is reported to the page, while a successful one answers null.
                 auto r = process->restart();
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
}

void install_opener_plugin(PluginRegistry& registry, PluginEnv& env) {
  Launcher* launch = &env.launcher;
  registry.add("plugin:opener|open_url",
               answer_now([launch](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 std::string url = args.str("url");
                 auto with = args.opt_str("with");
                 // The URL and the optional "with" are checked against the opener's global scope,
                 // which may be null, before the launcher runs, so a refused URL never reaches it.
                 if (auto ok = check_opener_url(call.admission.global_scope, url, with); !ok.ok()) return Err(ok.error());
                 auto r = (*launch)(url);
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
  // Shows the item's folder in the desktop's file manager; the file scope does not apply.
  registry.add("plugin:opener|reveal_item_in_dir",
               answer_now([launch](PluginCall&, const command::Args& args) -> command::CommandResult {
                 std::string path = args.str("path");
                 VEMRO_TRY_VOID(fileio::refuse_nul("path", path));
                 // A NUL byte is refused first, then any path that does not start with "/".
                 if (path.empty() || path.front() != '/') return Err("the path must be absolute: " + path);
                 struct stat st {};
                 // stat follows links, so a link to a folder counts as a folder.
                 if (::stat(path.c_str(), &st) != 0) return Err("cannot reveal " + path + ": " + text::os_error(errno));
                 // A folder is opened itself after normalizing; anything else opens its parent as
                 // dir_name gives it, falling back to "/" when there is none.
                 auto folder = S_ISDIR(st.st_mode) ? normalize_path(path) : dir_name(path).value_or("/");
                 auto r = (*launch)(folder);
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
}

void install_shell_plugin(PluginRegistry& registry, PluginEnv& env) {
  const manifest::AppManifest* m = &env.manifest;
  // Running or starting a program: the scopes admit only the two sidecars, under names that no
  // page request can give, so every request ends at the scope check. A request that a wider
  // scope admitted would still be refused here: the sidecars are the application shell's.
  auto run = [m](PluginCall& call, const command::Args& args) -> command::CommandResult {
    // The program argument is required; "args" is an optional list of strings, and a null value
    // counts as absent.
    std::string program = args.str("program");
    std::vector<std::string> argv;
    if (auto a = call.args.find("args"); a != call.args.end() && !a->is_null())
      argv = args.record<std::vector<std::string>>("args");
    bool sidecar = false;
    // An "options" value that is not an object is ignored, but a sidecar entry that is neither
    // null nor a boolean fails the argument read.
    if (auto o = call.args.find("options"); o != call.args.end() && o->is_object()) {
      auto s = o->find("sidecar");
      if (s != o->end() && !s->is_null()) {
        if (!s->is_boolean()) args.fail("options", "invalid type: " + JsonReader::describe(*s) + ", expected a boolean");
        sidecar = s->get<bool>();
      }
    }
    // A scope refusal is returned with its own text, so the page learns which check refused it.
    auto ok = check_shell_program(call.admission.command_scopes, m->config.external_binaries, program, sidecar, argv);
    if (!ok.ok()) return Err(ok.error());
    return Err("program not allowed on the configured shell scope: " + program);
  };
  // Execute and spawn share one handler and so share the same checks and refusals.
  registry.add("plugin:shell|execute", answer_now(run));
  registry.add("plugin:shell|spawn", answer_now(run));
  Launcher* launch = &env.launcher;
  registry.add("plugin:shell|open", answer_now([launch](PluginCall&, const command::Args& args) -> command::CommandResult {
                 std::string path = args.str("path");
                 // Any "with" is refused before the path is checked at all; only then does
                 // shell_open_allowed decide.
                 if (auto with = args.opt_str("with")) return Err("Not allowed to open " + path + " with " + *with);
                 if (!shell_open_allowed(path)) return Err("Not allowed to open path " + path);
                 auto r = (*launch)(path);
                 if (!r.ok()) return Err(r.error());
                 return command::json_null();
               }));
}

// Installs a refusal handler for each granted key whose plug-in part is menu, tray or image. A key
// that does not split, or that belongs to another plug-in, is skipped.
void install_unsupported_plugins(PluginRegistry& registry, PluginEnv& env) {
  for (const auto& [key, grants] : env.manifest.grant_table.allowed) {
    auto names = manifest::split_command_key(key);
    if (!names || (names->plugin != "menu" && names->plugin != "tray" && names->plugin != "image")) continue;
    registry.add(key, answer_now([](PluginCall&, const command::Args&) -> command::CommandResult {
                   return Err(std::string(kNotSupportedText));
                 }));
  }
}

// Installs every display-free plug-in into one registry, all sharing the same environment.
void install_display_free_plugins(PluginRegistry& registry, PluginEnv& env) {
  install_app_plugin(registry, env);
  install_event_emit(registry, env);
  install_path_plugin(registry, env);
  install_fs_plugin(registry, env);
  install_resources_plugin(registry, env);
  install_http_plugin(registry, env);
  install_opener_plugin(registry, env);
  install_shell_plugin(registry, env);
  install_process_plugin(registry, env);
  updater::install_updater_plugin(registry, env);
  install_unsupported_plugins(registry, env);
}

}  // namespace vemro::shell::plugins
