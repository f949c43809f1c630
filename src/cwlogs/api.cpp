#include "cwlogs/api.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "base/quote.hpp"

namespace cwlogs {
namespace {

// 64 KiB holds some 350 typical envelopes; an event above 8 KiB gets a heap
// block of its own, so no more than an eighth of a block is left unused
// when an event does not fit.
constexpr size_t kBlockBytes = 65536;
constexpr size_t kMaxArenaEvent = kBlockBytes / 8;
// The block's counter sits alone in the first cache line: the making thread
// writes events behind it while other threads decrement it.
constexpr size_t kBlockHeader = 64;
// Spare blocks kept for reuse, at most 8 MiB: handing a block back to
// malloc on every turn makes it coalesce and trim the heap top, and the
// page faults of growing it again cost more than the events' own work.
constexpr size_t kMaxSpareBlocks = 128;

struct SpareBlocks {
  std::mutex mu;
  void* head = nullptr;  // each spare block starts with the next one's address
  size_t count = 0;
};

// Never destroyed: events may be freed while the process exits.
SpareBlocks& Spares() {
  static SpareBlocks* spares = new SpareBlocks;
  return *spares;
}

void* TakeBlock() {
  SpareBlocks& s = Spares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (void* block = s.head) {
      std::memcpy(&s.head, block, sizeof(void*));
      --s.count;
      return block;
    }
  }
  return ::operator new(kBlockBytes);
}

void GiveBlock(void* block) {
  SpareBlocks& s = Spares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.count < kMaxSpareBlocks) {
      std::memcpy(block, &s.head, sizeof(void*));
      s.head = block;
      ++s.count;
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace

struct EventArena::Block {
  // Events freed minus, once the block is retired, events handed out: it
  // reaches zero exactly once, after both the arena and the last event are
  // done with the block.
  std::atomic<int64_t> live{0};
};

void InputLogEvent::Deleter::operator()(const InputLogEvent* e) const {
  const uint64_t units = e->bits_ >> kOffsetShift;
  e->~InputLogEvent();
  if (units == 0) {
    ::operator delete(const_cast<InputLogEvent*>(e));
    return;
  }
  auto* start = reinterpret_cast<char*>(const_cast<InputLogEvent*>(e)) - units * 8;
  EventArena::Release(reinterpret_cast<EventArena::Block*>(start));
}

InputLogEvent::Ptr InputLogEvent::Make(std::string_view message, int64_t timestamp) {
  return Make(message, timestamp, nullptr);
}

InputLogEvent::Ptr InputLogEvent::Make(std::string_view message, int64_t timestamp,
                                       EventArena* arena, bool json_safe) {
  if (message.size() > kSizeMask) throw std::bad_alloc();
  const size_t bytes = sizeof(InputLogEvent) + message.size();
  uint64_t units = 0;
  void* block = nullptr;
  if (arena != nullptr) block = arena->Allocate((bytes + 7) & ~size_t{7}, &units);
  // Header and message bytes in one block; the message follows the header.
  if (block == nullptr) block = ::operator new(bytes);
  auto* event = ::new (block) InputLogEvent(
      (units << kOffsetShift) | (json_safe ? kJsonSafeBit : 0) | message.size(), timestamp);
  if (!message.empty()) {
    std::memcpy(static_cast<char*>(block) + sizeof(InputLogEvent), message.data(), message.size());
  }
  return Ptr(event);
}

EventArena::~EventArena() { Retire(); }

void* EventArena::Allocate(size_t bytes, uint64_t* units) {
  if (bytes > kMaxArenaEvent) return nullptr;
  static_assert(sizeof(Block) <= kBlockHeader && kBlockBytes / 8 < (uint64_t{1} << 23));
  if (block_ == nullptr || kBlockBytes - used_ < bytes) {
    Retire();
    block_ = ::new (TakeBlock()) Block;
    used_ = kBlockHeader;
  }
  void* p = reinterpret_cast<char*>(block_) + used_;
  *units = used_ / 8;
  used_ += bytes;
  ++handed_out_;
  return p;
}

void EventArena::Retire() {
  if (block_ == nullptr) return;
  Block* block = block_;
  const int64_t n = handed_out_;
  block_ = nullptr;
  used_ = 0;
  handed_out_ = 0;
  if (block->live.fetch_add(n, std::memory_order_acq_rel) + n == 0) {
    block->~Block();
    GiveBlock(block);
  }
}

void EventArena::Release(Block* block) {
  if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~Block();
    GiveBlock(block);
  }
}

void AppendReadable(std::string* out, const InputLogEvent& event) {
  out->append("{\n  Message: ");
  base::AppendQuoted(out, event.message());
  out->append(",\n  Timestamp: ");
  out->append(std::to_string(event.timestamp()));
  out->append("\n}");
}

}  // namespace cwlogs
