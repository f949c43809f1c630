// AWS Signature Version 4.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "aws/credentials.hpp"
#include "net/http.hpp"

namespace aws {

// Signs `request` in place for `region` and `service` at time `now`: sets
// the X-Amz-Date header, X-Amz-Security-Token when the credentials carry a
// session token, and the Authorization header. Any earlier X-Amz-Date,
// X-Amz-Security-Token and Authorization headers are replaced, so a retry
// may sign the same request again. Host (request->host) and every header in
// request->headers are signed except hop-by-hop headers (Connection, Expect,
// Keep-Alive, TE, Trailer, Transfer-Encoding, Upgrade, Proxy-*), User-Agent
// and X-Amzn-Trace-Id, which proxies and libraries may rewrite on the way.
// Header names are matched without regard to case. request->path must be
// the path as sent (already percent-encoded); the query is always empty.
// The secret key and the derived signing key never leave this call.
void SignRequest(net::HttpRequest* request, const Credentials& credentials, std::string_view region,
                 std::string_view service, std::chrono::system_clock::time_point now);
// The same, with the body's hash given (Sha256Hex(request->body)): a caller
// that signs one body several times (its resends) hashes it once.
void SignRequest(net::HttpRequest* request, const Credentials& credentials, std::string_view region,
                 std::string_view service, std::chrono::system_clock::time_point now,
                 std::string_view payload_hash);

// Lower-case hex SHA-256 of `data` (the signer's payload hash; exposed for
// tests and for callers that want to log a body's fingerprint).
std::string Sha256Hex(std::string_view data);

}  // namespace aws
