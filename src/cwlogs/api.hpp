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

// One log event: a message and its time in milliseconds since the Unix
// epoch. Immutable once made. The message bytes live in the same heap block
// as the record, so an event costs exactly one allocation.
class InputLogEvent {
 public:
  struct Deleter {
    void operator()(const InputLogEvent* e) const;
  };
  using Ptr = std::unique_ptr<const InputLogEvent, Deleter>;

  static Ptr Make(std::string_view message, int64_t timestamp);

  std::string_view message() const {
    return {reinterpret_cast<const char*>(this + 1), size_};
  }
  int64_t timestamp() const { return timestamp_; }

  InputLogEvent(const InputLogEvent&) = delete;
  InputLogEvent& operator=(const InputLogEvent&) = delete;

 private:
  InputLogEvent(size_t size, int64_t timestamp) : size_(size), timestamp_(timestamp) {}

  size_t size_;
  int64_t timestamp_;
};

using EventPtr = InputLogEvent::Ptr;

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
