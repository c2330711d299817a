// The process-wide session of dovaduvi: the one ScanSession record, the
// twelve named events, and the notifications that post window messages to
// the caller.
//
// The exports (api/exports.cpp) prepare the session and the events; the scan
// thread and the monitor thread (engine/) receive the session's address as
// their only argument and meet the exports through the events and the fields
// below. Fields that one thread writes while another reads them with plain
// reads are relaxed atomics; PageIds is the one structure both threads change
// and is serialised by its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "device/com.h"
#include "dovaduvi/dovaduvi.h"
#include "platform/platform.h"

namespace dvd {

// The ids of finished page files, oldest first. The scan thread appends and
// empties it, the monitor thread takes from its front; every access holds
// `mutex`, and a hand-over holds it from reading the front id to removing it.
struct PageIdQueue {
  std::mutex mutex;
  std::deque<uint32_t> ids;
};

// Widths of the session's text copies (the caller's MachineInfo fields).
constexpr size_t kUserIdSize = sizeof(MachineInfo::UserId);
constexpr size_t kPasswordSize = sizeof(MachineInfo::Password);
constexpr size_t kCodeSize = sizeof(MachineInfo::Code);
constexpr size_t kFolderNameSize = sizeof(MachineInfo::FolderName);

// The starts and cancels of the caller, and the jobs they belong to. Jobs
// are numbered by the starts that ask for them: each DoVadUviStart raises
// `asked`; the scan thread takes up every start made so far as one job,
// numbered `asked` at that moment. Every field is guarded by `mutex`, and
// ScanStartEvent and ScanCancelEvent are set and reset under it where these
// numbers decide, so that a start or a cancel made while a job ends is never
// lost to that job's end nor carried into the job after it.
struct JobBook {
  std::mutex mutex;
  // The settings and the preview flag of the last start; the scan thread
  // takes them up when it begins the job, so that a start made while a job
  // ends leaves that job's settings alone.
  ScanSettings settings{};
  int32_t preview = 0;
  uint32_t asked = 0;      // starts made
  uint32_t taken = 0;      // the job the scan thread took up last
  uint32_t ended = 0;      // the last job whose end is decided
  uint32_t onScanner = 0;  // the job whose scan request the scanner holds; 0: none
  uint32_t cancelFor = 0;  // the job that the pending cancel belongs to; 0: none

  // A job taken up and not yet ended.
  bool Running() const { return taken != ended; }
  // A start made since the scan thread took up its last job.
  bool StartPending() const { return asked != taken; }
};

struct ScanSession {
  std::atomic<plat::Handle> ScanThreadHandle{nullptr};
  uint32_t ScanThreadId = 0;
  plat::Handle MonitorThreadHandle = nullptr;
  uint32_t MonitorThreadId = 0;
  std::atomic<int32_t> PageCount{0};
  std::atomic<void*> CallerWindow{nullptr};
  std::atomic<int32_t> Preview{0};
  int32_t AfterJam = 0;
  std::atomic<int32_t> DpScan{0};
  std::atomic<CDoVadUviCom*> Device{nullptr};
  PageIdQueue PageIds;
  char UserId[kUserIdSize] = {};
  char Password[kPasswordSize] = {};
  char Code[kCodeSize] = {};
  char FolderName[kFolderNameSize] = {};

  // ---- the library's own bookkeeping, beside the fields above

  // Which job a start and a cancel belong to (see JobBook).
  JobBook Jobs;

