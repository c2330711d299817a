// Unloading libdovaduvi.so while its threads run. A plug-in host (SANE's
// dll backend at sane_exit, say) calls dlclose without DoVadUviDisConnect:
// while connected, or after DoVadUviConnect gave -11 and the connection
// attempts go on. The process must keep running, and when it loads the
// library again, a new DoVadUviConnect must connect.
//
// The library is the test build (libdovaduvi_test_hooks.so), which takes the
// clock speed-up from DOVADUVI_TEST_CLOCK_SCALE at its load; this program's
// own platform layer, which times the simulator, runs at the same speed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "dovaduvi/window.h"
#include "platform/platform.h"
#include "simulator/simulator.h"

namespace {

constexpr uint32_t kScale = 50;
constexpr const char* kScaleText = "50";

// The exports of one dlopen of the library.
class Library {
 public:
  bool Load() {
    handle_ = dlopen(DOVADUVI_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return false;
    }
    Take("DoVadUviSetDriver", &SetDriver);
    Take("DoVadUviConnect", &Connect);
    Take("DoVadUviDisConnect", &DisConnect);
    Take("DvdWindowCreate", &CreateWindow);
    Take("DvdWindowGetMessage", &GetMessage);
    Take("DvdWindowDestroy", &DestroyWindow);
    return SetDriver && Connect && DisConnect && CreateWindow && GetMessage && DestroyWindow;
  }
  // dlclose, as the host does; the exports are not called afterwards.
  void Unload() {
    ASSERT_EQ(0, dlclose(handle_)) << dlerror();
    handle_ = nullptr;
  }
  // Take messages until status `code` arrives (library milliseconds).
  bool WaitStatus(void* window, uint64_t code, uint32_t timeoutMs = 60000) {
    DvdMessage m{};
    while (GetMessage(window, timeoutMs, &m) == 1) {
      if (m.message == VXSCN_SCAN_STATUS && m.wParam == code) return true;
    }
    return false;
  }

  int32_t (*SetDriver)(const DvdDriver*) = nullptr;
  int32_t (*Connect)(void*, MachineInfo*) = nullptr;
  int32_t (*DisConnect)() = nullptr;
  void* (*CreateWindow)() = nullptr;
  int32_t (*GetMessage)(void*, uint32_t, DvdMessage*) = nullptr;
  int32_t (*DestroyWindow)(void*) = nullptr;

 private:
  template <typename F>
  void Take(const char* name, F* f) {
    *f = reinterpret_cast<F>(dlsym(handle_, name));
    EXPECT_NE(nullptr, *f) << name;
  }
  void* handle_ = nullptr;
};

class Unload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("DOVADUVI_REGISTRY", "/nonexistent/dovaduvi-registry.reg", 1);
    setenv("DOVADUVI_TEST_CLOCK_SCALE", kScaleText, 1);
    dvd::plat::SetClockScale(kScale);
  }

  static MachineInfo Record() {
    MachineInfo record{};
    std::strcpy(record.UserId, "user");
    return record;
  }

  // Load the library again, connect with the simulator, see status 15 and
  // disconnect: a new connection works after the unload.
  void ConnectAgain(dvd::sim::Simulator& sim) {
    Library again;
    ASSERT_TRUE(again.Load());
    ASSERT_EQ(0, again.SetDriver(sim.Driver()));
    void* window = again.CreateWindow();
    MachineInfo record = Record();
    EXPECT_EQ(0, again.Connect(window, &record));
    EXPECT_TRUE(again.WaitStatus(window, SCN_STATUS_READY));
    EXPECT_EQ(0, again.DisConnect());
    EXPECT_EQ(0, again.DestroyWindow(window));
    EXPECT_EQ(0, again.SetDriver(nullptr));
    again.Unload();
  }

  // Let the library's threads run on after the unload: a second of real
  // time is a hundred idle passes, or some fifteen connection attempts.
  static void RunOn() { usleep(1000 * 1000); }
};

TEST_F(Unload, WhileConnectedTheProcessRunsOnAndConnectsAfterALoadAgain) {
  dvd::sim::Simulator sim;
  {
    Library first;
    ASSERT_TRUE(first.Load());
    ASSERT_EQ(0, first.SetDriver(sim.Driver()));
    void* window = first.CreateWindow();
    MachineInfo record = Record();
    ASSERT_EQ(0, first.Connect(window, &record));
    ASSERT_TRUE(first.WaitStatus(window, SCN_STATUS_READY));
    // The host's window goes with it; the threads' posts then go nowhere.
    EXPECT_EQ(0, first.DestroyWindow(window));
    first.Unload();
  }
  RunOn();
  ConnectAgain(sim);
  // The new connect ended the connection left running (its DisconnectReq,
  // its device closed) before it made its own.
  const std::vector<uint8_t> requests = sim.VendorRequests();
  EXPECT_EQ(2, std::count(requests.begin(), requests.end(), uint8_t{0x42}));
  EXPECT_EQ(0u, sim.OpenHandles());
}

TEST_F(Unload, DuringConnectionAttemptsTheProcessRunsOnAndConnectsAfterALoadAgain) {
  dvd::sim::Options none;
  none.interfaces.clear();  // no scanner: every attempt fails to open one
  dvd::sim::Simulator absent(none);
  {
    Library first;
    ASSERT_TRUE(first.Load());
    ASSERT_EQ(0, first.SetDriver(absent.Driver()));
    void* window = first.CreateWindow();
    MachineInfo record = Record();
    ASSERT_EQ(DOVADUVI_CONNECT_TIMEOUT, first.Connect(window, &record));
    EXPECT_EQ(0, first.DestroyWindow(window));
    first.Unload();
  }
  RunOn();
  dvd::sim::Simulator sim;
  ConnectAgain(sim);
  EXPECT_EQ(0u, sim.OpenHandles());
}

}  // namespace
