// Starting a child program and knowing, before going on, whether it runs.
//
// Spawn forks and execs in one step and reports a failed exec as a value:
// the child tells the parent its exec's errno over a close-on-exec pipe, so
// that end of file on it means the new program is running. Called from the
// entrypoint's only thread; blocks until the child has exec'd or failed.
#pragma once

#include <sys/types.h>

#include <span>

namespace entrypoint {

// What the child sets up between fork and exec.
struct ChildSetup {
  // Descriptors that become the child's 0, 1 and 2; -1 keeps the parent's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A descriptor that becomes the child's 3 (the agents' control pipe); -1
  // leaves 3 closed.
  int fd3 = -1;
  // Signals the program starts with ignored (an ignored signal stays ignored
  // across exec). Every other signal starts at its default action, and none
  // is blocked, whatever the parent had.
  std::span<const int> ignored;
  // A program name without a '/' is looked up on PATH (execvp).
  bool search_path = false;
  // The program's environment (null-terminated); null: the parent's. Used
  // only without search_path.
  char* const* envp = nullptr;
};

struct Spawned {
  pid_t pid = -1;  // the running child, when error is 0
  int error = 0;   // errno of the failed fork or exec; the child is gone
};

// Starts argv[0] with the arguments `argv` (null-terminated) as `setup`
// says. Descriptors the parent opened close-on-exec stay out of the child,
// except those named in `setup`.
Spawned Spawn(char* const* argv, const ChildSetup& setup);

}  // namespace entrypoint
