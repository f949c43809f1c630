// Logger: the pipeline from input bytes to CloudWatch Logs.
//
// Write cuts the input into lines; each line (masked, when detectors are
// set, and unless the keep or drop pattern leaves it out) becomes a
// timestamped event in a queue, sent in a JSON envelope (or bare), without
// ever waiting. A batching thread
// gathers the events and hands them over once per tick to the uploads: a
// flusher thread with one upload at a time, or, with concurrent uploads, a
// fixed set of uploader threads, each with its own connection, all started
// with the Logger. The batching thread never waits for an upload, so it
// goes on gathering while a batch is retried (during an outage, say).
// Close hands the batching thread a stop request and returns when
// everything it held has been delivered or dumped to standard error.
//
// Overflow: the memory bound (Options::max_buffer_bytes) is the one limit
// on what is held; the queue's capacity follows from it. A line that would
// take the events held past the bound (or, with no bound, that finds the
// queue full) is written to standard error in its readable form, one write
// per line, and the line after it is tried again: reading never stops for
// the service, and nothing of the overflow is held in memory. Each run of
// such lines (an episode) is announced when it starts, naming the limit,
// and counted when the next line is queued again, or at Close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stop_deadline.hpp"
#include "cwlogs/api.hpp"
#include "cwlogs/config.hpp"
#include "logger/line_filter.hpp"
#include "logger/line_joiner.hpp"
#include "logger/line_time.hpp"
#include "logger/masker.hpp"
#include "logger/metrics.hpp"
#include "logger/rate_limiter.hpp"
#include "logger/scanner_writer.hpp"
#include "logger/trier.hpp"

