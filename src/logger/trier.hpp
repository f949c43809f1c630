// Trier: runs an attempt until it succeeds, says stop, or a deadline passes,
// with jittered doubling back-off between attempts.
#pragma once

#include <functional>

#include "base/error.hpp"

namespace logger {

// What one attempt reports: an error (none on success) and whether another
// try is worth it.
struct AttemptResult {
  base::Error error;
  bool retry = false;
};

using Attempt = std::function<AttemptResult()>;

}  // namespace logger
