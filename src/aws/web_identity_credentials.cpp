#include "aws/web_identity_credentials.hpp"

#include <fstream>
#include <sstream>

#include "aws/container_credentials.hpp"
#include "aws/endpoints.hpp"
#include "aws/service_error.hpp"
#include "aws/transport_options.hpp"
#include "net/http_transport.hpp"
#include "net/url.hpp"

namespace aws {
namespace {

constexpr char kCode[] = "WebIdentityErr";
// STS replies are a few kilobytes.
constexpr size_t kMaxReply = 1 << 20;

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEncoded(std::string* out, std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : value) {
    if (IsUnreserved(c)) {
      *out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      *out += '%';
      *out += kHex[b >> 4];
      *out += kHex[b & 15];
    }
  }
}

base::Error ReadTokenFile(const std::string& path, std::string* token) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    return ServiceError::Make(kCode, "unable to read the web identity token file " + path);
  }
  *token = ss.str();
  // Blanks around the token are no part of it; a JWT has none inside.
  size_t start = token->find_first_not_of(" \t\r\n");
  size_t end = token->find_last_not_of(" \t\r\n");
  *token = start == std::string::npos ? "" : token->substr(start, end - start + 1);
  if (token->empty()) {
    return ServiceError::Make(kCode, "the web identity token file " + path + " is empty");
  }
  return {};
}

}  // namespace

bool WebIdentityConfigured(const std::function<std::string(const std::string&)>& env) {
  return !env("AWS_ROLE_ARN").empty() && !env("AWS_WEB_IDENTITY_TOKEN_FILE").empty();
}

base::Error StsEndpointUrl(const std::function<std::string(const std::string&)>& env,
                           const std::string& region, std::string* url, EndpointVariant variant) {
  std::string text = env("AWS_ENDPOINT_URL_STS");
  if (text.empty()) text = env("AWS_ENDPOINT_URL");
  if (text.empty()) {
    if (region.empty()) {
      return ServiceError::Make(kCode, "no STS endpoint: set AWS_REGION (or AWS_ENDPOINT_URL_STS)");
    }
    *url = RegionalServiceEndpoint("sts", region, variant);
    return {};
  }
  net::Url parts;
  if (base::Error err = ParseCredentialsUrl(OverrideEndpoint(text), &parts)) {
    return ServiceError::Make(kCode, "unusable STS endpoint " + net::RedactUserInfo(text), err);
  }
  if (parts.scheme == "http" && !IsLoopbackHost(parts.host)) {
    return ServiceError::Make(kCode, "refusing STS endpoint " + net::RedactUserInfo(text) +
                                         ": http is allowed to loopback hosts only");
  }
  *url = parts.Text();
  return {};
}

std::string AssumeRoleWithWebIdentityBody(std::string_view role_arn, std::string_view session_name,
                                          std::string_view token) {
  std::string body = "Action=AssumeRoleWithWebIdentity&RoleArn=";
  AppendEncoded(&body, role_arn);
  body += "&RoleSessionName=";
  AppendEncoded(&body, session_name);
  body += "&Version=2011-06-15&WebIdentityToken=";
  AppendEncoded(&body, token);
  return body;
}

WebIdentitySource::WebIdentitySource(std::string region, std::string ca_bundle,
                                     std::function<std::chrono::system_clock::time_point()> now,
                                     EndpointVariant variant)
    : region_(std::move(region)),
      ca_bundle_(std::move(ca_bundle)),
      now_(std::move(now)),
      variant_(variant) {}

WebIdentitySource::~WebIdentitySource() = default;

base::Error WebIdentitySource::Fetch(const std::function<std::string(const std::string&)>& env,
                                     Credentials* out) {
  const std::string role_arn = env("AWS_ROLE_ARN");
  std::string url;
  if (base::Error err = StsEndpointUrl(env, region_, &url, variant_)) return err;
  std::string token;
  if (base::Error err = ReadTokenFile(env("AWS_WEB_IDENTITY_TOKEN_FILE"), &token)) return err;
  std::string session = env("AWS_ROLE_SESSION_NAME");
  if (session.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch());
    session = "quarlen-logs-agent-" + std::to_string(ms.count());
  }

  net::Url parts;
  if (base::Error err = ParseCredentialsUrl(url, &parts)) {
    return ServiceError::Make(kCode, "unusable STS endpoint " + net::RedactUserInfo(url), err);
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = parts.Text();
  request.host = parts.Authority();
  request.path = parts.path;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = AssumeRoleWithWebIdentityBody(role_arn, session, token);

  if (!transport_) {
    net::TransportOptions options = TransportOptionsFor(ca_bundle_);
    options.env = env;
    options.max_reply_bytes = kMaxReply;
    transport_ = std::make_unique<net::HttpTransport>(std::move(options));
  }
  const std::string what = "failed to retrieve credentials by web identity for role " + role_arn;
  net::HttpResponse response;
  if (base::Error err = transport_->Send(request, &response)) {
    return ServiceError::Make(kCode, what, err);
  }
  if (response.status != 200) {
    return ServiceError::Make(kCode, what, ParseStsErrorResponse(response.body, response.status));
  }
  if (base::Error err = ParseAssumeRoleWithWebIdentityResponse(response.body, out)) {
    return ServiceError::Make(kCode, what, err);
  }
  return {};
}

}  // namespace aws
