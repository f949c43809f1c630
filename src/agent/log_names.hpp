// The log group and stream the agent writes to. By default the group is
// "quarlen/<QUARLEN_ENV>" and the stream the application name (the image
// coordinates up to the first ":"). QUARLEN_LOG_GROUP and QUARLEN_LOG_STREAM
// replace them with templates: literal text and placeholders in braces,
//
//   {app} {image} {env} {hostname} {env:NAME}
//   {ecs_task_id} {ecs_cluster} {ecs_container_name} {ecs_family}
//   {ec2_instance_id} {aws_region}
//
// The ECS ones come from the task metadata endpoint v4, the EC2 ones from
// the instance metadata service; each service is asked once, at start, and
// only when a template names one of its placeholders. Everything here runs
// once, on the starting thread, before the banner; nothing is on the line
// path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings.hpp"
#include "base/error.hpp"

namespace agent {

// The service's rules for the names a template gives.
inline constexpr size_t kMaxLogName = 512;

enum class Placeholder {
  kApp,
  kImage,
  kEnv,
  kHostname,
  kEnvVariable,  // {env:NAME}
  kEcsTaskId,
  kEcsCluster,
  kEcsContainerName,
  kEcsFamily,
  kEc2InstanceId,
  kAwsRegion,
};

struct TemplatePart {
  bool literal = true;
  // The literal text, or the placeholder as written ("{env:POD_NAME}").
  std::string text;
  Placeholder placeholder = Placeholder::kApp;
  std::string variable;  // NAME of {env:NAME}
};

struct NameTemplate {
  std::vector<TemplatePart> parts;
};

// Splits `text` into literal text and placeholders. Fails, with the reason
// alone, on an unknown placeholder, a "{" without its "}", and {env:} with
// a name that is not a variable's ([A-Za-z_][A-Za-z0-9_]*).
base::Error ParseNameTemplate(std::string_view text, NameTemplate* out);

// What the placeholders that need no service stand for.
struct NameInputs {
  std::string image;     // QUARLEN_IMAGE_COORDINATES
  std::string env;       // QUARLEN_ENV
  std::string hostname;  // the envelope's instance
};

// How the metadata services are reached.
struct MetadataAccess {
  // False (the entrypoint's check): no service is asked; a placeholder of
  // one is checked only for its service being configured, and the name's
  // rules only on the parts that are known.
  bool ask = true;
  std::string imds_endpoint;   // e.g. http://169.254.169.254
  bool imds_disabled = false;  // AWS_EC2_METADATA_DISABLED
  // Each request, connecting included: the credential sources' limit.
  std::chrono::milliseconds timeout{5000};
};

struct LogNames {
  std::string group;
  std::string stream;
  // The templates name a stream per replica: the stream's (or its
  // group's) holds a placeholder whose value differs from one replica to
  // the next ({hostname}, {ecs_task_id}, {ec2_instance_id}, or {env:NAME},
  // the way a pod's name comes in), so the stream is new with each replica
  // and is created as the agent starts.
  bool stream_per_replica = false;
  // For -X, empty without templates: where each placeholder's value came
  // from, on one line.
  std::string origins;
};

// The names: the defaults, or what QUARLEN_LOG_GROUP / QUARLEN_LOG_STREAM
// give. Blocks for the metadata requests (`access.timeout` each). Fails,
// with "Invalid QUARLEN_LOG_<GROUP|STREAM>: <reason>", on a template that
// does not parse, a placeholder whose source is absent (an unset variable,
// no metadata endpoint, a service that does not answer), and a result that
// breaks the service's rules: a group name is 1 to 512 characters of
// [.\-_/#A-Za-z0-9], a stream name 1 to 512 characters without ":" or "*".
// The reason names the placeholder and its value.
base::Error ResolveLogNames(const EnvLookup& env, const NameInputs& inputs,
                            const MetadataAccess& access, LogNames* out);

}  // namespace agent
