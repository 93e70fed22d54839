/*
 * Checks the manifest that build_app_manifest assembles from constants: its single window
 * definition, its identity and package record, its run-time settings, its development address, its
 * default icon, and its permission catalogues against the grant table. It also tables the
 * semantic-version and URL parsers the manifest depends on. Each test builds its own manifest, so
 * no state passes between tests.
 */
#include "manifest/app_manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "command/identity.hpp"

namespace vemro::manifest {
namespace {

TEST(Manifest, OneWindowMainAsThePartGivesIt) {
  AppManifest m = build_app_manifest();
  ASSERT_EQ(m.config.window_definitions.size(), 1u);
  // Lookup is by exact label: the two misses below show that an unknown label and a label
  // differing only in case both give nullptr.
  const WindowDefinition* w = m.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->label, "main");
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Vemro - AI Workbench for Computational Materials");
  EXPECT_EQ(w->width, 1400);
  EXPECT_EQ(w->height, 900);
  EXPECT_EQ(w->min_width, 800);
  EXPECT_EQ(w->min_height, 600);
  EXPECT_TRUE(w->center);
  // The shell's defaults for everything else.
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_TRUE(w->decorations && w->visible && w->focus && w->focusable && w->shadow && w->drag_drop);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top || w->always_on_bottom);
  EXPECT_FALSE(w->visible_on_all_workspaces || w->content_protected || w->skip_taskbar);
  EXPECT_FALSE(w->zoom_hotkeys || w->browser_extensions || w->incognito);
  // Every optional the definition leaves unset must stay empty, so the shell applies its own
  // defaults for size limits, position and user agent.
  EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y || w->user_agent);
  EXPECT_EQ(m.window("terminal-2"), nullptr);
  EXPECT_EQ(m.window("Main"), nullptr);
}

TEST(Manifest, IdentityAndPackageShareTheVersion) {
  AppManifest m = build_app_manifest();
  EXPECT_EQ(m.config.product_name, "Vemro");
  EXPECT_EQ(m.config.version, "1.4.14");
  // The identifier and the version must equal the ones the command layer reports, so changing one
  // without the other fails here.
  EXPECT_EQ(m.config.identifier, command::kIdentifier);
  EXPECT_EQ(m.config.version, command::kVersion);
  EXPECT_EQ(m.package.product_name, "Vemro");
  EXPECT_EQ(m.package.version, (SemVer{1, 4, 14, "", ""}));
  // Round trip: the record {1, 4, 14, "", ""} must print back as "1.4.14", so to_string adds no
  // pre-release or build suffix when those are empty.
  EXPECT_EQ(to_string(m.package.version), m.config.version);
  EXPECT_EQ(m.package.description, "Interactive visualizations for materials science");
  EXPECT_EQ(m.package.crate_name, "vemro");
  EXPECT_FALSE(m.package.authors.empty());
}

TEST(Manifest, SettingsThatStillMatterAtRunTime) {
  AppManifest m = build_app_manifest();
  const ManifestConfig& c = m.config;
  EXPECT_EQ(c.frontend_dist, "../build-desktop");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.external_binaries, (std::vector<std::string>{"binaries/vemro-server", "binaries/vemro-agent"}));
  EXPECT_FALSE(c.enable_gtk_app_id);
  EXPECT_FALSE(c.with_global_shell_script);
  EXPECT_FALSE(c.security.csp || c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.security.headers.empty());
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
  EXPECT_TRUE(c.security.capabilities.empty());
  // No plugin other than the updater has settings.
  for (const char* p : {"fs", "shell", "http", "log", "dialog"}) EXPECT_EQ(c.plugin_settings.count(p), 0u) << p;
  EXPECT_EQ(m.assets, "ui");
}

TEST(Manifest, DevelopmentAddressIsLoopbackPort3100Root) {
  AppManifest m = build_app_manifest();
  EXPECT_EQ(m.dev_url.scheme, "http");
  EXPECT_EQ(m.dev_url.host, "localhost");
  EXPECT_EQ(m.dev_url.port, 3100);
  EXPECT_EQ(m.dev_url.path, "/");
}

