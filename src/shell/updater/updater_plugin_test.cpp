#include "shell/updater/updater_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>

#include "app/headless_host.hpp"
#include "shell/updater/updater_test_support.hpp"

namespace vemro::updater {
namespace {

using namespace test;

// Settles a future with the call's outcome: "ok:<json>" or "err:<text>".
class PromiseResolver : public app::Resolver {
 public:
  void resolve(std::string json_text) override { settle("ok:" + json_text); }
  void reject(std::string error) override { settle("err:" + error); }
  std::future<std::string> future() { return p_.get_future(); }

 private:
  void settle(std::string s) {
    std::call_once(once_, [&] { p_.set_value(std::move(s)); });
  }
  std::promise<std::string> p_;
  std::once_flag once_;
};

class UpdaterCommands : public ::testing::Test, protected FeedFixture {
 protected:
  std::string image = dir.file("Vemro.AppImage");
  std::mutex m;
  std::vector<std::string> messages;  // "event name: payload"
  app::HeadlessHost host{[this](std::string_view name, const std::string& payload) {
    std::lock_guard<std::mutex> lk(m);
    messages.push_back(std::string(name) + ": " + payload);
  }};
  std::unique_ptr<UpdaterPlugin> plugin;

  void SetUp() override {
    write_file(image, "old image");
    UpdaterConfig c = config();
    c.bundle_type = "appimage";
    plugin = std::make_unique<UpdaterPlugin>(c, [this] { return plan_install("appimage", image.c_str()); });
  }

  std::string call(std::string_view command, Json args = Json::object()) {
    auto r = std::make_shared<PromiseResolver>();
    auto f = r->future();
    EXPECT_TRUE(plugin->handle(command, args, r, &host));
    if (f.wait_for(std::chrono::seconds(50)) != std::future_status::ready) return "timeout";
    return f.get();
  }

  // Publishes a release 1.5.0 of `bytes` (signed by `signer`) and returns the rid of its check.
  uint32_t offer(const std::string& bytes, const MinisignKey& signer) {
    write_file(dir.file("release"), bytes);
    server.add_file("release", bytes);
    std::string sig = signer.sign(dir.file("release"));
    server.set_feed(200, to_json_text(Json{{"version", "1.5.0"},
                                           {"notes", "Notes"},
                                           {"platforms",
                                            {{"linux-x86_64-appimage",
                                              {{"url", server.file_url("release")}, {"signature", sig}}}}}}));
    std::string reply = call("check");
    EXPECT_TRUE(reply.starts_with("ok:{\"rid\":")) << reply;
    auto v = parse_json(reply.substr(3));
    return v.ok() ? v.value()["rid"].get<uint32_t>() : 0;
  }
};

TEST_F(UpdaterCommands, CheckAnswersNullOrTheRelease) {
  server.set_feed(204, "");
  EXPECT_EQ(call("check"), "ok:null");
  server.set_feed(200, R"({"version":"1.4.14","url":"https://127.0.0.1/x","signature":"s"})");
  EXPECT_EQ(call("check"), "ok:null");
  server.set_feed(200, R"({"version":"1.5.0","url":"https://127.0.0.1/x","signature":"s"})");
  EXPECT_EQ(call("check"),
            "ok:{\"rid\":1,\"currentVersion\":\"1.4.14\",\"version\":\"1.5.0\",\"date\":null,\"body\":null,"
            "\"rawJson\":{\"signature\":\"s\",\"url\":\"https://127.0.0.1/x\",\"version\":\"1.5.0\"}}");
  server.set_feed(500, "");
  EXPECT_EQ(call("check"), "err:update endpoint did not respond with a successful status code");
  EXPECT_FALSE(plugin->handle("kill", Json::object(), std::make_shared<PromiseResolver>(), &host));
}

TEST_F(UpdaterCommands, DownloadAndInstallReportsProgressAndReplacesTheImage) {
  const std::string bytes(700000, 'v');
  uint32_t rid = offer(bytes, key);
  EXPECT_EQ(call("download_and_install", Json{{"rid", rid}, {"onEvent", {{"__channel", "progress"}}}}), "ok:null");
  EXPECT_EQ(read_file(image), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::lock_guard<std::mutex> lk(m);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), "progress: {\"event\":\"Started\",\"data\":{\"contentLength\":700000}}");
  EXPECT_EQ(messages.back(), "progress: {\"event\":\"Finished\"}");
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < messages.size(); ++i) {
    auto v = parse_json(messages[i].substr(10));
    ASSERT_TRUE(v.ok()) << messages[i];
    EXPECT_EQ(v.value()["event"], "Progress");
    sum += v.value()["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, bytes.size());
  // An installed release is gone.
  EXPECT_EQ(call("install", Json{{"rid", rid}}), "err:no update with id " + std::to_string(rid));
}

TEST_F(UpdaterCommands, InstallsOnlyVerifiedDownloads) {
  MinisignKey other(dir, "other");
  uint32_t rid = offer("foreign release", other);
  EXPECT_EQ(call("install", Json{{"rid", rid}}), "err:the update has not been downloaded yet");
  std::string r = call("download", Json{{"rid", rid}});
  EXPECT_TRUE(r.starts_with("err:the update was signed with another key")) << r;
  EXPECT_EQ(call("install", Json{{"rid", rid}}), "err:the update has not been downloaded yet");
  EXPECT_EQ(read_file(image), "old image");

  uint32_t good = offer("signed release", key);
  EXPECT_EQ(call("download", Json{{"rid", good}}), "ok:null");
  EXPECT_EQ(read_file(image), "old image");
  EXPECT_EQ(call("install", Json{{"rid", good}}), "ok:null");
  EXPECT_EQ(read_file(image), "signed release");
}

TEST_F(UpdaterCommands, ArgumentErrors) {
  EXPECT_EQ(call("download", Json::object()),
            "err:invalid args `rid` for command `plugin:updater|download`: command plugin:updater|download missing "
            "required key rid");
  EXPECT_EQ(call("install", Json{{"rid", "1"}}),
            "err:invalid args `rid` for command `plugin:updater|install`: invalid type: string \"1\", expected u32");
  EXPECT_EQ(call("download", Json{{"rid", 7}, {"onEvent", 5}}),
            "err:invalid args `onEvent` for command `plugin:updater|download`: invalid type: integer `5`, expected a "
            "channel");
  EXPECT_EQ(call("download", Json{{"rid", 7}}), "err:no update with id 7");
}

}  // namespace
}  // namespace vemro::updater
