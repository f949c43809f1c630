#include "aws/sdk_settings.hpp"

#include <cctype>

#include "aws/imds.hpp"
#include "aws/profile_credentials.hpp"
#include "base/quote.hpp"
#include "net/url.hpp"

namespace aws {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ProfileSource(const SdkSettings& s) {
  return "profile " + s.profile + " of " + s.profiles.config_path();
}

// A setting from the environment variable `var`, else the profile's `key`;
// `*source` names where it came from. "" when neither gives it.
std::string Setting(const EnvFunction& env, const SdkSettings& s, const char* var, const char* key,
                    std::string* source) {
  std::string value = env(var);
  if (!value.empty()) {
    *source = var;
    return value;
  }
  value = s.profiles.Get(s.profile, key);
  if (!value.empty()) *source = std::string(key) + " in " + ProfileSource(s);
  return value;
}

// A boolean setting: true or false in any letter case. botocore reads any
// other text as false; a FIPS requirement that a typo turns off would go
// unnoticed, so the agent refuses it instead.
base::Error ReadBoolean(const EnvFunction& env, const SdkSettings& s, const char* var,
                        const char* key, bool* out, std::string* source) {
  std::string from;
  const std::string value = Setting(env, s, var, key, &from);
  *out = false;
  if (value.empty()) return {};
  const std::string lower = Lower(value);
  if (lower != "true" && lower != "false") {
    return base::Error::New("Invalid " + from + ": " + base::Quote(value) +
                            " is not true or false");
  }
  *out = lower == "true";
  if (*out) *source = from;
  return {};
}

}  // namespace

base::Error ReadSdkSettings(const EnvFunction& env, SdkSettings* out) {
  SdkSettings s;
  s.profile = ProfileName(env);
  s.profiles = SharedProfiles::Load(env);
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    s.region = env(var);
    if (!s.region.empty()) {
      s.region_source = var;
      break;
    }
  }
  if (s.region.empty()) {
    s.region = s.profiles.Get(s.profile, "region");
    if (!s.region.empty()) s.region_source = ProfileSource(s);
  }
  base::Error err = ReadBoolean(env, s, "AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint",
                                &s.variant.fips, &s.fips_source);
  if (!err) {
    err = ReadBoolean(env, s, "AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint",
                      &s.variant.dualstack, &s.dualstack_source);
  }
  if (err) return err;
  s.metadata_disabled = Lower(env("AWS_EC2_METADATA_DISABLED")) == "true";
  std::string from;
  const std::string mode = Setting(env, s, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                                   "ec2_metadata_service_endpoint_mode", &from);
  if (!mode.empty() && Lower(mode) != "ipv4" && Lower(mode) != "ipv6") {
    return base::Error::New("Invalid " + from + ": " + base::Quote(mode) + " is not IPv4 or IPv6");
  }
  s.metadata_endpoint =
      Setting(env, s, "AWS_EC2_METADATA_SERVICE_ENDPOINT", "ec2_metadata_service_endpoint", &from);
  if (s.metadata_endpoint.empty()) {
    s.metadata_endpoint = Lower(mode) == "ipv6" ? kIpv6MetadataEndpoint : kDefaultMetadataEndpoint;
  }
  if (base::Error bad = CheckEndpointVariant(s)) return bad;
  *out = std::move(s);
  return {};
}

base::Error CheckCredentialSettings(const EnvFunction& env, const SdkSettings& s) {
  base::Error err = CheckProfileCredentials(s.profiles, s.profile, env);
  if (!err) return {};
  return base::Error::New("Invalid " + err.Text());
}

base::Error CheckEndpointVariant(const SdkSettings& s) {
  if (s.region.empty() || (!s.variant.fips && !s.variant.dualstack)) return {};
  std::string url;
  base::Error err = ResolveEndpoint("logs", s.region, s.variant, &url);
  if (!err) err = ResolveEndpoint("sts", s.region, s.variant, &url);
  if (!err) return {};
  std::string names = s.fips_source;
  if (!s.dualstack_source.empty()) {
    names += (names.empty() ? "" : " and ") + s.dualstack_source;
  }
  return base::Error::New("Invalid " + names + ": " + err.Text());
}

base::Error FetchInstanceRegion(SdkSettings* s, std::chrono::milliseconds timeout,
                                std::string* why) {
  if (!s->region.empty()) return {};
  if (s->metadata_disabled) {
    *why = "the instance metadata service is not asked, AWS_EC2_METADATA_DISABLED is true";
    return {};
  }
  ImdsClient client(s->metadata_endpoint, timeout);
  std::string body;
  const std::string where =
      "the instance metadata service " + net::RedactUserInfo(s->metadata_endpoint);
  if (base::Error err = client.Get("/latest/meta-data/placement/region", &body)) {
    *why = where + " gave no region: " + err.Text();
    for (char& c : *why) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    return {};
  }
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.erase(0, 1);
  if (body.empty()) {
    *why = where + " gave an empty region";
    return {};
  }
  s->region = body;
  s->region_source = where;
  return CheckEndpointVariant(*s);
}

}  // namespace aws
