#include "shell/updater/update_client.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/release.hpp"
#include "shell/updater/updater_test_support.hpp"

namespace vemro::updater {
namespace {

using namespace test;

// A feed server with its own certificate authority, and a client that trusts that authority and
// the key made for the test.
class UpdateFeed : public ::testing::Test, protected FeedFixture {
 protected:
  std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();

  void SetUp() override {
    log::set_max_level(log::Level::Debug);
    log::add_sink(logs);
  }
  void TearDown() override { log::remove_sink(logs); }

  static std::string feed(const std::string& version, const std::string& url, const std::string& signature) {
    Json entry = Json::object();
    if (!url.empty()) entry["url"] = url;
    if (!signature.empty()) entry["signature"] = signature;
    return to_json_text(Json{{"version", version},
                             {"notes", "What changed"},
                             {"pub_date", "2025-03-01T12:00:00Z"},
                             {"platforms", {{"linux-x86_64", entry}}}});
  }

  // Serves `bytes` as /files/NAME with the signature made by `signer`.
  std::string publish(const std::string& name, const std::string& bytes, const MinisignKey& signer,
                      bool legacy = false, const std::string& trusted = "") {
    write_file(dir.file(name), bytes);
    server.add_file(name, bytes);
    return signer.sign(dir.file(name), legacy, trusted);
  }
};

TEST_F(UpdateFeed, NoContentMeansNoUpdate) {
  server.set_feed(204, "");
  auto r = UpdateClient(config()).check();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value());
  EXPECT_TRUE(logs->contains("update endpoint returned 204 No Content"));
  EXPECT_EQ(server.feed_requests(), 1);
}

// A proxy of the environment is not used for the loopback interface, and the user's own
// exceptions still hold.
TEST_F(UpdateFeed, LoopbackFeedBypassesTheProxy) {
  server.set_feed(204, "");
  for (const char* no_proxy : {"", "releases.example.org"}) {
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", no_proxy, 1);
    auto r = UpdateClient(config()).check();
    ::unsetenv("https_proxy");
    ::unsetenv("no_proxy");
    EXPECT_TRUE(r.ok()) << no_proxy << ": " << r.error();
  }
}

TEST_F(UpdateFeed, UnsuccessfulStatusFailsTheCheck) {
  for (int status : {500, 404}) {
    logs->clear();
    server.set_feed(status, R"({"version":"9.0.0","url":"https://x/y","signature":"s"})");
    auto r = UpdateClient(config()).check();
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error(), "update endpoint did not respond with a successful status code");
    auto records = logs->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, log::Level::Error);
    EXPECT_EQ(records.back().message, "update endpoint did not respond with a successful status code");
  }
}

TEST_F(UpdateFeed, OnlyAGreaterVersionIsAnUpdate) {
  const std::pair<const char*, bool> cases[] = {
      {"1.4.14", false}, {"1.4.13", false}, {"0.9.0", false}, {"1.4.14-rc.1", false},
      {"1.4.14+rebuild", false}, {"1.4.15-beta.1", true}, {"1.5.0", true}, {"2.0.0", true},
  };
  for (const auto& [version, newer] : cases) {
    server.set_feed(200, feed(version, "https://127.0.0.1/x", "c2ln"));
    auto r = UpdateClient(config()).check();
    ASSERT_TRUE(r.ok()) << version << ": " << r.error();
    EXPECT_EQ(r.value().has_value(), newer) << version;
  }
  server.set_feed(200, feed("1.5.0", server.file_url("a"), "c2ln"));
  auto r = UpdateClient(config()).check();
  ASSERT_TRUE(r.ok() && r.value());
  const Release& rel = *r.value();
  EXPECT_EQ(rel.current_version, "1.4.14");
  EXPECT_EQ(rel.version, "1.5.0");
  EXPECT_EQ(rel.notes, "What changed");
  EXPECT_EQ(rel.date, "2025-03-01T12:00:00Z");
  EXPECT_EQ(rel.url, server.file_url("a"));
  EXPECT_EQ(rel.signature, "c2ln");
  EXPECT_EQ(rel.raw["platforms"]["linux-x86_64"]["signature"], "c2ln");
}

TEST_F(UpdateFeed, MissingUrlOrSignatureAndMalformedDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {feed("1.5.0", "", "c2ln"), "the `url` field was not set on the updater response"},
      {feed("1.5.0", "https://127.0.0.1/x", ""), "the `signature` field was not set on the updater response"},
      {R"({"version":"1.5.0","url":"https://127.0.0.1/x"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"one"})", "the updater response holds an invalid version: invalid version one"},
      {"<html>", "the updater response is not a valid release document: "},
  };
  for (const auto& [body, error] : cases) {
    server.set_feed(200, body);
    auto r = UpdateClient(config()).check();
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
  }
}

TEST_F(UpdateFeed, ServerOutsideTheTrustedAuthoritiesIsRefused) {
  server.set_feed(204, "");
  UpdaterConfig c = config();
  c.ca_file = dir.file("nothing.pem");
  write_file(c.ca_file, "");
  auto r = UpdateClient(c).check();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("error sending request for url (" + server.feed_url() + "): ")) << r.error();
  EXPECT_EQ(server.feed_requests(), 0);

  c = config();
  c.endpoints = {"http://127.0.0.1:1/latest.json"};
  r = UpdateClient(c).check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the URL http://127.0.0.1:1/latest.json is not an https address");
}

