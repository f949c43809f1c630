// Placeholder until the credential chain lands.
#include "cwlogs/config.hpp"

#include <cstdlib>

namespace cwlogs {

EnvLookup ProcessEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

Config NewConfig(const std::string&, const EnvLookup&) { return Config{}; }

}  // namespace cwlogs
