#include "aws/profile_credentials.hpp"

#include <algorithm>

#include "aws/environment_credentials.hpp"
#include "aws/process_credentials.hpp"
#include "aws/shared_credentials.hpp"
#include "base/digits.hpp"
#include "base/quote.hpp"

namespace aws {
namespace {

// STS's bounds for DurationSeconds.
constexpr int kMinDuration = 900;
constexpr int kMaxDuration = 43200;

class Planner {
 public:
  Planner(const SharedProfiles& files, const EnvFunction& env) : files_(files), env_(env) {}

  base::Error Top(const std::string& profile, std::optional<CredentialPlan>* out) {
    visited_ = {profile};
    CredentialPlan plan;
    if (HasRole(profile)) {
      if (base::Error err = Role(profile, &plan)) return err;
    } else if (!files_.Get(profile, "web_identity_token_file").empty()) {
      if (base::Error err = WebIdentity(profile, /*with_env=*/true, &plan.first)) return err;
    } else {
      return {};
    }
    *out = std::move(plan);
    return {};
  }

 private:
  // "<key> in profile <p> of <file>: <reason>"
  base::Error Problem(const std::string& key, const std::string& profile,
                      const std::string& reason) const {
    return base::Error::New(key + " in profile " + profile + " of " + files_.Where(profile, key) +
                            ": " + reason);
  }

  std::string Get(const std::string& profile, const char* key) const {
    return files_.Get(profile, key);
  }

  // A role botocore assumes with AssumeRole: role_arn, and no web identity.
  bool HasRole(const std::string& profile) const {
    return !Get(profile, "role_arn").empty() &&
           !files_.Contains(profile, "web_identity_token_file");
  }

  bool HasKeys(const std::string& profile) const {
    return files_.Contains(profile, "aws_access_key_id") ||
           files_.Contains(profile, "aws_secret_access_key");
  }

  base::Error Role(const std::string& profile, CredentialPlan* plan) {
    RoleStep step;
    step.profile = profile;
    step.parameters.role_arn = Get(profile, "role_arn");
    step.parameters.session_name = Get(profile, "role_session_name");
    step.parameters.external_id = Get(profile, "external_id");
    if (!Get(profile, "mfa_serial").empty()) {
      return Problem("mfa_serial", profile,
                     "the role " + step.parameters.role_arn +
                         " needs a code from an MFA device each time it is assumed, and an "
                         "agent has no one to type it in; use a role without MFA for the agent");
    }
    const std::string duration = Get(profile, "duration_seconds");
    if (!duration.empty()) {
      int seconds = 0;
      if (!base::ParseDigits(duration, 6, &seconds) || seconds < kMinDuration ||
          seconds > kMaxDuration) {
        return Problem("duration_seconds", profile,
                       base::Quote(duration) + " is not a whole number from " +
                           std::to_string(kMinDuration) + " to " + std::to_string(kMaxDuration));
      }
      step.parameters.duration_seconds = seconds;
    }
    const std::string source = Get(profile, "source_profile");
    const std::string named = Get(profile, "credential_source");
    if (!source.empty() && !named.empty()) {
      return Problem("role_arn", profile,
                     "source_profile and credential_source are both given; give one");
    }
    if (source.empty() && named.empty()) {
      return Problem("role_arn", profile,
                     "neither source_profile nor credential_source says which credentials "
                     "assume the role");
    }
    if (!named.empty()) {
      if (base::Error err = NamedSource(profile, named, &plan->first)) return err;
    } else if (base::Error err = SourceProfile(profile, source, plan)) {
      return err;
    }
    plan->roles.push_back(std::move(step));
    return {};
  }

  base::Error NamedSource(const std::string& profile, const std::string& name,
                          FirstCredentials* first) const {
    using Kind = FirstCredentials::Kind;
    static const std::pair<const char*, Kind> kNames[] = {
        {"Environment", Kind::kEnvironment},
        {"Ec2InstanceMetadata", Kind::kInstanceRole},
        {"EcsContainer", Kind::kContainer},
    };
    for (const auto& [text, kind] : kNames) {
      if (name == text) {
        first->kind = kind;
        first->profile = profile;
        return {};
      }
    }
    return Problem("credential_source", profile,
                   base::Quote(name) + " is not Environment, Ec2InstanceMetadata or EcsContainer");
  }

  base::Error SourceProfile(const std::string& parent, const std::string& source,
                            CredentialPlan* plan) {
    if (!files_.Has(source)) {
      return Problem("source_profile", parent,
                     "profile " + source + " is in neither " + files_.config_path() + " nor " +
                         files_.credentials_path());
    }
    // A profile may take keys of its own as the source of its role; any
    // other return to a profile already on the way is a loop.
    if (std::find(visited_.begin(), visited_.end(), source) != visited_.end() &&
        (source != parent || !HasKeys(source))) {
      std::string path;
      for (const std::string& p : visited_) path += p + " -> ";
      return Problem("source_profile", parent, "the profiles " + path + source + " form a loop");
    }
    visited_.push_back(source);
    if (HasKeys(source) || !HasRole(source)) return SourceCredentials(parent, source, &plan->first);
    return Role(source, plan);
  }

