// What the container, web identity and assumed-role sources read: URLs, the
// container endpoint's JSON document and the STS XML replies, and the ISO-8601 instants
// every source's documents state. Kept apart from the transport so that the
// fuzz targets link without it.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "aws/container_credentials.hpp"
#include "aws/imds.hpp"
#include "aws/service_error.hpp"
#include "aws/sts.hpp"
#include "aws/web_identity_credentials.hpp"

namespace aws {
namespace {

base::Error UrlError(const std::string& why) { return base::Error::New("invalid URL: " + why); }

// Characters RFC 3986 never allows unescaped that ParseUrl lets through.
bool IsUnsafePathChar(char c) { return c != '\0' && std::strchr("\"<>\\^`{|}", c) != nullptr; }

base::Error ContainerError(const std::string& message, base::Error cause = {}) {
  return ServiceError::Make("CredentialsEndpointError", message, std::move(cause));
}

base::Error StsDocError(const std::string& message) {
  return ServiceError::Make("SerializationError", message);
}

}  // namespace

base::Error ParseCredentialsUrl(std::string_view text, net::Url* out) {
  net::Url url;
  if (base::Error err = net::ParseUrl(text, &url)) {
    std::string why = err.Text();
    const std::string quoted = "invalid URL " + net::RedactUserInfo(text) + ": ";
    if (why.compare(0, quoted.size(), quoted) == 0) why.erase(0, quoted.size());
    return UrlError(why);
  }
  if (url.scheme != "http" && url.scheme != "https") {
    return UrlError("scheme is neither http nor https");
  }
  if (url.host.find('~') != std::string::npos) return UrlError("bad character in the host");
  // ParseUrl reads "host:" as the default port and "host:000080" as 80.
  size_t start = text.find("://") + 3;
  size_t end = text.find_first_of("/?", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t host_size = url.ipv6() ? url.host.size() + 2 : url.host.size();
  if (authority.size() > host_size) {
    std::string_view port = authority.substr(host_size + 1);
    if (port.empty()) return UrlError("empty port");
    if (port.size() > 5) return UrlError("bad port");
  }
  for (char c : url.path + url.query) {
    if (IsUnsafePathChar(c)) return UrlError("bad character in the path");
  }
  *out = std::move(url);
  return {};
}

bool IsLoopbackHost(const std::string& host) {
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  return inet_pton(AF_INET, lower.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

base::Error ParseContainerCredentialsDocument(std::string_view body, Credentials* out) {
  // The parser's own messages quote the input, which holds the secret: keep
  // them out of every error text.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return ContainerError("failed to decode the credentials document");
  auto text = [&j](const char* key, const char* other = nullptr) {
    auto it = j.find(key);
    if ((it == j.end() || !it->is_string()) && other != nullptr) it = j.find(other);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("Token");
  std::string code = text("code", "Code");
  if (c.access_key_id.empty() && !code.empty() && code != "Success") {
    return ServiceError::Make(code, text("message", "Message"));
  }
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return ContainerError("the credentials document lacks AccessKeyId or SecretAccessKey");
  }
  if (j.contains("Expiration")) {
    std::chrono::system_clock::time_point expiration;
    if (!ParseIso8601(text("Expiration"), &expiration)) {
      return ContainerError("the credentials document has no valid Expiration");
    }
    c.expires = expiration - kExpiryWindow;
  }
  *out = std::move(c);
  return {};
}

namespace {

// The Credentials of an STS reply to `action` (AssumeRole,
// AssumeRoleWithWebIdentity): <action>Response/<action>Result/Credentials.
base::Error ParseStsCredentials(std::string_view body, const std::string& action,
                                Credentials* out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return StsDocError("failed to decode the " + action + " reply");
  }
  pugi::xml_node creds = doc.child((action + "Response").c_str())
                             .child((action + "Result").c_str())
                             .child("Credentials");
  if (!creds) return StsDocError("the " + action + " reply holds no Credentials");
  Credentials c;
  c.access_key_id = creds.child_value("AccessKeyId");
  c.secret_access_key = creds.child_value("SecretAccessKey");
  c.session_token = creds.child_value("SessionToken");
  if (c.access_key_id.empty() || c.secret_access_key.empty() || c.session_token.empty()) {
    return StsDocError("the " + action +
                       " reply lacks AccessKeyId, SecretAccessKey or SessionToken");
  }
  std::chrono::system_clock::time_point expiration;
  if (!ParseIso8601(creds.child_value("Expiration"), &expiration)) {
    return StsDocError("the " + action + " reply has no valid Expiration");
  }
  c.expires = expiration - kExpiryWindow;
  *out = std::move(c);
  return {};
}

}  // namespace

base::Error ParseAssumeRoleWithWebIdentityResponse(std::string_view body, Credentials* out) {
  return ParseStsCredentials(body, "AssumeRoleWithWebIdentity", out);
}

base::Error ParseAssumeRoleResponse(std::string_view body, Credentials* out) {
  return ParseStsCredentials(body, "AssumeRole", out);
}

base::Error ParseStsErrorResponse(std::string_view body, int status) {
  pugi::xml_document doc;
  std::string code, message, request_id;
  if (doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    pugi::xml_node root = doc.child("ErrorResponse");
    code = root.child("Error").child_value("Code");
    message = root.child("Error").child_value("Message");
    request_id = root.child_value("RequestId");
  }
  if (code.empty()) {
    // Not an STS error document (a proxy's page, say): its text says nothing
    // the status does not, and it is not quoted.
    code = "UnknownError";
    message = "HTTP status " + std::to_string(status);
  }
  return ServiceError::Make(code, message, base::Error(), status, request_id);
}

}  // namespace aws
