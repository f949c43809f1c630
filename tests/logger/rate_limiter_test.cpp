#include "logger/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace logger {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Polls `cond` every few milliseconds for up to `limit`; true once it held.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

TEST(RateLimiter, FiveSlotsAtOnceAndTheSixthWaitsForTheFirstPass) {
  const auto start = Steady::now();
  auto limiter = NewRateLimiter(5, 1s);
  for (int i = 0; i < 5; ++i) limiter->Take();
  EXPECT_EQ(limiter->InUse(), 5u);  // no pass has run: all five went in at once
  limiter->Take();
  EXPECT_GE(Steady::now() - start, 900ms);
  limiter->Close();
}

TEST(RateLimiter, APassFreesOnlyWhatIsThereAndCarriesNothingOver) {
  const auto period = 300ms;
  auto limiter = NewRateLimiter(5, period);
  limiter->Take();
  limiter->Take();
  ASSERT_TRUE(Eventually([&] { return limiter->InUse() == 0; }));  // first pass: both gone
  // The pass that found two tokens gave no credit: the next one frees five,
  // one of them possibly the sixth taker's, and no more.
  for (int i = 0; i < 5; ++i) limiter->Take();
  limiter->Take();  // waits for the next pass
  std::this_thread::sleep_for(period / 3);
  EXPECT_GE(limiter->InUse(), 1u);
  EXPECT_LE(limiter->InUse(), 5u);
  limiter->Close();
}

struct CloseCase {
  const char* name;
  size_t taken;            // slots taken before Close
  int min_periods_to_end;  // lower bound on when leakLoop ends
};

class RateLimiterClose : public testing::TestWithParam<CloseCase> {};

TEST_P(RateLimiterClose, LeakLoopDrainsThenEnds) {
  const CloseCase& c = GetParam();
  const auto period = 200ms;
  const auto start = Steady::now();
  auto limiter = NewRateLimiter(5, period);
  for (size_t i = 0; i < c.taken; ++i) limiter->Take();
  limiter->Close();
  EXPECT_TRUE(limiter->Closed());
  EXPECT_FALSE(limiter->Ended());  // it sleeps to the end of its period first
  ASSERT_TRUE(Eventually([&] { return limiter->Ended(); }));
  EXPECT_GE(Steady::now() - start, c.min_periods_to_end * period - 20ms);
  EXPECT_EQ(limiter->InUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateLimiterClose,
                         testing::Values(CloseCase{"RightAfterCreation", 0, 1},
                                         CloseCase{"WithTwoTokens", 2, 1},
                                         // A pass that removed exactly n cannot tell the bucket is
                                         // drained, so the end comes in the second pass.
                                         CloseCase{"WithFullBucket", 5, 2}),
                         [](const testing::TestParamInfo<CloseCase>& info) {
                           return info.param.name;
                         });

TEST(RateLimiter, CloseTwiceIsHarmless) {
  auto limiter = NewRateLimiter(1, 50ms);
  limiter->Close();
  limiter->Close();
  EXPECT_TRUE(Eventually([&] { return limiter->Ended(); }));
}

TEST(RateLimiterConcurrency, LeakLoopOutlivesEveryOtherHolder) {
  std::weak_ptr<RateLimiter> watch;
  {
    auto limiter = NewRateLimiter(5, 100ms);
    for (int i = 0; i < 5; ++i) limiter->Take();
    limiter->Close();
    watch = limiter;
  }
  // The thread still holds the limiter while it drains, then lets go.
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST(RateLimiterConcurrency, BlockedTakersNeverExceedCapacity) {
  constexpr size_t kCap = 2;
  const auto period = 50ms;
  // Before the limiter exists: its leak loop starts counting periods at once,
  // and a start taken later could miss some of them on a loaded machine.
  const auto start = Steady::now();
  auto limiter = NewRateLimiter(kCap, period);
  std::atomic<size_t> most{0};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      size_t n = limiter->InUse();
      if (n > most) most = n;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 4; ++i) limiter->Take();
    });
  }
  for (auto& th : takers) th.join();
  // 12 slots, 2 at once and at most 2 freed per pass: at least 5 passes.
  EXPECT_GE(Steady::now() - start, 5 * period - 10ms);
  limiter->Close();
  stop = true;
  sampler.join();
  EXPECT_LE(most.load(), kCap);
  EXPECT_TRUE(Eventually([&] { return limiter->Ended(); }));
}

TEST(RateLimiterDeathTest, ProcessMayExitWhileLeakLoopSleeps) {
  EXPECT_EXIT(
      {
        auto limiter = NewRateLimiter(5, 1s);
        limiter->Take();
        limiter->Close();
        limiter.reset();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace logger
