// Private header of the POSIX platform layer: the process-wide object table
// behind every opaque handle, and the one lock that guards the signal state
// of events and threads.
//
// A handle value encodes a slot index and the slot's generation: when a slot
// is reused its generation moves on, so a stale handle never reaches the new
// object. The table holds a shared reference to each object; every call that
// uses an object takes its own reference first, so an object outlives a
// CloseHandle that races with a wait, a write or a post.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dvd {
namespace plat {
namespace posix {

enum class Kind { kEvent, kThread, kFile, kRegKey, kWindow };

// open(2), tried again when a signal interrupts it.
inline int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A thread in a WaitForSingleObject / WaitForMultipleObjects call. It is
// registered on every object it waits for; a state change notifies it.
struct Waiter {
  std::condition_variable cv;
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const Kind kind;
};

// An event or a thread: something a wait can be satisfied by. Its members
// are guarded by SyncMutex().
struct Waitable : Object {
  using Object::Object;
  bool signalled = false;
  std::vector<Waiter*> waiters;
  void NotifyAll() {
    for (Waiter* w : waiters) w->cv.notify_one();
  }
};

// The lock of every Waitable's state.
std::mutex& SyncMutex();

// Put an object into the table. Return its handle, or nullptr when the table
// is full (last error kErrorNotEnoughMemory).
Handle AddObject(std::shared_ptr<Object> object);
// The object of a live handle, or null (last error kErrorInvalidHandle) for a
// closed, forged or null handle or one of another kind.
std::shared_ptr<Object> FindObject(Handle handle);
// Remove a handle of the given kind from the table and return its object
// (null, last error kErrorInvalidHandle, when the handle is not live or of
// another kind). The object lives on while other references remain.
std::shared_ptr<Object> RemoveObject(Handle handle, Kind kind);

// Typed lookup: the object when the handle is live and of kind K.
template <typename T>
std::shared_ptr<T> Find(Handle handle, Kind kind) {
  std::shared_ptr<Object> object = FindObject(handle);
  if (object == nullptr || object->kind != kind) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// The steady-clock duration of a wait or sleep of ms milliseconds under the
// test clock scale, in microseconds: 0 stays 0, a non-zero time is at least
// 1 us. (kInfinite is the caller's business.)
int64_t ScaledMicros(uint32_t ms);

// The end of a wait of timeoutMs milliseconds under the test clock scale;
// a wait of kInfinite never runs out.
class Deadline {
 public:
  explicit Deadline(uint32_t timeoutMs)
      : infinite_(timeoutMs == kInfinite),
        at_(std::chrono::steady_clock::now() +
            std::chrono::microseconds(infinite_ ? 0 : ScaledMicros(timeoutMs))) {}
  bool Passed() const { return !infinite_ && std::chrono::steady_clock::now() >= at_; }
  // Block on cv (lock held) until notified, woken spuriously or the deadline.
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) const {
    if (infinite_) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, at_);
    }
  }

 private:
  const bool infinite_;
  const std::chrono::steady_clock::time_point at_;
};

// errno -> Win32 error code.
uint32_t ErrorFromErrno(int error);

// The GetTempPathA / GetSystemWindowsDirectoryA return convention: text into
// buffer (size bytes) and its length; when it does not fit (or buffer is
// null), the size it needs with the terminator, and the buffer is left alone.
uint32_t CopyOut(const std::string& text, char* buffer, uint32_t size);

}  // namespace posix
}  // namespace plat
}  // namespace dvd
