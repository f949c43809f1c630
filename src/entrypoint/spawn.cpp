#include "entrypoint/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace entrypoint {
namespace {

// Makes `fd` the child's descriptor `target`, open across exec.
bool MoveTo(int fd, int target) {
  if (fd < 0) return true;
  if (fd == target) {
    // dup2 onto itself would leave the close-on-exec flag set.
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return dup2(fd, target) == target;
}

// Runs in the child between fork and exec: only calls that are safe there.
[[noreturn]] void BecomeChild(char* const* argv, const ChildSetup& setup, int report) {
  // Numbers 32 and 33 belong to the C library's threads; sigaction refuses
  // them, and KILL and STOP, harmlessly.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  for (int sig : setup.ignored) signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // A target descriptor may hold another source (the descriptors the
  // parent made may have any number from 3 on, and 0, 1 and 2 when one of
  // those was closed at start): move each source above the targets first.
  constexpr int kTargets = 4;
  int fds[kTargets] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd, setup.fd3};
  bool ok = true;
  for (int& fd : fds) {
    if (fd >= 0 && fd < kTargets) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, kTargets);
      ok = ok && fd >= 0;
    }
  }
  for (int target = 0; ok && target < kTargets; ++target) ok = MoveTo(fds[target], target);

  int err = errno;
  if (ok) {
    if (setup.search_path) {
      execvp(argv[0], argv);
    } else {
      execve(argv[0], argv, setup.envp != nullptr ? setup.envp : environ);
    }
    err = errno;
  }
  ssize_t n;
  do {
    n = write(report, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

}  // namespace

Spawned Spawn(char* const* argv, const ChildSetup& setup) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  const pid_t pid = fork();
  if (pid == 0) BecomeChild(argv, setup, report[1]);
  const int fork_error = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return {-1, fork_error};
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The child has written its last word and is exiting.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, err != 0 ? err : ENOEXEC};
  }
  return {pid, 0};
}

}  // namespace entrypoint
