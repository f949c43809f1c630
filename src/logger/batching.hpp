// Inside the Logger: the state of the line path and of the batching loop,
// and what both need. Seen only by the Logger's own files.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_escape.hpp"
#include "base/stderr.hpp"
#include "cwlogs/api.hpp"
#include "cwlogs/json_line.hpp"
#include "logger/event_queue.hpp"
#include "logger/line_joiner.hpp"
#include "logger/line_level.hpp"
#include "logger/line_time.hpp"
#include "logger/logger.hpp"

namespace logger {

// The longest unterminated line the splitter holds between writes, and the
// longest line it delivers: a longer one goes out in pieces of at most this
// size, also when its line feed is in the same write.
inline constexpr int64_t kMaxLineTail = 32768;
// Tags the envelope in the debug line.
inline constexpr std::string_view kDebugTag = "J: ";
// The readable-form buffer kept between refused lines: a few ordinary lines.
inline constexpr size_t kReadableKeep = 16384;

// The wall clock in milliseconds since the epoch.
inline int64_t WallClockMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return ns / 1000000;  // truncates toward zero, also before 1970
}

// The top-level members of a JSON line that give its time, then its level,
// each in the order of preference.
inline constexpr std::string_view kFromLineNames[] = {
    "time", "timestamp", "@timestamp", "ts", "level", "severity", "lvl", "log.level", "levelname"};
inline constexpr size_t kTimeNames = 4;
inline constexpr size_t kFromLineNameCount = std::size(kFromLineNames);
static_assert(kFromLineNameCount <= cwlogs::kMaxValueNames);

struct Logger::Batching {
  Batching(const std::string& instance, const std::string& image, const std::string& level,
           const bool* debug_switch, const Options& options, Metrics* counts)
      : debug(debug_switch),
        envelope({{"instance", instance}, {"image", image}, {"level", level}}, "message",
                 options.json_lines == Options::JsonLines::kEmbed, ReadsLevel(options)),
        env(options.envelope == Options::EnvelopeKind::kNone ? nullptr : &envelope),
        filter(options.keep_pattern || options.drop_pattern
                   ? std::make_unique<const LineFilter>(options.keep_pattern, options.drop_pattern)
                   : nullptr),
        joiner(options.multiline_start ? std::make_unique<LineJoiner>(
                                             options.multiline_start, env, debug, kMaxJoinedMessage,
                                             kJoinQuietMillis, filter.get(), counts)
                                       : nullptr),
        line_filter(joiner ? nullptr : filter.get()),
        masker(MakeMasker(options)),
        queue(QueueCapacity(options.max_buffer_bytes)),
        max_bytes(options.max_buffer_bytes),
        metrics(counts),
        // A multi-line event's lines are joined by their read times; its
        // stamp is read once it is complete (restamp).
        time_from_line(options.timestamp_from_line && !joiner),
        level_from_line(ReadsLevel(options)),
        from_line(time_from_line || level_from_line),
        stamps(options.stamp_zone),
        joined_stamps(options.stamp_zone) {
    scratch.reserve(kDebugTag.size() + envelope.longest_head() + 4096);
    if (options.timestamp_from_line && joiner) {
      joiner->SetRestamp(
          [this](std::string_view text, int64_t read_ms) { return restamp(text, read_ms); });
    }
  }

  // Whether the lines' own levels are read: only into an envelope's
  // "level" member, so not without an envelope (QUARLEN_ENVELOPE=none),
  // where the message is the bare line and there is nothing to change.
  static bool ReadsLevel(const Options& options) {
    return options.level_from_line && options.envelope != Options::EnvelopeKind::kNone;
  }

  // The masker of the options' detectors and pattern, compiled once; null
  // when there are none. The pattern was checked at start.
  static std::unique_ptr<Masker> MakeMasker(const Options& options) {
    if (options.mask_detectors == 0 && options.mask_pattern.empty()) return nullptr;
    std::shared_ptr<const MaskRules> rules;
    if (MaskRules::Compile(options.mask_detectors, options.mask_pattern, &rules)) return nullptr;
    return std::make_unique<Masker>(std::move(rules));
  }

