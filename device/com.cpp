// The device object's life and its transfer primitives: SetTimeouts,
// ReadBulkIn, WriteBulkOut and the vendor request.
#include "device/com.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "device/capture.h"
#include "device/driver_install.h"
#include "diag/trace.h"
#include "platform/platform.h"

namespace dvd {

namespace {

// Keeps the low 32 bits of a handle, which is what the %x in the dump's heading prints. On a
// 64-bit build the upper half is lost, so the value serves the trace only and must not be turned
// back into a handle.
uint32_t Low32(DvdHandle handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

bool HexDumpFromEnvironment() {
  const char* value = std::getenv("DOVADUVI_HEXDUMP");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The code of this thread's last failed transfer.
thread_local uint32_t t_transferError = 0;

// A transfer that failed: the code of the failure, and false.
bool TransferFailed(uint32_t error) {
  t_transferError = error;
  return false;
}

}  // namespace

// One transfer's turn: from its construction, once every transfer that
// came before has ended, to its destruction. A transfer that comes once
// the connection ends is refused (except the teardown's DisconnectReq): it
// must not reach the driver.
class CDoVadUviCom::TransferTurn {
 public:
  TransferTurn(CDoVadUviCom& com, DvdHandle handle, bool teardown) : com_(com) {
    std::unique_lock<std::mutex> lock(com_.m_transferMutex);
    const uint64_t mine = com_.m_nextTurn++;
    com_.m_turnDone.wait(lock, [this, mine] { return com_.m_turn == mine; });
    refused_ = !teardown && com_.StopRequested();
    if (refused_) return;
    com_.m_inFlight = true;
    com_.m_inFlightHandle = handle;
    com_.m_inFlightTeardown = teardown;
  }
  ~TransferTurn() {
    std::lock_guard<std::mutex> lock(com_.m_transferMutex);
    com_.m_inFlight = false;
    ++com_.m_turn;
    com_.m_turnDone.notify_all();
  }
  TransferTurn(const TransferTurn&) = delete;
  TransferTurn& operator=(const TransferTurn&) = delete;

  // The transfer is not to be made; it fails with this code.
  bool refused() const { return refused_; }
  static constexpr uint32_t kRefusedError = DVD_ERROR_OPERATION_ABORTED;

 private:
  CDoVadUviCom& com_;
  bool refused_ = false;
};

CDoVadUviCom::CDoVadUviCom()
    : hDevice(DVD_INVALID_HANDLE), m_driver(CopyDriver(InstalledDriver())) {
  std::memset(&m_MachineInfo, 0, sizeof m_MachineInfo);
  std::memset(&m_ScanSettings, 0, sizeof m_ScanSettings);
  m_MachineInfo.Dp = 0;
  m_MachineInfo.JpegRes = 200;
  m_MachineInfo.RgbRes = 200;
  m_MachineInfo.ExtMem = 32;
  m_bHexDump.store(HexDumpFromEnvironment(), std::memory_order_relaxed);
  m_capture = StartCapture(m_driver, CaptureFileName());
  if (m_capture != nullptr) m_driver = *CaptureTable(m_capture);
}

CDoVadUviCom::~CDoVadUviCom() {
  // Nothing goes to the scanner: the handles are released, no more.
  ReleasePipes();
  if (HoldsDevice()) m_driver.close(m_driver.context, hDevice);
  hDevice = DVD_INVALID_HANDLE;
  EndCapture(m_capture);
}

bool CDoVadUviCom::HoldsDevice() const {
  // Null and DVD_INVALID_HANDLE both count as no device, because a driver's open may report
  // failure with either.
  return hDevice != nullptr && hDevice != DVD_INVALID_HANDLE;
}

void CDoVadUviCom::ReleasePipes() {
  // A slot may hold hDevice itself when a pipe could not be opened. Its flag is then false, and
  // the handle is not closed here and a second time as the device.
  if (m_bOwnBulkIn) m_driver.close(m_driver.context, hBulkIn);
  if (m_bOwnBulkOut) m_driver.close(m_driver.context, hBulkOut);
  m_bOwnBulkIn = m_bOwnBulkOut = false;
  hBulkIn = hBulkOut = nullptr;
}

void CDoVadUviCom::SetPipe(DvdHandle* slot, bool* owned, DvdHandle pipe, bool opened) {
  // The flag still describes the handle now in the slot, so it has to be tested before both are
  // overwritten.
  if (*owned) m_driver.close(m_driver.context, *slot);
  *slot = pipe;
  *owned = opened;
}

uint32_t CDoVadUviCom::RecordLastError() {
  const uint32_t error = t_transferError;
  dwLastError.store(error, std::memory_order_relaxed);
  return error;
}

bool CDoVadUviCom::StopRequested() const {
  void* event = m_hStopEvent.load(std::memory_order_acquire);
  return event != nullptr && plat::WaitForSingleObject(event, 0) == plat::kWaitObject0;
}

void CDoVadUviCom::CancelTransfers() {
  if (m_driver.cancel == nullptr) return;
  // Under the record's mutex: the transfer in flight cannot end its turn
  // meanwhile, so the cancel never reaches the transfer after it.
  std::lock_guard<std::mutex> lock(m_transferMutex);
  if (!m_inFlight || m_inFlightTeardown || !StopRequested()) return;
  m_driver.cancel(m_driver.context, m_inFlightHandle);
}

void CDoVadUviCom::CopyMachineInfo(MachineInfo* out) const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  std::memcpy(out, &m_MachineInfo, sizeof m_MachineInfo);
}

void CDoVadUviCom::StoreScanSettings(const ScanSettings* settings) {
  std::lock_guard<std::mutex> lock(m_recordLock);
  std::memcpy(&m_ScanSettings, settings, sizeof m_ScanSettings);
}

ScanSettings CDoVadUviCom::LoadScanSettings() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_ScanSettings;
}

// ------------------------------------------------------------ time-outs

void CDoVadUviCom::SendTimeouts(uint32_t timeoutMs) {
  // The driver takes whole seconds and the division drops the rest: 3000 gives 3 and 2500 gives 2.
  // Anything under 1000 would give 0 and is raised to 1.
  uint32_t seconds = timeoutMs / 1000;
  if (seconds == 0) seconds = 1;
  DvdTimeouts timeouts;
  timeouts.TimeoutRead = seconds;
  timeouts.TimeoutWrite = seconds;
  timeouts.TimeoutEvent = seconds;
  Dump("IOCTL_SET_TIMEOUT in", hDevice, &timeouts, sizeof timeouts);
  uint32_t returned = 0;
  // The outcome is not looked at.
  m_driver.ioctl(m_driver.context, hDevice, DVD_IOCTL_SET_TIMEOUT, &timeouts, sizeof timeouts,
                 nullptr, 0, &returned);
}

void CDoVadUviCom::SetTimeouts(uint32_t timeoutMs) {
  TransferTurn turn(*this, hDevice, false);
  if (!turn.refused()) SendTimeouts(timeoutMs);
}

bool CDoVadUviCom::ReadDeviceIoctl(uint32_t code, void* out, uint32_t outSize, uint32_t* returned,
                                   uint32_t timeoutMs) {
  *returned = 0;
  TransferTurn turn(*this, hDevice, false);
  if (turn.refused()) return TransferFailed(TransferTurn::kRefusedError);
  SendTimeouts(timeoutMs);
  if (m_driver.ioctl(m_driver.context, hDevice, code, nullptr, 0, out, outSize, returned) != 0) {
    return true;
  }
  return TransferFailed(m_driver.last_error(m_driver.context));
}

// ------------------------------------------------------------ bulk pipes

bool CDoVadUviCom::ReadOnce(DvdHandle pipe, void* buffer, uint32_t length, uint32_t* got,
                            uint32_t timeoutMs) {
  TransferTurn turn(*this, pipe, false);
  if (turn.refused()) return TransferFailed(TransferTurn::kRefusedError);
  SendTimeouts(timeoutMs);
  if (m_driver.read(m_driver.context, pipe, buffer, length, got) != 0) return true;
  return TransferFailed(m_driver.last_error(m_driver.context));
}

int32_t CDoVadUviCom::ReadBulkIn(DvdHandle pipe, void* buffer, uint32_t length, uint32_t* count,
                                 int mode, uint32_t timeoutMs) {
  int32_t ok = 0;
  int tries = 0;
  do {
    // The pause before a page read that follows a read which delivered data
    // runs from the end of that read: the block it brought has gone to its
    // writer within the pause, not in series with it. Every other pause
    // runs from here. Pauses run between transfers: the other thread's
    // requests go on meanwhile. A try that the end of the connection
    // refuses has no pause.
    int64_t from = plat::PauseClock();
    if (mode == READ_MODE_PAGE && tries == 0 && *count != 0) {
      from = std::min(from, m_lastReadEnd.load(std::memory_order_relaxed));
    }
    uint32_t pause = mode == READ_MODE_REPLY ? 1500 : mode == READ_MODE_PAGE ? 1 : 0;
    if (*count == 0) pause += 30;
    if (pause != 0 && !StopRequested()) plat::SleepFrom(from, pause);
    uint32_t got = 0;
    ok = ReadOnce(pipe, buffer, length, &got, timeoutMs) ? 1 : 0;
    m_lastReadEnd.store(plat::PauseClock(), std::memory_order_relaxed);
    // A driver never delivers more than asked, nor anything with a failure.
    *count = ok != 0 ? (got < length ? got : length) : 0;
    ++tries;
    DebugTrace("ReadBulkIn NumberOfBytesRead = [%d], [%d]\n", *count, tries);
    if (*count != 0) Dump("read", pipe, buffer, *count);
  } while (*count == 0 && tries < 3 && !StopRequested());
  return ok;
}

int32_t CDoVadUviCom::WriteBulk(DvdHandle pipe, const void* buffer, uint32_t length,
                                uint32_t* written, uint32_t timeoutMs, uint32_t maskFrom,
                                uint32_t maskTo) {
  *written = 0;
  TransferTurn turn(*this, pipe, false);
  if (turn.refused()) {
    TransferFailed(TransferTurn::kRefusedError);
    return 0;
  }
  SendTimeouts(timeoutMs);
  Dump("write", pipe, buffer, length, maskFrom, maskTo);
  uint32_t count = 0;
  if (m_driver.write(m_driver.context, pipe, buffer, length, &count) == 0) {
    TransferFailed(m_driver.last_error(m_driver.context));
    return 0;
  }
  *written = count < length ? count : length;
  return 1;
}

int32_t CDoVadUviCom::WriteBulkOut(DvdHandle pipe, const void* buffer, uint32_t length,
                                   uint32_t* written, uint32_t timeoutMs) {
  return WriteBulk(pipe, buffer, length, written, timeoutMs, 0, 0);
}

// ------------------------------------------------------------ vendor requests

bool CDoVadUviCom::SendUsbRequest(const DvdIoBlockEx& block, uint8_t* reply, uint32_t timeoutMs,
                                  bool teardown, uint32_t* returned, uint32_t* error) {
  *returned = 0;
  TransferTurn turn(*this, hDevice, teardown);
  if (turn.refused()) {
    *error = TransferTurn::kRefusedError;
    return TransferFailed(*error);
  }
  SendTimeouts(timeoutMs);
  Dump("IOCTL_SEND_USB_REQUEST in", hDevice, &block, sizeof block);
  uint32_t count = 0;
  const bool ok = m_driver.ioctl(m_driver.context, hDevice, DVD_IOCTL_SEND_USB_REQUEST, &block,
                                 sizeof block, reply, VENDOR_REPLY_SIZE, &count) != 0;
  *returned = ok ? (count < VENDOR_REPLY_SIZE ? count : VENDOR_REPLY_SIZE) : 0;
  if (!ok || *returned == 0) {
    *error = m_driver.last_error(m_driver.context);
    return TransferFailed(*error);
  }
  Dump("IOCTL_SEND_USB_REQUEST out", hDevice, reply, *returned);
  return true;
}

namespace {

DvdIoBlockEx MakeBlock(uint8_t request, uint8_t* reply) {
  DvdIoBlockEx block;
  std::memset(&block, 0, sizeof block);
  block.uOffset = 0;
  block.uLength = VENDOR_REPLY_SIZE;
  // The reply's address travels inside the block as a 64-bit integer, besides being passed as the
  // output buffer. The buffer must therefore outlive the I/O control.
  block.pbyData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reply));
  block.uIndex = 0;
  block.bRequest = request;
  // In USB terms 0xC0 is a vendor request to the device with data coming in: bit 7 is the
  // direction, and bits 6 and 5 hold the type, 2.
  block.bmRequestType = 0xC0;
  block.fTransferDirectionIn = 1;
  return block;
}

}  // namespace

