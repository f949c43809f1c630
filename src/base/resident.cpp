#include "base/resident.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// The ranges' ends, defined by cmake/hot_text.ld; null where it is not used.
extern "C" {
extern const char qla_startup_text_begin[] __attribute__((weak));
extern const char qla_connection_text_begin[] __attribute__((weak));
extern const char qla_startup_text_end[] __attribute__((weak));
}

namespace base {
namespace {

void Release(const char* begin_at, const char* end_at) {
  const auto begin = reinterpret_cast<uintptr_t>(begin_at);
  const auto end = reinterpret_cast<uintptr_t>(end_at);
  if (begin == 0 || end <= begin) return;
  // Whole pages inside the range only: the pages at its ends hold code
  // that keeps running.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (begin + page - 1) & ~(page - 1);
  const uintptr_t to = end & ~(page - 1);
  // Private, clean, file-backed pages: dropping them loses nothing. A
  // failure leaves them resident, which is all it costs.
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

void ReleaseStartupCode() { Release(qla_startup_text_begin, qla_connection_text_begin); }

void ReleaseConnectionCode() { Release(qla_startup_text_begin, qla_startup_text_end); }

}  // namespace base
