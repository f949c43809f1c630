// The client's own retries inside one operation call: which failures are
// worth sending again, and how long to wait first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace cwlogs {

// Sends after the first one, at most, inside one call.
inline constexpr int kMaxRetries = 3;

// How one failed send is judged.
struct RetryVerdict {
  // Send again (when retries are left).
  bool retry = false;
  // The failure is throttling: wait on the longer scale.
  bool throttle = false;
  // The service said the credentials expired: renew them before sending again.
  bool expired_credentials = false;
};

// Judges the error of one send. `http_status` is the reply's status, or 0
// when no reply came. Retried: "RequestError", status >= 500, "RequestTimeout",
// the expired-credentials codes and the throttling codes; throttling is a
// throttling code or status 502, 503 or 504. Errors that are not
// ServiceErrors and all other codes below 500 are not retried.
RetryVerdict JudgeFailure(const base::Error& err, int http_status);

// The wait before retry number `retry` (0 for the first): 2^retry * (b + r)
// ms with b = 500 for throttling and 30 otherwise, r = random(b), and the
// exponent capped at 8 (throttling) or 13. `random(n)` must return a whole
// number in [0, n).
std::chrono::milliseconds RetryDelay(int retry, bool throttle,
                                     const std::function<int64_t(int64_t n)>& random);

// A uniform draw in [0, n) from a process-wide generator; safe from any thread.
int64_t ProcessRandom(int64_t n);

// What the client does between sends. Production uses the defaults; tests
// record the waits instead of sleeping.
struct RetryHooks {
  // Waits for the given time; null sleeps the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Draws the jitter; null uses ProcessRandom.
  std::function<int64_t(int64_t n)> random;
  // Called before each resend of `operation` (after the wait), with
  // whether the failed send was throttled (RetryVerdict::throttle); false
  // ends the call with the last failure instead. Null: always resend.
  std::function<bool(std::string_view operation, bool throttled)> resend;
};

}  // namespace cwlogs
