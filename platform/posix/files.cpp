// Files and disk: the temporary folder, free space, and page/log files.
//
// Files are opened without following a symbolic link in the last path
// component, are not inherited across exec and are created for their owner
// only. Only regular files are opened: a FIFO, a device or a socket at the
// path is refused (the open itself does not block on a FIFO).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/objects.h"

namespace dvd {
namespace plat {

namespace posix {

uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:  // a symbolic link where a file was expected
    case ETXTBSY:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrorDiskFull;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

uint32_t CopyOut(const std::string& text, char* buffer, uint32_t size) {
  if (text.size() + 1 > size || buffer == nullptr) {
    return static_cast<uint32_t>(text.size() + 1);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

}  // namespace posix

namespace {

using posix::Kind;

struct FileObject : posix::Object {
  explicit FileObject(int f) : Object(Kind::kFile), fd(f) {}
  // The descriptor is closed with the last reference, never while another
  // thread still writes through it.
  ~FileObject() override { ::close(fd); }
  const int fd;
};

void FailWithErrno() { SetLastError(posix::ErrorFromErrno(errno)); }

}  // namespace

uint32_t GetTempPath(uint32_t size, char* buffer) {
  const char* env = std::getenv("TMPDIR");
  std::string path = (env != nullptr && env[0] == '/') ? env : "/tmp";
  if (path.back() != '/') path += '/';
  return posix::CopyOut(path, buffer, size);
}

bool GetDiskFreeSpace(const char* path, uint64_t* totalFreeBytes) {
  struct statvfs info;
  if (path == nullptr || ::statvfs(path, &info) != 0) {
    if (path == nullptr) errno = EINVAL;
    FailWithErrno();
    return false;
  }
  if (totalFreeBytes != nullptr) {
    *totalFreeBytes = static_cast<uint64_t>(info.f_bfree) * static_cast<uint64_t>(info.f_frsize);
  }
  return true;
}

Handle CreateFile(const char* path, uint32_t access, uint32_t /*share*/, uint32_t disposition,
                  uint32_t /*attributes*/) {
  if (path == nullptr || path[0] == '\0' ||
      (disposition != kCreateAlways && disposition != kOpenAlways)) {
    SetLastError(path == nullptr || path[0] == '\0' ? kErrorPathNotFound : kErrorInvalidParameter);
    return InvalidHandle();
  }
  const bool read = (access & kGenericRead) != 0;
  const bool append = (access & kGenericWrite) == 0 && (access & kFileAppendData) != 0;
  const bool write = (access & kGenericWrite) != 0 || append;
  int flags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (append) flags |= O_APPEND;
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

  // First try to create the file, so that we know whether it existed.
  bool existed = false;
  int fd = posix::OpenRetrying(path, flags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    existed = true;
    fd = posix::OpenRetrying(path, flags);
  }
  if (fd < 0) {
    // Both dispositions create: a missing entry is a missing folder.
    SetLastError(errno == ENOENT ? kErrorPathNotFound : posix::ErrorFromErrno(errno));
    return InvalidHandle();
  }
  // Only a regular file, and an existing one only when it is ours: never
  // write through another user's file planted at the name.
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      (existed && info.st_uid != ::geteuid())) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return InvalidHandle();
  }
  // Blocking I/O from here on; truncate only a regular file, and only after
  // the check above.
  const int current = ::fcntl(fd, F_GETFL);
  if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0 ||
      (existed && disposition == kCreateAlways && ::ftruncate(fd, 0) != 0)) {
    FailWithErrno();
    ::close(fd);
    return InvalidHandle();
  }
  Handle handle = posix::AddObject(std::make_shared<FileObject>(fd));
  if (handle == nullptr) return InvalidHandle();
  // As CreateFileA: an existing file is reported by the last error.
  SetLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
  return handle;
}

bool WriteFile(Handle handle, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  auto file = posix::Find<FileObject>(handle, Kind::kFile);
  if (file == nullptr) return false;
  if (data == nullptr && length != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(file->fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that made no progress: either the whole call failed, or the
      // bytes so far are reported as a short write (the error stays in the
      // last error for the caller that looks).
      if (n == 0) errno = ENOSPC;
      FailWithErrno();
      if (done == 0) return false;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  if (written != nullptr) *written = done;
  return true;
}

bool AppendFile(Handle handle, const void* data, uint32_t length, uint32_t* written) {
  return WriteFile(handle, data, length, written);
}

bool SetFilePointer(Handle handle, int64_t distance, uint32_t method, uint64_t* newPosition) {
  auto file = posix::Find<FileObject>(handle, Kind::kFile);
  if (file == nullptr) return false;
  int whence;
  switch (method) {
    case kFileBegin:
      whence = SEEK_SET;
      break;
    case kFileCurrent:
      whence = SEEK_CUR;
      break;
    case kFileEnd:
      whence = SEEK_END;
      break;
    default:
      SetLastError(kErrorInvalidParameter);
      return false;
  }
  const off_t position = ::lseek(file->fd, static_cast<off_t>(distance), whence);
  if (position < 0) {
    FailWithErrno();
    return false;
  }
  if (newPosition != nullptr) *newPosition = static_cast<uint64_t>(position);
  return true;
}

bool DeleteFile(const char* path) {
  if (path == nullptr || ::unlink(path) != 0) {
    if (path == nullptr) errno = ENOENT;
    FailWithErrno();
    return false;
  }
  return true;
}

}  // namespace plat
}  // namespace dvd
