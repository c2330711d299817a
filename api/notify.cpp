// The three notifications: each posts one window message to the caller's
// window. A lost post is not repeated.
#include "api/session.h"
#include "diag/trace.h"

namespace dvd {

namespace {

// Each parameter is a 32-bit unsigned value widened with zeros.
void Post(uint32_t message, uint32_t wParam, uint32_t lParam) {
  void* window = Session().CallerWindow.load(std::memory_order_relaxed);
  plat::PostMessage(window, message, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam));
}

int32_t DpScan() { return Session().DpScan.load(std::memory_order_relaxed); }

}  // namespace

void SendUSBScanStatus(int32_t status) {
  WriteLog("=== SendUSBScanStatus [%d] send", status);
  Post(VXSCN_SCAN_STATUS, static_cast<uint32_t>(status),
       static_cast<uint32_t>(Session().PageCount.load(std::memory_order_relaxed)));
}

void SendUSBScanFileId(uint32_t fileId, int32_t lastPage) {
  const int32_t dpScan = DpScan();
  WriteLog("SendUSBScanFileId() VXSCN_SCANFILE_NUM\n");
  WriteLog("=== SendUSBScanFileId [%ld] send. LastPage [%d], DpScan [%d]", fileId, lastPage,
           dpScan);
  Post(VXSCN_SCANFILE_NUM, fileId, static_cast<uint32_t>(lastPage + 2 * dpScan));
}

void SendUSBScanPreviewFileId(uint32_t fileId) {
  const int32_t dpScan = DpScan();
  WriteLog("=== SendUSBScanPreviewFileId [%ld] send. DpScan [%d]", fileId, dpScan);
  Post(VXSCN_PREVIEWFILE_NUM, fileId, static_cast<uint32_t>(2 * dpScan + 1));
}

}  // namespace dvd
