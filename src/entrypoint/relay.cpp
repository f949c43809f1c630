#include "entrypoint/relay.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/log_line.hpp"
#include "base/quote.hpp"
#include "entrypoint/descriptors.hpp"

namespace entrypoint {
namespace {

int64_t NowMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Standard error may be a non-blocking descriptor shared with others:
    // wait until it takes bytes again.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

void LogLine(std::string_view message) {
  std::string text("quarlen-logs-entrypoint: ");
  text.append(message);
  WriteAll(STDERR_FILENO, base::LogLine(std::time(nullptr), text));
}

LineRelay::LineRelay(int fd, Form form, std::string tag)
    : fd_(fd), form_(form), tag_(std::move(tag)) {
  SetNonBlocking(fd_);
}

LineRelay::~LineRelay() {
  if (fd_ >= 0) close(fd_);
}

bool LineRelay::Pump() {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      // The end (or an error, which no pipe gives in practice): the rest
      // is a line.
      if (!held_.empty()) {
        held_.push_back('\n');
        Emit(held_.size());
      }
      return false;
    }
    held_.append(buf, static_cast<size_t>(n));
    const size_t last = held_.rfind('\n');
    if (last != std::string::npos) {
      Emit(last + 1);
    } else if (held_.size() > kMaxHeldLine) {
      held_.push_back('\n');
      Emit(held_.size());
    }
    if (static_cast<size_t>(n) < sizeof buf) return true;
  }
}

void LineRelay::Emit(size_t end) {
  const std::string_view lines(held_.data(), end);
  if (form_ == Form::kAsIs) {
    WriteAll(STDERR_FILENO, lines);
  } else {
    std::string out;
    out.reserve(lines.size() + lines.size() / 8 + 64);
    const std::string stamp = form_ == Form::kReadable ? std::to_string(NowMillis()) : "";
    for (size_t start = 0; start < lines.size();) {
      const size_t lf = lines.find('\n', start);
      const std::string_view line = lines.substr(start, lf - start);
      if (form_ == Form::kTagged) {
        out.append(tag_).append(line).push_back('\n');
      } else {
        out.append("{\n  Message: ");
        base::AppendQuoted(&out, line);
        out.append(",\n  Timestamp: ").append(stamp).append("\n}\n");
      }
      start = lf + 1;
    }
    WriteAll(STDERR_FILENO, out);
  }
  held_.erase(0, end);
}

}  // namespace entrypoint
