/*
 * Checks the update feed for a newer release, then downloads and verifies it. config_from_manifest
 * builds the settings from the manifest's updater plugin section and this build's platform. check
 * tries each endpoint in turn through check_endpoint, which fetches and reads the release document
 * and returns a Release only when it is newer. download takes such a Release and streams the body
 * into a ReleaseFile through FileSink, while EventRelay passes progress to the caller. It then
 * verifies the minisign signature and its trusted comment before handing the file over.
 */
#include "shell/updater/update_client.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "manifest/bundle_type.hpp"
#include "manifest/updater_settings.hpp"
#include "shell/updater/https_get.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/minisign_file.hpp"
#include "shell/updater/release.hpp"

namespace vemro::updater {

Result<UpdaterConfig, std::string> config_from_manifest(const manifest::AppManifest& manifest) {
  auto it = manifest.config.plugin_settings.find("updater");
  // Without an "updater" entry there is nothing to read. Its settings supply the endpoints and
  // key; the rest comes from the manifest and the host.
  if (it == manifest.config.plugin_settings.end()) return Err("the manifest has no updater settings");
  auto settings = manifest::read_updater_settings(it->second);
  if (!settings.ok()) return Err(settings.error());
  UpdaterConfig c;
  c.endpoints = std::move(settings->endpoints);
  c.pubkey = std::move(settings->pubkey);
  c.current_version = manifest.package.version;
  // Left unset when the package kind is unknown, so platform_keys then yields only
  // "{target}-{arch}".
  if (auto kind = manifest::bundle_type()) c.bundle_type = std::string(*kind);
  c.target = std::string(host_target());
  c.arch = std::string(host_arch());
  return c;
}

UpdateClient::UpdateClient(UpdaterConfig config) : config_(std::move(config)) {}

// Endpoints are tried in order. The first success, including "no update", ends the loop, and a
// stop request returns that endpoint's result without trying more. When every endpoint fails, only
// the last error is reported.
Result<std::optional<Release>, std::string> UpdateClient::check(std::stop_token stop) const {
  if (config_.endpoints.empty()) return Err("the updater has no endpoint");
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    auto r = check_endpoint(endpoint, stop);
    if (r.ok() || stop.stop_requested()) return r;
    last_error = std::move(r).error();
  }
  return Err(std::move(last_error));
}

Result<std::optional<Release>, std::string> UpdateClient::check_endpoint(const std::string& endpoint,
                                                                         std::stop_token stop) const {
  const std::string current = manifest::to_string(config_.current_version);
  HttpsRequest req;
  // The current version fills {{current_version}}, for example 1.4.14.
  req.url = expand_endpoint(endpoint, current, config_.target, config_.arch);
  req.accept = "application/json";
  req.ca_file = config_.ca_file;
  // The same check_timeout bounds both connecting and the whole request, and max_document_bytes
  // caps the reply.
  req.connect_timeout = config_.check_timeout;
  req.timeout = config_.check_timeout;
  req.max_body = config_.max_document_bytes;
  auto reply = https_get(req, stop);
  if (!reply.ok()) return Err(std::move(reply).error());
  // A 204 means no update, so it returns an empty optional rather than an error.
  if (reply->status == 204) {
    log::debug("update endpoint returned 204 No Content");
    return std::optional<Release>();
  }
  if (reply->status < 200 || reply->status > 299) {
    log::error("update endpoint did not respond with a successful status code");
    return Err("update endpoint did not respond with a successful status code");
  }
  auto doc = parse_release_document(reply->body);
  if (!doc.ok()) return Err(std::move(doc).error());
  auto version = manifest::parse_semver(doc->version);
  if (!version.ok()) return Err("the updater response holds an invalid version: " + version.error());
  // An equal or older version means no update: feed 1.4.14 against current 1.4.14 compares as 0.
  // The platform entry is looked for only after this, so a feed with no entry for this build fails
  // only when it offers a newer version.
  if (compare_precedence(version.value(), config_.current_version) <= 0) return std::optional<Release>();

  auto target = select_download(doc.value(), platform_keys(config_.target, config_.arch, config_.bundle_type));
  if (!target.ok()) return Err(std::move(target).error());
  Release rel;
  rel.current_version = current;
  rel.version = doc->version;
  rel.date = doc->pub_date;
  rel.notes = doc->notes;
  // The body is read again as general JSON to keep the whole document in raw; if that fails, raw
  // is an empty Json.
  auto raw = parse_json(reply->body);
  rel.raw = raw.ok() ? std::move(raw).value() : Json();
  rel.url = std::move(target->url);
  rel.signature = std::move(target->signature);
  return std::optional<Release>(std::move(rel));
}

