// What this process knows of the two sidecars: whether it started them, and how to stop them.
// Each state is one blocking lock around its record; setup stores a started sidecar once, and
// shut-down takes the handle out to stop it. Construction cannot fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/guarded.hpp"
#include "process/process.hpp"

namespace vemro::app {

// Set by a sidecar's output relay when it has written its last line.
class RelayDone {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when the relay ended within the time.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct SidecarRecord {
  // The handle of a sidecar that this process started; none when it was found running, could
  // not be started, or has been taken at shut-down.
  std::optional<process::Child> child;
  // True only when this process started the sidecar.
  bool spawned_by_us = false;
  // The sidecar's output relay, which shut-down lets write the termination line before the
  // process ends.
  std::shared_ptr<RelayDone> relay;
};

// The calculation back end "vemro-server".
struct BackendState : Guarded<SidecarRecord> {};
// The agent bridge "vemro-agent".
struct AgentState : Guarded<SidecarRecord> {};

}  // namespace vemro::app
