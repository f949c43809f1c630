// The batching loop, on its own thread.
//
// How the batching loop serves its three sources. The loop behaves as if it
// waited on the event queue, the tick and the close request at once and
// served one ready source per cycle, picked uniformly at random among the
// ready ones. Doing that literally would cost a wake-up per line. Instead:
//
//  - While nothing is ready the thread parks until the next tick falls due,
//    the queue reaches its wake threshold, or a close request arrives. An
//    idle loop would have taken every event the instant it arrived, because
//    the queue was then its only ready source; and taking an event only
//    appends it to the pending list, which nobody sees before the next
//    flush. So on waking from a park the loop first moves everything the
//    queue holds into the pending list, exactly the state the literal loop
//    would be in, and only then runs its cycles.
//  - After that, and after every tick's hand-over (which never waits for
//    an upload), the sources that are ready compete by random
//    choice, one source per cycle, as in the literal loop: a stale tick may
//    be served before the queued events, the close request before either.
//  - When the queue is the only ready source the loop takes a run of events
//    before it looks at the clock and the close request again; choosing the
//    only ready source again and again is all the literal loop could do.
//
// With a multi-line start pattern, taking an event hands it to the joiner
// (line_joiner.hpp) instead of the pending list; what the joiner completes
// goes to the pending list in order. A tick first takes what the queue
// holds, so that the joiner has seen every line read before the clock
// that decides whether its open event has been quiet for long enough.
//
// Ticks lie on a grid of whole intervals whose origin lies a random
// fraction of an interval before the start (TickOffset), so that agents
// started together do not send in step: the first tick comes at most one
// interval after the start, then one every interval. At most one tick
// waits to be served; ticks that fall due while one waits are lost.
//
// The linger (RateControl): while the account throttles, a tick keeps a
// pending list that holds no full batch until its oldest event has waited
// the linger, so that fewer, fuller batches go. A full batch never waits
// for a tick: as soon as the pending list holds one, and the flusher is
// free (with concurrent uploads, at once), the full batches are handed
// over and the rest stays, which also bounds what a fast writer makes the
// loop hold between ticks. The close request ends any linger: everything
// goes.
//
// A tick hands the pending list to the uploads without waiting for them:
// to the flusher thread with one upload at a time, cut into batches for
// the uploaders with concurrent uploads. While the flusher still works on
// the list of an earlier tick (a batch retried through an outage), the
// tick keeps the list and the loop goes on gathering: the next tick after
// the flusher is done hands over all of it, cut into full batches, in the
// order read. What is held meanwhile is bounded by the memory bound alone.
// A flush that failed unexpectedly keeps its events, which go out first
// with the next tick's list.
#include <time.h>

#include <exception>
#include <iterator>
#include <random>
#include <vector>

#include "base/stderr.hpp"
#include "logger/batching.hpp"
#include "logger/logger.hpp"
#include "logger/rate_control.hpp"
#include "logger/uploaders.hpp"

