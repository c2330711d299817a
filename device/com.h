// The device object: the library's only link to the scanner. It finds and
// opens the scanner through the installed still-image driver, sets the
// driver's time-outs, moves bytes on the pipes and speaks every request of
// the vendor protocol.
#pragma once

#include <atomic>
#include <cstdint>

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

class CDoVadUviCom {
 public:
  // Takes the driver installed at this moment (DoVadUviSetDriver) for the
  // object's whole life.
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

  DvdHandle hDevice;
  DvdHandle hBulkIn = nullptr;
  DvdHandle hBulkOut = nullptr;
  MachineInfo m_MachineInfo;
  ScanSettings m_ScanSettings;
  // Written by whichever thread failed last.
  std::atomic<uint32_t> dwLastError{0};

  // (private helpers such as VendorRequest follow, owned by device/)
};

}  // namespace dvd
