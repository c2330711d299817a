// The scan thread DoVadUviThread: one loop over the states below, from the
// connection through the idle state and the scan jobs to the teardown.
//
// Every state is one case of the switch in Run(); each state's function is
// its step list and returns the state that follows. A disconnect test is a
// zero time-out test of ScanDisconnectEvent that leads to TEARDOWN at once;
// it comes after every step, before the step's result is looked at.
#include <cstdint>
#include <mutex>

#include "api/session.h"
#include "device/com.h"
#include "diag/trace.h"
#include "dovaduvi/dovaduvi.h"
#include "engine/threads.h"
#include "platform/platform.h"

namespace dvd {
namespace {

enum class State {
  TOP_OF_LOOP,  // the five event resets of each connection attempt and ABORTING pass
  CONNECTING,
  READY,
  STARTING,
  ABORTING,
  GONE,  // the scanner was unplugged: wait for the disconnect
  TEARDOWN,
  SCAN_REQUEST,
  SCAN_ACK,
  PAGE_START,
  JAM_TEST,
  JAM_WAIT,
  JAM_DECISION,
  POLL_START,
  POLLING,
  READING,
  RETRYING,
  PAGE_DONE,
  JOB_END,
};

// Time-outs of the requests, in milliseconds.
constexpr uint32_t kRequestTimeout = 10000;
constexpr uint32_t kReadDataTimeout = 30000;
constexpr uint32_t kJobEndTimeout = 30000;

class ScanThread {
 public:
  explicit ScanThread(ScanSession& session) : s_(session) {}

  uint32_t Run() {
    Start();
    State state = State::TOP_OF_LOOP;
    for (;;) {
      switch (state) {
        case State::TOP_OF_LOOP:
          state = TopOfLoop();
          break;
        case State::CONNECTING:
          state = Connecting();
          break;
        case State::READY:
          state = Ready();
          break;
        case State::STARTING:
          state = Starting();
          break;
        case State::ABORTING:
          state = Aborting();
          break;
        case State::GONE:
          state = Gone();
          break;
        case State::TEARDOWN:
          return Teardown();
        case State::SCAN_REQUEST:
          state = ScanRequest();
          break;
        case State::SCAN_ACK:
          state = ScanAck();
          break;
        case State::PAGE_START:
          state = PageStart();
          break;
        case State::JAM_TEST:
          state = JamTest();
          break;
        case State::JAM_WAIT:
          state = JamWait();
          break;
        case State::JAM_DECISION:
          state = JamDecision();
          break;
        case State::POLL_START:
          state = PollStart();
          break;
        case State::POLLING:
          state = Polling();
          break;
        case State::READING:
          state = Reading();
          break;
        case State::RETRYING:
          state = Retrying();
          break;
        case State::PAGE_DONE:
          state = PageDone();
          break;
        case State::JOB_END:
          state = JobEnd();
          break;
      }
    }
  }

 private:
  // ------------------------------------------------------------ helpers

  bool Disconnecting() const {
    return plat::WaitForSingleObject(disconnectEvent_, 0) == plat::kWaitObject0;
  }

  int32_t PageCount() const { return s_.PageCount.load(std::memory_order_relaxed); }
  void SetPageCount(int32_t n) { s_.PageCount.store(n, std::memory_order_relaxed); }

  // Post status 13 and leave the job through the top of the loop.
  State Abort() {
    EndJob();
    if (ScannerGone()) goneTold_ = true;
    SendUSBScanStatus(SCN_STATUS_ERROR);
    return State::TOP_OF_LOOP;
  }

  // The scanner is no longer there: every call on its handles fails with
  // DVD_ERROR_DEVICE_NOT_CONNECTED, and no handle opened before comes back.
  // Nothing is tried again then; the job is abandoned at once.
  bool ScannerGone() const {
    return dev_->dwLastError.load(std::memory_order_relaxed) == DVD_ERROR_DEVICE_NOT_CONNECTED;
  }

