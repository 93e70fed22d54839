/*
 * Drives the updater's commands through the real plug-in registry and access check, with a
 * loopback HTTPS feed behind them. Each call is made as some window label. SetUp installs the
 * plug-in with a planner aimed at a throwaway AppImage. offer() publishes a signed 1.5.0 release
 * and returns the rid that a check handed out; download, install and download_and_install then
 * take that rid. Tests look at the image's bytes and mode, at "vemro-update-" entries left in the
 * folder, and at the messages recorded for a channel.
 */
#include "shell/updater/updater_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "manifest/bundle_type.hpp"
#include "shell/plugins/plugin_test_support.hpp"
#include "shell/updater/updater_test_support.hpp"

namespace vemro::updater {
namespace {

using namespace test;

// The real registry and access check with the display-free plug-ins, the updater set up for the
// test's feed, and an AppImage to replace.
class UpdaterCommands : public shell::plugins::testing::PluginFixture, protected FeedFixture {
 protected:
  // The image sits in the fixture's temporary folder, which is the folder leftovers() scans for
  // download remains.
  std::string image = dir.file("Vemro.AppImage");

  void SetUp() override {
    PluginFixture::SetUp();
    // A known old content lets each test tell whether an install replaced the image.
    write_file(image, "old image");
    UpdaterConfig c = config();
    // With config()'s target "linux" and arch "x86_64", this appears to make the client look for
    // the "linux-x86_64-appimage" entry that offer() publishes.
    c.bundle_type = "appimage";
    // Replaces the default plan_install_here, so installs write the test's image instead of
    // anything the running executable belongs to.
    install_updater_plugin(registry_, env_, c, [this] { return plan_install("appimage", image.c_str()); });
  }

  // Publishes release 1.5.0 of `bytes` signed by `signer`; the rid that a check of "main" got.
  uint32_t offer(const std::string& bytes, const MinisignKey& signer) {
    write_file(dir.file("release"), bytes);
    server.add_file("release", bytes);
    // The file is named "release", so the trusted comment reads
    // "timestamp:1700000000\tfile:release\tversion:1.5.0".
    std::string sig = signer.sign_release(dir.file("release"), "1.5.0");
    server.set_feed(200, to_json_text(Json{{"version", "1.5.0"},
                                           {"notes", "Notes"},
                                           {"platforms",
                                            {{"linux-x86_64-appimage",
                                              {{"url", server.file_url("release")}, {"signature", sig}}}}}}));
    auto r = call("plugin:updater|check");
    EXPECT_TRUE(r.ok() && r.value().is_object()) << (r.ok() ? to_json_text(r.value()) : r.error());
    // Gives 0 when the check failed or answered null; the EXPECT above has already recorded the
    // failure, and no handle is expected to have that id.
    return r.ok() && r.value().is_object() ? r.value()["rid"].get<uint32_t>() : 0;
  }

  // Download files or folders of the updater left beside the image.
  size_t leftovers() {
    size_t n = 0;
    // Counts every entry whose name contains "vemro-update-" anywhere, files and folders alike.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find("vemro-update-") != std::string::npos) ++n;
    return n;
  }