TEST_F(UpdateFeed, DownloadsAndVerifiesBothSignatureForms) {
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  for (bool legacy : {false, true}) {
    std::string sig = publish("vemro.AppImage", bytes, key, legacy);
    server.set_feed(200, feed("1.5.0", server.file_url("vemro.AppImage"), sig));
    UpdateClient client(config());
    auto found = client.check();
    ASSERT_TRUE(found.ok() && found.value()) << (found.ok() ? "no update" : found.error());

    std::optional<uint64_t> announced;
    uint64_t received = 0;
    std::vector<std::string> order;
    DownloadEvents ev;
    ev.started = [&](std::optional<uint64_t> n) {
      announced = n;
      order.push_back("started");
    };
    ev.progress = [&](uint64_t n) {
      received += n;
      if (order.back() != "progress") order.push_back("progress");
    };
    ev.finished = [&] { order.push_back("finished"); };
    auto got = client.download(*found.value(), ev);
    ASSERT_TRUE(got.ok()) << (legacy ? "Ed: " : "ED: ") << got.error();
    EXPECT_EQ(got.value(), bytes);
    EXPECT_EQ(announced, bytes.size());
    EXPECT_EQ(received, bytes.size());
    EXPECT_EQ(order, (std::vector<std::string>{"started", "progress", "finished"}));
  }
}

TEST_F(UpdateFeed, DownloadRefusesWhatTheKeyDidNotSign) {
  MinisignKey other(dir, "other");
  const std::string bytes = "the release";
  const std::string good = publish("good", bytes, key);
  std::string tampered_sig = publish("tampered", bytes, key);
  server.add_file("tampered", "the releasE");
  const std::string foreign = publish("foreign", bytes, other);

  struct Case {
    const char* what;
    std::string file, sig, error_start;
  } cases[] = {
      {"tampered file", "tampered", tampered_sig, "signature verification failed: the file does not match"},
      {"another key", "foreign", foreign, "the update was signed with another key"},
      {"bad base64", "good", "%%%", "invalid signature: it is not valid base64"},
      {"missing file", "absent", good, "the download of the update failed with status 404"},
  };
  UpdateClient client(config());
  for (const auto& c : cases) {
    Release rel;
    rel.url = server.file_url(c.file);
    rel.signature = c.sig;
    auto got = client.download(rel);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.what << ": " << got.error();
  }
}

TEST_F(UpdateFeed, TheSignatureMustNameTheDownloadedFile) {
  const std::string bytes = "release 1.4.10";
  // minisign's own comment names the file it signed, with or without the "hashed" mark.
  for (bool legacy : {false, true}) {
    std::string sig = publish("Vemro_1.4.10.AppImage", bytes, key, legacy);
    EXPECT_EQ(trusted_comment_file(parse_signature(sig)->trusted_comment), "Vemro_1.4.10.AppImage");
    Release rel;
    rel.url = server.file_url("Vemro_1.4.10.AppImage") + "?mirror=1";
    rel.signature = sig;
    auto got = UpdateClient(config()).download(rel);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), bytes);
  }
  // An older build's file, offered under another name, is refused after its signature checks out.
  std::string old_sig = publish("Vemro_1.4.10.AppImage", bytes, key);
  server.add_file("Vemro_9.9.9.AppImage", bytes);
  // A comment that names no file at all is refused too.
  std::string unnamed = publish("unnamed", bytes, key, false, "release");
  struct Case {
    std::string file, sig, named;
  } cases[] = {{"Vemro_9.9.9.AppImage", old_sig, "Vemro_1.4.10.AppImage"}, {"unnamed", unnamed, ""}};
  for (const auto& c : cases) {
    Release rel;
    rel.url = server.file_url(c.file);
    rel.signature = c.sig;
    auto got = UpdateClient(config()).download(rel);
    ASSERT_FALSE(got.ok()) << c.file;
    EXPECT_TRUE(got.error().starts_with("the update was refused: its signature was not made for the downloaded file \"" +
                                        c.file + "\" (its trusted comment reads \""))
        << got.error();
    if (!c.named.empty()) {
      EXPECT_NE(got.error().find("file:" + c.named), std::string::npos) << got.error();
    }
  }
  EXPECT_EQ(download_file_name("https://h/a/b/Vemro%201.5.0.AppImage?x=/y#z"), "Vemro 1.5.0.AppImage");
  EXPECT_EQ(download_file_name("https://h/dir/"), "");
  EXPECT_EQ(download_file_name("https://h"), "");
  EXPECT_EQ(trusted_comment_file("timestamp:1\tfile:a b.deb\thashed"), "a b.deb");
  EXPECT_EQ(trusted_comment_file("release"), std::nullopt);
}

TEST_F(UpdateFeed, TamperedTrustedCommentIsRefused) {
  const std::string bytes = "the release";
  publish("r", bytes, key);
  std::string text = read_file(dir.file("r.minisig"));
  auto at = text.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 18, "not ");
  Release rel;
  rel.url = server.file_url("r");
  rel.signature = base64(text);
  auto got = UpdateClient(config()).download(rel);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "signature verification failed: the trusted comment does not match its global signature");
}

TEST_F(UpdateFeed, CancelledDownloadStops) {
  std::string sig = publish("big", std::string(8 << 20, 'x'), key);
  Release rel;
  rel.url = server.file_url("big");
  rel.signature = sig;
  std::stop_source stop;
  DownloadEvents ev;
  ev.progress = [&](uint64_t) { stop.request_stop(); };
  auto got = UpdateClient(config()).download(rel, ev, stop.get_token());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the request was cancelled");
}

}  // namespace
}  // namespace vemro::updater
