// StopDeadline: the moment by which a stopping process gives up on the
// network. Until it is set nothing changes; once set (it only ever moves
// earlier), every wait that honours it ends by then: the transport's
// exchanges, the client's waits between sends, the upload retrier's
// back-off and the pacer. What was not delivered by then is dumped by the
// pipeline instead.
//
// Any thread may set, read or sleep on it. Reading it is one atomic load;
// setting it wakes every sleeper so that a deadline moved closer is met.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

class StopDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  StopDeadline() = default;
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // Sets the deadline to `t`, unless it is set to an earlier moment already.
  void SetNoLaterThan(Clock::time_point t);

  // The deadline; Clock::time_point::max() while unset.
  Clock::time_point Get() const {
    return Clock::time_point(Clock::duration(at_.load(std::memory_order_acquire)));
  }
  bool IsSet() const { return at_.load(std::memory_order_acquire) != kUnset; }
  // True once the deadline is set and has come.
  bool Passed() const { return IsSet() && Clock::now() >= Get(); }

  // Blocks for `d`, or until the deadline passes if that comes first.
  // Returns false when the deadline cut the wait short.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  static constexpr int64_t kUnset = INT64_MAX;
  std::atomic<int64_t> at_{kUnset};  // Clock ticks since its epoch
  mutable std::mutex mu_;
  mutable std::condition_variable moved_;
};

}  // namespace base
