#include "logger/scanner_writer.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "logger/errors.hpp"

namespace logger {

const base::Error& ErrEndOfInput() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

namespace {

// A split rule that would make Write loop forever or read past its data.
const base::Error& ErrSplitContract() {
  static const base::Error err = base::Error::New("split rule broke its contract");
  return err;
}

}  // namespace

SplitResult splitLines(std::string_view data, bool at_end) {
  if (at_end && data.empty()) return {};
  const void* lf = std::memchr(data.data(), '\n', data.size());
  if (lf != nullptr) {
    const auto i = static_cast<size_t>(static_cast<const char*>(lf) - data.data());
    std::string_view line = data.substr(0, i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {static_cast<int64_t>(i + 1), line, {}};
  }
  if (at_end) {
    std::string_view line = data;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {static_cast<int64_t>(data.size()), line, {}};
  }
  return {};  // need more data
}

size_t cutLineToFit(std::string_view data, size_t limit, size_t escaped_budget) {
  size_t at = std::min(limit, data.size());
  // Only a budget that the worst escaping could pass needs a look at the
  // bytes; the agent's never does for a piece of at most `limit` bytes.
  if (escaped_budget / base::kMaxJsonEscapeGrowth < at) {
    at = base::JsonEscapedPrefix(data, at, escaped_budget);
    if (at == 0) {
      // Not even the first character fits: it goes alone, and over budget,
      // rather than never.
      char32_t rune;
      at = std::min({limit, data.size(), std::max<size_t>(1, base::DecodeUtf8(data, &rune))});
      return at;
    }
  }
  if (at == data.size()) return at;  // goes whole
  size_t cut = base::Utf8CutPoint(data, at);
  if (cut + 1 == data.size() && data.back() == '\r') cut = base::Utf8CutPoint(data, cut - 1);
  return cut > 0 ? cut : at;
}

size_t cutLongLine(std::string_view data, size_t limit) {
  return cutLineToFit(data, limit, SIZE_MAX);
}

ScannerWriter::ScannerWriter(SplitFunc split, TokenFunc token, int64_t max_buf, CutFunc cut,
                             size_t always_whole)
    : max_buf(max_buf),
      splitFunc(std::move(split)),
      tokenFunc(std::move(token)),
      cutFunc(std::move(cut)),
      alwaysWhole_(cutFunc ? std::min(always_whole, static_cast<size_t>(max_buf)) : SIZE_MAX) {
  using Rule = SplitResult (*)(std::string_view, bool);
  const Rule* rule = splitFunc.target<Rule>();
  split_lines_ = rule != nullptr && *rule == &splitLines;
}

base::Error ScannerWriter::deliver(std::string_view token, size_t* taken) {
  // The common case, a line that no rule could cut, costs this one test.
  while (token.size() > alwaysWhole_) [[unlikely]] {
      const size_t cut = cutFunc(token, static_cast<size_t>(max_buf));
      if (cut == 0 || cut > token.size() || cut > static_cast<size_t>(max_buf)) {
        return ErrSplitContract();
      }
      if (cut == token.size()) break;  // fits
      in_cut_line_ = true;
      if (base::Error err = tokenFunc(token.substr(0, cut))) return err;
      *taken += cut;
      token.remove_prefix(cut);
    }
  base::Error err = tokenFunc(token);
  in_cut_line_ = false;  // the line's end
  if (!err) *taken += token.size();
  return err;
}

WriteResult ScannerWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(me);
  if (closed) return {0, ErrClosedWriter()};
  ++calls_;

  // With a tail held, the write is appended to it and the joined bytes are
  // split where they lie; the tail's storage moves to `work_` so that `buf`
  // is empty whatever way this call ends. Both strings keep their capacity,
  // so a steady stream of partial lines costs no allocation.
  std::string_view work = data;
  if (!buf.empty()) {
    std::swap(buf, work_);
    buf.clear();
    work_.append(data);
    work = work_;
  }

  WriteResult result{static_cast<int64_t>(data.size()), {}};
  while (!work.empty()) {
    SplitResult s = split_lines_ ? splitLines(work, false) : splitFunc(work, false);
    if (s.error) {
      result = {0, std::move(s.error)};
      break;
    }
    if (s.advance < 0 || static_cast<uint64_t>(s.advance) > work.size() ||
        (s.token && s.advance == 0)) {
      result = {0, ErrSplitContract()};  // would loop forever or read past the data
      break;
    }
    if (s.token) {
      size_t taken = 0;
      if (base::Error err = deliver(*s.token, &taken)) {
        result = {0, std::move(err)};
        break;
      }
    } else if (s.advance == 0) {
      if (static_cast<int64_t>(work.size()) <= max_buf) {
        buf.assign(work);  // never aliases: `work` lies in data or in work_
        break;
      }
      if (!cutFunc) {
        result = {0, ErrBufferSizeLimit()};
        break;
      }
      // Too long to hold: the front goes as a line of its own, and the
      // rest is split again.
      const size_t cut = cutFunc(work, static_cast<size_t>(max_buf));
      if (cut == 0 || cut > static_cast<size_t>(max_buf)) {
        result = {0, ErrSplitContract()};
        break;
      }
      in_cut_line_ = true;
      if (base::Error err = tokenFunc(work.substr(0, cut))) {
        result = {0, std::move(err)};
        break;
      }
      s.advance = static_cast<int64_t>(cut);
    }
    work.remove_prefix(static_cast<size_t>(s.advance));
  }
  work_.clear();
  if (result.error) in_cut_line_ = false;  // nothing is held: a new line starts
  return result;
}

base::Error ScannerWriter::flush() {
  if (closed) return ErrClosedWriter();
  if (buf.empty()) return {};
  SplitResult s = splitFunc(buf, true);
  if (s.error) {
    if (s.error == ErrEndOfInput()) return {};
    return s.error;
  }
  if (s.token && !s.token->empty()) {
    size_t taken = 0;
    if (base::Error err = deliver(*s.token, &taken)) {
      // What went is not sent again by a later Close. The token is the
      // tail's front (the rule drops only a line end after it).
      buf.erase(0, taken);
      return err;
    }
  }
  in_cut_line_ = false;
  buf.clear();
  return {};
}

base::Error ScannerWriter::Close() {
  std::lock_guard<std::mutex> lock(me);
  if (closed) return ErrClosedWriter();
  ++calls_;
  if (base::Error err = flush()) return err;
  closed = true;
  buf = std::string();
  work_ = std::string();
  splitFunc = nullptr;
  tokenFunc = nullptr;
  cutFunc = nullptr;
  return {};
}

}  // namespace logger