  // The job's end is decided: a cancel asked for from now on has no job to
  // belong to, unless a start asks for one.
  void EndJob() {
    std::lock_guard<std::mutex> lock(s_.Jobs.mutex);
    s_.Jobs.ended = s_.Jobs.taken;
    s_.Jobs.onScanner = 0;
  }

  // The job gives up ScanStartEvent. A start that the caller made since the
  // job was taken up keeps it set: its job follows at the next READY pass.
  void ReleaseStart() {
    std::lock_guard<std::mutex> lock(s_.Jobs.mutex);
    ResetEv(EV_SCAN_START);
    if (connected_ && s_.Jobs.StartPending()) {
      WriteLog("DoVadUviThread  :  ScanStartEvent is kept for the start made meanwhile\n");
      SetEv(EV_SCAN_START);
    } else if (!connected_) {
      // Before the connection a start is cancelled by the resets of the
      // next attempt; nothing of it is kept for a cancel to find.
      s_.Jobs.taken = s_.Jobs.ended = s_.Jobs.asked;
    }
  }

  // Drop the queued ids, oldest first; their page files stay on disk.
  void ErasePageIds() {
    std::lock_guard<std::mutex> lock(s_.PageIds.mutex);
    while (!s_.PageIds.ids.empty()) {
      WriteLog("=== ScanPageID [%ld] erase", s_.PageIds.ids.front());
      s_.PageIds.ids.pop_front();
    }
  }

  // ------------------------------------------------------------ connection and idle

  // Thread start.
  void Start() {
    // 1.
    WriteLog("DoVadUviThread  :  DoVadUviThread is started\n");
    // 2.
    dev_ = ConstructDevice(s_);
    // 3.
    startEvent_ = Event(EV_SCAN_START);
    disconnectEvent_ = Event(EV_SCAN_DISCONNECT);
    // A disconnect ends the transfers of both threads (the device object).
    dev_->SetStopEvent(disconnectEvent_);
    retryCounter_ = 0;
    // 4.
    SendUSBScanStatus(SCN_STATUS_CONNECTING);
  }

  State TopOfLoop() {
    ReleaseStart();
    ResetEv(EV_JAM_CHECK);
    ResetEv(EV_SCAN_START_AFTER_JAM);
    ResetEv(EV_SCAN_CANCEL_AFTER_JAM);
    ResetEv(EV_SCAN_NEXT_PAGE_REQ);
    // Once READY has been reached there is no second handshake.
    return connected_ ? State::ABORTING : State::CONNECTING;
  }

  // One connection attempt.
  State Connecting() {
    // 1.
    int32_t r = dev_->InitVxUscScn();
    WriteLog("DoVadUviThread  :  InitVxUscScn retrens [%d]", r);
    // 2.
    if (Disconnecting()) return State::TEARDOWN;
    // 3.
    if (r == -1) {
      SendUSBScanStatus(SCN_STATUS_CONNECT_FAILED);
      plat::Sleep(3000);
      return State::TOP_OF_LOOP;
    }
    // 4.
    SendUSBScanStatus(SCN_STATUS_CONNECTING);
    // 5.
    r = dev_->ConnectReq(kRequestTimeout);
    WriteLog("DoVadUviThread  :  ConnectReq is send [%d]", r);
    if (Disconnecting()) return State::TEARDOWN;
    if (r == -1) return ConnectFailed();
    // 6.
    r = dev_->LogonUserReq(s_.UserId, s_.Password, s_.Code, kRequestTimeout);
    WriteLog("DoVadUviThread  :  LogonUserReq is send [%d]", r);
    if (Disconnecting()) return State::TEARDOWN;
    if (r == -1) return ConnectFailed();
    // 7.
    r = dev_->MachineInfoReq(kRequestTimeout);
    WriteLog("DoVadUviThread  :  MachineInfoReq is send [%d]", r);
    if (Disconnecting()) return State::TEARDOWN;
    if (r == -1) return ConnectFailed();
    // 8.
    r = dev_->MachineInfoAck(kRequestTimeout);
    WriteLog("DoVadUviThread  :  MachineInfoAck is received [%d]", r);
    if (Disconnecting()) return State::TEARDOWN;
    if (r == -1) return ConnectFailed();
    // 9. Handshake complete: the monitor thread, once per connection.
    ResetEv(EV_SCAN_CANCEL);
    if (s_.MonitorThreadHandle == nullptr) {
      s_.MonitorThreadHandle = plat::CreateThread(DoVadUviSubThread, &s_, &s_.MonitorThreadId);
      WriteLog("DoVadUviThread  :  DoVadUviThread is created\n");
      WriteLog("DoVadUviThread  :  Thread Handle = 0x%x, Thread ID = 0x%x", s_.MonitorThreadHandle,
               s_.MonitorThreadId);
    }
    SetEv(EV_CONNECT);
    connected_ = true;
    return State::READY;
  }

