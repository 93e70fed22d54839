// How long a test waits, at most, for work it started. A wait follows the work: it ends as soon
// as the answer, event or status it waits for is there, or as soon as it can no longer come (the
// process that would send it has ended). Its limit only ends a wait on work that never ends, so it
// is generous, and it grows with the sanitizer builds, whose code runs several times slower
// (ThreadSanitizer most): the build says by how much (VEMRO_TEST_SLOWDOWN, set with ctest's own
// limit on each test in cmake/VemroSanitizers.cmake).
#pragma once

#include <chrono>
#include <thread>

#ifndef VEMRO_TEST_SLOWDOWN
#define VEMRO_TEST_SLOWDOWN 1
#endif

namespace vemro::test {

inline constexpr int kSlowdown = VEMRO_TEST_SLOWDOWN;
inline constexpr bool kSanitized = kSlowdown > 1;

// A last-resort limit `d` of the normal build, as this build needs it.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> patience(std::chrono::duration<Rep, Period> d) {
  return d * kSlowdown;
}

// Polls `cond` until it holds or `limit` (scaled for the build) has passed; the last result of
// `cond`. For a state that no event announces (a count of a peer's connections, a file, a
// process's state); a wait on something that is signalled waits on its signal instead.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + patience(limit);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vemro::test
