// The pipeline's front half: lines to events (on the reading thread) and the
// batching loop (on its own thread).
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
//  - After that, and after every flush (which may take long while events
//    and ticks pile up), the sources that are ready compete by random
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
// Ticks lie on a grid: the first one interval after the start, then every
// interval. At most one tick waits to be served; ticks that fall due while
// one waits, or while a flush runs, are lost.
#include <time.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/json_escape.hpp"
#include "base/stderr.hpp"
#include "cwlogs/client.hpp"
#include "logger/event_queue.hpp"
#include "logger/logger.hpp"
#include "logger/uploaders.hpp"

namespace logger {

namespace {

// The longest unterminated line the splitter holds between writes; a longer
// one goes out in pieces of at most this size.
constexpr int64_t kMaxLineTail = 32768;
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
// Tags the envelope in the debug line.
constexpr std::string_view kDebugTag = "J: ";
// The readable-form buffer kept between refused lines: a few ordinary lines.
constexpr size_t kReadableKeep = 16384;

int64_t WallClockMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return ns / 1000000;  // truncates toward zero, also before 1970
}

void WritePanic(std::string_view what) {
  std::string line = "panic: ";
  line.append(what);
  line.push_back('\n');
  base::WriteStderr(line);
}

}  // namespace

struct Logger::Batching {
  Batching(const std::string& instance, const std::string& image, const std::string& level,
           const bool* debug_switch, std::shared_ptr<const StartPattern> multiline_start,
           bool embed_json)
      : debug(debug_switch),
        envelope({{"instance", instance}, {"image", image}, {"level", level}}, "message",
                 embed_json),
        joiner(multiline_start
                   ? std::make_unique<LineJoiner>(std::move(multiline_start), &envelope, debug)
                   : nullptr) {
    scratch.reserve(kDebugTag.size() + envelope.head().size() + 4096);
  }

  // The splitter's token function; runs on the reading thread under the
  // splitter's lock. The event holds the line alone: the envelope is
  // written where a message is needed (request body, dump, J: line). At
  // most one allocation per line (the event, mostly a share of an arena
  // block), no lock, no system call unless *debug or the queue is full.
  // Never fails: a full queue, or the memory bound, sends the line to
  // standard error. `piece`: the line is a piece of a longer one
  // (ScannerWriter::InCutLine).
  base::Error lineToEvent(std::string_view line, bool piece) {
    // The wall clock as read, even when it stepped back since the last
    // line: each batch is sorted by time before it goes, so a step back
    // costs nothing, and a jump ahead that is then corrected marks only the
    // lines read during the jump.
    const int64_t now = clock();
    // Whether a JSON line is embedded is decided here, once, and kept in
    // the event: the J: line and a full queue's readable form, both on
    // this thread, show the event as sent, so they need the verdict here
    // anyway, and the event stays immutable. The check allocates nothing
    // and takes no lock; a line not starting with "{" costs one byte test,
    // a JSON line one pass over its bytes. Joined events are judged again
    // on their joined text, on the batching thread (LineJoiner).
    const cwlogs::MessageForm form =
        piece ? cwlogs::MessageForm{cwlogs::MessageForm::kPiece} : envelope.FormOf(line);
    const size_t charge = HeldBytes(line.size());
    // Over the memory bound the line takes the full queue's way out; its
    // event is not carved from the arena, whose blocks it would pin.
    const bool over =
        max_bytes != 0 &&
        bytes_in - static_cast<uint64_t>(released->load(std::memory_order_relaxed)) + charge >
            max_bytes;
    cwlogs::EventPtr event = cwlogs::InputLogEvent::Make(line, now, over ? nullptr : &arena, form);
    // With a joiner the J: line shows the joined event, once it is complete.
    if (*debug && !joiner) [[unlikely]] {
      scratch.assign(kDebugTag);
      cwlogs::AppendMessage(&scratch, &envelope, *event);
      base::DebugLine(scratch);
    }
    if (over) [[unlikely]] {
      toStderr(*event);
      return {};
    }
    if (queue.TryPush(&event)) {
      bytes_in += charge;
      if (episode_lines != 0) [[unlikely]]
        endEpisode();
      return {};
    }
    toStderr(*event);
    return {};
  }

