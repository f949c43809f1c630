#include "agent/line_logger.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/stderr.hpp"

namespace agent {

std::string FormatLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) { base::WriteStderr(FormatLine(std::time(nullptr), message)); }

void Fatal(std::string_view message) {
  Log(message);
  _exit(1);
}

}  // namespace agent
