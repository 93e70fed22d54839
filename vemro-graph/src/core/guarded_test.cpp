/*
 * Tests three core helpers: a Guarded value that becomes poisoned when an exception leaves a held
 * lock, the shape and uniqueness of random UUIDs, and the routing of log and diag messages to a
 * capture sink or receiver.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "core/ids.hpp"
#include "core/log.hpp"

namespace vemro {
namespace {

// The exception leaves the block while the lock is held. Afterwards lock() and with() both fail,
// while lock_ignoring_poison still sees both pushes, so the size is 2.
TEST(GuardedValue, ExceptionInsideLockPoisonsIt) {
  Guarded<std::vector<int>> g;
  ASSERT_TRUE(g.lock().ok());
  g.lock().value()->push_back(1);
  EXPECT_THROW(
      {
        auto l = g.lock();
        l.value()->push_back(2);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(g.is_poisoned());
  auto l = g.lock();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().to_string(), "poisoned lock: another task failed inside");
  EXPECT_EQ(g.lock_ignoring_poison()->size(), 2u);
  EXPECT_FALSE(g.with([](auto& v) { return v.size(); }).ok());
}

TEST(Ids, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = uuid_v4();
    ASSERT_TRUE(is_uuid_text(u)) << u;
    // uuid_v4_simple puts the version nibble at hex digit 12. Two hyphens come before it in
    // uuid_v4, so it lands at index 14.
    EXPECT_EQ(u[14], '4');
    // The variant byte starts hex digit 16, which is index 19 after three hyphens. Its top bits 10
    // allow only 8, 9, a or b.
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(uuid_v4_simple().size(), 32u);
}

TEST(Logging, MaxLevelInfoDropsDebug) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  log::info("[Vemro] hello {}", 1);
  // The expected messages below leave this debug line out.
  log::debug("[Vemro] hidden");
  log::warn("[Vemro SSH] careful");
  log::remove_sink(sink);
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"[Vemro] hello 1", "[Vemro SSH] careful"}));
  std::vector<std::string> diags;
  // There is no receiver yet, so this message never reaches diags. Clearing the receiver below
  // keeps the lambda from outliving diags.
  diag::info("dropped: no receiver");
  diag::set_receiver([&](log::Level, const std::string& m) { diags.push_back(m); });
  diag::warn("seen {}", 2);
  diag::set_receiver({});
  EXPECT_EQ(diags, std::vector<std::string>{"seen 2"});
}

}  // namespace
}  // namespace vemro