  // Storage of the device object. It belongs to the session, not to the scan
  // thread that constructs it, and lives until the next DoVadUviConnect or
  // the unload of the library.
  alignas(CDoVadUviCom) unsigned char DeviceStorage[sizeof(CDoVadUviCom)];
};

// The one session of the process. It is not destroyed at exit, so a thread
// that outlives the caller's last call still finds it.
ScanSession& Session();

// Construct the device object in the session's storage and publish it in
// `Device` (the scan thread's first act).
CDoVadUviCom* ConstructDevice(ScanSession& session);
// Destroy the session's device object, if there is one, and clear `Device`.
void DestroyDevice(ScanSession& session);
// Clear every field of the session to zero (step 2 of DoVadUviConnect). The
// device object must have been destroyed first.
void ClearSession(ScanSession& session);

// ---------------------------------------------------------------- events

// The twelve named events, in the order in which DoVadUviConnect creates
// them (and DoVadUviDisConnect closes them).
enum EventId : int {
  EV_CONNECT = 0,
  EV_SCAN_START,
  EV_SCAN_START_AFTER_JAM,
  EV_SCAN_CANCEL_AFTER_JAM,
  EV_SCAN_CANCEL,
  EV_SCAN_DISCONNECT,
  EV_SCAN_NEXT_PAGE_REQ,
  EV_FIRST_PAGE,
  EV_END_PAGE,
  EV_FOR_DS,
  EV_JAM_CHECK,
  EV_JAM,
  EV_COUNT
};

struct EventEntry {
  const char* name;
  bool manualReset;
};
// Name and reset mode of each event, indexed by EventId.
extern const EventEntry kEventEntrys[EV_COUNT];

// The handle of an event, or null while the events do not exist (before the
// first connect and after a disconnect).
plat::Handle Event(EventId id);
// Create the twelve events in their order. On failure close those already
// made and return false. When the events belong to another process's
// connection, open none of them, set *otherProcess (when not null) and
// return false.
bool CreateEvents(bool* otherProcess = nullptr);
// Close the twelve events in their order and forget their handles.
void CloseEvents();
// True while the events exist.
bool EventsExist();

// Shorthands on the events; each does nothing (and reports false) for an
// event that does not exist.
bool SetEv(EventId id);
bool ResetEv(EventId id);
// A test: a wait with time-out 0.
bool TestEv(EventId id);
// A wait of at most timeoutMs; true when the event was set.
bool WaitEv(EventId id, uint32_t timeoutMs);

// ---------------------------------------------------------------- notifications

// Post message 2252 (VXSCN_SCAN_STATUS): wParam the code, lParam PageCount.
void SendUSBScanStatus(int32_t status);
// Post message 2253 (VXSCN_SCANFILE_NUM): wParam the id, lParam the last-page
// flag + 2 x DpScan.
void SendUSBScanFileId(uint32_t fileId, int32_t lastPage);
// Post message 2254 (VXSCN_PREVIEWFILE_NUM): wParam the id, lParam
// 2 x DpScan + 1.
void SendUSBScanPreviewFileId(uint32_t fileId);

// ---------------------------------------------------------------- connection gate

// Serialises the exports of several caller threads where they start or end
// a connection or read the device object: DoVadUviConnect's set-up and its
// reading of the result, DoVadUviDisConnect's setting of the event and its
// closing of the thread handle and the events, and every export that reads
// the device object or sets an event. The library's threads never take it:
// a DoVadUviConnect that ends the connection left running waits for that
// connection's scan thread with the lock held.
struct ConnectionGate {
  std::mutex mutex;
  // Signalled each time one of the flags below is cleared.
  std::condition_variable changed;
  // A DoVadUviConnect waits for its scan thread's handshake; the thread
  // handle and the events are not closed under its wait.
  bool connecting = false;
  // A DoVadUviDisConnect waits for the scan thread to end.
  bool disconnecting = false;
};

// The one gate of the process; never destroyed.
ConnectionGate& Gate();

// DoVadUviCancel as the library's own threads make it: its trace line and
// ScanCancelEvent for the job under way, without the gate (the events are
// closed only after the library's threads have ended).
void CancelFromLibrary();
// Ask for the cancel of the job in progress: the running job, or with none
// running the one that a start has asked for and the scan thread has not
// taken up yet. Set ScanCancelEvent and return true; with no job in
// progress trace that the cancel is dropped and return false.
bool AskCancel(ScanSession& session);

// Wait until the scan thread has ended, once ScanDisconnectEvent is set:
// every 100 ms the device object is asked to cancel the transfer it has in
// flight (CDoVadUviCom::CancelTransfers), so that no wait of a silent
// scanner holds the thread but the teardown's DisconnectReq.
void WaitForScanThreadEnd(ScanSession& session, plat::Handle thread);

// A connection whose scan thread has not been ended by DoVadUviDisConnect.
// A scan thread that still runs is ended first, as DoVadUviDisConnect ends
// it (a wait without time-out); then its handle and events are closed.
// Return false when it cannot be ended (its events are gone).
bool EndEarlierConnection(ScanSession& session);

// Session end at the library's unload: unless a scan thread other than the
// calling one still runs on it, close what a connection without
// DoVadUviDisConnect left open and destroy the device object and the
// session. Nothing may use the session afterwards.
void ReleaseSessionAtUnload();

}  // namespace dvd