TEST(Manifest, DefaultIconIs32x32Rgba) {
  AppManifest a = build_app_manifest(), b = build_app_manifest();
  // 32 x 32 pixels times 4 bytes gives 4096. Comparing two separate builds shows the icon comes
  // out the same each time.
  ASSERT_EQ(a.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(a.default_window_icon.rgba, b.default_window_icon.rgba);
  // Transparent corner, opaque centre.
  EXPECT_EQ(a.default_window_icon.rgba[3], 0);
  // Byte 3 is the alpha of pixel (0, 0). (16 * 32 + 16) * 4 + 3 = 2115 is the alpha of row 16,
  // column 16.
  EXPECT_EQ(a.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(SemVerParse, Table) {
  struct Case {
    const char* text;
    bool ok;
    SemVer v;
  } cases[] = {
      {"1.4.14", true, {1, 4, 14, "", ""}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"1.2.3-beta.1", true, {1, 2, 3, "beta.1", ""}},
      {"1.2.3+build.7", true, {1, 2, 3, "", "build.7"}},
      {"1.2.3-rc-1+x", true, {1, 2, 3, "rc-1", "x"}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.x", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-a..b", false, {}},
      {"", false, {}},
  };
  // The rejected cases are: too few or too many numeric parts, a leading zero, a non-digit part,
  // an empty pre-release and an empty dot-separated identifier. A hyphen inside the pre-release,
  // as in "rc-1", is accepted, and the "+" ends it.
  for (const auto& c : cases) {
    auto r = parse_semver(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Values are compared only when both the result and the expectation succeed, so a wrong ok
    // flag is reported once, without a follow-on value mismatch.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r.value(), c.v) << c.text;
    }
  }
}

TEST(Manifest, CarriesThePermissionCataloguesOfThePlugins) {
  AppManifest m = build_app_manifest();
  std::vector<std::string> names;
  for (const auto& [name, c] : m.catalogues) {
    names.push_back(name);
    EXPECT_EQ(c.plugin, name);
  }
  // std::map iterates in key order, so this list is sorted byte-wise, with "core" before
  // "core:app".
  EXPECT_EQ(names, (std::vector<std::string>{"clipboard-manager", "core", "core:app", "core:event", "core:image",
                                              "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                              "core:window", "dialog", "fs", "http", "log", "opener", "process",
                                              "shell", "updater"}));
  // Every granted command is one its plug-in's catalogue offers, with its allow permission in the
  // plug-in's default set.
  std::map<std::string, std::string> catalogue_of;
  // Maps each grant-table group to its catalogue, e.g. "window" -> "core:window". A catalogue
  // without the "core:" prefix maps from its own name.
  for (const auto& [name, c] : m.catalogues) catalogue_of[grant_group_of(name)] = name;
  for (const auto& [key, grants] : m.grant_table.allowed) {
    auto names = split_command_key(key);
    ASSERT_TRUE(names) << key;
    ASSERT_TRUE(catalogue_of.count(std::string(names->plugin))) << key;
    const PermissionCatalogue& c = m.catalogues.at(catalogue_of[std::string(names->plugin)]);
    // The allow permission is named from the command with underscores turned into dashes:
    // "read_text_file" gives "allow-read-text-file". Its commands_allow keeps the underscore form.
    std::string allow = "allow-" + std::string(names->command);
    std::replace(allow.begin(), allow.end(), '_', '-');
    ASSERT_TRUE(c.permissions.count(allow)) << key;
    EXPECT_EQ(c.permissions.at(allow).commands_allow, std::vector<std::string>{std::string(names->command)});
    const auto& defaults = c.permission_sets.at("default").permissions;
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), allow), defaults.end()) << key;
  }
  // Commands a plug-in offers that no window is granted stay out of the defaults.
  const std::pair<const char*, const char*> ungranted[] = {{"log", "log"},          {"shell", "kill"},
                                                           {"shell", "stdin_write"}, {"opener", "open_path"},
                                                           {"fs", "remove"},        {"core:window", "set_position"}};
  for (const auto& [plugin, cmd] : ungranted) {
    const PermissionCatalogue& c = m.catalogues.at(plugin);
    EXPECT_NE(std::find(c.commands.begin(), c.commands.end(), cmd), c.commands.end()) << plugin << " " << cmd;
    std::string allow = "allow-" + std::string(cmd);
    std::replace(allow.begin(), allow.end(), '_', '-');
    const auto& defaults = c.permission_sets.at("default").permissions;
    EXPECT_EQ(std::find(defaults.begin(), defaults.end(), allow), defaults.end()) << plugin << " " << cmd;
    // The key is spelled as the grant table spells it: "core:window" and "set_position" give
    // "plugin:window|set_position".
    EXPECT_EQ(m.grant_table.allowed.count("plugin:" + grant_group_of(plugin) + "|" + cmd), 0u);
  }
  // "core" offers no command itself; its default set names the default set of each of the nine
  // "core:" catalogues.
  EXPECT_TRUE(m.catalogues.at("core").commands.empty());
  EXPECT_EQ(m.catalogues.at("core").permission_sets.at("default").permissions.size(), 9u);
}

TEST(UrlParse, Table) {
  auto u = parse_url("https://example.org/a/b");
  ASSERT_TRUE(u.ok());
  // The address has no port, so the https default of 443 is filled in.
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/a/b");
  // These are rejected: an address with no scheme separator, one with no host, a port above 65535,
  // and a port with an empty host.
  EXPECT_FALSE(parse_url("localhost:3100").ok());
  EXPECT_FALSE(parse_url("http://").ok());
  EXPECT_FALSE(parse_url("http://h:70000/").ok());
  EXPECT_FALSE(parse_url("http://:80/").ok());
}

}  // namespace
}  // namespace vemro::manifest
