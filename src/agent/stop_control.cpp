#include "agent/stop_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/digits.hpp"

namespace agent {

StopControl::StopControl(int control_fd, std::optional<std::chrono::nanoseconds> timeout,
                         logger::Logger* log)
    : fd_(control_fd), timeout_(timeout), log_(log) {}

void StopControl::Read() {
  if (fd_ < 0) return;
  char buf[64];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The entrypoint is gone: nobody will say more.
    close(fd_);
    fd_ = -1;
    Start();
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == 'x') {
      Start();
    } else if (buf[i] == 't') {
      Start();
      MoveDeadline(Clock::now() + kHurry);
    }
  }
}

void StopControl::Start() {
  if (started_) return;
  started_ = true;
  if (timeout_) {
    MoveDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout_));
  }
}

void StopControl::MoveDeadline(Clock::time_point t) {
  if (deadline_ && *deadline_ <= t) return;
  deadline_ = t;
  log_->StopBy(t);
}

int ControlDescriptor(const char* value) {
  if (value == nullptr) return -1;
  int fd = 0;
  if (!base::ParseDigits(value, 4, &fd) || fd < 3) return -1;
  if (fcntl(fd, F_GETFD) < 0) return -1;
  // Not passed on to anything the agent might start.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace agent
