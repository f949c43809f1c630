// libFuzzer target for the container credentials document reader and the
// URL checks of the container source. For any input:
//  - a document read without error has a non-empty key and secret;
//  - an error text never holds the secret planted in the document (unless
//    the input itself spells it);
//  - a URL that splits comes back in a form that splits to the same parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cwlogs/container_credentials.hpp"

namespace {

[[noreturn]] void Fail(const char* why) {
  __builtin_printf("container credentials property broken: %s\n", why);
  std::abort();
}

constexpr std::string_view kPlanted = "PLANTED-SECRET-7f3a";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  cwlogs::Credentials creds;
  base::Error err = cwlogs::ParseContainerCredentialsDocument(in, &creds);
  if (!err && (creds.access_key_id.empty() || creds.secret_access_key.empty())) {
    Fail("success without key or secret");
  }

  // The input as the value around a planted secret.
  std::string doc = "{\"SecretAccessKey\":\"" + std::string(kPlanted) + "\",";
  doc.append(in);
  err = cwlogs::ParseContainerCredentialsDocument(doc, &creds);
  if (err && in.find(kPlanted) == std::string_view::npos &&
      err.Text().find(kPlanted) != std::string::npos) {
    Fail("error text quotes the secret");
  }

  cwlogs::UrlParts parts;
  if (!cwlogs::SplitUrl(in, &parts)) {
    cwlogs::UrlParts again;
    if (cwlogs::SplitUrl(parts.Url(), &again)) Fail("rebuilt URL does not split");
    if (again.scheme != parts.scheme || again.host != parts.host || again.port != parts.port ||
        again.path != parts.path) {
      Fail("rebuilt URL splits differently");
    }
    if (parts.host.find_first_of("@/?# \r\n") != std::string::npos) Fail("odd host");
  }
  return 0;
}
