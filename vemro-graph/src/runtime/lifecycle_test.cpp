/*
 * Tests transition_node against a separately written table of the eleven allowed changes, trying
 * every ordered pair of the nine states. Each case starts from a node with known old time stamps,
 * so the test can tell which fields a change rewrote, kept or cleared.
 */
#include "runtime/lifecycle.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace vemro {
namespace {

// All nine states, so the nested loops below cover 9 × 9 = 81 pairs, including each state to
// itself.
constexpr NodeStatus kAll[] = {NodeStatus::Pending,   NodeStatus::Ready,   NodeStatus::Running,
                               NodeStatus::Repairing, NodeStatus::Succeeded, NodeStatus::Failed,
                               NodeStatus::Blocked,   NodeStatus::Skipped, NodeStatus::Cancelled};

using S = NodeStatus;
// Written out by hand rather than taken from transition_allowed, so a change to the lifecycle has
// to be made in both places.
const std::set<std::pair<S, S>> kAllowed = {
    {S::Pending, S::Ready},       {S::Pending, S::Blocked},    {S::Ready, S::Running},
    {S::Ready, S::Skipped},       {S::Running, S::Repairing},  {S::Running, S::Succeeded},
    {S::Running, S::Failed},      {S::Running, S::Cancelled},  {S::Repairing, S::Ready},
    {S::Repairing, S::Failed},    {S::Failed, S::Repairing},
};

// All 81 pairs: the allowed ones change the state and exactly the time stamps of the new
// state; the others leave the node untouched and name both states in the error.
TEST(TransitionNode, FullMatrix) {
  const Timestamp old_start{1000, 0}, old_finish{2000, 0};
  int allowed = 0;
  for (S from : kAll) {
    for (S to : kAll) {
      SCOPED_TRACE(std::string(display_name(from)) + " -> " + std::string(display_name(to)));
      NodeRun n = NodeRun::fresh("n1");
      n.status = from;
      n.started_at = old_start;
      n.finished_at = old_finish;
      // Set so the test can show a transition leaves the attempt counter alone.
      n.current_attempt = 3;
      // Read before the call, so any stamp the transition sets must compare greater than or equal
      // to it.
      Timestamp before = now();
      auto r = transition_node(n, to);
      if (!kAllowed.count({from, to})) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidTransition);
        EXPECT_EQ(r.error().to_string(), "Invalid state transition for node 'n1': " + std::string(display_name(from)) +
                                             " -> " + std::string(display_name(to)));
        EXPECT_EQ(n.status, from);
        EXPECT_EQ(n.started_at, old_start);
        EXPECT_EQ(n.finished_at, old_finish);
        continue;
      }
      ++allowed;
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(n.status, to);
      EXPECT_EQ(n.current_attempt, 3u);
      switch (to) {
        case S::Running:
          ASSERT_TRUE(n.started_at);
          EXPECT_GE(*n.started_at, before);
          EXPECT_EQ(n.finished_at, old_finish);
          break;
        case S::Repairing:
          EXPECT_EQ(n.started_at, old_start);
          EXPECT_FALSE(n.finished_at);
          break;
        case S::Ready:
          EXPECT_EQ(n.started_at, old_start);
          EXPECT_EQ(n.finished_at, old_finish);
          break;
        // Covers Succeeded, Failed, Blocked, Skipped and Cancelled; Pending is never an allowed
        // target, so it never gets here.
        default:  // the finished states
          EXPECT_EQ(n.started_at, old_start);
          ASSERT_TRUE(n.finished_at);
          EXPECT_GE(*n.finished_at, before);
      }
    }
  }
  EXPECT_EQ(allowed, 11);
}

// Pending, Ready, Running, Failed sets finish; Repairing clears it; the second Failed sets it
// again.
TEST(TransitionNode, RepairRoundTripClearsAndSetsFinish) {
  NodeRun n = NodeRun::fresh("n");
  ASSERT_TRUE(transition_node(n, S::Ready).ok());
  ASSERT_TRUE(transition_node(n, S::Running).ok());
  ASSERT_TRUE(transition_node(n, S::Failed).ok());
  ASSERT_TRUE(n.finished_at);
  ASSERT_TRUE(transition_node(n, S::Repairing).ok());
  EXPECT_FALSE(n.finished_at);
  ASSERT_TRUE(transition_node(n, S::Failed).ok());
  EXPECT_TRUE(n.finished_at);
}

}  // namespace
}  // namespace vemro
