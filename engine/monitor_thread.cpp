// The monitor thread DoVadUviSubThread. It never blocks on an event: every
// 500 ms it tests a fixed list of events and acts on each that is set. It
// ends on a disconnect, turns a cancel into CancelReq, checks the jam state
// every third cycle while the scan thread allows it, and hands finished
// pages to the caller one per request.
#include <cstdint>
#include <mutex>

#include "api/session.h"
#include "device/com.h"
#include "diag/trace.h"
#include "dovaduvi/dovaduvi.h"
#include "engine/threads.h"
#include "pagefile/scan_file.h"
#include "platform/platform.h"

namespace dvd {
namespace {

constexpr uint32_t kCycleMs = 500;
constexpr uint32_t kCancelTimeout = 20000;
constexpr uint32_t kJamCheckTimeout = 30000;

class MonitorThread {
 public:
  explicit MonitorThread(ScanSession& session) : s_(session) {}

  uint32_t Run() {
    WriteLog("DoVadUviSubThread  :  DoVadUviSubThread is started\n");
    cycle_ = 0;
    for (;;) {
      // 1, 2. The cycles count 1, 2, 3, 1, 2, 3, ...
      plat::Sleep(kCycleMs);
      cycle_ = cycle_ >= 3 ? 1 : cycle_ + 1;
      // 3.
      if (TestEv(EV_SCAN_DISCONNECT)) {
        WriteLog("DoVadUviSubThread  :  ScanDisconnectEvent is signaled\n");
        return kMonitorThreadExitCode;
      }
      CDoVadUviCom* dev = s_.Device.load(std::memory_order_acquire);
      // 4. A failed cancel request is not repeated.
      if (TestEv(EV_SCAN_CANCEL)) Cancel(dev);
      // 5.
      if (cycle_ == 2 && TestEv(EV_JAM_CHECK)) JamCheck(dev);
      // 6.
      if (!TestEv(EV_SCAN_NEXT_PAGE_REQ)) continue;
      WriteLog("DoVadUviSubThread  :  ScanNextPageReqEvent is signaled.\n");
      HandOver();
    }
  }

 private:
  bool Previewing() const { return s_.Preview.load(std::memory_order_relaxed) != 0; }

  // A cancel goes to the scanner for the job it was asked for, once the
  // scanner holds that job's scan request; one whose job has ended is
  // dropped, so that it never reaches a later job.
  void Cancel(CDoVadUviCom* dev) {
    JobBook& jobs = s_.Jobs;
    uint32_t job = 0;
    {
      std::lock_guard<std::mutex> lock(jobs.mutex);
      // Jobs are numbered in the order of their starts; starts taken up
      // together are one job, numbered by the last of them.
      job = jobs.cancelFor;
      if (job <= jobs.ended) {
        WriteLog("DoVadUviSubThread  :  ScanCancelEvent is dropped: its job has ended\n");
        jobs.cancelFor = 0;
        ResetEv(EV_SCAN_CANCEL);
        return;
      }
      // The job has not reached the scanner yet: the cancel waits for it.
      if (jobs.onScanner < job) return;
    }
    WriteLog("DoVadUviSubThread  :  ScanCancelEvent is signaled\n");
    dev->CancelReq(kCancelTimeout);
    {
      // A cancel asked for a later job meanwhile stays pending.
      std::lock_guard<std::mutex> lock(jobs.mutex);
      if (jobs.cancelFor == job) {
        jobs.cancelFor = 0;
        ResetEv(EV_SCAN_CANCEL);
      }
    }
    WriteLog("DoVadUviSubThread  :  CancelReq() send\n");
  }

