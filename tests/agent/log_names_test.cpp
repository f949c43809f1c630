#include "agent/log_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "aws/auth_test_util.hpp"

namespace agent {
namespace {

using ::testing::HasSubstr;
using Table = std::map<std::string, std::string>;

constexpr char kTaskId[] = "8f03e41243824aea923aca126495f665";
const NameInputs kInputs{"shop:1.0.4", "prod", "host-1"};

// The loopback ECS endpoint and metadata service, and the environment of a
// task that has both.
class LogNamesTest : public ::testing::Test {
 protected:
  LogNamesTest()
      : ecs_("tests/aws/ecs_metadata_mock.py", {}),
        imds_("tests/aws/imds_mock.py",
              {"--region", "eu-west-1", "--instance-id", "i-0123456789abcdef0"}) {
    access_.imds_endpoint = imds_.url();
    access_.timeout = std::chrono::milliseconds(500);
  }

  Table Env(Table extra) {
    Table env = {{"ECS_CONTAINER_METADATA_URI_V4", ecs_.url() + "/v4/a1b2c3d4-curl"},
                 {"POD_NAME", "shop-7d9c-x2"},
                 {"TEAM", "a b"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  base::Error Resolve(const Table& table, LogNames* out) {
    return ResolveLogNames(qla_test::TableEnv(table), kInputs, access_, out);
  }

  qla_test::LoggedPeer ecs_;
  qla_test::LoggedPeer imds_;
  MetadataAccess access_;
};

TEST_F(LogNamesTest, DefaultsWithoutTemplates) {
  LogNames names;
  ASSERT_FALSE(Resolve(Env({}), &names));
  EXPECT_EQ(names.group, "quarlen/prod");
  EXPECT_EQ(names.stream, "shop");
  EXPECT_EQ(names.origins, "");
  EXPECT_FALSE(names.stream_per_replica);
  // Nothing is asked of any service.
  EXPECT_TRUE(ecs_.Requests().empty());
  EXPECT_TRUE(imds_.Requests().empty());
}

TEST_F(LogNamesTest, EachPlaceholderAndSeparators) {
  // `per_replica`: a placeholder of either template differs from one
  // replica to the next, so the stream is created at start.
  const struct {
    std::string group, stream;
    std::string want_group, want_stream;
    bool per_replica;
  } cases[] = {
      {"", "{app}/{ecs_task_id}", "quarlen/prod", std::string("shop/") + kTaskId, true},
      {"", "{app}/{env:POD_NAME}", "quarlen/prod", "shop/shop-7d9c-x2", true},
      {"", "{app}/{ec2_instance_id}", "quarlen/prod", "shop/i-0123456789abcdef0", true},
      {"/ecs/{env}/{ecs_cluster}", "{ecs_family}-{ecs_container_name}.{hostname}_{image}#x",
       "/ecs/prod/default", "curltest-curl.host-1_shop@1.0.4#x", true},
      {"{env}.{aws_region}#{app}", "[{app}] ", "prod.eu-west-1#shop", "[shop] ", false},
      {"quarlen/{env}", "", "quarlen/prod", "shop", false},
      {"/ecs/{ecs_cluster}/{ecs_family}", "{app}-{ecs_container_name}", "/ecs/default/curltest",
       "shop-curl", false},
      {"/hosts/{hostname}", "{app}", "/hosts/host-1", "shop", true},
  };
  for (const auto& c : cases) {
    Table t = Env({{"QUARLEN_LOG_GROUP", c.group}, {"QUARLEN_LOG_STREAM", c.stream}});
    // {image} holds a ":" that a stream name may not: this case's image has none.
    NameInputs inputs = kInputs;
    inputs.image = c.stream.find("{image}") != std::string::npos ? "shop@1.0.4" : kInputs.image;
    LogNames names;
    ASSERT_FALSE(ResolveLogNames(qla_test::TableEnv(t), inputs, access_, &names))
        << c.group << " " << c.stream;
    EXPECT_EQ(names.group, c.want_group);
    EXPECT_EQ(names.stream, c.want_stream);
    EXPECT_EQ(names.stream_per_replica, c.per_replica) << c.group << " " << c.stream;
  }
}

TEST_F(LogNamesTest, Refusals) {
  const std::string rule_group = ": a log group name holds only letters, digits and . - _ / #";
  const std::string rule_stream = ": a log stream name holds no \":\" or \"*\"";
  const struct {
    std::string setting, value;
    Table extra;
    std::string error;  // after "Invalid <setting>: "
  } cases[] = {
      {"QUARLEN_LOG_STREAM", "{app}/{pod}", {}, "unknown placeholder \"{pod}\" in \"{app}/{pod}\""},
      {"QUARLEN_LOG_STREAM", "{app", {}, "\"{\" without its \"}\" in \"{app\""},
      {"QUARLEN_LOG_STREAM",
       "{env:}",
       {},
       "placeholder {env:} in \"{env:}\" does not name a variable (letters, digits and _)"},
      {"QUARLEN_LOG_STREAM",
       "{app}/{env:HOSTNAME}",
       {},
       "{env:HOSTNAME} in \"{app}/{env:HOSTNAME}\": HOSTNAME is unset or empty"},
      {"QUARLEN_LOG_STREAM",
       "{image}",
       {},
       "{image} = \"shop:1.0.4\" in \"{image}\" has \":\"" + rule_stream},
      {"QUARLEN_LOG_STREAM",
       "a*{app}",
       {},
       "the literal text \"a*\" in \"a*{app}\" has \"*\"" + rule_stream},
      {"QUARLEN_LOG_STREAM",
       std::string(510, 'x') + "{env}",
       {},
       "\"" + std::string(510, 'x') +
           "{env}\" gives 514 characters: a log stream name is 1 to 512 characters"},
      {"QUARLEN_LOG_GROUP",
       "{app}/{env:TEAM}",
       {},
       "{env:TEAM} = \"a b\" in \"{app}/{env:TEAM}\" has \" \"" + rule_group},
      {"QUARLEN_LOG_GROUP",
       "logs/{env:POD}",
       {{"POD", "caf\xc3\xa9"}},
       "{env:POD} = \"caf\xc3\xa9\" in \"logs/{env:POD}\" has \"\xc3\xa9\"" + rule_group},
      {"QUARLEN_LOG_STREAM",
       "{ecs_task_id}",
       {{"ECS_CONTAINER_METADATA_URI_V4", ""}},
       "{ecs_task_id} in \"{ecs_task_id}\": ECS_CONTAINER_METADATA_URI_V4 is unset: not in an "
       "ECS task"},
  };
  for (const auto& c : cases) {
    Table t = Env(c.extra);
    t[c.setting] = c.value;
    LogNames names;
    EXPECT_EQ(Resolve(t, &names).Text(), "Invalid " + c.setting + ": " + c.error) << c.value;
  }
  // The metadata service turned off.
  access_.imds_disabled = true;
  LogNames names;
  EXPECT_EQ(Resolve(Env({{"QUARLEN_LOG_STREAM", "{app}/{ec2_instance_id}"}}), &names).Text(),
            "Invalid QUARLEN_LOG_STREAM: {ec2_instance_id} in \"{app}/{ec2_instance_id}\": "
            "AWS_EC2_METADATA_DISABLED is true: the instance metadata service is not asked");
  EXPECT_TRUE(imds_.Requests().empty());
}

// Each service is asked once, for what the templates name, however often
// they name it; the -X line says where every value came from.
TEST_F(LogNamesTest, EachServiceAskedOnceAndOriginsTold) {
  LogNames names;
  ASSERT_FALSE(
      Resolve(Env({{"QUARLEN_LOG_GROUP", "/ecs/{ecs_cluster}/{ec2_instance_id}"},
                   {"QUARLEN_LOG_STREAM", "{app}/{ecs_task_id}/{ec2_instance_id}/{env:POD_NAME}"}}),
              &names));
  EXPECT_EQ(ecs_.Requests(), std::vector<std::string>{"GET /v4/a1b2c3d4-curl/task"});
  int instance_id_requests = 0;
  for (const std::string& r : imds_.Requests()) {
    instance_id_requests += r.starts_with("GET /latest/meta-data/instance-id ");
  }
  EXPECT_EQ(instance_id_requests, 1);
  const std::string ecs = ecs_.url() + "/v4/a1b2c3d4-curl";
  EXPECT_EQ(names.origins,
            "names: group \"/ecs/default/i-0123456789abcdef0\", stream \"shop/" +
                std::string(kTaskId) + "/i-0123456789abcdef0/shop-7d9c-x2\"; {ecs_cluster} = " +
                "\"default\" from Cluster of " + ecs + "/task, {ec2_instance_id} = " +
                "\"i-0123456789abcdef0\" from the instance metadata service " + imds_.url() +
                "/latest/meta-data/instance-id, {app} = \"shop\" from QUARLEN_IMAGE_COORDINATES " +
                "before its first \":\", {ecs_task_id} = \"" + kTaskId + "\" from TaskARN of " +
                ecs + "/task, {env:POD_NAME} = \"shop-7d9c-x2\" from POD_NAME");
}

TEST(LogNamesMetadata, SlowOrAbsentServices) {
  const struct {
    std::vector<std::string> ecs_args;
    std::string error;
  } cases[] = {
      {{"--mode", "404"}, "/task: status code 404"},
      {{"--mode", "slow", "--delay", "3"}, "/task: "},
  };
  for (const auto& c : cases) {
    qla_test::LoggedPeer ecs("tests/aws/ecs_metadata_mock.py", c.ecs_args);
    MetadataAccess access;
    access.timeout = std::chrono::milliseconds(300);
    const std::string uri = ecs.url() + "/v4/a1b2c3d4-curl";
    const Table t = {{"ECS_CONTAINER_METADATA_URI_V4", uri},
                     {"QUARLEN_LOG_STREAM", "{app}/{ecs_task_id}"}};
    LogNames names;
    const base::Error err = ResolveLogNames(qla_test::TableEnv(t), kInputs, access, &names);
    EXPECT_THAT(err.Text(), HasSubstr("Invalid QUARLEN_LOG_STREAM: {ecs_task_id} in "
                                      "\"{app}/{ecs_task_id}\": the ECS task metadata endpoint "
                                      "failed: " +
                                      uri + c.error));
  }
  // A metadata service that is not there.
  MetadataAccess access;
  access.timeout = std::chrono::milliseconds(300);
  access.imds_endpoint = "http://127.0.0.1:9";
  LogNames names;
  EXPECT_THAT(ResolveLogNames(qla_test::TableEnv({{"QUARLEN_LOG_GROUP", "g/{aws_region}"}}),
                              kInputs, access, &names)
                  .Text(),
              HasSubstr("Invalid QUARLEN_LOG_GROUP: {aws_region} in \"g/{aws_region}\": the "
                        "instance metadata service failed: "));
}

// The entrypoint's check asks nothing, and refuses what needs no request.
TEST(LogNamesCheck, WithoutRequests) {
  const struct {
    Table env;
    std::string error;
  } cases[] = {
      {{{"QUARLEN_LOG_STREAM", "{app}/{ecs_task_id}"},
        {"ECS_CONTAINER_METADATA_URI_V4", "http://127.0.0.1:9/v4/x"}},
       ""},
      {{{"QUARLEN_LOG_STREAM", "{hostname}/{ec2_instance_id}"}}, ""},
      {{{"QUARLEN_LOG_STREAM", "{app}/{ecs_task_id}"}},
       "Invalid QUARLEN_LOG_STREAM: {ecs_task_id} in \"{app}/{ecs_task_id}\": "
       "ECS_CONTAINER_METADATA_URI_V4 is unset: not in an ECS task"},
      {{{"QUARLEN_LOG_STREAM", "{ec2_instance_id}"}, {"AWS_EC2_METADATA_DISABLED", "TRUE"}},
       "Invalid QUARLEN_LOG_STREAM: {ec2_instance_id} in \"{ec2_instance_id}\": "
       "AWS_EC2_METADATA_DISABLED is true: the instance metadata service is not asked"},
      {{{"QUARLEN_LOG_GROUP", "{env}/{ecs_task_id}"},
        {"ECS_CONTAINER_METADATA_URI_V4", "http://127.0.0.1:9/v4/x"}},
       "Invalid QUARLEN_LOG_GROUP: {env} = \"a b\" in \"{env}/{ecs_task_id}\" has \" \": a log "
       "group name holds only letters, digits and . - _ / #"},
  };
  for (const auto& c : cases) {
    Table env = c.env;
    env.emplace("QUARLEN_ENV", "a b");
    env.emplace("QUARLEN_IMAGE_COORDINATES", "shop:1");
    const base::Error err = CheckLogNames(qla_test::TableEnv(env));
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

}  // namespace
}  // namespace agent