namespace logger {

// Settings for a log group that the agent creates itself (after
// "ResourceNotFoundException"); a group that exists is never changed. Each
// is absent unless the operator set it, and checked at start-up.
struct GroupSettings {
  // Sent with CreateLogGroup.
  std::optional<std::string> log_group_class;
  std::optional<cwlogs::Tags> tags;
  std::optional<std::string> kms_key_id;
  // Set by PutRetentionPolicy once CreateLogGroup has succeeded.
  std::optional<int32_t> retention_days;
};

// What an operator may change about the pipeline. The defaults are the
// agent's behaviour without settings.
struct Options {
  // PutLogEvents attempts per second, retries included, for the whole
  // process: one token bucket of this rate and burst, 1 to 50.
  size_t batches_per_second = 5;
  // Batches in flight at once, each on its own kept-alive connection, 1 to 8.
  size_t concurrent_uploads = 1;
  // The most event bytes (lines, before the envelope, each counted as
  // HeldBytes) that the queue, the batching thread and the uploads hold
  // together; a line that would pass it goes to standard error. 0: no bound
  // at all (tests), but a queue of 65,536 events, which fills only while
  // the batching thread cannot take from it.
  size_t max_buffer_bytes = 0;
  // How long the agent may take to deliver what it holds once its input has
  // ended (or Stop was called); past it, what is left is dumped. Unset: a
  // batch is retried for its full hour.
  std::optional<std::chrono::nanoseconds> stop_timeout;
  // Null: every line is an event. Otherwise lines that do not match
  // continue the event before them (LineJoiner).
  std::shared_ptr<const StartPattern> multiline_start;
  // QUARLEN_JSON_LINES. kString: every line is the envelope's "message"
  // string. kEmbed: a JSON line (cwlogs/json_line.hpp) is the message's
  // object value, or, in EMF, the message itself with the envelope's
  // members added (cwlogs::Envelope).
  enum class JsonLines { kString, kEmbed };
  JsonLines json_lines = JsonLines::kString;
  // QUARLEN_KEEP_PATTERN and QUARLEN_DROP_PATTERN (line_filter.hpp); null:
  // none.
  std::shared_ptr<const StartPattern> keep_pattern;
  std::shared_ptr<const StartPattern> drop_pattern;
  // QUARLEN_MASK (MaskDetector bits) and QUARLEN_MASK_PATTERN (RE2, empty:
  // none), masker.hpp; compiled once by NewLogger.
  uint32_t mask_detectors = 0;
  std::string mask_pattern;
  // QUARLEN_ENVELOPE. kJson: each message is the envelope around the line.
  // kNone: each message is the line itself (after masking); an empty line
  // is dropped, since the service takes no empty message.
  enum class EnvelopeKind { kJson, kNone };
  EnvelopeKind envelope = EnvelopeKind::kJson;
  // How often the agent reports its own metrics (metrics.hpp) as an EMF
  // event in its stream, in whole seconds; zero: never. Intervals run from
  // the start; the last, partial one is reported when the input ends.
  std::chrono::seconds metrics_interval{0};
  // QUARLEN_TIMESTAMP_FROM_LINE=auto: an event's timestamp is the one its
  // line carries (line_time.hpp), when the service would take it; else the
  // read time. `stamp_zone`: how a stamp without a zone is read
  // (QUARLEN_TIMESTAMP_ZONE).
  bool timestamp_from_line = false;
  StampZone stamp_zone = StampZone::kUtc;
  // QUARLEN_LEVEL_FROM_LINE=auto: the envelope's "level" is the line's own
  // (line_level.hpp), when it has one; a multi-line event's first line's.
  bool level_from_line = false;
  std::string metrics_namespace = "QuarlenLogsAgent";
  GroupSettings group;
  // The entity every PutLogEvents carries (QUARLEN_ENTITY); none when unset.
  std::optional<cwlogs::Entity> entity;
  // QUARLEN_COMPRESSION: how the uploads' PutLogEvents bodies go on the wire
  // (cwlogs::Config::compression); the client of a NewLogger made from a
  // configuration takes it from here.
  cwlogs::Compression compression = cwlogs::Compression::kNone;
  // The stream is this replica's own (its name is made per replica), so it
  // is taken to be missing until made: it is created (CreateLogStream, and
  // the group first when that says the group is missing) on the upload
  // side as the Logger starts, and the first PutLogEvents waits for it.
  // Off: a stream is created only once a PutLogEvents finds it missing.
  bool create_stream_at_start = false;
};

// What an event of a `size`-byte line counts for against the memory bound
// (Options::max_buffer_bytes): its record and text as stored, and twice the
// pointer that refers to it, since the list of pending events may hold twice
// the room it uses.
constexpr size_t HeldBytes(size_t size) { return 16 + ((size + 7) & ~size_t{7}) + 16; }

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Where the overflow's two diagnostics go:
  //   "stream backed up: lines go to stderr until the memory bound has room
  //    (QUARLEN_MAX_BUFFER_MB=MB reached)" (one line), or, with no bound,
  //   "stream backed up: lines go to stderr until the queue has room
  //    (65536 events queued)"
  //   "stream caught up: N lines went to stderr"
  // Called on the writing thread, once per episode each, never per line.
  // Unset: each is written to standard error as a bare line.
  using Notice = std::function<void(std::string_view message)>;
  // Set before the first Write, on the writing thread.
  void SetNotice(Notice notice);

  // Feeds input bytes to the line splitter. A line longer than 32,768
  // bytes goes out in pieces of at most that size, however the reads fall
  // (its unterminated part is never held longer either), each valid UTF-8
  // where the input was; a piece is cut earlier where its message would
  // pass the service's largest event as sent (a very long envelope). Each
  // line is stamped with the wall clock as read (batches are sorted by
  // time before they go). A line that finds the queue full, or the memory
  // bound reached, goes to standard error (see the top of this file), which
  // is no failure: the write still succeeds. On success the count is
  // data.size(); on failure 0 with ErrClosedWriter(). May block only on a
  // write to standard error: a full queue's line, or a debug line. Called
  // from one thread.
  WriteResult Write(std::string_view data);

  // Delivers the held unterminated tail, if any, as a last line.
  base::Error CloseWriter();

