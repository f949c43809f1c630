// libFuzzer target for the endpoint resolver, on arbitrary region and
// override texts.
//
// Oracles: a region yields either nothing or "https://" and a well-formed
// host name that is the region's own ("logs.<region>.<partition suffix>",
// or the listed host of a deprecated fips-<region> name): no region text
// can make the agent talk to a host it chose, nor add a port, path, user
// or query. The signing region is the region, or for a listed name the
// region its host serves. An override keeps its own scheme or gets
// "https://", and resolving it again changes nothing.
//
// Input layout: region, a NUL byte, override.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/endpoints.hpp"

namespace {

[[noreturn]] void Fail(const char* why) {
  __builtin_printf("endpoint property broken: %s\n", why);
  std::abort();
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A DNS host name: dot-separated labels of 1..63 letters, digits and
// hyphens, not starting or ending with a hyphen.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsLabelChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

constexpr std::string_view kSuffixes[] = {"amazonaws.com", "amazonaws.com.cn", "c2s.ic.gov",
                                          "sc2s.sgov.gov", "cloud.adc-e.uk",   "csp.hci.ic.gov",
                                          "amazonaws.eu"};

void CheckRegion(const std::string& region) {
  const std::string url = aws::RegionalEndpoint(region);
  const std::string signing = aws::SigningRegion(region);
  if (url.empty()) return;
  if (!url.starts_with("https://")) Fail("regional endpoint is not https");
  const std::string_view host = std::string_view(url).substr(8);
  if (!IsHostName(host)) Fail("regional endpoint is not a bare, well-formed host name");
  // A FIPS spelling ("fips-" or "-fips" anywhere, removed as botocore
  // removes them) names the underlying region with FIPS turned on, when
  // what is left is a host label.
  std::string underlying = region;
  for (const std::string_view part : {std::string_view("fips-"), std::string_view("-fips")}) {
    for (size_t at; (at = underlying.find(part)) != std::string::npos;) {
      underlying.erase(at, part.size());
    }
  }
  if (underlying.find('.') != std::string::npos || !IsHostName(underlying)) underlying = region;
  if (signing != underlying) Fail("signing region is not the region without its FIPS spelling");
  if (underlying == region) {
    // The region's own host: "logs." region "." suffix.
    bool own = false;
    for (std::string_view suffix : kSuffixes) {
      own = own || host == "logs." + region + "." + std::string(suffix);
    }
    if (!own) Fail("regional host is not built from the region");
  } else if (host.find("." + signing + ".") == std::string_view::npos) {
    // A FIPS host serves its signing region.
    Fail("fips host does not serve its signing region");
  }
}

void CheckOverride(const std::string& text) {
  const std::string url = aws::OverrideEndpoint(text);
  if (url != text && url != "https://" + text) Fail("override changed beyond a scheme");
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0 || url.find(':') != sep) Fail("result has no scheme");
  if (aws::OverrideEndpoint(url) != url) Fail("resolving an override twice changes it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string region = in.substr(0, nul);
  const std::string override_text = nul == std::string::npos ? in : in.substr(nul + 1);
  CheckRegion(region);
  CheckOverride(override_text);
  return 0;
}
