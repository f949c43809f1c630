#include "logger/metrics.hpp"

#include <string_view>

#include "base/json_escape.hpp"

namespace logger {
namespace {

// Each counter: its metric name, its unit, and where it is in the counts.
struct MetricField {
  std::string_view name;
  std::string_view unit;
  uint64_t MetricCounts::*value;
};

constexpr MetricField kFields[] = {
    {"LinesRead", "Count", &MetricCounts::lines_read},
    {"EventsDelivered", "Count", &MetricCounts::events_delivered},
    {"BytesDelivered", "Bytes", &MetricCounts::bytes_delivered},
    {"LinesToStderr", "Count", &MetricCounts::lines_to_stderr},
    {"EventsDumped", "Count", &MetricCounts::events_dumped},
    {"LinesDropped", "Count", &MetricCounts::lines_dropped},
    {"LinesMasked", "Count", &MetricCounts::lines_masked},
    {"UploadAttempts", "Count", &MetricCounts::upload_attempts},
    {"UploadRetries", "Count", &MetricCounts::upload_retries},
    {"PossibleDuplicates", "Count", &MetricCounts::possible_duplicates},
    {"Throttled", "Count", &MetricCounts::throttled},
    {"ServerErrors", "Count", &MetricCounts::server_errors},
    {"CreateCalls", "Count", &MetricCounts::create_calls},
    {"TimestampsOutOfWindow", "Count", &MetricCounts::stamps_out_of_window},
    {"LevelsFromLine", "Count", &MetricCounts::levels_from_line},
    {"UploadLatencyMax", "Milliseconds", &MetricCounts::upload_latency_max_ms},
    {"QueueDepthMax", "Count", &MetricCounts::queue_depth_max},
};

// The gauges, after the counters: name, unit, value.
struct GaugeField {
  std::string_view name;
  std::string_view unit;
  double (*value)(const MetricCounts&);
};

constexpr GaugeField kGauges[] = {
    {"RateLimit", "Count/Second", [](const MetricCounts& c) { return c.rate_limit; }},
    {"EventsPerRequest", "Count",
     [](const MetricCounts& c) {
       return c.requests_accepted == 0 ? 0.0
                                       : static_cast<double>(c.events_delivered) /
                                             static_cast<double>(c.requests_accepted);
     }},
};

// `v` (>= 0) with at most two decimals and no trailing zeros: "5", "0.25".
void AppendDecimal(std::string* out, double v) {
  const auto hundredths = static_cast<uint64_t>(v * 100 + 0.5);
  *out += std::to_string(hundredths / 100);
  if (const uint64_t frac = hundredths % 100; frac != 0) {
    out->push_back('.');
    out->push_back(static_cast<char>('0' + frac / 10));
    if (frac % 10 != 0) out->push_back(static_cast<char>('0' + frac % 10));
  }
}

void AppendMember(std::string* out, std::string_view name, std::string_view value) {
  base::AppendJsonString(out, name);
  out->push_back(':');
  base::AppendJsonString(out, value);
  out->push_back(',');
}

}  // namespace

void Metrics::Sent(uint64_t sends, uint64_t retries, uint64_t throttled, uint64_t server_errors,
                   uint64_t duplicates) {
  if (sends != 0) upload_attempts_.fetch_add(sends, std::memory_order_relaxed);
  if (duplicates != 0) possible_duplicates_.fetch_add(duplicates, std::memory_order_relaxed);
  if (retries != 0) upload_retries_.fetch_add(retries, std::memory_order_relaxed);
  if (throttled != 0) throttled_.fetch_add(throttled, std::memory_order_relaxed);
  if (server_errors != 0) server_errors_.fetch_add(server_errors, std::memory_order_relaxed);
}

void Metrics::Raise(std::atomic<uint64_t>* max, uint64_t value) {
  uint64_t seen = max->load(std::memory_order_relaxed);
  while (seen < value && !max->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

MetricCounts Metrics::Totals() const {
  MetricCounts t;
  t.lines_read = lines_read_.load(std::memory_order_relaxed);
  t.events_delivered = events_delivered_.load(std::memory_order_relaxed);
  t.bytes_delivered = bytes_delivered_.load(std::memory_order_relaxed);
  t.lines_to_stderr = lines_to_stderr_.load(std::memory_order_relaxed);
  t.lines_dropped = lines_dropped_.load(std::memory_order_relaxed);
  t.lines_masked = lines_masked_.load(std::memory_order_relaxed);
  t.events_dumped = events_dumped_.load(std::memory_order_relaxed);
  t.upload_attempts = upload_attempts_.load(std::memory_order_relaxed);
  t.upload_retries = upload_retries_.load(std::memory_order_relaxed);
  t.possible_duplicates = possible_duplicates_.load(std::memory_order_relaxed);
  t.throttled = throttled_.load(std::memory_order_relaxed);
  t.server_errors = server_errors_.load(std::memory_order_relaxed);
  t.stamps_out_of_window = stamps_out_of_window_.load(std::memory_order_relaxed);
  t.levels_from_line = levels_from_line_.load(std::memory_order_relaxed);
  t.entities_rejected = entities_rejected_.load(std::memory_order_relaxed);
  t.create_calls = create_calls_.load(std::memory_order_relaxed);
  t.requests_accepted = requests_accepted_.load(std::memory_order_relaxed);
  return t;
}

MetricCounts Metrics::TakeInterval() {
  const MetricCounts now = Totals();
  MetricCounts d;
  d.lines_read = now.lines_read - reported_.lines_read;
  d.events_delivered = now.events_delivered - reported_.events_delivered;
  d.bytes_delivered = now.bytes_delivered - reported_.bytes_delivered;
  d.lines_to_stderr = now.lines_to_stderr - reported_.lines_to_stderr;
  d.lines_dropped = now.lines_dropped - reported_.lines_dropped;
  d.lines_masked = now.lines_masked - reported_.lines_masked;
  d.events_dumped = now.events_dumped - reported_.events_dumped;
  d.upload_attempts = now.upload_attempts - reported_.upload_attempts;
  d.upload_retries = now.upload_retries - reported_.upload_retries;
  d.possible_duplicates = now.possible_duplicates - reported_.possible_duplicates;
  d.throttled = now.throttled - reported_.throttled;
  d.server_errors = now.server_errors - reported_.server_errors;
  d.stamps_out_of_window = now.stamps_out_of_window - reported_.stamps_out_of_window;
  d.levels_from_line = now.levels_from_line - reported_.levels_from_line;
  d.entities_rejected = now.entities_rejected - reported_.entities_rejected;
  d.create_calls = now.create_calls - reported_.create_calls;
  d.requests_accepted = now.requests_accepted - reported_.requests_accepted;
  d.upload_latency_max_ms = latency_max_ms_.exchange(0, std::memory_order_relaxed);
  d.queue_depth_max = queue_depth_max_.exchange(0, std::memory_order_relaxed);
  reported_ = now;
  return d;
}

ReportWriter::ReportWriter(const ReportIdentity& id) : entity_(id.entity) {
  head_.push_back('{');  // not an assignment: see cwlogs::Envelope
  AppendMember(&head_, "instance", id.instance);
  AppendMember(&head_, "image", id.image);
  AppendMember(&head_, "level", id.level);
  AppendMember(&head_, "LogGroup", id.log_group);
  AppendMember(&head_, "LogStream", id.log_stream);
  AppendMember(&head_, "Level", id.level);

  directive_ = ",\"CloudWatchMetrics\":[{\"Namespace\":";
  base::AppendJsonString(&directive_, id.metric_namespace);
  directive_ += ",\"Dimensions\":[[\"LogGroup\",\"LogStream\",\"Level\"]],\"Metrics\":[";
  for (const MetricField& f : kFields) {
    if (&f != kFields) directive_.push_back(',');
    directive_ += "{\"Name\":\"";
    directive_ += f.name;
    directive_ += "\",\"Unit\":\"";
    directive_ += f.unit;
    directive_ += "\"}";
  }
  for (const GaugeField& g : kGauges) {
    directive_ += ",{\"Name\":\"";
    directive_ += g.name;
    directive_ += "\",\"Unit\":\"";
    directive_ += g.unit;
    directive_ += "\"}";
  }
  if (entity_) directive_ += ",{\"Name\":\"EntityRejected\",\"Unit\":\"Count\"}";
  directive_ += "]}]}}";
}

std::string ReportWriter::Write(const MetricCounts& counts, int64_t timestamp_ms) const {
  std::string out;
  out.reserve(head_.size() + directive_.size() + 400);
  out += head_;
  for (const MetricField& f : kFields) {
    out.push_back('"');
    out += f.name;
    out += "\":";
    out += std::to_string(counts.*f.value);
    out.push_back(',');
  }
  for (const GaugeField& g : kGauges) {
    out.push_back('"');
    out += g.name;
    out += "\":";
    AppendDecimal(&out, g.value(counts));
    out.push_back(',');
  }
  if (entity_) out += "\"EntityRejected\":" + std::to_string(counts.entities_rejected) + ",";
  out += "\"_aws\":{\"Timestamp\":";
  out += std::to_string(timestamp_ms);
  out += directive_;
  return out;
}

std::string TotalsLine(const MetricCounts& t) {
  return "totals: " + std::to_string(t.lines_read) + " lines read, " +
         std::to_string(t.lines_dropped) + " lines dropped, " + std::to_string(t.events_delivered) +
         " events delivered, " + std::to_string(t.lines_to_stderr) + " lines to stderr, " +
         std::to_string(t.events_dumped) + " events dumped, " +
         std::to_string(t.possible_duplicates) + " possible duplicates";
}

}  // namespace logger
