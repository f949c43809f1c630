// RateLimiter: a leaky bucket that limits how often an activity may begin.
//
// The bucket holds at most n tokens, one per activity begun. A background
// thread, leakLoop, empties up to n of them once per period; while the
// bucket is full, whoever wants to begin waits. Capacity unused in one
// period is not carried over to the next, so no burst ever exceeds n.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace logger {

class RateLimiter {
  struct Key {};  // only NewRateLimiter makes limiters

 public:
  RateLimiter(Key, size_t n) : cap_(n) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one slot: returns at once while fewer than n are in use,
  // otherwise blocks until leakLoop frees one. Must not be called once
  // Close has been called (it then returns at once without a slot).
  void Take();

  // Closes the bucket. leakLoop still frees the remaining tokens, at most n
  // per period, and then ends on its own: at most two periods after this
  // call. Call it after the last Take; a second call does nothing.
  void Close();

  // Slots in use at this moment.
  size_t InUse() const;
  // True once Close has been called.
  bool Closed() const;
  // True once leakLoop has ended.
  bool Ended() const;

 private:
  friend std::shared_ptr<RateLimiter> NewRateLimiter(size_t n, std::chrono::nanoseconds period);
  static void leakLoop(std::chrono::nanoseconds period, size_t n,
                       std::shared_ptr<RateLimiter> limiter);

  // The bucket `s`: a closable bounded queue of empty tokens.
  mutable std::mutex mu_;
  std::condition_variable freed_;
  const size_t cap_;
  size_t tokens_ = 0;
  bool closed_ = false;
  bool ended_ = false;
};

// Makes an empty bucket of `n` slots (n >= 1) and starts its leakLoop with
// `period` (> 0), the first pass one period from now. The thread is
// detached and shares ownership of the limiter, so it may outlive every
// other holder (and the caller's scope) by up to two periods after Close,
// touching nothing but the limiter.
std::shared_ptr<RateLimiter> NewRateLimiter(size_t n, std::chrono::nanoseconds period);

}  // namespace logger
