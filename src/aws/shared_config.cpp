#include "aws/shared_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "aws/shared_credentials.hpp"

namespace aws {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view StripInlineComment(std::string_view value) {
  for (size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && IsBlank(value[i - 1])) return value.substr(0, i);
  }
  return value;
}

bool IsComment(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == '#' || trimmed.front() == ';');
}

// The whole file, or "" when it cannot be read (missing, a directory...).
std::string ReadWhole(const std::string& path) {
  std::string text;
  if (path.empty()) return text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      if (n < 0) text.clear();
      break;
    }
  }
  close(fd);
  return text;
}

// A config file section's profile name: "default", or NAME of "profile NAME"
// where NAME is one word, possibly quoted (botocore splits the section
// name like a shell and takes a second word only when there are exactly
// two). Empty for any other section.
std::string ConfigProfileName(const std::string& section) {
  if (section == "default") return section;
  if (section.rfind("profile", 0) != 0) return "";
  std::string_view rest = Trim(std::string_view(section).substr(7));
  if (rest.empty() || rest.size() == section.size() - 7) return "";  // no blank after "profile"
  if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') &&
      rest.back() == rest.front()) {
    return std::string(rest.substr(1, rest.size() - 2));
  }
  for (char c : rest) {
    if (IsBlank(c) || c == '"' || c == '\'') return "";
  }
  return std::string(rest);
}

}  // namespace

std::string ProfileName(const EnvFunction& env) {
  for (const char* name : {"AWS_DEFAULT_PROFILE", "AWS_PROFILE"}) {
    std::string profile = env(name);
    if (!profile.empty()) return profile;
  }
  return "default";
}

std::string ConfigFilePath(const EnvFunction& env) {
  std::string path = env("AWS_CONFIG_FILE");
  if (!path.empty()) return path;
  std::string home = env("HOME");
  if (home.empty()) home = env("USERPROFILE");
  if (home.empty()) return "";
  if (home.back() != '/') home += '/';
  return home + ".aws/config";
}

std::map<std::string, ProfileSettings> ParseIniSections(std::string_view text) {
  std::map<std::string, ProfileSettings> sections;
  ProfileSettings* current = nullptr;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || IsComment(line)) continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view rest = Trim(line.substr(close + 1));
      if (!rest.empty() && !IsComment(rest)) continue;
      current = &sections[std::string(Trim(line.substr(1, close - 1)))];
      continue;
    }
    const size_t delim = line.find_first_of("=:");
    if (current == nullptr || delim == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, delim));
    if (key.empty()) continue;
    (*current)[Lower(key)] = std::string(Trim(StripInlineComment(Trim(line.substr(delim + 1)))));
  }
  return sections;
}

SharedProfiles SharedProfiles::Load(const EnvFunction& env) {
  const std::string config_path = ConfigFilePath(env);
  const std::string credentials_path = SharedCredentialsPath(env);
  return FromText(ReadWhole(config_path), config_path, ReadWhole(credentials_path),
                  credentials_path);
}

SharedProfiles SharedProfiles::FromText(std::string_view config_text, std::string config_path,
                                        std::string_view credentials_text,
                                        std::string credentials_path) {
  SharedProfiles p;
  p.config_path_ = std::move(config_path);
  p.credentials_path_ = std::move(credentials_path);
  for (auto& [section, settings] : ParseIniSections(config_text)) {
    const std::string name = ConfigProfileName(section);
    if (name.empty()) continue;
    ProfileSettings& into = p.config_[name];
    for (auto& [k, v] : settings) into[k] = v;
  }
  p.credentials_ = ParseIniSections(credentials_text);
  return p;
}

std::optional<ProfileSettings> SharedProfiles::Merged(const std::string& profile) const {
  const ProfileSettings* config = FromConfigFile(profile);
  const ProfileSettings* credentials = FromCredentialsFile(profile);
  if (config == nullptr && credentials == nullptr) return std::nullopt;
  ProfileSettings merged = config != nullptr ? *config : ProfileSettings{};
  if (credentials != nullptr) {
    for (const auto& [k, v] : *credentials) merged[k] = v;
  }
  return merged;
}

const ProfileSettings* SharedProfiles::FromConfigFile(const std::string& profile) const {
  auto it = config_.find(profile);
  return it == config_.end() ? nullptr : &it->second;
}

const ProfileSettings* SharedProfiles::FromCredentialsFile(const std::string& profile) const {
  auto it = credentials_.find(profile);
  return it == credentials_.end() ? nullptr : &it->second;
}

std::string SharedProfiles::Get(const std::string& profile, const std::string& key) const {
  for (const ProfileSettings* s : {FromCredentialsFile(profile), FromConfigFile(profile)}) {
    if (s == nullptr) continue;
    auto it = s->find(key);
    if (it != s->end() && !it->second.empty()) return it->second;
  }
  return "";
}

}  // namespace aws
