// Two programs that use the library at once. The twelve events have fixed
// names in the session's namespace, so a second process's connection would
// open the first one's events: its DoVadUviStart would start a job in the
// first connection and its DoVadUviDisConnect end it. The second process's
// DoVadUviConnect is refused instead, and the first connection runs on.
//
// InUse.SecondProcessIsRefusedAndTheFirstConnectionRunsOn starts this
// program a second time as that second process, running
// InUse.SecondProcess (which does nothing in any other run). The caller's
// own handles on the events, ForDSEvent created before the connection among
// them, are no other process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator/simulator.h"
#include "tests/win32/caller.h"

namespace caller {
namespace {

constexpr const char* kChildVariable = "DVD_IN_USE_SECOND_PROCESS";
constexpr const char* kFolder = "VX_IN_USE";

dvd::sim::Options SmallPages() {
  dvd::sim::Options options;
  options.job.width = 40;
  options.job.height = 10;
  return options;
}

bool IsSet(const char* name) {
  HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) return false;
  const bool set = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::CloseHandle(event);
  return set;
}

// The second process: its connection is refused at once, and its other
// exports reach nothing of the first process's connection.
TEST(InUse, SecondProcess) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by the first process only";
  dvd::sim::Simulator sim(SmallPages());
  Library dll;
  ASSERT_TRUE(dll.Loaded());
  ASSERT_EQ(0, dll.SetDriver(sim.Driver()));
  Window window;
  MachineInfo info = Record(kFolder);
  const uint32_t start = Now();
  EXPECT_EQ(DOVADUVI_CONNECT_IN_USE, dll.Connect(window.Handle(), &info));
  EXPECT_LT(Now() - start, 5000u) << "refused at once, not after the connection wait";
  EXPECT_TRUE(sim.VendorRequests().empty()) << "no scan thread of its own ran";

  ScanSettings settings = ColourSettings();
  EXPECT_EQ(1, dll.Start(&settings, 0));
  EXPECT_EQ(0, dll.NextPageReq());
  EXPECT_EQ(0, dll.Cancel());
  EXPECT_FALSE(IsSet("ScanStartEvent")) << "the first connection's start is untouched";
  EXPECT_FALSE(IsSet("ScanCancelEvent"));
  EXPECT_EQ(0, dll.DisConnect());
  EXPECT_FALSE(IsSet("ScanDisconnectEvent")) << "the first connection's disconnect is untouched";
  window.PumpFor(1000);
  EXPECT_TRUE(window.Received().empty()) << Describe(window.Received());
}

TEST(InUse, SecondProcessIsRefusedAndTheFirstConnectionRunsOn) {
  dvd::sim::Simulator sim(SmallPages());
  Library dll;
  Window window;
  ASSERT_TRUE(ConnectUntilReady(dll, sim.Driver(), window, kFolder));

  EXPECT_EQ(0u, RunThisProgram("InUse.SecondProcess", kChildVariable));

  // The first connection is idle as before: no job was started in it, and
  // it still answers its own caller.
  window.PumpFor(1000);
  const size_t mark = window.Received().size();
  ASSERT_LE(0, window.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, mark, 2000))
      << Describe(window.Received());
  for (const Message& m : window.Received()) {
    EXPECT_NE(WPARAM{SCN_STATUS_STARTED}, m.wParam) << Describe(window.Received());
  }
  ::CreateDirectoryA((TempPath() + kFolder).c_str(), nullptr);
  ScanSettings settings = ColourSettings();
  EXPECT_EQ(1, dll.Start(&settings, 0));
  const int page = window.WaitForAny(VXSCN_SCANFILE_NUM, mark, 30000);
  ASSERT_LE(0, page) << Describe(window.Received(), mark);
  const WPARAM id = window.Received()[static_cast<size_t>(page)].wParam;
  EXPECT_NE(WPARAM{0}, id);
  EXPECT_TRUE(FileExists(TempPath() + kFolder + "\\" + std::to_string(static_cast<int32_t>(id))));
  EXPECT_LE(0, window.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_JOB_END, mark, 30000));
  EXPECT_EQ(0, dll.DisConnect());
  EXPECT_EQ(0x42, sim.VendorRequests().back()) << "the first process's own disconnect";
}

// The caller's own handles on the events are no other process: ForDSEvent
// created before the connection, and all twelve opened during one
// connection and kept across its disconnect into the next.
TEST(InUse, TheCallersOwnEventHandlesAreNoOtherProcess) {
  dvd::sim::Simulator sim(SmallPages());
  Library dll;
  ASSERT_TRUE(dll.Loaded());
  ASSERT_EQ(0, dll.SetDriver(sim.Driver()));
  Window window;
  HANDLE forDS = ::CreateEventA(nullptr, FALSE, FALSE, "ForDSEvent");
  ASSERT_NE(nullptr, forDS);
  MachineInfo info = Record(kFolder);
  ASSERT_EQ(0, dll.Connect(window.Handle(), &info));
  std::vector<HANDLE> kept;
  for (const char* name : kEventNames) {
    HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name);
    EXPECT_NE(nullptr, event) << name;
    if (event != nullptr) kept.push_back(event);
  }
  EXPECT_EQ(0, dll.DisConnect());

  info = Record(kFolder);
  EXPECT_EQ(0, dll.Connect(window.Handle(), &info));
  ::CreateDirectoryA((TempPath() + kFolder).c_str(), nullptr);
  const size_t mark = window.Received().size();
  ScanSettings settings = ColourSettings();
  EXPECT_EQ(1, dll.Start(&settings, 0));
  ASSERT_LE(0, window.WaitForAny(VXSCN_SCANFILE_NUM, mark, 30000))
      << Describe(window.Received(), mark);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(forDS, 2000))
      << "the library sets the caller's ForDSEvent";
  EXPECT_EQ(0, dll.DisConnect());
  for (HANDLE event : kept) ::CloseHandle(event);
  ::CloseHandle(forDS);
}

}  // namespace
}  // namespace caller
