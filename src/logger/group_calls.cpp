// The calls that create the stream (and the group, when it is missing too)
// after the service said one is missing, or at start for a stream per
// replica, and the retention policy that follows a group this agent
// created: made by one uploader at a time, never under the shared lock.
#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "aws/service_error.hpp"
#include "base/quote.hpp"
#include "base/stderr.hpp"
#include "cwlogs/retry.hpp"
#include "logger/logger.hpp"
#include "logger/trier.hpp"
#include "logger/uploaders.hpp"

namespace logger {
namespace {

// PutRetentionPolicy calls at most, for a group this agent created: a few,
// one per flush, so that a refusal costs neither a loop nor a wait.
constexpr int kRetentionCalls = 3;

// A group call's outcome in its debug line.
std::string Outcome(const base::Error& err) { return err ? err.Text() : "done"; }

// The attempt's error while the stream is still to be made; never printed.
const base::Error& ErrStreamMissing() {
  static const base::Error err = base::Error::New("the log stream is still to be created");
  return err;
}

bool Is(const base::Error& err, std::string_view code) {
  const auto* se = err.As<aws::ServiceError>();
  return se != nullptr && se->code() == code;
}

// A refusal for the rate of calls (after the client's own resends), which
// a later call is likely to pass: a throttling code, or 502, 503, 504.
bool Throttled(const base::Error& err) {
  const auto* se = err.As<aws::ServiceError>();
  return se != nullptr && cwlogs::JudgeFailure(err, se->statusCode().value_or(0)).throttle;
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [&](char a, char b) { return lower(a) == lower(b); });
  return it != text.end();
}

// What a CreateLogGroup call asks for, as its debug line shows it. The KMS
// key is an ARN, not a secret.
std::string GroupCallText(const cwlogs::CreateLogGroupRequest& r) {
  std::string text = base::Quote(r.logGroupName.value_or(""));
  if (r.logGroupClass) text += " class=" + *r.logGroupClass;
  if (r.kmsKeyId) text += " kms=" + *r.kmsKeyId;
  if (r.tags) {
    text += " tags=";
    for (size_t i = 0; i < r.tags->size(); ++i) {
      if (i > 0) text += ',';
      text += (*r.tags)[i].first + "=" + (*r.tags)[i].second;
    }
  }
  return text;
}

}  // namespace

// The line a refused call is reported with: its code, message and cause.
void WriteAwsError(const aws::ServiceError& se) {
  base::WriteStderr("aws error " + se.code() + " " + se.message() + " " + se.cause().Text() + "\n");
}

void Logger::applyRetention(cwlogs::Client* client, const bool* debug) {
  cwlogs::PutRetentionPolicyRequest request;
  request.logGroupName = group;
  request.retentionInDays = groupSettings_.retention_days;
  const base::Error err = client->PutRetentionPolicy(request);
  if (*debug) {
    base::DebugLine("G: PutRetentionPolicy " + base::Quote(group) + " days=" +
                    std::to_string(request.retentionInDays.value_or(0)) + ": " + Outcome(err));
  }
  const auto* se = err.As<aws::ServiceError>();
  if (err && se == nullptr) base::WriteStderr("unexpected err: " + err.Text() + "\n");
  if (se != nullptr) WriteAwsError(*se);
  // A refusal such as AccessDeniedException would be the same next time.
  const bool done =
      !err || se == nullptr || !cwlogs::JudgeFailure(err, se->statusCode().value_or(0)).retry;
  std::lock_guard<std::mutex> lock(sharedMu_);
  if (done) retentionCallsLeft_ = 0;
  retentionCalling_ = false;
}

bool NamesStreamOnly(std::string_view message) {
  return ContainsNoCase(message, "log stream") && !ContainsNoCase(message, "log group");
}

