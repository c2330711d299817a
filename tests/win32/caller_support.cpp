// The caller's library loader, window and message loop, and main().
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win32/caller.h"

namespace caller {

namespace {

// Gives the tests a caller's side of the library: exports resolved from the loaded DLL, a
// message-only window that records what the library posts, and helpers for child processes,
// resource counts and files. Every wait goes through Window::PumpUntil, which dispatches queued
// messages to the window procedure and then tests a condition on the recorded list. Timeouts there
// run on a scaled clock, while waits on Windows objects use real time. main sets the scale and
// registers the window class before any test creates a Library or a Window.
constexpr const char* kWindowClass = "DoVadUviCallerWindow";
// How many clock milliseconds pass per real one. main sets it once before the tests and keeps it
// above 0, because PumpUntil divides by it.
uint32_t g_scale = 1;

// The type comes from the pointer passed in, so nothing checks it against the export's real
// signature. A name the DLL does not export leaves a null pointer.
template <typename Fn>
void Take(HMODULE module, const char* name, Fn* fn) {
  // FARPROC goes through void* to the export's own type.
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

// The tests open the events by these exact names, so the spelling has to match the library's; the
// order has no meaning to their loops.
const char* const kEventNames[12] = {
    "ConnectEvent",    "ScanStartEvent",      "ScanStartAfterJamEvent", "ScanCancelAfterJamEvent",
    "ScanCancelEvent", "ScanDisconnectEvent", "ScanNextPageReqEvent",   "FirstPageEvent",
    "EndPageEvent",    "ForDSEvent",          "JamCheckEvent",          "JamEvent",
};

uint32_t ClockScale() { return g_scale; }

// Scaled time. Subtract two values as uint32_t, which stays right when the counter wraps.
uint32_t Now() { return dvd::plat::GetTickCount(); }

// A failed load is printed and returns early, before any export is looked up. Loading runs the
// DLL's start-up code, so the clock variable has to be in the environment by then.
Library::Library() {
  module_ = ::LoadLibraryA("dovaduvi.dll");
  if (module_ == nullptr) {
    std::fprintf(stderr, "LoadLibrary(dovaduvi.dll) failed: %lu\n", ::GetLastError());
    return;
  }
  Take(module_, "DoVadUviConnect", &Connect);
  Take(module_, "DoVadUviStart", &Start);
  Take(module_, "DoVadUviDisConnect", &DisConnect);
  Take(module_, "DoVadUviCancel", &Cancel);
  Take(module_, "DoVadUviNextPageReq", &NextPageReq);
  Take(module_, "GetMachineInfo", &MachineInfoOf);
  Take(module_, "DoVadUviStartAfterJam", &StartAfterJam);
  Take(module_, "DoVadUviCancelAfterJam", &CancelAfterJam);
  Take(module_, "DoVadUviLogon", &Logon);
  Take(module_, "DoVadUviSetDriver", &SetDriver);
  Take(module_, "DoVadUviDefaultDriver", &DefaultDriver);
  Take(module_, "DoVadUviSetCapture", &SetCapture);
}

// Pointers taken from the DLL must not be called after this, as it may be unmapped.
Library::~Library() {
  if (module_ != nullptr) ::FreeLibrary(module_);
}

void* Library::ByName(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(module_, name));
}

// GetProcAddress takes a pointer value below 65536 as an ordinal, so ordinal 5 is passed as the
// address 5.
void* Library::ByOrdinal(uint16_t ordinal) const {
  return reinterpret_cast<void*>(::GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)));
}

// Needed once per process, before the first Window; a second registration of the same class name
// would fail.
bool Window::RegisterWindowClass() {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = ::GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  return ::RegisterClassA(&windowClass) != 0;
}

// The window never shows and receives no broadcasts. Passing this lets Procedure find the object,
// which must therefore stay at its address. Windows delivers the messages to the creating thread
// only, so that thread has to do the pumping.
Window::Window() {
  hwnd_ = ::CreateWindowExA(0, kWindowClass, "dovaduvi caller", 0, 0, 0, 0, 0, HWND_MESSAGE,
                            nullptr, ::GetModuleHandleA(nullptr), this);
}

Window::~Window() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
}

// The object pointer is stored at WM_NCCREATE, which then still goes to DefWindowProcA because
// creation depends on its result. Messages that arrive earlier find a null pointer and get the
// default handling.
LRESULT CALLBACK Window::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (self != nullptr && message >= VXSCN_SCAN_STATUS && message <= VXSCN_PREVIEWFILE_NUM) {
    // Two times are kept: Now() at receipt is scaled, while GetMessageTime is the real time of
    // posting, which PostedGap scales later.
    self->received_.push_back(
        Message{message, wParam, lParam, Now(), static_cast<uint32_t>(::GetMessageTime())});
    return 0;
  }
  return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

