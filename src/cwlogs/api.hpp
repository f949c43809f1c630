// The CloudWatch Logs operations the agent uses, as plain records, and the
// client interface the pipeline talks to. The real client (client.hpp)
// speaks HTTP; tests script a fake that implements the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cwlogs {

class EventArena;

// One log event: a message and its time in milliseconds since the Unix
// epoch. Immutable once made. The message bytes live in the same heap block
// as the record, so an event costs exactly one allocation, or a share of an
// EventArena block.
class InputLogEvent {
 public:
  struct Deleter {
    void operator()(const InputLogEvent* e) const;
  };
  using Ptr = std::unique_ptr<const InputLogEvent, Deleter>;

  static Ptr Make(std::string_view message, int64_t timestamp);
  // The same, with the storage carved from `arena` when the message is
  // small; such an event may still be freed on any thread. `json_safe`
  // vouches that the message is text AppendJsonEscapedSafe (json_escape.hpp)
  // may escape, as every envelope of ours is; request bodies then escape it
  // with that cheaper scan.
  static Ptr Make(std::string_view message, int64_t timestamp, EventArena* arena,
                  bool json_safe = false);

  std::string_view message() const {
    return {reinterpret_cast<const char*>(this + 1), static_cast<size_t>(bits_ & kSizeMask)};
  }
  int64_t timestamp() const { return timestamp_; }
  bool json_safe() const { return (bits_ & kJsonSafeBit) != 0; }

  InputLogEvent(const InputLogEvent&) = delete;
  InputLogEvent& operator=(const InputLogEvent&) = delete;

 private:
  friend class EventArena;
  // The size takes the low 40 bits, then comes the json_safe bit; the high
  // ones hold how far, in 8-byte units, the event sits from the start of its
  // arena block, or 0 when the event has a heap block of its own. Keeps the
  // header at 16 bytes.
  static constexpr uint64_t kSizeMask = (uint64_t{1} << 40) - 1;
  static constexpr uint64_t kJsonSafeBit = uint64_t{1} << 40;
  static constexpr int kOffsetShift = 41;

  InputLogEvent(uint64_t bits, int64_t timestamp) : bits_(bits), timestamp_(timestamp) {}

  uint64_t bits_;
  int64_t timestamp_;
};

// Storage for the events one thread makes, carved from shared blocks: one
// heap allocation per block rather than per event, and freeing an event, on
// whichever thread, is one atomic decrement instead of a free() that has to
// lock the making thread's malloc arena. A block goes back to the heap once
// the arena has moved past it and its last event is gone, so events may
// outlive the arena. Used by one thread at a time.
class EventArena {
 public:
  EventArena() = default;
  ~EventArena();
  EventArena(const EventArena&) = delete;
  EventArena& operator=(const EventArena&) = delete;

 private:
  friend class InputLogEvent;
  struct Block;

  // Room for `bytes` (a multiple of 8) and its distance from the block
  // start in 8-byte units; nullptr when `bytes` is too large for a block.
  void* Allocate(size_t bytes, uint64_t* units);
  // Hands the current block over to its events.
  void Retire();
  static void Release(Block* block);

  Block* block_ = nullptr;
  size_t used_ = 0;
  int64_t handed_out_ = 0;
};

using EventPtr = InputLogEvent::Ptr;

// Appends the event's readable form, the way diagnostics show a single
// event: "{", "  Message: " and the quoted message followed by ",",
// "  Timestamp: " and the milliseconds, "}" (four lines, no final line end).
void AppendReadable(std::string* out, const InputLogEvent& event);

struct PutLogEventsRequest {
  // A run of events owned elsewhere (the batching thread's pending list).
  std::span<const EventPtr> logEvents;
  std::optional<std::string> logGroupName;
  std::optional<std::string> logStreamName;
  std::optional<std::string> sequenceToken;
};

struct RejectedLogEventsInfo {
  std::optional<int64_t> expiredLogEventEndIndex;
  std::optional<int64_t> tooNewLogEventStartIndex;
  std::optional<int64_t> tooOldLogEventEndIndex;
};

struct PutLogEventsResult {
  std::optional<std::string> nextSequenceToken;
  std::optional<RejectedLogEventsInfo> rejectedLogEventsInfo;
};

struct CreateLogGroupRequest {
  std::optional<std::string> logGroupName;
};

struct CreateLogStreamRequest {
  std::optional<std::string> logGroupName;
  std::optional<std::string> logStreamName;
};

// The three operations. Every error returned is a ServiceError
// (service_error.hpp). Calls block until the client is done, its own
// retries included. A client is used by one thread at a time.
class Client {
 public:
  virtual ~Client() = default;

  // On failure `*result` is left empty.
  virtual base::Error PutLogEvents(const PutLogEventsRequest& request,
                                   PutLogEventsResult* result) = 0;
  virtual base::Error CreateLogGroup(const CreateLogGroupRequest& request) = 0;
  virtual base::Error CreateLogStream(const CreateLogStreamRequest& request) = 0;
};

}  // namespace cwlogs
