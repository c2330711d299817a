#include "api/session.h"

#include <cstring>
#include <new>

#include "diag/trace.h"

namespace dvd {

namespace {

// The session lives in static storage and is not destroyed at exit: a
// library thread may still run on it while the process ends. The unload of
// the library destroys it when no thread does.
alignas(ScanSession) unsigned char g_SessionStorage[sizeof(ScanSession)];

ScanSession* MakeSession() { return new (g_SessionStorage) ScanSession(); }

bool StillRuns(plat::Handle thread) {
  uint32_t code = 0;
  return plat::GetExitCodeThread(thread, &code) && code == plat::kStillActive;
}

// The gate outlives every thread for the same reason; it is never destroyed.
alignas(ConnectionGate) unsigned char g_GateStorage[sizeof(ConnectionGate)];

}  // namespace

ConnectionGate& Gate() {
  static ConnectionGate* const gate = new (g_GateStorage) ConnectionGate();
  return *gate;
}

ScanSession& Session() {
  static ScanSession* const session = MakeSession();
  return *session;
}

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
  ScanSession& session = Session();
  // A scan thread that still runs keeps its session and device object: the
  // process is ending and the thread may be inside a request on it. Nothing
  // waits for it here (on Windows this runs inside DllMain).
  const plat::Handle thread = session.ScanThreadHandle.load(std::memory_order_acquire);
  if (thread != nullptr && StillRuns(thread)) return;
  if (!EndEarlierConnection(session)) return;
  DestroyDevice(session);
  session.~ScanSession();
}

}  // namespace dvd
