// The dump of a batch that cannot be delivered: "batch failed: " and its
// events as a JSON array, in one write, or a plainer form when that fails.
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/stderr.hpp"
#include "logger/logger.hpp"
#include "logger/uploaders.hpp"

namespace logger {

void Logger::failBatch(std::span<const cwlogs::EventPtr> batch) {
  try {
    std::vector<const cwlogs::InputLogEvent*> events;
    events.reserve(batch.size());
    for (const cwlogs::EventPtr& e : batch) events.push_back(e.get());
    failBatch(events);
  } catch (const std::bad_alloc&) {
    // Out of memory for the whole dump (a stop's list can be long): each
    // half is a dump of its own, until one event is all that is left.
    if (batch.size() < 2) {
      WritePanic("out of memory: an event could not be dumped");
      return;
    }
    failBatch(batch.first(batch.size() / 2));
    failBatch(batch.subspan(batch.size() / 2));
  }
}

void Logger::failBatch(std::span<const cwlogs::InputLogEvent* const> batch) {
  uint64_t dumped = 0;
  for (const auto& e : batch) dumped += e->form().agent_report ? 0 : 1;
  // The prefix and the JSON go out as one item, so that no other line of
  // the agent's lands inside it and the JSON parses back.
  constexpr std::string_view kPrefix = "batch failed: ";
  std::string json;
  size_t reserve = kPrefix.size() + 2;
  for (const auto& e : batch) reserve += cwlogs::MessageSize(envelope_, *e) * 2 + 48;
  json.reserve(reserve);
  json.append(kPrefix);
  json.push_back('[');
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) json.push_back(',');
    json.append("{\"Message\":\"");
    cwlogs::AppendEscapedMessage(&json, envelope_, *batch[i]);
    json.append("\",\"Timestamp\":");
    json.append(std::to_string(batch[i]->timestamp()));
    json.push_back('}');
  }
  json.append("]\n");
  // Counted once the text is made: a dump that runs out of memory before
  // is made again in parts.
  metrics_.Dumped(dumped);
  const bool written = dumpWriter_ ? dumpWriter_(json) : base::WriteStderr(json);
  if (written) return;

  // The events must show up somewhere; a plainer form has another chance.
  std::string plain(kPrefix);
  plain.append("cwlogs::InputLogEvent[]{");
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) plain.append(", ");
    cwlogs::AppendReadable(&plain, envelope_, *batch[i]);
  }
  plain.append("}\n");
  base::WriteStderr(plain);
}

}  // namespace logger
