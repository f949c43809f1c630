// The shared AWS credentials file (~/.aws/credentials): where it is, and the
// keys a profile's section holds. The text is read by ParseIniSections
// (profile_file.hpp), as the config file is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "aws/credentials.hpp"
#include "aws/profile_file.hpp"
#include "base/error.hpp"

namespace aws {

// The file's path: AWS_SHARED_CREDENTIALS_FILE, else the home directory
// (HOME, else USERPROFILE) joined with ".aws/credentials". Empty when
// neither the variable nor a home directory is set.
std::string SharedCredentialsPath(const std::function<std::string(const std::string&)>& env);

// The keys of one section (`section` null: the file has no section
// `profile`): aws_access_key_id and aws_secret_access_key (both required,
// non-empty) and aws_session_token (optional). The result never expires.
// `source` names the file in error texts, which never quote the file's
// content. Fails with a ServiceError ("SharedCredsLoad" when the section is
// missing, "SharedCredsAccessKey" when a required key is).
base::Error KeysFromSection(const ProfileSettings* section, const std::string& profile,
                            const std::string& source, Credentials* out);

// KeysFromSection over the section `profile` of the INI `text`.
base::Error ParseSharedCredentials(std::string_view text, const std::string& profile,
                                   const std::string& source, Credentials* out);

// Reads the file at `path` and parses it as above. Fails with
// "SharedCredsLoad" when the file cannot be read; the cause says why ("cannot
// read <path>: no such file or directory").
base::Error LoadSharedCredentials(const std::string& path, const std::string& profile,
                                  Credentials* out);

// The error LoadSharedCredentials gives for a file that cannot be read:
// `why` is ReadProfileFile's error, or empty when there is no path at all
// (no home directory).
base::Error SharedCredentialsFileError(const base::Error& why);

}  // namespace aws
