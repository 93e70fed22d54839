#include "command/output_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace vemro::command {
namespace {

using namespace std::chrono_literals;

TEST(OutputBudget, RoomEndsAtTheLimitAndComesBackAtHalfOfIt) {
  auto b = OutputBudget::make(100);
  std::deque<Charge> held;
  for (int i = 0; i < 9; ++i) held.push_back(b->charge(10));
  EXPECT_TRUE(b->has_room());
  Charge copy = b->charge(10);
  held.push_back(copy);  // a charge shared by two copies counts once
  EXPECT_EQ(b->held(), 100u);
  EXPECT_FALSE(b->has_room());

  int called = 0;
  b->on_room([&] { ++called; });
  held.pop_front();  // 90 held: room, but not yet half
  EXPECT_TRUE(b->has_room());
  for (int i = 0; i < 3; ++i) held.pop_front();  // 60
  EXPECT_EQ(called, 0);
  held.pop_front();  // 50: half
  EXPECT_EQ(called, 1);
  held.clear();
  EXPECT_EQ(b->held(), 10u);  // the copy still holds it
  copy.reset();
  EXPECT_EQ(b->held(), 0u);
  EXPECT_EQ(called, 1);  // once only

  // With room already, the callback runs at once, on this thread.
  b->on_room([&] { ++called; });
  EXPECT_EQ(called, 2);
  // A charge outlives its budget's other owners.
  Charge last = b->charge(7);
  std::weak_ptr<OutputBudget> weak = b;
  b.reset();
  EXPECT_FALSE(weak.expired());
  last.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(OutputBudget, AWaitEndsWithRoomOrWithAStop) {
  auto b = OutputBudget::make(100);
  Charge big = b->charge(150);
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return b->wait_for_room(stop.get_token()); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  while (!b->waited_for()) std::this_thread::yield();  // the waiter is seen as it waits
  big.reset();
  EXPECT_TRUE(waited.get());
  EXPECT_FALSE(b->waited_for());

  big = b->charge(150);
  waited = std::async(std::launch::async, [&] { return b->wait_for_room(stop.get_token()); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(waited.get());
  // Room already there: no wait, whatever the token says.
  big.reset();
  EXPECT_TRUE(b->wait_for_room(stop.get_token()));
}

// A producer that waits whenever the budget is spent, and a consumer on another thread that
// gives charges back one by one: the producer is never left waiting with room there (the
// test would hang), and the charges never pile up beyond the limit and the last one.
TEST(OutputBudget, AProducerAndAConsumerOnTwoThreadsNeverMissTheRoom) {
  for (bool callback : {false, true}) {
    auto b = OutputBudget::make(64);
    std::mutex m;
    std::condition_variable cv;
    std::deque<Charge> queue;
    bool done = false;
    std::atomic<size_t> most{0};
    std::thread consumer([&] {
      for (;;) {
        Charge c;
        {
          std::unique_lock l(m);
          cv.wait(l, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          c = std::move(queue.front());
          queue.pop_front();
        }
        c.reset();
      }
    });
    for (int i = 0; i < 200000; ++i) {
      Charge c = b->charge(8);
      most = std::max(most.load(), b->held());
      {
        std::lock_guard g(m);
        queue.push_back(std::move(c));
      }
      cv.notify_one();
      if (b->has_room()) continue;
      if (callback) {
        std::promise<void> room;
        b->on_room([&] { room.set_value(); });
        room.get_future().wait();
      } else {
        ASSERT_TRUE(b->wait_for_room({}));
      }
    }
    {
      std::lock_guard g(m);
      done = true;
    }
    cv.notify_one();
    consumer.join();
    EXPECT_LE(most.load(), 64u);
    EXPECT_EQ(b->held(), 0u);
  }
}

// Producers of large payloads are admitted, with a charge held for their payload, while the
// payloads fit; the others wait in the order they asked, and are admitted on the thread that
// gives back what makes them fit. Nothing held lets one larger than the whole limit through.
TEST(OutputBudget, LargePayloadsAreAdmittedInTurnAsTheyFit) {
  auto b = OutputBudget::make(100);
  std::vector<std::pair<int, Charge>> admitted;
  auto ask = [&](int who, size_t bytes) { b->admit(bytes, [&, who](Charge c) { admitted.emplace_back(who, std::move(c)); }); };
  ask(1, 60);  // fits: at once
  ask(2, 60);  // 120 would pass the limit: waits
  ask(3, 10);  // would fit, but waits behind 2
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(b->held(), 60u);
  EXPECT_EQ(b->admissions_waiting(), 2u);
  admitted[0].second.reset();  // 1's payload leaves: 2 and 3 fit
  ASSERT_EQ(admitted.size(), 3u);
  EXPECT_EQ(admitted[1].first, 2);
  EXPECT_EQ(admitted[2].first, 3);
  EXPECT_EQ(b->held(), 70u);
  ask(4, 500);  // larger than the limit: waits until nothing is held
  admitted[1].second.reset();
  EXPECT_EQ(admitted.size(), 3u);
  admitted[2].second.reset();
  ASSERT_EQ(admitted.size(), 4u);
  EXPECT_EQ(b->held(), 500u);
  EXPECT_EQ(b->admissions_waiting(), 0u);
  // A producer's own charge for its payload may replace the admission's.
  Charge payload = b->charge(450);
  admitted[3].second.reset();
  EXPECT_EQ(b->held(), 450u);
}

// Many producers on many threads, each waiting for its admission, and a consumer that gives
// the charges back one by one: every producer is admitted once (none is left waiting with room
// there: the test would hang), and the charges held never pass the limit.
TEST(OutputBudget, AdmissionsFromManyThreadsStayWithinTheLimit) {
  auto b = OutputBudget::make(100);
  std::atomic<int> admitted{0};
  std::atomic<size_t> most{0};
  std::mutex m;
  std::condition_variable cv;
  std::deque<Charge> held;
  bool done = false;
  std::thread consumer([&] {
    for (;;) {
      Charge c;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return !held.empty() || done; });
        if (held.empty()) return;
        c = std::move(held.front());
        held.pop_front();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::promise<void> in;
        b->admit(static_cast<size_t>(10 + (t * 7 + i) % 40), [&](Charge c) {
          ++admitted;
          size_t now = b->held();
          for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          {
            std::lock_guard g(m);
            held.push_back(std::move(c));
          }
          cv.notify_one();
          in.set_value();
        });
        in.get_future().wait();
      }
    });
  }
  for (auto& t : producers) t.join();
  {
    std::lock_guard g(m);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_EQ(admitted.load(), 16000);
  EXPECT_LE(most.load(), 100u);
  EXPECT_EQ(b->held(), 0u);
}

}  // namespace
}  // namespace vemro::command
