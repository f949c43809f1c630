// libFuzzer target for the flag parser, against a model of the rules the
// header states (Go's flag package for two boolean flags), written as
// differently from the parser as the rules allow: each argument is
// classified by its whole text first.
//
// Input layout: the arguments, separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/flags.hpp"
#include "base/quote.hpp"

namespace {

[[noreturn]] void Fail(const char* why) {
  __builtin_printf("flag parser property broken: %s\n", why);
  std::abort();
}

struct Model {
  agent::FlagsOutcome::Kind kind = agent::FlagsOutcome::kOk;
  std::string error;
  agent::Flags flags;
};

Model RunModel(const std::vector<std::string_view>& args) {
  Model m;
  for (std::string_view a : args) {
    if (a.empty() || a == "-" || a[0] != '-' || a == "--") break;
    std::string_view body = a.substr(a.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {agent::FlagsOutcome::kError, "bad flag syntax: " + std::string(a), {}};
    }
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    if (name == "h" || name == "help") return {agent::FlagsOutcome::kHelp, "", {}};
    if (name != "X" && name != "stderr") {
      return {
          agent::FlagsOutcome::kError, "flag provided but not defined: -" + std::string(name), {}};
    }
    bool value = true;
    if (eq != std::string_view::npos) {
      const std::string_view v = body.substr(eq + 1);
      if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
        value = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
        value = false;
      } else {
        return {agent::FlagsOutcome::kError,
                "invalid boolean value " + base::Quote(v) + " for -" + std::string(name) +
                    ": parse error",
                {}};
      }
    }
    (name == "X" ? m.flags.X : m.flags.stderr_stream) = value;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (size_t at = 0; at <= in.size();) {
    size_t nul = in.find('\0', at);
    if (nul == std::string_view::npos) nul = in.size();
    args.push_back(in.substr(at, nul - at));
    at = nul + 1;
  }

  agent::Flags flags;
  const agent::FlagsOutcome got = agent::ParseFlags(args, &flags);
  const Model want = RunModel(args);
  if (got.kind != want.kind) Fail("outcome differs from the model");
  if (got.kind == agent::FlagsOutcome::kError) {
    if (got.error != want.error) Fail("error text differs from the model");
  }
  if (got.kind == agent::FlagsOutcome::kOk &&
      (flags.X != want.flags.X || flags.stderr_stream != want.flags.stderr_stream)) {
    Fail("flags differ from the model");
  }
  return 0;
}
