#include "cwlogs/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "aws/auth_test_util.hpp"

namespace cwlogs {
namespace {

using Table = std::map<std::string, std::string>;

const char kNoProviders[] =
    "NoCredentialProviders: no valid providers in chain. Deprecated. \n"
    "\tFor verbose messaging see aws.Config.CredentialsChainVerboseErrors";

class NewConfigTest : public ::testing::Test {
 protected:
  base::EnvLookup Env(Table table) {
    table.emplace("HOME", home_.path().string());
    table.emplace("AWS_EC2_METADATA_DISABLED", "true");
    return qla_test::TableEnv(std::move(table));
  }
  static aws::Credentials Creds(const Config& c) {
    aws::Credentials got;
    base::Error err = c.credentials->Get(&got);
    EXPECT_TRUE(err.ok()) << err.Text();
    return got;
  }
  qla_test::TempDir home_;
};

TEST_F(NewConfigTest, StandardModeUsesRegionAndChain) {
  Config c = NewConfig("", Env({{"AWS_REGION", "eu-west-3"},
                                {"AWS_ACCESS_KEY_ID", "AKID"},
                                {"AWS_SECRET_ACCESS_KEY", "SECRET"},
                                {"AWS_SESSION_TOKEN", "TOKEN"},
                                {"AWS_CA_BUNDLE", "/etc/ca.pem"}}));
  EXPECT_EQ(c.region, "eu-west-3");
  EXPECT_EQ(c.ca_bundle, "/etc/ca.pem");
  EXPECT_TRUE(c.metadata_disabled);
  aws::Credentials got = Creds(c);
  EXPECT_EQ(got.access_key_id, "AKID");
  EXPECT_EQ(got.secret_access_key, "SECRET");
  EXPECT_EQ(got.session_token, "TOKEN");
}

TEST_F(NewConfigTest, StandardModeHasNoDefaultRegionOrCredentials) {
  Config c = NewConfig("", Env({}));
  EXPECT_EQ(c.region, "");
  EXPECT_EQ(c.ca_bundle, "");
  ASSERT_NE(c.credentials, nullptr);
  aws::Credentials got;
  EXPECT_EQ(c.credentials->Get(&got).Text(), kNoProviders);
}

TEST_F(NewConfigTest, OverrideModeUsesPlaceholdersWhateverTheEnvironmentHolds) {
  home_.Write(".aws/credentials",
              "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n");
  Table aws = {{"AWS_REGION", "ap-south-1"},
               {"AWS_ACCESS_KEY_ID", "AKID"},
               {"AWS_SECRET_ACCESS_KEY", "SECRET"},
               {"AWS_SESSION_TOKEN", "TOKEN"},
               {"AWS_CA_BUNDLE", "/etc/ca.pem"}};
  Config c = NewConfig("localhost:4566", Env(aws));
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_EQ(c.ca_bundle, "/etc/ca.pem");
  aws::Credentials got = Creds(c);
  EXPECT_EQ(got.access_key_id, "fakes");
  EXPECT_EQ(got.secret_access_key, "fakes");
  EXPECT_EQ(got.session_token, "");
  EXPECT_FALSE(got.expires.has_value());

  aws["QUARLEN_PLACEHOLDER_ACCESS_KEY_ID"] = "test";
  aws["QUARLEN_PLACEHOLDER_SECRET_ACCESS_KEY"] = "testsecret";
  got = Creds(NewConfig("http://127.0.0.1:1", Env(aws)));
  EXPECT_EQ(got.access_key_id, "test");
  EXPECT_EQ(got.secret_access_key, "testsecret");

  aws["QUARLEN_PLACEHOLDER_ACCESS_KEY_ID"] = "";
  got = Creds(NewConfig("http://127.0.0.1:1", Env(aws)));
  EXPECT_EQ(got.access_key_id, "fakes");
  EXPECT_EQ(got.secret_access_key, "testsecret");
}

TEST_F(NewConfigTest, MetadataSettings) {
  struct Case {
    Table env;
    std::string endpoint;
    bool disabled;
  } cases[] = {
      {{{"AWS_EC2_METADATA_DISABLED", ""}}, "http://169.254.169.254", false},
      {{{"AWS_EC2_METADATA_DISABLED", "TRUE"}}, "http://169.254.169.254", true},
      {{{"AWS_EC2_METADATA_DISABLED", "True"}}, "http://169.254.169.254", true},
      {{{"AWS_EC2_METADATA_DISABLED", "1"}}, "http://169.254.169.254", false},
      {{{"AWS_EC2_METADATA_DISABLED", "yes"}}, "http://169.254.169.254", false},
      {{{"AWS_EC2_METADATA_DISABLED", "false"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8111/"}},
       "http://127.0.0.1:8111/",
       false},
  };
  for (Case& c : cases) {
    // Env() would fill in "true" for a missing AWS_EC2_METADATA_DISABLED.
    // A region keeps the metadata service from being asked for one.
    c.env.emplace("AWS_REGION", "eu-west-1");
    c.env.emplace("HOME", home_.path().string());
    Config config = NewConfig("", qla_test::TableEnv(c.env));
    EXPECT_EQ(config.metadata_endpoint, c.endpoint);
    EXPECT_EQ(config.metadata_disabled, c.disabled);
  }
}

// With a region set, preparing the configuration asks nothing of the
// metadata service; the first Get does, at the configured address.
TEST_F(NewConfigTest, NoRequestUntilTheFirstLookup) {
  qla_test::TempDir logdir;
  std::string log = logdir.Write("requests.log", "");
  qla_test::PythonPeer mock({qla_test::SourcePath("tests/aws/imds_mock.py"), "--log", log});
  Config c = NewConfig(
      "", Env({{"AWS_EC2_METADATA_DISABLED", "false"},
               {"AWS_REGION", "eu-west-1"},
               {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + mock.first_line()}}));
  auto read_log = [&log] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read_log(), "");
  aws::Credentials got = Creds(c);
  EXPECT_EQ(got.access_key_id, "ASIAMOCK1");
  EXPECT_NE(read_log().find("PUT /latest/api/token"), std::string::npos);
}

TEST(ProcessEnvTest, ReadsTheProcessEnvironment) {
  setenv("QLA_CONFIG_TEST_SET", "value", 1);
  setenv("QLA_CONFIG_TEST_EMPTY", "", 1);
  unsetenv("QLA_CONFIG_TEST_UNSET");
  base::EnvLookup env = base::ProcessEnv();
  EXPECT_EQ(env("QLA_CONFIG_TEST_SET"), "value");
  EXPECT_EQ(env("QLA_CONFIG_TEST_EMPTY"), "");
  EXPECT_EQ(env("QLA_CONFIG_TEST_UNSET"), "");
}

}  // namespace
}  // namespace cwlogs
