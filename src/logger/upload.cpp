// Batch upload: cutting the pending events into batches and one classified
// PutLogEvents attempt (the dump of batches that cannot be delivered is
// dump.cpp's).
#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aws/service_error.hpp"
#include "base/quote.hpp"
#include "base/resident.hpp"
#include "base/stderr.hpp"
#include "base/utf8.hpp"
#include "cwlogs/retry.hpp"
#include "logger/logger.hpp"
#include "logger/rate_limiter.hpp"
#include "logger/trier.hpp"
#include "logger/uploaders.hpp"

namespace logger {
namespace {

// The span of a batch's timestamps must stay below a day.
constexpr int64_t kMaxBatchSpanMillis = 24 * 3600 * 1000;

// White space as the service's messages may pad a token with: ASCII space
// and controls \t \n \v \f \r, NEL, NBSP and the Unicode space separators.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// `s` without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are not white space.
std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t len = base::DecodeUtf8(s.substr(i), &r);
    const bool space = len > 0 && IsUnicodeSpace(r);
    if (len == 0) len = 1;
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// The service names the token it expected at the end of its message, after
// the last space.
void CorrectToken(const std::string& message, cwlogs::PutLogEventsRequest* request) {
  const size_t space = message.rfind(' ');
  if (space == std::string::npos) return;
  request->sequenceToken = std::string(TrimUnicodeSpace(std::string_view(message).substr(space)));
}

// The debug listing of a reply: the members that are present, one per
// line, named as in the API with a capital first letter.
std::string Listing(const cwlogs::PutLogEventsResult& result) {
  std::vector<std::string> lines;
  if (result.nextSequenceToken) {
    lines.push_back("  NextSequenceToken: " + base::Quote(*result.nextSequenceToken));
  }
  if (result.rejectedLogEventsInfo) {
    const cwlogs::RejectedLogEventsInfo& info = *result.rejectedLogEventsInfo;
    std::vector<std::string> inner;
    auto add = [&inner](const char* name, const std::optional<int64_t>& v) {
      if (v) inner.push_back(std::string("    ") + name + ": " + std::to_string(*v));
    };
    add("ExpiredLogEventEndIndex", info.expiredLogEventEndIndex);
    add("TooNewLogEventStartIndex", info.tooNewLogEventStartIndex);
    add("TooOldLogEventEndIndex", info.tooOldLogEventEndIndex);
    std::string nested = "  RejectedLogEventsInfo: {\n";
    for (size_t i = 0; i < inner.size(); ++i) {
      if (i > 0) nested += ",\n";
      nested += inner[i];
    }
    nested += "\n  }";
    lines.push_back(std::move(nested));
  }
  std::string out = "{\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ",\n";
    out += lines[i];
  }
  out += "\n}";
  return out;
}

// The events of a batch of `size` that the service refused, as index runs
// [0, head) and [tail, size): too old and expired ones lead the batch, too
// new ones end it. Indexes outside the batch are clamped to it; when the
// runs meet, head == size and tail == size, so no event is named twice.
struct RefusedRuns {
  size_t head = 0;
  size_t tail = 0;
};

RefusedRuns Refused(const cwlogs::RejectedLogEventsInfo& info, size_t size) {
  const auto n = static_cast<int64_t>(size);
  // An end index names the last refused event, a start index the first.
  auto through = [n](const std::optional<int64_t>& end) -> size_t {
    if (!end || *end < 0) return 0;
    return static_cast<size_t>(*end >= n ? n : *end + 1);
  };
  auto from = [n](const std::optional<int64_t>& start) -> size_t {
    if (!start) return static_cast<size_t>(n);
    return static_cast<size_t>(*start < 0 ? 0 : *start > n ? n : *start);
  };
  RefusedRuns runs;
  runs.head = std::max(through(info.tooOldLogEventEndIndex), through(info.expiredLogEventEndIndex));
  runs.tail = from(info.tooNewLogEventStartIndex);
  if (runs.tail <= runs.head) runs.head = runs.tail = size;
  return runs;
}

// Counts the application's events of `accepted` as delivered by one
// accepted request, with their messages' bytes as sent.
void CountDelivered(Metrics* metrics, const cwlogs::Envelope* envelope,
                    std::span<const cwlogs::EventPtr> accepted) {
  uint64_t events = 0;
  uint64_t bytes = 0;
  for (const cwlogs::EventPtr& e : accepted) {
    if (e->form().agent_report) continue;
    ++events;
    bytes += cwlogs::MessageSize(envelope, *e);
  }
  metrics->Delivered(events, bytes);
}

const base::Error& ErrStopping() {
  static const base::Error err = base::Error::New("the stop timeout has passed");
  return err;
}

}  // namespace

