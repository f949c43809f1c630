#include "logger/rate_limiter.hpp"

#include <thread>

namespace logger {

std::shared_ptr<RateLimiter> NewRateLimiter(size_t n, std::chrono::nanoseconds period) {
  auto limiter = std::make_shared<RateLimiter>(RateLimiter::Key{}, n);
  std::thread(&RateLimiter::leakLoop, period, n, limiter).detach();
  return limiter;
}

void RateLimiter::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return closed_ || tokens_ < cap_; });
  if (!closed_) ++tokens_;
}

void RateLimiter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  // Wakes a taker that broke the rule and waits past Close.
  freed_.notify_all();
}

size_t RateLimiter::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}

bool RateLimiter::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool RateLimiter::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

void RateLimiter::leakLoop(std::chrono::nanoseconds period, size_t n,
                           std::shared_ptr<RateLimiter> limiter) {
  RateLimiter& s = *limiter;
  for (;;) {
    std::this_thread::sleep_for(period);
    // One removal per lock hold, so that a taker blocked on a full bucket
    // gets in as soon as the first token goes, not after the whole pass.
    for (size_t removed = 0; removed < n; ++removed) {
      std::lock_guard<std::mutex> lock(s.mu_);
      if (s.tokens_ == 0) {
        if (s.closed_) {
          s.ended_ = true;
          return;
        }
        break;
      }
      --s.tokens_;
      s.freed_.notify_one();
    }
  }
}

}  // namespace logger