  // The credentials of a source profile that assumes no role itself.
  base::Error SourceCredentials(const std::string& parent, const std::string& source,
                                FirstCredentials* first) {
    using Kind = FirstCredentials::Kind;
    first->profile = source;
    if (!Get(source, "web_identity_token_file").empty()) {
      first->kind = Kind::kWebIdentity;
      return WebIdentity(source, /*with_env=*/false, first);
    }
    struct FileKeys {
      const ProfileSettings* section;
      const std::string& path;
    };
    const FileKeys credentials_file{files_.FromCredentialsFile(source), files_.credentials_path()};
    const FileKeys config_file{files_.FromConfigFile(source), files_.config_path()};
    auto keys = [&](const FileKeys& f, bool* found) -> base::Error {
      *found = f.section != nullptr && f.section->count("aws_access_key_id") != 0;
      if (!*found) return {};
      if (KeysFromSection(f.section, source, f.path, &first->keys)) {
        return base::Error::New("aws_access_key_id in profile " + source + " of " + f.path +
                                ": it is empty, or aws_secret_access_key is missing or empty");
      }
      first->kind = Kind::kKeys;
      first->file = f.path;
      return {};
    };
    bool found = false;
    if (base::Error err = keys(credentials_file, &found); err || found) return err;
    if (base::Error err = ProfileCommand(files_, source, &first->command)) return err;
    if (!first->command.empty()) {
      first->kind = Kind::kProcess;
      return {};
    }
    if (base::Error err = keys(config_file, &found); err || found) return err;
    return Problem("source_profile", parent,
                   "profile " + source +
                       " gives no credentials (no keys, credential_process, role_arn or "
                       "web_identity_token_file)");
  }

  // A role by web identity: the profile's settings, under the
  // environment's where `with_env` (the profile the agent was given).
  base::Error WebIdentity(const std::string& profile, bool with_env, FirstCredentials* first) {
    auto setting = [&](const char* var, const char* key) {
      std::string value = with_env ? env_(var) : "";
      return value.empty() ? Get(profile, key) : value;
    };
    first->kind = FirstCredentials::Kind::kWebIdentity;
    first->profile = profile;
    first->web_identity = {setting("AWS_ROLE_ARN", "role_arn"),
                           setting("AWS_WEB_IDENTITY_TOKEN_FILE", "web_identity_token_file"),
                           setting("AWS_ROLE_SESSION_NAME", "role_session_name")};
    if (first->web_identity.role_arn.empty()) {
      return Problem("web_identity_token_file", profile,
                     "no role_arn names the role to assume by web identity");
    }
    return {};
  }

  const SharedProfiles& files_;
  const EnvFunction& env_;
  std::vector<std::string> visited_;  // the profiles followed so far, in order
};

}  // namespace

base::Error PlanProfileRole(const SharedProfiles& files, const std::string& profile,
                            const EnvFunction& env, std::optional<CredentialPlan>* out) {
  out->reset();
  return Planner(files, env).Top(profile, out);
}

base::Error ProfileCommand(const SharedProfiles& files, const std::string& profile,
                           std::string* command) {
  *command = files.Get(profile, "credential_process");
  if (command->empty()) return {};
  std::vector<std::string> words;
  base::Error err = SplitCommand(*command, &words);
  if (!err && words.empty()) err = base::Error::New("it holds no command");
  if (!err) return {};
  command->clear();
  return base::Error::New("credential_process in profile " + profile + " of " +
                          files.Where(profile, "credential_process") + ": " + err.Text());
}

base::Error CheckProfileCredentials(const SharedProfiles& files, const std::string& profile,
                                    const EnvFunction& env) {
  Credentials unused;
  if (!CredentialsFromEnvironment(env, &unused)) return {};
  std::optional<CredentialPlan> plan;
  if (base::Error err = PlanProfileRole(files, profile, env, &plan); err || plan) return err;
  if (!KeysFromSection(files.FromCredentialsFile(profile), profile, "", &unused)) return {};
  std::string command;
  return ProfileCommand(files, profile, &command);
}

std::string DescribePlan(const CredentialPlan& plan) {
  using Kind = FirstCredentials::Kind;
  const FirstCredentials& f = plan.first;
  std::string first;
  switch (f.kind) {
    case Kind::kKeys:
      first = "keys in " + f.file;
      break;
    case Kind::kProcess:
      first = "its credential_process";
      break;
    case Kind::kWebIdentity:
      first = "role " + f.web_identity.role_arn + " by web identity (token file " +
              f.web_identity.token_file + ")";
      break;
    case Kind::kEnvironment:
      first = "credential_source Environment";
      break;
    case Kind::kInstanceRole:
      first = "credential_source Ec2InstanceMetadata";
      break;
    case Kind::kContainer:
      first = "credential_source EcsContainer";
      break;
  }
  // The outermost role first, as the profiles name one another.
  std::string text;
  for (size_t i = plan.roles.size(); i-- > 0;) {
    if (i + 1 < plan.roles.size()) text += ", from profile " + plan.roles[i].profile + ": ";
    text += "role " + plan.roles[i].parameters.role_arn;
  }
  if (text.empty()) return first;
  const bool named_source =
      f.kind == Kind::kEnvironment || f.kind == Kind::kInstanceRole || f.kind == Kind::kContainer;
  const bool same_profile = f.profile == plan.roles.front().profile;
  return text + ", from " + (named_source || same_profile ? "" : "profile " + f.profile + ": ") +
         first;
}

}  // namespace aws
