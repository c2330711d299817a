// The debugger output (OutputDebugStringA).
//
// Linux has no debugger output channel, so the text goes where
// $DOVADUVI_DEBUG_OUTPUT says, read at the first call: "stderr", or an
// absolute file path (opened once, appended to, created for its owner only,
// not inherited across exec). Anything else, or nothing, keeps it silent.
// Each text is one write(2), so texts of concurrent threads do not mix
// within a text.
//
// The test hook sees every text, whatever the environment says.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/posix/objects.h"

namespace dvd {
namespace plat {

namespace {

int OpenSink() {
  const char* env = std::getenv("DOVADUVI_DEBUG_OUTPUT");
  if (env == nullptr) return -1;
  if (std::strcmp(env, "stderr") == 0) return STDERR_FILENO;
  if (env[0] != '/') return -1;
  return posix::OpenRetrying(env, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

int Sink() {
  static const int fd = OpenSink();
  return fd;
}

// The hook is called under a shared lock, so SetDebugHook (exclusive) only
// returns once no call of the previous hook is running any more.
std::shared_mutex& HookMutex() {
  static std::shared_mutex* mutex = new std::shared_mutex;
  return *mutex;
}
DebugHook g_hook = nullptr;  // guarded by HookMutex()
void* g_hookContext = nullptr;
// Whether a hook is set, for DebugOutputActive without the lock.
std::atomic<bool> g_hookSet{false};

}  // namespace

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  {
    std::shared_lock<std::shared_mutex> lock(HookMutex());
    if (g_hook != nullptr) g_hook(g_hookContext, text);
  }
  const int fd = Sink();
  if (fd < 0) return;
  const size_t length = std::strlen(text);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool DebugOutputActive() { return g_hookSet.load(std::memory_order_relaxed) || Sink() >= 0; }

void SetDebugHook(DebugHook hook, void* context) {
  std::unique_lock<std::shared_mutex> lock(HookMutex());
  g_hook = hook;
  g_hookContext = context;
  g_hookSet.store(hook != nullptr, std::memory_order_relaxed);
}

}  // namespace plat
}  // namespace dvd
