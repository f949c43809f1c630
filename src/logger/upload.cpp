// Placeholder until batch upload lands: nothing is sent, every batch is
// written to standard error so that no event is lost silently.
#include "base/stderr.hpp"
#include "logger/logger.hpp"

namespace logger {

void Logger::flush(std::span<const cwlogs::EventPtr> events, const bool*) {
  if (!events.empty()) failBatch(events);
}

AttemptResult Logger::putBatch(const bool*, cwlogs::PutLogEventsRequest*) { return {}; }

void Logger::failBatch(std::span<const cwlogs::EventPtr> batch) {
  std::string out = "batch failed: ";
  for (const auto& e : batch) out.append(e->message()).push_back('\n');
  base::WriteStderr(out);
}

}  // namespace logger
