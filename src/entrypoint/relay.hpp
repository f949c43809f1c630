// What the entrypoint writes to its own standard error: its messages, the
// agents' standard error, and, once an agent is given up, the
// application's output. All of it goes out in whole lines, each batch in
// one write, so that nothing one writer says is cut by another's.
//
// Called from the entrypoint's only thread. Writes block while standard
// error has no room (they wait with poll when it is non-blocking).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace entrypoint {

// Writes all of `text` to `fd`, retrying interrupted and partial writes and
// waiting for room when `fd` is non-blocking. False when `fd` refuses the
// bytes (a closed reader: the rest is dropped, there is nowhere else).
bool WriteAll(int fd, std::string_view text);

// Writes the line for `message`, with the program's name in front and the
// agent's time stamp (base::LogLine), to standard error.
void LogLine(std::string_view message);

// Copies the lines of one pipe to standard error.
class LineRelay {
 public:
  enum class Form {
    kAsIs,      // byte for byte
    kTagged,    // each line with `tag` in front
    kReadable,  // each line as the agent's readable form of an event
  };

  // Takes `fd`, the read end of a pipe, which it reads without blocking:
  // it sets O_NONBLOCK on it, so no other process may read from it.
  LineRelay(int fd, Form form, std::string tag = "");
  ~LineRelay();
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  int fd() const { return fd_; }

  // Reads what the pipe holds and writes every complete line. At the end of
  // the pipe writes the rest (a last line without a line feed gets one) and
  // returns false; true while the pipe may bring more.
  bool Pump();

 private:
  // Writes the lines of held_[0, end), which ends in a line feed.
  void Emit(size_t end);

  int fd_;
  Form form_;
  std::string tag_;
  std::string held_;
};

// A text held longer than this without a line feed is written as a line of
// its own: a writer that never ends its line must not grow the entrypoint.
inline constexpr size_t kMaxHeldLine = 1 << 20;

}  // namespace entrypoint
