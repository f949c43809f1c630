// Direct, unbuffered writes to standard error.
//
// Every item the agent writes to standard error (a timestamped line, a
// debug line, a dump with its prefix, a refused line's readable form) goes
// out whole: it is written under one process-wide lock, partial writes are
// continued until the item is complete, and a descriptor that is
// non-blocking (some parents hand their children such pipes) is waited on
// with poll(2) instead of failing with EAGAIN. So no other item of this
// process ever lands inside one, whatever the threads and the descriptor's
// flags. A write that fails otherwise is given up: there is nowhere left to
// report it.
#pragma once

#include <mutex>
#include <string_view>

namespace base {

// Writes `text` to standard error as one item. Returns false when the
// descriptor refused the bytes (the item may then be cut short). May block
// for as long as the reader of standard error does not read.
bool WriteStderr(std::string_view text);

// Writes all of `text` to `fd`, retrying on EINTR and short writes and
// waiting for room on EAGAIN. False on any other failure. No lock.
bool WriteAll(int fd, std::string_view text);

// Waits until `fd` is readable (or at its end, or in error), retrying on
// EINTR: what a reader of a non-blocking descriptor does on EAGAIN.
void AwaitReadable(int fd);

// The lock every debug line holds from its start to its end.
std::mutex& DebugOutputMutex();

// Writes `text` and then a line feed, as one item.
void DebugLine(std::string_view text);

}  // namespace base
