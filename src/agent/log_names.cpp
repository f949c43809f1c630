#include "agent/log_names.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "aws/ecs_metadata.hpp"
#include "aws/imds.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace agent {
namespace {

using P = Placeholder;

struct Known {
  std::string_view name;
  Placeholder placeholder;
};

constexpr std::array kKnown = {
    Known{"app", P::kApp},
    Known{"image", P::kImage},
    Known{"env", P::kEnv},
    Known{"hostname", P::kHostname},
    Known{"ecs_task_id", P::kEcsTaskId},
    Known{"ecs_cluster", P::kEcsCluster},
    Known{"ecs_container_name", P::kEcsContainerName},
    Known{"ecs_family", P::kEcsFamily},
    Known{"ec2_instance_id", P::kEc2InstanceId},
    Known{"aws_region", P::kAwsRegion},
};

constexpr char kInstanceIdPath[] = "/latest/meta-data/instance-id";
constexpr char kRegionPath[] = "/latest/meta-data/placement/region";

bool IsEcs(Placeholder p) {
  return p == P::kEcsTaskId || p == P::kEcsCluster || p == P::kEcsContainerName ||
         p == P::kEcsFamily;
}

// A placeholder whose value is the replica's own. {env:NAME} counts: it is
// how a pod's name (or any replica's) reaches the agent, and when it names
// something shared instead, the creation at start costs one CreateLogStream,
// answered "already exists".
bool PerReplica(Placeholder p) {
  return p == P::kHostname || p == P::kEcsTaskId || p == P::kEc2InstanceId || p == P::kEnvVariable;
}

bool IsVariableName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool TrueInAnyCase(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return v == "true";
}

// The rules of one kind of name.
struct Kind {
  std::string_view setting;
  std::string_view what;  // "log group name"
  bool group;
};

constexpr Kind kGroup{"QUARLEN_LOG_GROUP", "log group name", true};
constexpr Kind kStream{"QUARLEN_LOG_STREAM", "log stream name", false};

bool GroupCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '/' || c == '#';
}

// One piece of a resolved name: its text (absent when a service was not
// asked) and the placeholder it came from (null for literal text).
struct Piece {
  std::optional<std::string> text;
  const TemplatePart* part;
};

// The first character of `text` the kind refuses, as written; empty when none.
std::string Refused(const Kind& kind, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t len = base::DecodeUtf8(text.substr(i), &r);
    if (len == 0) return "a byte that is not UTF-8";
    const char c = text[i];
    if (kind.group ? !GroupCharacter(c) || len > 1 : c == ':' || c == '*') {
      return base::Quote(text.substr(i, len));
    }
    i += len;
  }
  return "";
}

// Resolves the placeholders, asking each service at most once.
class Resolver {
 public:
  Resolver(const EnvLookup& env, const NameInputs& inputs, const MetadataAccess& access)
      : env_(env), inputs_(inputs), access_(access) {}

  // The value of `part` into `*out` (left empty when the service is not
  // asked), and where it came from; the reason alone on failure.
  base::Error Value(const TemplatePart& part, std::optional<std::string>* out,
                    std::string* origin) {
    switch (part.placeholder) {
      case P::kApp:
        *origin = "QUARLEN_IMAGE_COORDINATES before its first \":\"";
        return NonEmpty(part, inputs_.image.substr(0, inputs_.image.find(':')), out);
      case P::kImage:
        *origin = "QUARLEN_IMAGE_COORDINATES";
        return NonEmpty(part, inputs_.image, out);
      case P::kEnv:
        *origin = "QUARLEN_ENV";
        return NonEmpty(part, inputs_.env, out);
      case P::kHostname:
        *origin = "the host name";
        if (!access_.ask && inputs_.hostname.empty()) return {};
        return NonEmpty(part, inputs_.hostname, out);
      case P::kEnvVariable: {
        *origin = part.variable;
        std::string value = env_(part.variable);
        if (value.empty()) return base::Error::New(part.variable + " is unset or empty");
        *out = std::move(value);
        return {};
      }
      case P::kEcsTaskId:
      case P::kEcsCluster:
      case P::kEcsContainerName:
      case P::kEcsFamily:
        return Ecs(part, out, origin);
      case P::kEc2InstanceId:
      case P::kAwsRegion:
        return Imds(part, out, origin);
    }
    return {};
  }

  // What the templates need of the ECS endpoint; set before the first Value.
  aws::EcsMetadataNeeds ecs_needs;

 private:
  base::Error NonEmpty(const TemplatePart& part, std::string value,
                       std::optional<std::string>* out) {
    if (value.empty()) return base::Error::New(part.text + " has no value");
    *out = std::move(value);
    return {};
  }

