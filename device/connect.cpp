// Opening and closing the device and the connection handshake: the search
// for the scanner, the pipes, ConnectReq, LogonUserReq, MachineInfoReq,
// MachineInfoAck and DisconnectReq.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "device/com.h"
#include "device/protocol.h"
#include "diag/trace.h"
#include "platform/platform.h"

namespace dvd {

namespace {

// How often one interface's path is asked for again when its size changed
// between the size query and the fetch.
constexpr int kPathAttempts = 3;

// The device path of one interface, in storage of the size the driver asks
// for. Empty when it could not be had.
class InterfacePath {
 public:
  // DVD_ENUM_NO_MORE ends the enumeration; DVD_ENUM_FAILED skips the index.
  int Fetch(const DvdDriver& driver, void* set, uint32_t index) {
    // The first call passes no buffer and only learns the size. Each further round allocates that
    // size and fetches, and goes round again if the driver reports that the path has grown
    // meanwhile.
    uint32_t required = 0;
    int result = driver.enum_interface(driver.context, set, index, nullptr, 0, &required);
    for (int attempt = 0; attempt < kPathAttempts && result == DVD_ENUM_MORE_DATA; ++attempt) {
      if (required == 0) return DVD_ENUM_FAILED;
      path_.reset(new (std::nothrow) char[required]);
      if (path_ == nullptr) return DVD_ENUM_FAILED;
      // The size is kept apart from required, which the next call may overwrite, because the
      // terminator below must go by the buffer really allocated.
      size_ = required;
      result = driver.enum_interface(driver.context, set, index, path_.get(), size_, &required);
    }
    // Success on the size query alone means that no path was ever fetched, so there is nothing to
    // hand out.
    if (result == DVD_ENUM_OK && path_ == nullptr) return DVD_ENUM_FAILED;
    // Callers use strstr and strlen on the path; the forced zero keeps them inside the buffer even
    // if the driver did not terminate it.
    if (result == DVD_ENUM_OK) path_[size_ - 1] = '\0';
    // A path that still does not fit after the last attempt is reported as a failed index, so the
    // search moves on to the next interface.
    return result == DVD_ENUM_MORE_DATA ? DVD_ENUM_FAILED : result;
  }
  const char* path() const { return path_.get(); }

