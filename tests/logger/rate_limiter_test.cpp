#include "logger/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace logger {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RateLimiter, ABurstOfNThenOneSlotPerFreedStart) {
  RateLimiter limiter(5, 300ms);
  const auto begin = Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Take());
  EXPECT_LT(Clock::now() - begin, 200ms);
  EXPECT_EQ(limiter.InUse(), 5u);
  ASSERT_TRUE(limiter.Take());  // waits for the first start to age
  EXPECT_GE(Clock::now() - begin, 300ms);
}

// Whatever the threads and the timing, no window of one period ever holds
// more than n starts: the rule the account-wide quota needs.
TEST(RateLimiterConcurrency, NoWindowEverHoldsMoreThanN) {
  constexpr size_t kN = 3;
  constexpr auto kPeriod = 100ms;
  RateLimiter limiter(kN, kPeriod);
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  const Clock::time_point begin = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(limiter.Take());
        std::lock_guard<std::mutex> lock(mu);
        starts.push_back(Clock::now());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(starts.size(), 24u);
  // The last of 24 starts, 3 a period, came 7 periods after the first at
  // least: a bound that any delay between a Take and the reading of the
  // clock after it only widens.
  EXPECT_GE(starts.back() - begin, 7 * kPeriod);
  // Start i and start i+n are a period apart; the clock was read after each
  // Take, so a thread held up between the two reads makes them look closer.
  for (size_t i = 0; i + kN < starts.size(); ++i) {
    EXPECT_GE(starts[i + kN] - starts[i], kPeriod / 2) << i;
  }
}

TEST(RateLimiter, TheStopDeadlineEndsAWaitWithoutASlot) {
  base::StopDeadline stop;
  RateLimiter limiter(1, 1h, &stop);
  ASSERT_TRUE(limiter.Take());
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.SetNoLaterThan(Clock::now());
  });
  const auto begin = Clock::now();
  EXPECT_FALSE(limiter.Take());
  EXPECT_LT(Clock::now() - begin, 30s);
  stopper.join();
  EXPECT_FALSE(limiter.Take());  // and at once from then on
}

}  // namespace
}  // namespace logger
