#include "logger/masker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "logger/line_filter.hpp"

namespace logger {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kAll =
    kMaskAws | kMaskBearer | kMaskJwt | kMaskUrlPassword | kMaskPrivateKey | kMaskCard;

// RFC 7519, 3.1 and 6.1.
constexpr const char* kRfcJwt =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    "."
    "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kRfcUnsecuredJwt =
    "eyJhbGciOiJub25lIn0."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    ".";

std::string MaskOne(uint32_t detectors, std::string_view line, bool* masked = nullptr,
                    std::string_view custom = "") {
  std::shared_ptr<const MaskRules> rules;
  EXPECT_FALSE(MaskRules::Compile(detectors, custom, &rules));
  Masker m(rules);
  bool was = false;
  std::string out(m.Mask(line, &was));
  if (masked) *masked = was;
  return out;
}

struct Case {
  uint32_t detector;
  std::string line;
  std::string want;  // empty: the line stays as it is
};

TEST(Masker, EachDetectorMasksRealFormatsAndLeavesNearMisses) {
  const std::string jwt = kRfcJwt, unsecured = kRfcUnsecuredJwt;
  const std::vector<Case> cases = {
      // AWS's documented example keys.
      {kMaskAws, "key=AKIAIOSFODNN7EXAMPLE done", "key=AKIA**** done"},
      {kMaskAws, "AccessKeyId: ASIAIOSFODNN7EXAMPLE", "AccessKeyId: ASIA****"},
      {kMaskAws, "AKIAI44QH8DHBEXAMPLE", "AKIA****"},
      {kMaskAws, "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key = ****"},
      {kMaskAws, "AWS_SECRET_ACCESS_KEY=\"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"",
       "AWS_SECRET_ACCESS_KEY=\"****\""},
      {kMaskAws, "INTERNATIONALIZATION", ""},   // 20 capitals
      {kMaskAws, "AKIAIOSFODNN7EXAMPLEX", ""},  // longer than a key ID
      {kMaskAws, "xAKIAIOSFODNN7EXAMPLE", ""},  // inside a word
      {kMaskAws, "commit 9fceb02d0ae598e95dc970b74767f19372d61af8", ""},
      {kMaskAws, "secret_key_rotation=enabled", ""},
      // RFC 6750 and RFC 7617.
      {kMaskBearer, "Authorization: Bearer mF_9.B5f-4.1JqM", "Authorization: Bearer ****"},
      {kMaskBearer, "authorization=Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "authorization=Basic ****"},
      {kMaskBearer, "sent Bearer 8xLOxBtZp8.aGVsbG8td29ybGQ", "sent Bearer ****"},
      {kMaskBearer, "retry with Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "retry with Basic ****"},
      {kMaskBearer, "Bearer tokens expire after an hour", ""},
      {kMaskBearer, "Basic authentication failed for user", ""},
      // Padding ends the credential even where a token follows at once:
      // masking that token must not make it whole for the next pass.
      {kMaskBearer | kMaskJwt, "Basic QWxhZGRpbjp=eyJhbGciOiJub25lIn0.fQ.", "Basic ****"},
      {kMaskJwt, "token " + jwt + " ok", "token **** ok"},
      {kMaskJwt, "t=" + unsecured, "t=****"},
      {kMaskJwt, "eyeball.example.com resolved", ""},  // not a JSON header
      {kMaskJwt, "version 1.22.3-beta.4", ""},
      {kMaskJwt, "request 123e4567-e89b-12d3-a456-426614174000", ""},
      {kMaskUrlPassword, "dsn postgres://app:s3cr3t@db.internal:5432/shop",
       "dsn postgres://app:****@db.internal:5432/shop"},
      {kMaskUrlPassword, "https://user:p%40ss@example.com/", "https://user:****@example.com/"},
      {kMaskUrlPassword, "https://user@example.com:8443/path", ""},
      {kMaskUrlPassword, "https://example.com:8443/a@b", ""},
      {kMaskPrivateKey,
       "-----BEGIN RSA PRIVATE "
       "KEY-----MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Q"
       "uKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==-----END RSA PRIVATE KEY----- loaded",
       "-----BEGIN RSA PRIVATE KEY-----****-----END RSA PRIVATE KEY----- loaded"},
      {kMaskPrivateKey,
       "-----BEGIN PUBLIC KEY-----MFwwDQYJKoZIhvcNAQEBBQADSwAw-----END PUBLIC KEY-----", ""},
      // The card networks' published test numbers.
      {kMaskCard, "card 4111111111111111 ok", "card **** ok"},
      {kMaskCard, "card 4111 1111 1111 1111.", "card ****."},
      {kMaskCard, "5555-5555-5555-4444", "****"},
      {kMaskCard, "amex 378282246310005", "amex ****"},
      {kMaskCard, "amex 3782 822463 10005", "amex ****"},
      {kMaskCard, "6011111111111117", "****"},
      {kMaskCard, "2223003122003222", "****"},
      {kMaskCard, "jcb 3530111333300000", "jcb ****"},
      {kMaskCard, "diners 30569309025904", "diners ****"},
      {kMaskCard, "visa13 4222222222222", "visa13 ****"},
      {kMaskCard, "card 4111111111111112", ""},    // fails Luhn
      {kMaskCard, "at 1767432000000 ms", ""},      // a millisecond timestamp
      {kMaskCard, "4111-1111 1111-1111", ""},      // mixed separators
      {kMaskCard, "order 44111111111111111", ""},  // inside a longer number
      {kMaskCard, "v4111111111111111", ""},
  };
  for (const Case& c : cases) {
    bool masked = false;
    const std::string want = c.want.empty() ? c.line : c.want;
    // Each detector alone, and all together: they do not get in each
    // other's way.
    EXPECT_EQ(MaskOne(c.detector, c.line, &masked), want) << c.line;
    EXPECT_EQ(masked, !c.want.empty()) << c.line;
    EXPECT_EQ(MaskOne(kAll, c.line), want) << c.line;
  }
}

TEST(Masker, OnlyTheChosenDetectorsRun) {
  const std::string line = "AKIAIOSFODNN7EXAMPLE 4111111111111111";
  EXPECT_EQ(MaskOne(kMaskCard, line), "AKIAIOSFODNN7EXAMPLE ****");
  EXPECT_EQ(MaskOne(kMaskAws, line), "AKIA**** 4111111111111111");
  EXPECT_EQ(MaskOne(0, line, nullptr, "AKIA(\\w+)"), "AKIA**** 4111111111111111");
  EXPECT_EQ(MaskOne(0, "password=hunter2 user=bob", nullptr, "password=\\S+"), "**** user=bob");
}

TEST(Masker, PrivateKeyOverLinesIsMaskedUntilItsEnd) {
  std::shared_ptr<const MaskRules> rules;
  ASSERT_FALSE(MaskRules::Compile(kMaskPrivateKey, "", &rules));
  Masker m(rules);
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"-----BEGIN PRIVATE KEY-----", ""},
      {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj", "****"},
      {"Proc-Type: 4,ENCRYPTED", "****"},
      {"", ""},
      {"MgUgn0Qn8bS6xFmQ0+LcV==", "****"},
      {"-----END PRIVATE KEY-----", "-----END PRIVATE KEY-----"},
      {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj", ""},
      // A BEGIN line not followed by a key body ends the block at once.
      {"-----BEGIN EC PRIVATE KEY-----", ""},
      {"server started on :8080", ""},
      {"AAAA", ""},
  };
  for (const auto& [line, want] : lines) {
    bool masked = false;
    EXPECT_EQ(m.Mask(line, &masked), want.empty() ? line : want) << line;
  }
}

TEST(Masker, JsonLinesAreMaskedInStringValuesOnlyAndStayJson) {
  const std::string jwt = kRfcJwt;
  const std::string line = "{\"level\":\"info\",\"token\":\"" + jwt +
                           "\",\"headers\":{\"Authorization\":\"Bearer mF_9.B5f-4.1JqM\"},"
                           "\"dsn\":[\"postgres://app:s3cr3t@db/x\"],\"n\":4111111111111111,"
                           "\"AKIAIOSFODNN7EXAMPLE\":\"caf\\u00e9 \\\"AKIAIOSFODNN7EXAMPLE\\\"\","
                           "\"SecretAccessKey\":\"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"}";
  const Json out = Json::parse(MaskOne(kAll, line));
  EXPECT_EQ(out, Json::parse(R"({"level":"info","token":"****",
      "headers":{"Authorization":"Bearer ****"},"dsn":["postgres://app:****@db/x"],
      "n":4111111111111111,"AKIAIOSFODNN7EXAMPLE":"café \"AKIA****\"",
      "SecretAccessKey":"****"})"));

  // A match that begins inside an escape takes the whole escape, and one
  // that runs past a string's end stops there.
  EXPECT_EQ(MaskOne(0, R"({"m":"a\"b","k":1})", nullptr, "\"b"), R"({"m":"a****","k":1})");
  EXPECT_EQ(MaskOne(0, R"({"m":"ab","x":"cd"})", nullptr, "b\",\"x\":\"c"),
            R"({"m":"a****","x":"****d"})");
  // Text that is not one JSON object is masked as text.
  EXPECT_EQ(MaskOne(0, R"({"m":"ab"} trailing "b)", nullptr, "b\""), R"({"m":"a****} trailing "b)");
}