namespace logger {
namespace {

// Events taken in a row while the queue is the only ready source.
constexpr int kQueueRun = 256;
// Room the pending list keeps whatever the ticks bring (8 KiB).
constexpr size_t kPendingKeep = 1024;
// How often ticks trim the spare event blocks.
constexpr std::chrono::seconds kTrimPeriod{5};
// Ticks in a row with nothing to send before the client gives back the
// buffers sized for the last uploads: a stream that pauses for a moment
// finds them warm again, one that has gone quiet holds little.
constexpr int kIdleTicksBeforeRelease = 5;

}  // namespace

void WritePanic(std::string_view what) {
  std::string line = "panic: ";
  line.append(what);
  line.push_back('\n');
  base::WriteStderr(line);
}

void Logger::batchLoop(std::chrono::nanoseconds interval, const bool* debug) {
  using Clock = std::chrono::steady_clock;
  Batching& b = *batching_;
  const Clock::time_point start = Clock::now();
  const Clock::time_point origin = start - TickOffset(interval, RandomBelow);
  Clock::time_point next_due = origin + interval;
  // The end of the current reporting interval (reports_ only).
  Clock::time_point next_report = start + reportInterval_;
  Clock::time_point next_trim = start + kTrimPeriod;
  int idle_ticks = 0;  // ticks in a row with nothing pending
  bool tick_ready = false;
  std::vector<cwlogs::EventPtr> pending;
  // The pending list's first `sized` events as PutLogEvents counts them
  // (`pending_bytes`), and when its oldest event was taken, for the linger.
  size_t sized = 0;
  size_t pending_bytes = 0;
  Clock::time_point pending_since = start;
  std::minstd_rand rng(std::random_device{}());

  auto poll_tick = [&] {
    const Clock::time_point now = Clock::now();
    if (now < next_due) return;
    tick_ready = true;
    next_due = origin + ((now - origin) / interval + 1) * interval;
  };
  // Whether the pending list holds a full batch; sizes only the events
  // added since the last call, each once.
  auto holds_full = [&] {
    for (; sized < pending.size(); ++sized) {
      if (pending[sized])
        pending_bytes += cwlogs::MessageSize(envelope_, *pending[sized]) + kEventOverhead;
    }
    return pending.size() >= kMaxBatchEvents || pending_bytes > kMaxBatchBytes;
  };
  // The pending list was cut or emptied: the sizes start again, and what
  // is left is counted as taken now.
  auto resized = [&] {
    sized = 0;
    pending_bytes = 0;
    pending_since = Clock::now();
  };
  LineJoiner* const joiner = b.joiner.get();
  // The joiner consumes line events and makes the joined ones: the memory
  // bound counts the lines as released and the joined events as held.
  auto joined = [&](auto&& join) {
    const size_t before = pending.size();
    int64_t delta = join();
    for (size_t i = before; i < pending.size(); ++i) {
      delta -= static_cast<int64_t>(HeldBytes(pending[i]->text().size()));
    }
    if (delta != 0) releasedBytes_.fetch_add(delta, std::memory_order_relaxed);
  };
  auto take_events = [&](size_t n) {
    if (pending.empty()) pending_since = Clock::now();
    cwlogs::EventPtr e;
    if (joiner == nullptr) {
      for (size_t i = 0; i < n && b.queue.TryPop(&e); ++i) pending.push_back(std::move(e));
    } else {
      joined([&] {
        int64_t lines = 0;
        for (size_t i = 0; i < n && b.queue.TryPop(&e); ++i) {
          lines += static_cast<int64_t>(HeldBytes(e->text().size()));
          joiner->Add(std::move(e), &pending);
        }
        return lines;
      });
    }
  };
  // A flush frees each batch's events once the batch is done; what an
  // exception left behind is retried (or dumped) without the holes.
  auto drop_done = [&] {
    if (std::erase(pending, nullptr) == 0) return;
    sized = 0;  // the sizes are counted again
    pending_bytes = 0;
  };
  // The final flush, on this thread (the flusher is idle by then).
  auto call_flush = [&] {
    FlushHook hook;
    {
      std::lock_guard<std::mutex> lock(b.mu);
      hook = b.flush_hook;
    }
    drop_done();
    if (hook) {
      hook(pending, debug);
    } else if (uploaders_) {
      dispatch(&pending);
    } else {
      flushReleasing(pending, debug);
    }
  };
  // A hand-over, which never waits for an upload: of the whole pending
  // list, or with `full_only` of its full batches alone (FullBatches).
  // kBusy: the flusher is still at work, and `pending` is kept.
  enum class HandOver { kNothing, kBusy, kTaken };
  auto hand_over = [&](bool full_only) -> HandOver {
    if (uploaders_) {
      if (pending.empty()) return HandOver::kNothing;
      if (!full_only) {
        call_flush();
        pending.clear();
        resized();
        return HandOver::kTaken;
      }
      drop_done();
      const auto cut = pending.begin() + static_cast<ptrdiff_t>(FullBatches(pending, envelope_));
      if (cut == pending.begin()) return HandOver::kNothing;
      std::vector<cwlogs::EventPtr> head(std::make_move_iterator(pending.begin()),
                                         std::make_move_iterator(cut));
      pending.erase(pending.begin(), cut);
      resized();
      try {
        dispatch(&head);
      } catch (...) {
        // What was not queued goes back in front, in order.
        std::erase(head, nullptr);
        pending.insert(pending.begin(), std::make_move_iterator(head.begin()),
                       std::make_move_iterator(head.end()));
        throw;
      }
      return HandOver::kTaken;
    }
    {
      std::lock_guard<std::mutex> lock(b.flush_mu);
      if (b.flush_busy) return HandOver::kBusy;
      if (pending.empty() && b.flushing.empty()) return HandOver::kNothing;
      drop_done();
      const size_t count = full_only ? FullBatches(pending, envelope_) : pending.size();
      if (count == 0 && b.flushing.empty()) return HandOver::kNothing;
      if (b.flushing.empty() && count == pending.size()) {
        b.flushing.swap(pending);
      } else {  // what a failed flush kept goes first
        const auto cut = pending.begin() + static_cast<ptrdiff_t>(count);
        b.flushing.insert(b.flushing.end(), std::make_move_iterator(pending.begin()),
                          std::make_move_iterator(cut));
        pending.erase(pending.begin(), cut);
      }
      b.flush_busy = true;
    }
    resized();
    b.flush_cv.notify_all();
    return HandOver::kTaken;
  };
  // A full batch goes as soon as the pending list holds one.
  auto hand_over_full = [&] {
    if (holds_full() && hand_over(true) == HandOver::kTaken) idle_ticks = 0;
  };
  // Waits for the flusher to finish its list, then takes back what a failed
  // flush kept, ahead of `pending`.
  auto flusher_done = [&] {
    if (uploaders_) return;
    std::unique_lock<std::mutex> lock(b.flush_mu);
    b.flush_cv.wait(lock, [&] { return !b.flush_busy; });
    if (b.flushing.empty()) return;
    b.flushing.insert(b.flushing.end(), std::make_move_iterator(pending.begin()),
                      std::make_move_iterator(pending.end()));
    pending.swap(b.flushing);
    b.flushing.clear();
  };
  auto end_flusher = [&] {
    if (!b.flusher.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(b.flush_mu);
      b.flush_ending = true;
    }
    b.flush_cv.notify_all();
    b.flusher.join();
  };
  // Runs one cycle; an unexpected failure ends the cycle only. A failed
  // tick skips the clearing of `pending`, so the next tick retries it.
  auto guarded = [&](auto&& cycle) {
    try {
      cycle();
    } catch (const std::exception& e) {
      WritePanic(e.what());
    } catch (...) {
      WritePanic("unknown exception");
    }
  };

  enum Source { kQueue, kTick, kStop };
  for (;;) {
    poll_tick();
    const bool queue_ready = !b.queue.Empty();
    const bool stop_ready = b.stop_requested.load(std::memory_order_acquire);
    if (!queue_ready && !tick_ready && !stop_ready) {
      b.queue.Park(next_due, [&] { return b.stop_requested.load(std::memory_order_acquire); });
      // What arrived while parked counts as taken on arrival (see the top
      // of this file). Bounded by what is there now, so a fast writer
      // cannot keep the loop here.
      guarded([&] {
        take_events(b.queue.SizeApprox());
        hand_over_full();
      });
      continue;
    }

    Source ready[3];
    int n = 0;
    if (queue_ready) ready[n++] = kQueue;
    if (tick_ready) ready[n++] = kTick;
    if (stop_ready) ready[n++] = kStop;
    const Source source =
        n == 1 ? ready[0] : ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];

    switch (source) {
      case kQueue:
        guarded([&] {
          take_events(n == 1 ? kQueueRun : 1);
          hand_over_full();
        });
        break;
      case kTick:
        tick_ready = false;
        guarded([&] {
          // Spare event blocks that went unused for a whole trim period
          // are what a burst left over; trimming more often would give
          // back blocks that the next ticks map again.
          if (const Clock::time_point now = Clock::now(); now >= next_trim) {
            cwlogs::EventArena::TrimSpares();
            next_trim = now + kTrimPeriod;
          }
          // What the joiner or the report adds to an empty list below is
          // taken now, for the linger.
          if (pending.empty()) pending_since = Clock::now();
          if (joiner != nullptr) {
            take_events(b.queue.SizeApprox());
            joined([&] {
              joiner->Tick(WallClockMillis(), &pending);
              return int64_t{0};
            });
          }
          if (reports_) {
            metrics_.QueueDepth(b.queue.SizeApprox() + pending.size() + queuedForUpload());
            // A report covers the time since the last one; should a tick
            // come late (a slow machine), the ends of intervals it passed
            // make one report.
            if (const Clock::time_point now = Clock::now(); now >= next_report) {
              addReport(&pending);
              next_report = start + ((now - start) / reportInterval_ + 1) * reportInterval_;
            }
          }
          // While the account throttles, a list without a full batch
          // waits for more events, up to the linger.
          if (const Clock::duration linger = pacer_->Linger();
              linger > RateControl::kBaseLinger && !pending.empty() &&
              Clock::now() - pending_since < linger) {
            hand_over_full();
            return;
          }
          const size_t flushed = pending.size();
          switch (hand_over(false)) {
            case HandOver::kNothing:
              // Intervals without a line: the buffers sized for the last
              // burst are given back. The flusher is idle, and stays so
              // until this thread hands it a list.
              if (++idle_ticks == kIdleTicksBeforeRelease && !uploaders_) Service->ReleaseMemory();
              return;
            case HandOver::kBusy:
              return;
            case HandOver::kTaken:
              break;
          }
          idle_ticks = 0;
          // Room for about as many events as a tick brings lately, not for
          // the largest burst ever.
          if (pending.capacity() > 2 * flushed + kPendingKeep) {
            pending.shrink_to_fit();
            pending.reserve(flushed);
          }
        });
        break;
      case kStop: {
        // The writer has stopped: whatever the queue holds now is all, and
        // the open multi-line event is complete.
        guarded([&] {
          take_events(b.queue.capacity());
          if (joiner != nullptr) {
            joined([&] {
              joiner->Finish(&pending);
              return int64_t{0};
            });
          }
          // The last, partial interval, before the drain: its counts are
          // lost only if the final upload itself fails.
          if (reports_) addReport(&pending);
        });
        // The list the flusher holds goes out before the rest.
        guarded([&] { flusher_done(); });
        // The closer must get its answer even when the final flush fails,
        // and the events it held must not vanish without a trace: those of
        // the batches not done yet are dumped as a failed batch (the one
        // that failed may have been delivered all the same and then appear
        // twice; none is reported delivered that was not).
        try {
          call_flush();
        } catch (const std::exception& e) {
          WritePanic(e.what());
          guarded([&] {
            drop_done();
            failBatch(pending);
          });
        } catch (...) {
          WritePanic("unknown exception");
          guarded([&] {
            drop_done();
            failBatch(pending);
          });
        }
        pending.clear();
        // The batches in flight, and those queued behind them, are done.
        guarded([&] {
          end_flusher();
          endUploaders();
        });
        {
          std::lock_guard<std::mutex> lock(b.mu);
          b.finished = true;
        }
        b.cv.notify_all();
        return;
      }
    }
  }
}

