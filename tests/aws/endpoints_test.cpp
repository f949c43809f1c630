#include "aws/endpoints.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "aws/auth_test_util.hpp"

namespace aws {
namespace {

TEST(RegionalEndpointTest, EveryPartitionAndUnlistedRegions) {
  struct Case {
    const char* region;
    const char* url;
  } cases[] = {
      {"us-east-1", "https://logs.us-east-1.amazonaws.com"},
      {"eu-central-2", "https://logs.eu-central-2.amazonaws.com"},
      {"cn-north-1", "https://logs.cn-north-1.amazonaws.com.cn"},
      {"us-gov-west-1", "https://logs.us-gov-west-1.amazonaws.com"},
      {"us-iso-east-1", "https://logs.us-iso-east-1.c2s.ic.gov"},
      {"us-isob-east-1", "https://logs.us-isob-east-1.sc2s.sgov.gov"},
      {"eu-isoe-west-1", "https://logs.eu-isoe-west-1.cloud.adc-e.uk"},
      {"us-isof-south-1", "https://logs.us-isof-south-1.csp.hci.ic.gov"},
      {"eusc-de-east-1", "https://logs.eusc-de-east-1.amazonaws.eu"},
      // Regions that no table lists yet follow their partition's pattern.
      {"cn-south-7", "https://logs.cn-south-7.amazonaws.com.cn"},
      {"us-iso-north-9", "https://logs.us-iso-north-9.c2s.ic.gov"},
      {"us-isof-west-3", "https://logs.us-isof-west-3.csp.hci.ic.gov"},
      {"ap-future-12", "https://logs.ap-future-12.amazonaws.com"},
      // Matching no pattern at all: the aws partition.
      {"xx-mars-1", "https://logs.xx-mars-1.amazonaws.com"},
      {"localstack", "https://logs.localstack.amazonaws.com"},
      {"us-isoe-west-1", "https://logs.us-isoe-west-1.amazonaws.com"},
      // The deprecated FIPS names have hosts of their own.
      {"fips-us-east-1", "https://logs-fips.us-east-1.amazonaws.com"},
      {"fips-us-gov-west-1", "https://logs.us-gov-west-1.amazonaws.com"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RegionalEndpoint(c.region), c.url) << c.region;
  EXPECT_EQ(SigningRegion("fips-us-west-2"), "us-west-2");
  EXPECT_EQ(SigningRegion("us-west-2"), "us-west-2");
  EXPECT_EQ(SigningRegion("xx-mars-1"), "xx-mars-1");
}

// Every region botocore's published endpoint data knows resolves to the same
// host and signing region here.
TEST(RegionalEndpointTest, AgreesWithBotocoreForEveryKnownRegion) {
  if (!qla_test::BotocoreAvailable()) GTEST_SKIP() << "botocore is not importable";
  int status = 0;
  std::string out = qla_test::RunCommand(
      "python3 " + qla_test::SourcePath("tests/aws/botocore_endpoints.py"), &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  std::string region, host, scope;
  int seen = 0;
  while (lines >> region >> host >> scope) {
    ++seen;
    EXPECT_EQ(RegionalEndpoint(region), "https://" + host) << region;
    EXPECT_EQ(SigningRegion(region), scope) << region;
  }
  EXPECT_GT(seen, 40);
}

// Every region of every partition, for logs and sts, plain, FIPS,
// dual-stack and FIPS dual-stack: the host a botocore client resolves, or
// its refusal.
TEST(ResolveEndpointTest, AgreesWithBotocoreClientsForEveryVariant) {
  if (!qla_test::BotocoreAvailable()) GTEST_SKIP() << "botocore is not importable";
  int status = 0;
  std::string out = qla_test::RunCommand(
      "python3 " + qla_test::SourcePath("tests/aws/botocore_endpoints.py") + " --variants",
      &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  std::string service, region, want;
  int fips = 0, dualstack = 0, seen = 0, refused = 0;
  while (lines >> service >> region >> fips >> dualstack >> want) {
    ++seen;
    const EndpointVariant variant{fips == 1, dualstack == 1};
    std::string url, signing;
    base::Error err = ResolveEndpoint(service, region, variant, &url, &signing);
    const std::string got = err ? "ERROR" : url;
    const bool pseudo_region = region.find("-global") != std::string::npos;
    if (want != got && pseudo_region && got == "ERROR") {
      // botocore's old endpoint data lists no "<partition>-global" name, so
      // its check lets them through where it refuses the partition's
      // regions; they are no region a log stream lives in.
      continue;
    }
    EXPECT_EQ(got, want) << service << " " << region << " " << VariantName(variant);
    if (err) {
      ++refused;
      EXPECT_EQ(err.Text(), "region " + region + " (partition " +
                                std::string(PartitionOf(region).name) + ") has no " +
                                VariantName(variant) + " endpoint");
    }
  }
  EXPECT_GT(seen, 300);
  EXPECT_GT(refused, 0);
}

// A deprecated FIPS spelling is its region with FIPS on, whatever else is
// asked; the credential scope is the region without it.
TEST(ResolveEndpointTest, FipsSpellings) {
  struct Case {
    const char* service;
    const char* region;
    EndpointVariant variant;
    const char* url;
    const char* signing;
  } cases[] = {
      {"logs", "fips-us-east-1", {}, "https://logs-fips.us-east-1.amazonaws.com", "us-east-1"},
      {"logs", "us-east-1-fips", {}, "https://logs-fips.us-east-1.amazonaws.com", "us-east-1"},
      {"logs", "fips-us-east-1", {false, true}, "https://logs-fips.us-east-1.api.aws", "us-east-1"},
      {"logs",
       "fips-us-gov-west-1",
       {true, false},
       "https://logs.us-gov-west-1.amazonaws.com",
       "us-gov-west-1"},
      {"sts", "fips-us-gov-west-1", {}, "https://sts.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"sts", "fips-eu-west-1", {}, "https://sts-fips.eu-west-1.amazonaws.com", "eu-west-1"},
      {"sts", "aws-global", {}, "https://sts.amazonaws.com", "us-east-1"},
      // Without its spelling no host label is left: the name is taken whole.
      {"logs", "fips--gov", {}, "https://logs.fips--gov.amazonaws.com", "fips--gov"},
  };
  for (const Case& c : cases) {
    std::string url, signing;
    ASSERT_FALSE(ResolveEndpoint(c.service, c.region, c.variant, &url, &signing)) << c.region;
    EXPECT_EQ(url, c.url) << c.service << " " << c.region;
    EXPECT_EQ(signing, c.signing) << c.service << " " << c.region;
  }
}

// A partition that offers neither form refuses each, naming what was asked.
TEST(ResolveEndpointTest, PartitionWithoutVariants) {
  const Partition bare{"aws-test", "", "example", "dual.example", false, false};
  struct Case {
    EndpointVariant variant;
    const char* result;
  } cases[] = {
      {{}, "https://logs.test-east-1.example"},
      {{true, false}, "region test-east-1 (partition aws-test) has no FIPS endpoint"},
      {{false, true}, "region test-east-1 (partition aws-test) has no dual-stack endpoint"},
      {{true, true}, "region test-east-1 (partition aws-test) has no FIPS dual-stack endpoint"},
  };
  for (const Case& c : cases) {
    std::string url;
    base::Error err = ResolveEndpoint("logs", "test-east-1", c.variant, bare, &url, nullptr);
    EXPECT_EQ(err ? err.Text() : url, c.result);
  }
  // The same through the logs URL of a region: no URL at all.
  EXPECT_EQ(RegionalEndpoint("us-isof-south-1", {false, true}), "");
  EXPECT_EQ(RegionalEndpoint("us-isof-south-1", {true, false}),
            "https://logs-fips.us-isof-south-1.csp.hci.ic.gov");
}

// Found by fuzzing: the region was spliced into the host as it came, so a
// region could name a host, port, user or path of its own.
TEST(RegionalEndpointTest, RegionThatIsNoHostLabelGivesNoEndpoint) {
  for (const char* region :
       {"us-east-1.evil.example/x?", "evil.example#", "us-east-1:8443", "user@evil.example",
        "us-east-1/path", "eu west 1", "-us-east-1", "us-east-1-", "us_east_1", "us-east-1\n",
        "fips-us-east-1.", "x123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_EQ(RegionalEndpoint(region), "") << region;
  }
  EXPECT_EQ(RegionalEndpoint("US-EAST-1"), "https://logs.US-EAST-1.amazonaws.com");
  EXPECT_EQ(RegionalEndpoint("x12345678901234567890123456789012345678901234567890123456789012"),
            "https://logs.x12345678901234567890123456789012345678901234567890123456789012."
            "amazonaws.com");
}

TEST(OverrideEndpointTest, SchemeRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"localhost:4566", "https://localhost:4566"},
      {"127.0.0.1:8080/path", "https://127.0.0.1:8080/path"},
      {"logs.example.com", "https://logs.example.com"},
      {"http://127.0.0.1:4566", "http://127.0.0.1:4566"},
      {"https://logs.example.com", "https://logs.example.com"},
      {"custom+scheme://x", "custom+scheme://x"},
      // "://" with nothing, or a ':' before it, is no scheme.
      {"://host", "https://://host"},
      {"a:b://c", "https://a:b://c"},
  };
  for (const Case& c : cases) EXPECT_EQ(OverrideEndpoint(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace aws
