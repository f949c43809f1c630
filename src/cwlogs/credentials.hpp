// Credentials and where they come from.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace cwlogs {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when there is none
  // When these stop being usable; absent for credentials that never expire.
  std::optional<std::chrono::system_clock::time_point> expires;
};

// A source of credentials, consulted when a request is signed. Used by one
// thread at a time.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;

  // Stores usable credentials in `*out`: the cached ones while they have not
  // expired, else freshly looked-up ones. Fails with the ServiceError
  // "NoCredentialProviders" when no source yields any.
  virtual base::Error Get(Credentials* out) = 0;

  // Drops the cached credentials so that the next Get looks them up again
  // (the service said they expired).
  virtual void Expire() = 0;
};

// Always the same credentials; they never expire.
std::shared_ptr<CredentialsProvider> NewStaticCredentials(Credentials credentials);

}  // namespace cwlogs
