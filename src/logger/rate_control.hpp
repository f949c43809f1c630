// RateControl: the agent's own PutLogEvents rate and linger, adapted to how
// the account's quota answers.
//
// All agents of an account and region share its PutLogEvents quota. An
// agent learns that the account is over it only from the replies: a
// throttling reply (ThrottlingException or another throttling code, or a
// 502, 503 or 504 status, as the client judges them) says "ask less". So,
// below the process-wide ceiling (QUARLEN_MAX_BATCHES_PER_SECOND), each
// agent keeps a rate of its own, lowered multiplicatively on a throttle and
// raised additively while its requests are accepted (AIMD), and a linger:
// how long a batch that is not full may wait for more events before it
// goes. While the account throttles, an agent sends fewer, fuller batches;
// an agent with full batches to send keeps its rate, and one with a few
// lines waits for more. Requests then follow volume, not the agent count.
//
// Why these constants (the fleet figures are from 300 agents sharing a
// quota of 100 requests per second, a Zipf-spread 60,000 lines a second,
// the loudest at 9,550; bench/fleet.py):
//  - kDecrease 1/2: the classic factor. From the ceiling of 5 a second the
//    floor is six throttles away, so a fleet started together stops
//    pressing the account within seconds, and each of a throttle's own
//    resends (the client's three) lowers the rate again before it goes.
//    In the fleet every throttle came in the first 4 s or at the common
//    stop, none in between; 6 % of the requests in all, against 58 %
//    with a fixed rate.
//  - kIncrease 0.1 request per second for each accepted request: an agent
//    whose sends are throttled with probability p settles where the climb
//    ((1 - p) * 0.1 per request) meets the falls (p * r / 2): r = 0.2 / p
//    roughly, 4 a second at p = 5 %. A loud service needs two or three
//    full batches a second, which it keeps while the account throttles
//    fewer than some 7 % of the requests. Climbing per accepted request,
//    not per second, lets a busy agent, whose requests are full, win its
//    rate back sooner than a quiet one. Alone against a fixed quota of Q
//    requests a second (a token bucket of burst Q), an agent saws between
//    about Q / 2 and Q: some 0.9 Q accepted and 7 % throttled at Q = 2,
//    0.6 Q and 17 % at Q = 1, the least quota an agent ever has alone.
//  - The linger grows by kLingerStep (4 s) on each throttle and shrinks by
//    kLingerShrink (1/32 of itself) on each accepted request, from 1 s to
//    30 s. Quiet agents, whose batches are not full, send one each linger:
//    their lingers grow until the account throttles fewer than some
//    L / (128 + L) of the requests (L the linger in seconds: 4 % at 5 s),
//    where the growth (p * 4 s) meets the shrinking ((1 - p) * L / 32).
//    The step is large and the shrinking slow so that the many quiet
//    agents, throttled together when a fleet starts, do not all come back
//    to 1 s together and throttle again; a long linger shrinks faster, so
//    the delay it adds does not last. A loud agent's full batches go
//    whatever its linger.
//  - The floor, one request every 10 s, keeps an agent that is throttled
//    again and again asking at all; the ceiling is the process's.
//
// A throttle of a send that started before the latest lowering says
// nothing new (it answers the rate that was already lowered for it): it is
// not counted again, so concurrent uploads throttled together lower the
// rate once, while each of a batch's own resends, sent after the lowering,
// lowers it again.
//
// Any thread; each call takes a short lock of its own (once per request,
// never per line). Rate and Linger are lock-free reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace logger {

class RateControl {
 public:
  using Clock = std::chrono::steady_clock;

  // The rate's floor, and the linger's base and top.
  static constexpr double kFloor = 0.1;  // requests per second
  static constexpr Clock::duration kBaseLinger = std::chrono::seconds(1);
  static constexpr Clock::duration kMaxLinger = std::chrono::seconds(30);
  // See the top of this file.
  static constexpr double kDecrease = 0.5;
  static constexpr double kIncrease = 0.1;  // per accepted request
  static constexpr Clock::duration kLingerStep = std::chrono::seconds(4);
  static constexpr int kLingerShrink = 32;

  // `ceiling`: requests per second, > 0; the rate starts there. A ceiling
  // below kFloor is the floor too.
  explicit RateControl(double ceiling);
  RateControl(const RateControl&) = delete;
  RateControl& operator=(const RateControl&) = delete;

  // A send that started at `sent` was throttled, as learnt at `now`:
  // lowers the rate and lengthens the linger, unless the send started
  // before the latest lowering (see the top of this file).
  void Throttled(Clock::time_point sent, Clock::time_point now);
  // A request was accepted: raises the rate and shortens the linger.
  void Accepted();

  // Requests per second, from kFloor to the ceiling.
  double Rate() const { return rate_.load(std::memory_order_relaxed); }
  // True while the rate is below the ceiling.
  bool Lowered() const { return Rate() < ceiling_; }
  // The least time between two starts: 1 / Rate() while lowered, else zero
  // (the ceiling's own window applies then: RateLimiter).
  Clock::duration Spacing() const;
  // How long a batch that is not full may wait for more events: kBaseLinger
  // to kMaxLinger.
  Clock::duration Linger() const {
    return Clock::duration(linger_.load(std::memory_order_relaxed));
  }

 private:
  const double ceiling_;
  const double floor_;
  std::mutex mu_;  // guards the updates and the times below
  std::atomic<double> rate_;
  std::atomic<Clock::rep> linger_;
  Clock::time_point lowered_at_ = Clock::time_point::min();
};

// Where the batching loop's grid of ticks starts, as an offset back from
// its start: drawn uniformly from [0, interval), so that agents started
// together do not tick, and send, in step. `random(n)` returns a whole
// number in [0, n). Requires interval > 0.
std::chrono::nanoseconds TickOffset(std::chrono::nanoseconds interval,
                                    int64_t (*random)(int64_t bound));

}  // namespace logger
