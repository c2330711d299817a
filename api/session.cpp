#include "api/session.h"

#include <atomic>
#include <cstring>
#include <new>

#include "diag/trace.h"

namespace dvd {

namespace {

// The session lives in static storage and is not destroyed at exit: a
// library thread may still run on it while the process ends. The unload of
// the library destroys it when no thread does.
alignas(ScanSession) unsigned char g_SessionStorage[sizeof(ScanSession)];

// The gate outlives every thread for the same reason; it is never destroyed.
alignas(ConnectionGate) unsigned char g_GateStorage[sizeof(ConnectionGate)];

// Both are made at their first use, and not as function-local statics: with
// the Windows toolchain's thread library the compiler's guard of such a
// static goes through its once-call, which keeps a record of the calling
// thread (an event and a duplicate of its thread handle) and a TLS index,
// and the unload of the DLL gives neither back. A host that loads and
// unloads the library for every session would lose them each time, and
// after about a thousand loads no TLS index is left. (Nor are they made by
// dynamic initialisers, which the library has none of: the load step may
// run before them.) Of threads that meet at the first use, one makes the
// object and the others yield until it is there.
DVD_CONSTINIT std::atomic<ScanSession*> g_Session{nullptr};
DVD_CONSTINIT std::atomic<bool> g_SessionTaken{false};
DVD_CONSTINIT std::atomic<ConnectionGate*> g_Gate{nullptr};
DVD_CONSTINIT std::atomic<bool> g_GateTaken{false};

template <typename T>
T& MadeAtFirstUse(std::atomic<T*>& made, std::atomic<bool>& taken, unsigned char* storage) {
  T* object = made.load(std::memory_order_acquire);
  if (object != nullptr) return *object;
  if (!taken.exchange(true, std::memory_order_acq_rel)) {
    object = new (storage) T();
    made.store(object, std::memory_order_release);
    return *object;
  }
  while ((object = made.load(std::memory_order_acquire)) == nullptr) plat::Sleep(0);
  return *object;
}

bool StillRuns(plat::Handle thread) {
  uint32_t code = 0;
  return plat::GetExitCodeThread(thread, &code) && code == plat::kStillActive;
}

}  // namespace

ConnectionGate& Gate() { return MadeAtFirstUse(g_Gate, g_GateTaken, g_GateStorage); }

ScanSession& Session() { return MadeAtFirstUse(g_Session, g_SessionTaken, g_SessionStorage); }

CDoVadUviCom* ConstructDevice(ScanSession& session) {
  CDoVadUviCom* device = new (session.DeviceStorage) CDoVadUviCom();
  session.Device.store(device, std::memory_order_release);
  return device;
}

void DestroyDevice(ScanSession& session) {
  CDoVadUviCom* device = session.Device.exchange(nullptr, std::memory_order_acq_rel);
  if (device != nullptr) device->~CDoVadUviCom();
}

void ClearSession(ScanSession& session) {
  session.ScanThreadHandle.store(nullptr, std::memory_order_relaxed);
  session.ScanThreadId = 0;
  session.MonitorThreadHandle = nullptr;
  session.MonitorThreadId = 0;
  session.PageCount.store(0, std::memory_order_relaxed);
  session.CallerWindow.store(nullptr, std::memory_order_relaxed);
  session.Preview.store(0, std::memory_order_relaxed);
  session.AfterJam = 0;
  session.DpScan.store(0, std::memory_order_relaxed);
  session.Device.store(nullptr, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(session.PageIds.mutex);
    session.PageIds.ids.clear();
    session.PageIds.ids.shrink_to_fit();
  }
  {
    std::lock_guard<std::mutex> lock(session.Jobs.mutex);
    JobBook& jobs = session.Jobs;
    std::memset(&jobs.settings, 0, sizeof jobs.settings);
    jobs.preview = 0;
    jobs.asked = jobs.taken = jobs.ended = jobs.onScanner = jobs.cancelFor = 0;
  }
  std::memset(session.UserId, 0, sizeof session.UserId);
  std::memset(session.Password, 0, sizeof session.Password);
  std::memset(session.Code, 0, sizeof session.Code);
  std::memset(session.FolderName, 0, sizeof session.FolderName);
  std::memset(session.DeviceStorage, 0, sizeof session.DeviceStorage);
}

void WaitForScanThreadEnd(ScanSession& session, plat::Handle thread) {
  constexpr uint32_t kSliceMs = 100;
  for (;;) {
    // The device object lives in the session until the next connect; the
    // scan thread may not have made it yet.
    if (CDoVadUviCom* device = session.Device.load(std::memory_order_acquire)) {
      device->CancelTransfers();
    }
    if (plat::WaitForSingleObject(thread, kSliceMs) != plat::kWaitTimeout) return;
  }
}

bool EndEarlierConnection(ScanSession& session) {
  plat::Handle thread = session.ScanThreadHandle.load(std::memory_order_acquire);
  if (thread == nullptr) return true;
  if (StillRuns(thread)) {
    // A connection left running, typically by a host that unloaded the
    // library without DoVadUviDisConnect (the library stays loaded while its
    // threads run) and has loaded it again: end it as DoVadUviDisConnect
    // does.
    WriteLog("=== The earlier connection still runs: it is ended first\n");
    if (!SetEv(EV_SCAN_DISCONNECT)) return false;
    WaitForScanThreadEnd(session, thread);
  }
  plat::CloseHandle(thread);
  session.ScanThreadHandle.store(nullptr, std::memory_order_release);
  CloseEvents();
  return true;
}

void ReleaseSessionAtUnload() {
  // No export has made the session: there is nothing to release.
  ScanSession* const session = g_Session.load(std::memory_order_acquire);
  if (session == nullptr) return;
  const plat::Handle thread = session->ScanThreadHandle.load(std::memory_order_acquire);
  if (thread != nullptr && StillRuns(thread)) {
    // The scan thread gives back its reference on the library as its very
    // last act (plat::CreateThread), after its connection has ended. When
    // the host has unloaded the library before, that is the last reference
    // and the unload runs on the scan thread itself: the connection is over,
    // and its thread handle, events and mark are closed here, as no
    // DoVadUviConnect or DoVadUviDisConnect will close them any more.
    if (session->ScanThreadId != plat::GetCurrentThreadId()) {
      // Another thread still runs on the session and its device object:
      // the process is ending. Nothing waits for it here (on Windows this
      // runs inside DllMain).
      return;
    }
    plat::CloseHandle(thread);
    session->ScanThreadHandle.store(nullptr, std::memory_order_release);
    CloseEvents();
  } else if (!EndEarlierConnection(*session)) {
    return;
  }
  DestroyDevice(*session);
  session->~ScanSession();
  // A use after this one (none is expected) makes a new session.
  g_Session.store(nullptr, std::memory_order_release);
  g_SessionTaken.store(false, std::memory_order_release);
}

}  // namespace dvd
