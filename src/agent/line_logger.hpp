// The entry point's timestamped diagnostic lines on standard error:
// "YYYY/MM/DD HH:MM:SS message", local time, one line per write.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace agent {

// The line for `message` at `when`: local date and time, a space, the
// message, and a line feed unless the message already ends in one.
std::string FormatLine(std::time_t when, std::string_view message);

// Writes the line for `message` now, in one write.
void Log(std::string_view message);

// Logs `message`, then exits with status 1 at once, without clean-up.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace agent
