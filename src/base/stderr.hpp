// Direct, unbuffered writes to standard error.
//
// The pipeline writes its diagnostics straight to file descriptor 2, each
// message in one write(2) call, so that lines from different threads never
// tear. Write failures are ignored: there is nowhere left to report them.
#pragma once

#include <mutex>
#include <string_view>

namespace base {

// Writes `text` to standard error, retrying on EINTR and short writes.
// Returns false when the descriptor refused the bytes.
bool WriteStderr(std::string_view text);

// The process-wide lock that every debug line takes, so debug lines from
// the reading thread and the uploading thread never mix.
std::mutex& DebugOutputMutex();

// Writes `text` and then a line feed, as two writes, under DebugOutputMutex().
void DebugLine(std::string_view text);

}  // namespace base
