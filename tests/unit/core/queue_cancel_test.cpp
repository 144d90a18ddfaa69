/*
 * Tests the bounded blocking Queue, CancelScope and cancellable timers. push blocks while the
 * queue is full until space frees up, the queue is closed or a stop token fires. pop returns empty
 * only once the queue is closed and drained. A CancelScope stops when its parent stops, its
 * deadline passes or cancel is called, and reason tells which.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/cancel.h"
#include "core/queue.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(Queue, FifoAcrossThreadsAndDrainAfterClose) {
  // Capacity 4 forces the producer to block again and again while the consumer drains, yet the
  // order must stay FIFO.
  Queue<int> q(4);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.push(i));
    q.close();
  });
  std::vector<int> got;
  while (auto v = q.pop()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(q.push(1));
  EXPECT_TRUE(q.drained());
}

TEST(Queue, FullQueueBlocksUntilStopOrSpace) {
  Queue<int> q(1);
  ASSERT_TRUE(q.tryPush(1));
  EXPECT_FALSE(q.tryPush(2));
  std::stop_source stop;
  std::thread t([&] { std::this_thread::sleep_for(20ms); stop.request_stop(); });
  EXPECT_FALSE(q.push(3, stop.get_token()));
  t.join();
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(*q.pop(), 1);
  EXPECT_FALSE(q.popFor(10ms).has_value());
}

TEST(CancelScope, ParentDeadlineAndExplicitCancel) {
  std::stop_source root;
  CancelScope child(root.get_token());
  EXPECT_FALSE(child.stopped());
  root.request_stop();
  EXPECT_TRUE(child.stopped());
  EXPECT_TRUE(child.reason().is(ErrorKind::Cancelled));

  CancelScope timed(std::stop_token{}, 30ms);
  EXPECT_FALSE(timed.stopped());
  EXPECT_FALSE(sleepFor(timed.token(), 10s));  // woken by the deadline, not the 10 s
  EXPECT_TRUE(timed.deadlinePassed());
  EXPECT_TRUE(timed.reason().is(ErrorKind::DeadlineExceeded));

  CancelScope manual;
  manual.cancel();
  EXPECT_TRUE(manual.stopped());
  EXPECT_FALSE(manual.deadlinePassed());

  // An already stopped parent stops the child at once.
  CancelScope late(root.get_token(), 1h);
  EXPECT_TRUE(late.stopped());
}

TEST(Timer, CancelledTimerNeverRuns) {
  std::atomic<int> runs{0};
  {
    // The handle is destroyed at the end of this block, before its 20 ms are up, which must cancel
    // the timer so runs never gets its +1.
    TimerHandle h = runAt(Clock::now() + 20ms, [&] { ++runs; });
  }
  TimerHandle kept = runAt(Clock::now() + 1ms, [&] { runs += 10; });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && runs.load() < 10; ++i) std::this_thread::sleep_for(2ms);
    return runs.load() >= 10;
  }());
  // Sleeping well past the first timer's 20 ms shows it stayed cancelled: runs must still be
  // exactly 10.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(runs.load(), 10);
}

}  // namespace
}  // namespace korvel
