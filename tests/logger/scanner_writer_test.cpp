#include "logger/scanner_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/errors.hpp"

namespace logger {
namespace {

constexpr int64_t kMaxBuf = 32768;

// A splitter with splitLines whose token function records every token and
// fails on the token equal to `fail_on` (when set).
struct Recorder {
  std::vector<std::string> tokens;
  std::optional<std::string> fail_on;
  base::Error fail = base::Error::New("token refused");
  ScannerWriter sw{splitLines,
                   [this](std::string_view t) -> base::Error {
                     if (fail_on && t == *fail_on) return fail;
                     tokens.emplace_back(t);
                     return {};
                   },
                   kMaxBuf};
};

// --- splitLines on its own ---

struct SplitCase {
  const char* name;
  std::string data;
  bool at_end;
  int64_t advance;
  std::optional<std::string> token;
};

class SplitLinesTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTable, Cuts) {
  const SplitCase& c = GetParam();
  const SplitResult r = splitLines(c.data, c.at_end);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.advance, c.advance);
  ASSERT_EQ(r.token.has_value(), c.token.has_value());
  if (c.token) {
    EXPECT_EQ(std::string(*r.token), *c.token);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SplitLinesTable,
    ::testing::Values(SplitCase{"end_empty", "", true, 0, std::nullopt},
                      SplitCase{"lf_first", "\nabc", false, 1, ""},
                      SplitCase{"line", "abc\ndef", false, 4, "abc"},
                      SplitCase{"crlf", "abc\r\n", false, 5, "abc"},
                      SplitCase{"one_cr_removed", "a\r\r\n", false, 4, "a\r"},
                      SplitCase{"inner_cr_stays", "a\rb\n", false, 4, "a\rb"},
                      SplitCase{"no_lf_more_needed", "abc", false, 0, std::nullopt},
                      SplitCase{"no_lf_at_end", "abc", true, 3, "abc"},
                      SplitCase{"cr_at_end", "abc\r", true, 4, "abc"},
                      SplitCase{"lone_cr_at_end", "\r", true, 1, ""},
                      SplitCase{"lf_at_end", "x\ny", true, 2, "x"}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// --- Write: sequences of writes and what they deliver ---

struct WriteStep {
  std::string data;
  int64_t count;
  std::vector<std::string> tokens;  // delivered by this write
  const base::Error* error = nullptr;
};

struct WriteCase {
  const char* name;
  std::vector<WriteStep> steps;
  std::vector<std::string> on_close;  // what Close then delivers
};

class ScannerWriterTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ScannerWriterTable, Delivers) {
  Recorder r;
  for (const WriteStep& step : GetParam().steps) {
    r.tokens.clear();
    const WriteResult got = r.sw.Write(step.data);
    EXPECT_EQ(got.count, step.count);
    if (step.error) {
      EXPECT_EQ(got.error, *step.error) << got.error.Text();
    } else {
      EXPECT_FALSE(got.error) << got.error.Text();
    }
    EXPECT_EQ(r.tokens, step.tokens);
  }
  r.tokens.clear();
  EXPECT_FALSE(r.sw.Close());
  EXPECT_EQ(r.tokens, GetParam().on_close);
}

const std::string kFull(kMaxBuf, 'x');
const std::string kOver(kMaxBuf + 1, 'x');
const base::Error* const kLimit = &ErrBufferSizeLimit();

INSTANTIATE_TEST_SUITE_P(
    Sequences, ScannerWriterTable,
    ::testing::Values(
        WriteCase{"two_lines", {{"abc\ndef\n", 8, {"abc", "def"}}}, {}},
        WriteCase{"tail_joined", {{"abc", 3, {}}, {"def\n", 4, {"abcdef"}}}, {}},
        WriteCase{
            "tail_over_three_writes", {{"a", 1, {}}, {"b", 1, {}}, {"c\nd", 3, {"abc"}}}, {"d"}},
        WriteCase{"lf_alone", {{"\n", 1, {""}}}, {}},
        WriteCase{"empty_lines", {{"\n\n\r\n", 4, {"", "", ""}}}, {}},
        WriteCase{"crs", {{"abc\r\nabc\r\r\na\rb\n", 15, {"abc", "abc\r", "a\rb"}}}, {}},
        WriteCase{"crlf_split_across_writes", {{"abc\r", 4, {}}, {"\n", 1, {"abc"}}}, {}},
        WriteCase{"binary_bytes_pass",
                  {{std::string("\0\xff\x80\n", 4), 4, {std::string("\0\xff\x80", 3)}}},
                  {}},
        WriteCase{"exactly_max_held", {{kFull, kMaxBuf, {}}}, {kFull}},
        WriteCase{"one_over_max", {{kOver, 0, {}, kLimit}}, {}},
        WriteCase{"over_max_after_lines", {{"a\nb\n" + kOver, 0, {"a", "b"}, kLimit}}, {}},
        WriteCase{"held_max_plus_byte", {{kFull, kMaxBuf, {}}, {"y", 0, {}, kLimit}}, {}},
        WriteCase{"held_max_plus_lf", {{kFull, kMaxBuf, {}}, {"\n", 1, {kFull}}}, {}},
        // The limit applies to what is left unterminated, not to a line.
        WriteCase{"long_line_allowed",
                  {{kFull, kMaxBuf, {}}, {kFull + "\n", kMaxBuf + 1, {kFull + kFull}}},
                  {}},
        WriteCase{"accepts_after_limit", {{kOver, 0, {}, kLimit}, {"ok\n", 3, {"ok"}}}, {}},
        // The too-long tail and the one held before it are both dropped.
        WriteCase{"limit_drops_old_tail",
                  {{"old", 3, {}}, {kFull, 0, {}, kLimit}, {"new\n", 4, {"new"}}},
                  {}},
        WriteCase{"empty_write_nothing_held", {{"", 0, {}}}, {}},
        WriteCase{"empty_write_keeps_tail", {{"xyz", 3, {}}, {"", 0, {}}}, {"xyz"}},
        WriteCase{"close_drops_one_cr", {{"xyz\r", 4, {}}}, {"xyz"}},
        WriteCase{"close_lone_cr", {{"\r", 1, {}}}, {}},
        WriteCase{"close_nothing_held", {{"a\n", 2, {"a"}}}, {}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(ScannerWriter, TokenErrorStopsTheWriteAndDropsTheRest) {
  Recorder r;
  r.fail_on = "two";
  ASSERT_EQ(r.sw.Write("held").count, 4);
  const WriteResult got = r.sw.Write("\none\ntwo\nthree\ntail");
  EXPECT_EQ(got.count, 0);
  EXPECT_EQ(got.error, r.fail);
  EXPECT_EQ(r.tokens, (std::vector<std::string>{"held", "one"}));
  // Nothing held: Close delivers nothing.
  r.tokens.clear();
  EXPECT_FALSE(r.sw.Close());
  EXPECT_TRUE(r.tokens.empty());
}

TEST(ScannerWriter, ClosedRefusesWriteAndClose) {
  Recorder r;
  ASSERT_EQ(r.sw.Write("xyz").count, 3);
  EXPECT_FALSE(r.sw.Close());
  EXPECT_EQ(r.tokens, std::vector<std::string>{"xyz"});
  const WriteResult w = r.sw.Write("more\n");
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.error, ErrClosedWriter());
  EXPECT_EQ(r.sw.Close(), ErrClosedWriter());
  EXPECT_EQ(r.tokens, std::vector<std::string>{"xyz"});
}

TEST(ScannerWriter, FailedCloseKeepsTailAndStaysOpen) {
  Recorder r;
  r.fail_on = "xyz";
  ASSERT_EQ(r.sw.Write("xyz").count, 3);
  EXPECT_EQ(r.sw.Close(), r.fail);
  r.fail_on.reset();
  // Still open, still holding: the next write completes the held line.
  const WriteResult w = r.sw.Write("!\n");
  EXPECT_EQ(w.count, 2);
  EXPECT_FALSE(w.error);
  EXPECT_EQ(r.tokens, std::vector<std::string>{"xyz!"});
  EXPECT_FALSE(r.sw.Close());
}

TEST(ScannerWriter, CloseRetriesAfterFailure) {
  Recorder r;
  r.fail_on = "xyz";
  ASSERT_EQ(r.sw.Write("xyz").count, 3);
  EXPECT_EQ(r.sw.Close(), r.fail);
  r.fail_on.reset();
  EXPECT_FALSE(r.sw.Close());
  EXPECT_EQ(r.tokens, std::vector<std::string>{"xyz"});
}

TEST(ScannerWriter, EndOfInputFromSplitRuleClosesWithoutDelivering) {
  std::vector<std::string> tokens;
  ScannerWriter sw(
      [](std::string_view data, bool at_end) -> SplitResult {
        if (at_end) return {0, std::nullopt, ErrEndOfInput()};
        return splitLines(data, at_end);
      },
      [&](std::string_view t) -> base::Error {
        tokens.emplace_back(t);
        return {};
      },
      kMaxBuf);
  ASSERT_EQ(sw.Write("a\nxyz").count, 5);
  EXPECT_FALSE(sw.Close());
  EXPECT_EQ(tokens, std::vector<std::string>{"a"});
  EXPECT_EQ(sw.Write("b\n").error, ErrClosedWriter());
}

TEST(ScannerWriter, SplitRuleErrorIsReturnedUnchanged) {
  const base::Error bad = base::Error::New("bad input");
  int calls = 0;
  ScannerWriter sw(
      [&](std::string_view, bool) -> SplitResult {
        return {0, std::nullopt, bad};
      },
      [&](std::string_view) -> base::Error {
        ++calls;
        return {};
      },
      kMaxBuf);
  const WriteResult w = sw.Write("abc\n");
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.error, bad);
  EXPECT_EQ(calls, 0);
}

TEST(ScannerWriter, ContractBreakingRuleFailsInsteadOfLooping) {
  ScannerWriter sw(
      [](std::string_view data, bool) -> SplitResult {
        return {0, data.substr(0, 1), {}};
      },
      [](std::string_view) -> base::Error { return {}; }, kMaxBuf);
  const WriteResult w = sw.Write("abc");
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.error.Text(), "split rule broke its contract");
}

// With nothing held, tokens are views into the caller's bytes: no copy.
TEST(ScannerWriter, SplitsInPlaceWhenNothingIsHeld) {
  const std::string data = "one\ntwo\n";
  std::vector<const char*> starts;
  ScannerWriter sw(
      splitLines,
      [&](std::string_view t) -> base::Error {
        starts.push_back(t.data());
        return {};
      },
      kMaxBuf);
  ASSERT_EQ(sw.Write(data).count, 8);
  EXPECT_EQ(starts, (std::vector<const char*>{data.data(), data.data() + 4}));
}

}  // namespace
}  // namespace logger