  // A line the full queue refused: its readable form goes to standard error
  // in one write, so it never tears, and the event is dropped. The episode's
  // first line announces it. The buffer is reused from line to line.
  [[gnu::noinline]] void toStderr(const cwlogs::InputLogEvent& event) {
    if (episode_lines == 0) notify("stream backed up: lines go to stderr until the queue has room");
    ++episode_lines;
    ++lines_to_stderr;
    readable.clear();
    cwlogs::AppendReadable(&readable, &envelope, event);
    readable.push_back('\n');
    base::WriteStderr(readable);
    // A very long line's buffer is not kept for the rest of the run.
    if (readable.capacity() > kReadableKeep) readable = std::string();
  }

  // Counts the episode in progress; the line that ended it is queued (or the
  // input has ended). N counts this episode's lines only.
  void endEpisode() {
    notify("stream caught up: " + std::to_string(episode_lines) + " lines went to stderr");
    episode_lines = 0;
  }

  void notify(std::string_view message) {
    if (notice) {
      notice(message);
      return;
    }
    std::string line(message);
    line.push_back('\n');
    base::WriteStderr(line);
  }

  const bool* const debug;
  const cwlogs::Envelope envelope;  // LogMessage around each line
  // Multi-line events; null without a start pattern. Batching thread only,
  // but its presence is read by both.
  const std::unique_ptr<LineJoiner> joiner;
  std::string scratch;       // the current line's "J: " and envelope; reused
  cwlogs::EventArena arena;  // reading thread only; its events outlive it safely
  EventQueue queue;
  // The wall clock in milliseconds (a seam for tests); reading thread only.
  int64_t (*clock)() = WallClockMillis;

  // The memory bound (0: none). The bytes of the events queued since the
  // start (reading thread only), less those released since (whoever frees
  // or joins events counts them there), is what the queue and the
  // batching side hold; the reading thread reads the release count once
  // per line, without a lock.
  size_t max_bytes = 0;
  uint64_t bytes_in = 0;
  const std::atomic<int64_t>* released = nullptr;

  // Overflow, reading thread only.
  Notice notice;                 // where the episode diagnostics go; empty: stderr
  uint64_t episode_lines = 0;    // lines of the episode in progress; 0: none
  uint64_t lines_to_stderr = 0;  // since the start
  std::string readable;          // the refused line's readable form; reused

  // The close handshake. `stop_requested` is also read lock-free at cycle
  // boundaries; the rest is guarded by `mu`.
  std::atomic<bool> stop_requested{false};
  std::mutex mu;
  std::condition_variable cv;
  bool stop_taken = false;
  bool finished = false;
  FlushHook flush_hook;

  bool close_called = false;  // closer's thread only
  std::thread thread;
};

Logger::Logger() = default;

Logger::~Logger() {
  if (batching_ && batching_->thread.joinable()) Close();
}

WriteResult Logger::Write(std::string_view data) { return sw->Write(data); }

base::Error Logger::CloseWriter() { return sw->Close(); }

void Logger::SetNotice(Notice notice) { batching_->notice = std::move(notice); }

uint64_t Logger::LinesToStderr() const { return batching_->lines_to_stderr; }

base::Error Logger::Close() {
  Batching& b = *batching_;
  if (!b.close_called) BeginClose();
  if (!b.thread.joinable()) return {};
  {
    std::unique_lock<std::mutex> lock(b.mu);
    b.cv.wait(lock, [&] { return b.finished; });  // everything was flushed
  }
  b.thread.join();
  return {};
}

