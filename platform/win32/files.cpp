// The temporary folder, free disk space and page files, on GetTempPathA,
// GetDiskFreeSpaceExA, CreateFileA, WriteFile, SetFilePointerEx and
// DeleteFileA.
#include "platform/win32/win32.h"

namespace dvd {
namespace plat {

// The wrappers below hand these constants to Win32 without translating them, so a differing value
// must stop the build.
static_assert(kGenericRead == GENERIC_READ && kGenericWrite == GENERIC_WRITE &&
                  kFileAppendData == FILE_APPEND_DATA,
              "access flags");
static_assert(kFileShareRead == FILE_SHARE_READ && kFileShareWrite == FILE_SHARE_WRITE, "share");
static_assert(kCreateAlways == CREATE_ALWAYS && kOpenAlways == OPEN_ALWAYS, "dispositions");
static_assert(kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL, "FILE_ATTRIBUTE_NORMAL");
static_assert(kFileFlagSequentialScan == FILE_FLAG_SEQUENTIAL_SCAN, "FILE_FLAG_SEQUENTIAL_SCAN");
static_assert(kFileBegin == FILE_BEGIN && kFileCurrent == FILE_CURRENT && kFileEnd == FILE_END,
              "move methods");
static_assert(kMaxPath == MAX_PATH, "MAX_PATH");

// As GetTempPathA does, returns the length without the terminator on success, the size needed
// including it when the buffer is too small, and 0 on failure.
uint32_t GetTempPath(uint32_t size, char* buffer) { return ::GetTempPathA(size, buffer); }

// Reports all free bytes of the volume, not the amount open to the calling user, which a disk
// quota can make smaller.
bool GetDiskFreeSpace(const char* path, uint64_t* totalFreeBytes) {
  ULARGE_INTEGER totalFree;
  if (!::GetDiskFreeSpaceExA(path, nullptr, nullptr, &totalFree)) return false;
  if (totalFreeBytes != nullptr) *totalFreeBytes = totalFree.QuadPart;
  return true;
}

// The null security attributes mean that child processes do not inherit the handle.
Handle CreateFile(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t attributes) {
  if (path == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return InvalidHandle();
  }
  return ::CreateFileA(path, access, share, nullptr, disposition, attributes, nullptr);
}

bool WriteFile(Handle file, const void* data, uint32_t length, uint32_t* written) {
  // Cleared first, so that every failing return reports 0 bytes.
  if (written != nullptr) *written = 0;
  if (win32::RejectInvalid(file)) return false;
  DWORD count = 0;
  if (!::WriteFile(file, data, length, &count, nullptr)) return false;
  if (written != nullptr) *written = count;
  return true;
}

namespace {

// The byte that appending processes lock: 2^62, past the end of any file.
constexpr DWORD kAppendLockOffsetHigh = 0x40000000u;

}  // namespace

// Appends under an exclusive lock on one byte that serves only as a signal between processes:
// writers that take the same lock go one after another, and the file's real data is never locked.
// The call waits until the lock is free.
bool AppendFile(Handle file, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (win32::RejectInvalid(file)) return false;
  OVERLAPPED at;
  ZeroMemory(&at, sizeof at);
  // The high half counts units of 2^32, so 0x40000000 is 2^30 * 2^32 = 2^62.
  at.OffsetHigh = kAppendLockOffsetHigh;
  // A lock that cannot be had leaves the write to the system's own append.
  const bool locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != FALSE;
  DWORD count = 0;
  const BOOL ok = ::WriteFile(file, data, length, &count, nullptr);
  // Saved before the unlock, which could replace the error of the write that the caller needs to
  // see.
  const DWORD error = ::GetLastError();
  if (locked) {
    ZeroMemory(&at, sizeof at);
    at.OffsetHigh = kAppendLockOffsetHigh;
    ::UnlockFileEx(file, 0, 1, 0, &at);
  }
  ::SetLastError(error);
  if (!ok) return false;
  if (written != nullptr) *written = count;
  return true;
}

// The distance is signed, so a negative one moves back from the current position or the end. On
// failure *newPosition is left alone.
bool SetFilePointer(Handle file, int64_t distance, uint32_t method, uint64_t* newPosition) {
  if (win32::RejectInvalid(file)) return false;
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER position;
  if (!::SetFilePointerEx(file, move, &position, method)) return false;
  if (newPosition != nullptr) *newPosition = static_cast<uint64_t>(position.QuadPart);
  return true;
}

bool DeleteFile(const char* path) {
  if (path == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return ::DeleteFileA(path) != FALSE;
}

}  // namespace plat
}  // namespace dvd
