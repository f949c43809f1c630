#include "logger/trier.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "logger/errors.hpp"

namespace logger {
namespace {

// The process-wide random source: one generator behind one lock.
struct RandomSource {
  RandomSource()
      : gen(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count())) {}
  std::mutex mu;
  std::mt19937_64 gen;
};

RandomSource& Source() {
  static RandomSource source;
  return source;
}

// Seeds the source during static initialisation, before main, so that the
// seed is the start-up time whatever first draws from it. Reaching it through
// Source() keeps it usable from other static initialisers as well.
[[maybe_unused]] const bool kSeeded = (Source(), true);

}  // namespace

int64_t RandomBelow(int64_t bound) {
  RandomSource& s = Source();
  std::uniform_int_distribution<int64_t> dist(0, bound - 1);
  std::lock_guard<std::mutex> lock(s.mu);
  return dist(s.gen);
}

TrierClock RealTrierClock(const base::StopDeadline* stop) {
  if (stop != nullptr) {
    return TrierClock{
        [] { return std::chrono::system_clock::now(); },
        [stop](std::chrono::nanoseconds d) { stop->SleepFor(d); },
        [stop] { return stop->Passed(); },
    };
  }
  return TrierClock{
      [] { return std::chrono::system_clock::now(); },
      // sleep_for measures elapsed time on the monotonic clock.
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      nullptr,
  };
}

Trier NewTrier(std::chrono::nanoseconds deadline, TrierClock clock) {
  const auto now = clock.now();
  return Trier(std::chrono::seconds(1), now + deadline, std::move(clock));
}

bool Trier::Try() const {
  if (clock_.stopped && clock_.stopped()) return false;
  return clock_.now() < expiration_;
}

void Trier::Wait() { Wait(maxWait); }

void Trier::Wait(std::chrono::nanoseconds cap) {
  const int64_t iv = interval_.count();
  // r < interval, so d > interval / 2: never a zero wait.
  std::chrono::nanoseconds d(iv + iv / 2 - RandomBelow(iv));
  if (d > maxWait) d = maxWait;
  if (cap < maxWait && cap < d) {
    const int64_t c = cap.count();
    d = std::min(d, std::chrono::nanoseconds(c + c / 2 - RandomBelow(c)));
  }
  clock_.sleep(d);
  if (interval_ < 2 * maxWait) interval_ *= 2;
}

base::Error Trier::TryFunc(const Attempt& attempt) {
  for (;;) {
    // The last attempt's error is dropped on purpose: the caller tells a
    // timed-out batch by this value alone.
    if (!Try()) return ErrMaxTries();
    AttemptResult r = attempt();
    if (!r.error || !r.retry) return r.error;
    Wait();
  }
}

}  // namespace logger