  // The splitter's token function; runs on the reading thread under the
  // splitter's lock. The event holds the line alone: the envelope is
  // written where a message is needed (request body, dump, J: line). At
  // most one allocation per line (the event, mostly a share of an arena
  // block), no lock, no system call unless *debug or the queue is full.
  // Never fails: a full queue, or the memory bound, sends the line to
  // standard error. `piece`: the line is a piece of a longer one
  // (ScannerWriter::InCutLine). `call`: the splitter's call that brought
  // the line (ScannerWriter::CallNumber); the lines of one call are stamped
  // with one reading of the clock, taken at its first line (0: a call of
  // its own).
  base::Error lineToEvent(std::string_view line, bool piece, uint64_t call = 0) {
    // The wall clock as read, even when it stepped back since the last
    // line: each batch is sorted by time before it goes, so a step back
    // costs nothing, and a jump ahead that is then corrected marks only the
    // lines read during the jump. Read once per read of the input rather
    // than per line: a reading costs as much as the rest of a short line's
    // way into the queue.
    if (call == 0 || call != clock_call) {
      clock_call = call;
      clock_ms = clock();
    }
    const int64_t now = clock_ms;
    // Whether a JSON line is embedded is decided here, once, and kept in
    // the event: the J: line and a full queue's readable form, both on
    // this thread, show the event as sent, so they need the verdict here
    // anyway, and the event stays immutable. The check allocates nothing
    // and takes no lock; a line not starting with "{" costs one byte test,
    // a JSON line one pass over its bytes. Joined events are judged again
    // on their joined text, on the batching thread (LineJoiner).
    metrics->LineRead();
    // Masking, then the filter (unless the joiner judges whole events):
    // both cost nothing when unset.
    if (masker) [[unlikely]] {
      bool masked = false;
      line = masker->Mask(line, &masked);
      if (masked) {
        metrics->LineMasked();
        // "****" may outgrow what it replaced; a piece cut to fit its event
        // must fit still (only a very long envelope comes near).
        if (line.size() > fit_always)
          line = line.substr(0, cutLineToFit(line, line.size(), budget));
      }
    }
    if ((line_filter && !line_filter->Ships(line)) || (!env && line.empty())) [[unlikely]] {
      metrics->LinesDropped(1);
      return {};
    }
    int64_t stamp = now;
    // A piece keeps the read time and the stream's level: its line's other
    // pieces carry no stamp to keep them in order.
    const cwlogs::MessageForm form = piece       ? cwlogs::MessageForm{cwlogs::MessageForm::kPiece}
                                     : from_line ? fromLine(line, &stamp)
                                     : env       ? env->FormOf(line)
                                                 : cwlogs::MessageForm{};
    const size_t charge = HeldBytes(line.size());
    // Over the memory bound the line takes the full queue's way out; its
    // event is not carved from the arena, whose blocks it would pin.
    const bool over =
        max_bytes != 0 &&
        bytes_in - static_cast<uint64_t>(released->load(std::memory_order_relaxed)) + charge >
            max_bytes;
    cwlogs::EventPtr event =
        cwlogs::InputLogEvent::Make(line, stamp, over ? nullptr : &arena, form);
    // With a joiner the J: line shows the joined event, once it is complete.
    if (*debug && !joiner) [[unlikely]] {
      scratch.assign(kDebugTag);
      cwlogs::AppendMessage(&scratch, env, *event);
      base::DebugLine(scratch);
    }
    if (over) [[unlikely]] {
      toStderr(*event, Limit::kMemory);
      return {};
    }
    if (queue.TryPush(&event)) {
      bytes_in += charge;
      if (episode_lines != 0) [[unlikely]]
        endEpisode();
      return {};
    }
    toStderr(*event, Limit::kQueue);
    return {};
  }

