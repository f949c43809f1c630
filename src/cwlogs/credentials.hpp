// Credentials and where they come from.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace cwlogs {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when there is none
  // From this instant on the credentials count as expired (for instance role
  // credentials: 5 minutes before the expiration the service states); absent
  // for credentials that never expire.
  std::optional<std::chrono::system_clock::time_point> expires;
};

// A source of credentials, consulted when a request is signed. Safe to call
// from several threads, though the client uses it from one.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;

  // Stores usable credentials in `*out`: the cached ones while they have not
  // expired, else freshly looked-up ones. Fails with the ServiceError
  // "NoCredentialProviders" when no source yields any. May block for the
  // instance metadata service (5 s per request at most).
  virtual base::Error Get(Credentials* out) = 0;

  // Drops the cached credentials so that the next Get looks them up again
  // (the service said they expired).
  virtual void Expire() = 0;
};

// Always the same credentials; they never expire.
std::shared_ptr<CredentialsProvider> NewStaticCredentials(Credentials credentials);

// The settings of the standard credential chain.
struct CredentialChainOptions {
  // Reads an environment variable, "" when unset. Consulted at each lookup
  // for the AWS_* credential variables, AWS_SHARED_CREDENTIALS_FILE,
  // AWS_PROFILE, HOME and USERPROFILE. Required.
  std::function<std::string(const std::string& name)> env;
  // Base URL of the instance metadata service, e.g. "http://169.254.169.254".
  std::string metadata_endpoint = "http://169.254.169.254";
  // True: the instance role is never asked for (no request at all).
  bool metadata_disabled = false;
  // Limit for each single request to the metadata service.
  std::chrono::milliseconds metadata_timeout{5000};
  // True: the "NoCredentialProviders" error carries, as its cause, why each
  // source failed. Off by default, as for every AWS client.
  bool verbose_errors = false;
  // The clock that expiry is judged by; system_clock::now when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The standard chain: environment (AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY,
// AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, optional AWS_SESSION_TOKEN), then
// the shared credentials file, then the EC2 instance role. Nothing is looked
// up before the first Get. The first source that yields credentials is used
// until they expire; then, or after Expire, the chain starts over from the
// environment. When no source yields any, nothing is cached and the next Get
// looks again.
std::shared_ptr<CredentialsProvider> NewCredentialChain(CredentialChainOptions options);

// The error a chain returns when no source yields credentials (not verbose):
// one shared value, so callers can compare by identity.
const base::Error& NoValidProvidersError();

}  // namespace cwlogs
