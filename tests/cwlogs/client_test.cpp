#include "cwlogs/client.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "aws/service_error.hpp"
#include "base/version.hpp"
#include "common/test_servers.hpp"

namespace cwlogs {
namespace {

using nlohmann::json;
using qla_test::FaultServer;
using std::chrono::milliseconds;

constexpr char kSecret[] = "SECRETsecretSECRET0123456789";

// Counts how the client consults its credentials; can fail like the chain.
class CountingCredentials final : public aws::CredentialsProvider {
 public:
  base::Error Get(aws::Credentials* out) override {
    ++gets;
    if (fail) return fail;
    *out = aws::Credentials{"AKIDEXAMPLE", kSecret, "", std::nullopt};
    return {};
  }
  void Expire() override { ++expires; }

  int gets = 0;
  int expires = 0;
  base::Error fail;
};

const aws::ServiceError& AsService(const base::Error& err) {
  const auto* se = err.As<aws::ServiceError>();
  if (se == nullptr) throw std::runtime_error("not a ServiceError: " + err.Text());
  return *se;
}

class ClientTest : public ::testing::Test {
 protected:
  // A client of `server`, recording its waits instead of sleeping.
  std::unique_ptr<Client> ClientOf(const std::string& endpoint, std::string region = "us-east-1") {
    Config config;
    config.region = std::move(region);
    config.credentials = creds_;
    RetryHooks hooks;
    hooks.sleep = [this](milliseconds d) { waits_.push_back(d); };
    return NewClient(config, endpoint, hooks);
  }

  base::Error Put(Client& client, std::optional<std::string> token = std::nullopt,
                  PutLogEventsResult* result = nullptr) {
    PutLogEventsResult scratch;
    return client.PutLogEvents({events_, "quarlen/prod", "app", std::move(token)},
                               result ? result : &scratch);
  }

