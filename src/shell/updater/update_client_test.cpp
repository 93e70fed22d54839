/*
 * Exercises UpdateClient against the local HTTPS feed server that FeedFixture provides: check()
 * with status codes, version ordering, malformed documents, trust anchors and a proxy in the
 * environment, and download() with both signature forms, the binding of the trusted comment to
 * file and version, size and rate limits, cancellation and a killed process. Each test sets up
 * what the server answers (set_feed, add_file, publish) before it builds a client from config()
 * and calls it. Log records go to a capture sink so tests can assert on messages. One test spawns
 * this same binary to run a disabled child test, talking to it through environment variables and
 * descriptor 3.
 */
#include "shell/updater/update_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/log.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/release.hpp"
#include "shell/updater/updater_test_support.hpp"

// The environment of this process, copied into the child that KilledDownloadLeavesNothing spawns
// so the child sees the same settings plus its own variables.
extern char** environ;

namespace vemro::updater {
namespace {

using namespace test;

// A feed server with its own certificate authority, and a client that trusts that authority and
// the key made for the test.
class UpdateFeed : public ::testing::Test, protected FeedFixture {
 protected:
  // One capture sink per fixture instance, so records never carry over from another test.
  std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();

  void SetUp() override {
    // Lets messages at every level down to Debug reach the sink, so tests can assert on them.
    log::set_max_level(log::Level::Debug);
    log::add_sink(logs);
  }
  // Removes the sink again so a finished test's sink does not keep collecting records.
  void TearDown() override { log::remove_sink(logs); }

  // Builds a release document with a single linux-x86_64 platform entry; an empty url or signature
  // leaves that key out, which is how the missing-field errors are provoked.
  static std::string feed(const std::string& version, const std::string& url, const std::string& signature) {
    Json entry = Json::object();
    if (!url.empty()) entry["url"] = url;
    if (!signature.empty()) entry["signature"] = signature;
    return to_json_text(Json{{"version", version},
                             {"notes", "What changed"},
                             {"pub_date", "2025-03-01T12:00:00Z"},
                             {"platforms", {{"linux-x86_64", entry}}}});
  }

  // Serves `bytes` as /files/NAME with the signature made by `signer`: a release maker's (the
  // file and the version `kVersion` named), or one with the trusted comment given.
  static constexpr const char* kVersion = "1.5.0";
  // Writes the bytes into the fixture folder for the signer to read, serves them under the same
  // name and returns the signature text; `legacy` is passed to the signer to pick the second
  // signature form, labelled "Ed" in the messages, next to the default "ED".
  std::string publish(const std::string& name, const std::string& bytes, const MinisignKey& signer,
                      bool legacy = false, const std::string& trusted = "") {
    write_file(dir.file(name), bytes);
    server.add_file(name, bytes);
    if (trusted.empty()) return signer.sign_release(dir.file(name), kVersion, legacy);
    return signer.sign(dir.file(name), legacy, trusted);
  }

