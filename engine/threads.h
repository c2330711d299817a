// The library's two threads. Both take the address of the ScanSession as
// their only argument and end with an exit code of their own.
#pragma once

#include <cstdint>

namespace dvd {

// The scan thread: connection, the idle state, scan jobs and teardown.
constexpr uint32_t kScanThreadExitCode = 17185;  // 0x4321
uint32_t DoVadUviThread(void* session);

// The monitor thread: disconnect, cancel requests, jam checks and the page
// hand-over, every 500 ms.
constexpr uint32_t kMonitorThreadExitCode = 12850;  // 0x3232
uint32_t DoVadUviSubThread(void* session);

// True when the volume of the temporary path has less than 500 MiB free; a
// failed query counts as enough space.
constexpr uint64_t kDiskSpaceLowLimit = 524288000;  // 500 x 1 048 576
bool IsDiskSpaceLow();
// A failed query is traced once: the first time after this call, which the
// scan thread makes when it starts and when it takes up a job.
void TraceNextFreeSpaceFailure();

// Tests only: answer the free-space query of IsDiskSpaceLow with this
// function instead of the platform's (null restores the platform's). It
// receives the temporary path and returns false for a failed query.
using FreeSpaceQuery = bool (*)(const char* path, uint64_t* totalFreeBytes);
void SetFreeSpaceQueryForTest(FreeSpaceQuery query);

}  // namespace dvd
