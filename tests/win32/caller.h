// The Windows caller of dovaduvi.dll, as a TWAIN data source would be one:
// it loads the library with LoadLibrary, takes the exports with
// GetProcAddress, owns a real (message-only) window with a message loop that
// receives the library's posts, and reads the page files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "platform/win32/win32.h"

namespace caller {

// The test clock speed-up shared by this program's platform layer (which
// times the simulator) and the library's (DOVADUVI_TEST_CLOCK_SCALE, read at
// its load in a build with DOVADUVI_TEST_HOOKS).
uint32_t ClockScale();
// This program's tick count: runs at the same speed as the library's.
uint32_t Now();

// dovaduvi.dll, loaded for the life of the object.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  HMODULE Module() const { return module_; }
  // GetProcAddress by name and by ordinal.
  void* ByName(const char* name) const;
  void* ByOrdinal(uint16_t ordinal) const;

  decltype(&::DoVadUviConnect) Connect = nullptr;
  decltype(&::DoVadUviStart) Start = nullptr;
  decltype(&::DoVadUviDisConnect) DisConnect = nullptr;
  decltype(&::DoVadUviCancel) Cancel = nullptr;
  decltype(&::DoVadUviNextPageReq) NextPageReq = nullptr;
  decltype(&::GetMachineInfo) MachineInfoOf = nullptr;
  decltype(&::DoVadUviStartAfterJam) StartAfterJam = nullptr;
  decltype(&::DoVadUviCancelAfterJam) CancelAfterJam = nullptr;
  decltype(&::DoVadUviLogon) Logon = nullptr;
  decltype(&::DoVadUviSetDriver) SetDriver = nullptr;
  decltype(&::DoVadUviDefaultDriver) DefaultDriver = nullptr;
  decltype(&::DoVadUviSetCapture) SetCapture = nullptr;

 private:
  HMODULE module_ = nullptr;
};

// One message as the window procedure received it, with this program's
// tick count at its arrival, and the system's time of its posting
// (GetMessageTime: real milliseconds, coarse under Wine).
struct Message {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  uint32_t tick;
  uint32_t posted;
};

// Milliseconds of the scaled clock between the postings of two messages
// (messages posted while the caller was blocked in an export arrive
// together, so their arrival ticks tell nothing).
uint32_t PostedGap(const Message& earlier, const Message& later);

// A message-only window whose procedure records the library's messages
// (2252, 2253, 2254). The library posts to it from its own threads; the
// messages are taken off the queue by the message loop in Pump, on the
// thread that created the window.
class Window {
 public:
  // Once per process, before the first window.
  static bool RegisterWindowClass();

  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND Handle() const { return hwnd_; }
  // Run the message loop until done() holds for the messages received so
  // far, or timeoutMs of the scaled clock have passed. Return done()'s last
  // value.
  bool PumpUntil(const std::function<bool(const std::vector<Message>&)>& done, uint32_t timeoutMs);
  // Run the message loop for ms of the scaled clock.
  void PumpFor(uint32_t ms);
  // Run the message loop until a message of this number and wParam arrives
  // after index `from` of the record. Return its index, or -1.
  int WaitFor(UINT message, WPARAM wParam, size_t from, uint32_t timeoutMs);
  int WaitForAny(UINT message, size_t from, uint32_t timeoutMs);

  const std::vector<Message>& Received() const { return received_; }
  void Clear() { received_.clear(); }

 private:
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  HWND hwnd_ = nullptr;
  std::vector<Message> received_;
};

// Text of a message for assertion output: "2252(15,0)".
std::string Describe(const Message& m);
std::string Describe(const std::vector<Message>& messages, size_t from = 0);

// A caller's machine record: user "user1", the page files in `folder` of
// the temporary folder.
MachineInfo Record(const char* folder);
// A 200 dpi A4 colour photo scan from the feeder into bitmap page files.
ScanSettings ColourSettings();
// Set the driver and connect the window, and see the first READY (status 15).
::testing::AssertionResult ConnectUntilReady(Library& dll, const DvdDriver* driver, Window& window,
                                             const char* folder);

// The twelve named events of a connection, in the order of their creation.
extern const char* const kEventNames[12];

// Run this program again as a second process with one test and the
// environment variable `variable` set to 1 (which the test looks for);
// return its exit code, or 1000 and more when it could not be run or did
// not end within 120 s.
DWORD RunThisProgram(const char* test, const char* variable);

// What the process holds: the number of its handles (GetProcessHandleCount;
// where that reports none, as Wine 8 does, which counts nothing, this
// process's entries in the system's handle table), the TLS index that the
// next TlsAlloc gives (taken and freed again), and how many TLS indexes are
// still free (all taken and freed again: the next index alone misses one
// lost above an index that was given back).
uint32_t ProcessHandleCount();
DWORD NextTlsIndex();
uint32_t FreeTlsIndexes();

// Files.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
// GetTempPathA, ending with a backslash.
std::string TempPath();
// GetSystemWindowsDirectoryA, without a trailing backslash.
std::string WindowsDirectory();
// The library's log file, in the Windows directory.
std::string LogPath();

}  // namespace caller
