// AWS Signature Version 4.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cwlogs/credentials.hpp"
#include "cwlogs/http.hpp"

namespace cwlogs {

// Signs `request` in place for `region` and `service` at time `now`: adds
// the X-Amz-Date header, X-Amz-Security-Token when the credentials carry a
// session token, and the Authorization header. Every header in
// request->headers plus Host is signed. The secret never leaves this call.
void SignRequest(HttpRequest* request, const Credentials& credentials, std::string_view region,
                 std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace cwlogs
