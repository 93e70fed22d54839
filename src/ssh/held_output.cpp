/*
 * Each call's share lives in mine_, and all shares add up in one process-wide atomic counter that
 * grows by compare-and-swap.
 */
#include "ssh/held_output.hpp"

namespace vemro::ssh {

namespace {

std::atomic<uint64_t> g_held{0};

}  // namespace

HeldOutput::HeldOutput(uint64_t limit) : limit_(limit) {}

bool HeldOutput::hold(uint64_t bytes) {
  if (bytes <= mine_) {
    g_held.fetch_sub(mine_ - bytes);
    mine_ = bytes;
    return true;
  }
  const uint64_t more = bytes - mine_;
  uint64_t all = g_held.load();
  do {
    // Compared by subtraction so that all + more cannot overflow past UINT64_MAX.
    if (more > limit_ || all > limit_ - more) return false;
  } while (!g_held.compare_exchange_weak(all, all + more));
  mine_ = bytes;
  return true;
}

uint64_t HeldOutput::held_by_all() { return g_held.load(); }

}  // namespace vemro::ssh
