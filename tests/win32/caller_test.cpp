// The caller's view of dovaduvi.dll without a scanner: the export table as
// GetProcAddress sees it, the usbscan driver finding nothing, the connection
// time-out, the named events, and the log file that DebugMode turns on.
//
// tests/win32/run-wine-tests.sh runs the Log tests once per registry and
// Windows version setting, with DVD_EXPECT_OS set to the version it made
// Wine report.
#include "tests/win32/caller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace caller {
namespace {

// ------------------------------------------------------------ exports

TEST(Exports, NamesAndOrdinalsReachTheSameFunctions) {
  Library dll;
  ASSERT_TRUE(dll.Loaded());
  const char* const names[] = {
      "DoVadUviConnect",     "DoVadUviStart",     "DoVadUviDisConnect",    "DoVadUviCancel",
      "DoVadUviNextPageReq", "GetMachineInfo",    "DoVadUviStartAfterJam", "DoVadUviCancelAfterJam",
      "DoVadUviLogon",       "DoVadUviSetDriver", "DoVadUviDefaultDriver", "DoVadUviSetCapture",
  };
  for (uint16_t ordinal = 1; ordinal <= 12; ++ordinal) {
    const char* name = names[ordinal - 1];
    SCOPED_TRACE(name);
    void* byName = dll.ByName(name);
    ASSERT_NE(nullptr, byName);
    EXPECT_EQ(byName, dll.ByOrdinal(ordinal));
  }
  EXPECT_EQ(nullptr, dll.ByOrdinal(13));
  // Only the table's names leave the library: neither the platform layer's
  // functions nor decorated C++ names.
  for (const char* hidden :
       {"DvdWindowCreate", "DllMain", "OpenLogFile", "_ZN3dvd4plat13SetClockScaleEj"}) {
    EXPECT_EQ(nullptr, dll.ByName(hidden)) << hidden;
  }
}

TEST(Exports, CallsBeforeAnyConnection) {
  Library dll;
  ASSERT_TRUE(dll.Loaded());
  MachineInfo info;
  std::memset(&info, 0x5A, sizeof info);
  const MachineInfo before = info;
  EXPECT_EQ(-1, dll.MachineInfoOf(&info));
  EXPECT_EQ(0, std::memcmp(&before, &info, sizeof info)) << "record untouched";
  EXPECT_EQ(-1, dll.MachineInfoOf(nullptr));
  EXPECT_EQ(-1, dll.Logon());
  // The exports that only set an event find none and do nothing else; the
  // disconnect has no thread to wait for.
  ScanSettings settings = {};
  settings.nRez = 600;
  EXPECT_EQ(1, dll.Start(&settings, 1));
  EXPECT_EQ(0, dll.Cancel());
  EXPECT_EQ(0, dll.NextPageReq());
  EXPECT_EQ(1, dll.StartAfterJam());
  EXPECT_EQ(1, dll.CancelAfterJam());
  EXPECT_EQ(0, dll.DisConnect());
  HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, "ScanStartEvent");
  EXPECT_EQ(nullptr, event) << "no event was created";
  if (event != nullptr) ::CloseHandle(event);
}

// ------------------------------------------------------------ no scanner

TEST(NoScanner, SetupApiSearchFindsNoStillImageDevice) {
  Library dll;
  ASSERT_TRUE(dll.Loaded());
  const DvdDriver* driver = dll.DefaultDriver();
  ASSERT_NE(nullptr, driver);
  void* set = driver->open_interface_set(driver->context);
  ASSERT_NE(nullptr, set);
  char path[MAX_PATH] = "";
  uint32_t required = 0;
  EXPECT_EQ(DVD_ENUM_NO_MORE,
            driver->enum_interface(driver->context, set, 0, path, sizeof path, &required));
  driver->close_interface_set(driver->context, set);
}