  // The shutdown handshake. Ends an overflow episode in progress (its
  // "stream caught up" notice comes first), then returns once the batching
  // thread has taken every queued event, uploaded or dumped it, and ended.
  // With a stop timeout (Options), the uploads end by the time it gives,
  // counted from this call, or by an earlier StopBy: what is left then is
  // dumped to standard error as failed batches. Call at most once, after
  // the last Write, on the writing thread. Never fails.
  base::Error Close();

  // Close in two steps, for a caller that has more to watch while the
  // pipeline drains: BeginClose makes the request (Close's first half) and
  // returns at once, without waiting for an upload in progress;
  // WaitClosed returns true once everything was delivered or dumped (then
  // call Close to end the thread), or false when `timeout` passed first.
  void BeginClose();
  bool WaitClosed(std::chrono::nanoseconds timeout);

  // Uploads give up at `deadline` (steady clock), or earlier if an earlier
  // one was given: retries stop, a request in flight is cut off, and every
  // event not delivered by then is dumped when it comes up. Meant for a
  // stopping process; any thread, any time.
  void StopBy(std::chrono::steady_clock::time_point deadline);

  // Lines written to standard error because the queue was full, since the
  // start. The writing thread only.
  uint64_t LinesToStderr() const;

  // What became of the application's lines since the start: read,
  // delivered, to standard error, dumped (metrics.hpp). Complete once Close
  // has returned; any thread.
  MetricCounts Totals() const { return metrics_.Totals(); }

 private:
  friend base::Error NewLogger(std::unique_ptr<cwlogs::Client> client, std::string group,
                               std::string stream, std::string level,
                               std::chrono::nanoseconds interval, std::string image,
                               std::string instance, const bool* debug, const Options& options,
                               std::unique_ptr<Logger>* out);
  friend base::Error NewLogger(const cwlogs::Config& config, const std::string& endpoint,
                               std::string group, std::string stream, std::string level,
                               std::chrono::nanoseconds interval, std::string image,
                               std::string instance, const bool* debug, const Options& options,
                               std::unique_ptr<Logger>* out);
  friend base::Error NewLogger(const std::function<std::unique_ptr<cwlogs::Client>()>& make_client,
                               std::string group, std::string stream, std::string level,
                               std::chrono::nanoseconds interval, std::string image,
                               std::string instance, const bool* debug, const Options& options,
                               std::unique_ptr<Logger>* out);
  friend class LoggerTestPeer;

  Logger();
  // What both NewLoggers do; `stop` is the deadline `client` honours, if
  // any, and `pacer` the rate it paces its resends by (null: a new one).
  // With `make_client`, Options::concurrent_uploads above 1 starts that
  // many uploaders, each with a client of its own.
  static base::Error Make(
      std::unique_ptr<cwlogs::Client> client, std::shared_ptr<base::StopDeadline> stop,
      std::shared_ptr<RateLimiter> pacer, std::string group, std::string stream, std::string level,
      std::chrono::nanoseconds interval, std::string image, std::string instance, const bool* debug,
      const Options& options, std::unique_ptr<Logger>* out,
      const std::function<std::unique_ptr<cwlogs::Client>()>& make_client = nullptr);

  // ---- batching (logger.cpp) ----
  struct Batching;  // event queue, line encoder, close handshake, threads
  // The batching thread's body: gathers queued events, hands them to the
  // uploads at every tick (or keeps them while the last ones are still
  // going out), and on the close request drains, flushes and answers.
  void batchLoop(std::chrono::nanoseconds interval, const bool* debug);
  // The flusher thread's body, with one upload at a time: uploads each
  // list handed over (flushReleasing, or the flush hook), until the
  // batching thread ends it.
  void flushLoop(const bool* debug);
  // Test seam: when set, the hook takes the lists instead of flush, on the
  // thread flush would run on. Set it before the first tick.
  using FlushHook = std::function<void(std::span<const cwlogs::EventPtr>, const bool*)>;
  void setFlushHook(FlushHook hook);
  // Test seam: the wall clock lines are stamped by (milliseconds since the
  // epoch). Set it before the first Write.
  void setLineClock(int64_t (*clock)());

