#include "logger/scanner_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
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

// --- Write without a cut rule: sequences of writes and what they deliver ---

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

// --- cutLongLine: where an over-long tail is cut (limit 8 here) ---

struct CutCase {
  const char* name;
  std::string tail;
  size_t want;
};

class CutLongLineTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutLongLineTable, Cuts) { EXPECT_EQ(cutLongLine(GetParam().tail, 8), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutLongLineTable,
    ::testing::Values(CutCase{"ascii", "abcdefghij", 8},
                      CutCase{"two_byte_ends_at_cut", "abcdef\xc3\xa9xy", 8},
                      CutCase{"two_byte_straddles", "abcdefg\xc3\xa9x", 7},
                      CutCase{"three_byte_one_before", "abcdefg\xe2\x82\xac", 7},
                      CutCase{"three_byte_two_before", "abcdef\xe2\x82\xacx", 6},
                      CutCase{"four_byte_one_before", "abcdefg\xf0\x9f\x98\x80", 7},
                      CutCase{"four_byte_three_before", "abcde\xf0\x9f\x98\x80z", 5},
                      CutCase{"four_byte_ends_at_cut", "abcd\xf0\x9f\x98\x80z", 8},
                      // The rest of the sequence has not arrived yet: it may still be valid.
                      CutCase{"four_byte_cut_short_by_end", "abcdefg\xf0\x9f", 7},
                      CutCase{"three_byte_lead_alone_at_end", "abcdefgh\xe2", 8},
                      // Bytes that start no valid sequence are cut where they lie.
                      CutCase{"stray_bytes", "abcdefg\xff\xfe", 8},
                      CutCase{"stray_continuations", "abcdefg\x80\x80", 8},
                      CutCase{"lead_without_continuation", "abcdefg\xc3Z", 8},
                      CutCase{"broken_three_byte", "abcdef\xe2\x82Z", 8},
                      CutCase{"overlong", "abcdef\xe0\x80\x80", 8},
                      CutCase{"surrogate", "abcdef\xed\xa0\x80", 8},
                      CutCase{"beyond_max", "abcdefg\xf4\x90\x80\x80", 8},
                      // A carriage return before the cut is text like any other ...
                      CutCase{"cr_before_cut", "abcdefg\rxy", 8},
                      // ... but one that ends the tail stays with the byte before it, since
                      // a line feed may follow.
                      CutCase{"cr_ends_tail", "abcdefgh\r", 7},
                      CutCase{"cr_ends_tail_after_two_byte", "abcdef\xc3\xa9\r", 6},
                      CutCase{"two_crs_end_tail", "abcdefg\r\r", 7}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(CutLongLine, TinyLimitStillMakesProgress) {
  EXPECT_EQ(cutLongLine("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2), 2u);
  EXPECT_EQ(cutLongLine("a\r", 1), 1u);
}

// --- Write with the cut rule: long lines go in pieces ---

struct Pieces {
  std::vector<std::string> tokens;
  ScannerWriter sw{splitLines,
                   [this](std::string_view t) -> base::Error {
                     tokens.emplace_back(t);
                     return {};
                   },
                   kMaxBuf, cutLongLine};
};

bool ValidUtf8(std::string_view s) {
  char32_t r = 0;
  while (!s.empty()) {
    const size_t n = base::DecodeUtf8(s, &r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out.append(unit);
  return out;
}

// Every byte of a long line arrives once, in order, in valid pieces of at
// most the limit, however the writes fall; the line after it is whole.
TEST(ScannerWriterCut, LongLinesArriveWholeInValidPieces) {
  const struct {
    const char* name;
    std::string line;
  } lines[] = {
      {"ascii", std::string(70000, 'x')},
      {"two_byte", Repeat("\xc3\xa9", 70000)},
      {"three_byte", Repeat("\xe2\x82\xac", 70001)},
      {"four_byte_offset", "a" + Repeat("\xf0\x9f\x98\x80", 70000)},
      {"mixed", Repeat("ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 100000)},
  };
  for (const auto& l : lines) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{32768}, l.line.size() + 1}) {
      SCOPED_TRACE(std::string(l.name) + " in writes of " + std::to_string(chunk));
      Pieces p;
      const std::string input = l.line + "\nnext\n";
      for (size_t i = 0; i < input.size(); i += chunk) {
        const std::string_view part = std::string_view(input).substr(i, chunk);
        ASSERT_EQ(p.sw.Write(part).count, static_cast<int64_t>(part.size()));
      }
      ASSERT_FALSE(p.sw.Close());
      ASSERT_GE(p.tokens.size(), 2u);
      EXPECT_EQ(p.tokens.back(), "next");
      p.tokens.pop_back();
      std::string joined;
      for (const std::string& t : p.tokens) {
        EXPECT_FALSE(t.empty());
        EXPECT_TRUE(ValidUtf8(t));
        joined += t;
      }
      EXPECT_EQ(joined, l.line);
      // Nothing longer than the limit is held: only the write that brings
      // the line feed can make a token longer, by less than it brought.
      for (const std::string& t : p.tokens) EXPECT_LT(t.size(), kMaxBuf + chunk);
    }
  }
}

TEST(ScannerWriterCut, Sequences) {
  const std::string kFullX(kMaxBuf, 'x');
  {
    SCOPED_TRACE("a byte past the limit sends the held bytes on");
    Pieces p;
    EXPECT_EQ(p.sw.Write(kFullX).count, kMaxBuf);
    EXPECT_TRUE(p.tokens.empty());
    EXPECT_EQ(p.sw.Write("y").count, 1);
    EXPECT_EQ(p.tokens, std::vector<std::string>{kFullX});
    EXPECT_EQ(p.sw.Write("z\n").count, 2);
    EXPECT_EQ(p.tokens, (std::vector<std::string>{kFullX, "yz"}));
  }
  {
    SCOPED_TRACE("a line completed by its line feed is one token");
    Pieces p;
    EXPECT_EQ(p.sw.Write(kFullX).count, kMaxBuf);
    EXPECT_EQ(p.sw.Write(kFullX + "\n").count, kMaxBuf + 1);
    EXPECT_EQ(p.tokens, std::vector<std::string>{kFullX + kFullX});
  }
  {
    SCOPED_TRACE("a CRLF split across writes right after the limit");
    Pieces p;
    EXPECT_EQ(p.sw.Write(kFullX + "\r").count, kMaxBuf + 1);
    EXPECT_EQ(p.sw.Write("\n").count, 1);
    EXPECT_EQ(p.tokens, (std::vector<std::string>{std::string(kMaxBuf - 1, 'x'), "x"}));
  }
  {
    SCOPED_TRACE("the held rest goes at close");
    Pieces p;
    EXPECT_EQ(p.sw.Write("a\n" + kFullX + "tail").count, kMaxBuf + 6);
    EXPECT_EQ(p.tokens, (std::vector<std::string>{"a", kFullX}));
    p.tokens.clear();
    EXPECT_FALSE(p.sw.Close());
    EXPECT_EQ(p.tokens, std::vector<std::string>{"tail"});
  }
}

TEST(ScannerWriterCut, TokenErrorOnAPieceFailsTheWrite) {
  const base::Error refused = base::Error::New("queue full");
  int calls = 0;
  ScannerWriter sw(
      splitLines,
      [&](std::string_view) -> base::Error { return ++calls == 2 ? refused : base::Error(); },
      kMaxBuf, cutLongLine);
  const WriteResult w = sw.Write(std::string(3 * kMaxBuf, 'x'));
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.error, refused);
  EXPECT_EQ(calls, 2);
  // Nothing held: Close delivers nothing.
  EXPECT_FALSE(sw.Close());
  EXPECT_EQ(calls, 2);
}

TEST(ScannerWriterCut, CutRuleBreakingItsContractFails) {
  for (size_t bad : {size_t{0}, static_cast<size_t>(kMaxBuf) + 1}) {
    ScannerWriter sw(
        splitLines, [](std::string_view) -> base::Error { return {}; }, kMaxBuf,
        [bad](std::string_view, size_t) { return bad; });
    const WriteResult w = sw.Write(std::string(kMaxBuf + 1, 'x'));
    EXPECT_EQ(w.count, 0);
    EXPECT_EQ(w.error.Text(), "split rule broke its contract");
  }
}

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