  // 10.
  State ConnectFailed() {
    SendUSBScanStatus(SCN_STATUS_CONNECT_FAILED);
    plat::Sleep(500);
    return State::TOP_OF_LOOP;
  }

  // One pass of the idle loop.
  State Ready() {
    if (ScannerGone()) return State::GONE;
    // 1. ResetJobState.
    SetPageCount(0);
    s_.AfterJam = 0;
    // 2.
    SetEv(EV_JAM_CHECK);
    // 3.
    if (IsDiskSpaceLow()) {
      WriteLog("DoVadUviThread  :  !!!!! Disk Free Space is less than 500MB !!!!!\n");
      SendUSBScanStatus(SCN_STATUS_DISK_LOW);
    } else {
      SendUSBScanStatus(SCN_STATUS_READY);
    }
    // 4.
    WriteLog("DoVadUviThread  :  Wait for ScanStartEvent and ScanDisconnectEvent\n");
    // 5.
    return WaitForStartOrDisconnect(State::READY);
  }

  // 500 ms for a start or a disconnect; `otherwise` when neither comes. The
  // start wins when both are set: it is the first of the pair.
  State WaitForStartOrDisconnect(State otherwise) {
    const plat::Handle pair[2] = {startEvent_, disconnectEvent_};
    switch (plat::WaitForMultipleObjects(2, pair, 500)) {
      case plat::kWaitObject0:
        return State::STARTING;
      case plat::kWaitObject0 + 1:
        return State::TEARDOWN;
      default:
        return otherwise;
    }
  }

  State Starting() {
    // 1, 2.
    SendUSBScanStatus(SCN_STATUS_STARTED);
    WriteLog("DoVadUviThread  :  ScanStartEvent is signaled\n");
    // Every start made so far is this job: its settings and preview flag.
    {
      std::lock_guard<std::mutex> lock(s_.Jobs.mutex);
      s_.Jobs.taken = s_.Jobs.asked;
      s_.Jobs.onScanner = 0;
      dev_->StoreScanSettings(&s_.Jobs.settings);
      s_.Preview.store(s_.Jobs.preview, std::memory_order_relaxed);
    }
    // 3.
    SetPageCount(0);
    ResetEv(EV_END_PAGE);
    // 4.
    ErasePageIds();
    // 5.
    ResetEv(EV_JAM_CHECK);
    TraceNextFreeSpaceFailure();
    // 6. ScanStartEvent stays set for the whole job.
    return State::SCAN_REQUEST;
  }

  // After a failed job, or one cancelled at job end (the top of the loop has
  // made its five resets).
  State Aborting() {
    ErasePageIds();
    SendUSBScanFileId(0, 1);
    return State::READY;
  }

  // The scanner was unplugged. The caller has heard it once, with the
  // status of a failed job (13); the idle statuses stop, as nothing is ready
  // any more. A start still runs its job, which fails at once; a disconnect
  // ends the connection without waiting for the scanner.
  State Gone() {
    if (!goneTold_) {
      WriteLog("DoVadUviThread  :  The scanner is gone\n");
      goneTold_ = true;
      SendUSBScanStatus(SCN_STATUS_ERROR);
    }
    SetPageCount(0);
    s_.AfterJam = 0;
    return WaitForStartOrDisconnect(State::GONE);
  }

