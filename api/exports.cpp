// The nine exports. They reach the library's threads only through the
// events and the session fields, and rely on the calling order of the
// caller's side (connect first, start only while the scan thread is idle,
// disconnect last). Calls from several caller threads at once are
// serialised by the connection gate (api/session.h) where they start or end
// a connection, set an event or read the device object; no export holds it
// while it waits for the scan thread.
//
// Before the first connect and after a disconnect the events do not exist:
// the exports that only set an event then trace their line, return their
// usual result and do nothing else.
#include <cstring>
#include <mutex>

#include "api/session.h"
#include "diag/trace.h"
#include "dovaduvi/dovaduvi.h"
#include "engine/threads.h"

namespace dvd {
namespace {

// Copy a NUL-terminated text of at most size - 1 bytes; a text that fills
// its field without a NUL byte is cut.
void CopyText(char* to, const char* from, size_t size) {
  size_t n = 0;
  while (n + 1 < size && from[n] != '\0') ++n;
  std::memcpy(to, from, n);
  std::memset(to + n, 0, size - n);
}

void TraceMachineInfo(const MachineInfo& info, bool fromGetMachineInfo) {
  if (fromGetMachineInfo) {
    WriteLog("===   Dp=%d, JpegRes=%d, RgbRes=%d, ExtMem=%d}", info.Dp, info.JpegRes, info.RgbRes,
             info.ExtMem);
    WriteLog("===   CustomSize={%d,%d}, ScanArea={%d,%d,%d,%d}", info.CustomSize[0],
             info.CustomSize[1], info.ScanArea[0], info.ScanArea[1], info.ScanArea[2],
             info.ScanArea[3]);
  } else {
    WriteLog("=== Dp=%d, JpegRes=%d, RgbRes=%d, ExtMem=%d", info.Dp, info.JpegRes, info.RgbRes,
             info.ExtMem);
    WriteLog("=== CustomSize={%d,%d}, ScanArea={%d,%d,%d,%d}", info.CustomSize[0],
             info.CustomSize[1], info.ScanArea[0], info.ScanArea[1], info.ScanArea[2],
             info.ScanArea[3]);
  }
}

int32_t ConnectFailed() {
  WriteLog("=== DoVadUviConnect returns FAIL\n");
  return -1;
}

// Steps 10 to 12 of DoVadUviConnect, from the result of its wait on
// ConnectEvent and the scan thread (the gate's lock held).
int32_t ConnectResult(uint32_t wait, plat::Handle thread, MachineInfo* info) {
  ScanSession& s = Session();
  // 10.
  if (wait == plat::kWaitObject0 || wait == plat::kWaitObject0 + 1) {
    if (wait == plat::kWaitObject0) WriteLog("=== ConnectEvent is signaled\n");
    uint32_t code = 0;
    if (!plat::GetExitCodeThread(thread, &code)) return ConnectFailed();
    if (code != plat::kStillActive) {
      // Also when a disconnect ended the attempt before the handshake.
      WriteLog("=== DoVadUviThread is Non-ACTIVE\n");
      return static_cast<int32_t>(code);
    }
    if (CDoVadUviCom* device = s.Device.load(std::memory_order_acquire)) {
      device->CopyMachineInfo(info);
      TraceMachineInfo(*info, false);
      return 0;
    }
    WriteLog("===  -> Set MachineInfo Failed. GetMachineInfo() will be called.\n");
    return -1;
  }
  // 11. The scan thread goes on trying.
  if (wait == plat::kWaitTimeout) {
    // What the handshake has filled in so far, or the defaults.
    if (CDoVadUviCom* device = s.Device.load(std::memory_order_acquire)) {
      device->CopyMachineInfo(info);
    }
    WriteLog("=== ConnectEvent is timeout\n");
    return DOVADUVI_CONNECT_TIMEOUT;
  }
  // 12.
  return ConnectFailed();
}

// Set an event of the connection, under the gate: never on a handle that a
// disconnect of another thread is closing.
void SetEvUnderGate(EventId id) {
  std::lock_guard<std::mutex> lock(Gate().mutex);
  SetEv(id);
}

}  // namespace

bool AskCancel(ScanSession& session) {
  JobBook& jobs = session.Jobs;
  std::lock_guard<std::mutex> lock(jobs.mutex);
  // The job in progress: the one running, or one asked for and not begun.
  const uint32_t job = jobs.Running() ? jobs.taken : jobs.StartPending() ? jobs.asked : 0;
  if (job == 0) {
    // A cancel never waits for a job to come: a later job is not touched.
    WriteLog("=== No job is in progress: the cancel is dropped\n");
    return false;
  }
  jobs.cancelFor = job;
  SetEv(EV_SCAN_CANCEL);
  return true;
}

void CancelFromLibrary() {
  WriteLog("=== DoVadUviCancel() is Called\n");
  AskCancel(Session());
}

}  // namespace dvd

