#include <atomic>

#include "diag/trace.h"
#include "engine/threads.h"
#include "platform/platform.h"

namespace dvd {
namespace {

std::atomic<FreeSpaceQuery> g_FreeSpaceQuery{nullptr};
// True once a failed query has been traced, until the scan thread starts or
// takes up a job. Only the scan thread asks.
std::atomic<bool> g_FailureTraced{false};

}  // namespace

void SetFreeSpaceQueryForTest(FreeSpaceQuery query) {
  g_FreeSpaceQuery.store(query, std::memory_order_release);
}

bool IsDiskSpaceLow() {
  char path[plat::kMaxPath] = {};
  const uint32_t length = plat::GetTempPath(sizeof path, path);
  // A path that does not fit (the size needed comes back) is no path.
  if (length == 0 || length >= sizeof path) return false;
  uint64_t freeBytes = 0;
  FreeSpaceQuery query = g_FreeSpaceQuery.load(std::memory_order_acquire);
  const bool ok =
      query != nullptr ? query(path, &freeBytes) : plat::GetDiskFreeSpace(path, &freeBytes);
  if (!ok && !g_FailureTraced.exchange(true, std::memory_order_relaxed)) {
    // Counted as enough space: the log tells why no warning comes (a path
    // that the ANSI code page cannot spell gives '?' in it, for one).
    const uint32_t error = plat::GetLastError();
    WriteLog(
        "DoVadUviThread  :  The free disk space of %s cannot be read (Error = %d): counted "
        "as enough\n",
        path, error);
  }
  return ok && freeBytes < kDiskSpaceLowLimit;
}

void TraceNextFreeSpaceFailure() { g_FailureTraced.store(false, std::memory_order_relaxed); }

}  // namespace dvd
