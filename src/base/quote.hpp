// Double-quoted, backslash-escaped rendering of a text, the form diagnostics
// use to show a value whose bytes may be anything (a flag value, a message).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns `s` in double quotes. Quote and backslash get a backslash;
// \a \b \f \n \r \t \v are written as such; other control characters as \xNN;
// characters that are not printable (C1 controls, non-ASCII spaces, format
// characters, private use, non-characters) as \uNNNN or \UNNNNNNNN; each byte
// that is not part of valid UTF-8 as \xNN. Everything else is copied.
std::string Quote(std::string_view s);

// Appends the quoted form of `s` to `out`.
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace base
