// Roles and commands a profile names, through the credential chain: STS is
// tests/aws/sts_mock.py on loopback, which checks each AssumeRole's
// signature with botocore; moto's STS for the reply of a real peer.
#include "aws/profile_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "aws/auth_test_util.hpp"
#include "aws/credentials.hpp"
#include "common/test_servers.hpp"

namespace aws {
namespace {

using std::chrono::system_clock;
using Table = std::map<std::string, std::string>;

// The key id and secret must match the first --key given to sts_, or the mock could not verify the
// signature. The trace test looks for the start of this secret.
constexpr char kCredentials[] =
    "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret-value\n";

// Builds credential chains whose files, environment, clock, trace and STS all belong to the test.
// gtest makes a new fixture for each test, so the logs start empty, but within one test they are
// shared: each call of Chain rewrites the same two files, and the requests of every chain that
// uses sts_ add up in its log.
class ProfileChainTest : public ::testing::Test {
 protected:
  // A chain over the profile `profile` of `config` and kCredentials, its
  // STS the mock, its clock `now_`, its trace `lines_`.
  std::shared_ptr<CredentialsProvider> Chain(const std::string& profile, const std::string& config,
                                             Table env = {}) {
    // These four are assigned, so they replace whatever the case put in its table. The STS
    // endpoint below is only added when absent, which lets the moto test bring its own.
    env["HOME"] = home_.path().string();
    env["AWS_CONFIG_FILE"] = home_.Write("config", config);
    env["AWS_SHARED_CREDENTIALS_FILE"] = home_.Write("credentials", kCredentials);
    env["AWS_PROFILE"] = profile;
    env.emplace("AWS_ENDPOINT_URL_STS", sts_.url());
    CredentialChainOptions o;
    o.env = qla_test::TableEnv(env);
    o.region = "us-east-1";
    // METADATA is a key of these tests, not an AWS setting. A case that has it turns the metadata
    // service on at that URL; without it the service is off, and the endpoint is a loopback port
    // where no service is expected.
    o.metadata_disabled = env.count("METADATA") == 0;
    o.metadata_endpoint = env.count("METADATA") ? env["METADATA"] : "http://127.0.0.1:9";
    o.metadata_timeout = std::chrono::milliseconds(2000);
    // The callbacks hold copies of the shared pointers and not the fixture, so they stay valid as
    // long as the chain does. Moving *now_ after the chain is built moves the chain's clock as
    // well.
    o.now = [now = now_] { return *now; };
    o.trace = [lines = lines_](const std::string& line) { lines->push_back(line); };
    return NewCredentialChain(o);
  }
  // Parses the whole log anew, one JSON object per line, so the size is the number of requests
  // since the test began and not since the last call.
  std::vector<nlohmann::json> StsRequests() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sts_.Requests()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  qla_test::TempDir home_;
  // The mock needs the secret of every key that may sign first. Besides base these are the fixed
  // keys that the metadata and container mocks hand out in CredentialSourcesAndFailures.
  qla_test::LoggedPeer sts_{"tests/aws/sts_mock.py",
                            {"--key", "AKIDBASE=base-secret-value", "--key",
                             "ASIAMOCK1=mock-secret-1", "--key", "ASIACONT1=cont-secret-1"}};
  // Starts at the real time, because the expiries that come from other processes are compared with
  // this clock.
  std::shared_ptr<system_clock::time_point> now_ =
      std::make_shared<system_clock::time_point>(system_clock::now());
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// A chain of two: each role signed with the credentials before it, each
// asked with its own profile's settings; -X names the steps, no secret.
TEST_F(ProfileChainTest, ChainOfRolesEachSignedByTheOneBefore) {
  // The profiles are listed outermost first, but the calls run the other way: the keys of base
  // assume Inner, and Inner's credentials assume Outer.
  auto chain =
      Chain("outer",
            "[profile outer]\nrole_arn = arn:aws:iam::1:role/Outer\nsource_profile = inner\n"
            "[profile inner]\nrole_arn = arn:aws:iam::1:role/Inner\nsource_profile = base\n"
            "external_id = ext-1\nrole_session_name = inner-session\n"
            "duration_seconds = 900\n");
  Credentials got;
  base::Error err = chain->Get(&got);
  ASSERT_FALSE(err) << err.Text();
  const std::vector<nlohmann::json> requests = StsRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["caller"], "AKIDBASE");
  EXPECT_EQ(requests[0]["token"], false);
  // The parameters are compared as a whole, so one too many fails as well as one missing.
  EXPECT_EQ(requests[0]["params"], nlohmann::json({{"Action", "AssumeRole"},
                                                   {"Version", "2011-06-15"},
                                                   {"RoleArn", "arn:aws:iam::1:role/Inner"},
                                                   {"ExternalId", "ext-1"},
                                                   {"RoleSessionName", "inner-session"},
                                                   {"DurationSeconds", "900"}}));
  // The second is signed with what the first gave, session token included.
  EXPECT_EQ(requests[1]["caller"].get<std::string>().substr(0, 4), "ASIA");
  EXPECT_EQ(requests[1]["token"], true);
  EXPECT_EQ(requests[1]["params"]["RoleArn"], "arn:aws:iam::1:role/Outer");
  // outer sets no role_session_name, so the name is made from the chain's clock in milliseconds.
  // The clock stands still in this test, which allows an exact comparison.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_->time_since_epoch()).count();
  EXPECT_EQ(requests[1]["params"]["RoleSessionName"], "quarlen-logs-agent-" + std::to_string(ms));
  for (const auto& r : requests) EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(got.access_key_id.substr(0, 4), "ASIA");
  // The token contains the access key id, so this shows that both came from the same reply.
  EXPECT_EQ(got.session_token, "tok-" + got.access_key_id);
  ASSERT_TRUE(got.expires.has_value());