void Logger::BeginClose() {
  Batching& b = *batching_;
  if (b.close_called) return;
  b.close_called = true;
  if (stopTimeout_) {
    StopBy(std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(*stopTimeout_));
  }
  // The input has ended during an episode: it is counted before the drain,
  // which may take long.
  if (b.episode_lines != 0) b.endEpisode();
  b.stop_requested.store(true, std::memory_order_release);
  b.queue.Wake();
  std::unique_lock<std::mutex> lock(b.mu);
  b.cv.wait(lock, [&] { return b.stop_taken; });  // a cycle took the request
}

bool Logger::WaitClosed(std::chrono::nanoseconds timeout) {
  Batching& b = *batching_;
  std::unique_lock<std::mutex> lock(b.mu);
  return b.cv.wait_for(lock, timeout, [&] { return b.finished; });
}

void Logger::StopBy(std::chrono::steady_clock::time_point deadline) {
  stop_->SetNoLaterThan(deadline);
}

void Logger::setLineClock(int64_t (*clock)()) { batching_->clock = clock; }

void Logger::setFlushHook(FlushHook hook) {
  std::lock_guard<std::mutex> lock(batching_->mu);
  batching_->flush_hook = std::move(hook);
}

void Logger::batchLoop(std::chrono::nanoseconds interval, const bool* debug) {
  using Clock = std::chrono::steady_clock;
  Batching& b = *batching_;
  const Clock::time_point start = Clock::now();
  Clock::time_point next_due = start + interval;
  Clock::time_point next_trim = start + kTrimPeriod;
  int idle_ticks = 0;  // ticks in a row with nothing pending
  bool tick_ready = false;
  std::vector<cwlogs::EventPtr> pending;
  std::minstd_rand rng(std::random_device{}());

  auto poll_tick = [&] {
    const Clock::time_point now = Clock::now();
    if (now < next_due) return;
    tick_ready = true;
    next_due = start + ((now - start) / interval + 1) * interval;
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
  auto drop_done = [&] { std::erase(pending, nullptr); };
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
      guarded([&] { take_events(b.queue.SizeApprox()); });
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
        guarded([&] { take_events(n == 1 ? kQueueRun : 1); });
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
          if (joiner != nullptr) {
            take_events(b.queue.SizeApprox());
            joined([&] {
              joiner->Tick(WallClockMillis(), &pending);
              return int64_t{0};
            });
          }
          if (pending.empty()) {
            // Intervals without a line: the buffers sized for the last
            // burst are given back.
            if (++idle_ticks == kIdleTicksBeforeRelease && !uploaders_) Service->ReleaseMemory();
            return;
          }
          idle_ticks = 0;
          call_flush();
          const size_t flushed = pending.size();
          pending.clear();
          // Room for about as many events as a tick brings lately, not for
          // the largest burst ever.
          if (pending.capacity() > 2 * flushed + kPendingKeep) {
            pending.shrink_to_fit();
            pending.reserve(flushed);
          }
        });
        break;
      case kStop: {
        {
          std::lock_guard<std::mutex> lock(b.mu);
          b.stop_taken = true;
        }
        b.cv.notify_all();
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
        });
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
        guarded([&] { endUploaders(); });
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

base::Error NewLogger(std::unique_ptr<cwlogs::Client> client, std::string group, std::string stream,
                      std::string level, std::chrono::nanoseconds interval, std::string image,
                      std::string instance, const bool* debug, const Options& options,
                      std::unique_ptr<Logger>* out) {
  return Logger::Make(std::move(client), std::make_shared<base::StopDeadline>(), nullptr,
                      std::move(group), std::move(stream), std::move(level), interval,
                      std::move(image), std::move(instance), debug, options, out);
}

base::Error NewLogger(const std::function<std::unique_ptr<cwlogs::Client>()>& make_client,
                      std::string group, std::string stream, std::string level,
                      std::chrono::nanoseconds interval, std::string image, std::string instance,
                      const bool* debug, const Options& options, std::unique_ptr<Logger>* out) {
  return Logger::Make(make_client(), std::make_shared<base::StopDeadline>(), nullptr,
                      std::move(group), std::move(stream), std::move(level), interval,
                      std::move(image), std::move(instance), debug, options, out, make_client);
}

