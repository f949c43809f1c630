#include "entrypoint/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace entrypoint {

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int Take(int* fd) {
  const int taken = *fd;
  *fd = -1;
  return taken;
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Pipe::Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    read = fds[0];
    write = fds[1];
  }
}

Pipe::~Pipe() {
  CloseIfOpen(&read);
  CloseIfOpen(&write);
}

}  // namespace entrypoint