  // Builds a Release by hand instead of through check(), so download() can be tried with any URL,
  // signature and version; current_version, date, notes and raw stay empty.
  Release offered(const std::string& file, const std::string& sig, const std::string& version = kVersion) {
    Release rel;
    rel.version = version;
    rel.url = server.file_url(file);
    rel.signature = sig;
    return rel;
  }
};

TEST_F(UpdateFeed, NoContentMeansNoUpdate) {
  // A 204 reply is a success with no release, and exactly one request reaches the feed.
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
  // Runs once with an empty no_proxy and once with one naming an unrelated host; if the client
  // went through the configured proxy the check would fail, so success in both runs shows that
  // loopback is bypassed either way.
  for (const char* no_proxy : {"", "releases.example.org"}) {
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", no_proxy, 1);
    auto r = UpdateClient(config()).check();
    ::unsetenv("https_proxy");
    ::unsetenv("no_proxy");
    // The variables are unset before the assertion runs, so later tests never inherit the proxy.
    EXPECT_TRUE(r.ok()) << no_proxy << ": " << r.error();
  }
}

TEST_F(UpdateFeed, UnsuccessfulStatusFailsTheCheck) {
  // A server error and a missing feed fail alike; the body names a far higher version to show that
  // a non-success reply is never parsed.
  for (int status : {500, 404}) {
    // Cleared on each pass so that records.back() belongs to this status.
    logs->clear();
    server.set_feed(status, R"({"version":"9.0.0","url":"https://x/y","signature":"s"})");
    auto r = UpdateClient(config()).check();
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error(), "update endpoint did not respond with a successful status code");
    // Besides the returned error, the same text is logged, and it is the last record, at Error
    // level.
    auto records = logs->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, log::Level::Error);
    EXPECT_EQ(records.back().message, "update endpoint did not respond with a successful status code");
  }
}

TEST_F(UpdateFeed, OnlyAGreaterVersionIsAnUpdate) {
  // The configured current version is 1.4.14 (see the assertion on current_version below): equal,
  // lower, a prerelease of 1.4.14 and 1.4.14 with build metadata are not updates, while the
  // prerelease 1.4.15-beta.1 already is.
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
  // Second part: with a real file URL, every field of the Release is copied from the document.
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
  // raw keeps the whole document, platform entries included, not only the fields drawn from it.
  EXPECT_EQ(rel.raw["platforms"]["linux-x86_64"]["signature"], "c2ln");
}

TEST_F(UpdateFeed, MissingUrlOrSignatureAndMalformedDocuments) {
  // Errors are matched by prefix, since the parse failure of "<html>" appends the parser's own
  // detail after the colon; the flat document without a platforms map still gets as far as the
  // missing signature.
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
  // An empty PEM file leaves no trust anchor, so the TLS handshake fails before any request
  // reaches the feed handler and feed_requests() stays 0.
  c.ca_file = dir.file("nothing.pem");
  write_file(c.ca_file, "");
  auto r = UpdateClient(c).check();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("error sending request for url (" + server.feed_url() + "): ")) << r.error();
  EXPECT_EQ(server.feed_requests(), 0);

  c = config();
  // A plain http endpoint is refused by its scheme before any connection is tried.
  c.endpoints = {"http://127.0.0.1:1/latest.json"};
  r = UpdateClient(c).check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the URL http://127.0.0.1:1/latest.json is not an https address");
}

TEST_F(UpdateFeed, DownloadsAndVerifiesBothSignatureForms) {
  // 300000 bytes, enough to arrive in several chunks.
  std::string bytes(300000, '\0');
  // A varying byte pattern, so a reordered or truncated copy does not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  // Each signature form goes through check() and download() on the same published file.
  for (bool legacy : {false, true}) {
    std::string sig = publish("vemro.AppImage", bytes, key, legacy);
    server.set_feed(200, feed("1.5.0", server.file_url("vemro.AppImage"), sig));
    UpdateClient client(config());
    auto found = client.check();
    ASSERT_TRUE(found.ok() && found.value()) << (found.ok() ? "no update" : found.error());

    std::optional<uint64_t> announced;
    uint64_t received = 0;
    // Records transitions only: consecutive progress calls add one entry, so the expected order is
    // the same whatever the chunk count.
    std::vector<std::string> order;
    DownloadEvents ev;
    ev.started = [&](std::optional<uint64_t> n) {
      announced = n;
      order.push_back("started");
    };
    ev.progress = [&](uint64_t n) {
      received += n;
      // order.back() relies on started having pushed its entry first.
      if (order.back() != "progress") order.push_back("progress");
    };
    ev.finished = [&] { order.push_back("finished"); };
    auto got = client.download(*found.value(), ev);
    ASSERT_TRUE(got.ok()) << (legacy ? "Ed: " : "ED: ") << got.error();
    EXPECT_EQ(content_of(got.value()), bytes);
    // The server sends a length, so started receives the exact size, and the chunk lengths sum to
    // it.
    EXPECT_EQ(announced, bytes.size());
    EXPECT_EQ(received, bytes.size());
    EXPECT_EQ(order, (std::vector<std::string>{"started", "progress", "finished"}));
  }
}

TEST_F(UpdateFeed, DownloadRefusesWhatTheKeyDidNotSign) {
  MinisignKey other(dir, "other");
  const std::string bytes = "the release";
  const std::string good = publish("good", bytes, key);
  // Signed over the original bytes; the next line swaps one byte of what the server sends, so the
  // file no longer matches its signature.
  std::string tampered_sig = publish("tampered", bytes, key);
  server.add_file("tampered", "the releasE");
  // Valid signature, but made with a key the client does not trust.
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
  // One client serves all cases; download() keeps no state between calls.
  UpdateClient client(config());
  for (const auto& c : cases) {
    // Each failure is reported with its own message prefix, from the 404 before any verification
    // to the key and the bytes.
    auto got = client.download(offered(c.file, c.sig));
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.what << ": " << got.error();
  }
}

