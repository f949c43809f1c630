// The agent's own health: counts of what became of the application's lines,
// and the embedded-metric-format (EMF) report that carries one interval's
// counts to CloudWatch through the agent's own stream.
//
// Every count covers the application's lines and events only: the reports
// themselves (MessageForm::agent_report) are never counted, nor is a
// request that carries nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace logger {

// One interval's counts, or the totals since the start.
struct MetricCounts {
  uint64_t lines_read = 0;        // lines, or pieces of long lines, read
  uint64_t events_delivered = 0;  // events the service accepted
  uint64_t bytes_delivered = 0;   // their messages' bytes as sent
  uint64_t lines_to_stderr = 0;   // lines the full queue (or memory bound) refused
  // Lines not shipped: by the keep or drop pattern (a dropped multi-line
  // event counts each of its lines), or empty without an envelope.
  uint64_t lines_dropped = 0;
  uint64_t lines_masked = 0;   // lines in which a detector replaced something
  uint64_t events_dumped = 0;  // events refused by the service or undeliverable
  // PutLogEvents requests that went out (their writing began), retries
  // included; none for a request that never left the host.
  uint64_t upload_attempts = 0;
  // Those sent again after a send of the same batch failed; the send
  // after the group and stream were created is not one.
  uint64_t upload_retries = 0;
  // Events sent again after a send of theirs that may have been stored
  // (written whole, its reply lost or late), once per such resend.
  uint64_t possible_duplicates = 0;
  uint64_t throttled = 0;      // replies with ThrottlingException
  uint64_t server_errors = 0;  // replies with a 5xx status
  // CreateLogGroup and CreateLogStream requests that went out, the
  // client's own resends included: what the agent spent of the account's
  // create quotas.
  uint64_t create_calls = 0;
  // Stamps read from lines that the service would refuse (too old or too
  // far ahead): those events took the read time instead.
  uint64_t stamps_out_of_window = 0;
  uint64_t levels_from_line = 0;  // lines whose envelope level is their own
  // Replies that refused the entity (rejectedEntityInfo); reported only
  // when the requests carry one.
  uint64_t entities_rejected = 0;
  // Maxima, per interval only (a total has none).
  uint64_t upload_latency_max_ms = 0;  // first attempt to outcome, longest
  uint64_t queue_depth_max = 0;        // events waiting at a tick, most
  // PutLogEvents requests accepted (each counted once, however many sends
  // it took): EventsPerRequest is events_delivered over these.
  uint64_t requests_accepted = 0;
  // A gauge, per interval only: the adaptive request rate (requests per
  // second, RateControl) when the report is taken.
  double rate_limit = 0;
};

// The counters. Each is a total since the start, kept in a relaxed atomic
// so that no count takes a lock: the reading thread alone adds to the line
// counters (a plain increment, no locked instruction), the upload threads
// to the others, once per request or batch, never per byte. The maxima
// are raised by whoever sees a value and taken by TakeInterval.
class Metrics {
 public:
  // The reading thread only.
  void LineRead() { Bump(&lines_read_); }
  void LineToStderr() { Bump(&lines_to_stderr_); }
  void LineMasked() { Bump(&lines_masked_); }
  // One thread only: the reading thread, or, with multi-line events, the
  // batching thread, which judges the joined events.
  void LinesDropped(uint64_t lines) {
    lines_dropped_.store(lines_dropped_.load(std::memory_order_relaxed) + lines,
                         std::memory_order_relaxed);
  }
  // The thread that reads lines' stamps (the reading thread, or with
  // multi-line events the batching thread), and the reading thread.
  void StampOutOfWindow() { Bump(&stamps_out_of_window_); }
  void LevelFromLine() { Bump(&levels_from_line_); }

