// RateLimiter: at most n starts in any window of one period, for the whole
// process, and, while the account throttles, fewer (RateControl).
//
// Every PutLogEvents send, the client's own resends included and whichever
// uploading thread makes it, takes a slot first; the create calls take
// none. A slot is free when fewer than n starts were made within the last
// period, so the limit holds over every window, not just per flush or per
// second of the calendar: a burst of n goes at once, and the next start
// waits until the oldest of them is a period old. While the adaptive rate
// is below that ceiling, a start also waits until 1 / rate has passed
// since the one before it, so once the rate has fallen a throttle's
// resends wait like any request. Time alone frees slots: there is no
// thread, and nothing to close.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/stop_deadline.hpp"
#include "logger/rate_control.hpp"

namespace logger {

// Where a RateLimiter reads the time and how it waits: the steady clock and
// a sleep that the stop deadline ends, unless a test scripts both.
struct PacerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for `d`; false when the stop deadline cut the wait short.
  std::function<bool(std::chrono::steady_clock::duration d)> sleep;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // n >= 1, period > 0; the adaptive rate's ceiling is n a period. With
  // `stop`, a wait ends when its deadline passes. `clock` unset: the real
  // one.
  RateLimiter(size_t n, std::chrono::nanoseconds period, const base::StopDeadline* stop = nullptr,
              PacerClock clock = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a slot, waiting as long as the window is full or the adaptive
  // rate's spacing has not passed. Returns false, without a slot, when the
  // stop deadline passed first. Any thread.
  bool Take();

  // How the send of the calling thread's last slot fared: throttled (the
  // rate falls and the linger grows, RateControl), or accepted (they
  // recover). Any thread, after its Take.
  void Throttled();
  void Accepted();

  // Starts within the last period.
  size_t InUse() const;
  // The adaptive rate (requests per second) and linger; lock-free.
  double Rate() const { return control_.Rate(); }
  Clock::duration Linger() const { return control_.Linger(); }

 private:
  const size_t n_;
  const Clock::duration period_;
  const base::StopDeadline* const stop_;
  const PacerClock clock_;
  RateControl control_;
  mutable std::mutex mu_;
  // The last n starts, a ring: starts_[next_] is the oldest once it is full.
  std::vector<Clock::time_point> starts_;
  size_t next_ = 0;
  Clock::time_point last_ = Clock::time_point::min();  // the latest start
};

}  // namespace logger
