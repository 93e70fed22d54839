/*
 * Registers the updater's four plugin commands around one shared Updater: check stores a found
 * release as a PendingUpdate resource under a rid for the calling window, download keeps its
 * verified file on that resource, install hands the file to install_update and closes the
 * resource, and download_and_install runs both in one call. Each command runs on a detached thread
 * of its own. begin() and end() on a PendingUpdate let only one download or install run on it at a
 * time, and closing the resource requests stop on the running download's token. When the manifest
 * gives no config, every command answers at once with the reason instead.
 */
#include "shell/updater/updater_plugin.hpp"

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

namespace vemro::updater {

using shell::plugins::PluginCall;
using shell::plugins::PluginEnv;
using shell::plugins::PluginRegistry;
using shell::plugins::ResourceTable;

namespace {

// A release found by a check, and once downloaded, its verified file.
class PendingUpdate : public shell::plugins::Resource {
 public:
  explicit PendingUpdate(Release r) : release(std::move(r)) {}
  // Closing the resource cancels a download still running on this release.
  void close() override { stop.request_stop(); }

  const Release release;
  std::stop_source stop;

  // Marks the release busy for one download or installation; false when one is running.
  bool begin() {
    // The mutex makes the test-and-set atomic, so two threads can never both claim the release.
    std::lock_guard<std::mutex> lk(m_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void end() {
    std::lock_guard<std::mutex> lk(m_);
    busy_ = false;
  }
  // Read and written only between begin() and end().
  std::optional<ReleaseFile> verified;

 private:
  std::mutex m_;
  bool busy_ = false;
};

// Relays download progress to the page's channel, at most one progress message per 256 KiB or
// per 100 ms, so a large download does not flood the page.
class ProgressChannel {
 public:
  explicit ProgressChannel(std::shared_ptr<command::Channel> ch) : ch_(std::move(ch)) {}

  // Without a channel the events stay empty, so the download reports nothing; the lambdas capture
  // this, so the ProgressChannel must outlive the download, as the local in download() does.
  DownloadEvents events() {
    DownloadEvents e;
    if (!ch_) return e;
    e.started = [this](std::optional<uint64_t> length) {
      JsonWriter w;
      w.begin_object().key("event").string("Started").key("data").begin_object().key("contentLength");
      if (length)
        w.u64(*length);
      else
        w.null();
      w.end_object().end_object();
      ch_->send(w.take());
      // Starts the interval at the start event, so the first progress waits 100 ms from it.
      last_ = std::chrono::steady_clock::now();
    };
    e.progress = [this](uint64_t n) {
      pending_ += n;
      auto now = std::chrono::steady_clock::now();
      // With 64 KiB chunks arriving quickly, for example, one message goes out every 4 chunks,
      // when 256 KiB have gathered, or earlier once 100 ms have passed.
      if (pending_ >= kBytes || now - last_ >= kInterval) flush(now);
    };
    e.finished = [this] {
      // Sends what is still pending before Finished, so the chunk lengths the page sums equal the
      // bytes received.
      flush(std::chrono::steady_clock::now());
      ch_->send(R"({"event":"Finished"})");
    };
    return e;
  }

 private:
  static constexpr uint64_t kBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kInterval{100};

  void flush(std::chrono::steady_clock::time_point now) {
    // No Progress message carries a chunk length of zero.
    if (pending_ == 0) return;
    // The doubled braces are fmt's escape for literal braces in the JSON.
    ch_->send(fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", pending_));
    pending_ = 0;
    last_ = now;
  }

  std::shared_ptr<command::Channel> ch_;
  uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// The page receives the rid needed by later calls and the release's fields; absent date or notes
// become null, and the notes go out as "body".
std::string check_reply(uint32_t rid, const Release& r) {
  JsonWriter w;
  w.begin_object();
  w.key("rid").u64(rid);
  w.key("currentVersion").string(r.current_version);
  w.key("version").string(r.version);
  w.key("date");
  r.date ? w.string(*r.date) : w.null();
  w.key("body");
  r.notes ? w.string(*r.notes) : w.null();
  w.key("rawJson").value(r.raw);
  w.end_object();
  return w.take();
}

// Network and installation work may take minutes (or wait for the administrator's consent):
// each call gets a thread of its own rather than a pool thread.
shell::plugins::PluginHandler on_own_thread(shell::plugins::PluginFn fn) {
  // Detached, so the registering code never joins these threads; each call's work owns what it
  // captured.
  return shell::plugins::answer_posted([](std::function<void()> work) { std::thread(std::move(work)).detach(); },
                                       std::move(fn));
}

// Shared by all handlers through a shared_ptr; resources refers to the environment's table, which
// must outlive the handlers.
struct Updater {
  UpdateClient client;
  Planner planner;
  ResourceTable& resources;
};

// The release of the calling window under `rid`, marked busy for this call.
Result<std::shared_ptr<PendingUpdate>, std::string> claim(Updater& u, const PluginCall& call, uint32_t rid) {
  // The lookup is by window label, so a window can only claim the rids it was given.
  auto p = u.resources.get<PendingUpdate>(call.window_label, rid);
  if (!p.ok()) return Err(p.error());
  // On success the caller must call end() on the release when done.
  if (!p.value()->begin()) return Err(std::string("the update is already being downloaded or installed"));
  return p;
}

Result<void, std::string> download(Updater& u, PendingUpdate& p, std::shared_ptr<command::Channel> channel) {
  ProgressChannel progress(std::move(channel));
  // Beside the AppImage it will replace when that folder takes files, otherwise in the
  // temporary folder.
  std::string folder = download_folder(u.planner());
  // Probes whether a file can be created in that folder; if not, an empty folder sends the
  // download to the temporary folder.
  if (!folder.empty() && !ReleaseFile::create(folder).ok()) folder.clear();
  auto file = u.client.download(p.release, progress.events(), p.stop.get_token(), folder);
  if (!file.ok()) return Err(std::move(file).error());
  p.verified.emplace(std::move(file).value());
  return {};
}

Result<void, std::string> install(Updater& u, PendingUpdate& p, const PluginCall& call, uint32_t rid) {
  // install without a prior successful download fails without touching the planner.
  if (!p.verified) return Err(std::string("the update has not been downloaded yet"));
  auto done = install_update(*p.verified, u.planner());
  if (!done.ok()) return done;
  (void)u.resources.close(call.window_label, rid);  // an installed release is done with
  return {};
}

command::CommandResult settle(Result<void, std::string> done) {
  if (!done.ok()) return Err(std::move(done).error());
  return command::json_null();
}

}  // namespace

void install_updater_plugin(PluginRegistry& registry, PluginEnv& env, UpdaterConfig config, Planner planner) {
  // One client and one planner serve every command of every window.
  auto u = std::make_shared<Updater>(Updater{UpdateClient(std::move(config)), std::move(planner), env.resources});

  registry.add("plugin:updater|check", on_own_thread([u](PluginCall& call, const command::Args&) -> command::CommandResult {
                 auto found = u->client.check();
                 if (!found.ok()) return Err(std::move(found).error());
                 if (!found.value()) return command::json_null();
                 auto pending = std::make_shared<PendingUpdate>(std::move(*found.value()));
                 // The rid is scoped to the calling window and page.
                 uint32_t rid = u->resources.add(call.window_label, call.page, pending);
                 return command::JsonText{check_reply(rid, pending->release)};
               }));

  // download and download_and_install share one handler and differ only in and_install.
  for (bool and_install : {false, true}) {
    registry.add(and_install ? "plugin:updater|download_and_install" : "plugin:updater|download",
                 on_own_thread([u, and_install](PluginCall& call, const command::Args& args) -> command::CommandResult {
                   uint32_t rid = args.u32("rid");
                   std::shared_ptr<command::Channel> channel;
                   // A missing or null onEvent leaves no channel, so no progress is sent.
                   if (auto it = call.args.find("onEvent"); it != call.args.end() && !it->is_null())
                     channel = args.channel("onEvent");
                   auto p = claim(*u, call, rid);
                   if (!p.ok()) return Err(p.error());
                   auto done = download(*u, *p.value(), std::move(channel));
                   // install runs only after a successful download, under the same claim, so no
                   // other call can slip in between.
                   if (done.ok() && and_install) done = install(*u, *p.value(), call, rid);
                   // end() runs whether download or install failed, so a later call can claim the
                   // release again.
                   p.value()->end();
                   return settle(std::move(done));
                 }));
  }

  registry.add("plugin:updater|install",
               on_own_thread([u](PluginCall& call, const command::Args& args) -> command::CommandResult {
                 uint32_t rid = args.u32("rid");
                 auto p = claim(*u, call, rid);
                 if (!p.ok()) return Err(p.error());
                 auto done = install(*u, *p.value(), call, rid);
                 p.value()->end();
                 return settle(std::move(done));
               }));
}

void install_updater_plugin(PluginRegistry& registry, PluginEnv& env) {
  auto config = config_from_manifest(env.manifest);
  // With a valid config all four commands are registered normally.
  if (config.ok()) return install_updater_plugin(registry, env, std::move(config).value());
  log::error("[Vemro] the updater is not available: {}", config.error());
  const std::string reason = "the updater is not available: " + config.error();
  for (const char* key : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
                          "plugin:updater|install"})
    registry.add(key, shell::plugins::answer_now([reason](PluginCall&, const command::Args&) -> command::CommandResult {
                   return Err(reason);
                 }));
}

}  // namespace vemro::updater