using namespace dvd;

extern "C" {

int32_t DoVadUviConnect(void* window, MachineInfo* info) {
  WriteLog("=== DoVadUviConnect() is Called\n");
  // The record is required: without it there are no credentials to copy.
  if (info == nullptr) return ConnectFailed();
  ConnectionGate& gate = Gate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  // Another caller thread is starting or ending a connection.
  if (gate.connecting || gate.disconnecting) return ConnectFailed();
  ScanSession& s = Session();
  if (!EndEarlierConnection(s)) return ConnectFailed();

  // 2. Forget the earlier connection: its device object, threads and ids.
  DestroyDevice(s);
  ClearSession(s);
  // 3, 4.
  s.CallerWindow.store(window, std::memory_order_relaxed);
  CopyText(s.UserId, info->UserId, sizeof s.UserId);
  CopyText(s.Password, info->Password, sizeof s.Password);
  CopyText(s.Code, info->Code, sizeof s.Code);
  if (info->FolderName[0] != '\0') {
    CopyText(s.FolderName, info->FolderName, sizeof s.FolderName);
  } else {
    CopyText(s.FolderName, "VX_TWAIN", sizeof s.FolderName);
  }
  // 5, 6. Another process's connection holds the names: its events are left
  // alone.
  bool otherProcess = false;
  if (!CreateEvents(&otherProcess)) {
    if (!otherProcess) return ConnectFailed();
    WriteLog("=== DoVadUviConnect refused: the named events belong to another process\n");
    return DOVADUVI_CONNECT_IN_USE;
  }
  ResetEv(EV_CONNECT);
  // 7. A scan thread that cannot be started leaves no events behind.
  uint32_t threadId = 0;
  plat::Handle thread = plat::CreateThread(DoVadUviThread, &s, &threadId);
  if (thread == nullptr) {
    CloseEvents();
    return ConnectFailed();
  }
  s.ScanThreadId = threadId;
  s.ScanThreadHandle.store(thread, std::memory_order_release);
  // 8.
  WriteLog("=== DoVadUviThread is Created\n");
  WriteLog("=== Thread Handle = 0x%x, Thread ID = 0x%x", thread, threadId);
  WriteLog("=== Wait for ConnectEvent\n");
  // 9. Without the lock: a DoVadUviDisConnect of another thread may end the
  // attempt meanwhile. The wait ends with the handshake or with the end of
  // the scan thread, at the latest after 25 s; until this call is done, the
  // thread handle and the events stay open.
  gate.connecting = true;
  const plat::Handle waitFor[2] = {Event(EV_CONNECT), thread};
  lock.unlock();
  const uint32_t wait = plat::WaitForMultipleObjects(2, waitFor, 25000);
  lock.lock();
  ResetEv(EV_CONNECT);
  const int32_t result = ConnectResult(wait, thread, info);
  gate.connecting = false;
  gate.changed.notify_all();
  return result;
}

int32_t DoVadUviStart(ScanSettings* settings, int32_t preview) {
  WriteLog("=== DoVadUviStart() is Called. Preview request is [%d]", preview);
  if (settings == nullptr) return 1;
  const ScanSettings& v = *settings;
  WriteLog("===     nImgSize      = %d", v.nImgSize);
  WriteLog("===     nTxtOrient    = %d", v.nTxtOrient);
  WriteLog("===     nImgPos       = %d", v.nImgPos);
  WriteLog("===     nImgType      = %d", v.nImgType);
  WriteLog("===     nScanModed    = %d", v.nScanModed);
  WriteLog("===     nDuplexMode   = %d", v.nDuplexMode);
  WriteLog("===     nDuplexEdge   = %d", v.nDuplexEdge);
  WriteLog("===     nResizeImg    = %d", v.nResizeImg);
  WriteLog("===     nClrMode      = %d", v.nClrMode);
  WriteLog("===     nRez          = %d", v.nRez);
  WriteLog("===     nInvert       = %d", v.nInvert);
  WriteLog("===     nAutoBright   = %d", v.nAutoBright);
  WriteLog("===     nBright       = %d", v.nBright);
  WriteLog("===     nContrast     = %d", v.nContrast);
  WriteLog("===     nJpegCompRate = %d", v.nJpegCompRate);
  // Offsets 56, 68, 64, 60: not the order in which the record stores them.
  WriteLog("===     rctScanArea   = %d,%d,%d,%d", v.rctScanArea.left, v.rctScanArea.bottom,
           v.rctScanArea.right, v.rctScanArea.top);
  std::lock_guard<std::mutex> lock(Gate().mutex);
  if (!EventsExist()) return 1;
  if (preview != 0) settings->nRez = 200;
  // The settings and the flag wait in the session until the scan thread
  // begins the job: a start made while the job before it ends runs as soon
  // as that job is over, and leaves its settings alone meanwhile.
  JobBook& jobs = Session().Jobs;
  std::lock_guard<std::mutex> jobLock(jobs.mutex);
  jobs.settings = *settings;
  jobs.preview = preview;
  ++jobs.asked;
  SetEv(EV_SCAN_START);
  return 1;
}

int32_t DoVadUviDisConnect(void) {
  WriteLog("=== DoVadUviDisConnect() is Called\n");
  ConnectionGate& gate = Gate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  // Another caller thread's disconnect is under way: this one returns with
  // it, once the scan thread has ended and the events are closed.
  if (gate.disconnecting) {
    gate.changed.wait(lock, [&gate] { return !gate.disconnecting; });
    return 0;
  }
  if (!EventsExist()) return 0;
  ScanSession& s = Session();
  SetEv(EV_SCAN_DISCONNECT);
  const plat::Handle thread = s.ScanThreadHandle.load(std::memory_order_acquire);
  gate.disconnecting = true;
  lock.unlock();
  WriteLog("=== Wait for ScanThreadEvent\n");
  if (thread != nullptr) WaitForScanThreadEnd(s, thread);
  WriteLog("=== ScanThreadEvent is signaled. ScanThread is finished\n");
  lock.lock();
  // A DoVadUviConnect still waiting on this thread leaves its wait now that
  // the thread has ended; its handles are closed after it.
  gate.changed.wait(lock, [&gate] { return !gate.connecting; });
  if (thread != nullptr) plat::CloseHandle(thread);
  s.ScanThreadHandle.store(nullptr, std::memory_order_release);
  CloseEvents();
  gate.disconnecting = false;
  gate.changed.notify_all();
  return 0;
}

int32_t DoVadUviCancel(void) {
  WriteLog("=== DoVadUviCancel() is Called\n");
  std::lock_guard<std::mutex> lock(Gate().mutex);
  if (EventsExist()) AskCancel(Session());
  return 0;
}

int32_t DoVadUviNextPageReq(void) {
  WriteLog("=== DoVadUviNextPageReq() is Called\n");
  SetEvUnderGate(EV_SCAN_NEXT_PAGE_REQ);
  return 0;
}

int32_t GetMachineInfo(MachineInfo* info) {
  WriteLog("=== GetMachineInfo() is called\n");
  std::lock_guard<std::mutex> lock(Gate().mutex);
  CDoVadUviCom* device = Session().Device.load(std::memory_order_acquire);
  if (device != nullptr && info != nullptr) {
    device->CopyMachineInfo(info);
    TraceMachineInfo(*info, true);
    return 0;
  }
  WriteLog("===  -> GetMachineInfo() FAILED\n");
  return -1;
}

int32_t DoVadUviStartAfterJam(void) {
  WriteLog("=== DoVadUviStartAfterJam() is Called\n");
  SetEvUnderGate(EV_SCAN_START_AFTER_JAM);
  return 1;
}

int32_t DoVadUviCancelAfterJam(void) {
  WriteLog("=== DoVadUviCancelAfterJam() is Called\n");
  SetEvUnderGate(EV_SCAN_CANCEL_AFTER_JAM);
  return 1;
}

int32_t DoVadUviLogon(void) {
  WriteLog("DoVadUviLogon() is called\n");
  std::lock_guard<std::mutex> lock(Gate().mutex);
  return Session().Device.load(std::memory_order_acquire) != nullptr ? 0 : -1;
}

}  // extern "C"
