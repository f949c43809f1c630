#include "base/quote.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace base {
namespace {

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x80) return true;
  if (r <= 0x9f) return false;  // C1 controls
  switch (r) {
    case 0x00a0:
    case 0x00ad:
    case 0x061c:
    case 0x06dd:
    case 0x070f:
    case 0x1680:
    case 0x180e:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces and format marks
  if (r >= 0x2028 && r <= 0x202e) return false;  // separators and embeddings
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if ((r & 0xfffe) == 0xfffe) return false;  // non-characters
  if (r >= 0xf0000) return false;            // private use planes
  return true;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t len = DecodeUtf8(s.substr(i), &r);
    if (len == 0) {  // not valid UTF-8
      out->append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out->append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out->append("\\a");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\v':
          out->append("\\v");
          break;
        default:
          if (r < 0x80) {
            out->append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out->append("\\u");
            AppendHex(out, r, 4);
          } else {
            out->append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    i += len;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

}  // namespace base