bool CDoVadUviCom::VendorRequest(uint8_t request, uint32_t timeoutMs, uint8_t* reply,
                                 uint32_t* returned, bool teardown) {
  std::memset(reply, 0, VENDOR_REPLY_SIZE);
  const DvdIoBlockEx block = MakeBlock(request, reply);
  uint32_t error = 0;
  const bool ok = SendUsbRequest(block, reply, timeoutMs, teardown, returned, &error);
  if (!ok) {
    dwLastError.store(error, std::memory_order_relaxed);
    DebugTrace(" Error = %d\n", error);
  }
  return ok;
}

// ------------------------------------------------------------ hex dump

void CDoVadUviCom::Dump(const char* what, DvdHandle handle, const void* data, uint32_t size,
                        uint32_t maskFrom, uint32_t maskTo) const {
  if (!m_bHexDump.load(std::memory_order_relaxed)) return;
  DebugTrace("HexDump %s %x [%d]\n", what, Low32(handle), size);
  static const char kDigits[] = "0123456789ABCDEF";
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t offset = 0; offset < size; offset += 16) {
    // Sixteen bytes at three characters each make 48, plus one for the terminator.
    char line[16 * 3 + 1];
    char* p = line;
    for (uint32_t i = offset; i < size && i < offset + 16; ++i) {
      // The mask counts from the start of the data, not of the row, so a masked range may run
      // across several rows.
      if (i >= maskFrom && i < maskTo) {
        *p++ = '*';
        *p++ = '*';
      } else {
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0x0F];
      }
      *p++ = ' ';
    }
    // The terminator replaces the last space. The outer loop runs only while bytes remain, so each
    // row has at least one byte and p[-1] lies inside the line.
    p[-1] = '\0';
    DebugTrace("  %04x: %s\n", offset, line);
  }
}

}  // namespace dvd