  uint32_t Teardown() {
    // 1.
    EndJob();
    ResetEv(EV_SCAN_START);
    // 2. Also when the connection was never completed.
    const int32_t r = dev_->DisconnectReq(kRequestTimeout);
    WriteLog("DoVadUviThread  :  DisconnectReq is send [%d]", r);
    // 3.
    WriteLog("DoVadUviThread  :  ScanDisconnectEvent is signaled\n");
    WriteLog("DoVadUviThread  :  Wait for ScanSubThread\n");
    // 4. The monitor thread ends by itself on ScanDisconnectEvent.
    if (s_.MonitorThreadHandle != nullptr) {
      plat::WaitForSingleObject(s_.MonitorThreadHandle, plat::kInfinite);
    }
    WriteLog("DoVadUviThread  :  ScanSubThread is finished\n");
    if (s_.MonitorThreadHandle != nullptr) {
      plat::CloseHandle(s_.MonitorThreadHandle);
      s_.MonitorThreadHandle = nullptr;
    }
    // 5.
    const int32_t closed = dev_->CloseDevice();
    WriteLog("DoVadUviThread  :  Close Device Handle [%d]", closed);
    // 6.
    ResetEv(EV_SCAN_DISCONNECT);
    // 7.
    WriteLog("DoVadUviThread  :  ScanThread will be finished after this message.\n");
    // 8. The device object and the queued ids stay in the session.
    return kScanThreadExitCode;
  }

  // ------------------------------------------------------------ the job

  State ScanRequest() {
    // 1, 2, 3.
    const int32_t r = dev_->ScanReq(kRequestTimeout);
    SendUSBScanStatus(SCN_STATUS_SCANNING);
    WriteLog("DoVadUviThread  :  ScanReq is send [%d]", r);
    // 4.
    if (Disconnecting()) return State::TEARDOWN;
    // 5.
    if (r == -1) {
      plat::Sleep(300);
      return Abort();
    }
    // The scanner holds the job: a cancel can reach it from now on.
    {
      std::lock_guard<std::mutex> lock(s_.Jobs.mutex);
      s_.Jobs.onScanner = s_.Jobs.taken;
    }
    return State::SCAN_ACK;
  }

  State ScanAck() {
    // 1.
    const int32_t r = dev_->ScanReqAck(kRequestTimeout);
    WriteLog("DoVadUviThread  :  ScanReqAck is recieved [%d]", r);
    // 2.
    if (Disconnecting()) return State::TEARDOWN;
    // 3. After a jam at job end the request is repeated until acknowledged.
    if (r == -1) {
      plat::Sleep(300);
      return s_.AfterJam == 0 || ScannerGone() ? Abort() : State::SCAN_REQUEST;
    }
    // 4.
    if (r == -21) {
      EndJob();
      SendUSBScanStatus(SCN_STATUS_SCAN_REFUSED);
      ReleaseStart();
      return State::READY;
    }
    // 5. 0, 22 or 23.
    s_.AfterJam = 0;
    s_.DpScan.store(r == 22 ? 0 : 1, std::memory_order_relaxed);
    return State::PAGE_START;
  }

  State PageStart() {
    // 1.
    WriteLog("DoVadUviThread  :  == Page[%d] ==", PageCount());
    // 2. The monitor thread sends the cancel; the machine's answers end the job.
    if (IsDiskSpaceLow()) {
      WriteLog("DoVadUviThread  :  !!!!! Disk Free Space is less than 500MB !!!!!\n");
      AskCancel(s_);
      SendUSBScanStatus(SCN_STATUS_DISK_LOW);
    }
    // 3.
    return State::JAM_TEST;
  }

  State JamTest() {
    // 1.
    if (!WaitEv(EV_JAM, 200)) return State::POLL_START;
    // 2.
    WriteLog("DoVadUviThread  :  Wait for JAM Clear\n");
    // Only the monitor thread's jam check ends JAM_WAIT: let it check, also
    // for a jam that it found itself while the thread was idle (or while a
    // page was polled), when JamCheckEvent has been reset since.
    SetEv(EV_JAM_CHECK);
    return State::JAM_WAIT;
  }

