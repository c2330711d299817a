// The device object: the library's only link to the scanner. It finds and
// opens the scanner through the installed still-image driver, sets the
// driver's time-outs, moves bytes on the pipes and speaks every request of
// the vendor protocol.
//
// Threads: the scan thread runs every operation; the monitor thread sends
// CancelReq and JamCheckReq at the same time. The driver's time-out is a
// setting of the device, so the object makes one transfer at a time: each
// transfer (one vendor request, one try of a bulk read, one bulk write, one
// other I/O control) sends IOCTL_SET_TIMEOUT with its own time-out and then
// itself, and no other transfer of either thread comes between the two or
// while it runs. The transfers take turns in the order they come; pauses
// and retries run between turns, so a request of the other thread waits for
// at most the one transfer in flight. Only the scan thread opens and closes
// handles.
//
// The end of a connection: once the stop event is set, every transfer but
// DisconnectReq's fails at once without reaching the driver, recorded as
// DVD_ERROR_OPERATION_ABORTED (995), and CancelTransfers ends the one in
// flight through the driver's cancel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"

namespace dvd {

class Capture;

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
  // IOCTL_SET_TIMEOUT alone, as a transfer of its own.
  void SetTimeouts(uint32_t timeoutMs);
  // Each try of the read and the write are transfers under timeoutMs.
  int32_t ReadBulkIn(DvdHandle pipe, void* buffer, uint32_t length, uint32_t* count, int mode,
                     uint32_t timeoutMs);
  int32_t WriteBulkOut(DvdHandle pipe, const void* buffer, uint32_t length, uint32_t* written,
                       uint32_t timeoutMs);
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

  // The event that tells that the connection ends: the scan thread gives
  // its disconnect event, before the monitor thread starts; nullptr (the
  // default) never ends. Once it is set, every transfer but DisconnectReq's
  // fails at once without the driver (dwLastError 995), a read that
  // delivered nothing is not tried again, and the drain after a rejected
  // frame ends after its current read.
  void SetStopEvent(void* event) { m_hStopEvent.store(event, std::memory_order_release); }
  // While the stop event is set: make the transfer in flight fail at once
  // through the driver's cancel, unless it is DisconnectReq's. Any thread
  // may call it, as often as it likes. Without a driver cancel (a table of
  // version 1) it does nothing, and the transfer runs to its end.
  void CancelTransfers();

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
  class TransferTurn;

  // One vendor request: clear the reply buffer (VENDOR_REPLY_SIZE bytes),
  // set the time-out and send IOCTL_SEND_USB_REQUEST on hDevice, as one
  // transfer (DisconnectReq's with `teardown`). Return true with the count
  // of bytes returned, or false after recording and tracing the error.
  bool VendorRequest(uint8_t request, uint32_t timeoutMs, uint8_t* reply, uint32_t* returned,
                     bool teardown = false);
  // A control request of the job: the trace of its name, the vendor
  // request and the trace of the reply, with or without the count.
  bool ControlRequest(const char* name, uint8_t request, uint32_t timeoutMs, bool withCount,
                      uint8_t* reply);
  // The transfer of a vendor request: IOCTL_SET_TIMEOUT, then
  // IOCTL_SEND_USB_REQUEST, in one turn; the reply buffer is not cleared.
  // False with *error the code of the failure.
  bool SendUsbRequest(const DvdIoBlockEx& block, uint8_t* reply, uint32_t timeoutMs, bool teardown,
                      uint32_t* returned, uint32_t* error);
  // IOCTL_SET_TIMEOUT, then an I/O control with no input on hDevice, as one
  // transfer. False when it failed.
  bool ReadDeviceIoctl(uint32_t code, void* out, uint32_t outSize, uint32_t* returned,
                       uint32_t timeoutMs);
  // IOCTL_SET_TIMEOUT with the whole seconds of timeoutMs; within a turn.
  void SendTimeouts(uint32_t timeoutMs);
  // One read of ReadBulkIn's tries, as one transfer. False when it failed.
  bool ReadOnce(DvdHandle pipe, void* buffer, uint32_t length, uint32_t* got, uint32_t timeoutMs);
  // Record in dwLastError, and return, the code of the calling thread's
  // last failed transfer: the driver's, or 995 for a transfer refused at the
  // end of the connection.
  uint32_t RecordLastError();
  // The write of WriteBulkOut, as one transfer; the dump shows the bytes
  // [maskFrom, maskTo) as asterisks.
  int32_t WriteBulk(DvdHandle pipe, const void* buffer, uint32_t length, uint32_t* written,
                    uint32_t timeoutMs, uint32_t maskFrom, uint32_t maskTo);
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

  // The driver below the object: the one installed, or the capture
  // (device/capture.h) that records what passes to it.
  DvdDriver m_driver;
  Capture* m_capture = nullptr;
  // The turns of the transfers (TransferTurn): each takes the number
  // m_nextTurn gives and runs when m_turn reaches it. Under m_transferMutex,
  // with the record of the transfer in flight: its handle, and whether it
  // is DisconnectReq's. CancelTransfers holds the mutex while it cancels, so
  // that the transfer after the cancelled one (the teardown's
  // DisconnectReq) can start only once the cancel is over.
  std::mutex m_transferMutex;
  std::condition_variable m_turnDone;
  uint64_t m_nextTurn = 0;
  uint64_t m_turn = 0;
  bool m_inFlight = false;
  DvdHandle m_inFlightHandle = nullptr;
  bool m_inFlightTeardown = false;
  // When the last bulk-in read returned (plat::PauseClock).
  std::atomic<int64_t> m_lastReadEnd{0};
  // Guards m_MachineInfo and m_ScanSettings against the exports' copies.
  mutable std::mutex m_recordLock;
  bool m_bOwnBulkIn = false;
  bool m_bOwnBulkOut = false;
  std::atomic<bool> m_bHexDump{false};
  // Set by the scan thread, tested by both threads and by CancelTransfers.
  std::atomic<void*> m_hStopEvent{nullptr};
};

}  // namespace dvd
