#include "shell/updater/updater_plugin.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/args.hpp"

namespace vemro::updater {

namespace {

// A release found by a check, and once downloaded, its verified bytes.
struct Pending {
  Release release;
  std::mutex m;
  bool busy = false;  // a download or installation is running
  std::optional<std::string> verified;
};

// Relays download progress to the page's channel, at most one progress message per 256 KiB or
// per 100 ms, so a large download does not flood the page.
class ProgressChannel {
 public:
  explicit ProgressChannel(std::shared_ptr<app::Channel> ch) : ch_(std::move(ch)) {}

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
      last_ = std::chrono::steady_clock::now();
    };
    e.progress = [this](uint64_t n) {
      pending_ += n;
      auto now = std::chrono::steady_clock::now();
      if (pending_ >= kBytes || now - last_ >= kInterval) flush(now);
    };
    e.finished = [this] {
      flush(std::chrono::steady_clock::now());
      ch_->send(R"({"event":"Finished"})");
    };
    return e;
  }

 private:
  static constexpr uint64_t kBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kInterval{100};

  void flush(std::chrono::steady_clock::time_point now) {
    if (pending_ == 0) return;
    ch_->send(fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", pending_));
    pending_ = 0;
    last_ = now;
  }

  std::shared_ptr<app::Channel> ch_;
  uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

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

}  // namespace

struct UpdaterPlugin::Impl {
  UpdateClient client;
  Planner planner;
  std::mutex m;
  std::map<uint32_t, std::shared_ptr<Pending>> pending;
  uint32_t next_rid = 1;

  Impl(UpdaterConfig c, Planner p) : client(std::move(c)), planner(std::move(p)) {}

  uint32_t add(Release r) {
    auto p = std::make_shared<Pending>();
    p->release = std::move(r);
    std::lock_guard<std::mutex> lk(m);
    uint32_t rid = next_rid++;
    pending[rid] = std::move(p);
    return rid;
  }

  Result<std::shared_ptr<Pending>, std::string> take_for_work(uint32_t rid) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lk(m);
      auto it = pending.find(rid);
      if (it == pending.end()) return Err(fmt::format("no update with id {}", rid));
      p = it->second;
    }
    std::lock_guard<std::mutex> lk(p->m);
    if (p->busy) return Err(std::string("the update is already being downloaded or installed"));
    p->busy = true;
    return p;
  }

  void release_work(Pending& p) {
    std::lock_guard<std::mutex> lk(p.m);
    p.busy = false;
  }

  void forget(uint32_t rid) {
    std::lock_guard<std::mutex> lk(m);
    pending.erase(rid);
  }

  Result<void, std::string> download(Pending& p, const std::shared_ptr<app::Channel>& channel) {
    ProgressChannel progress(channel);
    auto bytes = client.download(p.release, progress.events());
    if (!bytes.ok()) return Err(std::move(bytes).error());
    std::lock_guard<std::mutex> lk(p.m);
    p.verified = std::move(bytes).value();
    return {};
  }

  Result<void, std::string> install(uint32_t rid, Pending& p) {
    // Only this call reads the bytes while `busy` is set.
    if (!p.verified) return Err(std::string("the update has not been downloaded yet"));
    auto done = install_update(*p.verified, planner());
    if (!done.ok()) return done;
    forget(rid);
    return {};
  }
};

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config, Planner planner)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(planner))) {}

UpdaterPlugin::~UpdaterPlugin() = default;

bool UpdaterPlugin::handle(std::string_view command, const Json& args, std::shared_ptr<app::Resolver> resolver,
                           app::AppHandle* app) {
  const std::string full = "plugin:updater|" + std::string(command);
  auto answer = [](app::Resolver& r, const Result<void, std::string>& done) {
    if (done.ok())
      r.resolve("null");
    else
      r.reject(done.error());
  };
  try {
    app::Args a(full, args, app);
    if (command == "check") {
      std::thread([impl = impl_, resolver] {
        auto found = impl->client.check();
        if (!found.ok()) return resolver->reject(found.error());
        if (!found.value()) return resolver->resolve("null");
        const Release& rel = *found.value();
        uint32_t rid = impl->add(rel);
        resolver->resolve(check_reply(rid, rel));
      }).detach();
      return true;
    }
    if (command == "install") {
      uint32_t rid = a.u32("rid");
      auto p = impl_->take_for_work(rid);
      if (!p.ok()) {
        resolver->reject(p.error());
        return true;
      }
      std::thread([impl = impl_, resolver, rid, p = std::move(p).value(), answer] {
        auto done = impl->install(rid, *p);
        impl->release_work(*p);
        answer(*resolver, done);
      }).detach();
      return true;
    }
    if (command == "download" || command == "download_and_install") {
      uint32_t rid = a.u32("rid");
      std::shared_ptr<app::Channel> channel;
      if (args.is_object() && args.contains("onEvent") && !args["onEvent"].is_null()) channel = a.channel("onEvent");
      auto p = impl_->take_for_work(rid);
      if (!p.ok()) {
        resolver->reject(p.error());
        return true;
      }
      const bool and_install = command == "download_and_install";
      std::thread([impl = impl_, resolver, rid, p = std::move(p).value(), channel, and_install, answer] {
        auto done = impl->download(*p, channel);
        if (done.ok() && and_install) done = impl->install(rid, *p);
        impl->release_work(*p);
        answer(*resolver, done);
      }).detach();
      return true;
    }
  } catch (const app::ArgError& e) {
    resolver->reject(e.message);
    return true;
  }
  return false;
}

}  // namespace vemro::updater
