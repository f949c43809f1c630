/*
 * Checks how the region, the FIPS and dual-stack switches and the metadata endpoint are read from
 * the environment and the config file. ReadSdkSettings fills an SdkSettings from an environment
 * table, and FetchInstanceRegion then completes the same struct from the metadata service if the
 * region is still empty, or says why it could not. Where botocore is installed, two of the tests
 * also pass the same table to a Python script and compare its answers.
 */
#include "aws/sdk_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "aws/auth_test_util.hpp"

namespace aws {
namespace {

using Table = std::map<std::string, std::string>;

// Single-quoted for the shell.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so the string is closed, an escaped quote is
      // added and the string is opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What botocore reads from exactly the environment `env`
// (tests/aws/botocore_settings.py).
nlohmann::json Botocore(const Table& env, bool imds_region = false) {
  // env -i drops the variables of the test run, so AWS settings on the developer's machine cannot
  // change the answer. PATH is passed on so that python3 is still found.
  std::string command = "env -i PATH=\"$PATH\"";
  // Only the values are quoted. The names go in as they are and must be plain variable names.
  for (const auto& [k, v] : env) command += " " + k + "=" + ShellQuote(v);
  command += " python3 " + qla_test::SourcePath("tests/aws/botocore_settings.py");
  if (imds_region) command += " --imds-region";
  int status = 0;
  const std::string out = qla_test::RunCommand(command, &status);
  // EXPECT, because a fatal gtest assertion cannot be used in a function that returns a value.
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out);
}

class SdkSettingsTest : public ::testing::Test {
 protected:
  // The environment of one case: a temp HOME whose config file holds
  // `config`, and the metadata service off unless the case says otherwise.
  Table Env(Table table, const std::string& config = "") {
    // emplace does nothing if the key is there, so whatever the case set wins over these defaults.
    table.emplace("HOME", home_.path().string());
    table.emplace("AWS_EC2_METADATA_DISABLED", "true");
    // Without a config text no AWS_CONFIG_FILE is set, and HOME is a fresh directory, so no
    // profile is found. Each call with a text overwrites the same file.
    if (!config.empty()) table.emplace("AWS_CONFIG_FILE", home_.Write("config", config));
    return table;
  }
  qla_test::TempDir home_;
};

// The region's four sources in their order, with botocore's answer beside
// the agent's where botocore reads that source.
TEST_F(SdkSettingsTest, RegionSourcesInOrder) {
  // No profile and no variable below uses this region, so seeing it means that the metadata
  // service was asked.
  qla_test::LoggedPeer imds("tests/aws/imds_mock.py", {"--region", "ap-southeast-2"});
  // The profile none has a section but no region, while missing, used below, has no section at
  // all. Both must lead on to the metadata service.
  const std::string profiles =
      "[default]\nregion = eu-west-2\n"
      "[profile other]\nregion = sa-east-1\n"
      "[profile \"quoted\"]\nregion = ca-central-1\n"
      "[profile none]\noutput = json\n";
  const Table imds_on = {{"AWS_EC2_METADATA_DISABLED", "false"},
                         {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}};
  // source is only the start of region_source, so that the path of the config file can be left
  // out. Most cases have the metadata service on although an earlier source answers, which shows
  // that the order decides and not what is reachable.
  struct Case {
    const char* name;
    Table env;
    bool use_imds;
    std::string region;
    std::string source;
  } cases[] = {
      {"AWS_REGION first",
       {{"AWS_REGION", "us-west-1"}, {"AWS_DEFAULT_REGION", "us-east-2"}},
       true,
       "us-west-1",
       "AWS_REGION"},
      {"then AWS_DEFAULT_REGION",
       {{"AWS_DEFAULT_REGION", "us-east-2"}},
       true,
       "us-east-2",
       "AWS_DEFAULT_REGION"},
      {"then the default profile", {}, true, "eu-west-2", "profile default of "},
      {"AWS_PROFILE", {{"AWS_PROFILE", "other"}}, true, "sa-east-1", "profile other of "},
      {"AWS_DEFAULT_PROFILE wins over AWS_PROFILE",
       {{"AWS_PROFILE", "default"}, {"AWS_DEFAULT_PROFILE", "other"}},
       true,
       "sa-east-1",
       "profile other of "},
      {"a quoted profile name",
       {{"AWS_PROFILE", "quoted"}},
       true,
       "ca-central-1",
       "profile quoted of "},
      {"then the metadata service",
       {{"AWS_PROFILE", "none"}},
       true,
       "ap-southeast-2",
       "the instance metadata service " + imds.url()},
      {"a profile in no file",
       {{"AWS_PROFILE", "missing"}},
       true,
       "ap-southeast-2",
       "the instance metadata service " + imds.url()},
      {"the metadata service turned off", {{"AWS_PROFILE", "none"}}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table env = Env(c.env, profiles);
    if (c.use_imds) {
      // Assigned and not emplaced, since Env has already set AWS_EC2_METADATA_DISABLED to true.
      for (const auto& [k, v] : imds_on) env[k] = v;
    }
    SdkSettings s;
    ASSERT_FALSE(ReadSdkSettings(qla_test::TableEnv(env), &s));
    std::string why;
    // Called for every case, also when the region is already known; the checks below then show
    // that it left the region and its source alone. A service that is turned off is no error
    // either, only a reason in why.
    ASSERT_FALSE(FetchInstanceRegion(&s, std::chrono::milliseconds(5000), &why));
    EXPECT_EQ(s.region, c.region);
    EXPECT_EQ(s.region_source.substr(0, c.source.size()), c.source);
    if (c.region.empty()) {
      EXPECT_EQ(why,
                "the instance metadata service is not asked, AWS_EC2_METADATA_DISABLED is true");
    }
    if (!qla_test::BotocoreAvailable() || c.env.count("AWS_REGION") != 0) continue;
    // botocore has no AWS_REGION, fails for a profile in no file, and asks
    // the metadata service (for the zone, less its letter) only when asked.
    if (c.env.count("AWS_PROFILE") != 0 && c.env.at("AWS_PROFILE") == "missing") continue;
    // The metadata service is asked through botocore only where it is the expected source, as the
    // flag makes the script ask for it.
    const nlohmann::json boto = Botocore(env, c.use_imds && c.source.rfind("the instance", 0) == 0);
    if (c.source.rfind("the instance", 0) == 0) {
      EXPECT_EQ(boto["imds_region"], c.region);
    } else if (!c.region.empty()) {
      EXPECT_EQ(boto["region"], c.region);
    } else {
      // With no source left botocore reports null where the agent has an empty string.
      EXPECT_TRUE(boto["region"].is_null());
    }
  }
  // The region was asked for once per case that got that far, with a token.
  int region_requests = 0;
  for (const std::string& line : imds.Requests()) {
    // The log also holds the requests for tokens and those botocore makes, which are passed over
    // here.
    if (line.find("GET /latest/meta-data/placement/region") == 0) {
      ++region_requests;
      EXPECT_EQ(line.find("token=-"), std::string::npos) << line;
    }
  }
  // Two cases reach the service: the profile none with the service on, and the profile missing. A
  // higher count would mean that it was asked although the region was known.
  EXPECT_EQ(region_requests, 2);
}

// A metadata service that knows no region, or cannot be reached, leaves the
// region empty and says why; nothing fails.
TEST_F(SdkSettingsTest, MetadataServiceWithoutARegion) {
  // Started without --region, so the mock answers but has no region to give. The second endpoint
  // below is a loopback port where no service is expected, so both kinds of failure run through
  // the same checks.
  qla_test::LoggedPeer imds("tests/aws/imds_mock.py", {});
  for (const std::string& endpoint : {imds.url(), std::string("http://127.0.0.1:9")}) {
    SdkSettings s;
    ASSERT_FALSE(
        ReadSdkSettings(qla_test::TableEnv(Env({{"AWS_EC2_METADATA_DISABLED", "false"},
                                                {"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint}})),
                        &s));
    std::string why;
    EXPECT_FALSE(FetchInstanceRegion(&s, std::chrono::milliseconds(2000), &why));
    EXPECT_EQ(s.region, "");
    // Only the start is compared, because the reason after the colon differs between the two
    // endpoints.
    EXPECT_EQ(why.rfind("the instance metadata service " + endpoint + " gave no region: ", 0), 0u)
        << why;
  }
}

// The variant and the metadata endpoint from the environment or the
// profile, the environment winning; botocore reads the same.
TEST_F(SdkSettingsTest, VariantAndMetadataEndpointAgreeWithBotocore) {
  // The switches are set in the default profile only. The cases with v6 and v6custom expect both
  // to be false, so a named profile takes nothing over from default.
  const std::string profiles =
      "[default]\nuse_fips_endpoint = true\nuse_dualstack_endpoint = TRUE\n"
      "[profile v6]\nec2_metadata_service_endpoint_mode = IPv6\n"
      "[profile v6custom]\nec2_metadata_service_endpoint_mode = ipv6\n"
      "ec2_metadata_service_endpoint = http://127.0.0.1:7/\n";
  // An explicit endpoint wins over the mode, whether both are in the profile, as in v6custom, or
  // the endpoint comes from the environment. It is kept as written, with its final slash. The mode
  // and the switches are read in any letter case.
  struct Case {
    Table env;
    bool fips, dualstack;
    std::string imds;
  } cases[] = {
      {{}, true, true, "http://169.254.169.254"},
      {{{"AWS_USE_FIPS_ENDPOINT", "false"}}, false, true, "http://169.254.169.254"},
      {{{"AWS_USE_DUALSTACK_ENDPOINT", "False"}}, true, false, "http://169.254.169.254"},
      {{{"AWS_PROFILE", "v6"}}, false, false, "http://[fd00:ec2::254]"},
      {{{"AWS_PROFILE", "v6"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv4"}},
       false,
       false,
       "http://169.254.169.254"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPV6"}}, true, true, "http://[fd00:ec2::254]"},
      {{{"AWS_PROFILE", "v6custom"}}, false, false, "http://127.0.0.1:7/"},
      {{{"AWS_PROFILE", "v6"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8/"}},
       false,
       false,
       "http://127.0.0.1:8/"},
  };
  for (const Case& c : cases) {
    const Table env = Env(c.env, profiles);
    SdkSettings s;
    ASSERT_FALSE(ReadSdkSettings(qla_test::TableEnv(env), &s));
    EXPECT_EQ(s.variant.fips, c.fips);
    EXPECT_EQ(s.variant.dualstack, c.dualstack);
    EXPECT_EQ(s.metadata_endpoint, c.imds);
    // The agent's own values are checked by now, so without botocore only the comparison is left
    // out.
    if (!qla_test::BotocoreAvailable()) continue;
    const nlohmann::json boto = Botocore(env);
    EXPECT_EQ(boto["use_fips"], c.fips);
    EXPECT_EQ(boto["use_dualstack"], c.dualstack);
    // botocore adds a '/' where there is none.
    std::string want = c.imds.back() == '/' ? c.imds : c.imds + "/";
    EXPECT_EQ(boto["imds_endpoint"], want);
  }
}

// What is refused at start, and how it is named.
TEST_F(SdkSettingsTest, RefusedSettings) {
  // isof has both its region and its switch in the profile, so the error must name the profile's
  // setting and file rather than a variable.
  const std::string profiles =
      "[profile bad]\nuse_dualstack_endpoint = yes\n"
      "[profile isof]\nregion = us-isof-south-1\n"
      "use_dualstack_endpoint = true\n";
  // Values are refused one by one first: "1" and "yes" are not true or false, though "TRUE" is
  // accepted. Then the combination is checked against the region's partition, and the error names
  // each switch involved: us-isof-east-1 is refused with FIPS and dual-stack together, but
  // accepted with FIPS alone.
  struct Case {
    Table env;
    std::string error;  // "" for none
  } cases[] = {
      {{{"AWS_USE_FIPS_ENDPOINT", "1"}},
       "Invalid AWS_USE_FIPS_ENDPOINT: \"1\" is not true or false"},
      {{{"AWS_PROFILE", "bad"}},
       "Invalid use_dualstack_endpoint in profile bad of " + home_.path().string() +
           "/config: \"yes\" is not true or false"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ipv5"}},
       "Invalid AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE: \"ipv5\" is not IPv4 or IPv6"},
      {{{"AWS_REGION", "eu-isoe-west-1"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       "Invalid AWS_USE_DUALSTACK_ENDPOINT: region eu-isoe-west-1 (partition aws-iso-e) has no "
       "dual-stack endpoint"},
      {{{"AWS_REGION", "us-isof-east-1"},
        {"AWS_USE_DUALSTACK_ENDPOINT", "true"},
        {"AWS_USE_FIPS_ENDPOINT", "TRUE"}},
       "Invalid AWS_USE_FIPS_ENDPOINT and AWS_USE_DUALSTACK_ENDPOINT: region us-isof-east-1 "
       "(partition aws-iso-f) has no FIPS dual-stack endpoint"},
      {{{"AWS_PROFILE", "isof"}},
       "Invalid use_dualstack_endpoint in profile isof of " + home_.path().string() +
           "/config: region us-isof-south-1 (partition aws-iso-f) has no dual-stack endpoint"},
      {{{"AWS_REGION", "us-isof-east-1"}, {"AWS_USE_FIPS_ENDPOINT", "true"}}, ""},
      // Without a region the combination waits for the metadata service's.
      {{{"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, ""},
  };
  for (const Case& c : cases) {
    SdkSettings s;
    // Env writes the profiles to the file config in the temporary HOME, the path that the expected
    // errors are built from.
    base::Error err = ReadSdkSettings(qla_test::TableEnv(Env(c.env, profiles)), &s);
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

}  // namespace
}  // namespace aws