// The length of the batch that starts at the front of `events` (non-empty):
// the first event always joins, whatever its size. The events of a batch
// lie within less than the service's span of a day, whatever their order.
// An event larger than the service takes (none that the line path makes)
// goes alone, so that its refusal dumps no other line with it.
size_t CutBatch(std::span<const cwlogs::EventPtr> events, const cwlogs::Envelope* envelope) {
  size_t count = 0;
  size_t bytes = 0;
  int64_t earliest = 0;
  int64_t latest = 0;
  while (count < events.size() && count < kMaxBatchEvents) {
    const cwlogs::InputLogEvent& e = *events[count];
    const size_t size = cwlogs::MessageSize(envelope, e) + kEventOverhead;
    if (size > cwlogs::kMaxEventSize) [[unlikely]] {
      return count > 0 ? count : 1;
    }
    if (count > 0 && bytes + size > kMaxBatchBytes) break;
    const int64_t t = e.timestamp();
    if (count == 0) {
      earliest = latest = t;
    } else {
      const int64_t low = std::min(earliest, t);
      const int64_t high = std::max(latest, t);
      if (high - low >= kMaxBatchSpanMillis) break;
      earliest = low;
      latest = high;
    }
    bytes += size;
    ++count;
  }
  return count;
}

size_t FullBatches(std::span<const cwlogs::EventPtr> events, const cwlogs::Envelope* envelope) {
  size_t full = 0;
  while (full < events.size()) {
    const size_t n = CutBatch(events.subspan(full), envelope);
    // A batch that takes the rest is full only at the event limit: one
    // more event could have joined it otherwise.
    if (full + n == events.size() && n < kMaxBatchEvents) break;
    full += n;
  }
  return full;
}

// Puts a batch in time order, keeping the read order of equal times; the
// service refuses a batch whose events go back in time. The wall clock
// rarely steps back, so the batch is usually in order already.
void SortByTime(std::span<cwlogs::EventPtr> batch) {
  auto earlier = [](const cwlogs::EventPtr& a, const cwlogs::EventPtr& b) {
    return a->timestamp() < b->timestamp();
  };
  if (!std::is_sorted(batch.begin(), batch.end(), earlier)) {
    std::stable_sort(batch.begin(), batch.end(), earlier);
  }
}

// Frees the events of a batch that is done; returns what they counted for
// against the memory bound.
int64_t Free(std::span<cwlogs::EventPtr> batch) {
  int64_t released = 0;
  for (const cwlogs::EventPtr& e : batch)
    released += static_cast<int64_t>(HeldBytes(e->text().size()));
  cwlogs::InputLogEvent::FreeAll(batch);
  return released;
}

void Logger::flush(std::span<const cwlogs::EventPtr> events, const bool* debug) {
  flushBatches(events, debug, nullptr);
}

void Logger::flushReleasing(std::span<cwlogs::EventPtr> events, const bool* debug) {
  flushBatches(events, debug, events.data());
}

void Logger::flushBatches(std::span<const cwlogs::EventPtr> events, const bool* debug,
                          cwlogs::EventPtr* owned) {
  bool retention_called = false;
  while (!events.empty()) {
    const std::span<const cwlogs::EventPtr> batch = events.first(CutBatch(events, envelope_));
    events = events.subspan(batch.size());
    if (owned == nullptr) {
      uploadBatch(Service.get(), batch, debug, &retention_called);
      continue;
    }
    const std::span<cwlogs::EventPtr> mine(owned + (batch.data() - owned), batch.size());
    SortByTime(mine);
    uploadBatch(Service.get(), batch, debug, &retention_called);
    releasedBytes_.fetch_add(Free(mine), std::memory_order_relaxed);
  }
}