  // One pass; the monitor thread's jam check resets JamEvent.
  State JamWait() {
    // 1.
    const bool stillJammed = WaitEv(EV_JAM, 200);
    if (stillJammed) {
      jamSeen_ = true;
      plat::Sleep(500);
    }
    // 2.
    if (Disconnecting()) return State::TEARDOWN;
    // The monitor thread's jam check found the scanner gone.
    if (ScannerGone()) return Abort();
    // 3.
    if (stillJammed) return State::JAM_WAIT;
    // 4.
    WriteLog("DoVadUviThread  :  JAM OK\n");
    SendUSBScanStatus(SCN_STATUS_READY);
    WriteLog("DoVadUviThread  :  Wait for ScanStart(JAM) or ScanCancel(JAM)\n");
    return State::JAM_DECISION;
  }

  // One pass, waiting for the caller's decision after a jam.
  State JamDecision() {
    // 1.
    const bool start = WaitEv(EV_SCAN_START_AFTER_JAM, 500);
    // 2. The cancel wins; the start event stays set for the next decision.
    if (TestEv(EV_SCAN_CANCEL_AFTER_JAM)) {
      ResetEv(EV_SCAN_CANCEL_AFTER_JAM);
      WriteLog("DoVadUviThread  :  ScanCancel(JAM)\n");
      plat::Sleep(1000);
      return State::POLLING;
    }
    // 3.
    if (WaitEv(EV_JAM, 200)) {
      WriteLog(
          "JAM was already cleared from the MFP panel, but an error occured again from the MFP");
      return State::JAM_TEST;
    }
    // 4.
    if (Disconnecting()) return State::TEARDOWN;
    if (ScannerGone()) return Abort();
    // 5.
    if (!start) return State::JAM_DECISION;
    // 6.
    ResetEv(EV_SCAN_START_AFTER_JAM);
    WriteLog("DoVadUviThread  :  ScanStart(JAM)\n");
    return State::POLL_START;
  }

  State PollStart() {
    // 1.
    ResetEv(EV_JAM_CHECK);
    SendUSBScanStatus(SCN_STATUS_SCANNING);
    ResetEv(EV_JAM_CHECK);
    // 2.
    pollCounter_ = 0;
    pollLimit_ = jamSeen_ ? PageCount() * 4 + 30 : 30;
    // 3.
    return State::POLLING;
  }

  // One poll.
  State Polling() {
    // 1.
    const int32_t r = dev_->PageDataReq(kRequestTimeout);
    WriteLog("DoVadUviThread  :  PageDataReq is send [%d] Page[%d] [%d/%d]", r, PageCount(),
             pollCounter_, pollLimit_);
    // 2.
    switch (r) {
      case VXUSBSCAN_JAM_NONE:
        WriteLog("DoVadUviThread  :  VXUSBSCAN_JAM_NONE\n");
        ResetEv(EV_JAM);
        break;
      case VXUSBSCAN_JAM:
        WriteLog("DoVadUviThread  :  VXUSBSCAN_JAM\n");
        SetEv(EV_JAM);
        SetEv(EV_JAM_CHECK);
        SendUSBScanStatus(SCN_STATUS_JAM);
        return State::JAM_TEST;
      case VXUSBSCAN_TOP_COVER_OPEN:
        WriteLog("DoVadUviThread  :  VXUSBSCAN_TOP_COVER_OPEN\n");
        SetEv(EV_JAM);
        SetEv(EV_JAM_CHECK);
        SendUSBScanStatus(SCN_STATUS_COVER_OPEN);
        return State::JAM_TEST;
      case VXUSBSCAN_CANCEL_ON_MFP:
        WriteLog("DoVadUviThread  :  VXUSBSCAN_CANCEL_ON_MFP\n");
        SendUSBScanStatus(SCN_STATUS_CANCELED);
        break;
      default:  // 0 or -1
        break;
    }
    // 3.
    if (Disconnecting()) return State::TEARDOWN;
    if (r == -1 && ScannerGone()) return Abort();
    // 4. The monitor thread may have found a jam.
    if (TestEv(EV_JAM)) return State::JAM_TEST;
    // 5. At most limit + 2 polls; a page is read all the same after them.
    if (pollCounter_ <= pollLimit_) {
      ++pollCounter_;
      if (r != 0) {
        plat::Sleep(1000);
        return State::POLLING;
      }
    }
    // 6.
    if (r == -1) {
      plat::Sleep(300);
      return Abort();
    }
    // 7.
    readAttempts_ = 0;
    jamSeen_ = false;
    return State::READING;
  }

