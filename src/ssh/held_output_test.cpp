#include "ssh/held_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ssh/limits.hpp"

namespace vemro::ssh {
namespace {

// Shares of one budget: each grows and shrinks; the one whose growth would pass the budget is
// refused and keeps what it held, while the others go on; what a share held is given back when
// it goes.
TEST(HeldOutput, SharesOfOneBudget) {
  const uint64_t base = HeldOutput::held_by_all();
  {
    HeldOutput a(base + 100), b(base + 100);
    EXPECT_TRUE(a.hold(60));
    EXPECT_TRUE(b.hold(40));
    EXPECT_FALSE(b.hold(41));
    EXPECT_EQ(b.mine(), 40u);
    EXPECT_TRUE(a.hold(10));  // gives back 50
    EXPECT_TRUE(b.hold(90));
    EXPECT_EQ(HeldOutput::held_by_all(), base + 100);
    HeldOutput c(UINT64_MAX);
    EXPECT_FALSE(c.hold(UINT64_MAX));  // passes what can be counted
    EXPECT_TRUE(c.hold(5));            // a share of another, larger budget
    EXPECT_FALSE(a.hold(11));
  }
  EXPECT_EQ(HeldOutput::held_by_all(), base);
}

// Shares growing on many threads at once never hold more than the budget together.
TEST(HeldOutput, ManyThreadsNeverPassTheBudget) {
  const uint64_t base = HeldOutput::held_by_all();
  const uint64_t limit = base + 10000;
  std::vector<std::thread> threads;
  std::atomic<bool> passed{false};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        HeldOutput mine(limit);
        for (uint64_t n = 100; n <= 5000 && mine.hold(n); n += 100)
          if (HeldOutput::held_by_all() > limit) passed = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(HeldOutput::held_by_all(), base);
}

TEST(HeldOutput, SettingsAndTexts) {
  EXPECT_EQ(kDefaultHeldOutputLimit, 1073741824u);
  EXPECT_EQ(held_output_limit_text(5), "the output of the remote commands and file reads running now would pass the limit "
                                       "of 5 bytes they may hold together (VEMRO_SSH_TOTAL_OUTPUT_MAX_BYTES)");
  EXPECT_EQ(command_line_too_long_text(300011),
            "the command line is 300011 bytes, more than the 256000 bytes one SSH request may carry");
  ::unsetenv(kInstallTimeoutSetting);
  EXPECT_EQ(install_timeout(), std::chrono::milliseconds(30000));
  ::setenv(kInstallTimeoutSetting, "1500", 1);
  EXPECT_EQ(install_timeout(), std::chrono::milliseconds(1500));
  ::unsetenv(kInstallTimeoutSetting);
}

}  // namespace
}  // namespace vemro::ssh
