// The registry of local terminals: id -> running terminal, plus the id counter. Built empty at
// start-up (construction cannot fail); kill_all ends every terminal at shut-down.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "command/output_budget.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"

namespace vemro::pty {

// One write waiting for its turn; `done` receives the outcome once.
struct PendingWrite {
  std::string data;
  std::function<void(Result<void, std::string>)> done;
};

// One running terminal. Shared by its registry entry and by writes or a kill in progress; the
// last holder closes the descriptors. The output is read through a descriptor of its own that
// belongs to the terminal's reader thread.
struct PtySession {
  uint32_t id = 0;
  int master = -1;   // the master side: window size
  int writer = -1;   // typed input goes here (non-blocking; writes wait in poll)
  int wake = -1;     // an eventfd that a kill signals to end a write waiting for room
  // An eventfd that a kill signals once the shell is gone: the reader thread then takes what
  // is left to read and ends the terminal's output, although processes the shell left behind
  // may still hold the terminal open. The reader has a descriptor of its own for it.
  int reader_stop = -1;
  pid_t child = -1;  // the shell; reaped only by the kill
  // Requested with `reader_stop`: ends the reader's wait for the pages to take its output.
  std::stop_source kill_requested;
  // What of the output the pages have not taken yet is charged to (shared with the reader).
  std::shared_ptr<command::OutputBudget> output;

  // Writes in arrival order, drained by at most one thread at a time, so a terminal whose input
  // buffer is full holds up only its own writes.
  std::mutex write_m;
  std::deque<PendingWrite> queue;
  bool draining = false;

  PtySession() = default;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession();
};

// Starts a detached thread with the given name; returns 0 or an errno value.
using ThreadStarter = int (*)(std::function<void()> body, const std::string& name);
int start_detached_thread(std::function<void()> body, const std::string& name);

struct PtyOptions {
  // A kill sends a hang-up, checks whether the shell ended, checks again `kill_checks - 1` more
  // times this far apart, then kills it forcibly.
  std::chrono::milliseconds kill_check_interval{50};
  int kill_checks = 5;
  ThreadStarter start_thread = start_detached_thread;
  // How much of a terminal's output (payload text) may wait for the pages before its reader
  // stops reading (see OutputBudget).
  size_t output_limit = command::OutputBudget::kDefaultLimit;
};

class PtyState {
 public:
  using Map = std::unordered_map<uint32_t, std::shared_ptr<PtySession>>;

  PtyState() = default;
  explicit PtyState(PtyOptions o) : options(o) {}
  ~PtyState();
  PtyState(const PtyState&) = delete;
  PtyState& operator=(const PtyState&) = delete;

  // At shut-down: takes every terminal out of the registry and kills its shell; nothing when
  // the lock is poisoned.
  void kill_all();

  // The next terminal id; the first is 1. Ids are never reused, also after failed spawns.
  std::atomic<uint32_t> next_id{1};
  // Held only to find, insert or remove an entry.
  Guarded<Map> sessions;
  PtyOptions options;
};

}  // namespace vemro::pty
