// Inside the Logger: the concurrent uploaders' shared state. Seen only by
// the Logger's own files (logger.cpp, upload.cpp, group_calls.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "aws/service_error.hpp"
#include "cwlogs/api.hpp"
#include "logger/logger.hpp"

namespace logger {

// Batches wait in `batches`, in the order they were cut, for the first
// uploader that is free; each uploader has its own client, and so its own
// kept-alive connection. Guarded by `mu`, but for the clients and threads,
// which only the Logger's constructor and closer touch.
struct Logger::Uploaders {
  std::mutex mu;
  std::condition_variable queued;  // a batch to take, or the end
  std::condition_variable done;    // a batch finished
  std::deque<std::vector<cwlogs::EventPtr>> batches;
  size_t queued_events = 0;  // in `batches`
  size_t busy = 0;
  bool ending = false;
  std::vector<std::unique_ptr<cwlogs::Client>> clients;
  std::vector<std::thread> threads;
};

// Intervals without a batch before an uploader's client gives back the
// buffers sized for its last batches; the batching thread's own client
// waits as many ticks.
inline constexpr int kIdleIntervalsBeforeRelease = 5;

// How long a batch is retried, and the stream's creation at start too.
inline constexpr std::chrono::nanoseconds kBatchDeadline = std::chrono::hours(1);

// The batch helpers of upload.cpp that the uploaders share.

// PutLogEvents limits, and the service's per-event overhead in its size
// count.
inline constexpr size_t kMaxBatchEvents = 10'000;
inline constexpr size_t kMaxBatchBytes = 1'048'576;
inline constexpr size_t kEventOverhead = 26;

// The length of the batch that starts at the front of `events` (non-empty).
size_t CutBatch(std::span<const cwlogs::EventPtr> events, const cwlogs::Envelope* envelope);
// How many of the leading `events` make full batches, as CutBatch cuts
// them: those that go out at once while the rest lingers.
size_t FullBatches(std::span<const cwlogs::EventPtr> events, const cwlogs::Envelope* envelope);

// The longest wait before a throttled create at start is tried again, for
// `waiting` lines held for the stream: the full back-off (maxWait) up to
// kCreateUrgentLines, then shorter in proportion, down to 1 s. While the
// account's create quota is spent (a fleet starting together), the agents
// that hold the most lines ask most often and so get their streams first,
// which keeps the fleet's lines waiting least; quiet agents keep to the
// full back-off.
inline constexpr uint64_t kCreateUrgentLines = 2000;
std::chrono::nanoseconds CreateRetryCap(uint64_t waiting);
// Puts a batch in time order, keeping the read order of equal times.
void SortByTime(std::span<cwlogs::EventPtr> batch);
// Frees the events of a batch that is done; returns what they counted for
// against the memory bound.
int64_t Free(std::span<cwlogs::EventPtr> batch);

// Reports an unexpected failure that a loop survived: "panic: <what>".
void WritePanic(std::string_view what);

// Writes the line a refused call is reported with: "aws error", its code,
// message and cause (group_calls.cpp).
void WriteAwsError(const aws::ServiceError& se);

// Whether the message of a PutLogEvents ResourceNotFoundException says that
// the stream alone is missing ("The specified log stream does not exist."):
// it names the log stream, not the log group, in any letter case. Any other
// message, or none, leaves the group in doubt (group_calls.cpp).
bool NamesStreamOnly(std::string_view message);

}  // namespace logger