  std::shared_ptr<CountingCredentials> creds_ = std::make_shared<CountingCredentials>();
  std::vector<milliseconds> waits_;
  std::vector<EventPtr> events_ = [] {
    std::vector<EventPtr> v;
    v.push_back(InputLogEvent::Make(R"({"message":"<hello>"})", 1700000000000));
    v.push_back(InputLogEvent::Make("second", 1700000000001));
    return v;
  }();
};

TEST_F(ClientTest, SendsSignedJsonCallsOverOneConnection) {
  FaultServer server(
      json{{"replies", {{{"body", R"({"nextSequenceToken":"tok-2"})"}}, json::object()}},
           {"default", {{"body", "this body is never read"}}}});
  auto client = ClientOf(server.Url());
  PutLogEventsResult result;
  ASSERT_TRUE(Put(*client, std::nullopt, &result).ok());
  EXPECT_EQ(result.nextSequenceToken, "tok-2");
  ASSERT_TRUE(Put(*client, "tok-2").ok());
  ASSERT_TRUE(client->CreateLogGroup({"quarlen/prod"}).ok());
  ASSERT_TRUE(client->CreateLogStream({"quarlen/prod", "app"}).ok());

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(server.Connections(), 1u);
  const char* targets[] = {"PutLogEvents", "PutLogEvents", "CreateLogGroup", "CreateLogStream"};
  const std::string put_events =
      R"({"logEvents":[{"message":"{\"message\":\"\u003chello\u003e\"}","timestamp":1700000000000},)"
      R"({"message":"second","timestamp":1700000000001}],"logGroupName":"quarlen/prod",)"
      R"("logStreamName":"app")";
  const std::string bodies[] = {put_events + "}", put_events + R"(,"sequenceToken":"tok-2"})",
                                R"({"logGroupName":"quarlen/prod"})",
                                R"({"logGroupName":"quarlen/prod","logStreamName":"app"})"};
  for (size_t i = 0; i < requests.size(); ++i) {
    const json& r = requests[i];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["target"], "/");
    EXPECT_EQ(FaultServer::Header(r, "X-Amz-Target"), std::string("Logs_20140328.") + targets[i]);
    EXPECT_EQ(FaultServer::Header(r, "Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(FaultServer::Header(r, "Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(FaultServer::Header(r, "User-Agent"), "quarlen-logs-agent/" QLA_RELEASE_VERSION);
    EXPECT_EQ(FaultServer::Header(r, "Authorization")
                  .rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0),
              0u);
    EXPECT_NE(FaultServer::Header(r, "Authorization").find("/us-east-1/logs/aws4_request"),
              std::string::npos);
    EXPECT_NE(FaultServer::Header(r, "X-Amz-Date"), "");
    EXPECT_EQ(r["body"], bodies[i]) << i;
  }
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ClientTest, ServiceErrorsComeBackAfterOneSendWithTheirReplyDetails) {
  FaultServer server(json{
      {"replies",
       {{{"status", 400},
         {"headers", {{"x-amzn-RequestId", "rid-1"}}},
         {"body",
          R"({"__type":"com.amazonaws.logs#InvalidSequenceTokenException",)"
          R"("message":"The given sequenceToken is invalid. The next expected sequenceToken is: 4960"})"}},
        {{"status", 400},
         {"headers", {{"X-Amz-Request-Id", "rid-2"}}},
         {"body", R"({"__type":"ResourceNotFoundException","Message":"no stream"})"}},
        {{"status", 404}, {"reason", "Not Found"}, {"body", ""}},
        {{"status", 400}, {"body", "<html>proxy page</html>"}},
        {{"status", 400}, {"body", R"({"__type":"x"})"}, {"partial", true}},
        {{"status", 200}, {"body", "not json"}},
        {{"status", 200}, {"body", "{"}, {"partial", true}}}}});
  auto client = ClientOf(server.Url());

  base::Error err = Put(*client);
  EXPECT_EQ(err.Text(),
            "InvalidSequenceTokenException: The given sequenceToken is invalid. The next "
            "expected sequenceToken is: 4960\n\tstatus code: 400, request id: rid-1");

  err = Put(*client);
  EXPECT_EQ(AsService(err).code(), "ResourceNotFoundException");
  EXPECT_EQ(AsService(err).message(), "no stream");
  EXPECT_EQ(AsService(err).requestId(), "rid-2");

  err = Put(*client);
  EXPECT_EQ(err.Text(), "SerializationError: 404 Not Found\n\tstatus code: 404, request id: ");

  err = Put(*client);
  EXPECT_EQ(AsService(err).message(), "failed decoding JSON RPC error response");
  EXPECT_FALSE(AsService(err).statusCode());

  err = Put(*client);
  EXPECT_EQ(AsService(err).code(), "SerializationError");
  EXPECT_EQ(AsService(err).message(), "failed reading JSON RPC error response");
  EXPECT_TRUE(AsService(err).cause());

  PutLogEventsResult result;
  result.nextSequenceToken = "stale";
  err = Put(*client, std::nullopt, &result);
  EXPECT_EQ(AsService(err).message(), "failed decoding JSON RPC response");
  EXPECT_FALSE(result.nextSequenceToken);

  // A create call never reads its reply body, broken or not.
  EXPECT_TRUE(client->CreateLogGroup({"g"}).ok());

  EXPECT_EQ(server.Requests().size(), 7u);
  EXPECT_TRUE(waits_.empty());
}

struct RetryCase {
  const char* name;
  json reply;
  std::string code;
  milliseconds base;  // the first wait lies in [base, 2*base)
};

TEST_F(ClientTest, RetriesThreeTimesWithDoublingJitteredWaits) {
  const RetryCase cases[] = {
      {"dropped connection", {{"drop", true}}, "RequestError", milliseconds(30)},
      {"server error",
       {{"status", 500}, {"body", R"({"__type":"InternalFailure"})"}},
       "InternalFailure",
       milliseconds(30)},
      {"unavailable, empty body",
       {{"status", 503}, {"reason", "Service Unavailable"}, {"body", ""}},
       "SerializationError",
       milliseconds(500)},
      {"throttling code",
       {{"status", 400}, {"body", R"({"__type":"ThrottlingException"})"}},
       "ThrottlingException",
       milliseconds(500)},
      {"request timeout",
       {{"status", 400}, {"body", R"({"__type":"RequestTimeout"})"}},
       "RequestTimeout",
       milliseconds(30)},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(json{{"default", c.reply}});
    waits_.clear();
    auto client = ClientOf(server.Url());
    base::Error err = Put(*client);
    EXPECT_EQ(AsService(err).code(), c.code);
    EXPECT_EQ(server.Requests().size(), 4u);
    ASSERT_EQ(waits_.size(), 3u);
    for (size_t k = 0; k < waits_.size(); ++k) {
      EXPECT_GE(waits_[k], c.base * (1 << k));
      EXPECT_LT(waits_[k], c.base * (2 << k));
    }
  }
}

// What a create call spent of the account's quota: every request that went
// out, its own resends included; none for a call refused before sending.
TEST_F(ClientTest, TheLastCallSaysHowManyRequestsWentOut) {
  FaultServer server(
      json{{"default", {{"status", 400}, {"body", R"({"__type":"ThrottlingException"})"}}}});
  auto client = ClientOf(server.Url());
  EXPECT_EQ(AsService(client->CreateLogStream({"g", "s"})).code(), "ThrottlingException");
  EXPECT_EQ(client->LastCallSends(), 4);
  EXPECT_EQ(AsService(client->CreateLogGroup({""})).code(), "InvalidParameter");
  EXPECT_EQ(client->LastCallSends(), 0);
  EXPECT_EQ(server.Requests().size(), 4u);
}

// What the client says of each send, for the agent's counts and its doubt
// about duplicates: how much of the request went out, and whether a reply
// told how it fared. Nothing is said of a send that never was.
std::string SendsText(const std::vector<PutLogEventsResult::Send>& sends) {
  std::string text;
  for (const auto& s : sends) {
    const char* progress = s.progress == PutLogEventsResult::Send::Progress::kNone    ? "none"
                           : s.progress == PutLogEventsResult::Send::Progress::kBegun ? "begun"
                                                                                      : "whole";
    text += std::string("[") + progress + (s.answered ? " answered" : "") +
            (s.throttled ? " throttled" : "") + (s.server_error ? " 5xx" : "") + "]";
  }
  return text;
}

TEST_F(ClientTest, EachSendSaysHowFarItGotAndWhetherAReplySaidHowItFared) {
  const std::string whole4 = "[whole][whole][whole][whole]";
  const struct {
    const char* name;
    json script;  // null: no server
    std::string region;
    bool no_credentials;
    std::string want;
  } cases[] = {
      {"no region", nullptr, "", false, ""},
      {"no credentials", json::object(), "us-east-1", true, ""},
      {"no connection", nullptr, "us-east-1", false, "[none][none][none][none]"},
      {"dropped after the request arrived", json{{"default", {{"drop", true}}}}, "us-east-1", false,
       whole4},
      {"server errors",
       json{{"default", {{"status", 500}, {"body", R"({"__type":"InternalFailure"})"}}}},
       "us-east-1", false,
       "[whole answered 5xx][whole answered 5xx][whole answered 5xx][whole answered 5xx]"},
      {"throttled, then accepted",
       json{{"replies",
             {{{"status", 400}, {"body", R"({"__type":"ThrottlingException"})"}},
              {{"body", "{}"}}}}},
       "us-east-1", false, "[whole answered throttled][whole answered]"},
      {"a success whose body broke off", json{{"default", {{"partial", true}}}}, "us-east-1", false,
       "[whole]"},
      {"a success that does not decode", json{{"default", {{"body", "["}}}}, "us-east-1", false,
       "[whole]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FaultServer> server;
    if (!c.script.is_null()) server.emplace(c.script);
    const std::string endpoint =
        server ? server->Url() : "http://127.0.0.1:" + std::to_string(qla_test::UnusedPort());
    creds_->fail =
        c.no_credentials ? aws::ServiceError::Make("NoCredentialProviders", "none") : base::Error();
    auto client = ClientOf(c.region.empty() ? "" : endpoint, c.region);
    PutLogEventsResult result;
    Put(*client, std::nullopt, &result);
    EXPECT_EQ(SendsText(result.sends), c.want);
  }
}

TEST_F(ClientTest, RetentionPolicyIsSentOnceWhateverTheFailure) {
  // The caller of this follow-up decides about another try.
  FaultServer server(json{{"default", {{"status", 503}, {"body", R"({"__type":"Throttling"})"}}}});
  auto client = ClientOf(server.Url());
  base::Error err = client->PutRetentionPolicy({"quarlen/prod", 14});
  EXPECT_EQ(AsService(err).code(), "Throttling");
  EXPECT_EQ(AsService(err).statusCode(), 503);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(FaultServer::Header(requests[0], "X-Amz-Target"), "Logs_20140328.PutRetentionPolicy");
  EXPECT_EQ(requests[0]["body"], R"({"logGroupName":"quarlen/prod","retentionInDays":14})");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ClientTest, TransportFailureNamesTheCauseButNoSecret) {
  const int port = qla_test::UnusedPort();
  auto client = ClientOf("http://127.0.0.1:" + std::to_string(port));
  base::Error err = Put(*client);
  const aws::ServiceError& se = AsService(err);
  EXPECT_EQ(se.code(), "RequestError");
  EXPECT_EQ(se.message(), "send request failed");
  EXPECT_FALSE(se.statusCode());
  ASSERT_TRUE(se.cause());
  EXPECT_EQ(err.Text(), "RequestError: send request failed\ncaused by: " + se.cause().Text());
  EXPECT_EQ(err.Text().find(kSecret), std::string::npos);
  EXPECT_EQ(err.Text().find("Authorization"), std::string::npos);
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_EQ(creds_->gets, 4);
}

TEST_F(ClientTest, RecoversWhenARetrySucceeds) {
  FaultServer server(json{
      {"replies", {{{"status", 502}, {"body", ""}}, {{"body", R"({"nextSequenceToken":"t"})"}}}}});
  auto client = ClientOf(server.Url());
  PutLogEventsResult result;
  ASSERT_TRUE(Put(*client, std::nullopt, &result).ok());
  EXPECT_EQ(result.nextSequenceToken, "t");
  EXPECT_EQ(server.Requests().size(), 2u);
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_GE(waits_[0], milliseconds(500));  // 502 is throttling
}

TEST_F(ClientTest, ExpiredCredentialsAreRenewedBeforeTheRetry) {
  FaultServer server(json{
      {"replies",
       {{{"status", 400}, {"body", R"({"__type":"ExpiredTokenException"})"}}, json::object()}}});
  auto client = ClientOf(server.Url());
  ASSERT_TRUE(client->CreateLogStream({"g", "s"}).ok());
  EXPECT_EQ(creds_->expires, 1);
  EXPECT_EQ(creds_->gets, 2);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ClientTest, FailuresBeforeSendingReachNoServerAndAreNotRetried) {
  FaultServer server;
  auto client = ClientOf(server.Url());
  PutLogEventsResult result;

  base::Error err = client->PutLogEvents({events_, "g", "", std::nullopt}, &result);
  EXPECT_EQ(AsService(err).code(), "InvalidParameter");
  EXPECT_EQ(err.Text(),
            "InvalidParameter: 1 validation error(s) found.\n"
            "- minimum field size of 1, PutLogEventsInput.LogStreamName.\n");
  EXPECT_EQ(AsService(client->CreateLogGroup({""})).code(), "InvalidParameter");
  EXPECT_EQ(AsService(client->CreateLogStream({"g", std::nullopt})).code(), "InvalidParameter");
  // Credentials are first looked up for a request that is really sent.
  EXPECT_EQ(creds_->gets, 0);

  // The credential chain's own error comes back as it is.
  creds_->fail = aws::ServiceError::Make("NoCredentialProviders", "no valid providers in chain");
  EXPECT_EQ(Put(*client), creds_->fail);
  EXPECT_EQ(client->CreateLogGroup({"g"}), creds_->fail);

  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ClientTest, MissingRegionFailsWithoutAnyNetwork) {
  // Standard mode without a region has no endpoint either; region comes first.
  auto client = ClientOf("", "");
  PutLogEventsResult result;
  base::Error err = Put(*client);
  EXPECT_EQ(err.Text(), "MissingRegion: could not find region configuration");
  EXPECT_FALSE(AsService(err).statusCode());
  EXPECT_EQ(AsService(client->CreateLogGroup({"g"})).code(), "MissingRegion");
  // Before the request checks, too.
  EXPECT_EQ(AsService(client->CreateLogStream({"", ""})).code(), "MissingRegion");
  EXPECT_EQ(creds_->gets, 0);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ClientTest, RefusedSettingsFailEveryCallWithoutAnyNetwork) {
  // A listener that would take every request: nothing may reach it, not
  // even through a proxy.
  FaultServer server;
  setenv("HTTPS_PROXY", server.Url().c_str(), 1);
  setenv("HTTP_PROXY", server.Url().c_str(), 1);
  const struct {
    std::string endpoint;
    std::string region;
    const char* code;
  } cases[] = {
      {"", "evil.example#", "InvalidRegion"},
      {"", "us-east-1.evil.example", "InvalidRegion"},
      {"https://user:pw@" + server.Url().substr(7), "us-east-1", "InvalidEndpoint"},
      {server.Url() + "#x", "us-east-1", "InvalidEndpoint"},
      {"ftp://127.0.0.1:9", "us-east-1", "InvalidEndpoint"},
  };
  for (const auto& c : cases) {
    auto client = ClientOf(c.endpoint, c.region);
    EXPECT_EQ(AsService(Put(*client)).code(), c.code) << c.endpoint << c.region;
    EXPECT_EQ(AsService(client->CreateLogGroup({"g"})).code(), c.code);
    EXPECT_EQ(AsService(client->CreateLogStream({"g", "s"})).code(), c.code);
  }
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_EQ(creds_->gets, 0);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ClientTest, EndpointWithoutSchemeIsReachedOverHttps) {
  // Through HTTPS_PROXY an https request asks for a tunnel, which shows the
  // scheme; nothing listens behind it, so the call fails as a transport error.
  FaultServer proxy(json::object(), "proxy");
  const std::string target = "127.0.0.1:" + std::to_string(qla_test::UnusedPort());
  setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  auto client = ClientOf(target);
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(AsService(Put(*client)).code(), "RequestError");
  auto tunnels = proxy.Events("connect");
  ASSERT_EQ(tunnels.size(), 4u);  // the first send and three retries
  EXPECT_EQ(tunnels[0]["target"], target);
}

TEST_F(ClientTest, UpperCaseHttpProxyOfTheProcessIsHonoured) {
  FaultServer server;
  FaultServer proxy(json::object(), "proxy");
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  auto client = ClientOf(server.Url());
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(client->CreateLogGroup({"g"}).ok());
  auto forwarded = proxy.Events("forward");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0]["target"], server.Url() + "/");
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace cwlogs