  base::Error Ecs(const TemplatePart& part, std::optional<std::string>* out, std::string* origin) {
    const EnvLookup& env = env_;
    const std::string uri = env("ECS_CONTAINER_METADATA_URI_V4");
    if (uri.empty()) {
      return base::Error::New(std::string(aws::kEcsMetadataVariable) +
                              " is unset: not in an ECS task");
    }
    std::string base = uri;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const bool task_doc = part.placeholder != P::kEcsContainerName;
    const char* member = part.placeholder == P::kEcsTaskId    ? "TaskARN"
                         : part.placeholder == P::kEcsCluster ? "Cluster"
                         : part.placeholder == P::kEcsFamily  ? "Family"
                                                              : "Name";
    *origin = std::string(member) + " of " + (task_doc ? base + "/task" : base);
    if (!access_.ask) return {};
    if (!ecs_) {
      aws::EcsTaskMetadata m;
      if (base::Error err = aws::FetchEcsTaskMetadata(uri, ecs_needs, access_.timeout, &m)) {
        return base::Error::New("the ECS task metadata endpoint failed: " + err.Text());
      }
      ecs_ = std::move(m);
    }
    switch (part.placeholder) {
      case P::kEcsTaskId:
        *out = ecs_->task_id;
        break;
      case P::kEcsCluster:
        *out = ecs_->cluster;
        break;
      case P::kEcsFamily:
        *out = ecs_->family;
        break;
      default:
        *out = ecs_->container_name;
    }
    return {};
  }

  base::Error Imds(const TemplatePart& part, std::optional<std::string>* out, std::string* origin) {
    const bool id = part.placeholder == P::kEc2InstanceId;
    const std::string path = id ? kInstanceIdPath : kRegionPath;
    std::string endpoint = access_.imds_endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    *origin = "the instance metadata service " + endpoint + path;
    if (access_.imds_disabled) {
      return base::Error::New(
          "AWS_EC2_METADATA_DISABLED is true: the instance metadata "
          "service is not asked");
    }
    if (!access_.ask) return {};
    std::optional<std::string>& cached = id ? instance_id_ : region_;
    if (!cached) {
      if (!imds_) imds_.emplace(access_.imds_endpoint, access_.timeout);
      std::string body;
      if (base::Error err = imds_->Get(path, &body)) {
        return base::Error::New("the instance metadata service failed: " + err.Text());
      }
      while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
      if (body.empty()) return base::Error::New("the instance metadata service gave no value");
      cached = std::move(body);
    }
    *out = cached;
    return {};
  }

  const EnvLookup& env_;
  const NameInputs& inputs_;
  const MetadataAccess& access_;
  std::optional<aws::EcsTaskMetadata> ecs_;
  std::optional<aws::ImdsClient> imds_;
  std::optional<std::string> instance_id_, region_;
};

base::Error Invalid(const Kind& kind, const std::string& reason) {
  return base::Error::New("Invalid " + std::string(kind.setting) + ": " + reason);
}

// The name `parsed` gives, checked against the kind's rules.
base::Error Build(const Kind& kind, const std::string& text, const NameTemplate& parsed,
                  Resolver* resolver, std::string* origins, std::set<std::string>* told,
                  std::string* out) {
  std::vector<Piece> pieces;
  for (const TemplatePart& part : parsed.parts) {
    if (part.literal) {
      pieces.push_back({part.text, nullptr});
      continue;
    }
    std::optional<std::string> value;
    std::string origin;
    if (base::Error err = resolver->Value(part, &value, &origin)) {
      return Invalid(kind, part.text + " in " + base::Quote(text) + ": " + err.Text());
    }
    if (value && told->insert(part.text).second) {
      origins->append(origins->empty() ? "" : ", ")
          .append(part.text)
          .append(" = ")
          .append(base::Quote(*value))
          .append(" from ")
          .append(origin);
    }
    pieces.push_back({std::move(value), &part});
  }
  std::string name;
  size_t characters = 0;
  for (const Piece& piece : pieces) {
    if (!piece.text) {
      ++characters;  // a service's value, not asked for: at least one character
      continue;
    }
    name += *piece.text;
    characters += base::CountUtf8Characters(*piece.text);
    const std::string bad = Refused(kind, *piece.text);
    if (bad.empty()) continue;
    const std::string rule = kind.group
                                 ? "a log group name holds only letters, digits and . - _ / #"
                                 : "a log stream name holds no \":\" or \"*\"";
    const std::string where = piece.part != nullptr
                                  ? piece.part->text + " = " + base::Quote(*piece.text)
                                  : "the literal text " + base::Quote(*piece.text);
    return Invalid(kind, where + " in " + base::Quote(text) + " has " + bad + ": " + rule);
  }
  if (characters < 1 || characters > kMaxLogName) {
    return Invalid(kind, base::Quote(text) + " gives " + std::to_string(characters) +
                             " characters: a " + std::string(kind.what) + " is 1 to " +
                             std::to_string(kMaxLogName) + " characters");
  }
  *out = std::move(name);
  return {};
}

}  // namespace

