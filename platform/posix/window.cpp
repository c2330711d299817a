// The caller's window on POSIX (dovaduvi/window.h) and PostMessage.
//
// A window is an object of the handle table with a message queue: a handle
// is never dereferenced, so a post to a destroyed or forged window is
// dropped safely. A post takes the window's mutex only to push one message
// and never waits for the reader.
#include "dovaduvi/window.h"

#include <condition_variable>
#include <deque>

#include "platform/posix/objects.h"

namespace dvd {
namespace plat {

namespace {

using posix::Kind;

struct WindowObject : posix::Object {
  WindowObject() : Object(Kind::kWindow) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<DvdMessage> queue;  // guarded by mutex
  bool alive = true;             // guarded by mutex
};

}  // namespace

bool PostMessage(void* window, uint32_t message, uint64_t wParam, int64_t lParam) {
  auto target = posix::Find<WindowObject>(window, Kind::kWindow);
  if (target == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (!target->alive) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    target->queue.push_back(DvdMessage{message, wParam, lParam});
  }
  target->cv.notify_one();
  return true;
}

}  // namespace plat
}  // namespace dvd

using dvd::plat::WindowObject;

extern "C" {

DOVADUVI_API void* DvdWindowCreate(void) {
  return dvd::plat::posix::AddObject(std::make_shared<WindowObject>());
}

DOVADUVI_API int32_t DvdWindowGetMessage(void* window, uint32_t timeout_ms, DvdMessage* msg) {
  auto target = dvd::plat::posix::Find<WindowObject>(window, dvd::plat::posix::Kind::kWindow);
  if (target == nullptr) return -1;
  const dvd::plat::posix::Deadline deadline(timeout_ms);
  std::unique_lock<std::mutex> lock(target->mutex);
  for (;;) {
    if (!target->alive) return -1;
    if (!target->queue.empty()) {
      if (msg != nullptr) *msg = target->queue.front();
      target->queue.pop_front();
      return 1;
    }
    if (deadline.Passed()) return 0;
    deadline.Wait(target->cv, lock);
  }
}

DOVADUVI_API int32_t DvdWindowDestroy(void* window) {
  auto removed = dvd::plat::posix::RemoveObject(window, dvd::plat::posix::Kind::kWindow);
  if (removed == nullptr) return -1;
  auto& target = static_cast<WindowObject&>(*removed);
  {
    std::lock_guard<std::mutex> lock(target.mutex);
    target.alive = false;
    target.queue.clear();
  }
  target.cv.notify_all();
  return 0;
}

}  // extern "C"
