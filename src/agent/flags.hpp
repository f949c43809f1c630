// The agent's command line: two boolean flags, read the way Go's flag
// package reads them, so that scripts written for the agent keep working.
//
//   -X       show internal logs
//   -stderr  the input is the application's standard error (level "ERROR")
//
// Interpretation stops at the first argument that is empty, a lone "-", or
// does not start with "-"; "--" stops it and is dropped. A flag takes one or
// two dashes and an optional "=value" (1 t T TRUE true True / 0 f F FALSE
// false False). The last occurrence wins.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agent {

struct Flags {
  bool X = false;              // debug lines on standard error
  bool stderr_stream = false;  // -stderr: level "ERROR" instead of "INFO"
};

struct FlagsOutcome {
  enum Kind { kOk, kHelp, kError };
  Kind kind = kOk;
  // For kError: the one-line message, without line end, e.g.
  // "flag provided but not defined: -v".
  std::string error;
};

// Interprets `args` (the arguments after the program name) into `*flags`.
// On kHelp or kError `*flags` may be partly set and must not be used.
FlagsOutcome ParseFlags(std::span<const std::string_view> args, Flags* flags);

// The four-line usage text for a program invoked as `program`.
std::string UsageText(std::string_view program);

// Parses the process's command line. On a request for help writes the
// usage text, on an error the message and the usage text, to standard
// error, then exits with status 2. Returns only on success.
Flags ParseCommandLineOrExit(int argc, char** argv);

}  // namespace agent
