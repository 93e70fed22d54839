/*
 * Checks the channel from both ends. Sends are dropped quietly when nobody listens, events arrive
 * in the order they were sent and queued events survive the sender's end, and an async receiver on
 * a thread pool is woken by sends from another thread.
 */
#include "runtime/events.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <future>
#include <thread>

#include "patience.hpp"
#include "runtime/test_fixtures.hpp"

namespace vemro {
namespace {

TEST(Events, EmitWithoutListenerReturnsNormally) {
  emit(nullptr, RunStatusChanged{"r", GraphRunStatus::Running});
  auto [tx, rx] = make_event_channel();
  { EventReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(NodeLog{"n", "x"}));
  emit(&tx, NodeLog{"n", "dropped"});
}

TEST(Events, ArriveInOrderAndEndWhenSenderDrops) {
  auto [tx, rx] = make_event_channel();
  std::vector<ExecutionEvent> sent = {
      RunStatusChanged{"r", GraphRunStatus::Running},
      NodeStatusChanged{"a", NodeStatus::Pending, NodeStatus::Running},
      RetryScheduled{"a", 5, 2},
      RewriteApplied{"e", "rule", "a", {"x", "y"}},
      RepairStarted{"a", "fix", 1},
      RepairFinished{"a", true},
      NodeLog{"a", "line"},
  };
  for (const auto& e : sent) emit(&tx, e);
  EXPECT_FALSE(rx.sender_closed());
  { EventSender gone = std::move(tx); }
  EXPECT_TRUE(rx.sender_closed());
  EXPECT_EQ(rx.drain(), sent);  // queued events outlive the sender
  EXPECT_FALSE(rx.try_receive());
  // Index 5 is RepairStarted, which is sent[4].
  EXPECT_EQ(sent[4].index(), 5u);
  EXPECT_EQ(describe(sent[1]), "NodeStatusChanged(a: Pending -> Running)");
}

// The loop ends when async_receive yields nothing, which happens once the sender is gone and the
// queue is empty.
asio::awaitable<void> collect(EventReceiver* rx, std::vector<ExecutionEvent>* out, std::promise<void>* done) {
  while (auto e = co_await rx->async_receive()) out->push_back(std::move(*e));
  done->set_value();
}

// A receiver waiting on a pool is woken by sends from another thread and ends once the
// sender is gone.
TEST(Events, AsyncReceiverWakesAcrossThreads) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_event_channel();
  std::vector<ExecutionEvent> got;
  std::promise<void> done;
  asio::co_spawn(pool, collect(&rx, &got, &done), asio::detached);
  // The thread owns tx; when its lambda is destroyed the sender closes, which lets collect finish.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (uint32_t i = 0; i < 1000; ++i) emit(&tx, RetryScheduled{"n", i, i});
  });
  sender.join();
  ASSERT_EQ(done.get_future().wait_for(test::patience(std::chrono::seconds(30))), std::future_status::ready);
  ASSERT_EQ(got.size(), 1000u);
  // The attempt numbers 0..999 arriving in order show that order holds across threads.
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(std::get<RetryScheduled>(got[i]).attempt, i);
  pool.join();
}

}  // namespace
}  // namespace vemro
