// Descriptors the entrypoint owns and hands on: the pipes between the
// application, the agents and itself. Called from the entrypoint's only
// thread; nothing here blocks.
#pragma once

namespace entrypoint {

// Closes `*fd` unless it is -1, and sets it to -1.
void CloseIfOpen(int* fd);

// Hands over a descriptor: returns it and forgets it (sets `*fd` to -1),
// so that whoever held it no longer closes it.
int Take(int* fd);

// Sets O_NONBLOCK on `fd`, for every process that shares its open file;
// leaves it as it was when the flags cannot be read.
void SetNonBlocking(int fd);

// A pipe, both ends close-on-exec so that a child gets only the ends its
// ChildSetup names. Closes the ends it still holds when it goes; Take an
// end to keep it.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // False when pipe2 failed (errno tells why); both ends are then -1.
  bool ok() const { return read >= 0; }
};

}  // namespace entrypoint