TEST(Masker, EmfLinesAreNotMasked) {
  const std::string emf =
      R"({"_aws":{"Timestamp":1,"CloudWatchMetrics":[{"Namespace":"a","Dimensions":[[]],)"
      R"("Metrics":[{"Name":"n"}]}]},"n":1,"note":"AKIAIOSFODNN7EXAMPLE"})";
  bool masked = true;
  EXPECT_EQ(MaskOne(kAll, emf, &masked), emf);
  EXPECT_FALSE(masked);
}

TEST(Masker, ReplacementsKeepUtf8Valid) {
  // Patterns match whole characters, and "****" replaces them whole.
  EXPECT_EQ(MaskOne(0, "caf\xc3\xa9 ok", nullptr, "f."), "ca**** ok");
  EXPECT_EQ(MaskOne(kMaskAws, "\xe2\x82\xac AKIAIOSFODNN7EXAMPLE \xe2\x82\xac"),
            "\xe2\x82\xac AKIA**** \xe2\x82\xac");
}

TEST(Masker, SettingsAreChecked) {
  uint32_t bits = 0;
  EXPECT_FALSE(ParseMaskDetectors("aws, bearer,jwt,url-password,private-key,card", &bits));
  EXPECT_EQ(bits, kAll);
  base::Error err = ParseMaskDetectors("aws,passwords", &bits);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "\"passwords\" is not one of aws, bearer, jwt, url-password, private-key, card");
  EXPECT_TRUE(ParseMaskDetectors("aws,", &bits));
  std::shared_ptr<const MaskRules> rules;
  EXPECT_TRUE(MaskRules::Compile(0, "(?=x)", &rules));
}

TEST(LineFilter, KeepFirstThenDrop) {
  std::shared_ptr<const StartPattern> keep, drop;
  ASSERT_FALSE(StartPattern::Compile("GET|POST", &keep));
  ASSERT_FALSE(StartPattern::Compile("/health", &drop));
  const LineFilter both(keep, drop), only_drop(nullptr, drop), only_keep(keep, nullptr);
  EXPECT_TRUE(both.Ships("GET /orders 200"));
  EXPECT_FALSE(both.Ships("GET /health 200"));
  EXPECT_FALSE(both.Ships("starting up"));
  EXPECT_TRUE(only_drop.Ships("starting up"));
  EXPECT_FALSE(only_drop.Ships("GET /health 200"));
  EXPECT_TRUE(only_keep.Ships("POST /health"));
}

}  // namespace
}  // namespace logger
