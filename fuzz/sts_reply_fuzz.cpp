// libFuzzer target for the STS reply readers (AssumeRoleWithWebIdentity,
// AssumeRole, errors). For any input:
//  - a reply read without error has a non-empty key, secret and session
//    token and an expiry;
//  - error texts never hold the secret or token planted in a reply (unless
//    the input itself spells them).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/sts.hpp"
#include "aws/web_identity_credentials.hpp"

namespace {

[[noreturn]] void Fail(const char* why) {
  __builtin_printf("STS reply property broken: %s\n", why);
  std::abort();
}

constexpr std::string_view kPlanted = "PLANTED-SECRET-7f3a";

bool Leaks(const base::Error& err, std::string_view in) {
  return err && in.find(kPlanted) == std::string_view::npos &&
         err.Text().find(kPlanted) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  aws::Credentials creds;
  for (auto parse : {aws::ParseAssumeRoleWithWebIdentityResponse, aws::ParseAssumeRoleResponse}) {
    base::Error err = parse(in, &creds);
    if (!err && (creds.access_key_id.empty() || creds.secret_access_key.empty() ||
                 creds.session_token.empty() || !creds.expires)) {
      Fail("success without key, secret, token or expiry");
    }
  }
  if (!aws::ParseStsErrorResponse(in, 400)) Fail("an error reply read as no error");

  // The input inside a reply that holds a planted secret and token.
  std::string doc =
      "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
      "<SecretAccessKey>" +
      std::string(kPlanted) + "</SecretAccessKey><SessionToken>" + std::string(kPlanted) +
      "</SessionToken>";
  doc.append(in);
  if (Leaks(aws::ParseAssumeRoleWithWebIdentityResponse(doc, &creds), in)) {
    Fail("reply error text quotes the secret");
  }
  if (Leaks(aws::ParseStsErrorResponse(doc, 400), in)) Fail("error reply quotes the secret");
  std::string assumed = "<AssumeRoleResponse><AssumeRoleResult><Credentials><SecretAccessKey>" +
                        std::string(kPlanted) + "</SecretAccessKey>";
  assumed.append(in);
  if (Leaks(aws::ParseAssumeRoleResponse(assumed, &creds), in)) {
    Fail("AssumeRole reply error text quotes the secret");
  }
  return 0;
}
