// The thread's last error on Windows: the usbscan driver reports the code of
// the thread's own last failed call, taken at the failure, and trace lines
// (OutputDebugStringA among them) leave GetLastError() as they found it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "diag/trace.h"
#include "dovaduvi/driver.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace dvd {
namespace {

// A file of the test's own, open for writing only: a read on it fails.
class WriteOnlyFile {
 public:
  WriteOnlyFile() {
    char dir[MAX_PATH];
    ::GetTempPathA(sizeof dir, dir);
    path_ = std::string(dir) + "dvd-last-error-" + std::to_string(::GetCurrentProcessId());
    handle_ = ::CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~WriteOnlyFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    ::DeleteFileA(path_.c_str());
  }
  HANDLE handle() const { return handle_; }

 private:
  std::string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(UsbscanDriver, LastErrorIsTheFailedCallsOwnCode) {
  const DvdDriver* driver = plat::DefaultUsbDriver();
  WriteOnlyFile file;
  ASSERT_NE(file.handle(), INVALID_HANDLE_VALUE);
  char buffer[16];
  uint32_t got = 7;

  // A failed read: later calls of the thread that change GetLastError()
  // (a trace line, a sleep, anything) do not change the recorded code.
  ASSERT_EQ(0, driver->read(driver->context, file.handle(), buffer, sizeof buffer, &got));
  EXPECT_EQ(0u, got);
  const DWORD readError = ::GetLastError();
  EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), readError);
  ::SetLastError(ERROR_SUCCESS);
  ::OutputDebugStringA("dovaduvi test: between the failure and the question\n");
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readError, driver->last_error(driver->context));

  // A failed I/O control on a handle that is no still-image device.
  uint32_t returned = 5;
  DvdTimeouts timeouts = {1, 1, 1};
  ASSERT_EQ(0, driver->ioctl(driver->context, file.handle(), DVD_IOCTL_SET_TIMEOUT, &timeouts,
                             sizeof timeouts, nullptr, 0, &returned));
  const DWORD ioctlError = ::GetLastError();
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(ioctlError, driver->last_error(driver->context));

  // The invalid handle value, and a success that leaves the code alone.
  EXPECT_EQ(0, driver->read(driver->context, DVD_INVALID_HANDLE, buffer, sizeof buffer, &got));
  ::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_INVALID_HANDLE), driver->last_error(driver->context));
  uint32_t written = 0;
  EXPECT_EQ(1, driver->write(driver->context, file.handle(), "x", 1, &written));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_INVALID_HANDLE), driver->last_error(driver->context));

  // Each thread has its own: a failure on another thread changes nothing
  // here.
  std::thread other([driver, &file] {
    char b[4];
    uint32_t n = 0;
    driver->read(driver->context, file.handle(), b, sizeof b, &n);
  });
  other.join();
  EXPECT_EQ(static_cast<uint32_t>(ERROR_INVALID_HANDLE), driver->last_error(driver->context));
}

TEST(Trace, TraceLinesKeepTheThreadsLastError) {
  const uint32_t savedFlags = diag::FlagsWord();
  diag::SetFlagsWord(0x10);  // WriteLog to the debugger output
  ::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
  plat::OutputDebugString("dovaduvi test: OutputDebugString\n");
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), ::GetLastError());
  ::SetLastError(ERROR_SEM_TIMEOUT);
  DebugTrace("ReadBulkIn NumberOfBytesRead = [%d], [%d]\n", 0, 3);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), ::GetLastError());
  ::SetLastError(ERROR_GEN_FAILURE);
  WriteLog("DoVadUviThread  :  ReadData returns [%d]", -1);
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), ::GetLastError());
  diag::SetFlagsWord(savedFlags);
}

}  // namespace
}  // namespace dvd
