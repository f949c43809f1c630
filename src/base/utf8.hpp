// Strict UTF-8 decoding, shared by every place that must tell valid text
// from stray bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Decodes the UTF-8 sequence at the start of `s`. Returns its length (1 to
// 4) and stores the code point in `*rune`, or returns 0 when `s` is empty or
// does not start with a valid sequence: a stray continuation byte, a
// cut-short sequence, an overlong form, an encoded surrogate or a value
// beyond U+10FFFF. The caller then treats the first byte alone as invalid.
inline size_t DecodeUtf8(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80;
  };
  auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3f); };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (!cont(1)) return 0;
    *rune = (static_cast<char32_t>(b0 & 0x1f) << 6) | bits(1);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    char32_t r = (static_cast<char32_t>(b0 & 0x0f) << 12) | (bits(1) << 6) | bits(2);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0;
    *rune = r;
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (r < 0x10000 || r > 0x10ffff) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

}  // namespace base
