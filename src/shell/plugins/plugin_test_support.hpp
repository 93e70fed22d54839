// Plug-in tests without a display: the real registry, access check and plug-ins over a headless
// application handle; each call is made as a page of our own origin in a window with a label.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/headless_host.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/plugins/recorded_process.hpp"
#include "shell/plugins/registry.hpp"

namespace vemro::shell::plugins::testing {

// A file's whole content ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Settles once; a test waits for it.
class Capture : public command::Resolver {
 public:
  void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
  void reject(std::string error) override { settle(false, std::move(error)); }
  // The value as JSON, or the error text; an error "timed out" when nothing came.
  Result<Json, std::string> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return done_; })) return Err(std::string("timed out"));
    if (!ok_) return Err(text_);
    auto parsed = parse_json(text_, false);
    if (!parsed.ok()) return Err("not JSON: " + text_);
    return parsed.value();
  }
  bool settled() {
    std::lock_guard<std::mutex> g(m_);
    return done_;
  }

 private:
  void settle(bool ok, std::string text) {
    std::lock_guard<std::mutex> g(m_);
    if (done_) return;
    done_ = true;
    ok_ = ok;
    text_ = std::move(text);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  std::string text_;
};

// A temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemro-plugins-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class PluginFixture : public ::testing::Test {
 protected:
  // Events of the headless host, in order.
  std::mutex events_m_;
  std::vector<std::pair<std::string, std::string>> events_;
  command::HeadlessHost host_{[this](std::string_view e, const std::string& p) {
    std::lock_guard<std::mutex> g(events_m_);
    events_.emplace_back(std::string(e), p);
  }};
  manifest::AppManifest manifest_ = manifest::build_app_manifest();
  ResourceTable resources_;
  FakeProcess process_;
  std::vector<std::string> launched_;
  PluginEnv env_{host_, manifest_, resources_, process_, [this](const std::string& target) -> Result<void, std::string> {
                   launched_.push_back(target);
                   return {};
                 }};
  PluginRegistry registry_;
  PluginDispatcher dispatcher_{manifest_.grant_table, registry_, host_};

  void SetUp() override { install_display_free_plugins(registry_, env_); }
  void TearDown() override { host_.join(); }

  // Calls a plug-in command as the page of our own origin in window `label`.
  Result<Json, std::string> call(const std::string& key, Json args = Json::object(), const std::string& label = "main") {
    auto capture = start(key, std::move(args), label);
    return capture->wait();
  }
  std::shared_ptr<Capture> start(const std::string& key, Json args = Json::object(), const std::string& label = "main") {
    auto capture = std::make_shared<Capture>();
    command::Invoke inv{key, std::move(args), capture, label};
    dispatcher_.dispatch(std::move(inv), CallOrigin{label, label, "vemro://localhost/index.html", true});
    return capture;
  }
  std::string error_of(const std::string& key, Json args = Json::object(), const std::string& label = "main") {
    auto r = call(key, std::move(args), label);
    return r.ok() ? "resolved: " + to_json_text(r.value()) : r.error();
  }
};

}  // namespace vemro::shell::plugins::testing
