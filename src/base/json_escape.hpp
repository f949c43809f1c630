// The one JSON string escaper of the system: envelopes, request bodies and
// failed-batch dumps all go through it, so every JSON text the agent writes
// escapes alike.
//
// Rules: `"` and `\` take a backslash; LF, CR and tab become \n, \r, \t;
// other bytes below 0x20 become \u00xx (lowercase hex); <, > and & become
// \u003c, \u003e, \u0026; U+2028 and U+2029 become \u2028 and \u2029; each
// byte that is not part of valid UTF-8 becomes \ufffd; everything else,
// DEL and all other valid UTF-8 included, is copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends the escaped form of `s`, without surrounding quotes.
void AppendJsonEscaped(std::string* out, std::string_view s);

// The same output as AppendJsonEscaped for an `s` that only " and \ make
// work for: one in which no byte is below 0x20 or one of < > &, that is
// valid UTF-8 and holds neither U+2028 nor U+2029. Everything
// AppendJsonEscaped writes is such a text, so a JSON text of ours can be
// escaped again by this cheaper scan. Other input may come out wrong.
void AppendJsonEscapedSafe(std::string* out, std::string_view s);

// Appends `s` as a JSON string: a quote, the escaped form, a quote.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace base