AttemptResult Logger::createMissing(cwlogs::Client* client, const bool* debug, uint64_t* seen,
                                    Missing found) {
  Missing what = Missing::kNone;
  {
    std::unique_lock<std::mutex> lock(sharedMu_);
    if (found == Missing::kNone && missing_ == Missing::kNone) return {};
    // Another uploader is creating: its outcome serves this batch too.
    created_.wait(lock, [&] { return !creating_; });
    if (creations_ != *seen) {
      // A creation ended since this batch's request went, or since its
      // last try: the stream is there, or (still throttled) the batch waits
      // its back-off, so that one uploader's tries serve all.
      *seen = creations_;
      if (missing_ == Missing::kNone) return {};
      return {ErrStreamMissing(), true};
    }
    if (found > missing_) missing_ = found;
    if (missing_ == Missing::kNone) return {};
    what = missing_;
    creating_ = true;
  }
  if (found != Missing::kNone) base::WriteStderr("group or stream not found, creating...\n");
  bool group_created = false;
  Missing still = Missing::kNone;
  // The others wait for this outcome: it must come, whatever happens.
  try {
    still = createCalls(client, debug, what, &group_created);
  } catch (...) {
    std::lock_guard<std::mutex> lock(sharedMu_);
    creating_ = false;
    missing_ = Missing::kNone;  // the next PutLogEvents tells
    *seen = ++creations_;
    created_.notify_all();
    throw;
  }
  std::lock_guard<std::mutex> lock(sharedMu_);
  if (group_created && groupSettings_.retention_days) retentionCallsLeft_ = kRetentionCalls;
  missing_ = still;
  creating_ = false;
  *seen = ++creations_;
  created_.notify_all();
  if (still == Missing::kNone) return {};
  return {ErrStreamMissing(), true};
}

Logger::Missing Logger::createCalls(cwlogs::Client* client, const bool* debug, Missing what,
                                    bool* group_created) {
  // The group's settings apply only to a group that this very call
  // creates: one another agent created first is left as it is.
  auto create_group = [&]() -> base::Error {
    cwlogs::CreateLogGroupRequest create;
    create.logGroupName = group;
    create.kmsKeyId = groupSettings_.kms_key_id;
    create.tags = groupSettings_.tags;
    create.logGroupClass = groupSettings_.log_group_class;
    const base::Error err = client->CreateLogGroup(create);
    metrics_.CreateCalls(client->LastCallSends());
    if (*debug) base::DebugLine("G: CreateLogGroup " + GroupCallText(create) + ": " + Outcome(err));
    if (!err) *group_created = true;
    if (!err || Is(err, "ResourceAlreadyExistsException")) return {};
    // Each message ends its line, so that what comes next (a dump above
    // all) starts a line of its own.
    base::WriteStderr("create group err: " + err.Text() + "\n");
    return err;
  };
  bool group_tried = false;
  if (what == Missing::kGroup) {
    group_tried = true;
    // A throttled group is tried again before the stream, which needs it.
    // Another refusal still leaves the stream to try: the group may be
    // there all the same (made by someone allowed to).
    if (Throttled(create_group())) return Missing::kGroup;
  }
  for (;;) {
    const base::Error err = client->CreateLogStream({group, stream});
    metrics_.CreateCalls(client->LastCallSends());
    if (*debug) {
      base::DebugLine("G: CreateLogStream " + base::Quote(group) + " " + base::Quote(stream) +
                      ": " + Outcome(err));
    }
    if (!err || Is(err, "ResourceAlreadyExistsException")) return Missing::kNone;
    if (!group_tried && Is(err, "ResourceNotFoundException")) {
      // The group is missing too: it comes first, then the stream.
      group_tried = true;
      if (Throttled(create_group())) return Missing::kGroup;
      continue;
    }
    base::WriteStderr("create stream err: " + err.Text() + "\n");
    return Throttled(err) ? Missing::kStream : Missing::kNone;
  }
}

std::chrono::nanoseconds CreateRetryCap(uint64_t waiting) {
  if (waiting <= kCreateUrgentLines) return maxWait;
  const auto cap = std::chrono::nanoseconds(static_cast<int64_t>(
      static_cast<double>(maxWait.count()) *
      (static_cast<double>(kCreateUrgentLines) / static_cast<double>(waiting))));
  return std::max<std::chrono::nanoseconds>(cap, std::chrono::seconds(1));
}

void Logger::createAtStart(cwlogs::Client* client, const bool* debug) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(sharedMu_);
    seen = creations_;
  }
  Trier trier = NewTrier(kBatchDeadline, trierClock_);
  // The lines read and not yet accounted for: what waits for the stream.
  auto waiting = [this] {
    const MetricCounts t = metrics_.Totals();
    const uint64_t done =
        t.events_delivered + t.lines_to_stderr + t.lines_dropped + t.events_dumped;
    return t.lines_read > done ? t.lines_read - done : 0;
  };
  // An unexpected failure leaves the stream to the first PutLogEvents,
  // which tells whether it is there.
  try {
    while (trier.Try()) {
      const AttemptResult r = createMissing(client, debug, &seen, Missing::kNone);
      if (!r.error || !r.retry) break;
      trier.Wait(CreateRetryCap(waiting()));
    }
  } catch (const std::exception& e) {
    WritePanic(e.what());
  } catch (...) {
    WritePanic("unknown exception");
  }
}

}  // namespace logger
