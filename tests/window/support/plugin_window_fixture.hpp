// The fixture of the plug-in window tests: a shell with the plug-in host and the command router,
// windows of the test page, and scripts run in them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/plugin_host.hpp"
#include "shell/plugins/recorded_process.hpp"
#include "shell/shell.hpp"
#include "webview_support.hpp"
#include "window_support.hpp"

namespace vemro::shell::window_fixture {

using namespace std::chrono_literals;
using vemro::testing::call_js;
using vemro::testing::spin_until;
using plugins::testing::FakeProcess;

// Counts page loads per window label and logs each window event as "label destroyed" or, for any
// other event, "label close-requested".
class Recorder : public ShellObserver {
 public:
  std::map<std::string, int> loaded;
  std::vector<std::string> window_events;
  void page_loaded(const std::string& label, const std::string&) override { ++loaded[label]; }
  void window_event(const std::string& label, WindowEvent ev) override {
    window_events.push_back(label + (ev == WindowEvent::Destroyed ? " destroyed" : " close-requested"));
  }
};

// Settles a page promise as {ok: value} or {err: text}.
constexpr const char* kPrelude = R"(
  const I = window.__VEMRO_IPC__;
  const r = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
)";

class PluginWindow : public ::testing::Test {
 protected:
  // The order matters: the observer is set before any window exists, the context needs the shell
  // and states_, and the shell's command handler goes through the host first, then falls back to
  // app::invoke_handler with that context.
  void SetUp() override {
    manifest_ = manifest::build_app_manifest();
    shell_ = std::make_unique<Shell>(
        vemro::testing::window_test_assets(),
        manifest_, 4);
    shell_->set_observer(&rec_);
    ctx_ = std::make_unique<command::CommandContext>(command::CommandContext{*shell_, states_});
    // The launcher records each target in launched_ and always reports success, so tests can check
    // what would have been opened.
    host_ = std::make_unique<PluginHost>(*shell_, manifest_, process_, [this](const std::string& target) {
      launched_.push_back(target);
      return Result<void, std::string>();
    });
    // The update commands belong to another plug-in; a stand-in shows where the check lets them.
    host_->registry().add("plugin:updater|check", plugins::answer_now([](plugins::PluginCall&, const command::Args&) {
                            return command::CommandResult(command::JsonText{"\"checked\""});
                          }));
    shell_->set_command_handler(
        host_->command_handler([this](command::Invoke inv) { return app::invoke_handler(std::move(inv), *ctx_); }));
  }
  // The shell goes before the host, whose command handler it holds.
  void TearDown() override {
    shell_.reset();
    host_.reset();
  }

  // A window whose page starts loading.
  Window* create(const std::string& label, const std::string& url = "test.html") {
    manifest::WindowDefinition def;
    def.label = label;
    def.url = url;
    def.title = "Vemro test " + label;
    def.width = 480;
    def.height = 360;
    auto w = shell_->create_window(def);
    EXPECT_TRUE(w.ok());
    return w.ok() ? w.value() : nullptr;
  }
  // A window with its page loaded.
  Window* open(const std::string& label, const std::string& url = "test.html") {
    // The count is taken before create, so reopening a label that already loaded still waits for a
    // new load rather than passing at once.
    int before = rec_.loaded[label];
    Window* w = create(label, url);
    EXPECT_TRUE(spin_until([&] { return rec_.loaded[label] > before; })) << "page did not load in " << label;
    return w;
  }

  Json js(Window* w, const std::string& body) {
    auto r = call_js(w->view, std::string(kPrelude) + body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\nin: " << body;
    return r.ok() ? r.value() : Json();
  }

  static Json ok(const Json& v) { return Json{{"ok", v}}; }
  static Json err(const std::string& e) { return Json{{"err", e}}; }
  // For example, acl("x") gives {"err": "Command x not allowed by ACL"}, the text a refused
  // command settles with.
  static Json acl(const std::string& key) { return err("Command " + key + " not allowed by ACL"); }

  GtkWidget* find_toplevel(GType type) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    // When several visible top-levels match, the last one in the list wins; it gives nullptr when
    // none matches.
    for (GList* l = all; l; l = l->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    // Only the list is freed; the widgets in it are not owned here.
    g_list_free(all);
    return found;
  }

  manifest::AppManifest manifest_;
  command::AppStates states_;
  // rec_ is declared before shell_, so it outlives the shell that points to it.
  Recorder rec_;
  FakeProcess process_;
  std::vector<std::string> launched_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<command::CommandContext> ctx_;
  std::unique_ptr<PluginHost> host_;
};

}  // namespace vemro::shell::window_fixture
