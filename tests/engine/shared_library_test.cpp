// The shared library as a caller loads it: it exports exactly the API, by
// those names, and a connection runs through it (at the real clock: the
// library's own clock is not sped up).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "dovaduvi/window.h"
#include "simulator/simulator.h"

namespace {

class SharedLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("DOVADUVI_REGISTRY", "/nonexistent/dovaduvi-registry.reg", 1);
    library_ = dlopen(DOVADUVI_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }
  // The library stays loaded until the process ends, when its unload step
  // runs.
  template <typename F>
  static F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(library_, name));
  }
  static void* library_;
};
void* SharedLibrary::library_ = nullptr;

TEST_F(SharedLibrary, ExportsTheApiAndNothingOfTheCore) {
  ASSERT_NE(library_, nullptr) << dlerror();
  for (const char* name :
       {"DoVadUviConnect", "DoVadUviStart", "DoVadUviDisConnect", "DoVadUviCancel",
        "DoVadUviNextPageReq", "GetMachineInfo", "DoVadUviStartAfterJam", "DoVadUviCancelAfterJam",
        "DoVadUviLogon", "DoVadUviSetDriver", "DoVadUviDefaultDriver", "DoVadUviSetCapture",
        "DvdWindowCreate", "DvdWindowGetMessage", "DvdWindowDestroy"}) {
    EXPECT_NE(dlsym(library_, name), nullptr) << name;
  }
  // The core's own functions stay inside.
  for (const char* name : {"_ZN3dvd7SessionEv", "_ZN3dvd14DoVadUviThreadEPv",
                           "_ZN3dvd17SendUSBScanStatusEi", "_ZN3dvd4plat5SleepEj"}) {
    EXPECT_EQ(dlsym(library_, name), nullptr) << name;
  }
}

TEST_F(SharedLibrary, ConnectsToTheSimulatorAndDisconnects) {
  ASSERT_NE(library_, nullptr) << dlerror();
  auto setDriver = Get<int32_t (*)(const DvdDriver*)>("DoVadUviSetDriver");
  auto connect = Get<int32_t (*)(void*, MachineInfo*)>("DoVadUviConnect");
  auto disconnect = Get<int32_t (*)()>("DoVadUviDisConnect");
  auto machineInfo = Get<int32_t (*)(MachineInfo*)>("GetMachineInfo");
  auto createWindow = Get<void* (*)()>("DvdWindowCreate");
  auto getMessage = Get<int32_t (*)(void*, uint32_t, DvdMessage*)>("DvdWindowGetMessage");
  auto destroyWindow = Get<int32_t (*)(void*)>("DvdWindowDestroy");

  dvd::sim::Options options;
  options.machine.M = "80";
  dvd::sim::Simulator sim(options);
  ASSERT_EQ(setDriver(sim.Driver()), 0);
  void* window = createWindow();
  MachineInfo record{};
  std::strcpy(record.UserId, "user");
  EXPECT_EQ(connect(window, &record), 0);
  EXPECT_EQ(record.ExtMem, 80);
  // The first statuses: 16, 16, 15.
  DvdMessage m{};
  for (uint64_t expected : {16u, 16u, 15u}) {
    ASSERT_EQ(getMessage(window, 5000, &m), 1);
    EXPECT_EQ(m.message, VXSCN_SCAN_STATUS);
    EXPECT_EQ(m.wParam, expected);
  }
  EXPECT_EQ(disconnect(), 0);
  EXPECT_EQ(sim.VendorRequests().back(), 0x42);
  EXPECT_EQ(sim.OpenHandles(), 0u);
  MachineInfo after{};
  EXPECT_EQ(machineInfo(&after), 0);
  EXPECT_EQ(after.ExtMem, 80);
  destroyWindow(window);
  EXPECT_EQ(setDriver(nullptr), 0);
}

}  // namespace