  // ---- uploads (upload.cpp) ----
  // Uploads `events`, in order, in batches of at most 10,000 events and
  // 1,048,576 bytes (each event counted as its message bytes, envelope
  // included, + 26) whose timestamps span less than a day, each attempt
  // paced by pacer_, each batch retried for up to an hour or until the stop
  // deadline. After the first batch
  // that ends, makes at most one pending follow-up call (applyRetention).
  // Returns when each batch was accepted or dumped by failBatch. Events are
  // referred to, never copied. An exception from the client passes through.
  void flush(std::span<const cwlogs::EventPtr> events, const bool* debug);
  // The same for the batching thread's own list: each batch is put in time
  // order (stable) before it goes, and as each batch is accepted or dumped
  // its events are freed (and released from the memory bound), so the
  // storage they held takes the lines that arrive while the later batches
  // go out. Freed entries are
  // left empty; on an exception the ones not yet done are kept.
  void flushReleasing(std::span<cwlogs::EventPtr> events, const bool* debug);
  // Both: `owned` is the list `events` views when its batches are to be
  // freed, else null.
  void flushBatches(std::span<const cwlogs::EventPtr> events, const bool* debug,
                    cwlogs::EventPtr* owned);
  // With concurrent uploads (uploaders_ set): cuts `pending` into batches
  // and queues them for the uploaders without waiting; `pending` is left
  // empty. On an exception the events not queued are still in `pending`
  // (the queued ones left empty there). Batching thread only.
  void dispatch(std::vector<cwlogs::EventPtr>* pending);
  // An uploader's body: takes queued batches and uploads each with
  // `client` (put in time order, paced, retried, dumped when it cannot be
  // delivered, freed), until Close has been asked and the queue is empty.
  // After `idle_release` without a batch the client gives back its buffers.
  // With `create_at_start`, first creates the stream (createAtStart).
  void uploadLoop(cwlogs::Client* client, const bool* debug, std::chrono::nanoseconds idle_release,
                  bool create_at_start);
  // Waits until every queued batch is done, then ends the uploaders.
  void endUploaders();
  // Starts `n` uploaders, each with a client `make_client` makes, which
  // gives back its buffers after `idle_release` without a batch.
  void startUploaders(size_t n, const std::function<std::unique_ptr<cwlogs::Client>()>& make_client,
                      const bool* debug, std::chrono::nanoseconds idle_release);
  // Appends the report of the interval that ends now to `pending`, when
  // reports are on. Batching thread only.
  void addReport(std::vector<cwlogs::EventPtr>* pending);
  // Events waiting for an uploader, for QueueDepthMax; 0 without them.
  size_t queuedForUpload();

  // One batch of the batching thread's or an uploader's: paced, retried
  // until the hour or the stop deadline passes, dumped when it cannot be
  // delivered; the retention call follows the first batch of a flush
  // (`*retention_called`).
  void uploadBatch(cwlogs::Client* client, std::span<const cwlogs::EventPtr> batch,
                   const bool* debug, bool* retention_called);
  // One PutLogEvents attempt for `request`, classified: success takes the
  // reply's token into sequenceToken and dumps, through failBatch, the
  // events the reply names as refused (too new, too old or expired), which
  // are not retried; a wrong token is corrected on `*request` only; a
  // missing stream is created, or the group (with groupSettings_) and then
  // the stream when the message does not say the stream alone is missing
  // (createMissing), and when the group's creation succeeds a retention
  // policy is left pending; the
  // outcome messages go to standard error. When *debug, writes the P:, R:
  // and E: debug lines, and a D: line for each send that may store its
  // events a second time.
  //
  // `tally`, when given, is the batch's so far, for the agent's metrics:
  // each attempt's sends, and the events delivered, are counted when the
  // batch holds any of the application's events.
  struct BatchTally {
    size_t app_events = 0;  // the application's events in the batch
    int attempts = 0;       // putBatch calls so far
    // A send of the batch went out and failed: the next one to go out is
    // a retry.
    bool failed = false;
    // A send of the batch was written whole and no reply said how it
    // fared: each later send of it that goes out may store it twice.
    bool maybe_stored = false;
    // The creations ended (creations_) when the batch last looked.
    uint64_t creations_seen = 0;
  };
  AttemptResult putBatch(const bool* debug, cwlogs::PutLogEventsRequest* request) {
    return putBatch(Service.get(), debug, request);
  }
  AttemptResult putBatch(cwlogs::Client* client, const bool* debug,
                         cwlogs::PutLogEventsRequest* request, BatchTally* tally = nullptr);
  // One PutRetentionPolicy call for the group this agent created. A
  // refusal is written as an "aws error" line; one that a later call may
  // not meet again (transport, throttling, 5xx) leaves the policy pending
  // for a later flush, until kRetentionCalls calls were made. Nothing waits
  // for it, and no line depends on it.
  void applyRetention(cwlogs::Client* client, const bool* debug);
  // A reply refused the entity of type `kind`: counted, and told once per
  // kind. Any upload thread.
  void entityRefused(const std::string& kind);
  // Writes an undeliverable batch to standard error as "batch failed: " and
  // a JSON array of its events (messages under envelope_), or a plain
  // rendering when that write fails; out of memory for the text, the
  // halves of the batch, each a dump of its own. Never throws
  // std::bad_alloc.
  void failBatch(std::span<const cwlogs::EventPtr> batch);
  // The same for events picked out of a batch, in batch order: those the
  // service refused in a successful reply.
  void failBatch(std::span<const cwlogs::InputLogEvent* const> batch);

