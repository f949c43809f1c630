// Credentials that a profile of the shared files describes rather than
// holds: a role assumed with the credentials of another profile
// (source_profile, in chains) or of a named source (credential_source), a
// role assumed by web identity (web_identity_token_file), a command that
// prints them (credential_process). This file makes the plan, from the
// files alone, as botocore reads them; profile_source.hpp carries it out.
// Pure: no request, no process, no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/credentials.hpp"
#include "aws/shared_config.hpp"
#include "aws/sts.hpp"
#include "aws/web_identity_credentials.hpp"
#include "base/error.hpp"

namespace aws {

// Where the first credentials of a plan come from.
struct FirstCredentials {
  enum class Kind {
    kKeys,          // aws_access_key_id and aws_secret_access_key of a profile
    kProcess,       // a profile's credential_process
    kWebIdentity,   // a profile's web_identity_token_file and role_arn
    kEnvironment,   // credential_source = Environment
    kInstanceRole,  // credential_source = Ec2InstanceMetadata
    kContainer,     // credential_source = EcsContainer
  };
  Kind kind = Kind::kKeys;
  std::string profile;               // the profile that names them
  Credentials keys;                  // kKeys
  std::string file;                  // kKeys: the file that holds them
  std::string command;               // kProcess
  WebIdentitySettings web_identity;  // kWebIdentity
};

// A role assumed with the credentials before it in the plan.
struct RoleStep {
  std::string profile;              // the profile whose role_arn it is
  AssumeRoleParameters parameters;  // an empty session name: a generated one
};

struct CredentialPlan {
  FirstCredentials first;
  // Assumed in this order: roles[0] with `first`, roles[1] with what
  // roles[0] gave, and so on. Empty: `first` is the result.
  std::vector<RoleStep> roles;
};

// The plan of the profile `profile` when it names a role: role_arn without
// web_identity_token_file (the role is assumed with the credentials of
// source_profile, followed through chains of profiles, or of
// credential_source), or web_identity_token_file (the role is assumed by
// web identity; AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN and
// AWS_ROLE_SESSION_NAME win over the profile's values, as in botocore).
// `*out` is left empty when the profile names no role (or is in neither
// file). A source profile gives, in botocore's order: a role by web
// identity, the keys of the credentials file, its credential_process, the
// keys of the config file; or, when it has no keys but a role_arn of its
// own, that role. A profile may name itself as source_profile when it holds
// keys.
//
// Fails, with "<setting> in profile <name> of <file>: <reason>", for what
// can never give credentials: source_profile and credential_source both
// given or neither, a credential_source other than Environment,
// Ec2InstanceMetadata or EcsContainer, a source_profile in neither file or
// without credentials, a loop of source profiles (naming the profiles in
// order), keys without their other half in a source profile, a
// credential_process that cannot be split into words, a web identity
// without a role, a duration_seconds that is not a whole number from 900 to
// 43200, and mfa_serial: the role then needs a code from an MFA device at
// every renewal, which no one can type into an agent.
base::Error PlanProfileRole(const SharedProfiles& files, const std::string& profile,
                            const EnvFunction& env, std::optional<CredentialPlan>* out);

// The profile's credential_process (merged from both files), checked to be
// split into words; "" when it has none.
base::Error ProfileCommand(const SharedProfiles& files, const std::string& profile,
                           std::string* command);

// What can be told of the profile's credentials before any request, for
// the check at start: nothing when the environment holds keys (the profile
// is not used then); otherwise the errors of PlanProfileRole, and of
// ProfileCommand when the profile's credential_process would be run (no
// role, no keys in the credentials file).
base::Error CheckProfileCredentials(const SharedProfiles& files, const std::string& profile,
                                    const EnvFunction& env);

// The plan in one line, for -X: "role <arn>, from profile <b>: role <arn>,
// from keys in <file>" and the like. Never a secret.
std::string DescribePlan(const CredentialPlan& plan);

}  // namespace aws
