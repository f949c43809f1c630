#include "base/stderr.hpp"

#include <cerrno>
#include <unistd.h>

namespace base {

bool WriteStderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::mutex& DebugOutputMutex() {
  static std::mutex mu;
  return mu;
}

void DebugLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(DebugOutputMutex());
  WriteStderr(text);
  WriteStderr("\n");
}

}  // namespace base
