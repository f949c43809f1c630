#include "logger/rate_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/fake_client.hpp"
#include "logger/logger.hpp"
#include "logger/rate_limiter.hpp"
#include "logger/trier.hpp"

namespace logger {

// Reaches the Logger's pacer and flush seam.
class LoggerTestPeer {
 public:
  static RateLimiter& Pacer(Logger* l) { return *l->pacer_; }
  static void SetFlushHook(Logger* l, Logger::FlushHook hook) { l->setFlushHook(std::move(hook)); }
  static AttemptResult PutBatch(Logger* l, cwlogs::PutLogEventsRequest* request) {
    static const bool debug = false;
    return l->putBatch(&debug, request);
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = RateControl::Clock;

// A steady clock that moves only when slept on or told.
struct FakeSteady {
  Clock::time_point now{std::chrono::hours(1)};
  PacerClock clock() {
    return {[this] { return now; },
            [this](Clock::duration d) {
              now += d;
              return true;
            }};
  }
};

TEST(RateControl, FallsOnThrottlingAndRecoversOnSuccess) {
  RateControl rc(5);
  Clock::time_point t{std::chrono::hours(1)};
  EXPECT_EQ(rc.Rate(), 5);
  EXPECT_FALSE(rc.Lowered());
  EXPECT_EQ(rc.Spacing(), Clock::duration::zero());  // the ceiling's window alone
  EXPECT_EQ(rc.Linger(), 1s);

  rc.Throttled(t, t + 10ms);
  EXPECT_EQ(rc.Rate(), 2.5);
  EXPECT_TRUE(rc.Lowered());
  EXPECT_EQ(rc.Spacing(), 400ms);
  EXPECT_EQ(rc.Linger(), 5s);
  // Sent before that lowering (another upload's send of the same moment):
  // no news, no second fall.
  rc.Throttled(t, t + 20ms);
  EXPECT_EQ(rc.Rate(), 2.5);
  EXPECT_EQ(rc.Linger(), 5s);
  // A resend after the lowering, throttled again: it falls again.
  t += 1s;
  rc.Throttled(t, t + 10ms);
  EXPECT_EQ(rc.Rate(), 1.25);
  EXPECT_EQ(rc.Linger(), 9s);

  // Each acceptance: a tenth of a request per second more, a 32nd of the
  // linger less.
  rc.Accepted();
  EXPECT_DOUBLE_EQ(rc.Rate(), 1.35);
  EXPECT_EQ(rc.Linger(), Clock::duration(9s) - Clock::duration(9s) / 32);
  Clock::duration linger = rc.Linger();
  for (int i = 0; i < 200; ++i) {
    rc.Accepted();
    ASSERT_LE(rc.Rate(), 5);
    ASSERT_GE(rc.Linger(), 1s);
    ASSERT_LE(rc.Linger(), linger);
    linger = rc.Linger();
  }
  EXPECT_EQ(rc.Rate(), 5);
  EXPECT_FALSE(rc.Lowered());
  EXPECT_EQ(rc.Linger(), 1s);
}

TEST(RateControl, NeverPassesTheFloorOrTheCeiling) {
  struct Case {
    double ceiling;
    double floor;
  } cases[] = {{5, 0.1}, {50, 0.1}, {1, 0.1}, {0.05, 0.05}};
  for (const Case& c : cases) {
    RateControl rc(c.ceiling);
    Clock::time_point t{std::chrono::hours(1)};
    for (int i = 0; i < 40; ++i) {
      t += 1s;
      rc.Throttled(t, t);
    }
    EXPECT_DOUBLE_EQ(rc.Rate(), c.floor) << c.ceiling;
    EXPECT_EQ(rc.Linger(), 30s) << c.ceiling;
    EXPECT_LE(rc.Spacing(), std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(1 / c.floor)))
        << c.ceiling;
    for (int i = 0; i < 1000; ++i) rc.Accepted();
    EXPECT_DOUBLE_EQ(rc.Rate(), c.ceiling) << c.ceiling;
    EXPECT_EQ(rc.Linger(), 1s) << c.ceiling;
  }
}

// The pacer spaces its starts by the lowered rate, on top of its window of
// n a period, and a throttle is judged against the calling thread's own
// last start.
TEST(RateLimiter, ALoweredRateSpacesEveryStart) {
  FakeSteady time;
  RateLimiter pacer(5, 1s, nullptr, time.clock());
  const Clock::time_point begin = time.now;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pacer.Take());
  EXPECT_EQ(time.now, begin);  // a burst of the ceiling's window
  pacer.Throttled();
  pacer.Throttled();  // the same send's answer, told twice: once
  EXPECT_EQ(pacer.Rate(), 2.5);
  ASSERT_TRUE(pacer.Take());  // the window's oldest start frees it
  EXPECT_EQ(time.now, begin + 1s);
  ASSERT_TRUE(pacer.Take());
  EXPECT_EQ(time.now, begin + 1s + 400ms);

