// libFuzzer target for the line splitter (ScannerWriter with splitLines and
// the agent's cut rule for long lines). The input is cut into writes of
// random sizes and fed to a writer with a small tail limit; the lines and
// errors it reports must equal those of a plain reference cut of the same
// writes.
//
// Input layout: byte 0 picks the tail limit (1..64), byte 1 seeds the write
// sizes, the rest is the data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "logger/scanner_writer.hpp"

namespace {

[[noreturn]] void Fail(const char* why) {
  __builtin_printf("line splitter property broken: %s\n", why);
  std::abort();
}

// What a consumer sees: a line, or a write that failed with an error.
struct Seen {
  bool error = false;  // a failed write; `text` is the error text
  std::string text;
  bool operator==(const Seen&) const = default;
};

std::string_view DropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether `p`, cut short by the end of the input, begins a valid UTF-8
// sequence: some continuation byte completes it to one longer than `p`.
bool BeginsSequence(std::string_view p) {
  for (int b = 0x80; b <= 0xbf; ++b) {
    std::string c(p);
    c.resize(4, static_cast<char>(b));
    char32_t r;
    if (base::DecodeUtf8(c, &r) > p.size()) return true;
  }
  return false;
}

// The last place at or before `at` that splits no valid sequence, found by
// decoding `s` from its front (the writer looks back from `at` instead).
size_t SafePoint(std::string_view s, size_t at) {
  for (size_t i = 0; i < at;) {
    char32_t r;
    size_t n = base::DecodeUtf8(s.substr(i), &r);
    if (n == 0) n = s.size() - i < 4 && BeginsSequence(s.substr(i)) ? 4 : 1;
    if (i + n > at) return i;
    i += n;
  }
  return at;
}

// A held tail longer than the limit, with no line feed in sight: its front
// goes as pieces of at most `limit` bytes, each cut before a valid sequence
// it would split, never leaving a carriage return held alone (it would meet
// the line feed of a CRLF as an empty line); a sequence that starts the
// tail is cut where it lies.
void OverlongTail(std::string* tail, size_t limit, std::vector<Seen>* out) {
  while (tail->size() > limit) {
    size_t cut = SafePoint(*tail, limit);
    if (cut + 1 == tail->size() && tail->back() == '\r') cut = SafePoint(*tail, cut - 1);
    if (cut == 0) cut = limit;
    out->push_back({false, tail->substr(0, cut)});
    tail->erase(0, cut);
  }
}

// The reference: join, cut at every LF, drop a CR before it; at the end,
// the unterminated rest is a last line unless it is empty after that.
std::vector<Seen> ReferenceCut(const std::vector<std::string_view>& writes, size_t limit) {
  std::vector<Seen> out;
  std::string tail;
  for (std::string_view w : writes) {
    tail.append(w);
    size_t start = 0;
    for (size_t lf; (lf = tail.find('\n', start)) != std::string::npos; start = lf + 1) {
      out.push_back({false, std::string(DropCr(std::string_view(tail).substr(start, lf - start)))});
    }
    tail.erase(0, start);
    if (tail.size() > limit) OverlongTail(&tail, limit, &out);
  }
  if (!DropCr(tail).empty()) out.push_back({false, std::string(DropCr(tail))});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = 1 + data[0] % 64;
  uint32_t rng = data[1] * 2654435761u + 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string_view> writes;
  for (size_t at = 0; at < in.size();) {
    rng = rng * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(in.size() - at, (rng >> 16) % 80);  // 0: an empty write
    writes.push_back(in.substr(at, n));
    at += n;
  }

  std::vector<Seen> got;
  logger::ScannerWriter sw(
      logger::splitLines,
      [&got](std::string_view line) {
        got.push_back({false, std::string(line)});
        return base::Error();
      },
      static_cast<int64_t>(limit), logger::cutLongLine);
  for (std::string_view w : writes) {
    const logger::WriteResult r = sw.Write(w);
    if (r.error) {
      if (r.count != 0) Fail("a failed write reports bytes taken");
      got.push_back({true, r.error.Text()});
    } else if (r.count != static_cast<int64_t>(w.size())) {
      Fail("a write did not take all its bytes");
    }
  }
  if (base::Error err = sw.Close()) Fail("Close failed");
  if (!sw.Close()) Fail("a second Close did not fail");
  if (!sw.Write("x").error) Fail("a write after Close did not fail");

  if (got != ReferenceCut(writes, limit)) Fail("lines differ from the reference cut");
  return 0;
}
