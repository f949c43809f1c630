// EventQueue: the bounded hand-over of events from the reading thread to the
// batching thread.
//
// One producer, one consumer, lock-free on both sides. Insertion never
// waits: a full queue refuses the event. The slots come in segments that
// the producer adds as the queue fills and the consumer gives back as it
// drains, so a queue that holds few events holds little memory, whatever
// its capacity: one segment, and one spare kept for the producer's next. The consumer may park
// itself while idle; the producer wakes it only when a parked consumer has let the queue fill up to
// the wake threshold, so a steady stream of lines costs the producer no system call and the
// consumer no wake-up per line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "cwlogs/api.hpp"

namespace logger {

// Events that may wait between the reading and the batching thread, at
// least: with a memory bound the Logger makes the queue as large as the
// bound can fill, so that the bound is the limit.
inline constexpr size_t kEventQueueCapacity = 65536;
// Fill level at which the producer wakes a parked consumer.
inline constexpr size_t kEventQueueWakeThreshold = 4096;
// Slots per segment: 8 KiB, one allocation per 1024 lines at most.
inline constexpr size_t kEventQueueSegment = 1024;

class EventQueue {
 public:
  // 1 <= wake_threshold <= capacity.
  explicit EventQueue(size_t capacity = kEventQueueCapacity,
                      size_t wake_threshold = kEventQueueWakeThreshold);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Producer only. Moves `*event` in and returns true, or returns false and
  // leaves `*event` as it was when the queue holds `capacity` events. Never
  // waits; allocates a segment (when no spare one is there) at most once
  // per kEventQueueSegment events; makes a system call only to wake a
  // parked consumer.
  bool TryPush(cwlogs::EventPtr* event);

  // Consumer only. Moves the oldest event into `*out` and returns true, or
  // returns false when the queue is empty.
  bool TryPop(cwlogs::EventPtr* out);

  // Consumer only: true when nothing is queued.
  bool Empty();

  // Either side: the number of queued events at some recent instant.
  size_t SizeApprox() const;

  size_t capacity() const { return capacity_; }

  // Either side: segments held at some recent instant, the spare included.
  size_t SegmentsHeld() const { return segments_held_.load(std::memory_order_relaxed); }

  // Consumer only. Parks until `deadline`, until the producer has filled the
  // queue to the wake threshold, or until Wake(), whichever comes first.
  // Returns at once when the queue is already at the threshold or when
  // `interrupted()` holds. `interrupted` is read under the parking lock, so a
  // condition set before Wake() is never missed. May return early.
  void Park(std::chrono::steady_clock::time_point deadline,
            const std::function<bool()>& interrupted);

  // Any thread: ends a Park in progress (or makes the next one return at
  // once if its `interrupted` then holds).
  void Wake();

 private:
  struct Segment;
  Segment* NewSegment();
  void Recycle(Segment* segment);

  const size_t capacity_;
  const size_t wake_threshold_;

  // Consumer's line: its position, its segment, and its last view of the
  // producer's position.
  alignas(64) std::atomic<size_t> head_{0};
  Segment* head_segment_;
  size_t cached_tail_ = 0;

  // Producer's line: its position, its segment, and its last view of the
  // consumer's.
  alignas(64) std::atomic<size_t> tail_{0};
  Segment* tail_segment_;
  size_t cached_head_ = 0;

  // A drained segment the consumer left for the producer, or null.
  alignas(64) std::atomic<Segment*> spare_{nullptr};
  std::atomic<size_t> segments_held_{0};

  // Parking. `parked_` is the Dekker flag: the consumer sets it before its
  // last look at the queue, the producer reads it after publishing an event,
  // both sequentially consistent, so at least one of them sees the other.
  // The mutex is taken only on the parking and waking paths.
  alignas(64) std::atomic<bool> parked_{false};
  std::mutex park_mu_;
  std::condition_variable park_cv_;
};

}  // namespace logger
