// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/dispatch/clock.h"
#include "audio/dispatch/serial_queue.h"
#include "audio/dispatch/timer.h"

using namespace qelo::dispatch;

// Closures go into a serial queue through async, directly or from timers on a manual or real
// clock, and the tests check the order and number of runs. An empty sync acts as a barrier: items
// run in order, so everything queued before it has finished when it returns, and the test thread
// can then read plain vectors filled on the queue. Manual-clock tests advance time first and drain
// the queue after, which keeps them independent of real time.
TEST(SerialQueue, RunsItemsOneAtATimeInOrderFromManyProducers) {
  SerialQueue q("test.order");
  std::vector<int> seen;  // touched only on q
  std::atomic<int> running{0};
  bool overlapped = false;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) {
        q.async([&, p, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          // Packs producer and index into one number: 3007 is item 7 of producer 3. Indexes stay
          // below 500, so values never collide, and / and % by 1000 take them apart again.
          seen.push_back(p * 1000 + i);
          running.fetch_sub(1);
        });
      }
    });
  }
  // Joined before the barrier, since an item queued after the empty sync would not be waited for.
  for (auto& t : producers) t.join();
  q.sync([] {});
  ASSERT_EQ(seen.size(), 2000u);
  EXPECT_FALSE(overlapped);
  // Each producer's items keep their relative order.
  std::vector<int> last(4, -1);
  for (int v : seen) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(SerialQueue, SyncWaitsForEarlierItemsAndNestsAcrossQueues) {
  SerialQueue a("test.a"), b("test.b");
  std::vector<int> order;
  a.async([&] {
    // Keeps the first item unfinished while the nested sync arrives; a sync that did not wait
    // would push 2 before 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    order.push_back(1);
  });
  // sync from b onto a: runs after the item above, and b waits for it.
  b.sync([&] { a.sync([&] { order.push_back(2); }); });
  order.push_back(3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(a.isCurrent());
  bool inside = false;
  a.sync([&] { inside = a.isCurrent(); });
  EXPECT_TRUE(inside);
}

TEST(SerialQueue, DestructionRunsWhatWasQueued) {
  std::atomic<int> ran{0};
  {
    SerialQueue q("test.drain");
    for (int i = 0; i < 100; ++i) q.async([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(RepeatingTimer, TicksOnTheGridOfAManualClock) {
  ManualClock clock(5'000);
  SerialQueue q("test.timer");
  std::vector<uint64_t> at;  // touched only on q
  RepeatingTimer timer(clock, q, 0.1, 0.1, 0.01, [&] { at.push_back(clock.now()); });
  const uint64_t start = clock.now();
  for (int i = 0; i < 5; ++i) {
    clock.advance(50'000'000);
    // Drained after each step so that the callback reads the clock before it moves on; otherwise
    // the tick due at 100 ms could record 150 ms.
    q.sync([] {});
  }
  // 0.25 s passed: ticks at 0.1 and 0.2 only.
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], start + 100'000'000);
  EXPECT_EQ(at[1], start + 200'000'000);
}

TEST(RepeatingTimer, CoalescesTicksWhileTheQueueIsBusyAndStopsOnCancel) {
  ManualClock clock;
  SerialQueue q("test.busy");
  std::atomic<int> ticks{0};
  RepeatingTimer timer(clock, q, 0.1, 0.1, 0.01, [&] { ticks++; });
  std::atomic<bool> release{false};
  q.async([&] {
    while (!release) std::this_thread::yield();
  });
  clock.advanceSeconds(1.0);  // ten deadlines pass while the queue is held
  release = true;
  q.sync([] {});
  EXPECT_EQ(ticks.load(), 1);
  // One more interval gives one more tick: the deadlines merged above neither pile up nor stop the
  // timer.
  clock.advanceSeconds(0.1);
  q.sync([] {});
  EXPECT_EQ(ticks.load(), 2);
  timer.cancel();
  clock.advanceSeconds(1.0);
  q.sync([] {});
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(RepeatingTimer, CancelSkipsATickAlreadyQueued) {
  ManualClock clock;
  SerialQueue q("test.cancel");
  std::atomic<int> ticks{0};
  RepeatingTimer timer(clock, q, 0.1, 0.1, 0.01, [&] { ticks++; });
  std::atomic<bool> release{false};
  q.async([&] {
    while (!release) std::this_thread::yield();
  });
  clock.advanceSeconds(0.1);  // a tick is now queued behind the busy item
  // Cancelled while the queue is still held, so the tick cannot have started yet.
  timer.cancel();
  release = true;
  q.sync([] {});
  EXPECT_EQ(ticks.load(), 0);
}

TEST(MonotonicClock, FiresDeadlinesInOrderAndCancelPreventsFiring) {
  MonotonicClock clock;
  SerialQueue q("test.mono");
  std::vector<int> order;
  std::atomic<int> fired{0};
  const uint64_t now = clock.now();
  // Scheduled out of order (20, 5, then 30 ms), so the result 1, 2, 3 comes from the deadlines and
  // not from the calls.
  clock.schedule(now + 20'000'000, [&] {
    q.async([&] {
      order.push_back(2);
      fired++;
    });
  });
  clock.schedule(now + 5'000'000, [&] {
    q.async([&] {
      order.push_back(1);
      fired++;
    });
  });
  // Adds 100 so that a wrongly fired deadline shows up in the final count of 3.
  auto cancelled = clock.schedule(now + 10'000'000, [&] { fired += 100; });
  clock.cancel(cancelled);
  after(clock, q, 0.03, [&] {
    order.push_back(3);
    fired++;
  });
  while (fired.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(fired.load(), 3);
  EXPECT_GE(clock.now() - now, 30'000'000u);
}

TEST(SerialQueue, LastOwnerLettingGoOnTheQueueItselfFinishesTheRemainingItems) {
  auto q = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("test.self"));
  std::atomic<int> ran{0};
  std::atomic<bool> after{false};
  std::atomic<bool> bothQueued{false};
  // The second async needs this pointer, and it stays valid because the first item spins until
  // bothQueued is set and only then destroys the queue.
  SerialQueue* raw = q->get();
  raw->async([q, &ran, &bothQueued] {
    while (!bothQueued) std::this_thread::yield();
    q->reset();  // destroys the queue from its own thread
    ran++;
  });
  raw->async([&] { after = true; });
  bothQueued = true;
  // With the queue gone there is nothing to sync on, so this polls, giving up after 1000 sleeps.
  for (int i = 0; i < 1000 && !after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(after.load());
}