  // The lines are read by index below, so their number must be certain first. They name the plan,
  // then the role in between, then the role whose credentials are returned.
  ASSERT_EQ(lines_->size(), 4u);
  EXPECT_EQ((*lines_)[1],
            "profile outer: role arn:aws:iam::1:role/Outer, from profile inner: role "
            "arn:aws:iam::1:role/Inner, from profile base: keys in " +
                home_.File("credentials"));
  // rfind with position 0 returns 0 only if the line starts with the text. The expiry time that
  // follows is left out of the comparison.
  EXPECT_EQ((*lines_)[2].rfind("assumed role arn:aws:iam::1:role/Inner (profile inner) at " +
                                   sts_.url() + "/, expiring ",
                               0),
            0u)
      << (*lines_)[2];
  EXPECT_EQ((*lines_)[3].rfind("credentials from role arn:aws:iam::1:role/Outer (profile outer) "
                               "assumed at " +
                                   sts_.url() + "/, expiring ",
                               0),
            0u)
      << (*lines_)[3];
  // Covers the secret in the file, the secret of the last role and the session tokens, in every
  // line of the trace.
  for (const std::string& line : *lines_) {
    EXPECT_EQ(line.find("base-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(got.secret_access_key), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  }
}

// An assumed role, and a command's credentials, are renewed five minutes
// before they expire, and after Expire; the first credentials are had
// again each time.
TEST_F(ProfileChainTest, RenewedBeforeExpiry) {
  // Each run of the command appends one x to this file, so its size in bytes is the number of
  // runs.
  const std::string runs = home_.File("runs");
  const std::string helper = qla_test::SourcePath("tests/aws/credential_process_helper.py");
  struct Case {
    const char* profile;
    std::function<size_t()> count;  // how often the credentials were had
  } cases[] = {
      {"role", [this] { return StsRequests().size(); }},
      {"command", [&runs] { return qla_test::ReadFile(runs).size(); }},
  };
  // The single quotes keep the script one word when the command is split, and sh then handles the
  // ; and >>. Both profiles ask for 900 seconds, 15 minutes, so with renewal five minutes before
  // expiry the first credentials serve for 10.
  const std::string config =
      "[profile role]\nrole_arn = arn:aws:iam::1:role/R\nsource_profile = base\n"
      "duration_seconds = 900\n"
      "[profile command]\ncredential_process = sh -c 'printf x >> " +
      runs + "; exec python3 " + helper + " expiring --in 900'\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    *now_ = system_clock::now();
    // A new chain holds no credentials yet, so its first Get has to fetch them. The two cases
    // count in different logs, so both start from zero.
    auto chain = Chain(c.profile, config);
    Credentials got;
    ASSERT_FALSE(chain->Get(&got));
    EXPECT_EQ(c.count(), 1u);
    *now_ += std::chrono::minutes(9);  // six minutes left: kept
    ASSERT_FALSE(chain->Get(&got));
    EXPECT_EQ(c.count(), 1u);
    *now_ += std::chrono::minutes(2);  // inside the last five
    // The clock is now 9 + 2 = 11 minutes on and 4 of the 15 are left, so this call must fetch
    // again.
    ASSERT_FALSE(chain->Get(&got));
    EXPECT_EQ(c.count(), 2u);
    chain->Expire();
    ASSERT_FALSE(chain->Get(&got));
    EXPECT_EQ(c.count(), 3u);
  }
}

// Each credential_source, and the failures that end the lookup: nothing
// falls through to the instance role.
TEST_F(ProfileChainTest, CredentialSourcesAndFailures) {
  // --fixed makes the mock give out the key that sts_ was told about when it was constructed; a
  // signature by another key could not be verified.
  qla_test::LoggedPeer imds("tests/aws/imds_mock.py", {"--fixed"});
  std::string container_log = home_.Write("container.log", "");
  qla_test::PythonPeer container({qla_test::SourcePath("tests/aws/container_creds_mock.py"),
                                  "--log", container_log, "--fixed"});
  // The peer prints its port as its first line.
  const std::string container_url = "http://127.0.0.1:" + container.first_line() + "/creds";
  const std::string config =
      "[profile env]\nrole_arn = arn:aws:iam::1:role/E\ncredential_source = Environment\n"
      "[profile imds]\nrole_arn = arn:aws:iam::1:role/I\ncredential_source = Ec2InstanceMetadata\n"
      "[profile ecs]\nrole_arn = arn:aws:iam::1:role/C\ncredential_source = EcsContainer\n"
      "[profile denied]\nrole_arn = arn:aws:iam::1:role/denied-x\nsource_profile = base\n"
      "[profile mfa]\nrole_arn = arn:aws:iam::1:role/M\nsource_profile = base\n"
      "mfa_serial = arn:aws:iam::1:mfa/x\n";
  // The cases env, ecs, denied and mfa that expect an error have a working metadata service at
  // hand, so a lookup that fell through to the instance role would show in the count at the end.
  // The profiles imds and ecs come twice, with their source reachable and without it.
  struct Case {
    const char* profile;
    Table env;
    std::string caller;  // who signed the AssumeRole; "" when it fails
    std::string error;   // the start of the error
  } cases[] = {
      {"imds", {{"METADATA", imds.url()}}, "ASIAMOCK1", ""},
      {"ecs", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container_url}}, "ASIACONT1", ""},
      {"env",
       {{"METADATA", imds.url()}},
       "",
       "AssumeRoleError: no credentials from credential_source Environment of profile env\n"
       "caused by: EnvAccessKeyNotFound"},
      {"imds",
       {},
       "",
       "AssumeRoleError: no credentials from credential_source Ec2InstanceMetadata of profile "
       "imds\ncaused by: not asked, AWS_EC2_METADATA_DISABLED is true"},
      {"ecs",
       {{"METADATA", imds.url()}},
       "",
       "AssumeRoleError: no credentials from credential_source EcsContainer of profile ecs\n"
       "caused by: neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI is set"},
      {"denied",
       {{"METADATA", imds.url()}},
       "",
       "AssumeRoleError: failed to assume role arn:aws:iam::1:role/denied-x (profile denied) at " +
           sts_.url() + "/\ncaused by: AccessDenied: not authorized"},
      {"mfa",
       {{"METADATA", imds.url()}},
       "",
       "SharedConfigError: mfa_serial in profile mfa of " + home_.File("config") + ": the role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.error);
    // The log of sts_ runs on through all cases, and the denied one adds to it too, so a case is
    // judged by what it adds.
    const size_t before = StsRequests().size();
    Credentials got;
    base::Error err = Chain(c.profile, config, c.env)->Get(&got);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    const std::vector<nlohmann::json> requests = StsRequests();
    ASSERT_EQ(requests.size(), before + 1);
    // The key id of the signer tells which source the first credentials came from.
    EXPECT_EQ(requests.back()["caller"], c.caller);
    EXPECT_TRUE(requests.back()["error"].is_null());
  }
  // The instance role was asked only as the named source, once (a token,
  // the role list, the document).
  EXPECT_EQ(imds.Requests().size(), 3u);
}

// Runs moto_server as a child process and points the chain at it through AWS_ENDPOINT_URL_STS, in
// place of sts_.
TEST_F(ProfileChainTest, AgainstMotoSts) {
  if (std::system("command -v moto_server >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "moto_server not installed";
  }
  const int port = qla_test::UnusedPort();
  qla_test::Child moto({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port)});
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // A steady clock, so that a change of the system time cannot move the deadline. The wait may
  // take a good part of the 30 seconds, so now_ is set again before the chain is built.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  // The comma runs the probe first and then tests its status. Python exits with an error while
  // nothing answers on the port.
  while (qla_test::RunCommand("python3 -c 'import urllib.request; urllib.request.urlopen(\"" + url +
                                  "/moto-api/\")' >/dev/null 2>&1",
                              &status),
         status != 0) {
    // A server that has exited will never answer, so the test ends at once instead of waiting for
    // the deadline.
    ASSERT_TRUE(moto.Running()) << "moto_server exited";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "moto_server did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *now_ = system_clock::now();
  auto chain = Chain("moto",
                     "[profile moto]\nrole_arn = arn:aws:iam::123456789012:role/shop\n"
                     "source_profile = base\nduration_seconds = 1800\n",
                     {{"AWS_ENDPOINT_URL_STS", url}});
  Credentials got;
  base::Error err = chain->Get(&got);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.access_key_id.substr(0, 4), "ASIA");
  EXPECT_FALSE(got.secret_access_key.empty());
  EXPECT_FALSE(got.session_token.empty());
  ASSERT_TRUE(got.expires.has_value());
  // The 30 minutes asked for, less the five before expiry.
  const auto left = *got.expires - system_clock::now();
  // The expiry the chain returns is already the time of renewal: 30 - 5 = 25 minutes, less the
  // time the call took. If duration_seconds were lost, the default session of an hour would leave
  // about 55 and break the upper bound.
  EXPECT_GT(left, std::chrono::minutes(24));
  EXPECT_LE(left, std::chrono::minutes(25));
}

}  // namespace
}  // namespace aws
