// Where the CloudWatch Logs service of a region lives.
#pragma once

#include <string>

namespace cwlogs {

// The standard regional endpoint URL for service "logs" in `region`, as
// AWS publishes it for its partitions, e.g. "https://logs.us-east-1.amazonaws.com".
// Empty when `region` is empty.
std::string RegionalEndpoint(const std::string& region);

// An endpoint override as a URL: "https://" is put in front of a text that
// does not begin with a scheme ("name://"); other texts are used unchanged.
std::string OverrideEndpoint(const std::string& override_text);

}  // namespace cwlogs
