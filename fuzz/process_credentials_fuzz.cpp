// libFuzzer target for what a credential_process gives the agent: its
// command line, split into words, and its output, read as credentials.
// Oracles:
//  - words split from any text, written back each in single quotes (a
//    quote itself as '\''), split back to the same words;
//  - a command without quotes or backslashes splits as at blanks;
//  - an output read without error has a non-empty key id and secret;
//  - no error text ever holds a secret planted in the output.
//
// Input layout: byte 0 picks what the rest is (even: a command line, odd:
// an output), the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "aws/process_credentials.hpp"

namespace {

[[noreturn]] void Fail(const char* why) {
  __builtin_printf("credential_process property broken: %s\n", why);
  std::abort();
}

constexpr std::string_view kPlanted = "Zq9PlantedSecret7Wv";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CheckSplit(std::string_view text) {
  std::vector<std::string> words;
  if (aws::SplitCommand(text, &words)) return;
  std::string again;
  for (const std::string& w : words) {
    again += again.empty() ? "'" : " '";
    for (char c : w) again += c == '\'' ? std::string("'\\''") : std::string(1, c);
    again += '\'';
  }
  std::vector<std::string> back;
  if (aws::SplitCommand(again, &back)) Fail("quoted words do not split");
  if (back != words) Fail("quoted words split differently");

  if (text.find_first_of("'\"\\") != std::string_view::npos) return;
  std::vector<std::string> plain;
  std::string word;
  for (char c : text) {
    if (!IsBlank(c)) {
      word += c;
    } else if (!word.empty()) {
      plain.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) plain.push_back(word);
  if (plain != words) Fail("a plain command is not split at its blanks");
}

void CheckOutput(std::string_view text) {
  const auto now = std::chrono::system_clock::from_time_t(1704164645);
  aws::Credentials c;
  base::Error err = aws::ParseProcessCredentials(text, now, &c);
  if (!err && (c.access_key_id.empty() || c.secret_access_key.empty())) {
    Fail("success without a key id or secret");
  }
  // The text inside a document that holds a planted secret.
  std::string doc = "{\"Version\": 1, \"SecretAccessKey\": \"" + std::string(kPlanted) + "\", ";
  doc.append(text);
  err = aws::ParseProcessCredentials(doc, now, &c);
  if (err && text.find(kPlanted) == std::string_view::npos &&
      err.Text().find(kPlanted) != std::string::npos) {
    Fail("an error text quotes the output");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    CheckSplit(text);
  } else {
    CheckOutput(text);
  }
  return 0;
}
