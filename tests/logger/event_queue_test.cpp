#include "logger/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace logger {
namespace {

using cwlogs::EventPtr;
using cwlogs::InputLogEvent;
using std::chrono::steady_clock;

EventPtr Ev(int64_t n) { return InputLogEvent::Make("e", n); }

TEST(EventQueue, FifoAndFullRefusesWithoutTakingTheEvent) {
  EventQueue q(8, 8);
  EXPECT_TRUE(q.Empty());
  for (int i = 0; i < 8; ++i) {
    EventPtr e = Ev(i);
    ASSERT_TRUE(q.TryPush(&e));
    EXPECT_EQ(e, nullptr);
  }
  EventPtr extra = Ev(99);
  EXPECT_FALSE(q.TryPush(&extra));
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->timestamp(), 99);
  EXPECT_EQ(q.SizeApprox(), 8u);

  EventPtr out;
  ASSERT_TRUE(q.TryPop(&out));
  EXPECT_EQ(out->timestamp(), 0);
  // One slot free again, and the ring wraps around.
  EXPECT_TRUE(q.TryPush(&extra));
  for (int want : {1, 2, 3, 4, 5, 6, 7, 99}) {
    ASSERT_TRUE(q.TryPop(&out));
    EXPECT_EQ(out->timestamp(), want);
  }
  EXPECT_FALSE(q.TryPop(&out));
  EXPECT_TRUE(q.Empty());
}

TEST(EventQueue, DefaultCapacityIs65536) {
  EventQueue q;
  EXPECT_EQ(q.capacity(), 65536u);
}

// Segments come as the queue fills and go as it drains: a full queue holds
// them all, a drained one the current segment and one spare.
TEST(EventQueue, MemoryFollowsTheFillLevel) {
  EventQueue q;
  EXPECT_EQ(q.SegmentsHeld(), 1u);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < q.capacity(); ++i) {
      EventPtr e = Ev(static_cast<int64_t>(i));
      ASSERT_TRUE(q.TryPush(&e));
    }
    EventPtr extra = Ev(-1);
    EXPECT_FALSE(q.TryPush(&extra));
    EXPECT_EQ(q.SegmentsHeld(), q.capacity() / kEventQueueSegment + (round == 0 ? 0 : 1));
    EventPtr out;
    for (size_t i = 0; i < q.capacity(); ++i) {
      ASSERT_TRUE(q.TryPop(&out));
      ASSERT_EQ(out->timestamp(), static_cast<int64_t>(i));
    }
    EXPECT_FALSE(q.TryPop(&out));
    EXPECT_LE(q.SegmentsHeld(), 2u);
  }
}

TEST(EventQueue, ParkReturnsAtDeadlineOrAtOnceWhenInterrupted) {
  EventQueue q(8, 4);
  const auto start = steady_clock::now();
  q.Park(start + std::chrono::milliseconds(30), [] { return false; });
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(30));

  const auto t0 = steady_clock::now();
  q.Park(t0 + std::chrono::hours(1), [] { return true; });  // would hang otherwise
}

TEST(EventQueue, ParkReturnsAtOnceWhenAlreadyAtThreshold) {
  EventQueue q(8, 2);
  for (int i = 0; i < 2; ++i) {
    EventPtr e = Ev(i);
    ASSERT_TRUE(q.TryPush(&e));
  }
  q.Park(steady_clock::now() + std::chrono::hours(1), [] { return false; });
}

// Two threads: every event arrives once, in order, and the consumer, parked
// with a far deadline, is woken by the producer's fill level (never by the
// deadline) each time it waits.
// A small queue keeps the two threads in the same segment or the next; a
// larger one lets the producer run segments ahead while the consumer
// recycles the ones behind it.
class EventQueueConcurrency : public testing::TestWithParam<size_t> {};

TEST_P(EventQueueConcurrency, SpscOrderAndWakeUps) {
  constexpr int64_t kEvents = 300000;
  EventQueue q(GetParam(), 64);
  std::atomic<bool> producer_done{false};
  std::thread producer([&] {
    for (int64_t i = 0; i < kEvents; ++i) {
      EventPtr e = Ev(i);
      while (!q.TryPush(&e)) std::this_thread::yield();
    }
    producer_done.store(true);
    q.Wake();
  });

  int64_t next = 0;
  while (next < kEvents) {
    EventPtr out;
    if (q.TryPop(&out)) {
      ASSERT_EQ(out->timestamp(), next);
      ++next;
      continue;
    }
    if (producer_done.load()) continue;  // the rest is already published
    // A lost wake-up would stall here for an hour; the test's timeout
    // catches it.
    q.Park(steady_clock::now() + std::chrono::hours(1), [&] { return producer_done.load(); });
  }
  producer.join();
  EventPtr out;
  EXPECT_FALSE(q.TryPop(&out));
  EXPECT_LE(q.SegmentsHeld(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Capacities, EventQueueConcurrency, testing::Values(1024, 8192));

// Wake() from another thread ends a park that nothing else would end.
TEST(EventQueueWakeConcurrency, WakeEndsPark) {
  EventQueue q(8, 8);
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    q.Wake();
  });
  while (!stop.load()) {
    q.Park(steady_clock::now() + std::chrono::hours(1), [&] { return stop.load(); });
  }
  waker.join();
}

}  // namespace
}  // namespace logger