namespace {

// Writes each received chunk at the end of the release file and prefixes any write error.
class FileSink : public BodySink {
 public:
  explicit FileSink(ReleaseFile& file) : file_(file) {}
  Result<void, std::string> write(std::string_view bytes) override {
    auto r = file_.append(bytes);
    if (!r.ok()) return Err("could not write the downloaded update: " + r.error());
    return {};
  }

 private:
  ReleaseFile& file_;
};

// Forwards start and chunk events only to the callbacks that are set. It holds a reference, so
// events must outlive it, as they do within download.
class EventRelay : public BodyObserver {
 public:
  explicit EventRelay(const DownloadEvents& e) : e_(e) {}
  void started(std::optional<uint64_t> length) override {
    if (e_.started) e_.started(length);
  }
  void chunk(size_t length) override {
    if (e_.progress) e_.progress(length);
  }

 private:
  const DownloadEvents& e_;
};

}  // namespace

Result<ReleaseFile, std::string> UpdateClient::download(const Release& release, const DownloadEvents& events,
                                                        std::stop_token stop, const std::string& folder) const {
  // Both texts are read before the download, so a malformed signature costs no transfer.
  auto key = parse_public_key(config_.pubkey);
  if (!key.ok()) return Err("the configured release key cannot be used: " + key.error());
  auto sig = parse_signature(release.signature);
  if (!sig.ok()) return Err(sig.error());

  HttpsRequest req;
  req.url = release.url;
  req.accept = "application/octet-stream";
  req.ca_file = config_.ca_file;
  // Only connecting uses check_timeout; the transfer is bounded by max_download_bytes and by
  // min_download_rate over download_rate_window.
  req.connect_timeout = config_.check_timeout;
  req.max_body = config_.max_download_bytes;
  req.min_rate = config_.min_download_rate;
  req.rate_window = config_.download_rate_window;
  // An empty folder means temp_root(). On any early return below, the file is dropped together
  // with its contents.
  auto file = ReleaseFile::create(folder);
  if (!file.ok()) return Err("could not store the downloaded update: " + file.error());
  EventRelay relay(events);
  FileSink sink(file.value());
  auto reply = https_get(req, stop, &relay, &sink);
  if (!reply.ok()) return Err(std::move(reply).error());
  // A failed status is only seen after the body has been streamed; the partial file is dropped on
  // return.
  if (reply->status < 200 || reply->status > 299)
    return Err(fmt::format("the download of the update failed with status {}", reply->status));
  // finished is called before verification, so it marks the end of the transfer, not acceptance.
  if (events.finished) events.finished();

  // The signature is checked over the file's descriptor and byte count, not over the address.
  auto verified = verify_file(file->fd(), file->size(), sig.value(), key.value());
  if (!verified.ok()) return Err(verified.error());
  // The signature must be the one made for this file: a feed could otherwise offer any file the
  // key ever signed (an older release, say) under a version of its choosing.
  std::string name = download_file_name(release.url);
  auto signed_name = trusted_comment_file(sig->trusted_comment);
  // An address that yields no file name is refused, as is a trusted comment without a file name.
  if (name.empty() || !signed_name || *signed_name != name)
    return Err(fmt::format("the update was refused: its signature was not made for the downloaded file {} (its "
                           "trusted comment reads {})",
                           text::debug_quote(name, text::kQuotedPathChars), text::debug_quote(sig->trusted_comment, text::kQuotedPathChars)));
  // And it must say which release the file is: a file name need not carry its version, and an
  // older build offered as a newer version would otherwise install as that version.
  auto signed_version = trusted_comment_version(sig->trusted_comment);
  // The same applies to the version: an empty offered version, or a comment without a version, is
  // refused.
  if (release.version.empty() || !signed_version || *signed_version != release.version)
    return Err(fmt::format("the update was refused: its signature does not bind it to the offered version {} (its "
                           "trusted comment reads {})",
                           text::debug_quote(release.version), text::debug_quote(sig->trusted_comment, text::kQuotedPathChars)));
  // The file is returned only after every check; each refusal above drops it.
  return std::move(file).value();
}

}  // namespace vemro::updater
