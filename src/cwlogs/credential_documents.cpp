// What the container and web identity sources read: URLs, the container
// endpoint's JSON document and the STS XML reply. Kept apart from the
// transport so that the fuzz targets link without it.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "cwlogs/container_credentials.hpp"
#include "cwlogs/imds.hpp"
#include "cwlogs/service_error.hpp"
#include "cwlogs/web_identity_credentials.hpp"

namespace cwlogs {
namespace {

// Credentials count as expired this long before the expiration their
// source states, so that a request signed with them never arrives late.
constexpr std::chrono::minutes kExpiryWindow{5};

// ParseIso8601 with a guard: the system clock counts nanoseconds and ends in
// 2262, so a later year would overflow it. No credentials last that long.
bool ParseExpiration(const std::string& text, std::chrono::system_clock::time_point* out) {
  if (text.size() < 4 || text.compare(0, 4, "2200") >= 0) return false;
  return ParseIso8601(text, out);
}

base::Error UrlError(const std::string& why) { return base::Error::New("invalid URL: " + why); }

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Characters a path or query may hold as written: printable ASCII without
// blanks, quotes, angle brackets, backslash, '#' and the rest that RFC 3986
// never allows unescaped.
bool IsPathChar(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::strchr("\"<>\\^`{|}#", c) == nullptr;
}

base::Error ContainerError(const std::string& message, base::Error cause = {}) {
  return ServiceError::Make("CredentialsEndpointError", message, std::move(cause));
}

base::Error WebIdentityDocError(const std::string& message) {
  return ServiceError::Make("SerializationError", message);
}

}  // namespace

std::string UrlParts::HostHeader() const {
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return default_port ? host : host + ":" + std::to_string(port);
}

std::string UrlParts::Url() const { return scheme + "://" + HostHeader() + path; }

base::Error SplitUrl(std::string_view url, UrlParts* out) {
  UrlParts parts;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return UrlError("no scheme");
  for (char c : url.substr(0, sep)) {
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (parts.scheme == "http") {
    parts.port = 80;
  } else if (parts.scheme == "https") {
    parts.port = 443;
  } else {
    return UrlError("scheme is neither http nor https");
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return UrlError("unclosed IPv6 address");
    std::string inside(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inside.c_str(), &addr) != 1) return UrlError("bad IPv6 address");
    parts.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return UrlError("bad character after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) return UrlError("empty port");
    }
  } else {
    size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    if (name.empty()) return UrlError("no host");
    for (char c : name) {
      if (!IsHostChar(c)) return UrlError("bad character in the host");
    }
    parts.host = std::string(name);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return UrlError("empty port");
    }
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5) return UrlError("bad port");
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return UrlError("bad port");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return UrlError("bad port");
    parts.port = port;
  }
  for (char c : tail) {
    if (!IsPathChar(c)) return UrlError("bad character in the path");
  }
  parts.path = tail.empty() ? "/" : std::string(tail);
  if (parts.path.front() == '?') parts.path.insert(0, "/");
  *out = std::move(parts);
  return {};
}

bool IsLoopbackHost(const std::string& host) {
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, lower.substr(1, lower.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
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
    if (!ParseExpiration(text("Expiration"), &expiration)) {
      return ContainerError("the credentials document has no valid Expiration");
    }
    c.expires = expiration - kExpiryWindow;
  }
  *out = std::move(c);
  return {};
}

base::Error ParseAssumeRoleWithWebIdentityResponse(std::string_view body, Credentials* out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return WebIdentityDocError("failed to decode the AssumeRoleWithWebIdentity reply");
  }
  pugi::xml_node creds = doc.child("AssumeRoleWithWebIdentityResponse")
                             .child("AssumeRoleWithWebIdentityResult")
                             .child("Credentials");
  if (!creds) {
    return WebIdentityDocError("the AssumeRoleWithWebIdentity reply holds no Credentials");
  }
  Credentials c;
  c.access_key_id = creds.child_value("AccessKeyId");
  c.secret_access_key = creds.child_value("SecretAccessKey");
  c.session_token = creds.child_value("SessionToken");
  if (c.access_key_id.empty() || c.secret_access_key.empty() || c.session_token.empty()) {
    return WebIdentityDocError(
        "the AssumeRoleWithWebIdentity reply lacks AccessKeyId, SecretAccessKey or SessionToken");
  }
  std::chrono::system_clock::time_point expiration;
  if (!ParseExpiration(creds.child_value("Expiration"), &expiration)) {
    return WebIdentityDocError("the AssumeRoleWithWebIdentity reply has no valid Expiration");
  }
  c.expires = expiration - kExpiryWindow;
  *out = std::move(c);
  return {};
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

}  // namespace cwlogs
