// The shared AWS configuration files (~/.aws/config and ~/.aws/credentials)
// as profiles: which profile is meant, and the settings each file gives it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace aws {

using EnvFunction = std::function<std::string(const std::string&)>;

// One section's settings: lower-case keys, trimmed values.
using ProfileSettings = std::map<std::string, std::string>;

// The profile named by AWS_DEFAULT_PROFILE, else AWS_PROFILE, else
// "default" (botocore's order: AWS_DEFAULT_PROFILE first).
std::string ProfileName(const EnvFunction& env);

// The config file's path: AWS_CONFIG_FILE, else <home>/.aws/config (HOME,
// else USERPROFILE); empty without either.
std::string ConfigFilePath(const EnvFunction& env);

// Every section of INI `text`, by name, read by the rules of
// ParseSharedCredentials (shared_credentials.hpp): comments, trimmed keys in
// any letter case, inline comments after a blank, sections given twice
// merged with later keys winning.
std::map<std::string, ProfileSettings> ParseIniSections(std::string_view text);

// The profiles of both files, read once. Files that are missing or cannot be
// read give no profiles: every caller then goes on as without them.
class SharedProfiles {
 public:
  SharedProfiles() = default;

  // Reads the config file (sections "default" and "profile NAME"; the name
  // may be quoted, as botocore's splitting allows) and the credentials file
  // (sections named as the profile). Reads no network.
  static SharedProfiles Load(const EnvFunction& env);
  // For tests: the two files' texts and the names they are shown by.
  static SharedProfiles FromText(std::string_view config_text, std::string config_path,
                                 std::string_view credentials_text, std::string credentials_path);

  // The profile's settings as botocore merges them: the config file's, with
  // the credentials file's on top. Absent when neither file has it.
  std::optional<ProfileSettings> Merged(const std::string& profile) const;
  // One file's settings of a profile; null when that file lacks it.
  const ProfileSettings* FromConfigFile(const std::string& profile) const;
  const ProfileSettings* FromCredentialsFile(const std::string& profile) const;
  // One merged setting, "" when unset or empty.
  std::string Get(const std::string& profile, const std::string& key) const;

  const std::string& config_path() const { return config_path_; }
  const std::string& credentials_path() const { return credentials_path_; }

 private:
  std::map<std::string, ProfileSettings> config_;
  std::map<std::string, ProfileSettings> credentials_;
  std::string config_path_;
  std::string credentials_path_;
};

}  // namespace aws
