#include <atomic>

#include "engine/threads.h"
#include "platform/platform.h"

namespace dvd {
namespace {

std::atomic<FreeSpaceQuery> g_FreeSpaceQuery{nullptr};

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
  return ok && freeBytes < kDiskSpaceLowLimit;
}

}  // namespace dvd
