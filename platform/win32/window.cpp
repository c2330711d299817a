// Window messages to the caller's window (PostMessageA). The caller owns a
// real window; a post to a window that is gone fails and is dropped.
#include "platform/win32/win32.h"

namespace dvd {
namespace plat {

bool PostMessage(void* window, uint32_t message, uint64_t wParam, int64_t lParam) {
  // Neither names a window: PostMessageA would queue the message on the
  // posting thread itself (NULL) or send it to every top-level window of the
  // desktop (HWND_BROADCAST).
  if (window == nullptr || static_cast<HWND>(window) == HWND_BROADCAST) {
    ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return ::PostMessageA(static_cast<HWND>(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != FALSE;
}

}  // namespace plat
}  // namespace dvd