  // The stop deadline every wait of the uploads honours (the client's too,
  // when NewLogger made it); shared with the client's transport.
  std::shared_ptr<base::StopDeadline> stop_;
  std::optional<std::chrono::nanoseconds> stopTimeout_;

  // Bytes of events released since the start, for the memory bound (see
  // Batching): added to by whoever frees events or joins lines.
  std::atomic<int64_t> releasedBytes_{0};

  // The process's upload rate (Options::batches_per_second a second),
  // shared with the client's own resends; tests may replace it.
  std::shared_ptr<RateLimiter> pacer_;

  // Seams for tests; production keeps the defaults. The retrier's clock and
  // sleep, and the sink of the JSON dump (null: standard error).
  TrierClock trierClock_;
  static inline bool (*dumpWriter_)(std::string_view) = nullptr;

  // The envelope that uploads and dumps wrap each event's line in; set by
  // NewLogger, immutable. Null (QUARLEN_ENVELOPE=none, and tests): lines
  // are sent as they are.
  const cwlogs::Envelope* envelope_ = nullptr;

  // The agent's own counts, and, when reports are on, their writer and
  // interval (immutable after NewLogger).
  Metrics metrics_;
  std::unique_ptr<const ReportWriter> reports_;
  std::chrono::nanoseconds reportInterval_{0};

  // From Options; immutable after NewLogger.
  GroupSettings groupSettings_;
  std::optional<cwlogs::Entity> entity_;
  // The kinds of entity refusal told so far (under sharedMu_): one line each.
  std::vector<std::string> entityRefusalsTold_;
  // PutRetentionPolicy calls still allowed for the group this agent
  // created; 0: none pending. Guarded by sharedMu_.
  int retentionCallsLeft_ = 0;

  // Guards what the uploaders share: the sequence token, the retention
  // calls left, and the creation of the group and stream. Never held
  // across a call to the service: one slow call must not stall the other
  // uploaders.
  std::mutex sharedMu_;