  // One read attempt.
  State Reading() {
    // 1, 2.
    if (Disconnecting()) return State::TEARDOWN;
    if (TestEv(EV_JAM)) return State::JAM_TEST;
    // 3.
    const int32_t r = dev_->ReadData(&fileId_, s_.FolderName, kReadDataTimeout);
    WriteLog("DoVadUviThread  :  ReadData [%d] Page[%d] (%d/%d)", r, PageCount(), readAttempts_, 2);
    // Nothing that follows a read is worth waiting for once the caller
    // disconnects: no further read, confirmation or retry request.
    if (Disconnecting()) return State::TEARDOWN;
    // 4.
    if (r == READDATA_RETRY) return State::RETRYING;
    if (r == -1 && ScannerGone()) return Abort();
    // 5.
    if (r == -1 && readAttempts_ < 3) {
      ++readAttempts_;
      return State::READING;
    }
    // 6.
    if (r == READDATA_PAGE_OK) {
      // The page counts as received whatever PageDataOK gives.
      for (int call = 0; call < 4; ++call) {
        const int32_t ok = dev_->PageDataOK(kRequestTimeout);
        WriteLog("DoVadUviThread  :  PageDataOK [%d] page [%d]", ok, PageCount());
        if (ok != -1) break;
        if (Disconnecting()) return State::TEARDOWN;
        if (ScannerGone()) break;
      }
      retryCounter_ = 0;
      jobEnded_ = false;
      return State::PAGE_DONE;
    }
    if (r == READDATA_JOB_END) {
      jobEnded_ = true;
      return State::PAGE_DONE;
    }
    // The fourth failure, or a page without its file (READDATA_FILE_ERROR):
    // such a page is not confirmed, and reading again would only wait for a
    // page already sent.
    plat::Sleep(300);
    return Abort();
  }

  // After a rejected frame: the page is asked for again.
  State Retrying() {
    // 1.
    ++retryCounter_;
    // 2. Three in a row without a whole page cancel the job.
    if (retryCounter_ >= 3) {
      CancelFromLibrary();
      SendUSBScanStatus(SCN_STATUS_RETRY_LIMIT);
      SendUSBScanStatus(SCN_STATUS_CANCELED);
      WriteLog("DoVadUviThread  :     CancelReq send (PageDataRetry [%d])", retryCounter_);
    }
    // 3.
    for (int call = 0; call < 4; ++call) {
      const int32_t r = dev_->PageDataRetryReq(kRequestTimeout);
      WriteLog("DoVadUviThread  :  *****   PageDataRetry [%d] page [%d] retry [%d]   *****", r,
               PageCount(), retryCounter_);
      if (r != -1) break;
      if (Disconnecting()) return State::TEARDOWN;
      if (ScannerGone()) return Abort();
    }
    // 4. The poll counter and limit keep their values.
    return State::POLLING;
  }

  State PageDone() {
    // 1. Also for the job end: after n pages PageCount becomes n + 1.
    SetPageCount(PageCount() + 1);
    // 2.
    if (PageCount() == 1) {
      SetEv(EV_FIRST_PAGE);
      WriteLog("DoVadUviThread  :  SetEvent(g_hFirstPageEvent)\n");
    }
    // 3.
    if (jobEnded_) return State::JOB_END;
    // 4.
    size_t remain = 0;
    {
      std::lock_guard<std::mutex> lock(s_.PageIds.mutex);
      s_.PageIds.ids.push_back(fileId_);
      remain = s_.PageIds.ids.size();
    }
    WriteLog("testsetset\n");
    WriteLog("DoVadUviThread  :  Add FileID[%ld] (NextPage). Remain[%d]", fileId_,
             static_cast<int32_t>(remain));
    // 5. The first page of a job and every page of a preview go out unasked.
    if (PageCount() == 1 || s_.Preview.load(std::memory_order_relaxed) == 1) {
      SetEv(EV_SCAN_NEXT_PAGE_REQ);
    }
    // 6.
    return State::PAGE_START;
  }

