// Trier: runs an attempt until it succeeds, says stop, or a deadline passes,
// with jittered doubling back-off between attempts.
//
// The deadline is a wall-clock instant (a batch's hour is an hour of the
// clock the service's timestamps live on), while every wait is measured in
// elapsed time so that a clock step never stretches or cuts a back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "base/stop_deadline.hpp"

namespace logger {

// What one attempt reports: an error (none on success) and whether another
// try is worth it.
struct AttemptResult {
  base::Error error;
  bool retry = false;
};

using Attempt = std::function<AttemptResult()>;

// The cap on any single back-off wait.
inline constexpr std::chrono::nanoseconds maxWait = std::chrono::seconds(10);

// Where a Trier reads the time and how it waits. The production pair is the
// system wall clock and a real monotonic sleep; tests pass a scripted pair
// so that hours of back-off take no real time.
struct TrierClock {
  // The wall clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Blocks the caller for `d` of elapsed time.
  std::function<void(std::chrono::nanoseconds d)> sleep;
  // True once the process is stopping and out of time: no further attempt
  // is made, whatever the deadline. Null: never.
  std::function<bool()> stopped;
};

// The system wall clock and a sleep on the monotonic clock; with `stop`,
// a sleep ends when the stop deadline passes, and then no attempt is made.
TrierClock RealTrierClock(const base::StopDeadline* stop = nullptr);

// Draws a whole number uniformly from [0, bound) from the process-wide
// random source. That source is seeded once, before main runs, with the
// wall-clock time in nanoseconds since the Unix epoch, and serialises its
// own use, so any thread may call this. Requires bound > 0.
int64_t RandomBelow(int64_t bound);

// One retry loop. Used by one thread at a time; no clean-up needed.
class Trier {
 public:
  // True while the wall clock is strictly before the deadline and the
  // clock's `stopped` does not say otherwise.
  bool Try() const;

  // One back-off step: sleeps for interval + interval/2 - r, where r is
  // drawn from [0, interval), capped at maxWait; then doubles the interval
  // while it is below 2 * maxWait. So the waits are about 1, 2, 4, 8 s and
  // then 10 s each, and the interval settles at 32 s.
  void Wait();

  // Wait, but no longer than `cap` jittered the same way (between cap / 2
  // and 3 cap / 2) when that is shorter: for a caller whose need grows while
  // it waits. The interval doubles all the same. Requires cap > 0.
  void Wait(std::chrono::nanoseconds cap);

  // Runs `attempt` until it returns no error, returns an error with retry
  // false, or the deadline has passed before an attempt. Returns no error,
  // the attempt's own error, or ErrMaxTries() (that very value),
  // respectively. The first attempt starts at once; one Wait separates two
  // attempts; the deadline is checked only before an attempt, and a wait is
  // never cut short, so ErrMaxTries() may come up to maxWait late.
  base::Error TryFunc(const Attempt& attempt);

  // The base of the next wait.
  std::chrono::nanoseconds interval() const { return interval_; }
  // The deadline.
  std::chrono::system_clock::time_point expiration() const { return expiration_; }

 private:
  friend Trier NewTrier(std::chrono::nanoseconds deadline, TrierClock clock);
  Trier(std::chrono::nanoseconds interval, std::chrono::system_clock::time_point expiration,
        TrierClock clock)
      : interval_(interval), expiration_(expiration), clock_(std::move(clock)) {}

  std::chrono::nanoseconds interval_;
  std::chrono::system_clock::time_point expiration_;
  TrierClock clock_;
};

// A Trier whose deadline is `deadline` from now (read once, here) and whose
// first wait is based on 1 s. A deadline of zero or less allows no attempt.
Trier NewTrier(std::chrono::nanoseconds deadline, TrierClock clock);
inline Trier NewTrier(std::chrono::nanoseconds deadline) {
  return NewTrier(deadline, RealTrierClock());
}

}  // namespace logger
