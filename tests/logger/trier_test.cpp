#include "logger/trier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "logger/errors.hpp"
#include "logger/uploaders.hpp"

namespace logger {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// A scripted wall clock: sleeping moves it forward and records the wait, so
// hours of back-off run in no real time.
class FakeClock {
 public:
  TrierClock clock() {
    return TrierClock{[this] { return now; },
                      [this](nanoseconds d) {
                        waits.push_back(d);
                        now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
                      },
                      nullptr};
  }
  void Advance(nanoseconds d) {
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  std::vector<nanoseconds> waits;
};

// Checks one wait against the jitter window of the n-th wait (0-based).
void ExpectWaitInWindow(size_t n, nanoseconds wait) {
  struct Window {
    nanoseconds above, at_most;
  };
  static const Window kWindows[] = {{500ms, 1500ms}, {1s, 3s}, {2s, 6s}, {4s, 10s}, {8s, 10s}};
  if (n < std::size(kWindows)) {
    EXPECT_GT(wait, kWindows[n].above) << "wait " << n + 1;
    EXPECT_LE(wait, kWindows[n].at_most) << "wait " << n + 1;
  } else {
    EXPECT_EQ(wait, 10s) << "wait " << n + 1;
  }
}

struct Step {
  nanoseconds takes;  // how far the attempt moves the clock
  bool fail;
  bool retry;
};

struct TryFuncCase {
  const char* name;
  nanoseconds deadline;
  std::vector<Step> steps;  // the attempt's results, in call order
  size_t want_calls;
  size_t want_waits;
  enum { kNone, kOwnError, kMaxTries } want;
};

class TrierTryFunc : public testing::TestWithParam<TryFuncCase> {};

TEST_P(TrierTryFunc, CallsWaitsAndResult) {
  const TryFuncCase& c = GetParam();
  FakeClock fake;
  Trier t = NewTrier(c.deadline, fake.clock());
  const base::Error own = base::Error::New("attempt failed");
  size_t calls = 0;
  base::Error got = t.TryFunc([&]() -> AttemptResult {
    const Step& s = c.steps.at(calls++);
    fake.Advance(s.takes);
    return {s.fail ? own : base::Error(), s.retry};
  });
  EXPECT_EQ(calls, c.want_calls);
  ASSERT_EQ(fake.waits.size(), c.want_waits);
  for (size_t i = 0; i < fake.waits.size(); ++i) ExpectWaitInWindow(i, fake.waits[i]);
  switch (c.want) {
    case TryFuncCase::kNone:
      EXPECT_FALSE(got) << got.Text();
      break;
    case TryFuncCase::kOwnError:
      EXPECT_TRUE(got == own) << got.Text();
      break;
    case TryFuncCase::kMaxTries:
      EXPECT_TRUE(got == ErrMaxTries()) << got.Text();
      EXPECT_EQ(got.Text(), "max tries");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TrierTryFunc,
    testing::Values(
        TryFuncCase{"SucceedsFirstTime", 1h, {{0s, false, false}}, 1, 0, TryFuncCase::kNone},
        TryFuncCase{"FailsWithoutRetry", 1h, {{0s, true, false}}, 1, 0, TryFuncCase::kOwnError},
        TryFuncCase{
            "SuccessWithRetryFlagIsSuccess", 1h, {{0s, false, true}}, 1, 0, TryFuncCase::kNone},
        TryFuncCase{"ThreeRetriesThenSuccess",
                    1h,
                    {{0s, true, true}, {0s, true, true}, {0s, true, true}, {0s, false, false}},
                    4,
                    3,
                    TryFuncCase::kNone},
        TryFuncCase{"RetriesThenGivesUp",
                    1h,
                    {{0s, true, true}, {0s, true, false}},
                    2,
                    1,
                    TryFuncCase::kOwnError},
        // The first wait is over 0.5 s, which carries the clock past 1 s.
        TryFuncCase{
            "DeadlinePassesDuringWait", 1s, {{900ms, true, true}}, 1, 1, TryFuncCase::kMaxTries},
        TryFuncCase{"DeadlinePassesDuringFailingAttempt",
                    1s,
                    {{2s, true, true}},
                    1,
                    1,
                    TryFuncCase::kMaxTries},
        TryFuncCase{"DeadlinePassesDuringSucceedingAttempt",
                    1s,
                    {{2s, false, false}},
                    1,
                    0,
                    TryFuncCase::kNone},
        TryFuncCase{"DeadlinePassesDuringAttemptThatGivesUp",
                    1s,
                    {{2s, true, false}},
                    1,
                    0,
                    TryFuncCase::kOwnError},
        TryFuncCase{"ZeroDeadlineMakesNoAttempt", 0s, {}, 0, 0, TryFuncCase::kMaxTries},
        TryFuncCase{"NegativeDeadlineMakesNoAttempt", -5s, {}, 0, 0, TryFuncCase::kMaxTries}),
    [](const testing::TestParamInfo<TryFuncCase>& info) { return info.param.name; });

TEST(Trier, TryIsFalseAtExpirationExactly) {
  FakeClock fake;
  Trier t = NewTrier(10s, fake.clock());
  EXPECT_EQ(t.expiration(), fake.now + 10s);
  fake.Advance(10s - 1ns);
  EXPECT_TRUE(t.Try());
  fake.Advance(1ns);
  EXPECT_FALSE(t.Try());
  fake.Advance(1h);
  EXPECT_FALSE(t.Try());
}

TEST(Trier, AnHourOfRetryableFailuresSettlesAtTenSecondWaits) {
  FakeClock fake;
  Trier t = NewTrier(1h, fake.clock());
  const TimePoint start = fake.now;
  size_t calls = 0;
  base::Error got = t.TryFunc([&]() -> AttemptResult {
    ++calls;
    return {base::Error::New("throttled"), true};
  });
  EXPECT_TRUE(got == ErrMaxTries());
  ASSERT_GT(fake.waits.size(), 300u);
  EXPECT_EQ(calls, fake.waits.size());  // every failed attempt is followed by a wait
  for (size_t i = 0; i < fake.waits.size(); ++i) ExpectWaitInWindow(i, fake.waits[i]);
  EXPECT_EQ(t.interval(), 32s);
  // Up to one wait past the deadline, never more.
  EXPECT_GE(fake.now, start + 1h);
  EXPECT_LE(fake.now, start + 1h + maxWait);
}

TEST(Trier, IntervalDoublesUpToThirtyTwoSeconds) {
  FakeClock fake;
  Trier t = NewTrier(1h, fake.clock());
  const nanoseconds want[] = {1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s};
  for (nanoseconds w : want) {
    EXPECT_EQ(t.interval(), w);
    t.Wait();
  }
}

TEST(Trier, CappedWaitsStayInTheCapsWindowAndTheIntervalStillDoubles) {
  // From the fourth wait on the back-off is 4 s to 10 s; a 2 s cap cuts it
  // to (1 s, 3 s], a cap above the wait changes nothing.
  for (int i = 0; i < 200; ++i) {
    FakeClock fake;
    Trier t = NewTrier(1h, fake.clock());
    for (int n = 0; n < 3; ++n) t.Wait();
    t.Wait(2s);
    t.Wait(1h);
    ASSERT_EQ(fake.waits.size(), 5u);
    EXPECT_GT(fake.waits[3], 1s);
    EXPECT_LE(fake.waits[3], 3s);
    ExpectWaitInWindow(4, fake.waits[4]);
    EXPECT_EQ(t.interval(), 32s);
  }
}

TEST(Trier, CreateRetryCapShortensAsLinesWait) {
  const struct {
    uint64_t waiting;
    nanoseconds cap;
  } kCases[] = {
      {0, maxWait},
      {kCreateUrgentLines, maxWait},
      {2 * kCreateUrgentLines, 5s},
      {10 * kCreateUrgentLines, 1s},
      {1'000'000, 1s},
  };
  for (const auto& c : kCases) EXPECT_EQ(CreateRetryCap(c.waiting), c.cap) << c.waiting;
}

TEST(Trier, FirstWaitsSpreadOverTheirWholeWindow) {
  // Many first waits: all in (0.5 s, 1.5 s], and both halves of the window
  // show up, so the draw is really subtracted and really random.
  size_t low = 0, high = 0;
  for (int i = 0; i < 2000; ++i) {
    FakeClock fake;
    Trier t = NewTrier(1h, fake.clock());
    t.Wait();
    ASSERT_EQ(fake.waits.size(), 1u);
    ExpectWaitInWindow(0, fake.waits[0]);
    (fake.waits[0] <= 1s ? low : high)++;
  }
  EXPECT_GT(low, 700u);
  EXPECT_GT(high, 700u);
}

TEST(Trier, ErrMaxTriesIsOneSharedValue) {
  FakeClock fake;
  Trier a = NewTrier(0s, fake.clock());
  Trier b = NewTrier(0s, fake.clock());
  base::Error ea = a.TryFunc([] { return AttemptResult{}; });
  base::Error eb = b.TryFunc([] { return AttemptResult{}; });
  EXPECT_TRUE(ea == eb);
  EXPECT_TRUE(ea == ErrMaxTries());
  // Same text, different value: identity, not text, is what counts.
  EXPECT_FALSE(base::Error::New("max tries") == ErrMaxTries());
}

TEST(Trier, RealClockSleepsForTheWait) {
  Trier t = NewTrier(1h);
  const auto start = std::chrono::steady_clock::now();
  t.Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(t.interval(), 2s);
}

TEST(Trier, RealClockDeadline) {
  Trier t = NewTrier(50ms);
  EXPECT_TRUE(t.Try());
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(t.Try());
  EXPECT_FALSE(NewTrier(0s).Try());
}

TEST(TrierConcurrency, RandomSourceServesManyThreads) {
  constexpr int64_t kBound = 1'000'000'007;
  std::atomic<bool> out_of_range{false};
  std::vector<std::thread> threads;
  std::vector<int64_t> firsts(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20000; ++k) {
        int64_t v = RandomBelow(kBound);
        if (k == 0) firsts[i] = v;
        if (v < 0 || v >= kBound) out_of_range = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(out_of_range);
  // One shared stream, not a copy per thread: the threads' draws differ.
  EXPECT_FALSE(firsts[0] == firsts[1] && firsts[1] == firsts[2] && firsts[2] == firsts[3]);
}

TEST(TrierConcurrency, TriersOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      FakeClock fake;
      Trier t = NewTrier(1h, fake.clock());
      for (int k = 0; k < 500; ++k) t.Wait();
      for (size_t k = 5; k < fake.waits.size(); ++k) bad += fake.waits[k] != 10s;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace logger