  void JamCheck(CDoVadUviCom* dev) {
    WriteLog("DoVadUviSubThread  :  JamCheckEvent is signaled\n");
    switch (dev->JamCheckReq(kJamCheckTimeout)) {
      case VXUSBSCAN_JAM_NONE:
        WriteLog("DoVadUviSubThread  :  VXUSBSCAN_JAM_NONE\n");
        ResetEv(EV_JAM);
        break;
      case VXUSBSCAN_JAM:
        WriteLog("DoVadUviSubThread  :  VXUSBSCAN_JAM\n");
        SetEv(EV_JAM);
        SendUSBScanStatus(SCN_STATUS_JAM);
        break;
      case VXUSBSCAN_TOP_COVER_OPEN:
        WriteLog("DoVadUviSubThread  :  VXUSBSCAN_TOP_COVER_OPEN\n");
        SetEv(EV_JAM);
        SendUSBScanStatus(SCN_STATUS_COVER_OPEN);
        break;
      case VXUSBSCAN_CANCEL_ON_MFP:
        WriteLog("DoVadUviSubThread  :  VXUSBSCAN_CANCEL_ON_MFP\n");
        SendUSBScanStatus(SCN_STATUS_CANCELED);
        // With no job under way, the caller learns that no page comes.
        if (!TestEv(EV_SCAN_START)) SendUSBScanFileId(0, 1);
        break;
      default:  // -1 or anything else: nothing
        break;
    }
  }

  // Steps 7 to 11. The queue's lock is held from the look at the queue to the
  // removal, so the id handed over is the id removed.
  void HandOver() {
    std::lock_guard<std::mutex> lock(s_.PageIds.mutex);
    std::deque<uint32_t>& ids = s_.PageIds.ids;
    // 7. The end of the pages.
    if (ids.empty() && TestEv(EV_END_PAGE)) {
      WriteLog("DoVadUviSubThread  :  This page is last page (size = 0 && EndPage)\n");
      ResetEv(EV_SCAN_NEXT_PAGE_REQ);
      if (Previewing()) {
        SendUSBScanPreviewFileId(0);
      } else {
        SendUSBScanFileId(0, 1);
      }
      SetEv(EV_FOR_DS);
      ResetEv(EV_END_PAGE);
    }
    // 8. With the job still going on, the request stays pending.
    if (ids.empty()) return;
    // 9.
    WriteLog("DoVadUviSubThread  :  Scanfile is Created\n");
    const uint32_t id = ids.front();
    // 10.
    if (Previewing()) {
      WriteLog("DoVadUviSubThread  :  This is Preview Request\n");
      if (TestEv(EV_FIRST_PAGE)) {
        WriteLog("DoVadUviSubThread  :  This page is first page\n");
        WriteLog("DoVadUviSubThread  :  FileID = [%ld]", id);
        ResetEv(EV_SCAN_NEXT_PAGE_REQ);
        SendUSBScanPreviewFileId(id);
        ResetEv(EV_FIRST_PAGE);
      } else {
        // Only a preview's first page is handed over.
        WriteLog("DoVadUviSubThread  :  This page will delete.\n");
        DeletePageFile(id);
        ResetEv(EV_SCAN_NEXT_PAGE_REQ);
      }
    } else {
      WriteLog("DoVadUviSubThread  :  This is Scan Request\n");
      WriteLog("DoVadUviSubThread  :  This page isn't last page(2)\n");
      WriteLog("DoVadUviSubThread  :  FileID = [%ld]", id);
      ResetEv(EV_SCAN_NEXT_PAGE_REQ);
      WriteLog("DoVadUviSubThread DoVadUviSubThread \n");
      SendUSBScanFileId(id, 0);
      SetEv(EV_FOR_DS);
    }
    // 11.
    WriteLog("DoVadUviSubThread  :  Remain page is [%d]", static_cast<int32_t>(ids.size()));
    ids.pop_front();
    WriteLog("DoVadUviSubThread  :  First PageID Erase. Remain[%d]",
             static_cast<int32_t>(ids.size()));
    // A preview's later pages and its end are asked for by the scan thread
    // itself, one request each. Requests that met in one cycle are one event,
    // so while a preview still has a page to delete or its end to tell, the
    // request stays pending; otherwise the end of the pages could be lost.
    if (Previewing() && (!ids.empty() || TestEv(EV_END_PAGE))) SetEv(EV_SCAN_NEXT_PAGE_REQ);
  }

  // The outcome of the deletion is not looked at.
  void DeletePageFile(uint32_t id) {
    char name[plat::kMaxPath] = {};
    if (PageFileName(s_.FolderName, id, name, sizeof name)) plat::DeleteFile(name);
  }

  ScanSession& s_;
  int cycle_ = 0;
};

}  // namespace

uint32_t DoVadUviSubThread(void* session) {
  MonitorThread thread(*static_cast<ScanSession*>(session));
  return thread.Run();
}

}  // namespace dvd
