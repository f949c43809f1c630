#include "aws/sigv4.hpp"

#include "net/openssl_init.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace aws {
namespace {

using Digest = std::array<unsigned char, 32>;

// The signing key and the intermediate HMACs are as good as the secret:
// wipe them before their memory is reused.
struct SecretBytes {
  std::string bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Digest Hmac(std::string_view key, std::string_view data) {
  net::InitOpenSsl();
  Digest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

std::string_view AsView(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Header values are signed trimmed, with inner runs of white space as one
// space, as every AWS signer does.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pending_space = false;
  for (char c : v) {
    if (IsSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// The path goes into the canonical request URI-encoded once more than on
// the wire (every service but S3 signs it that way); '/' stays.
std::string CanonicalUri(std::string_view path) {
  if (path.empty()) return "/";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// Hop-by-hop headers and the ones that proxies and HTTP libraries rewrite on
// the way; signing them would make a correct request fail verification.
bool IsUnsigned(std::string_view lower_name) {
  static constexpr std::string_view kUnsigned[] = {"authorization",
                                                   "connection",
                                                   "expect",
                                                   "keep-alive",
                                                   "proxy-authenticate",
                                                   "proxy-authorization",
                                                   "te",
                                                   "trailer",
                                                   "transfer-encoding",
                                                   "upgrade",
                                                   "user-agent",
                                                   "x-amzn-trace-id"};
  return std::find(std::begin(kUnsigned), std::end(kUnsigned), lower_name) != std::end(kUnsigned);
}

void RemoveHeader(net::Headers* headers, std::string_view lower_name) {
  std::erase_if(*headers, [&](const auto& h) { return Lower(h.first) == lower_name; });
}

std::string AmzDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  net::InitOpenSsl();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return Hex(md, len);
}

void SignRequest(net::HttpRequest* request, const Credentials& credentials, std::string_view region,
                 std::string_view service, std::chrono::system_clock::time_point now) {
  SignRequest(request, credentials, region, service, now, Sha256Hex(request->body));
}

void SignRequest(net::HttpRequest* request, const Credentials& credentials, std::string_view region,
                 std::string_view service, std::chrono::system_clock::time_point now,
                 std::string_view payload_hash) {
  const std::string amz_date = AmzDate(now);
  const std::string_view date(amz_date.data(), 8);

  RemoveHeader(&request->headers, "authorization");
  RemoveHeader(&request->headers, "x-amz-date");
  RemoveHeader(&request->headers, "x-amz-security-token");
  request->headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.session_token.empty()) {
    request->headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
  }

  // Canonical headers: lower-case names in byte order, repeated names
  // joined by commas in the order they were given.
  std::vector<std::pair<std::string, std::string>> signed_headers;
  signed_headers.emplace_back("host", CanonicalValue(request->host));
  for (const auto& [name, value] : request->headers) {
    std::string lower = Lower(name);
    if (lower == "host" || IsUnsigned(lower)) continue;
    signed_headers.emplace_back(std::move(lower), CanonicalValue(value));
  }
  std::stable_sort(signed_headers.begin(), signed_headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_names;
  for (size_t i = 0; i < signed_headers.size(); ++i) {
    const auto& [name, value] = signed_headers[i];
    if (i > 0 && signed_headers[i - 1].first == name) {
      canonical_headers.back() = ',';
      canonical_headers += value;
      canonical_headers += '\n';
      continue;
    }
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
    canonical_headers += name;
    canonical_headers += ':';
    canonical_headers += value;
    canonical_headers += '\n';
  }

  std::string canonical_request = request->method;
  canonical_request += '\n';
  canonical_request += CanonicalUri(request->path);
  canonical_request += "\n\n";  // no query string
  canonical_request += canonical_headers;
  canonical_request += '\n';
  canonical_request += signed_names;
  canonical_request += '\n';
  canonical_request += payload_hash;

  std::string scope(date);
  scope += '/';
  scope += region;
  scope += '/';
  scope += service;
  scope += "/aws4_request";

  std::string string_to_sign = "AWS4-HMAC-SHA256\n";
  string_to_sign += amz_date;
  string_to_sign += '\n';
  string_to_sign += scope;
  string_to_sign += '\n';
  string_to_sign += Sha256Hex(canonical_request);

  SecretBytes key{"AWS4" + credentials.secret_access_key};
  SecretBytes k_date{std::string(AsView(Hmac(key.bytes, date)))};
  SecretBytes k_region{std::string(AsView(Hmac(k_date.bytes, region)))};
  SecretBytes k_service{std::string(AsView(Hmac(k_region.bytes, service)))};
  SecretBytes k_signing{std::string(AsView(Hmac(k_service.bytes, "aws4_request")))};
  const Digest signature = Hmac(k_signing.bytes, string_to_sign);

  std::string authorization = "AWS4-HMAC-SHA256 Credential=";
  authorization += credentials.access_key_id;
  authorization += '/';
  authorization += scope;
  authorization += ", SignedHeaders=";
  authorization += signed_names;
  authorization += ", Signature=";
  authorization += Hex(signature.data(), signature.size());
  request->headers.emplace_back("Authorization", std::move(authorization));
}

}  // namespace aws