// The signed trusted comment binds the download to its file name and to the offered version: a
// validly signed older release is refused under another name and under a newer version.
TEST_F(UpdateFeed, TheSignatureMustBindTheFileAndTheVersion) {
  const std::string bytes = "release 1.0.0";
  // A release signed for its own name and for kVersion is accepted in both signature forms.
  for (bool legacy : {false, true}) {
    std::string sig = publish("Vemro_1.5.0_amd64.AppImage", bytes, key, legacy);
    auto got = UpdateClient(config()).download(offered("Vemro_1.5.0_amd64.AppImage", sig));
    ASSERT_TRUE(got.ok()) << (legacy ? "Ed: " : "ED: ") << got.error();
    EXPECT_EQ(content_of(got.value()), bytes);
  }
  // Release 1.0.0 as its maker signed it.
  write_file(dir.file("Vemro_1.0.0_amd64.AppImage"), bytes);
  // The same bytes are served under the 1.0.0 name and under a 9.9.9 name, but the signature below
  // names only the 1.0.0 file and version 1.0.0.
  server.add_file("Vemro_1.0.0_amd64.AppImage", bytes);
  server.add_file("Vemro_9.9.9_amd64.AppImage", bytes);
  const std::string old_release = key.sign_release(dir.file("Vemro_1.0.0_amd64.AppImage"), "1.0.0");
  // minisign's own comment names the file but no version; a comment may name neither.
  const std::string unversioned = publish("Vemro_2.0.0_amd64.AppImage", bytes, key, false,
                                          "timestamp:1700000000\tfile:Vemro_2.0.0_amd64.AppImage\thashed");
  // A trusted comment of plain text names neither a file nor a version.
  const std::string unnamed = publish("unnamed", bytes, key, false, "release");
  // Message prefixes; where a case gives more, the quoted name or version and the trusted comment
  // as read follow.
  const std::string wrong_file = "the update was refused: its signature was not made for the downloaded file ";
  const std::string wrong_version = "the update was refused: its signature does not bind it to the offered version ";
  struct Case {
    const char* what;
    std::string file, sig, version, error;  // error empty: accepted
  } cases[] = {
      {"the good release", "Vemro_1.0.0_amd64.AppImage", old_release, "1.0.0", ""},
      {"?query after the name", "Vemro_1.0.0_amd64.AppImage?mirror=1", old_release, "1.0.0", ""},
      {"an older release offered as newer", "Vemro_1.0.0_amd64.AppImage", old_release, "9.9.9",
       wrong_version + "\"9.9.9\" (its trusted comment reads \"timestamp:1700000000\\tfile:Vemro_1.0.0_amd64.AppImage"
                       "\\tversion:1.0.0\")"},
      {"the same version with build metadata", "Vemro_1.0.0_amd64.AppImage", old_release, "1.0.0+1", wrong_version},
      {"an older release under a newer name", "Vemro_9.9.9_amd64.AppImage", old_release, "9.9.9",
       wrong_file + "\"Vemro_9.9.9_amd64.AppImage\" (its trusted comment reads \"timestamp:1700000000\\tfile:"
                    "Vemro_1.0.0_amd64.AppImage\\tversion:1.0.0\")"},
      {"no version signed", "Vemro_2.0.0_amd64.AppImage", unversioned, "2.0.0", wrong_version + "\"2.0.0\""},
      {"no file signed", "unnamed", unnamed, "1.5.0", wrong_file + "\"unnamed\""},
  };
  // A query after the file name is ignored; "1.0.0+1" is refused because the version is compared
  // as text, not as a semantic version.
  for (const auto& c : cases) {
    auto got = UpdateClient(config()).download(offered(c.file, c.sig, c.version));
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok() && content_of(got.value()) == bytes) << c.what << ": " << (got.ok() ? "other bytes" : got.error());
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
    }
  }
  // download_file_name takes the last path segment, drops the query and fragment and
  // percent-decodes it; a URL ending in a slash or having no path gives an empty name.
  EXPECT_EQ(download_file_name("https://h/a/b/Vemro%201.5.0.AppImage?x=/y#z"), "Vemro 1.5.0.AppImage");
  EXPECT_EQ(download_file_name("https://h/dir/"), "");
  EXPECT_EQ(download_file_name("https://h"), "");
  // The file field runs to the next tab, so a name containing spaces is kept whole.
  EXPECT_EQ(trusted_comment_file("timestamp:1\tfile:a b.deb\thashed"), "a b.deb");
  EXPECT_EQ(trusted_comment_file("release"), std::nullopt);
  EXPECT_EQ(trusted_comment_version("timestamp:1\tfile:a.deb\tversion:1.5.0-rc.1"), "1.5.0-rc.1");
  // A field must begin exactly with "version:": "file:version:2" is the file field's value and
  // "versions:3" is another key, so no version is found.
  EXPECT_EQ(trusted_comment_version("timestamp:1\tfile:version:2\tversions:3"), std::nullopt);
}