void Logger::uploadBatch(cwlogs::Client* client, std::span<const cwlogs::EventPtr> batch,
                         const bool* debug, bool* retention_called) {
  cwlogs::PutLogEventsRequest request;
  request.logEvents = batch;
  request.logGroupName = group;
  request.logStreamName = stream;
  BatchTally tally;
  {
    std::lock_guard<std::mutex> lock(sharedMu_);
    request.sequenceToken = sequenceToken;
    tally.creations_seen = creations_;
  }
  request.envelope = envelope_;
  if (entity_) request.entity = &*entity_;

  for (const cwlogs::EventPtr& e : batch) tally.app_events += e->form().agent_report ? 0 : 1;
  const auto first = std::chrono::steady_clock::now();
  Trier trier = NewTrier(kBatchDeadline, trierClock_);
  const base::Error err = trier.TryFunc([&] {
    // While the stream is known to be missing (its creation throttled), or
    // taken to be (a stream per replica, before its first put), the batch
    // waits for it: no PutLogEvents is spent to learn what is known.
    if (AttemptResult made = createMissing(client, debug, &tally.creations_seen, Missing::kNone);
        made.error) {
      return made;
    }
    return putBatch(client, debug, &request, &tally);
  });
  // Why it failed was said by the attempts already; the events remain.
  if (err) failBatch(batch);
  if (tally.app_events > 0 && tally.attempts > 0) {
    const auto took = std::chrono::steady_clock::now() - first;
    metrics_.UploadLatency(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  // After the batch, so that its resend never waits for the call; once
  // per flush, so that a call that fails is not repeated at once; by one
  // uploader at a time, and without the lock, which the others need.
  if (!*retention_called) {
    {
      std::lock_guard<std::mutex> lock(sharedMu_);
      if (retentionCallsLeft_ == 0 || retentionCalling_) return;
      --retentionCallsLeft_;
      retentionCalling_ = true;
    }
    *retention_called = true;
    applyRetention(client, debug);
  }
}

AttemptResult Logger::putBatch(cwlogs::Client* client, const bool* debug,
                               cwlogs::PutLogEventsRequest* request, BatchTally* tally) {
  // Every attempt takes its slot of the process's rate; none is left when
  // the agent is out of time to stop, and the retrier then gives up.
  if (!pacer_->Take()) return {ErrStopping(), true};
  if (*debug) base::DebugLine("P: " + std::to_string(request->logEvents.size()));
  // A request sent before a creation ended may still find the stream
  // missing; that creation serves it too.
  uint64_t creations_seen = 0;
  {
    std::lock_guard<std::mutex> lock(sharedMu_);
    creations_seen = creations_;
  }

  cwlogs::PutLogEventsResult result;
  const base::Error err = client->PutLogEvents(*request, &result);
  // A request that carries only the agent's report counts for nothing.
  const bool counted = tally != nullptr && tally->app_events > 0;
  BatchTally alone;
  if (tally == nullptr) tally = &alone;
  ++tally->attempts;
  // Only the sends that went out count; as retries only those after a
  // failed one; as possible duplicates the events of each send that went
  // out after one of the batch that may have stored them.
  uint64_t went = 0, retries = 0, throttled = 0, server_errors = 0, duplicates = 0;
  for (const cwlogs::PutLogEventsResult::Send& send : result.sends) {
    using Progress = cwlogs::PutLogEventsResult::Send::Progress;
    if (send.progress == Progress::kNone) continue;  // nothing left the host
    ++went;
    if (tally->failed) ++retries;
    if (tally->maybe_stored) {
      duplicates += tally->app_events;
      if (*debug) {
        base::DebugLine("D: " + std::to_string(request->logEvents.size()) +
                        " events sent again after a send that may have stored them (no reply "
                        "said how it fared): possible duplicates");
      }
    }
    if (send.progress == Progress::kWhole && !send.answered) tally->maybe_stored = true;
    // Only a call's last send can succeed, and then nothing follows it.
    tally->failed = true;
    throttled += send.throttled ? 1 : 0;
    server_errors += send.server_error ? 1 : 0;
  }
  if (counted) metrics_.Sent(went, retries, throttled, server_errors, duplicates);
  // How the account answered the call's last send steers the rate and the
  // linger (RateControl); the client's resend hook told the earlier ones.
  if (!err) {
    pacer_->Accepted();
  } else if (const auto* se = err.As<aws::ServiceError>();
             se != nullptr && cwlogs::JudgeFailure(err, se->statusCode().value_or(0)).throttle) {
    pacer_->Throttled();
  }

  if (*debug) {
    base::DebugLine("R: " + Listing(result));
    base::DebugLine("E: " + err.Text());
  }

  if (!err) {
    // Start-up is over once a batch is through: its code (and the
    // handshake's) need not stay resident. Each upload thread opens a
    // connection of its own; once for each.
    static thread_local bool started = false;
    if (!started) {
      started = true;
      base::ReleaseConnectionCode();
    }
    {
      std::lock_guard<std::mutex> lock(sharedMu_);
      sequenceToken = std::move(result.nextSequenceToken);
    }
    // Accepted, except for the events the service names as refused: they
    // would be refused again, so they are dumped rather than retried.
    if (result.rejectedEntityErrorType) entityRefused(*result.rejectedEntityErrorType);
    const std::span<const cwlogs::EventPtr> batch = request->logEvents;
    RefusedRuns runs{0, batch.size()};
    if (result.rejectedLogEventsInfo) runs = Refused(*result.rejectedLogEventsInfo, batch.size());
    if (counted) {
      CountDelivered(&metrics_, envelope_, batch.subspan(runs.head, runs.tail - runs.head));
    }
    if (result.rejectedLogEventsInfo) {
      if (runs.head > 0 || runs.tail < batch.size()) {
        std::vector<const cwlogs::InputLogEvent*> refused;
        refused.reserve(runs.head + batch.size() - runs.tail);
        for (size_t i = 0; i < runs.head; ++i) refused.push_back(batch[i].get());
        for (size_t i = runs.tail; i < batch.size(); ++i) refused.push_back(batch[i].get());
        failBatch(refused);
      }
    }
    return {};
  }

  const auto* se = err.As<aws::ServiceError>();
  if (se == nullptr) {
    base::WriteStderr("unexpected err: " + err.Text() + "\n");
    return {err, false};
  }

  const std::string& code = se->code();
  if (code == "InvalidParameterException") {
    WriteAwsError(*se);
    return {err, false};
  }
  if (code == "ResourceNotFoundException") {
    createMissing(client, debug, &creations_seen,
                  NamesStreamOnly(se->message()) ? Missing::kStream : Missing::kGroup);
    tally->creations_seen = creations_seen;
    // The send after the creation is the batch's first to the stream as
    // it now is, not a retry.
    tally->failed = false;
    return {base::Error::New("retry"), true};
  }
  if (code == "DataAlreadyAcceptedException") {
    // An earlier send of this very batch was accepted; its reply was lost.
    if (counted) CountDelivered(&metrics_, envelope_, request->logEvents);
    base::WriteStderr("batch already added..\n");
    return {};
  }
  if (code == "InvalidSequenceTokenException") {
    CorrectToken(se->message(), request);
    return {err, true};
  }
  WriteAwsError(*se);
  base::WriteStderr("retrying...\n");
  return {err, true};
}

void Logger::entityRefused(const std::string& kind) {
  metrics_.EntityRejected();
  {
    std::lock_guard<std::mutex> lock(sharedMu_);
    for (const std::string& told : entityRefusalsTold_) {
      if (told == kind) return;
    }
    entityRefusalsTold_.push_back(kind);
  }
  base::WriteStderr("entity rejected: " + kind +
                    " (the events are delivered; told once for each kind)\n");
}

}  // namespace logger