  // Any thread.
  // One accepted request's events and their bytes.
  void Delivered(uint64_t events, uint64_t bytes) {
    events_delivered_.fetch_add(events, std::memory_order_relaxed);
    bytes_delivered_.fetch_add(bytes, std::memory_order_relaxed);
    requests_accepted_.fetch_add(1, std::memory_order_relaxed);
  }
  void Dumped(uint64_t events) { events_dumped_.fetch_add(events, std::memory_order_relaxed); }
  // One request's sends that went out: `retries` of them after a failed
  // one; of the replies, `throttled` were ThrottlingException and
  // `server_errors` 5xx; `duplicates` events were sent again after a send
  // that may have stored them.
  void Sent(uint64_t sends, uint64_t retries, uint64_t throttled, uint64_t server_errors,
            uint64_t duplicates = 0);
  void EntityRejected() { entities_rejected_.fetch_add(1, std::memory_order_relaxed); }
  // One create call's sends that went out.
  void CreateCalls(uint64_t sends) { create_calls_.fetch_add(sends, std::memory_order_relaxed); }
  void UploadLatency(uint64_t ms) { Raise(&latency_max_ms_, ms); }
  void QueueDepth(uint64_t events) { Raise(&queue_depth_max_, events); }

  // The totals since the start (the maxima left at zero). Any thread.
  MetricCounts Totals() const;

  // The counts since the last call (or the start), the maxima since then
  // too, which start again from zero. One thread only (the batching
  // thread).
  MetricCounts TakeInterval();

 private:
  static void Bump(std::atomic<uint64_t>* counter) {
    counter->store(counter->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  static void Raise(std::atomic<uint64_t>* max, uint64_t value);

  std::atomic<uint64_t> lines_read_{0};
  std::atomic<uint64_t> lines_to_stderr_{0};
  std::atomic<uint64_t> stamps_out_of_window_{0};
  std::atomic<uint64_t> levels_from_line_{0};
  std::atomic<uint64_t> lines_dropped_{0};
  std::atomic<uint64_t> lines_masked_{0};
  std::atomic<uint64_t> events_delivered_{0};
  std::atomic<uint64_t> bytes_delivered_{0};
  std::atomic<uint64_t> events_dumped_{0};
  std::atomic<uint64_t> upload_attempts_{0};
  std::atomic<uint64_t> upload_retries_{0};
  std::atomic<uint64_t> possible_duplicates_{0};
  std::atomic<uint64_t> throttled_{0};
  std::atomic<uint64_t> server_errors_{0};
  std::atomic<uint64_t> entities_rejected_{0};
  std::atomic<uint64_t> create_calls_{0};
  std::atomic<uint64_t> latency_max_ms_{0};
  std::atomic<uint64_t> queue_depth_max_{0};
  std::atomic<uint64_t> requests_accepted_{0};
  MetricCounts reported_;  // the totals at the last TakeInterval
};

// Who a report speaks for: the envelope's members, which it carries itself,
// and the metric namespace and dimensions.
struct ReportIdentity {
  std::string instance;
  std::string image;
  std::string level;  // "INFO" or "ERROR"; also the Level dimension
  std::string log_group;
  std::string log_stream;
  std::string metric_namespace;
  // The requests carry an entity: the report counts EntityRejected too.
  bool entity = false;
};

// Writes reports: one JSON object in EMF per interval, with the envelope's
// members (instance, image, level), the dimensions LogGroup, LogStream and
// Level, every counter as a top-level member, zero included, then the
// gauges RateLimit (MetricCounts::rate_limit) and EventsPerRequest (the
// interval's events delivered per request accepted, 0 without one), each
// a decimal number with at most two decimals, and "_aws" with the
// timestamp and one directive that lists every metric with its unit
// (EntityRejected only for an identity with an entity). Immutable; the
// constant parts are written once.
class ReportWriter {
 public:
  explicit ReportWriter(const ReportIdentity& identity);
  // The report of `counts`, stamped `timestamp_ms` (milliseconds since the
  // epoch).
  std::string Write(const MetricCounts& counts, int64_t timestamp_ms) const;

 private:
  std::string head_;       // "{" the envelope's and the dimensions' members ","
  std::string directive_;  // ,"CloudWatchMetrics":[...]}}
  bool entity_ = false;
};

// "totals: N lines read, N lines dropped, N events delivered, N lines to
// stderr, N events dumped, N possible duplicates"
std::string TotalsLine(const MetricCounts& totals);

}  // namespace logger