TEST_F(UpdateFeed, TamperedTrustedCommentIsRefused) {
  const std::string bytes = "the release";
  publish("r", bytes, key);
  std::string text = read_file(dir.file("r.minisig"));
  auto at = text.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  // 18 is the length of "\ntrusted comment: ", so "not " goes right at the start of the comment
  // text; the file still matches its signature, but the global signature over the comment no
  // longer does.
  text.insert(at + 18, "not ");
  // The altered signature file is passed as the base64 text a feed would carry.
  auto got = UpdateClient(config()).download(offered("r", base64(text)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "signature verification failed: the trusted comment does not match its global signature");
}

// Entries of a folder (none when it is missing).
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing folder give an empty list instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  return out;
}

// What a release server sends is bounded: a release beyond the size limit, announced or counted,
// and one that comes too slowly end with a clear error, and nothing of them stays on disk, in
// the temporary folder or in the folder asked for. Cancel still ends a slow download at once.
TEST_F(UpdateFeed, EndlessOversizedAndTricklingReleasesEndWithAClearError) {
  // tmp becomes TMPDIR so downloads into the default folder land where the test can list them;
  // beside is the folder passed explicitly.
  const std::string tmp = dir.file("tmp"), beside = dir.file("beside");
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(beside);
  // Sets TMPDIR for the rest of the test and unsets it on leaving the scope, even when an ASSERT
  // returns early.
  struct TmpDir {
    explicit TmpDir(const std::string& d) { ::setenv("TMPDIR", d.c_str(), 1); }
    ~TmpDir() { ::unsetenv("TMPDIR"); }
  } tmpdir(tmp);
  // 5 MiB, one more MiB than the limit set below.
  const std::string sig = publish("big", std::string(5 << 20, 'b'), key);
  UpdaterConfig c = config();
  // 4 << 20 is 4194304, the number the size errors quote.
  c.max_download_bytes = 4 << 20;
  c.min_download_rate = 1024;
  // A 300 ms window lets the trickling case fail fast at the 1024 bytes a second set above.
  c.download_rate_window = std::chrono::milliseconds(300);
  UpdateClient client(c);
  struct Case {
    const char* what;
    std::string url, error_start;
  } cases[] = {
      {"endless", server.endless_url("r"), "the reply from " + server.endless_url("r") + " is larger than 4194304 bytes"},
      {"announced beyond", server.file_url("big"), "the reply from " + server.file_url("big") + " is larger than 4194304 bytes"},
      {"trickling", server.trickle_url("r"), "the transfer from " + server.trickle_url("r") + " was given up: "},
  };
  for (const auto& k : cases) {
    // Every case runs once with the default temporary folder and once with beside.
    for (const std::string& folder : {std::string(), beside}) {
      Release rel = offered("big", sig);
      rel.url = k.url;
      uint64_t received = 0;
      DownloadEvents ev;
      ev.progress = [&](uint64_t n) { received += n; };
      auto got = client.download(rel, ev, {}, folder);
      ASSERT_FALSE(got.ok()) << k.what;
      EXPECT_TRUE(got.error().starts_with(k.error_start)) << k.what << ": " << got.error();
      if (std::string(k.what) == "trickling") {
        EXPECT_NE(got.error().find(" bytes arrived in the last "), std::string::npos) << got.error();
        EXPECT_TRUE(got.error().ends_with(", less than 1024 bytes a second")) << got.error();
      }
      // The progress count never passes the limit, so the oversized replies stop being counted at
      // the limit.
      EXPECT_LE(received, c.max_download_bytes) << k.what;
      // Neither folder keeps anything after a failure.
      EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << k.what;
      EXPECT_EQ(entries(beside), std::vector<std::string>{}) << k.what;
    }
  }
  // Cancelled while it trickles, long before its window ends.
  {
    UpdaterConfig slow = c;
    // A 600 s window cannot end the download during the test, so only the stop requested at the
    // first progress can.
    slow.download_rate_window = std::chrono::seconds(600);
    std::stop_source stop;
    DownloadEvents ev;
    ev.progress = [&](uint64_t) { stop.request_stop(); };
    Release rel = offered("big", sig);
    rel.url = server.trickle_url("r");
    auto got = UpdateClient(slow).download(rel, ev, stop.get_token());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "the request was cancelled");
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  }
  // A release that arrives in time and within the limit still passes the same rules.
  const std::string small(300000, 's');
  // The same client, after all those failures, still downloads and verifies a release that keeps
  // the limits, into beside.
  auto got = client.download(offered("small", publish("small", small, key)), {}, {}, beside);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(content_of(got.value()), small);
}

