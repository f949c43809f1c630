#include "logger/event_queue.hpp"

#include <cassert>

namespace logger {

namespace {

static_assert((kEventQueueSegment & (kEventQueueSegment - 1)) == 0);
constexpr size_t kSlotMask = kEventQueueSegment - 1;

}  // namespace

struct EventQueue::Segment {
  // Set by the producer before it publishes the first event of the next
  // segment, so the consumer finds it once it sees that event.
  std::atomic<Segment*> next{nullptr};
  cwlogs::EventPtr slots[kEventQueueSegment];
};

EventQueue::EventQueue(size_t capacity, size_t wake_threshold)
    : capacity_(capacity), wake_threshold_(wake_threshold) {
  assert(capacity > 0);
  assert(wake_threshold >= 1 && wake_threshold <= capacity);
  head_segment_ = tail_segment_ = NewSegment();
}

EventQueue::~EventQueue() {
  for (Segment* s = head_segment_; s != nullptr;) {
    Segment* next = s->next.load(std::memory_order_acquire);
    delete s;
    s = next;
  }
  delete spare_.load(std::memory_order_acquire);
}

EventQueue::Segment* EventQueue::NewSegment() {
  segments_held_.fetch_add(1, std::memory_order_relaxed);
  return new Segment;
}

void EventQueue::Recycle(Segment* segment) {
  // Its slots were all moved out; the newest drained segment is the one
  // kept, the one it replaces goes back to the heap.
  segment->next.store(nullptr, std::memory_order_relaxed);
  if (Segment* old = spare_.exchange(segment, std::memory_order_acq_rel)) {
    delete old;
    segments_held_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool EventQueue::TryPush(cwlogs::EventPtr* event) {
  const size_t t = tail_.load(std::memory_order_relaxed);
  if (t - cached_head_ >= capacity_) {
    cached_head_ = head_.load(std::memory_order_acquire);
    if (t - cached_head_ >= capacity_) return false;
  }
  if ((t & kSlotMask) == 0 && t != 0) {
    Segment* next = spare_.exchange(nullptr, std::memory_order_acq_rel);
    if (next == nullptr) next = NewSegment();
    tail_segment_->next.store(next, std::memory_order_release);
    tail_segment_ = next;
  }
  tail_segment_->slots[t & kSlotMask] = std::move(*event);
  tail_.store(t + 1, std::memory_order_release);
  // The cached head lags, so this overestimates the fill level; only when it
  // says "threshold reached" is the real level and the consumer looked at.
  if (t + 1 - cached_head_ >= wake_threshold_) {
    cached_head_ = head_.load(std::memory_order_acquire);
    if (t + 1 - cached_head_ >= wake_threshold_) {
      // A sequentially consistent read-modify-write of the published
      // position, then a sequentially consistent look at the flag: against
      // Park's store of the flag and look at the position, one of the two
      // sides sees the other (the Dekker pattern; no standalone fence, which
      // ThreadSanitizer cannot follow).
      tail_.fetch_add(0, std::memory_order_seq_cst);
      if (parked_.load(std::memory_order_seq_cst) &&
          parked_.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard<std::mutex> lock(park_mu_);
        park_cv_.notify_one();
      }
    }
  }
  return true;
}

bool EventQueue::TryPop(cwlogs::EventPtr* out) {
  const size_t h = head_.load(std::memory_order_relaxed);
  if (h == cached_tail_) {
    cached_tail_ = tail_.load(std::memory_order_acquire);
    if (h == cached_tail_) return false;
  }
  if ((h & kSlotMask) == 0 && h != 0) {
    Segment* done = head_segment_;
    head_segment_ = done->next.load(std::memory_order_acquire);
    Recycle(done);
  }
  *out = std::move(head_segment_->slots[h & kSlotMask]);
  head_.store(h + 1, std::memory_order_release);
  return true;
}

bool EventQueue::Empty() {
  const size_t h = head_.load(std::memory_order_relaxed);
  if (h != cached_tail_) return false;
  cached_tail_ = tail_.load(std::memory_order_acquire);
  return h == cached_tail_;
}

size_t EventQueue::SizeApprox() const {
  const size_t h = head_.load(std::memory_order_acquire);
  const size_t t = tail_.load(std::memory_order_acquire);
  return t - h;
}

void EventQueue::Park(std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& interrupted) {
  std::unique_lock<std::mutex> lock(park_mu_);
  parked_.store(true, std::memory_order_seq_cst);
  // Last look after announcing the parking: an event published before the
  // producer could see `parked_` is seen here.
  const size_t queued =
      tail_.load(std::memory_order_seq_cst) - head_.load(std::memory_order_relaxed);
  if (queued < wake_threshold_ && !interrupted()) {
    park_cv_.wait_until(lock, deadline,
                        [&] { return !parked_.load(std::memory_order_acquire) || interrupted(); });
  }
  parked_.store(false, std::memory_order_relaxed);
}

void EventQueue::Wake() {
  std::lock_guard<std::mutex> lock(park_mu_);
  parked_.store(false, std::memory_order_release);
  park_cv_.notify_one();
}

}  // namespace logger
