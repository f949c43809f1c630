// libFuzzer target for the JSON string escaper. For any input:
//  - the output is one JSON string a real parser accepts;
//  - it decodes to the input with each byte that is not part of valid UTF-8
//    replaced by U+FFFD (so valid UTF-8 comes back unchanged);
//  - it holds no raw control byte, no '<', '>' or '&', and no raw U+2028 or
//    U+2029.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_escape.hpp"
#include "base/utf8.hpp"

namespace {

[[noreturn]] void Fail(const char* why) {
  __builtin_printf("escaper property broken: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string want;  // the input with invalid bytes replaced
  bool valid = true;
  for (size_t i = 0; i < in.size();) {
    char32_t rune;
    const size_t n = base::DecodeUtf8(in.substr(i), &rune);
    if (n == 0) {
      want.append("\xef\xbf\xbd");
      valid = false;
      ++i;
    } else {
      want.append(in.substr(i, n));
      i += n;
    }
  }

  std::string out;
  base::AppendJsonString(&out, in);

  for (char c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) Fail("raw control byte");
    if (c == '<' || c == '>' || c == '&') Fail("raw < > or &");
  }
  if (out.find("\xe2\x80\xa8") != std::string::npos ||
      out.find("\xe2\x80\xa9") != std::string::npos) {
    Fail("raw line or paragraph separator");
  }

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception&) {
    Fail("output is not JSON");
  }
  if (!parsed.is_string()) Fail("output is not a JSON string");
  const std::string& got = parsed.get_ref<const std::string&>();
  if (got != want) Fail("does not decode back");
  if (valid && got != in) Fail("valid UTF-8 changed");
  return 0;
}