TEST(NoScanner, ConnectTimesOutWhileAttemptsGoOnEveryThreeSeconds) {
  Library dll;
  ASSERT_TRUE(dll.Loaded());
  ASSERT_EQ(0, dll.SetDriver(nullptr)) << "the usbscan driver";
  Window window;
  ASSERT_NE(nullptr, window.Handle());

  MachineInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.UserId, "user1");
  std::strcpy(info.Password, "secret");
  std::strcpy(info.Code, "1234");
  std::strcpy(info.FolderName, "VX_TEST");
  const uint32_t start = Now();
  EXPECT_EQ(-11, dll.Connect(window.Handle(), &info));
  const uint32_t waited = Now() - start;
  EXPECT_GE(waited, 24000u);
  EXPECT_LE(waited, 35000u);

  // The record holds the device object's defaults and empty texts.
  MachineInfo defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.JpegRes = 200;
  defaults.RgbRes = 200;
  defaults.ExtMem = 32;
  EXPECT_EQ(0, std::memcmp(&defaults, &info, sizeof info));

  // The twelve events exist and other components find them by name.
  for (const char* name : kEventNames) {
    HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name);
    EXPECT_NE(nullptr, event) << name;
    if (event != nullptr) ::CloseHandle(event);
  }

  // Status 16 at the thread's start, then 14 for every failed open, about
  // 3 s apart; the attempts go on after the time-out.
  window.PumpFor(7000);
  std::vector<Message> failures;
  for (const Message& m : window.Received()) {
    ASSERT_EQ(static_cast<UINT>(VXSCN_SCAN_STATUS), m.message) << Describe(window.Received());
    if (m.wParam == SCN_STATUS_CONNECT_FAILED) failures.push_back(m);
    EXPECT_EQ(0, m.lParam);
  }
  ASSERT_FALSE(window.Received().empty());
  EXPECT_EQ(WPARAM{SCN_STATUS_CONNECTING}, window.Received().front().wParam);
  EXPECT_GE(failures.size(), 9u) << Describe(window.Received());
  EXPECT_LE(failures.size(), 12u) << Describe(window.Received());
  for (size_t i = 1; i < failures.size(); ++i) {
    const uint32_t gap = PostedGap(failures[i - 1], failures[i]);
    EXPECT_GE(gap, 2000u) << "between status 14 number " << i << " and " << i + 1;
    EXPECT_LE(gap, 5000u) << "between status 14 number " << i << " and " << i + 1;
  }
  EXPECT_GT(failures.back().tick - start, waited) << "attempts go on after -11";

  EXPECT_EQ(0, dll.DisConnect());
  EXPECT_EQ(0, dll.Logon()) << "the device object outlives the thread";
  for (const char* name : kEventNames) {
    HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name);
    EXPECT_EQ(nullptr, event) << name << " is closed by the disconnect";
    if (event != nullptr) ::CloseHandle(event);
  }
  const size_t after = window.Received().size();
  window.PumpFor(4000);
  EXPECT_EQ(after, window.Received().size())
      << "nothing is posted once disconnected: " << Describe(window.Received(), after);
}

// ------------------------------------------------------------ log file

std::vector<uint8_t> HundredBytes() {
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('a' + i % 26);
  return bytes;
}

// The version Wine reports, as the library reads it.
TEST(Log, WindowsVersionIsTheOneTheRunSet) {
  const char* expected = std::getenv("DVD_EXPECT_OS");
  if (expected == nullptr) GTEST_SKIP() << "DVD_EXPECT_OS not set";
  OSVERSIONINFOA version;
  std::memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = 148;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(::GetVersionExA(&version));
#pragma GCC diagnostic pop
  EXPECT_EQ(2u, version.dwPlatformId);
  EXPECT_EQ(std::string(expected),
            std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion));
}

TEST(Log, LoadAppendsALineFeedAndLinesEndInCrLf) {
  ASSERT_TRUE(WriteWholeFile(LogPath(), HundredBytes())) << LogPath();
  {
    Library dll;
    ASSERT_TRUE(dll.Loaded());
    std::vector<uint8_t> log;
    ASSERT_TRUE(ReadWholeFile(LogPath(), &log));
    ASSERT_EQ(101u, log.size());
    EXPECT_TRUE(std::equal(log.begin(), log.begin() + 100, HundredBytes().begin()));
    EXPECT_EQ(0x0A, log[100]);

    EXPECT_EQ(-1, dll.Logon());
    EXPECT_EQ(-1, dll.MachineInfoOf(nullptr));
    ASSERT_TRUE(ReadWholeFile(LogPath(), &log));
    const std::string lines(log.begin() + 101, log.end());
    const std::regex expected(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  "
        "DoVadUviLogon\\(\\) is called\n\r\n"
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  "
        "=== GetMachineInfo\\(\\) is called\n\r\n"
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  "
        "===  -> GetMachineInfo\\(\\) FAILED\n\r\n");
    EXPECT_TRUE(std::regex_match(lines, expected)) << "log after the load:\n" << lines;

    // The library holds the file open, sharing it for reading and writing.
    HANDLE exclusive = ::CreateFileA(LogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, exclusive);
    if (exclusive != INVALID_HANDLE_VALUE) ::CloseHandle(exclusive);
  }
  // The unload closed it.
  HANDLE exclusive = ::CreateFileA(LogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, exclusive);
  if (exclusive != INVALID_HANDLE_VALUE) ::CloseHandle(exclusive);
}

TEST(Log, FileIsLeftAloneWithoutBitZero) {
  ASSERT_TRUE(WriteWholeFile(LogPath(), HundredBytes())) << LogPath();
  {
    Library dll;
    ASSERT_TRUE(dll.Loaded());
    EXPECT_EQ(-1, dll.Logon());
  }
  std::vector<uint8_t> log;
  ASSERT_TRUE(ReadWholeFile(LogPath(), &log));
  EXPECT_EQ(HundredBytes(), log);
}

}  // namespace
}  // namespace caller