base::Error ParseNameTemplate(std::string_view text, NameTemplate* out) {
  NameTemplate parsed;
  for (size_t i = 0; i < text.size();) {
    const size_t open = text.find('{', i);
    if (open != i) {
      const size_t end = open == std::string_view::npos ? text.size() : open;
      TemplatePart literal;
      literal.text = std::string(text.substr(i, end - i));
      parsed.parts.push_back(std::move(literal));
      i = end;
      continue;
    }
    const size_t close = text.find('}', open);
    if (close == std::string_view::npos) {
      return base::Error::New("\"{\" without its \"}\" in " + base::Quote(text));
    }
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    TemplatePart part;
    part.literal = false;
    part.text = std::string(text.substr(open, close - open + 1));
    if (inner.starts_with("env:")) {
      part.placeholder = P::kEnvVariable;
      part.variable = std::string(inner.substr(4));
      if (!IsVariableName(part.variable)) {
        return base::Error::New("placeholder " + part.text + " in " + base::Quote(text) +
                                " does not name a variable (letters, digits and _)");
      }
    } else {
      const auto it = std::find_if(kKnown.begin(), kKnown.end(),
                                   [&](const Known& k) { return k.name == inner; });
      if (it == kKnown.end()) {
        return base::Error::New("unknown placeholder " + base::Quote(part.text) + " in " +
                                base::Quote(text));
      }
      part.placeholder = it->placeholder;
    }
    parsed.parts.push_back(std::move(part));
    i = close + 1;
  }
  *out = std::move(parsed);
  return {};
}

base::Error ResolveLogNames(const EnvLookup& env, const NameInputs& inputs,
                            const MetadataAccess& access, LogNames* out) {
  LogNames names;
  names.group = "quarlen/" + inputs.env;
  names.stream = inputs.image.substr(0, inputs.image.find(':'));
  struct Template {
    const Kind* kind;
    std::string text;
    NameTemplate parsed;
    std::string* name;
  };
  std::vector<Template> templates;
  for (auto [kind, name] : {std::pair{&kGroup, &names.group}, std::pair{&kStream, &names.stream}}) {
    std::string text = env(std::string(kind->setting));
    if (text.empty()) continue;
    NameTemplate parsed;
    if (base::Error err = ParseNameTemplate(text, &parsed)) return Invalid(*kind, err.Text());
    templates.push_back({kind, std::move(text), std::move(parsed), name});
  }
  Resolver resolver(env, inputs, access);
  for (const Template& t : templates) {
    for (const TemplatePart& part : t.parsed.parts) {
      if (part.literal) continue;
      resolver.ecs_needs.task |=
          IsEcs(part.placeholder) && part.placeholder != P::kEcsContainerName;
      resolver.ecs_needs.container |= part.placeholder == P::kEcsContainerName;
    }
  }
  // Every source that is absent before any service is asked: an unset
  // variable is told without waiting for a metadata request to fail.
  {
    MetadataAccess offline = access;
    offline.ask = false;
    Resolver check(env, inputs, offline);
    for (const Template& t : templates) {
      for (const TemplatePart& part : t.parsed.parts) {
        if (part.literal) continue;
        std::optional<std::string> value;
        std::string origin;
        if (base::Error err = check.Value(part, &value, &origin)) {
          return Invalid(*t.kind, part.text + " in " + base::Quote(t.text) + ": " + err.Text());
        }
      }
    }
  }
  for (const Template& t : templates) {
    names.stream_per_replica |= std::any_of(
        t.parsed.parts.begin(), t.parsed.parts.end(),
        [](const TemplatePart& part) { return !part.literal && PerReplica(part.placeholder); });
  }
  std::set<std::string> told;
  for (const Template& t : templates) {
    if (base::Error err =
            Build(*t.kind, t.text, t.parsed, &resolver, &names.origins, &told, t.name)) {
      return err;
    }
  }
  if (!templates.empty() && access.ask) {
    names.origins = "names: group " + base::Quote(names.group) + ", stream " +
                    base::Quote(names.stream) + (names.origins.empty() ? "" : "; ") + names.origins;
  }
  *out = std::move(names);
  return {};
}

base::Error CheckLogNames(const EnvLookup& env) {
  NameInputs inputs;
  inputs.image = env("QUARLEN_IMAGE_COORDINATES");
  inputs.env = env("QUARLEN_ENV");
  MetadataAccess access;
  access.ask = false;
  access.imds_disabled = TrueInAnyCase(env("AWS_EC2_METADATA_DISABLED"));
  LogNames unused;
  return ResolveLogNames(env, inputs, access, &unused);
}

}  // namespace agent
