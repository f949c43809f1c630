/*
 * Keeps the times of the last n starts in a ring and admits a new one once the oldest is a full
 * period old. Take checks and records a start under one lock, so two threads cannot claim the same
 * slot.
 */
#include "logger/rate_limiter.hpp"

#include <thread>

namespace logger {

RateLimiter::RateLimiter(size_t n, std::chrono::nanoseconds period, const base::StopDeadline* stop)
    : n_(n), period_(std::chrono::duration_cast<Clock::duration>(period)), stop_(stop) {
  starts_.reserve(n);
}

bool RateLimiter::Take() {
  for (;;) {
    Clock::duration wait;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ != nullptr && stop_->Passed()) return false;
      const Clock::time_point now = Clock::now();
      if (starts_.size() < n_) {
        starts_.push_back(now);
        return true;
      }
      // With n = 2, a period of 1 s and starts at 0 and 0.4 s, a taker at 0.7 s waits 0.3 s.
      const Clock::time_point free_at = starts_[next_] + period_;
      if (now >= free_at) {
        starts_[next_] = now;
        next_ = (next_ + 1) % n_;
        return true;
      }
      wait = free_at - now;
    }
    // Outside the lock: another taker may get the slot first, and this one
    // then waits for the next.
    if (stop_ != nullptr) {
      if (!stop_->SleepFor(wait)) return false;
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

size_t RateLimiter::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  size_t n = 0;
  // Old starts stay in the ring until overwritten, so age decides, not size.
  for (const Clock::time_point t : starts_) n += now - t < period_ ? 1 : 0;
  return n;
}

}  // namespace logger
