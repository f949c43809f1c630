#include "logger/rate_limiter.hpp"

#include <algorithm>
#include <thread>

namespace logger {
namespace {

// The start of the calling thread's last slot, and whose it was: a
// throttle is judged against the send it answers (RateControl::Throttled).
struct LastSlot {
  const RateLimiter* owner = nullptr;
  RateLimiter::Clock::time_point at;
};
thread_local LastSlot tLastSlot;

PacerClock RealClock(const base::StopDeadline* stop) {
  PacerClock c;
  c.now = [] { return RateLimiter::Clock::now(); };
  c.sleep = [stop](RateLimiter::Clock::duration d) {
    if (stop != nullptr) return stop->SleepFor(d);
    std::this_thread::sleep_for(d);
    return true;
  };
  return c;
}

}  // namespace

RateLimiter::RateLimiter(size_t n, std::chrono::nanoseconds period, const base::StopDeadline* stop,
                         PacerClock clock)
    : n_(n),
      period_(std::chrono::duration_cast<Clock::duration>(period)),
      stop_(stop),
      clock_(clock.now ? std::move(clock) : RealClock(stop)),
      control_(static_cast<double>(n) / std::chrono::duration<double>(period).count()) {
  starts_.reserve(n);
}

bool RateLimiter::Take() {
  for (;;) {
    Clock::duration wait;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ != nullptr && stop_->Passed()) return false;
      const Clock::time_point now = clock_.now();
      Clock::time_point free_at = starts_.size() < n_ ? now : starts_[next_] + period_;
      const Clock::duration spacing = control_.Spacing();
      if (spacing > Clock::duration::zero() && last_ != Clock::time_point::min()) {
        free_at = std::max(free_at, last_ + spacing);
      }
      if (now >= free_at) {
        if (starts_.size() < n_) {
          starts_.push_back(now);
        } else {
          starts_[next_] = now;
          next_ = (next_ + 1) % n_;
        }
        last_ = now;
        tLastSlot = {this, now};
        return true;
      }
      wait = free_at - now;
    }
    // Outside the lock: another taker may get the slot first, and this one
    // then waits for the next. A rate raised meanwhile is seen on waking.
    if (!clock_.sleep(wait)) return false;
  }
}

void RateLimiter::Throttled() {
  const Clock::time_point now = clock_.now();
  control_.Throttled(tLastSlot.owner == this ? tLastSlot.at : now, now);
}

void RateLimiter::Accepted() { control_.Accepted(); }

size_t RateLimiter::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = clock_.now();
  size_t n = 0;
  for (const Clock::time_point t : starts_) n += now - t < period_ ? 1 : 0;
  return n;
}

}  // namespace logger
