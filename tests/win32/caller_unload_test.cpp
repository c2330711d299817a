// FreeLibrary while the library's threads run, as a TWAIN host does when it
// unloads its data source without DoVadUviDisConnect: connected, or after
// DoVadUviConnect gave -11 and the connection attempts go on. The process
// keeps running, the DLL stays mapped until its last thread has ended, and a
// LoadLibrary and DoVadUviConnect afterwards connect anew. When another
// program ends such a connection (it sets the session-wide
// ScanDisconnectEvent), the last thread to end unloads the DLL and closes
// the connection's events and mark, so that any program may connect next.
//
// Each test runs in a process of its own (run-wine-tests.sh), as it leaves
// the DLL loaded or not behind it. The tests named OtherProgram... run only
// as the other program that a test starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "simulator/simulator.h"
#include "tests/win32/caller.h"

namespace caller {
namespace {

constexpr const char* kFolder = "VX_UNLOAD";
constexpr const char* kOtherProgram = "DVD_UNLOAD_OTHER_PROGRAM";
// The event that marks a connection (a program holds it while it is
// connected).
constexpr const char* kConnectionMark = "DoVadUviConnectionEvent";

bool EventExists(const char* name) {
  HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) return false;
  ::CloseHandle(event);
  return true;
}

bool DllIsMapped() { return ::GetModuleHandleA("dovaduvi.dll") != nullptr; }

// Let the threads run on after the unload, taking the window's messages:
// 5 s of the scaled clock are ten idle passes or two connection attempts.
void RunOn(Window& window) { window.PumpFor(5000); }

// Load the DLL again, connect with the simulator, see status 15 and
// disconnect; then the last FreeLibrary unmaps the DLL.
void ConnectAgain(dvd::sim::Simulator& sim) {
  {
    Library again;
    Window window;
    ASSERT_TRUE(ConnectUntilReady(again, sim.Driver(), window, kFolder));
    EXPECT_EQ(0, again.DisConnect());
    EXPECT_EQ(0, again.SetDriver(nullptr));
  }
  EXPECT_FALSE(DllIsMapped()) << "no thread holds the DLL once disconnected";
}

TEST(Unload, WhileConnectedTheProcessRunsOnAndConnectsAfterALoadAgain) {
  dvd::sim::Simulator sim;
  Window window;
  {
    Library first;
    ASSERT_TRUE(ConnectUntilReady(first, sim.Driver(), window, kFolder));
  }
  // The scan and the monitor thread hold the DLL: it stays mapped and they
  // go on posting.
  EXPECT_TRUE(DllIsMapped());
  const size_t mark = window.Received().size();
  RunOn(window);
  EXPECT_LE(0, window.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, mark, 2000))
      << Describe(window.Received(), mark);

  ConnectAgain(sim);
  // The new connect ended the connection left running (its DisconnectReq,
  // its device closed) before it made its own.
  const std::vector<uint8_t> requests = sim.VendorRequests();
  EXPECT_EQ(2, std::count(requests.begin(), requests.end(), uint8_t{0x42}));
  EXPECT_EQ(0u, sim.OpenHandles());
}

TEST(Unload, DuringConnectionAttemptsTheProcessRunsOnAndConnectsAfterALoadAgain) {
  Window window;
  {
    Library first;
    ASSERT_TRUE(first.Loaded());
    ASSERT_EQ(0, first.SetDriver(nullptr)) << "the usbscan driver: no scanner under Wine";
    MachineInfo info = Record(kFolder);
    ASSERT_EQ(DOVADUVI_CONNECT_TIMEOUT, first.Connect(window.Handle(), &info));
  }
  EXPECT_TRUE(DllIsMapped()) << "the scan thread holds the DLL";
  const size_t mark = window.Received().size();
  RunOn(window);
  EXPECT_LE(0, window.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_CONNECT_FAILED, mark, 4000))
      << "the attempts go on: " << Describe(window.Received(), mark);

  dvd::sim::Simulator sim;
  ConnectAgain(sim);
  EXPECT_EQ(0u, sim.OpenHandles());
}

TEST(Unload, AfterDisconnectTheDllIsUnmappedAtOnce) {
  dvd::sim::Simulator sim;
  {
    Library dll;
    ASSERT_TRUE(dll.Loaded());
    ASSERT_EQ(0, dll.SetDriver(sim.Driver()));
    Window window;
    MachineInfo info = Record(kFolder);
    ASSERT_EQ(0, dll.Connect(window.Handle(), &info));
    EXPECT_EQ(0, dll.DisConnect());
    EXPECT_EQ(0, dll.SetDriver(nullptr));
  }
  EXPECT_FALSE(DllIsMapped());
}

// The other program of the test below: it ends the connection that the
// first program left running, as any program of the Windows session can.
TEST(Unload, OtherProgramSetsScanDisconnectEvent) {
  if (std::getenv(kOtherProgram) == nullptr) GTEST_SKIP() << "run as the other program only";
  HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, "ScanDisconnectEvent");
  ASSERT_NE(nullptr, event) << ::GetLastError();
  EXPECT_TRUE(::SetEvent(event));
  ::CloseHandle(event);
}

// The other program that connects next, with a simulator of its own.
TEST(Unload, OtherProgramConnects) {
  if (std::getenv(kOtherProgram) == nullptr) GTEST_SKIP() << "run as the other program only";
  dvd::sim::Simulator sim;
  Library dll;
  Window window;
  ASSERT_TRUE(ConnectUntilReady(dll, sim.Driver(), window, kFolder));
  EXPECT_EQ(0, dll.DisConnect());
  EXPECT_EQ(0, dll.SetDriver(nullptr));
}

TEST(Unload, AConnectionEndedAfterTheUnloadLeavesNothingOpenAndAnotherProgramConnects) {
  dvd::sim::Simulator sim;
  Window window;
  {
    Library first;
    ASSERT_TRUE(ConnectUntilReady(first, sim.Driver(), window, kFolder));
  }
  ASSERT_TRUE(DllIsMapped());
  ASSERT_EQ(0u, RunThisProgram("Unload.OtherProgramSetsScanDisconnectEvent", kOtherProgram));

  // The scan thread sends DisconnectReq, closes the device and ends after
  // the monitor thread; the last of them unloads the DLL.
  ASSERT_TRUE(window.PumpUntil([](const std::vector<Message>&) { return !DllIsMapped(); }, 10000))
      << "the library's threads did not end: " << Describe(window.Received());
  EXPECT_EQ(0x42, sim.VendorRequests().back());
  EXPECT_EQ(0u, sim.OpenHandles());
  // This process holds nothing of the connection any more: no other program
  // holds the events either, so none of them exists.
  EXPECT_FALSE(EventExists(kConnectionMark));
  for (const char* name : kEventNames) EXPECT_FALSE(EventExists(name)) << name;

  EXPECT_EQ(0u, RunThisProgram("Unload.OtherProgramConnects", kOtherProgram))
      << "the other program could not connect";
}

}  // namespace
}  // namespace caller