  // The form of `line`'s event, with the level its line gives, and in
  // `*stamp` (the read time) the time it gives, when the service would take
  // it. A JSON line's members come from the scan that judges its form; a
  // text line's first kLevelWindow bytes after its stamp are read.
  [[gnu::noinline]] cwlogs::MessageForm fromLine(std::string_view line, int64_t* stamp) {
    cwlogs::MessageForm form;
    std::optional<int64_t> found;
    uint8_t level = 0;
    size_t first = 0;
    while (first < line.size() && cwlogs::IsLineBlank(line[first])) ++first;
    bool json_line = false;
    std::string_view values[kFromLineNameCount];
    // Only a text starting with "{" may be a JSON line: the others skip
    // the scan (which would give them kString) and its values.
    if (first < line.size() && line[first] == '{') {
      form = envelope.FormOf(line, kFromLineNames, values, &json_line);
      // Without an envelope the message is the line as it is, whatever
      // its form.
      if (!env) form = cwlogs::MessageForm{};
    }
    if (json_line) {
      for (size_t i = 0; time_from_line && i < kTimeNames; ++i) {
        if (values[i].empty()) continue;
        found = stamps.FromJson(values[i]);
        break;
      }
      for (size_t i = kTimeNames; level_from_line && i < kFromLineNameCount; ++i) {
        if (values[i].empty()) continue;
        level = LevelFromJson(values[i], kFromLineNames[i] == "severity");
        break;
      }
    } else {
      size_t rest = 0;
      if (time_from_line) {
        const TextStamp t = stamps.FromText(line);
        if (t.found) {
          found = t.millis;
          rest = t.end;
        }
      }
      if (level_from_line) level = LevelFromText(line.substr(rest));
    }
    if (found) {
      if (StampInWindow(*found, *stamp)) {
        *stamp = *found;
      } else {
        metrics->StampOutOfWindow();
      }
    }
    if (level != 0) {
      form.level = level;
      metrics->LevelFromLine();
    }
    return form;
  }

  // A multi-line event's timestamp, once it is complete (LineJoiner): the
  // stamp of its JSON text or first line, else its first line's read time.
  // Batching thread.
  int64_t restamp(std::string_view text, int64_t read_ms) {
    std::optional<int64_t> found;
    const std::string_view trimmed = cwlogs::TrimLineBlanks(text);
    if (!trimmed.empty() && trimmed.front() == '{') {
      std::string_view values[kTimeNames];
      if (cwlogs::ScanJsonLine(text, {}, std::span(kFromLineNames, kTimeNames), values).object) {
        for (const std::string_view& v : values) {
          if (v.empty()) continue;
          found = joined_stamps.FromJson(v);
          break;
        }
      }
    } else {
      const TextStamp t = joined_stamps.FromText(text);
      if (t.found) found = t.millis;
    }
    if (!found) return read_ms;
    if (StampInWindow(*found, read_ms)) return *found;
    metrics->StampOutOfWindow();
    return read_ms;
  }

  // The queue's capacity: with a memory bound, more events than the bound
  // can hold (each counts for HeldBytes(0) at least), so that the bound is
  // the one limit; its slots are taken only as events wait.
  static size_t QueueCapacity(size_t max_buffer_bytes) {
    if (max_buffer_bytes == 0) return kEventQueueCapacity;
    return std::max(kEventQueueCapacity, max_buffer_bytes / HeldBytes(0) + 1);
  }

  // Which limit sent a line to standard error: the memory bound, or (with
  // no bound) the queue's capacity.
  enum class Limit { kMemory, kQueue };

  // The episode's announcement, naming the limit that was reached.
  std::string backedUp(Limit limit) const {
    std::string text = "stream backed up: lines go to stderr until ";
    if (limit == Limit::kQueue) {
      return text + "the queue has room (" + std::to_string(queue.capacity()) + " events queued)";
    }
    text += "the memory bound has room (QUARLEN_MAX_BUFFER_MB";
    if (max_bytes % (size_t{1} << 20) == 0) {
      text += "=" + std::to_string(max_bytes >> 20);
    } else {
      text += ": " + std::to_string(max_bytes) + " bytes";
    }
    return text + " reached)";
  }

