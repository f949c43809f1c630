// RateLimiter: at most n starts in any window of one period, for the whole
// process.
//
// Every PutLogEvents attempt, retries included and whichever uploading
// thread makes it, takes a slot first; the create calls take none. A slot
// is free when fewer than n starts were made within the last period, so
// the limit holds over every window, not just per flush or per second of
// the calendar: a burst of n goes at once, and the next start waits until
// the oldest of them is a period old. Time alone frees slots: there is no
// thread, and nothing to close.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/stop_deadline.hpp"

namespace logger {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // n >= 1, period > 0. With `stop`, a wait ends when its deadline passes.
  RateLimiter(size_t n, std::chrono::nanoseconds period, const base::StopDeadline* stop = nullptr);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a slot, waiting as long as the window is full. Returns false,
  // without a slot, when the stop deadline passed first. Any thread.
  bool Take();

  // Starts within the last period.
  size_t InUse() const;

 private:
  const size_t n_;
  const Clock::duration period_;
  const base::StopDeadline* const stop_;
  mutable std::mutex mu_;
  // The last n starts, a ring: starts_[next_] is the oldest once it is full.
  std::vector<Clock::time_point> starts_;
  size_t next_ = 0;
};

}  // namespace logger
