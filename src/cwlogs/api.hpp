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
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace cwlogs {

class EventArena;

// The largest event, as the service counts one: its message's UTF-8 bytes
// plus a fixed overhead. A message is thus at most kMaxEventMessage bytes
// as sent (the envelope written out and escaped). PutLogEvents refuses the
// whole request for a single larger event. The service has since raised
// its limit to 1 MB; the agent keeps to 256 KiB, which every version of the
// service, and every stand-in for it, takes.
inline constexpr size_t kMaxEventSize = 262'144;
inline constexpr size_t kEventSizeOverhead = 26;
inline constexpr size_t kMaxEventMessage = kMaxEventSize - kEventSizeOverhead;

// How an envelope that embeds JSON objects (Envelope::embeds_objects) puts
// an event's text into the message. Decided once, when the event is made
// (Envelope::FormOf); an envelope that does not embed reads every form as
// kString.
struct MessageForm {
  enum Kind : uint8_t {
    kString = 0,   // the text, as a JSON string, is the message's value
    kObject = 1,   // the text is a JSON line (json_line.hpp): it is the value
    kMetrics = 2,  // a JSON line in EMF: the message itself, with the
                   // envelope's members it lacks added first
    kPiece = 3,    // a piece of a line cut for length: a string, and no
                   // event joined from it is a JSON line either
  };
  Kind kind = kString;
  // kMetrics: bit i set when the object has the envelope's member i itself.
  uint8_t own = 0;
  // The agent's own report of its metrics, not a line of the application's:
  // a kMetrics object sent as it is under any envelope (it carries the
  // envelope's members itself: `own` has them all), and left out of every
  // count of the application's events.
  bool agent_report = false;
  // The line's own severity (QUARLEN_LEVEL_FROM_LINE): an index into
  // kEventLevels, 0 for none, when the envelope's "level" member stays.
  uint8_t level = 0;
};

// The severities an event may carry of its own (MessageForm::level), as
// the envelope's "level" member writes them; index 0 is none.
inline constexpr std::string_view kEventLevels[] = {"",     "TRACE", "DEBUG",    "INFO",  "NOTICE",
                                                    "WARN", "ERROR", "CRITICAL", "FATAL", "PANIC"};
inline constexpr uint8_t kEventLevelCount = sizeof(kEventLevels) / sizeof(kEventLevels[0]);

// One log event: a text and its time in milliseconds since the Unix epoch.
// The text is the event's message, or, when the request carries an
// Envelope, the line the message wraps, in the event's MessageForm.
// Immutable once made. The text lives
// in the same heap block as the record, so an event costs exactly one
// allocation, or a share of an EventArena block.
class InputLogEvent {
 public:
  struct Deleter {
    void operator()(const InputLogEvent* e) const;
  };
  using Ptr = std::unique_ptr<const InputLogEvent, Deleter>;

  // The storage is carved from `arena` when there is one and the text is
  // small; such an event may still be freed on any thread. Scans the text
  // once for the size of its JSON-escaped form. Throws std::bad_alloc for a
  // text of 2 GiB or more.
  static Ptr Make(std::string_view text, int64_t timestamp, EventArena* arena = nullptr,
                  MessageForm form = {});

  std::string_view text() const {
    return {reinterpret_cast<const char*>(this + 1), static_cast<size_t>(bits_ & kSizeMask)};
  }
  int64_t timestamp() const { return timestamp_; }
  MessageForm form() const {
    return {static_cast<MessageForm::Kind>((bits_ >> kKindShift) & 3),
            static_cast<uint8_t>((bits_ >> kOwnShift) & 7), (bits_ & kAgentReportBit) != 0,
            level()};
  }
  // MessageForm::level.
  uint8_t level() const { return static_cast<uint8_t>((bits_ >> kLevelShift) & kLevelMask); }
  // The plain form: kString, no level of its own, not the agent's report.
  // Under any envelope its message is the envelope's head, the text
  // escaped, the tail.
  bool plain() const {
    return (bits_ &
            ((uint64_t{3} << kKindShift) | (kLevelMask << kLevelShift) | kAgentReportBit)) == 0;
  }
  // The size of the text once JSON-escaped (base::JsonEscapedSize); equal
  // to the text's size exactly when escaping leaves the text as it is.
  size_t escaped_size() const {
    const uint64_t growth = (bits_ >> kGrowthShift) & kGrowthMask;
    if (growth == kGrowthMask) return EscapedSizeSlow();
    return text().size() + growth;
  }

  // Frees the events of `events` and leaves each null (null ones are
  // skipped): the same as resetting each, with one atomic decrement for a
  // run of events carved from the same arena block rather than one per
  // event. Any thread.
  static void FreeAll(std::span<Ptr> events);

  InputLogEvent(const InputLogEvent&) = delete;
  InputLogEvent& operator=(const InputLogEvent&) = delete;

 private:
  friend class EventArena;
  // The text's size takes the low 31 bits, and bit 31 marks the agent's
  // report (MessageForm::agent_report); the next 10 say by how much
  // escaping grows it (all ones: too much to say, scan again; only lines
  // with hundreds of escapes get there); 4 hold the line's own level
  // (MessageForm::level); then 2 bits of the form's kind
  // and 3 of its `own`; the high 13 hold how far, in 8-byte units, the
  // event sits from the start of its arena block, or 0 when the event has a
  // heap block of its own. Keeps the header at 16 bytes: the batch cut and
  // the body's size come from the header, and the envelope, the same for
  // every line, is not stored.
  static constexpr uint64_t kSizeMask = (uint64_t{1} << 31) - 1;
  static constexpr uint64_t kAgentReportBit = uint64_t{1} << 31;
  static constexpr int kGrowthShift = 32;
  static constexpr uint64_t kGrowthMask = (uint64_t{1} << 10) - 1;
  static constexpr int kLevelShift = 42;
  static constexpr uint64_t kLevelMask = 15;
  static constexpr int kKindShift = 46;
  static constexpr int kOwnShift = 48;
  static constexpr int kOffsetShift = 51;

  InputLogEvent(uint64_t bits, int64_t timestamp) : bits_(bits), timestamp_(timestamp) {}
  size_t EscapedSizeSlow() const;

  uint64_t bits_;
  int64_t timestamp_;
};

// How a line becomes an event's message: `head`, the line escaped as the
// inside of a JSON string, then `tail`. The agent's envelope is
// {"instance":...,"image":...,"level":...,"message":" as head and "} as
// tail, so each event stores its line alone and the envelope is written out
// where a message is needed: into a request body, a dump, a diagnostic.
// Head and tail are texts of the caller's own, each valid UTF-8 by itself.
// Immutable; shared by the threads that read events.
//
// An envelope made of members may also embed JSON lines: a kObject event's
// message is {<members>,"<key>":<the object>}, the object's bytes as
// written less the blanks around them; a kMetrics event's message is the
// object itself with the members it lacks put first, "{" <member>, ...
// <the object after its "{">, so that CloudWatch reads its metrics.
class Envelope {
 public:
  Envelope(std::string head, std::string tail);
  // {"<name>":"<value>",...,"<message_key>":<message>}: at most
  // kMaxLookedForNames members (json_line.hpp), names of at most
  // kMaxLookedForName bytes.
  struct Member {
    std::string name;
    std::string value;
  };
  // With `own_levels`, it also makes the copies For gives.
  Envelope(std::vector<Member> members, std::string_view message_key, bool embed_objects,
           bool own_levels = false);

  // The envelope an event is written under: this one, or, for an event with
  // a level of its own (MessageForm::level), its copy whose member named
  // "level" has that value (none without such a member, or without
  // `own_levels`). One test for an
  // event without a level.
  const Envelope& For(const InputLogEvent& event) const {
    const uint8_t level = event.level();
    if (level == 0 || by_level_.empty()) [[likely]]
      return *this;
    return *by_level_[level];
  }

  // Whether JSON lines become objects in the message; else every event's
  // text is a string whatever its form.
  bool embeds_objects() const { return embed_; }
  // The form of an event to be made of `text`: kString unless the envelope
  // embeds objects and `text` is a JSON line. A text whose first byte that
  // is not blank is not "{" costs one test. Allocates nothing; any thread.
  MessageForm FormOf(std::string_view text) const;
  // The same, also when the envelope does not embed, in the one pass that
  // finds a JSON line's top-level members named `value_names` (at most
  // kMaxValueNames, ScanJsonLine): `values[i]` is the first one's value as
  // written, empty when there is none. Only a text starting with "{" (after
  // blanks) is scanned; `*json_line` says whether it is a JSON line.
  MessageForm FormOf(std::string_view text, std::span<const std::string_view> value_names,
                     std::string_view* values, bool* json_line) const;

  const std::string& head() const { return head_; }
  // The longest head among this envelope and its copies per level.
  size_t longest_head() const {
    size_t n = head_.size();
    for (const auto& e : by_level_) {
      if (e && e->head_.size() > n) n = e->head_.size();
    }
    return n;
  }
  const std::string& tail() const { return tail_; }
  // Head and tail JSON-escaped once more, as a JSON string holding the
  // message holds them.
  const std::string& escaped_head() const { return escaped_head_; }
  const std::string& escaped_tail() const { return escaped_tail_; }

 private:
  std::string head_;
  std::string tail_;
  std::string escaped_head_;
  std::string escaped_tail_;

  // Embedding (embed_ only). The head without the quote that opens the
  // message, and the tail without the one that closes it, as is and
  // escaped.
  friend size_t MessageSizeOfForm(const Envelope*, const InputLogEvent&);
  friend void AppendMessage(std::string*, const Envelope*, const InputLogEvent&);
  friend void AppendEscapedMessage(std::string*, const Envelope*, const InputLogEvent&);
  friend size_t EscapedMessageBound(const Envelope*, const InputLogEvent&);
  bool embed_ = false;
  std::string object_head_, escaped_object_head_;
  std::string object_tail_, escaped_object_tail_;
  // Each member as "<name>":"<value>", followed by a comma, as is and
  // escaped; and the names alone, for FormOf.
  std::vector<std::string> member_text_, escaped_member_text_;
  std::vector<std::string> member_names_;
  std::vector<std::string_view> member_name_views_;
  // Index l: this envelope with "level" set to kEventLevels[l] (index 0
  // unused); empty when the envelope has no "level" member.
  std::vector<std::unique_ptr<const Envelope>> by_level_;
};

// Whether the message of `event` under `envelope` is the JSON object its
// text holds (kObject, kMetrics under an envelope that embeds them, and the
// agent's report under any envelope), written by AppendEscapedMessage,
// rather than a string between the envelope's head and tail.
bool WrittenAsObject(const Envelope* envelope, const InputLogEvent& event);

// An event's message under `envelope`; a null envelope means the event's
// text is its message. Its size in bytes, the message itself, and the
// message JSON-escaped (for a JSON string), the last in one pass over the
// line that does both escapings.
size_t MessageSizeOfForm(const Envelope* envelope, const InputLogEvent& event);
inline size_t MessageSize(const Envelope* envelope, const InputLogEvent& event) {
  // The common event, sized from its header: the batch cut and the counts
  // ask for every event's size.
  if (envelope != nullptr && event.plain()) {
    return envelope->head().size() + event.escaped_size() + envelope->tail().size();
  }
  return MessageSizeOfForm(envelope, event);
}
void AppendMessage(std::string* out, const Envelope* envelope, const InputLogEvent& event);
void AppendEscapedMessage(std::string* out, const Envelope* envelope, const InputLogEvent& event);
// At least the size AppendEscapedMessage appends, from the event's header
// alone (no scan of the text): what a request body reserves for it.
size_t EscapedMessageBound(const Envelope* envelope, const InputLogEvent& event);

// Storage for the events one thread makes, carved from shared 64 KiB
// blocks: one allocation per block rather than per event, and freeing an
// event, on whichever thread, is one atomic decrement instead of a free()
// that has to lock the making thread's malloc arena. A block goes back to
// the spare pool once the arena has moved past it and its last event is
// gone, so events may outlive the arena. Used by one thread at a time.
class EventArena {
 public:
  EventArena() = default;
  ~EventArena();
  EventArena(const EventArena&) = delete;
  EventArena& operator=(const EventArena&) = delete;

  // Blocks whose events are all gone wait in a process-wide pool for the
  // next block an arena needs. This gives back to the system the spare
  // blocks that no arena has taken since the previous call, and returns how
  // many: called at a steady pace (the batching thread, once per tick), it
  // keeps what a steady stream cycles through and lets go of what a burst
  // left over. Any thread.
  static size_t TrimSpares();

 private:
  friend class InputLogEvent;
  struct Block;

  // Room for `bytes` (a multiple of 8) and its distance from the block
  // start in 8-byte units; nullptr when `bytes` is too large for a block.
  void* Allocate(size_t bytes, uint64_t* units);
  // Hands the current block over to its events.
  void Retire();
  // `n` of the block's events are gone.
  static void Release(Block* block, int64_t n = 1);

  Block* block_ = nullptr;
  size_t used_ = 0;
  int64_t handed_out_ = 0;
};

using EventPtr = InputLogEvent::Ptr;

// Appends the event's readable form, the way diagnostics show a single
// event: "{", "  Message: " and the quoted message followed by ",",
// "  Timestamp: " and the milliseconds, "}" (four lines, no final line end).
void AppendReadable(std::string* out, const Envelope* envelope, const InputLogEvent& event);

// The entity of a PutLogEvents call: the service its events come from,
// which CloudWatch links to the service's other telemetry ("Explore
// related"). Pairs in the order given; the maker keeps to the API's limits
// (kEntity* below), which the client checks too.
struct Entity {
  std::vector<std::pair<std::string, std::string>> keyAttributes;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The API's limits on an entity: 2 to 4 key attributes, keys of 1 to 32
// characters, values of 1 to 512; at most 10 attributes, keys of 1 to 256
// characters, values of 1 to 512.
inline constexpr size_t kEntityMinKeyAttributes = 2;
inline constexpr size_t kEntityMaxKeyAttributes = 4;
inline constexpr size_t kEntityMaxKeyAttributeKey = 32;
inline constexpr size_t kEntityMaxAttributes = 10;
inline constexpr size_t kEntityMaxAttributeKey = 256;
inline constexpr size_t kEntityMaxValue = 512;

struct PutLogEventsRequest {
  // A run of events owned elsewhere (the batching thread's pending list).
  std::span<const EventPtr> logEvents;
  std::optional<std::string> logGroupName;
  std::optional<std::string> logStreamName;
  std::optional<std::string> sequenceToken;
  // What wraps each event's text into its message, owned elsewhere (the
  // Logger); null: the texts are the messages.
  const Envelope* envelope = nullptr;
  // The events' entity, owned elsewhere (the Logger); null: none is sent.
  const Entity* entity = nullptr;
};

struct RejectedLogEventsInfo {
  std::optional<int64_t> expiredLogEventEndIndex;
  std::optional<int64_t> tooNewLogEventStartIndex;
  std::optional<int64_t> tooOldLogEventEndIndex;
};

struct PutLogEventsResult {
  std::optional<std::string> nextSequenceToken;
  std::optional<RejectedLogEventsInfo> rejectedLogEventsInfo;
  // rejectedEntityInfo.errorType: the entity was refused (the events may
  // still have been accepted), e.g. "InvalidAttributes".
  std::optional<std::string> rejectedEntityErrorType;
  // Not from the reply: what became of each send of the call, in order,
  // the client's own resends after a failed one included (botocore's
  // ResponseMetadata.RetryAttempts counts the same resends). Set whether
  // the call succeeds or fails; the caller sees the last reply only.
  // Failures found before anything is sent (no region, no credentials, a
  // request the checks refuse) make no send.
  struct Send {
    // How much of the request went out (net::RequestSent): none of it
    // (no connection), its writing had begun, or all of it.
    enum class Progress : uint8_t { kNone, kBegun, kWhole };
    Progress progress = Progress::kNone;
    // A reply said how the request fared: an error reply, or a success
    // that arrived whole and decoded. A request written whole without such
    // a reply (lost, cut off, or later than the idle limit) may have been
    // stored all the same, and its resend may store its events twice.
    bool answered = false;
    bool throttled = false;     // the reply was ThrottlingException
    bool server_error = false;  // the reply had a 5xx status
  };
  std::vector<Send> sends;
};

// Tag keys and values, in the order given.
using Tags = std::vector<std::pair<std::string, std::string>>;

struct CreateLogGroupRequest {
  std::optional<std::string> logGroupName;
  // The settings of a new group, each absent unless given (the initialisers
  // let callers that name only the group leave them out).
  // The ARN of the KMS key that encrypts the group's data.
  std::optional<std::string> kmsKeyId = std::nullopt;
  std::optional<Tags> tags = std::nullopt;
  // "STANDARD" or "INFREQUENT_ACCESS".
  std::optional<std::string> logGroupClass = std::nullopt;
};

struct PutRetentionPolicyRequest {
  std::optional<std::string> logGroupName;
  std::optional<int32_t> retentionInDays;
};

struct CreateLogStreamRequest {
  std::optional<std::string> logGroupName;
  std::optional<std::string> logStreamName;
};

// The operations the agent uses. Every error returned is a ServiceError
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
  // One send, without the client's own retries: the caller, which makes
  // this call only as a follow-up to creating a group, decides whether and
  // when to try again.
  virtual base::Error PutRetentionPolicy(const PutRetentionPolicyRequest& request) = 0;

  // The requests that the last call of this client sent, its own resends
  // included (those whose writing began): what a create call spent of the
  // account's quota. A client that does not count them says 1.
  virtual int LastCallSends() const { return 1; }

  // Gives back memory kept for the next call, such as buffers sized for the
  // largest request so far. The pipeline calls it when it has had nothing
  // to send for a while. Never fails.
  virtual void ReleaseMemory() {}
};

}  // namespace cwlogs