base::Error Logger::Make(std::unique_ptr<cwlogs::Client> client,
                         std::shared_ptr<base::StopDeadline> stop,
                         std::shared_ptr<RateLimiter> pacer, std::string group, std::string stream,
                         std::string level, std::chrono::nanoseconds interval, std::string image,
                         std::string instance, const bool* debug, const Options& options,
                         std::unique_ptr<Logger>* out,
                         const std::function<std::unique_ptr<cwlogs::Client>()>& make_client) {
  // The constructor is private; NewLogger is the only way to build one.
  std::unique_ptr<Logger> l(new Logger());
  l->Service = std::move(client);
  l->stop_ = std::move(stop);
  l->pacer_ = std::move(pacer);
  l->trierClock_ = RealTrierClock(l->stop_.get());
  l->group = std::move(group);
  l->stream = std::move(stream);
  if (!l->pacer_)
    l->pacer_ = std::make_shared<RateLimiter>(options.batches_per_second, std::chrono::seconds(1),
                                              l->stop_.get());
  l->stopTimeout_ = options.stop_timeout;
  l->groupSettings_ = options.group;
  l->batching_ =
      std::make_unique<Logger::Batching>(instance, image, level, debug, options.multiline_start,
                                         options.json_lines == Options::JsonLines::kEmbed);
  l->envelope_ = &l->batching_->envelope;
  l->batching_->max_bytes = options.max_buffer_bytes;
  l->batching_->released = &l->releasedBytes_;
  Logger* self = l.get();
  if (make_client && options.concurrent_uploads > 1) {
    l->startUploaders(options.concurrent_uploads, make_client, debug);
  }
  l->batching_->thread = std::thread([self, interval, debug] { self->batchLoop(interval, debug); });
  Logger::Batching* b = l->batching_.get();
  l->sw = std::make_unique<ScannerWriter>(
      splitLines,
      [b, self](std::string_view line) { return b->lineToEvent(line, self->sw->InCutLine()); },
      kMaxLineTail, cutLongLine);
  *out = std::move(l);
  return {};
}

base::Error NewLogger(std::unique_ptr<cwlogs::Client> client, std::string group, std::string stream,
                      std::string level, std::chrono::nanoseconds interval, std::string image,
                      std::string instance, const bool* debug, std::unique_ptr<Logger>* out) {
  return NewLogger(std::move(client), std::move(group), std::move(stream), std::move(level),
                   interval, std::move(image), std::move(instance), debug, Options{}, out);
}

base::Error NewLogger(const cwlogs::Config& config, const std::string& endpoint, std::string group,
                      std::string stream, std::string level, std::chrono::nanoseconds interval,
                      std::string image, std::string instance, const bool* debug,
                      const Options& options, std::unique_ptr<Logger>* out) {
  // The client's waits and requests end at the logger's stop deadline too,
  // and its own resends of a batch take their slots of the rate.
  cwlogs::Config with_stop = config;
  auto stop = std::make_shared<base::StopDeadline>();
  with_stop.stop = stop;
  auto pacer = std::make_shared<RateLimiter>(options.batches_per_second, std::chrono::seconds(1),
                                             stop.get());
  cwlogs::RetryHooks hooks;
  hooks.resend = [pacer](std::string_view operation) {
    return operation != "PutLogEvents" || pacer->Take();
  };
  auto make_client = [with_stop, endpoint, hooks] {
    return cwlogs::NewClient(with_stop, endpoint, hooks);
  };
  return Logger::Make(make_client(), std::move(stop), std::move(pacer), std::move(group),
                      std::move(stream), std::move(level), interval, std::move(image),
                      std::move(instance), debug, options, out, make_client);
}

}  // namespace logger