void Logger::flushLoop(const bool* debug) {
  Batching& b = *batching_;
  if (createAtStart_) createAtStart(Service.get(), debug);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(b.flush_mu);
      b.flush_cv.wait(lock, [&] { return b.flush_busy || b.flush_ending; });
      if (!b.flush_busy) return;
    }
    FlushHook hook;
    {
      std::lock_guard<std::mutex> lock(b.mu);
      hook = b.flush_hook;
    }
    // An unexpected failure ends this flush only: the events of the batches
    // not done yet are kept for the next tick.
    try {
      if (hook) {
        hook(b.flushing, debug);
        releasedBytes_.fetch_add(Free(b.flushing), std::memory_order_relaxed);
      } else {
        flushReleasing(b.flushing, debug);
      }
      b.flushing.clear();
    } catch (const std::exception& e) {
      WritePanic(e.what());
      std::erase(b.flushing, nullptr);
    } catch (...) {
      WritePanic("unknown exception");
      std::erase(b.flushing, nullptr);
    }
    {
      std::lock_guard<std::mutex> lock(b.flush_mu);
      b.flush_busy = false;
    }
    b.flush_cv.notify_all();
  }
}

void Logger::addReport(std::vector<cwlogs::EventPtr>* pending) {
  if (!reports_) return;
  const int64_t now = WallClockMillis();
  MetricCounts counts = metrics_.TakeInterval();
  counts.rate_limit = pacer_->Rate();
  const std::string text = reports_->Write(counts, now);
  cwlogs::MessageForm form;
  form.kind = cwlogs::MessageForm::kMetrics;
  form.own = 7;  // it carries the envelope's three members itself
  form.agent_report = true;
  pending->push_back(cwlogs::InputLogEvent::Make(text, now, nullptr, form));
  // The memory bound counts what the reading thread queued; this event,
  // freed like the others, must not lower what they count for.
  releasedBytes_.fetch_sub(static_cast<int64_t>(HeldBytes(text.size())), std::memory_order_relaxed);
}

}  // namespace logger
