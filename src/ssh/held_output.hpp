// What the replies being gathered hold, counted across calls: every running `ssh_exec`,
// `ssh_install_pubkey`, `sftp_read` and `sftp_read_bytes` takes its share of one budget for the
// process as its reply's text grows, and gives it back once its reply has been handed on. Each
// call has a bound of its own, but many calls at once could still fill the memory; past the
// budget, the call whose growth would pass it fails (its caller ends it with an error that names
// the setting) while the others go on.
//
// Thread-safe: shares grow on any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vemro::ssh {

class HeldOutput {
 public:
  // A share of nothing yet, of a budget of `limit` bytes for all calls together (the setting
  // VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES, read at the call's start).
  explicit HeldOutput(uint64_t limit);
  ~HeldOutput() { hold(0); }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // The call now holds `bytes` in all: takes (or gives back) the difference. False, with nothing
  // taken, when all calls together would then hold more than the limit.
  bool hold(uint64_t bytes);
  uint64_t limit() const { return limit_; }
  uint64_t mine() const { return mine_; }

  // What all calls of the process hold now.
  static uint64_t held_by_all();

 private:
  const uint64_t limit_;
  uint64_t mine_ = 0;
};

}  // namespace vemro::ssh