// A download killed with the process leaves nothing either: its file never had a name.
TEST_F(UpdateFeed, KilledDownloadLeavesNothing) {
  const std::string beside = dir.file("beside");
  std::filesystem::create_directories(beside);
  const std::string sig = publish("r", "release", key);
  // O_CLOEXEC keeps both ends from leaking into the child; the dup2 below gives the child a copy
  // of the write end as descriptor 3, which stays open across exec.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  std::vector<std::string> env_store;
  // The child gets this environment plus the five values its test reads.
  for (char** e = environ; *e; ++e) env_store.push_back(*e);
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"VEMRO_TEST_URL", server.trickle_url("r")}, {"VEMRO_TEST_SIG", sig}, {"VEMRO_TEST_PUBKEY", key.pubkey_b64},
           {"VEMRO_TEST_CA", ca.ca_cert}, {"VEMRO_TEST_FOLDER", beside}})
    env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Re-runs this binary, filtered to the disabled child test, which only runs when disabled tests
  // are enabled.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=UpdateDownloadChild.DISABLED_DownloadsUntilKilled";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  char byte = 0;
  // Waits up to 60 s for the child's byte; started is true only when a byte was read.
  const bool started = ::poll(&pfd, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // While it runs, its download is an open file in that folder without a name there.
  bool unnamed_file = false;
  std::error_code ec;
  // Reads where the child's descriptors point; the test takes a target under beside starting with
  // "/#" as the download's unnamed open file.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec);
    unnamed_file = unnamed_file || target.starts_with(beside + "/#");
  }
  // Listed before the kill, to show the file has no name in the folder even while written.
  const std::vector<std::string> while_running = entries(beside);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Asserted only after kill and waitpid, so a failed start never leaves the child running.
  ASSERT_TRUE(started) << "the child's download did not start";
  EXPECT_TRUE(unnamed_file);
  EXPECT_EQ(while_running, std::vector<std::string>{});
  EXPECT_EQ(entries(beside), std::vector<std::string>{});
}

// The child of KilledDownloadLeavesNothing (run only by it): downloads the trickling release
// the environment names into its folder, writes a byte to descriptor 3 once bytes arrived, and
// goes on until it is killed.
TEST(UpdateDownloadChild, DISABLED_DownloadsUntilKilled) {
  const char* url = std::getenv("VEMRO_TEST_URL");
  // Skips when run directly, without the variables the parent sets.
  if (!url) GTEST_SKIP() << "run by KilledDownloadLeavesNothing";
  UpdaterConfig c;
  c.pubkey = std::getenv("VEMRO_TEST_PUBKEY");
  c.ca_file = std::getenv("VEMRO_TEST_CA");
  // A 20 s timeout and a ten-minute window keep the child downloading until it is killed.
  c.check_timeout = std::chrono::seconds(20);
  c.download_rate_window = std::chrono::minutes(10);
  Release rel;
  rel.url = url;
  rel.signature = std::getenv("VEMRO_TEST_SIG");
  rel.version = "1.5.0";
  bool told = false;
  DownloadEvents ev;
  ev.progress = [&](uint64_t) {
    // Writes once; later chunks find told already true.
    if (!told) told = ::write(3, "x", 1) == 1;
  };
  (void)UpdateClient(c).download(rel, ev, {}, std::getenv("VEMRO_TEST_FOLDER"));
}

TEST_F(UpdateFeed, CancelledDownloadStops) {
  // 8 MiB served at full speed; the first progress requests stop, and the download ends with the
  // cancellation error and not with a size or signature error.
  std::string sig = publish("big", std::string(8 << 20, 'x'), key);
  std::stop_source stop;
  DownloadEvents ev;
  ev.progress = [&](uint64_t) { stop.request_stop(); };
  auto got = UpdateClient(config()).download(offered("big", sig), ev, stop.get_token());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the request was cancelled");
}

}  // namespace
}  // namespace vemro::updater
