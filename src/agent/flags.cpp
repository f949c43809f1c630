#include "agent/flags.hpp"

#include <unistd.h>

#include <vector>

#include "base/quote.hpp"
#include "base/stderr.hpp"

namespace agent {
namespace {

// strconv.ParseBool's accepted spellings; anything else is "parse error",
// the text users of Go tools are used to.
bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

FlagsOutcome Fail(std::string message) { return {FlagsOutcome::kError, std::move(message)}; }

}  // namespace

FlagsOutcome ParseFlags(std::span<const std::string_view> args, Flags* flags) {
  for (std::string_view s : args) {
    if (s.size() < 2 || s[0] != '-') break;  // positional, empty or lone "-"
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--": dropped, and the rest is ignored
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(s));
    }
    bool has_value = false;
    std::string_view value;
    // A name's first character is never the separator.
    const size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = nullptr;
    if (name == "X") {
      target = &flags->X;
    } else if (name == "stderr") {
      target = &flags->stderr_stream;
    } else if (name == "h" || name == "help") {
      return {FlagsOutcome::kHelp, {}};
    } else {
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      *target = true;  // never takes the next argument as its value
    } else if (!ParseBool(value, target)) {
      return Fail("invalid boolean value " + base::Quote(value) + " for -" + std::string(name) +
                  ": parse error");
    }
  }
  return {};
}

std::string UsageText(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program);
  out.append(":\n");
  out.append("  -X\tshow internal logs\n");
  out.append("  -stderr\n    \ttrue if this logs messages from stderr instead of stdout\n");
  return out;
}

Flags ParseCommandLineOrExit(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Flags flags;
  const FlagsOutcome outcome = ParseFlags(args, &flags);
  if (outcome.kind == FlagsOutcome::kOk) return flags;
  std::string text;
  if (outcome.kind == FlagsOutcome::kError) text = outcome.error + "\n";
  text += UsageText(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  base::WriteStderr(text);
  _exit(2);
}

}  // namespace agent
