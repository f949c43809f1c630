// ScannerWriter: a byte sink that turns arbitrary writes into lines.
//
// A write may end anywhere, also inside a line: the unterminated tail is
// held and joined with the next write. Complete tokens go, in input order,
// to a token function. Where a token ends is decided by a split rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_escape.hpp"

namespace logger {

// What a byte sink's Write reports: bytes taken (0 on failure) and an error.
struct WriteResult {
  int64_t count = 0;
  base::Error error;
};

// What a split rule decides for the bytes it is shown.
struct SplitResult {
  int64_t advance = 0;                    // leading bytes consumed
  std::optional<std::string_view> token;  // absent: no token; empty: an empty line
  base::Error error;                      // ends the processing
};

// A split rule: (data, at end of input) -> result. Contract: 0 <= advance <=
// data.size(), and a token returned while not at end consumes a byte.
using SplitFunc = std::function<SplitResult(std::string_view data, bool at_end)>;

// Takes one token, a view valid only during the call.
using TokenFunc = std::function<base::Error(std::string_view token)>;

// A cut rule: where to cut a line too long to go whole. Shown an
// unterminated tail longer than `limit`, it returns the length of the
// leading piece to deliver as a token of its own, 1 to `limit`. Shown a
// complete token, it returns 1 to min(`limit`, its size): its full size
// when the token may go whole.
using CutFunc = std::function<size_t(std::string_view data, size_t limit)>;

// The end-of-input error a split rule may return at end; Close treats it as
// "nothing more to deliver".
const base::Error& ErrEndOfInput();

// Cuts at line feeds and drops one carriage return right before the LF (or
// before the end, at end of input).
SplitResult splitLines(std::string_view data, bool at_end);

// The cut rule for lines: cuts at `limit`, or earlier where the piece's
// JSON-escaped form (base::JsonEscapedSize) would take more than
// `escaped_budget` bytes, moved back to the start of a valid UTF-8 sequence
// that would be split (base::Utf8CutPoint), so every piece of valid text
// stays valid and escapes as it does in the whole line. It also keeps a
// carriage return that ends the data together with the byte before it:
// held alone, it would meet the line feed of a CRLF and make an empty line.
// A limit below 5, or a budget below 6, may have to cut anywhere; a piece
// is never empty.
size_t cutLineToFit(std::string_view data, size_t limit, size_t escaped_budget);

// cutLineToFit without a budget: cuts at `limit` only.
size_t cutLongLine(std::string_view data, size_t limit);

// The longest data that cutLineToFit with `limit` and `escaped_budget`
// always leaves whole, whatever its bytes: what a splitter need not show it.
constexpr size_t AlwaysWhole(size_t limit, size_t escaped_budget) {
  const size_t escapes = escaped_budget / base::kMaxJsonEscapeGrowth;
  return escapes < limit ? escapes : limit;
}

class ScannerWriter {
 public:
  // Without a cut rule, an unterminated tail longer than max_buf fails the
  // write (ErrBufferSizeLimit()), and a token may be of any length. With
  // one, such a tail is delivered in pieces, and so is every token the rule
  // cuts: each token longer than `always_whole` (at most max_buf) is shown
  // to it, so that none is ever longer than max_buf, nor than the rule
  // lets go whole. Tokens of at most `always_whole` bytes cost no call.
  ScannerWriter(SplitFunc split, TokenFunc token, int64_t max_buf, CutFunc cut = nullptr,
                size_t always_whole = SIZE_MAX);

  // Splits `data`, joined to any held tail, and delivers every complete
  // token, in pieces where the cut rule cuts it. Whatever the split rule
  // leaves unterminated beyond max_buf bytes goes, with a cut rule, as
  // pieces the rule cuts off its front until at most max_buf bytes are
  // left. Returns data.size() on success, with any
  // new unterminated tail held; on failure 0 and the error
  // (ErrClosedWriter(), ErrBufferSizeLimit() when the tail would exceed
  // max_buf and there is no cut rule, or the split rule's or token
  // function's error), with nothing held afterwards. A split or cut rule
  // that breaks its contract fails the write the same way, with the error
  // "split rule broke its contract". Tokens delivered before a failure stay
  // delivered. With nothing held the tokens are views into `data`.
  WriteResult Write(std::string_view data);

  // Delivers the held tail as a last token (in pieces where the cut rule
  // cuts it) and closes the writer. On error the writer stays open with
  // what the token function has not taken of its tail, and a later Close
  // tries again.
  base::Error Close();

  // Read by the token function during its call, on the writing thread:
  // true when its token is a piece of a line that the cut rule cut, the
  // last piece (the rest of the line, up to its end) included.
  bool InCutLine() const { return in_cut_line_; }

  // Read by the token function during its call, on the writing thread: the
  // number of the Write (or Close) that delivers its token, counted from 1.
  // The tokens of one call share it: what a call brings is all there when
  // the call begins, so a token function that stamps tokens with their
  // arrival time may read the clock once per call.
  uint64_t CallNumber() const { return calls_; }

 private:
  base::Error flush();  // requires me
  // Delivers a complete token, cut into pieces where the cut rule says;
  // `*taken` counts the bytes of the pieces the token function took.
  base::Error deliver(std::string_view token, size_t* taken);

  std::string buf;    // the held tail
  std::string work_;  // a held tail joined with the current write; empty between calls
  int64_t max_buf;
  std::mutex me;
  bool closed = false;
  SplitFunc splitFunc;
  // splitFunc is splitLines: called directly, one indirect call fewer per line.
  bool split_lines_ = false;
  TokenFunc tokenFunc;
  CutFunc cutFunc;  // may be empty
  // Tokens longer than this are shown to cutFunc; SIZE_MAX without one.
  size_t alwaysWhole_;
  // A cut has been made and the rest of its line not yet delivered.
  bool in_cut_line_ = false;
  uint64_t calls_ = 0;  // Write and Close calls so far
};

}  // namespace logger
