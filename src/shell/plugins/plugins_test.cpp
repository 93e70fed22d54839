// The dispatcher and the small plug-ins: app, event emit, process, opener, shell, and the
// platform's refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "plugin_test_support.hpp"

namespace vemro::shell::plugins {
namespace {

using testing::Capture;
using testing::PluginFixture;
using testing::TempFolder;

using Plugins = PluginFixture;

// Each key gets a handler that would count the call, so the final check of reached proves that the
// access check refused them before dispatch.
TEST_F(Plugins, RefusedCallsNeverReachAHandler) {
  int reached = 0;
  for (const char* key : {"plugin:log|log", "plugin:fs|remove", "plugin:process|exit"})
    registry_.add(key, [&reached](PluginCall call) {
      ++reached;
      call.resolver->resolve("null");
    });
  // The main window holds no grant for this log command, so the text comes from the access check
  // and not from the registered handler.
  EXPECT_EQ(error_of("plugin:log|log", {{"message", "x"}}), "Command plugin:log|log not allowed by ACL");
  // A terminal window may not remove files, even though the fs plug-in exists.
  EXPECT_EQ(error_of("plugin:fs|remove", {{"path", "/tmp/x"}}, "terminal-1"), "Command plugin:fs|remove not allowed by ACL");
  EXPECT_EQ(error_of("plugin:process|exit", {}, "workflow-editor"), "Command plugin:process|exit not allowed by ACL");
  // Labels are matched case by case: "Main" matches no grant, although "main" may ask for the
  // version.
  EXPECT_EQ(error_of("plugin:app|version", {}, "Main"), "Command plugin:app|version not allowed by ACL");
  // A page not of our own origin matches no grant.
  auto capture = std::make_shared<Capture>();
  // The dispatcher is called directly because the fixture's start() always marks the page as our
  // own origin.
  dispatcher_.dispatch(command::Invoke{"plugin:app|version", Json::object(), capture, "main"},
                       CallOrigin{"main", "main", "http://127.0.0.1:9/", false});
  EXPECT_EQ(capture->wait().error(), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(reached, 0);
  // The fake process control saw no exit, so the refused process|exit did nothing.
  EXPECT_TRUE(process_.calls.empty());
}

TEST_F(Plugins, AllowedCallsCarryWindowArgumentsAndScopes) {
  // The handler copies the whole call so that the fields the dispatcher filled in can be checked
  // after it resolves.
  PluginCall seen;
  registry_.add("plugin:shell|spawn", [&seen](PluginCall call) {
    seen = call;
    call.resolver->resolve("\"handled\"");
  });
  // The handler's JSON text "\"handled\"" comes back parsed as the JSON string "handled".
  ASSERT_EQ(call("plugin:shell|spawn", {{"program", "x"}}, "terminal-2").value(), "handled");
  EXPECT_EQ(seen.key, "plugin:shell|spawn");
  EXPECT_EQ(seen.command(), "spawn");
  EXPECT_EQ(seen.window_label, "terminal-2");
  EXPECT_EQ(seen.args, Json({{"program", "x"}}));
  ASSERT_EQ(seen.admission.command_scopes.size(), 1u);
  // The admission points into the manifest's own grant table (its third command scope) rather than
  // holding a copy, so the pointer must match exactly.
  EXPECT_EQ(seen.admission.command_scopes[0], &manifest_.grant_table.command_scopes.at(2));
  // Allowed, but no plug-in answers it here.
  registry_ = PluginRegistry();
  EXPECT_EQ(error_of("plugin:updater|check"), "command plugin:updater|check not found");
}

TEST_F(Plugins, AppIdentity) {
  EXPECT_EQ(call("plugin:app|version").value(), "1.4.14");
  EXPECT_EQ(call("plugin:app|name").value(), "Vemro");
  EXPECT_EQ(call("plugin:app|identifier").value(), manifest_.config.identifier);
  EXPECT_EQ(call("plugin:app|shell_version").value(), "1.4.14");
  // Listener registration resolves to JSON null here, from any window allowed to call it.
  EXPECT_EQ(call("plugin:app|register_listener", {{"event", "x"}}).value(), Json());
  EXPECT_EQ(call("plugin:app|remove_listener", {{"event", "x"}}, "structure-1").value(), Json());
}

TEST_F(Plugins, MenusTrayIconsAndImagesAreNotSupported) {
  size_t n = 0;
  // Walks every granted key and keeps only those of the menu, tray and image plug-ins; each must
  // be refused by install_unsupported_plugins.
  for (const auto& [key, grants] : manifest_.grant_table.allowed) {
    auto names = manifest::split_command_key(key);
    if (names->plugin != "menu" && names->plugin != "tray" && names->plugin != "image") continue;
    ++n;
    EXPECT_EQ(error_of(key, Json::object(), "terminal"), "not supported on this platform") << key;
  }
  // Pins the number of such granted commands, so a grant added or removed in the manifest shows up
  // here.
  EXPECT_EQ(n, 38u);
  // The access check still comes first.
  EXPECT_EQ(error_of("plugin:menu|new", {}, "structure"), "Command plugin:menu|new not allowed by ACL");
}

TEST_F(Plugins, EmitReachesTheApplicationHandle) {
  // The payload object reaches the host as compact JSON text, {"id":3}.
  ASSERT_TRUE(call("plugin:event|emit", {{"event", "structure-saved"}, {"payload", {{"id", 3}}}}).ok());
  // With no payload, the host records "null"; the target is not part of the recorded event.
  ASSERT_TRUE(call("plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}}, "terminal-2").ok());
  // A space is not among the allowed characters, so the name is refused before anything is
  // emitted.
  EXPECT_EQ(error_of("plugin:event|emit", {{"event", "bad name"}}),
            "invalid event name `bad name`: use letters, digits, '-', '/', ':' and '_'");
  EXPECT_EQ(error_of("plugin:event|emit", Json::object()),
            "invalid args `event` for command `emit`: command emit missing required key event");
  // The host's callback fills events_ under this mutex, so the test takes it too before reading.
  std::lock_guard<std::mutex> g(events_m_);
  EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{{"structure-saved", R"({"id":3})"},
                                                                        {"ping", "null"}}));
}

TEST_F(Plugins, ProcessExitAndRestartGoToTheProcessControl) {
  // Exit never answers: the process ends.
  auto exit_call = start("plugin:process|exit", {{"code", 3}});
  // With no code given, the fake records "exit 0".
  auto plain = start("plugin:process|exit");
  EXPECT_EQ(call("plugin:process|restart").value(), Json());
  EXPECT_EQ(process_.calls, (std::vector<std::string>{"exit 3", "exit 0", "restart"}));
  // A string where a number is expected fails argument parsing, so no fourth entry reaches the
  // process control.
  EXPECT_EQ(error_of("plugin:process|exit", {{"code", "x"}}),
            "invalid args `code` for command `exit`: invalid type: string \"x\", expected i32");
}

TEST_F(Plugins, OpenerWithinItsScope) {
  // Both tel: and mailto: addresses are inside the opener scope and go to the launcher unchanged.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "tel:+4930123"}}).value(), Json());
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:ada@example.org"}}, "structure-2").value(), Json());
  // A file: address is outside the scope and never reaches the launcher.
  EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}), "Not allowed to open url file:///etc/passwd");
  // Naming a program with `with` is refused even for an https address.
  EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", "https://example.org"}, {"with", "firefox"}}),
            "Not allowed to open url https://example.org with firefox");
  TempFolder dir;
  std::ofstream(dir / "a.cif") << "x";
  mkdir((dir / ".hidden").c_str(), 0700);
  // Revealing a file hands its containing folder to the launcher, as the final list shows with
  // dir.path().
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", dir / "a.cif"}}).value(), Json());
  // Not held to the file scope: a hidden folder is revealed too.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", dir / ".hidden"}}).value(), Json());
  // A missing path fails with the OS error text, and nothing is launched.
  EXPECT_EQ(error_of("plugin:opener|reveal_item_in_dir", {{"path", dir / "missing"}}),
            "cannot reveal " + (dir / "missing") + ": No such file or directory (os error 2)");
  EXPECT_EQ(launched_, (std::vector<std::string>{"tel:+4930123", "mailto:ada@example.org", dir.path(), dir / ".hidden"}));
}

