#include "base/stop_deadline.hpp"

#include <algorithm>

namespace base {

void StopDeadline::SetNoLaterThan(Clock::time_point t) {
  const int64_t ticks = t.time_since_epoch().count();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ticks >= at_.load(std::memory_order_relaxed)) return;
    at_.store(ticks, std::memory_order_release);
  }
  moved_.notify_all();
}

bool StopDeadline::SleepFor(std::chrono::nanoseconds d) const {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const Clock::time_point stop = Get();
    const Clock::time_point now = Clock::now();
    if (now >= stop) return false;
    if (now >= end) return true;
    moved_.wait_until(lock, std::min(end, stop));
  }
}

}  // namespace base
