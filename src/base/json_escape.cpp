#include "base/json_escape.hpp"

#include <array>
#include <cstdint>

#include "base/utf8.hpp"

namespace base {

namespace {

// For each byte: 0 when it is copied as is (the common case, taken in runs),
// otherwise the kind of work it needs.
enum ByteClass : uint8_t {
  kSafe = 0,
  kShort,    // one of " \ \n \r \t: a two-byte escape
  kControl,  // other byte below 0x20, or < > &: \u00xx
  kHigh,     // 0x80 and above: start of a UTF-8 sequence, or a stray byte
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kControl;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kHigh;
  t['"'] = kShort;
  t['\\'] = kShort;
  t['\n'] = kShort;
  t['\r'] = kShort;
  t['\t'] = kShort;
  t['<'] = kControl;
  t['>'] = kControl;
  t['&'] = kControl;
  return t;
}

constexpr std::array<uint8_t, 256> kClass = MakeClasses();

constexpr char kHex[] = "0123456789abcdef";

char ShortEscape(unsigned char b) {
  switch (b) {
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return static_cast<char>(b);  // " and \ escape as themselves
  }
}

}  // namespace

void AppendJsonEscaped(std::string* out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    // Copy the longest run of bytes that need no work in one append.
    const char* run = p;
    while (p < end && kClass[static_cast<unsigned char>(*p)] == kSafe) ++p;
    if (p != run) out->append(run, static_cast<size_t>(p - run));
    if (p == end) break;

    const auto b = static_cast<unsigned char>(*p);
    switch (kClass[b]) {
      case kShort: {
        const char esc[2] = {'\\', ShortEscape(b)};
        out->append(esc, 2);
        ++p;
        break;
      }
      case kControl: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
        out->append(esc, 6);
        ++p;
        break;
      }
      default: {  // kHigh
        char32_t rune = 0;
        const size_t n = DecodeUtf8(std::string_view(p, static_cast<size_t>(end - p)), &rune);
        if (n == 0) {
          out->append("\\ufffd", 6);
          ++p;
        } else if (rune == 0x2028) {
          out->append("\\u2028", 6);
          p += n;
        } else if (rune == 0x2029) {
          out->append("\\u2029", 6);
          p += n;
        } else {
          out->append(p, n);
          p += n;
        }
        break;
      }
    }
  }
}

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  AppendJsonEscaped(out, s);
  out->push_back('"');
}

}  // namespace base
