// The job's requests: the scan request and its acknowledgement on the bulk
// pipes, and the control requests of the job on the control pipe.
#include <cstring>

#include "device/com.h"
#include "device/protocol.h"
#include "diag/trace.h"

namespace dvd {

int32_t CDoVadUviCom::ScanReq(uint32_t timeoutMs) {
  DebugTrace("CDoVadUviCom::ScanReq\n");
  uint8_t message[SCAN_REQUEST_MAX];
  // Works on a copy taken under the record lock, so an export that stores new settings meanwhile
  // cannot mix old and new values in one message.
  const ScanSettings settings = LoadScanSettings();
  const uint32_t length = static_cast<uint32_t>(BuildScanRequest(settings, message));
  // The first line feed and the fifteen lines; the buffer is zero after them.
  DebugTrace("ScanReq = [%s]\n", reinterpret_cast<const char*>(message + 6));
  uint32_t written = 0;
  if (!WriteBulkOut(hBulkOut, message, length, &written, timeoutMs)) {
    DebugTrace(" Error = %d\n", RecordLastError());
    return -1;
  }
  // A write can succeed and still be short; a request sent only in part counts as failed.
  return written == length ? 0 : -1;
}

int32_t CDoVadUviCom::ScanReqAck(uint32_t timeoutMs) {
  DebugTrace("CDoVadUviCom::ScanReqAck\n");
  uint8_t reply[6] = {0, 0, 0, 0, 0, 0};
  uint32_t count = 0;
  if (!ReadBulkIn(hBulkIn, reply, sizeof reply, &count, READ_MODE_REPLY, timeoutMs)) {
    DebugTrace(" Error = %d\n", RecordLastError());
    return -1;
  }
  DebugTrace(" = [%02x,%02x,%02x,%02x,%02x,%02x]\n", reply[0], reply[1], reply[2], reply[3],
             reply[4], reply[5]);
  // The answer code is at byte 4 and the status at byte 5, so fewer than six bytes cannot be
  // judged. The first four bytes are only traced.
  if (count < sizeof reply || reply[4] != 0x81) return -1;
  // For example, 0x81 followed by 0x8A gives 22. Two of the results besides 0 are positive, so a
  // caller must compare with 0 rather than test the sign.
  switch (reply[5]) {
    case 0x80:
      return 0;
    case 0x8A:
      return 22;
    case 0x8B:
      return 23;
    case 0x82:
      return -21;
    default:
      return -1;
  }
}

// True means only that the transfer worked; the caller still has to judge the reply. The buffer
// must hold VENDOR_REPLY_SIZE bytes, because VendorRequest clears that many. Bytes the scanner did
// not send therefore read as zero, match none of the expected codes and make a short reply fail
// without a check of the count.
bool CDoVadUviCom::ControlRequest(const char* name, uint8_t request, uint32_t timeoutMs,
                                  bool withCount, uint8_t* reply) {
  DebugTrace("CDoVadUviCom::%s\n", name);
  uint32_t returned = 0;
  if (!VendorRequest(request, timeoutMs, reply, &returned)) return false;
  if (withCount) {
    DebugTrace(" = %d,[%02x,%02x,%02x,%02x,%02x,%02x]\n", returned, reply[0], reply[1], reply[2],
               reply[3], reply[4], reply[5]);
  } else {
    DebugTrace(" = [%02x,%02x,%02x,%02x,%02x,%02x]\n", reply[0], reply[1], reply[2], reply[3],
               reply[4], reply[5]);
  }
  return true;
}

namespace {

// The jam state of a reply 0xE0 with status 0x80 to 0x83, or -1.
int32_t JamState(const uint8_t* reply) {
  if (reply[4] != 0xE0) return -1;
  switch (reply[5]) {
    case 0x80:
      return VXUSBSCAN_JAM_NONE;
    case 0x81:
      return VXUSBSCAN_JAM;
    case 0x82:
      return VXUSBSCAN_CANCEL_ON_MFP;
    case 0x83:
      return VXUSBSCAN_TOP_COVER_OPEN;
    default:
      return -1;
  }
}

}  // namespace

int32_t CDoVadUviCom::PageDataReq(uint32_t timeoutMs) {
  uint8_t reply[VENDOR_REPLY_SIZE];
  if (!ControlRequest("PageDataReq", 0x82, timeoutMs, true, reply)) return -1;
  // The scanner either echoes 0x82 with a status or answers with its jam state instead: 0xE0 with
  // 0x83 gives 230, while 0x82 with anything but 0x80 gives -1.
  if (reply[4] == 0x82) return reply[5] == 0x80 ? 0 : -1;
  return JamState(reply);
}

int32_t CDoVadUviCom::PageDataRetryReq(uint32_t timeoutMs) {
  uint8_t reply[VENDOR_REPLY_SIZE];
  if (!ControlRequest("PageDataRetryReq", 0x91, timeoutMs, false, reply)) return -1;
  // The scanner answers the retry with the code of PageDataOK.
  return reply[4] == 0x90 && reply[5] == 0x80 ? 0 : -1;
}

// Confirms a page, so it must not be sent after READDATA_FILE_ERROR. The reply it accepts is the
// same as for PageDataRetryReq, so the reply alone does not tell which request was answered.
int32_t CDoVadUviCom::PageDataOK(uint32_t timeoutMs) {
  uint8_t reply[VENDOR_REPLY_SIZE];
  if (!ControlRequest("PageDataOK", 0x90, timeoutMs, false, reply)) return -1;
  return reply[4] == 0x90 && reply[5] == 0x80 ? 0 : -1;
}

int32_t CDoVadUviCom::JobEndReq(uint32_t timeoutMs) {
  uint8_t reply[VENDOR_REPLY_SIZE];
  if (!ControlRequest("JobEndReq", 0x83, timeoutMs, false, reply)) return -1;
  // The status is tested before the code, so it applies to the cancelled and jammed answers too:
  // 0xC0 with 0x80 gives -51, but 0xC0 with 0x81 gives -1.
  if (reply[5] != 0x80) return -1;
  switch (reply[4]) {
    case 0x83:
      DebugTrace("End of Job OK\n");
      return 0;
    case 0xC0:
      DebugTrace("Job is canceled\n");
      return -51;
    case 0xC1:
      DebugTrace("Job is jammed\n");
      return -52;
    default:
      return -1;
  }
}

int32_t CDoVadUviCom::CancelReq(uint32_t timeoutMs) {
  uint8_t reply[VENDOR_REPLY_SIZE];
  // Any reply of at least one byte will do.
  return ControlRequest("CancelReq", 0xC0, timeoutMs, false, reply) ? 0 : -1;
}

int32_t CDoVadUviCom::JamCheckReq(uint32_t timeoutMs) {
  uint8_t reply[VENDOR_REPLY_SIZE];
  if (!ControlRequest("JamCheckReq", 0xE0, timeoutMs, true, reply)) return -1;
  // Only an 0xE0 reply counts here. A machine without a jam gives 200, never 0, and -1 stands for
  // both a failed transfer and an unknown reply.
  return JamState(reply);
}

}  // namespace dvd
