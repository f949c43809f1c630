#include "base/stderr.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {
namespace {

std::mutex& StderrMutex() {
  static std::mutex mu;
  return mu;
}

void AwaitEvent(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        AwaitEvent(fd, POLLOUT);
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void AwaitReadable(int fd) { AwaitEvent(fd, POLLIN); }

bool WriteStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(StderrMutex());
  return WriteAll(STDERR_FILENO, text);
}

std::mutex& DebugOutputMutex() {
  static std::mutex mu;
  return mu;
}

void DebugLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard<std::mutex> lock(DebugOutputMutex());
  WriteStderr(line);
}

}  // namespace base
