/*
 * Checks the updater settings that the build writes into the application manifest, and how
 * read_updater_settings parses them and reports errors.
 */
#include "manifest/updater_settings.hpp"

#include <gtest/gtest.h>

#include "manifest/app_manifest.hpp"
#include "shell/updater/minisign.hpp"

namespace vemro::manifest {
namespace {

TEST(UpdaterSettings, TheOnlyPluginSettingsHoldTheFeedKeyAndInstallMode) {
  AppManifest m = build_app_manifest();
  // The updater is the only plug-in with settings in the manifest.
  ASSERT_EQ(m.config.plugin_settings.size(), 1u);
  const Json& v = m.config.plugin_settings.at("updater");
  // Sorted keys, exactly these three.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(v["windows"], (Json{{"installMode", "passive"}}));

  auto s = read_updater_settings(v);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->endpoints.size(), 1u);
  auto url = parse_url(s->endpoints[0]);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->path, "/latest.json");
  // The endpoint is a fixed address with no query string and no "{{" placeholders.
  EXPECT_EQ(s->endpoints[0].find('?'), std::string::npos);
  EXPECT_EQ(s->endpoints[0].find("{{"), std::string::npos);
  EXPECT_EQ(s->windows_install_mode, "passive");
}

TEST(UpdaterSettings, PublicKeyIsTheBuildTimeMinisignKey) {
  auto s = read_updater_settings(build_app_manifest().config.plugin_settings.at("updater"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->pubkey, updater_pubkey());
  // The parser must accept the key exactly as the manifest carries it.
  EXPECT_EQ(s->pubkey.size(), 152u);
  auto key = updater::parse_public_key(s->pubkey);
  EXPECT_TRUE(key.ok()) << key.error();
}

TEST(UpdaterSettings, ReaderNamesWhatIsWrong) {
  // A missing field is reported by its name.
  EXPECT_EQ(read_updater_settings(Json{{"pubkey", "x"}}).error(), "invalid updater settings: missing field `endpoints`");
  // A single string for endpoints, rather than a list, is rejected.
  EXPECT_FALSE(read_updater_settings(Json{{"endpoints", "https://a/latest.json"}, {"pubkey", "x"}}).ok());
  auto no_windows = read_updater_settings(Json{{"endpoints", {"https://a/latest.json"}}, {"pubkey", "x"}});
  ASSERT_TRUE(no_windows.ok());
  // The windows section is optional; without it the install mode is empty.
  EXPECT_EQ(no_windows->windows_install_mode, "");
}

}  // namespace
}  // namespace vemro::manifest
