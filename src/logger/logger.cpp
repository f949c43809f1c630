// The pipeline's front half: lines to events (on the reading thread), the
// close handshake, and the making of a Logger. The batching loop is in
// batch_loop.cpp, the uploads in upload.cpp and uploaders.cpp.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/json_escape.hpp"
#include "base/stderr.hpp"
#include "cwlogs/client.hpp"
#include "logger/batching.hpp"
#include "logger/event_queue.hpp"
#include "logger/logger.hpp"
#include "logger/uploaders.hpp"

namespace logger {

// Defined here, where the full types of Batching and Uploaders are included: the unique_ptr
// members need them to destroy what they hold.
Logger::Logger() = default;

// A Logger dropped without Close still drains and joins, because destroying a joinable std::thread
// ends the process. batching_ is null only if Make stopped before creating it.
Logger::~Logger() {
  if (batching_ && batching_->thread.joinable()) Close();
}

WriteResult Logger::Write(std::string_view data) { return sw->Write(data); }

base::Error Logger::CloseWriter() { return sw->Close(); }

void Logger::SetNotice(Notice notice) { batching_->notice = std::move(notice); }

uint64_t Logger::LinesToStderr() const { return metrics_.Totals().lines_to_stderr; }

base::Error Logger::Close() {
  Batching& b = *batching_;
  if (!b.close_called) BeginClose();
  if (!b.thread.joinable()) return {};
  {
    // The lock's scope ends before the join: holding b.mu across it would deadlock if the thread
    // still needed the mutex on its way out.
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
  // The batching thread takes the request when its cycle ends, which may
  // be after a long upload: the caller does not wait for that, so that it
  // can still bring the deadline nearer meanwhile (StopBy).
  b.stop_requested.store(true, std::memory_order_release);
  b.queue.Wake();
}

// Only looks at the finished flag and leaves the thread joinable. A zero timeout makes it a poll.
bool Logger::WaitClosed(std::chrono::nanoseconds timeout) {
  Batching& b = *batching_;
  std::unique_lock<std::mutex> lock(b.mu);
  return b.cv.wait_for(lock, timeout, [&] { return b.finished; });
}

void Logger::StopBy(std::chrono::steady_clock::time_point deadline) {
  stop_->SetNoLaterThan(deadline);
}

void Logger::setLineClock(int64_t (*clock)()) { batching_->clock = clock; }

// Takes the lock because the batching thread is already running by the time a Logger can be handed
// a hook.
void Logger::setFlushHook(FlushHook hook) {
  std::lock_guard<std::mutex> lock(batching_->mu);
  batching_->flush_hook = std::move(hook);
}

// The ready client knows nothing of the StopDeadline made here, which bounds only the Logger's own
// waits. Without a make_client, concurrent_uploads has no effect.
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
  l->entity_ = options.entity;
  l->createAtStart_ = options.create_stream_at_start;
  if (l->createAtStart_) l->missing_ = Missing::kStream;
  l->batching_ =
      std::make_unique<Logger::Batching>(instance, image, level, debug, options, &l->metrics_);
  l->envelope_ = l->batching_->env;
  l->batching_->released = &l->releasedBytes_;
  if (options.metrics_interval.count() > 0) {
    l->reportInterval_ = options.metrics_interval;
    l->reports_ = std::make_unique<const ReportWriter>(
        ReportIdentity{instance, image, level, l->group, l->stream, options.metrics_namespace,
                       options.entity.has_value()});
  }
  Logger* self = l.get();
  if (make_client && options.concurrent_uploads > 1) {
    // Idle as long as the batching thread's ticks wait before its own
    // client gives its buffers back.
    l->startUploaders(options.concurrent_uploads, make_client, debug,
                      kIdleIntervalsBeforeRelease * interval);
  } else {
    l->batching_->flusher = std::thread([self, debug] { self->flushLoop(debug); });
  }
  l->batching_->thread = std::thread([self, interval, debug] { self->batchLoop(interval, debug); });
  Logger::Batching* b = l->batching_.get();
  // Every line goes in pieces of at most kMaxLineTail bytes whose messages
  // fit in an event as sent, whatever their bytes escape to: the string
  // form bounds the others (an embedded object is never larger).
  // Without an envelope the message is the line as it is: nothing to
  // escape, no frame, so the splitter's piece size alone bounds it.
  const size_t frame = b->env ? b->envelope.longest_head() + b->envelope.tail().size() : 0;
  const size_t budget = !b->env                            ? SIZE_MAX
                        : cwlogs::kMaxEventMessage > frame ? cwlogs::kMaxEventMessage - frame
                                                           : 0;
  b->budget = budget;
  b->fit_always = AlwaysWhole(SIZE_MAX, budget);
  l->sw = std::make_unique<ScannerWriter>(
      splitLines,
      [b, self](std::string_view line) {
        return b->lineToEvent(line, self->sw->InCutLine(), self->sw->CallNumber());
      },
      kMaxLineTail,
      [budget](std::string_view data, size_t limit) { return cutLineToFit(data, limit, budget); },
      AlwaysWhole(static_cast<size_t>(kMaxLineTail), budget));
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
  // The client's waits and requests (and its credential lookups, which
  // share the configuration's deadline) end at the logger's stop deadline
  // too, and its own resends of a batch take their slots of the rate.
  cwlogs::Config with_stop = config;
  if (!with_stop.stop) with_stop.stop = std::make_shared<base::StopDeadline>();
  with_stop.compression = options.compression;
  std::shared_ptr<base::StopDeadline> stop = with_stop.stop;
  auto pacer = std::make_shared<RateLimiter>(options.batches_per_second, std::chrono::seconds(1),
                                             stop.get());
  cwlogs::RetryHooks hooks;
  // A throttled send lowers the rate before its resend takes its slot.
  hooks.resend = [pacer](std::string_view operation, bool throttled) {
    if (operation != "PutLogEvents") return true;
    if (throttled) pacer->Throttled();
    return pacer->Take();
  };
  auto make_client = [with_stop, endpoint, hooks] {
    return cwlogs::NewClient(with_stop, endpoint, hooks);
  };
  return Logger::Make(make_client(), std::move(stop), std::move(pacer), std::move(group),
                      std::move(stream), std::move(level), interval, std::move(image),
                      std::move(instance), debug, options, out, make_client);
}

}  // namespace logger