TEST_F(Plugins, ShellRunsNothingAndOpensOnlyAddresses) {
  // Both commands refuse every program the test tries: a shell, the back end by name, and the back
  // end as a sidecar, both bare and under binaries/.
  for (const char* key : {"plugin:shell|execute", "plugin:shell|spawn"}) {
    EXPECT_EQ(error_of(key, {{"program", "sh"}, {"args", {"-c", "touch /tmp/x"}}}, "terminal-2"),
              "program not allowed on the configured shell scope: sh");
    EXPECT_EQ(error_of(key, {{"program", "vemro-server"}, {"args", Json::array()}}),
              "program not allowed on the configured shell scope: vemro-server");
    EXPECT_EQ(error_of(key, {{"program", "vemro-server"}, {"options", {{"sidecar", true}}}}),
              "program not allowed on the configured shell scope: vemro-server");
    EXPECT_EQ(error_of(key, {{"program", "binaries/vemro-server"}, {"options", {{"sidecar", true}}}}),
              "program not allowed on the configured shell scope: binaries/vemro-server");
  }
  // shell|open accepts this https address and passes it to the launcher.
  EXPECT_EQ(call("plugin:shell|open", {{"path", "https://example.org/docs"}}).value(), Json());
  // Plain paths and file: addresses are refused by shell|open, unlike reveal_item_in_dir.
  EXPECT_EQ(error_of("plugin:shell|open", {{"path", "/usr/bin/xterm"}}), "Not allowed to open path /usr/bin/xterm");
  EXPECT_EQ(error_of("plugin:shell|open", {{"path", "file:///etc/passwd"}}), "Not allowed to open path file:///etc/passwd");
  // Only the one allowed address was launched.
  EXPECT_EQ(launched_, std::vector<std::string>{"https://example.org/docs"});
}

// The fake xdg-open writes each argument it receives on its own line, so one line that equals the
// target proves that the space, ';' and $(...) were neither split nor run by a shell.
TEST(DesktopLauncher, RunsXdgOpenWithTheTargetAsOneArgument) {
  TempFolder dir;
  std::string record = dir / "args";
  {
    std::ofstream s(dir / "xdg-open");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << "'; done\n";
  }
  chmod((dir / "xdg-open").c_str(), 0755);
  // PATH is saved and put back right after each call, so the rest of the process keeps its normal
  // search path.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", dir.path().c_str(), 1);
  auto r = open_with_desktop("https://example.org/a b;$(touch x)");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string got;
  // The launcher returns before the child has run, so the test polls for up to 2000 × 5 ms = 10 s
  // for the record.
  for (int i = 0; i < 2000 && got.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, got);
    if (got.empty()) usleep(5000);
  }
  EXPECT_EQ(got, "https://example.org/a b;$(touch x)");
  // With the fake removed, PATH holds no xdg-open, so starting it fails and the errno text appears
  // in the error.
  setenv("PATH", dir.path().c_str(), 1);
  unlink((dir / "xdg-open").c_str());
  auto missing = open_with_desktop("https://example.org");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not start xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vemro::shell::plugins