  // Two threads' sends made before a lowering lower it once.
  std::thread([&] { ASSERT_TRUE(pacer.Take()); }).join();
  time.now += 1ms;
  pacer.Throttled();  // this thread's last start came before the other's
  EXPECT_EQ(pacer.Rate(), 1.25);
  std::thread([&] { pacer.Throttled(); }).join();
  EXPECT_EQ(pacer.Rate(), 1.25);
}

// One agent that always has a full batch to send, against an account whose
// quota is a token bucket of rate Q and burst Q: it settles below Q, with
// few of its sends throttled, and stays within its bounds throughout.
TEST(RateLimiter, OneAgentConvergesAgainstAFixedQuota) {
  struct Case {
    size_t ceiling;
    double quota;
    double accepted;   // the least share of the quota accepted
    double throttled;  // the most share of the sends throttled
  } cases[] = {{5, 2, 0.8, 0.1}, {5, 1, 0.5, 0.25}, {5, 0.5, 0.5, 0.3}, {50, 20, 0.9, 0.02}};
  for (const Case& c : cases) {
    FakeSteady time;
    RateLimiter pacer(c.ceiling, 1s, nullptr, time.clock());
    const double burst = std::max(c.quota, 1.0);
    double tokens = burst;
    Clock::time_point filled = time.now;
    const Clock::time_point begin = time.now;
    int accepted = 0, throttled = 0, sends = 0;
    double lowest = c.ceiling;
    while (time.now - begin < 1200s) {
      ASSERT_TRUE(pacer.Take());
      tokens = std::min(
          burst, tokens + c.quota * std::chrono::duration<double>(time.now - filled).count());
      filled = time.now;
      const bool measured = time.now - begin >= 600s;  // the second half
      sends += measured;
      if (tokens >= 1) {
        tokens -= 1;
        pacer.Accepted();
        accepted += measured;
      } else {
        pacer.Throttled();
        throttled += measured;
      }
      time.now += 20ms;  // the request's round trip
      ASSERT_GE(pacer.Rate(), RateControl::kFloor);
      ASSERT_LE(pacer.Rate(), static_cast<double>(c.ceiling));
      if (measured) lowest = std::min(lowest, pacer.Rate());
    }
    const double rate = accepted / 600.0;
    EXPECT_GE(rate, c.accepted * c.quota) << c.quota;
    EXPECT_LE(rate, c.quota * 1.001) << c.quota;
    EXPECT_LE(throttled, c.throttled * sends) << c.quota;
    // It saws around the quota, never down to the floor.
    EXPECT_GE(lowest, c.quota / 3) << c.quota;
  }
}

TEST(TickOffset, LiesWithinTheFirstInterval) {
  const auto lowest = [](int64_t) -> int64_t { return 0; };
  const auto highest = [](int64_t bound) -> int64_t { return bound - 1; };
  EXPECT_EQ(TickOffset(1s, lowest), 0ns);
  EXPECT_EQ(TickOffset(1s, highest), 1s - 1ns);
  std::chrono::nanoseconds low = 1s, high = 0s;
  for (int i = 0; i < 2000; ++i) {
    const std::chrono::nanoseconds d = TickOffset(1s, RandomBelow);
    ASSERT_GE(d, 0s);
    ASSERT_LT(d, 1s);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  // Spread over the second, not stuck at one end.
  EXPECT_LT(low, 100ms);
  EXPECT_GT(high, 900ms);
}

// Through the pipeline: a throttled reply lowers the rate and lengthens
// the linger; while it lingers a tick keeps a list without a full batch,
// a full batch goes at once, and the close takes everything left.
class Linger : public testing::Test {
 protected:
  void SetUp() override {
    auto client = std::make_unique<qla_test::FakeClient>();
    fake_ = client.get();
    ASSERT_FALSE(NewLogger(std::move(client), "quarlen/test", "app", "INFO", 10ms, "app:1", "h",
                           &debug_, Options{}, &logger_));
    LoggerTestPeer::SetFlushHook(logger_.get(),
                                 [this](std::span<const cwlogs::EventPtr> events, const bool*) {
                                   std::lock_guard<std::mutex> lock(mu_);
                                   flushed_.push_back(events.size());
                                   cv_.notify_all();
                                 });
  }

  void Write(size_t lines) {
    std::string data;
    for (size_t i = 0; i < lines; ++i) data += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(logger_->Write(data).count, static_cast<int64_t>(data.size()));
  }

  std::vector<size_t> Flushed() {
    std::lock_guard<std::mutex> lock(mu_);
    return flushed_;
  }

  bool debug_ = false;
  qla_test::FakeClient* fake_ = nullptr;
  std::unique_ptr<Logger> logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> flushed_;
};

TEST_F(Linger, AThrottledAgentWaitsForFullBatches) {
  RateLimiter& pacer = LoggerTestPeer::Pacer(logger_.get());
  fake_->put_replies.push_back(qla_test::Fail("ThrottlingException", "Rate exceeded"));
  std::vector<cwlogs::EventPtr> events;
  events.push_back(cwlogs::InputLogEvent::Make("x", 1000));
  cwlogs::PutLogEventsRequest request;
  request.logEvents = events;
  EXPECT_TRUE(LoggerTestPeer::PutBatch(logger_.get(), &request).retry);
  EXPECT_EQ(pacer.Rate(), 2.5);
  EXPECT_EQ(pacer.Linger(), 5s);

  // Thirty ticks of 10 ms: the few lines linger.
  Write(5);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Flushed().empty());
  // A full batch goes without waiting for the linger; the rest stays.
  Write(10'000);
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return !flushed_.empty(); }));
  }
  EXPECT_EQ(Flushed(), std::vector<size_t>{10'000});
  // The close ends the linger.
  ASSERT_FALSE(logger_->Close());
  EXPECT_EQ(Flushed(), (std::vector<size_t>{10'000, 5}));

  // An accepted reply shortens the linger again.
  const Clock::duration before = pacer.Linger();
  EXPECT_FALSE(LoggerTestPeer::PutBatch(logger_.get(), &request).error);
  EXPECT_LT(pacer.Linger(), before);
  EXPECT_GT(pacer.Rate(), 2.5);
}

}  // namespace
}  // namespace logger