 private:
  std::unique_ptr<char[]> path_;
  uint32_t size_ = 0;
};

// Types outside 0 to 3 give nullptr, which makes GetPipeConfiguration pass over the pipe.
const char* PipeTypeName(uint32_t type) {
  switch (type) {
    case 0:
      return "USBSCAN_PIPE_CONTROL";
    case 1:
      return "USBSCAN_PIPE_ISOCHRONOUS";
    case 2:
      return "USBSCAN_PIPE_BULK";
    case 3:
      return "USBSCAN_PIPE_INTERRUPT";
    default:
      return nullptr;
  }
}

}  // namespace

// ------------------------------------------------------------ opening

int32_t CDoVadUviCom::InitVxUscScn() {
  // The pipes belong to the device they were opened on.
  ReleasePipes();
  // OpenByInterface opens nothing while a device is held, so the old handle has to go first or a
  // second call would keep the old connection.
  if (HoldsDevice()) {
    m_driver.close(m_driver.context, hDevice);
    hDevice = DVD_INVALID_HANDLE;
  }
  OpenByInterface();
  // Whatever error was recorded earlier is dropped, so dwLastError starts at zero for the new
  // connection. Success or failure of the opening shows in the return value alone.
  dwLastError.store(0, std::memory_order_relaxed);
  return HoldsDevice() ? 0 : -1;
}

int32_t CDoVadUviCom::OpenByInterface() {
  DebugTrace("CDoVadUviCom::OpenByInterface\n");
  void* set = m_driver.open_interface_set(m_driver.context);
  if (set != nullptr && !HoldsDevice()) {
    // Indexes that fail, do not match or cannot be opened are skipped. The search ends at the
    // first interface that opens or when the driver answers DVD_ENUM_NO_MORE.
    for (uint32_t index = 0;; ++index) {
      InterfacePath path;
      const int result = path.Fetch(m_driver, set, index);
      if (result == DVD_ENUM_NO_MORE) break;
      if (result != DVD_ENUM_OK) continue;
      // The comparison is case-sensitive and accepts the text anywhere in the path.
      if (std::strstr(path.path(), "usb#vid") == nullptr) continue;
      DebugTrace("OpenDevice - DevicePath = [%s]\n", path.path());
      const DvdHandle handle = m_driver.open(
          m_driver.context, path.path(), DVD_GENERIC_READ | DVD_GENERIC_WRITE, DVD_FILE_SHARE_READ);
      if (handle == DVD_INVALID_HANDLE || handle == nullptr) {
        DebugTrace("Error Open USB - [%d]\n", m_driver.last_error(m_driver.context));
        continue;
      }
      // Has to be set before the pipes are looked up: GetPipeConfiguration sends its I/O controls
      // on hDevice and uses it in place of pipes that do not open.
      hDevice = handle;
      GetPipeConfiguration(path.path(), 3000);
      break;
    }
  }
  if (set != nullptr) m_driver.close_interface_set(m_driver.context, set);
  return HoldsDevice() ? 0 : -1;
}

void CDoVadUviCom::GetPipeConfiguration(const char* devicePath, uint32_t timeoutMs) {
  DebugTrace("GetPipeConfiguration\n");
  DvdPipeConfiguration config;
  std::memset(&config, 0, sizeof config);
  uint32_t returned = 0;
  const int ok = ReadDeviceIoctl(DVD_IOCTL_GET_PIPE_CONFIGURATION, &config, sizeof config,
                                 &returned, timeoutMs)
                     ? 1
                     : 0;
  DebugTrace(" = [%d]\n", ok);
  if (ok == 0 || returned == 0) return;
  Dump("IOCTL_GET_PIPE_CONFIGURATION out", hDevice, &config,
       returned < sizeof config ? returned : static_cast<uint32_t>(sizeof config));

  const uint32_t pipes = config.NumberOfPipes < 8 ? config.NumberOfPipes : 8;
  // The device path, a backslash and the index, however long the path is.
  const size_t pathLength = devicePath != nullptr ? std::strlen(devicePath) : 0;
  const size_t nameSize = pathLength + 16;
  char* name = new (std::nothrow) char[nameSize];
  for (uint32_t i = 0; i < pipes; ++i) {
    const DvdPipeInformation& pipe = config.PipeInfo[i];
    const char* typeName = PipeTypeName(pipe.PipeType);
    if (typeName == nullptr) continue;
    DebugTrace("%d, %02x, %s\n", i, pipe.EndpointAddress, typeName);
    if (pipe.PipeType != 2) continue;
    const bool in = (pipe.EndpointAddress & 0x80) != 0;
    DvdHandle handle = DVD_INVALID_HANDLE;
    if (name != nullptr) {
      std::snprintf(name, nameSize, "%s\\%u", devicePath != nullptr ? devicePath : "",
                    static_cast<unsigned>(i));
      handle = in ? m_driver.open(m_driver.context, name, DVD_GENERIC_READ, DVD_FILE_SHARE_READ)
                  : m_driver.open(m_driver.context, name, DVD_GENERIC_WRITE, 0);
    }
    const bool opened = handle != DVD_INVALID_HANDLE && handle != nullptr;
    // The device stands in for a pipe that cannot be opened.
    if (in) {
      SetPipe(&hBulkIn, &m_bOwnBulkIn, opened ? handle : hDevice, opened);
    } else {
      SetPipe(&hBulkOut, &m_bOwnBulkOut, opened ? handle : hDevice, opened);
    }
  }
  delete[] name;
}

int32_t CDoVadUviCom::CloseDevice() {
  DebugTrace("CDoVadUviCom::CloseDevice\n");
  ReleasePipes();
  if (!HoldsDevice()) {
    hDevice = DVD_INVALID_HANDLE;
    return 0;
  }
  const bool ok = m_driver.close(m_driver.context, hDevice) != 0;
  // Closed or not, the handle is given up: destruction must not close it again.
  hDevice = DVD_INVALID_HANDLE;
  if (!ok) {
    const uint32_t error = m_driver.last_error(m_driver.context);
    dwLastError.store(error, std::memory_order_relaxed);
    DebugTrace(" Error = %d\n", error);
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ handshake

int32_t CDoVadUviCom::ConnectReq(uint32_t timeoutMs) {
  DebugTrace("CDoVadUviCom::ConnectReq\n");
  uint8_t reply[VENDOR_REPLY_SIZE];
  std::memset(reply, 0, sizeof reply);
  DvdIoBlockEx block;
  std::memset(&block, 0, sizeof block);
  block.uLength = VENDOR_REPLY_SIZE;
  block.pbyData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reply));
  block.bRequest = 0x41;
  block.bmRequestType = 0xC0;
  block.fTransferDirectionIn = 1;
  for (int request = 1;; ++request) {
    uint32_t returned = 0;
    uint32_t error = 0;
    // Each request is a transfer of its own, with its time-out; the reply
    // buffer is not cleared between requests.
    const bool ok = SendUsbRequest(block, reply, timeoutMs, false, &returned, &error);
    if (!ok) {
      dwLastError.store(error, std::memory_order_relaxed);
      DebugTrace(" Error = %d\n", error);
      WriteLog("DeviceIoControl returns error %d", error);
      return -1;
    }
    DebugTrace(" = %d,[%02x,%02x,%02x,%02x,%02x,%02x]\n", returned, reply[0], reply[1], reply[2],
               reply[3], reply[4], reply[5]);
    if (reply[4] == 0x41 && reply[5] == 0x80) return 0;
    if (reply[4] == 0x41 && reply[5] == 0x81) WriteLog("ConnectReq: request NG");
    WriteLog("ConnectReq: invalid reply %x %x", reply[4], reply[5]);
    plat::Sleep(1000);
    if (request == 20) return -1;
  }
}

int32_t CDoVadUviCom::LogonUserReq(const char* userId, const char* password, const char* code,
                                   uint32_t timeoutMs) {
  WriteLog("CDoVadUviCom::LogonUserReq\n");
  uint8_t message[LOGON_MESSAGE_MAX];
  std::memset(message, 0, sizeof message);
  const LogonLayout layout = BuildLogonMessage(userId, password, code, message);

  // The trace lines show the texts as sent; the password as asterisks only.
  char text[LOGON_USER_ID_MAX + 1];
  std::memcpy(text, message + layout.userStart, layout.userLength);
  text[layout.userLength] = '\0';
  WriteLog("UserId = [%s]", text);
  std::memset(text, '*', layout.passwordLength);
  text[layout.passwordLength] = '\0';
  WriteLog("Password = [%s]", text);
  std::memcpy(text, message + layout.codeStart, layout.codeLength);
  text[layout.codeLength] = '\0';
  WriteLog("Code = [%s]", text);

  int32_t result = -1;
  uint32_t count = 0;
  const uint32_t maskFrom = static_cast<uint32_t>(layout.passwordStart);
  if (!WriteBulk(hBulkOut, message, static_cast<uint32_t>(layout.length), &count, timeoutMs,
                 maskFrom, maskFrom + static_cast<uint32_t>(layout.passwordLength))) {
    WriteLog("CDoVadUviCom::LogonUserReq Error = %d\n", RecordLastError());
  } else {
    // The number of bytes written goes in as the byte count of the read.
    const int32_t ok =
        ReadBulkIn(hBulkIn, message, MACHINE_INFO_REPLY_SIZE, &count, READ_MODE_REPLY, timeoutMs);
    WriteLog(" ReadFile nRes = %d\n", ok);
    // The reply lands on the request: a short one leaves 0x21 at byte 4.
    result = message[4] == 0x81 && message[5] == 0x83 ? 0 : -1;
  }
  // The password does not stay behind on the stack.
  volatile uint8_t* wipe = message;
  for (size_t i = 0; i < sizeof message; ++i) wipe[i] = 0;
  return result;
}

int32_t CDoVadUviCom::MachineInfoReq(uint32_t timeoutMs) {
  DebugTrace("CDoVadUviCom::MachineInfoReq\n");
  static const uint8_t kRequest[6] = {0x00, 0x00, 0x00, 0x02, 0x21, 0x00};
  uint32_t written = 0;
  const int32_t ok = WriteBulkOut(hBulkOut, kRequest, sizeof kRequest, &written, timeoutMs);
  DebugTrace("CDoVadUviCom::MachineInfoReq [%d]\n", written);
  if (!ok) {
    DebugTrace("CDoVadUviCom::MachineInfoReq Error = %d\n", RecordLastError());
    return -1;
  }
  return written == sizeof kRequest ? 0 : -1;
}

int32_t CDoVadUviCom::MachineInfoAck(uint32_t timeoutMs) {
  DebugTrace("CDoVadUviCom::MachineInfoAck\n");
  uint8_t reply[MACHINE_INFO_REPLY_SIZE];
  std::memset(reply, 0, sizeof reply);
  uint32_t count = 0;
  const int32_t ok = ReadBulkIn(hBulkIn, reply, sizeof reply, &count, READ_MODE_REPLY, timeoutMs);
  DebugTrace(" ReadFile nRes = %d\n", ok);
  if (!ok) {
    DebugTrace(" Error = %d\n", RecordLastError());
    return -1;
  }
  // The reply's text from offset 6 up to its first zero byte, within the buffer.
  char text[MACHINE_INFO_REPLY_SIZE - 6 + 1];
  std::memcpy(text, reply + 6, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  DebugTrace(" = %d,[%s]\n", count, text);
  if (reply[4] != 0x21 || reply[5] != 0x80) return -1;

  MachineValues values;
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    values = MachineValues{m_MachineInfo.Dp,
                           m_MachineInfo.JpegRes,
                           m_MachineInfo.RgbRes,
                           m_MachineInfo.ExtMem,
                           {m_MachineInfo.CustomSize[0], m_MachineInfo.CustomSize[1]},
                           {m_MachineInfo.ScanArea[0], m_MachineInfo.ScanArea[1],
                            m_MachineInfo.ScanArea[2], m_MachineInfo.ScanArea[3]}};
  }
  ParseMachineInfo(reply, &values);
  std::lock_guard<std::mutex> lock(m_recordLock);
  m_MachineInfo.Dp = values.Dp;
  m_MachineInfo.JpegRes = values.JpegRes;
  m_MachineInfo.RgbRes = values.RgbRes;
  m_MachineInfo.ExtMem = values.ExtMem;
  std::memcpy(m_MachineInfo.CustomSize, values.CustomSize, sizeof values.CustomSize);
  std::memcpy(m_MachineInfo.ScanArea, values.ScanArea, sizeof values.ScanArea);
  return 0;
}

int32_t CDoVadUviCom::DisconnectReq(uint32_t timeoutMs) {
  DebugTrace("CDoVadUviCom::DisconnectReq\n");
  uint8_t reply[VENDOR_REPLY_SIZE];
  uint32_t returned = 0;
  // The teardown's request: the end of the connection does not refuse it,
  // nor does a cancel reach it.
  if (!VendorRequest(0x42, timeoutMs, reply, &returned, true)) return -1;
  DebugTrace(" = %d,[%02x,%02x,%02x,%02x,%02x,%02x]\n", returned, reply[0], reply[1], reply[2],
             reply[3], reply[4], reply[5]);
  return reply[4] == 0x42 && reply[5] == 0x80 ? 0 : -1;
}

}  // namespace dvd
