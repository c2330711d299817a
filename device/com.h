// The device object: the library's only link to the scanner. It finds and
// opens the scanner through the installed still-image driver, sets the
// driver's time-outs, moves bytes on the pipes and speaks every request of
// the vendor protocol.
//
// Threads: the scan thread runs every operation; the monitor thread sends
// CancelReq and JamCheckReq at the same time. A vendor request sets the
// device time-out and sends its I/O control under one lock of the object, so
// that no request runs under a time-out that the other thread set between the
// two. Bulk transfers take no lock (a read may wait for its whole time-out).
// Only the scan thread opens and closes handles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"

namespace dvd {

// Results of JamCheckReq and PageDataReq for the machine's jam state.
constexpr int32_t VXUSBSCAN_JAM_NONE = 200;
constexpr int32_t VXUSBSCAN_JAM = 210;
constexpr int32_t VXUSBSCAN_CANCEL_ON_MFP = 220;
constexpr int32_t VXUSBSCAN_TOP_COVER_OPEN = 230;
// Results of ReadData.
constexpr int32_t READDATA_PAGE_OK = 41;
constexpr int32_t READDATA_JOB_END = 42;
constexpr int32_t READDATA_RETRY = 43;
// The page arrived whole, but its file could not be created or written in
// full (a missing folder, a full disk): the file is deleted, and the page
// must be neither confirmed nor handed over.
constexpr int32_t READDATA_FILE_ERROR = 44;

// Modes of ReadBulkIn: the pause before every try.
constexpr int READ_MODE_DRAIN = 0;  // none
constexpr int READ_MODE_REPLY = 1;  // 1500 ms
constexpr int READ_MODE_PAGE = 2;   // 1 ms

// Sizes of the vendor request's reply and of the page data blocks.
constexpr uint32_t VENDOR_REPLY_SIZE = 255;
constexpr uint32_t PAGE_BLOCK_SIZE = 4096;

class CDoVadUviCom {
 public:
  // Takes the driver installed at this moment (DoVadUviSetDriver) for the
  // object's whole life: the table is copied, its context is kept.
  CDoVadUviCom();
  virtual ~CDoVadUviCom();
  CDoVadUviCom(const CDoVadUviCom&) = delete;
  CDoVadUviCom& operator=(const CDoVadUviCom&) = delete;

  // Connection (Part of the device link).
  int32_t InitVxUscScn();
  int32_t OpenByInterface();
  void GetPipeConfiguration(const char* devicePath, uint32_t timeoutMs);
  int32_t CloseDevice();
  void SetTimeouts(uint32_t timeoutMs);
  int32_t ReadBulkIn(DvdHandle pipe, void* buffer, uint32_t length, uint32_t* count, int mode);
  int32_t WriteBulkOut(DvdHandle pipe, const void* buffer, uint32_t length, uint32_t* written);
  int32_t ConnectReq(uint32_t timeoutMs);
  int32_t LogonUserReq(const char* userId, const char* password, const char* code,
                       uint32_t timeoutMs);
  int32_t MachineInfoReq(uint32_t timeoutMs);
  int32_t MachineInfoAck(uint32_t timeoutMs);
  int32_t DisconnectReq(uint32_t timeoutMs);

  // Job control.
  int32_t ScanReq(uint32_t timeoutMs);
  int32_t ScanReqAck(uint32_t timeoutMs);
  int32_t PageDataReq(uint32_t timeoutMs);
  int32_t PageDataRetryReq(uint32_t timeoutMs);
  int32_t PageDataOK(uint32_t timeoutMs);
  int32_t JobEndReq(uint32_t timeoutMs);
  int32_t CancelReq(uint32_t timeoutMs);
  int32_t JamCheckReq(uint32_t timeoutMs);

  // Page reception.
  int32_t ReadData(uint32_t* fileId, const char* folderName, uint32_t timeoutMs);