// Each round empties the queue, tests the condition and only then the time. Even a timeout of 0
// therefore sees everything already queued, and a message that arrives just at the limit still
// counts.
bool Window::PumpUntil(const std::function<bool(const std::vector<Message>&)>& done,
                       uint32_t timeoutMs) {
  const uint32_t start = Now();
  for (;;) {
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
    if (done(received_)) return true;
    // The rest is turned into real time: 250 ms left at scale 25 gives 250 / 25 + 1 = 11 ms. The
    // added 1 keeps the wait from becoming 0 and spinning.
    const uint32_t elapsed = Now() - start;
    if (elapsed >= timeoutMs) return false;
    // Sleep until a message arrives, at most a few ms of real time.
    const DWORD realWait = (timeoutMs - elapsed) / g_scale + 1;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, realWait < 20 ? realWait : 20, QS_ALLINPUT);
  }
}

void Window::PumpFor(uint32_t ms) {
  PumpUntil([](const std::vector<Message>&) { return false; }, ms);
}

// The result is an index into the whole list, not relative to from, or -1 on a timeout. A match
// already recorded at or after from counts at once, so callers choose from to leave out older
// messages.
int Window::WaitFor(UINT message, WPARAM wParam, size_t from, uint32_t timeoutMs) {
  int found = -1;
  PumpUntil(
      [&](const std::vector<Message>& all) {
        for (size_t i = from; i < all.size(); ++i) {
          if (all[i].message == message && all[i].wParam == wParam) {
            found = static_cast<int>(i);
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

int Window::WaitForAny(UINT message, size_t from, uint32_t timeoutMs) {
  int found = -1;
  PumpUntil(
      [&](const std::vector<Message>& all) {
        for (size_t i = from; i < all.size(); ++i) {
          if (all[i].message == message) {
            found = static_cast<int>(i);
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

// Posting times are real, so 160 ms apart at scale 25 gives 4000. The arguments must be in order,
// or the unsigned difference becomes huge.
uint32_t PostedGap(const Message& earlier, const Message& later) {
  return (later.posted - earlier.posted) * g_scale;
}

std::string Describe(const Message& m) {
  std::ostringstream out;
  out << m.message << "(" << static_cast<unsigned long long>(m.wParam) << ","
      << static_cast<long long>(m.lParam) << ")";
  return out.str();
}

// A start index at or past the end gives an empty text.
std::string Describe(const std::vector<Message>& messages, size_t from) {
  std::string text;
  for (size_t i = from; i < messages.size(); ++i) {
    if (!text.empty()) text += ' ';
    text += Describe(messages[i]);
  }
  return text;
}

// Password and Code stay empty. The folder name has to fit FolderName with its terminator.
MachineInfo Record(const char* folder) {
  MachineInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.UserId, "user1");
  std::strcpy(info.FolderName, folder);
  return info;
}

ScanSettings ColourSettings() {
  ScanSettings s;
  // Fields not set below are 0.
  std::memset(&s, 0, sizeof s);
  s.nFileFormat = 2;  // RGB
  s.nImgSize = 4;     // A4
  s.nImgPos = 1;      // the feeder
  s.nResizeImg = 4;
  s.nRez = 200;
  s.nClrMode = 3;       // colour
  s.nImgType = 2;       // photo
  s.nJpegCompRate = 0;  // bitmap page files
  s.nScanModed = 1;
  return s;
}

::testing::AssertionResult ConnectUntilReady(Library& dll, const DvdDriver* driver, Window& window,
                                             const char* folder) {
  if (!dll.Loaded()) return ::testing::AssertionFailure() << "dovaduvi.dll is not loaded";
  const int set = dll.SetDriver(driver);
  if (set != 0) return ::testing::AssertionFailure() << "DoVadUviSetDriver gave " << set;
  MachineInfo info = Record(folder);
  const int connected = dll.Connect(window.Handle(), &info);
  if (connected != 0) return ::testing::AssertionFailure() << "DoVadUviConnect gave " << connected;
  // The search starts at index 0, so a window used for an earlier session must be cleared first or
  // its old READY would count. When READY does not come, the connection is left open for the
  // caller to end.
  if (window.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, 0, 10000) < 0) {
    return ::testing::AssertionFailure() << "no READY: " << Describe(window.Received());
  }
  return ::testing::AssertionSuccess();
}

// Returns the child's exit code, which is 0 when its tests pass. The own codes lie apart from
// those: 1000 when the program's path cannot be had, 1001 when the child does not start, and 1002
// when it outlasts 120 real seconds. The 1003 goes to the killed child and is not returned.
DWORD RunThisProgram(const char* test, const char* variable) {
  char exe[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) return 1000;
  // The path is quoted because it may contain spaces. The variable is set only around
  // CreateProcessA: the child gets a copy of the environment, and this process must not keep it,
  // or the child's test would run here too.
  std::string command =
      std::string("\"") + exe + "\" --gtest_brief=1 --gtest_filter=" + std::string(test);
  ::SetEnvironmentVariableA(variable, "1");
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  const BOOL started = ::CreateProcessA(exe, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  ::SetEnvironmentVariableA(variable, nullptr);
  if (!started) return 1001;
  DWORD code = 1002;
  if (::WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.hProcess, &code);
  } else {
    ::TerminateProcess(process.hProcess, 1003);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

namespace {

// NtQuerySystemInformation(SystemHandleInformation): every handle of the
// system, each with the id of the process that holds it.
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
// Field order and sizes must follow the system's layout, since the table is read straight from its
// bytes; only the owner is used.
struct SystemHandleEntry {
  ULONG ownerProcessId;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  void* object;
  ULONG access;
};
struct SystemHandles {
  ULONG count;
  // The first of count entries that lie one after another in the buffer.
  SystemHandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

// Returns 0 when the table cannot be had.
uint32_t HandlesInSystemTable() {
  const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    ULONG size = 0;
    const LONG status =
        query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &size);
    // The table did not fit in the buffer, so it doubles from 64 KB to 128 KB and so on. Asking
    // again each time also copes with a table that grows in between.
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return 0;
    break;
  }
  const auto* table = reinterpret_cast<const SystemHandles*>(buffer.data());
  const DWORD self = ::GetCurrentProcessId();
  uint32_t count = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].ownerProcessId == self) ++count;
  }
  return count;
}

}  // namespace

uint32_t ProcessHandleCount() {
  DWORD count = 0;
  // A count of 0 is treated as no answer, and the system's table is counted instead.
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
  return HandlesInSystemTable();
}

// Takes an index and gives it straight back, so the process holds what it held before.
// TLS_OUT_OF_INDEXES comes back when none is free.
DWORD NextTlsIndex() {
  const DWORD index = ::TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
  return index;
}

// Takes every free index, counts them and returns them all. Until the second loop has run, a
// TlsAlloc on another thread would fail, so call it only while nothing else needs one.
uint32_t FreeTlsIndexes() {
  std::vector<DWORD> taken;
  for (DWORD index = ::TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = ::TlsAlloc()) {
    taken.push_back(index);
  }
  for (DWORD index : taken) ::TlsFree(index);
  return static_cast<uint32_t>(taken.size());
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  uint8_t block[65536];
  DWORD got = 0;
  bool ok = true;
  // A successful read of 0 bytes is the end of the file. On a read error the result is false, and
  // bytes keeps what was read so far.
  while ((ok = ::ReadFile(file, block, sizeof block, &got, nullptr) != FALSE) && got > 0) {
    bytes->insert(bytes->end(), block, block + got);
  }
  ::CloseHandle(file);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as a failure, though the file then stays on disk.
  const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                              nullptr) != FALSE &&
                  written == bytes.size();
  ::CloseHandle(file);
  return ok;
}

// Also true for a directory.
bool FileExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string TempPath() {
  char buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof buffer, buffer);
  // When the buffer is too small the call returns the size needed, which is above MAX_PATH, and
  // the result is an empty string. Otherwise the path ends in a backslash, so callers append names
  // directly.
  return std::string(buffer, n <= MAX_PATH ? n : 0);
}

std::string WindowsDirectory() {
  char buffer[MAX_PATH + 1];
  const UINT n = ::GetSystemWindowsDirectoryA(buffer, sizeof buffer);
  return std::string(buffer, n <= MAX_PATH ? n : 0);
}

std::string LogPath() { return WindowsDirectory() + "\\TWAIN_32\\DIDIVOVA\\dovaduvi.log"; }

}  // namespace caller

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  // One scale for this program and the library: the library reads the same
  // variable when it is loaded.
  const char* scale = std::getenv("DOVADUVI_TEST_CLOCK_SCALE");
  // Put into the environment, the default reaches both the library loaded later and any child
  // process, so all of them run at the same scale.
  if (scale == nullptr) {
    _putenv_s("DOVADUVI_TEST_CLOCK_SCALE", "25");
    scale = "25";
  }
  caller::g_scale = static_cast<uint32_t>(std::strtoul(scale, nullptr, 10));
  // Text that is not a number parses as 0 and falls back to real time.
  if (caller::g_scale == 0) caller::g_scale = 1;
  dvd::plat::SetClockScale(caller::g_scale);

  if (!caller::Window::RegisterWindowClass()) {
    std::fprintf(stderr, "RegisterClass failed: %lu\n", ::GetLastError());
    return 2;
  }
  return RUN_ALL_TESTS();
}