  // The end of the pages (EndPageEvent) is made known only once the job has
  // really ended: answered "ended", or given up after seven failed calls. A
  // page request that the caller made meanwhile stays pending: after a jam
  // at the job end it is answered by the repeated job's pages, and after a
  // cancel ABORTING tells the caller, once, that no page follows.
  State JobEnd() {
    // 1.
    ResetEv(EV_JAM_CHECK);
    int attempts = 0;
    int32_t r = -1;
    for (;;) {
      // 3.
      r = dev_->JobEndReq(kJobEndTimeout);
      WriteLog("DoVadUviThread  :  JobEndReq is send [%d]", r);
      // 4.
      const bool noPageOrPreview =
          PageCount() == 1 || s_.Preview.load(std::memory_order_relaxed) == 1;
      if (r == 0) {
        WriteLog("DoVadUviThread  :    JOB END\n");
        EndJob();
        SendUSBScanStatus(SCN_STATUS_JOB_END);
        // 2.
        SetEv(EV_END_PAGE);
        if (noPageOrPreview) SetEv(EV_SCAN_NEXT_PAGE_REQ);
      } else if (r == -52) {
        // The job is requested anew; PageCount and PageIds stay.
        WriteLog("DoVadUviThread  :    JAM\n");
        // A job that brought no page has not told its first page yet: the
        // repeated job's first page goes out unasked, as every first page
        // does (the request stays pending until it comes).
        if (PageCount() == 1) SetEv(EV_SCAN_NEXT_PAGE_REQ);
        SendUSBScanStatus(SCN_STATUS_JAM);
        s_.AfterJam = 1;
        plat::Sleep(1000);
        return State::SCAN_REQUEST;
      } else if (r == -51) {
        WriteLog("DoVadUviThread  :    CANCEL\n");
        EndJob();
        SendUSBScanStatus(SCN_STATUS_CANCELED);
        if (noPageOrPreview) SetEv(EV_SCAN_NEXT_PAGE_REQ);
        return State::TOP_OF_LOOP;  // ABORTING, without status 13
      }
      if (Disconnecting()) return State::TEARDOWN;
      if (r == -1 && ScannerGone()) return Abort();
      // 5. Seven calls at most, 500 ms apart.
      if (attempts > 5) break;
      ++attempts;
      plat::Sleep(500);
      if (r != -1) break;
    }
    // 6. Given up: no page follows. (An ended job has told it already; the
    // monitor thread may have answered a request with it and reset the
    // event since, and a second setting would tell it once more.)
    if (r != 0) {
      EndJob();
      SetEv(EV_END_PAGE);
    }
    ReleaseStart();
    return State::READY;
  }

  ScanSession& s_;
  CDoVadUviCom* dev_ = nullptr;
  plat::Handle startEvent_ = nullptr;
  plat::Handle disconnectEvent_ = nullptr;
  bool connected_ = false;
  // The caller has heard that the scanner is gone.
  bool goneTold_ = false;

  // The job's values.
  bool jamSeen_ = false;
  int32_t pollCounter_ = 0;
  int32_t pollLimit_ = 30;
  uint32_t fileId_ = 0;
  int32_t readAttempts_ = 0;
  // Survives jobs: cleared only at thread start and by a page received whole.
  int32_t retryCounter_ = 0;
  bool jobEnded_ = false;
};

}  // namespace

uint32_t DoVadUviThread(void* session) {
  TraceNextFreeSpaceFailure();
  ScanThread thread(*static_cast<ScanSession*>(session));
  return thread.Run();
}

}  // namespace dvd