  // An event whose signal cuts the waiting of bulk-in reads short: a read
  // that delivered nothing is not tried again, and the drain after a
  // rejected frame ends after its current read. The scan thread gives it
  // its disconnect event; nullptr (the default) waits as usual.
  void SetStopEvent(void* event) { m_hStopEvent = event; }

  // The two records under the object's record lock, for callers on other
  // threads than the scan thread (the exports): MachineInfoAck writes the
  // machine information while a caller may copy it, and ScanReq and ReadData
  // read the settings.
  void CopyMachineInfo(MachineInfo* out) const;
  void StoreScanSettings(const ScanSettings* settings);
  ScanSettings LoadScanSettings() const;

  // Hex dump of every transfer through DebugTrace (the password bytes of the
  // logon message masked). Off unless the environment variable
  // DOVADUVI_HEXDUMP is "1" when the object is made, or turned on here.
  void SetHexDump(bool on) { m_bHexDump.store(on, std::memory_order_relaxed); }

  DvdHandle hDevice;
  DvdHandle hBulkIn = nullptr;
  DvdHandle hBulkOut = nullptr;
  MachineInfo m_MachineInfo;
  ScanSettings m_ScanSettings;
  // Written by whichever thread failed last.
  std::atomic<uint32_t> dwLastError{0};

 private:
  // One vendor request: clear the reply buffer (VENDOR_REPLY_SIZE bytes),
  // set the time-out and send IOCTL_SEND_USB_REQUEST on hDevice. Return
  // true with the count of bytes returned, or false after recording and
  // tracing the error.
  bool VendorRequest(uint8_t request, uint32_t timeoutMs, uint8_t* reply, uint32_t* returned);
  // A control request of the job: the trace of its name, the vendor
  // request and the trace of the reply, with or without the count.
  bool ControlRequest(const char* name, uint8_t request, uint32_t timeoutMs, bool withCount,
                      uint8_t* reply);
  // The I/O control of a vendor request, and the last error taken right
  // after it. Runs with m_requestLock held.
  bool SendUsbRequest(const DvdIoBlockEx& block, uint8_t* reply, uint32_t* returned,
                      uint32_t* error);
  // IOCTL_SET_TIMEOUT with the whole seconds of timeoutMs. Runs with
  // m_requestLock held.
  void SendTimeouts(uint32_t timeoutMs);
  // Record the driver's last error in dwLastError and return it.
  uint32_t RecordLastError();
  // The write of WriteBulkOut; the dump shows the bytes [maskFrom, maskTo)
  // as asterisks.
  int32_t WriteBulk(DvdHandle pipe, const void* buffer, uint32_t length, uint32_t* written,
                    uint32_t maskFrom, uint32_t maskTo);
  void Dump(const char* what, DvdHandle handle, const void* data, uint32_t size,
            uint32_t maskFrom = 0, uint32_t maskTo = 0) const;
  bool HoldsDevice() const;
  // Close the pipe handles that this object opened and set both to no pipe.
  void ReleasePipes();
  // Put a pipe handle in place of the one in slot, closing an earlier pipe
  // that this object opened.
  void SetPipe(DvdHandle* slot, bool* owned, DvdHandle pipe, bool opened);
  void ReadDrain(uint8_t* block, uint32_t* count);
  bool StopRequested() const;

  DvdDriver m_driver;
  // Serialises "set time-out + I/O control" of the vendor requests, and
  // "set time-out + read" of the drain.
  std::mutex m_requestLock;
  // Vendor requests waiting for m_requestLock: the drain lets them go
  // first between its reads.
  std::atomic<int> m_requestsWaiting{0};
  // When the last bulk-in read returned (plat::PauseClock).
  std::atomic<int64_t> m_lastReadEnd{0};
  // Guards m_MachineInfo and m_ScanSettings against the exports' copies.
  mutable std::mutex m_recordLock;
  bool m_bOwnBulkIn = false;
  bool m_bOwnBulkOut = false;
  std::atomic<bool> m_bHexDump{false};
  // Set and tested by the scan thread only.
  void* m_hStopEvent = nullptr;
};

}  // namespace dvd
