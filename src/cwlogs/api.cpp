#include "cwlogs/api.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "base/json_escape.hpp"
#include "base/quote.hpp"
#include "cwlogs/json_line.hpp"

namespace cwlogs {
namespace {

// 64 KiB holds some 540 events of 100-byte lines; an event above 8 KiB gets
// a heap block of its own, so no more than an eighth of a block is left
// unused when an event does not fit.
constexpr size_t kBlockBytes = 65536;
constexpr size_t kMaxArenaEvent = kBlockBytes / 8;
// The block's counter sits alone in the first cache line: the making thread
// writes events behind it while other threads decrement it.
constexpr size_t kBlockHeader = 64;
// Spare blocks kept for reuse, at most 8 MiB. Blocks cycle from the arena
// through the queue and the uploads back to the pool; mapping a fresh one
// costs a system call and a page fault per page, so the blocks a steady
// stream needs stay in the pool, and TrimSpares gives back the ones a
// burst left over.
constexpr size_t kMaxSpareBlocks = 128;

struct SpareBlocks {
  std::mutex mu;
  void* head = nullptr;  // each spare block starts with the next one's address
  size_t count = 0;
  // The fewest spares there were since the last trim: that many sat unused
  // all the while.
  size_t low = 0;
};

// Never destroyed: events may be freed while the process exits.
SpareBlocks& Spares() {
  static SpareBlocks* spares = new SpareBlocks;
  return *spares;
}

// Blocks are mappings of their own rather than heap memory, so a block that
// is given back leaves the process at once instead of a hole in the heap.
void* MapBlock() {
  void* block =
      mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void UnmapBlock(void* block) { munmap(block, kBlockBytes); }

void* TakeBlock() {
  SpareBlocks& s = Spares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (void* block = s.head) {
      std::memcpy(&s.head, block, sizeof(void*));
      --s.count;
      s.low = std::min(s.low, s.count);
      return block;
    }
  }
  return MapBlock();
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
  UnmapBlock(block);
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

InputLogEvent::Ptr InputLogEvent::Make(std::string_view text, int64_t timestamp, EventArena* arena,
                                       MessageForm form) {
  if (text.size() > kSizeMask) throw std::bad_alloc();
  const uint64_t growth =
      std::min<uint64_t>(base::JsonEscapedSize(text) - text.size(), kGrowthMask);
  const size_t bytes = sizeof(InputLogEvent) + text.size();
  uint64_t units = 0;
  void* block = nullptr;
  if (arena != nullptr) block = arena->Allocate((bytes + 7) & ~size_t{7}, &units);
  // Header and text in one block; the text follows the header.
  if (block == nullptr) block = ::operator new(bytes);
  const uint64_t form_bits =
      (uint64_t{form.level & kLevelMask} << kLevelShift) | (uint64_t{form.kind} << kKindShift) |
      (uint64_t{form.own & 7u} << kOwnShift) | (form.agent_report ? kAgentReportBit : 0);
  auto* event = ::new (block) InputLogEvent(
      (units << kOffsetShift) | form_bits | (growth << kGrowthShift) | text.size(), timestamp);
  if (!text.empty()) {
    std::memcpy(static_cast<char*>(block) + sizeof(InputLogEvent), text.data(), text.size());
  }
  return Ptr(event);
}

void InputLogEvent::FreeAll(std::span<Ptr> events) {
  // Consecutive events mostly share a block (some 540 lines fill one).
  EventArena::Block* run = nullptr;
  int64_t run_size = 0;
  for (Ptr& p : events) {
    const InputLogEvent* e = p.release();
    if (e == nullptr) continue;
    const uint64_t units = e->bits_ >> kOffsetShift;
    e->~InputLogEvent();
    if (units == 0) {
      ::operator delete(const_cast<InputLogEvent*>(e));
      continue;
    }
    auto* block = reinterpret_cast<EventArena::Block*>(
        reinterpret_cast<char*>(const_cast<InputLogEvent*>(e)) - units * 8);
    if (block != run) {
      if (run != nullptr) EventArena::Release(run, run_size);
      run = block;
      run_size = 0;
    }
    ++run_size;
  }
  if (run != nullptr) EventArena::Release(run, run_size);
}

size_t InputLogEvent::EscapedSizeSlow() const { return base::JsonEscapedSize(text()); }

EventArena::~EventArena() { Retire(); }

size_t EventArena::TrimSpares() {
  SpareBlocks& s = Spares();
  void* unused = nullptr;
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (; n < s.low; ++n) {
      void* block = s.head;
      std::memcpy(&s.head, block, sizeof(void*));
      std::memcpy(block, &unused, sizeof(void*));
      unused = block;
    }
    s.count -= n;
    s.low = s.count;
  }
  while (unused != nullptr) {
    void* next;
    std::memcpy(&next, unused, sizeof(void*));
    UnmapBlock(unused);
    unused = next;
  }
  return n;
}

void* EventArena::Allocate(size_t bytes, uint64_t* units) {
  if (bytes > kMaxArenaEvent) return nullptr;
  static_assert(sizeof(Block) <= kBlockHeader &&
                kBlockBytes / 8 <= (uint64_t{1} << (64 - InputLogEvent::kOffsetShift)));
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

void EventArena::Release(Block* block, int64_t n) {
  if (block->live.fetch_sub(n, std::memory_order_acq_rel) == n) {
    block->~Block();
    GiveBlock(block);
  }
}

Envelope::Envelope(std::string head, std::string tail)
    : head_(std::move(head)), tail_(std::move(tail)) {
  base::AppendJsonEscaped(&escaped_head_, head_);
  base::AppendJsonEscaped(&escaped_tail_, tail_);
}

Envelope::Envelope(std::vector<Member> members, std::string_view message_key, bool embed_objects,
                   bool own_levels)
    : embed_(embed_objects) {
  // push_back and append rather than assignments of literals: g++ 12 warns
  // of those (-Wrestrict) where they are inlined into a build without LTO.
  head_.push_back('{');
  for (const Member& m : members) {
    std::string text;
    base::AppendJsonString(&text, m.name);
    text.push_back(':');
    base::AppendJsonString(&text, m.value);
    text.push_back(',');
    head_ += text;
    base::AppendJsonEscaped(&escaped_member_text_.emplace_back(), text);
    member_text_.push_back(std::move(text));
    member_names_.push_back(m.name);
  }
  base::AppendJsonString(&head_, message_key);
  head_.push_back(':');
  object_head_ = head_;
  object_tail_.push_back('}');
  head_.push_back('"');
  tail_.append("\"}");
  base::AppendJsonEscaped(&escaped_head_, head_);
  base::AppendJsonEscaped(&escaped_tail_, tail_);
  base::AppendJsonEscaped(&escaped_object_head_, object_head_);
  base::AppendJsonEscaped(&escaped_object_tail_, object_tail_);
  for (const std::string& name : member_names_) member_name_views_.emplace_back(name);
  // The copies per level: the same members, "level" set to each.
  for (size_t i = 0; own_levels && i < members.size(); ++i) {
    if (members[i].name != "level") continue;
    by_level_.resize(kEventLevelCount);
    for (uint8_t l = 1; l < kEventLevelCount; ++l) {
      std::vector<Member> copy = members;
      copy[i].value = kEventLevels[l];
      by_level_[l] = std::make_unique<const Envelope>(std::move(copy), message_key, embed_objects);
    }
    break;
  }
}

MessageForm Envelope::FormOf(std::string_view text) const {
  if (!embed_) return {};
  const JsonLine line = ScanJsonLine(text, member_name_views_);
  if (!line.object) return {};
  if (!line.metrics) return {MessageForm::kObject, 0};
  return {MessageForm::kMetrics, line.named};
}

MessageForm Envelope::FormOf(std::string_view text, std::span<const std::string_view> value_names,
                             std::string_view* values, bool* json_line) const {
  const JsonLine line = ScanJsonLine(text, member_name_views_, value_names, values);
  *json_line = line.object;
  if (!embed_ || !line.object) return {};
  if (!line.metrics) return {MessageForm::kObject, 0};
  return {MessageForm::kMetrics, line.named};
}

namespace {

// The form an event takes under `envelope`: kString, kObject or kMetrics.
MessageForm::Kind KindUnder(const Envelope* envelope, const InputLogEvent& event) {
  if (envelope != nullptr && event.form().agent_report) return MessageForm::kMetrics;
  if (envelope == nullptr || !envelope->embeds_objects()) return MessageForm::kString;
  const MessageForm::Kind kind = event.form().kind;
  return kind == MessageForm::kPiece ? MessageForm::kString : kind;
}

// The object's own bytes: what is kept of a JSON line.
std::string_view ObjectOf(const InputLogEvent& event) { return TrimLineBlanks(event.text()); }

}  // namespace

bool WrittenAsObject(const Envelope* envelope, const InputLogEvent& event) {
  return envelope != nullptr && KindUnder(envelope, event) != MessageForm::kString;
}

size_t MessageSizeOfForm(const Envelope* envelope, const InputLogEvent& event) {
  if (envelope != nullptr) envelope = &envelope->For(event);
  if (envelope == nullptr) return event.text().size();
  switch (KindUnder(envelope, event)) {
    case MessageForm::kObject:
      return envelope->object_head_.size() + ObjectOf(event).size() + envelope->object_tail_.size();
    case MessageForm::kMetrics: {
      size_t size = ObjectOf(event).size();
      const uint8_t own = event.form().own;
      for (size_t i = 0; i < envelope->member_text_.size(); ++i) {
        if ((own & (1u << i)) == 0) size += envelope->member_text_[i].size();
      }
      return size;
    }
    default:
      return envelope->head().size() + event.escaped_size() + envelope->tail().size();
  }
}

void AppendMessage(std::string* out, const Envelope* envelope, const InputLogEvent& event) {
  if (envelope != nullptr) envelope = &envelope->For(event);
  if (envelope == nullptr) {
    out->append(event.text());
    return;
  }
  switch (KindUnder(envelope, event)) {
    case MessageForm::kObject:
      out->append(envelope->object_head_);
      out->append(ObjectOf(event));
      out->append(envelope->object_tail_);
      return;
    case MessageForm::kMetrics: {
      // The object has a member ("_aws"), so each added member takes a
      // comma after it.
      const std::string_view object = ObjectOf(event);
      out->push_back('{');
      const uint8_t own = event.form().own;
      for (size_t i = 0; i < envelope->member_text_.size(); ++i) {
        if ((own & (1u << i)) == 0) out->append(envelope->member_text_[i]);
      }
      out->append(object.substr(1));
      return;
    }
    default:
      break;
  }
  out->append(envelope->head());
  if (event.escaped_size() == event.text().size()) {
    out->append(event.text());  // nothing to escape
  } else {
    base::AppendJsonEscaped(out, event.text());
  }
  out->append(envelope->tail());
}

void AppendEscapedMessage(std::string* out, const Envelope* envelope, const InputLogEvent& event) {
  if (envelope != nullptr) envelope = &envelope->For(event);
  // A text that escaping leaves as it is holds no quote or backslash either,
  // so the second escaping leaves it too: the common line is one copy.
  const bool verbatim = event.escaped_size() == event.text().size();
  if (envelope == nullptr) {
    if (verbatim) {
      out->append(event.text());
    } else {
      base::AppendJsonEscaped(out, event.text());
    }
    return;
  }
  switch (KindUnder(envelope, event)) {
    case MessageForm::kObject:
      // The object is part of the message's JSON text: escaped once.
      out->append(envelope->escaped_object_head_);
      base::AppendJsonEscaped(out, ObjectOf(event));
      out->append(envelope->escaped_object_tail_);
      return;
    case MessageForm::kMetrics: {
      const std::string_view object = ObjectOf(event);
      out->push_back('{');
      const uint8_t own = event.form().own;
      for (size_t i = 0; i < envelope->escaped_member_text_.size(); ++i) {
        if ((own & (1u << i)) == 0) out->append(envelope->escaped_member_text_[i]);
      }
      base::AppendJsonEscaped(out, object.substr(1));
      return;
    }
    default:
      break;
  }
  out->append(envelope->escaped_head());
  if (verbatim) {
    out->append(event.text());
  } else {
    base::AppendJsonEscapedTwice(out, event.text());
  }
  out->append(envelope->escaped_tail());
}

size_t EscapedMessageBound(const Envelope* envelope, const InputLogEvent& event) {
  if (envelope != nullptr) envelope = &envelope->For(event);
  const size_t text = event.text().size();
  // Escaping twice grows a text at most three times as much as escaping
  // once (a quote: 1 byte, 2 once, 4 twice).
  const size_t twice = text + 3 * (event.escaped_size() - text);
  if (envelope == nullptr) return event.escaped_size();
  switch (KindUnder(envelope, event)) {
    case MessageForm::kObject:
      return envelope->escaped_object_head_.size() + event.escaped_size() +
             envelope->escaped_object_tail_.size();
    case MessageForm::kMetrics: {
      size_t size = 1 + event.escaped_size();
      for (const std::string& m : envelope->escaped_member_text_) size += m.size();
      return size;
    }
    default:
      return envelope->escaped_head().size() + twice + envelope->escaped_tail().size();
  }
}

void AppendReadable(std::string* out, const Envelope* envelope, const InputLogEvent& event) {
  out->append("{\n  Message: ");
  if (envelope == nullptr) {
    base::AppendQuoted(out, event.text());
  } else {
    std::string message;
    AppendMessage(&message, envelope, event);
    base::AppendQuoted(out, message);
  }
  out->append(",\n  Timestamp: ");
  out->append(std::to_string(event.timestamp()));
  out->append("\n}");
}

}  // namespace cwlogs