  // ---- creating the group and the stream (group_calls.cpp) ----
  // What is to be made before the next PutLogEvents of any uploader: the
  // stream, or the group and then the stream. Set by a reply that found
  // one missing (the message names which) or, for a stream per replica, at
  // start; kept while the creation is throttled, so that the batches wait
  // for it without a PutLogEvents each; cleared by a creation that ends
  // otherwise (made, found there, or refused: then the next PutLogEvents
  // tells). Guarded by sharedMu_.
  enum class Missing : uint8_t { kNone, kStream, kGroup };
  Missing missing_ = Missing::kNone;
  // One uploader makes the calls while `creating_`; the others wait on
  // `created_`. `creations_` counts the creations that ended: a request
  // sent, or a batch that looked, before the last one ended is served by
  // its outcome and does not create again, so that several uploaders that
  // find the stream missing create it once, and while it is throttled the
  // one whose back-off ends first tries again for all.
  bool creating_ = false;
  uint64_t creations_ = 0;
  std::condition_variable created_;
  // A PutRetentionPolicy call is under way on some uploader.
  bool retentionCalling_ = false;
  // Creates what `missing_`, raised to `found` (what a PutLogEvents reply
  // said is missing; kNone before a PutLogEvents), names, unless a
  // creation ended since creation number `*seen`, whose outcome then
  // stands; `*seen` becomes the number of the last that ended. Writes
  // "group or stream not found, creating..." when `found` is set, and a
  // "create group err: " or "create stream err: " line for each failed
  // call; ResourceAlreadyExistsException is no failure. Returns no error
  // once the stream is there or the creation was refused otherwise than by
  // throttling, else an error with retry true: the batch's retrier waits
  // and comes back. Blocks for the calls, or while another uploader makes
  // them.
  AttemptResult createMissing(cwlogs::Client* client, const bool* debug, uint64_t* seen,
                              Missing found);
  // The calls of one creation of `what`; `*group_created`: this agent's
  // CreateLogGroup succeeded. Returns what is still missing after a
  // throttled call (kNone otherwise).
  Missing createCalls(cwlogs::Client* client, const bool* debug, Missing what, bool* group_created);
  // With Options::create_stream_at_start, the first thing of the flusher
  // (or the first uploader): creates the stream, retrying a throttled
  // creation with the batches' back-off until it is made, the hour passes
  // or the stop deadline does. Blocks only that thread. Never throws: an
  // unexpected failure is a panic line, and the first PutLogEvents tells.
  void createAtStart(cwlogs::Client* client, const bool* debug);
  bool createAtStart_ = false;  // immutable after NewLogger
  // The concurrent uploaders; null with one upload at a time, when the
  // batching thread uploads itself.
  struct Uploaders;
  std::unique_ptr<Uploaders> uploaders_;

  std::unique_ptr<cwlogs::Client> Service;
  std::string group;
  std::string stream;
  std::optional<std::string> sequenceToken;
  std::unique_ptr<ScannerWriter> sw;
  std::unique_ptr<Batching> batching_;  // queue, done handshake, thread
};

// Builds the pipeline and starts its batching thread. The client is made
// from `config`, with `endpoint` (may be empty) as its endpoint override.
// `interval` must be positive. `*debug` is read at every use and must
// outlive the Logger. `options` must hold values in their ranges. Never
// fails.
base::Error NewLogger(const cwlogs::Config& config, const std::string& endpoint, std::string group,
                      std::string stream, std::string level, std::chrono::nanoseconds interval,
                      std::string image, std::string instance, const bool* debug,
                      const Options& options, std::unique_ptr<Logger>* out);

// As above, with a ready client (tests script one); the second with the
// default options.
base::Error NewLogger(std::unique_ptr<cwlogs::Client> client, std::string group, std::string stream,
                      std::string level, std::chrono::nanoseconds interval, std::string image,
                      std::string instance, const bool* debug, const Options& options,
                      std::unique_ptr<Logger>* out);
base::Error NewLogger(std::unique_ptr<cwlogs::Client> client, std::string group, std::string stream,
                      std::string level, std::chrono::nanoseconds interval, std::string image,
                      std::string instance, const bool* debug, std::unique_ptr<Logger>* out);

// As above, with the clients `make_client` makes: one for the batching
// thread, and with Options::concurrent_uploads above 1 one per uploader
// (tests script each).
base::Error NewLogger(const std::function<std::unique_ptr<cwlogs::Client>()>& make_client,
                      std::string group, std::string stream, std::string level,
                      std::chrono::nanoseconds interval, std::string image, std::string instance,
                      const bool* debug, const Options& options, std::unique_ptr<Logger>* out);

}  // namespace logger