  std::vector<std::string> channel_messages(const std::string& name) {
    // The lock guards events_ because channel messages may be recorded while the updater's own
    // threads are still running.
    std::lock_guard<std::mutex> g(events_m_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_)
      if (event == name) out.push_back(payload);
    return out;
  }
};

TEST_F(UpdaterCommands, OnlyMainMayCallTheUpdater) {
  // A 204 with no body means no release, so the one allowed check below answers null.
  server.set_feed(204, "");
  for (const char* key : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install"})
    for (const char* label : {"workflow-editor", "terminal-2", "structure-1", "Main"})
      EXPECT_EQ(error_of(key, Json{{"rid", 1}}, label), std::string("Command ") + key + " not allowed by ACL")
          << label;
  // None of the refused calls reached the feed; only the allowed check from "main" makes a
  // request.
  EXPECT_EQ(server.feed_requests(), 0);
  EXPECT_EQ(call("plugin:updater|check").value(), Json());
  EXPECT_EQ(server.feed_requests(), 1);
}

TEST_F(UpdaterCommands, CheckAnswersNullOrTheRelease) {
  // 1.4.14 equals the configured current version, so it is not newer and check answers null.
  server.set_feed(200, R"({"version":"1.4.14","url":"https://127.0.0.1/x","signature":"s"})");
  EXPECT_EQ(call("plugin:updater|check").value(), Json());
  server.set_feed(200, R"({"version":"1.5.0","pub_date":"2025-03-01T12:00:00Z","url":"https://127.0.0.1/x",)"
                       R"("signature":"s"})");
  auto r = call("plugin:updater|check");
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& v = r.value();
  EXPECT_EQ(v["currentVersion"], "1.4.14");
  EXPECT_EQ(v["version"], "1.5.0");
  EXPECT_EQ(v["date"], "2025-03-01T12:00:00Z");
  // The feed has no "notes", so body is null; date comes from "pub_date".
  EXPECT_EQ(v["body"], Json());
  // rawJson carries the feed object as served.
  EXPECT_EQ(v["rawJson"]["url"], "https://127.0.0.1/x");
  EXPECT_TRUE(v["rid"].is_number_unsigned());
  server.set_feed(500, "");
  // A failing status rejects the call with this reason instead of answering null.
  EXPECT_EQ(error_of("plugin:updater|check"), "update endpoint did not respond with a successful status code");
}

TEST_F(UpdaterCommands, DownloadAndInstallReportsProgressAndReplacesTheImage) {
  // Large enough for the download to report some progress between Started and Finished.
  const std::string bytes(700000, 'v');
  uint32_t rid = offer(bytes, key);
  auto r = call("plugin:updater|download_and_install", Json{{"rid", rid}, {"onEvent", {{"__channel", "progress"}}}},
                "main");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Json());
  EXPECT_EQ(read_file(image), bytes);
  EXPECT_EQ(leftovers(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // The replaced image is left executable, mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto messages = channel_messages("progress");
  ASSERT_GE(messages.size(), 3u);
  // The file is served with a known length, so Started reports all 700000 bytes.
  EXPECT_EQ(messages.front(), R"({"event":"Started","data":{"contentLength":700000}})");
  EXPECT_EQ(messages.back(), R"({"event":"Finished"})");
  uint64_t sum = 0;
  // Every message between the first and the last must be Progress, and their chunk lengths must
  // add up to exactly the release's size.
  for (size_t i = 1; i + 1 < messages.size(); ++i) {
    auto v = parse_json(messages[i]);
    ASSERT_TRUE(v.ok()) << messages[i];
    EXPECT_EQ(v.value()["event"], "Progress");
    sum += v.value()["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, bytes.size());
  // An installed release is done with.
  EXPECT_EQ(error_of("plugin:updater|install", Json{{"rid", rid}}), "no resource with id " + std::to_string(rid));
}

TEST_F(UpdaterCommands, InstallsOnlyVerifiedDownloads) {
  MinisignKey other(dir, "other");
  // Signed with a key other than the configured release key, so verification has to fail.
  uint32_t rid = offer("foreign release", other);
  // Install refuses until a download has completed and been verified.
  EXPECT_EQ(error_of("plugin:updater|install", Json{{"rid", rid}}), "the update has not been downloaded yet");
  std::string e = error_of("plugin:updater|download", Json{{"rid", rid}});
  EXPECT_TRUE(e.starts_with("the update was signed with another key")) << e;
  // A rejected download leaves nothing in the folder, still counts as not downloaded, and leaves
  // the image as it was.
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(error_of("plugin:updater|install", Json{{"rid", rid}}), "the update has not been downloaded yet");
  EXPECT_EQ(read_file(image), "old image");

  uint32_t good = offer("signed release", key);
  EXPECT_EQ(call("plugin:updater|download", Json{{"rid", good}}).value(), Json());
  // Download alone never touches the image; only install replaces it.
  EXPECT_EQ(read_file(image), "old image");
  EXPECT_EQ(call("plugin:updater|install", Json{{"rid", good}}).value(), Json());
  EXPECT_EQ(read_file(image), "signed release");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(UpdaterCommands, ReleaseHandlesBelongToTheirWindowAndCanBeClosed) {
  uint32_t rid = offer("signed release", key);
  // Closing through the resources plug-in forgets the release, so the later download finds no
  // handle.
  EXPECT_EQ(call("plugin:resources|close", Json{{"rid", rid}}).value(), Json());
  EXPECT_EQ(error_of("plugin:updater|download", Json{{"rid", rid}}), "no resource with id " + std::to_string(rid));
  EXPECT_EQ(read_file(image), "old image");
}

TEST_F(UpdaterCommands, ArgumentErrors) {
  // Argument errors name the argument and the command, and say what was wrong with it.
  EXPECT_EQ(error_of("plugin:updater|download"),
            "invalid args `rid` for command `download`: command download missing required key rid");
  EXPECT_EQ(error_of("plugin:updater|install", Json{{"rid", "1"}}),
            "invalid args `rid` for command `install`: invalid type: string \"1\", expected u32");
  EXPECT_EQ(error_of("plugin:updater|download", Json{{"rid", 7}, {"onEvent", 5}}),
            "invalid args `onEvent` for command `download`: invalid type: integer `5`, expected a channel");
  // Valid arguments, but no handle with that id exists.
  EXPECT_EQ(error_of("plugin:updater|download", Json{{"rid", 7}}), "no resource with id 7");
}

// Every window may ask for the package kind; an unpackaged build has none.
TEST_F(UpdaterCommands, BundleTypeQuery) {
  // What is expected depends on the build: null when it was not packaged.
  auto kind = manifest::bundle_type();
  Json want = kind ? Json(std::string(*kind)) : Json();
  for (const char* label : {"main", "workflow-editor", "terminal-2"})
    EXPECT_EQ(call("plugin:app|bundle_type", Json::object(), label).value(), want) << label;
}

}  // namespace
}  // namespace vemro::updater
