#include "agent/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

struct FlagCase {
  const char* name;
  std::vector<std::string_view> args;
  FlagsOutcome::Kind kind;
  bool x;
  bool stderr_stream;
  std::string error;  // for kError
};

class FlagsTable : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTable, Interprets) {
  const FlagCase& c = GetParam();
  Flags flags;
  const FlagsOutcome got = ParseFlags(c.args, &flags);
  ASSERT_EQ(got.kind, c.kind);
  if (c.kind == FlagsOutcome::kOk) {
    EXPECT_EQ(flags.X, c.x);
    EXPECT_EQ(flags.stderr_stream, c.stderr_stream);
  }
  EXPECT_EQ(got.error, c.error);
}

constexpr auto kOk = FlagsOutcome::kOk;
constexpr auto kHelp = FlagsOutcome::kHelp;
constexpr auto kError = FlagsOutcome::kError;

INSTANTIATE_TEST_SUITE_P(
    CommandLine, FlagsTable,
    ::testing::Values(
        FlagCase{"none", {}, kOk, false, false, ""},
        FlagCase{"stderr", {"-stderr"}, kOk, false, true, ""},
        FlagCase{"double_dash", {"--stderr"}, kOk, false, true, ""},
        FlagCase{"value_1", {"-stderr=1"}, kOk, false, true, ""},
        FlagCase{"value_false", {"-stderr=false"}, kOk, false, false, ""},
        FlagCase{"value_True", {"--X=True"}, kOk, true, false, ""},
        FlagCase{"value_F", {"-X", "-X=F"}, kOk, false, false, ""},
        FlagCase{"last_wins", {"-stderr=0", "-stderr"}, kOk, false, true, ""},
        FlagCase{"both", {"-X", "-stderr"}, kOk, true, true, ""},
        // A boolean never takes the next argument: "false" is positional and
        // ends interpretation.
        FlagCase{"no_separate_value", {"-stderr", "false", "-X"}, kOk, false, true, ""},
        FlagCase{"positional_first", {"app", "-stderr"}, kOk, false, false, ""},
        FlagCase{"empty_stops", {"", "-stderr"}, kOk, false, false, ""},
        FlagCase{"lone_dash_stops", {"-", "-stderr"}, kOk, false, false, ""},
        FlagCase{"terminator", {"-X", "--", "-stderr"}, kOk, true, false, ""},
        FlagCase{"terminator_then_bad", {"--", "-nope"}, kOk, false, false, ""},
        FlagCase{"help_h", {"-h"}, kHelp, false, false, ""},
        FlagCase{"help_long", {"-help"}, kHelp, false, false, ""},
        FlagCase{"help_double", {"--help"}, kHelp, false, false, ""},
        FlagCase{"help_with_value", {"-h=1"}, kHelp, false, false, ""},
        FlagCase{"help_after_flag", {"-X", "-h"}, kHelp, false, false, ""},
        FlagCase{"undefined", {"-v"}, kError, false, false, "flag provided but not defined: -v"},
        FlagCase{"undefined_with_value",
                 {"--verbose=3"},
                 kError,
                 false,
                 false,
                 "flag provided but not defined: -verbose"},
        FlagCase{"case_matters", {"-x"}, kError, false, false, "flag provided but not defined: -x"},
        FlagCase{"bad_bool",
                 {"-X=maybe"},
                 kError,
                 false,
                 false,
                 "invalid boolean value \"maybe\" for -X: parse error"},
        FlagCase{"empty_bool",
                 {"-stderr="},
                 kError,
                 false,
                 false,
                 "invalid boolean value \"\" for -stderr: parse error"},
        FlagCase{"quoted_bool",
                 {"-X=a\"b\n"},
                 kError,
                 false,
                 false,
                 "invalid boolean value \"a\\\"b\\n\" for -X: parse error"},
        FlagCase{"yes_is_not_bool",
                 {"-X=yes"},
                 kError,
                 false,
                 false,
                 "invalid boolean value \"yes\" for -X: parse error"},
        FlagCase{"three_dashes", {"---X"}, kError, false, false, "bad flag syntax: ---X"},
        FlagCase{"dash_equals", {"-=X"}, kError, false, false, "bad flag syntax: -=X"},
        FlagCase{"double_dash_equals", {"--=1"}, kError, false, false, "bad flag syntax: --=1"},
        FlagCase{"error_after_good",
                 {"-X", "-q"},
                 kError,
                 false,
                 false,
                 "flag provided but not defined: -q"}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST(FlagsUsage, IsTheFourLineText) {
  EXPECT_EQ(UsageText("/usr/bin/quarlen-logs-agent"),
            "Usage of /usr/bin/quarlen-logs-agent:\n"
            "  -X\tshow internal logs\n"
            "  -stderr\n"
            "    \ttrue if this logs messages from stderr instead of stdout\n");
}

}  // namespace
}  // namespace agent
