#include "logger/rate_control.hpp"

#include <algorithm>

namespace logger {

RateControl::RateControl(double ceiling)
    : ceiling_(ceiling),
      floor_(std::min(kFloor, ceiling)),
      rate_(ceiling),
      linger_(kBaseLinger.count()) {}

void RateControl::Throttled(Clock::time_point sent, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sent <= lowered_at_) return;
  lowered_at_ = now;
  rate_.store(std::max(floor_, Rate() * kDecrease), std::memory_order_relaxed);
  linger_.store(std::min(Linger() + kLingerStep, kMaxLinger).count(), std::memory_order_relaxed);
}

void RateControl::Accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::duration linger = Linger();
  if (linger > kBaseLinger) {
    linger_.store(std::max(kBaseLinger, linger - linger / kLingerShrink).count(),
                  std::memory_order_relaxed);
  }
  rate_.store(std::min(ceiling_, Rate() + kIncrease), std::memory_order_relaxed);
}

RateControl::Clock::duration RateControl::Spacing() const {
  const double rate = Rate();
  if (rate >= ceiling_) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

std::chrono::nanoseconds TickOffset(std::chrono::nanoseconds interval,
                                    int64_t (*random)(int64_t bound)) {
  return std::chrono::nanoseconds(random(interval.count()));
}

}  // namespace logger