  // A line the memory bound or the full queue refused: its readable form
  // goes to standard error in one write, so it never tears, and the event
  // is dropped. The episode's first line announces it. The buffer is
  // reused from line to line.
  [[gnu::noinline]] void toStderr(const cwlogs::InputLogEvent& event, Limit limit) {
    if (episode_lines == 0) notify(backedUp(limit));
    ++episode_lines;
    metrics->LineToStderr();
    readable.clear();
    cwlogs::AppendReadable(&readable, env, event);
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
  // The envelope the messages are written in: null without one
  // (QUARLEN_ENVELOPE=none), when each message is its line.
  const cwlogs::Envelope* const env;
  // The keep and drop patterns; null without them.
  const std::unique_ptr<const LineFilter> filter;
  // Multi-line events; null without a start pattern. Batching thread only,
  // but its presence is read by both.
  const std::unique_ptr<LineJoiner> joiner;
  // The filter the reading thread applies: `filter`, unless the joiner
  // judges the joined events instead.
  const LineFilter* const line_filter;
  // Null without detectors or pattern; reading thread only.
  const std::unique_ptr<Masker> masker;
  // The largest message a line may escape to (set by Make), and the longest
  // line that always fits it.
  size_t budget = SIZE_MAX;
  size_t fit_always = SIZE_MAX;
  std::string scratch;       // the current line's "J: " and envelope; reused
  cwlogs::EventArena arena;  // reading thread only; its events outlive it safely
  EventQueue queue;
  // The wall clock in milliseconds (a seam for tests); reading thread only.
  int64_t (*clock)() = WallClockMillis;
  // Its last reading, and the splitter's call it was taken for.
  int64_t clock_ms = 0;
  uint64_t clock_call = 0;

  // The memory bound (0: none). The bytes of the events queued since the
  // start (reading thread only), less those released since (whoever frees
  // or joins events counts them there), is what the queue and the
  // batching side hold; the reading thread reads the release count once
  // per line, without a lock.
  const size_t max_bytes;
  uint64_t bytes_in = 0;
  const std::atomic<int64_t>* released = nullptr;
  // The Logger's counts; the line counters are the reading thread's.
  Metrics* const metrics;

  // What is read from the lines (LineReading); immutable. The stamps of
  // single lines are read on the reading thread, those of multi-line
  // events on the batching thread, each with a reader of its own.
  const bool time_from_line;
  const bool level_from_line;
  const bool from_line;  // either
  StampReader stamps;
  StampReader joined_stamps;

  // Overflow, reading thread only.
  Notice notice;               // where the episode diagnostics go; empty: stderr
  uint64_t episode_lines = 0;  // lines of the episode in progress; 0: none
  std::string readable;        // the refused line's readable form; reused

  // The close handshake. `stop_requested` is also read lock-free at cycle
  // boundaries; the rest is guarded by `mu`.
  std::atomic<bool> stop_requested{false};
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  FlushHook flush_hook;

  bool close_called = false;  // closer's thread only
  std::thread thread;

  // With one upload at a time, the flusher thread uploads the lists the
  // batching thread hands it at its ticks, so that the batching thread goes
  // on taking lines from the queue while a batch is retried, for as long as
  // the memory bound allows. One list at a time, in the order handed over:
  // the stream keeps its order. `flushing` belongs to the flusher while
  // `flush_busy`, else to the batching thread; it is non-empty between two
  // flushes only when a flush failed unexpectedly, and then goes first at
  // the next tick. The rest is guarded by `flush_mu`.
  std::mutex flush_mu;
  std::condition_variable flush_cv;  // a list to upload, the end, or a list done
  std::vector<cwlogs::EventPtr> flushing;
  bool flush_busy = false;
  bool flush_ending = false;
  std::thread flusher;
};

}  // namespace logger
