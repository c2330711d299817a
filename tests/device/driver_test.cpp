// The driver plug-in point: installing a driver, refusing an incomplete
// table, restoring the default, and a device object keeping its driver.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "device/com.h"
#include "device_test_support.h"
#include "platform/platform.h"
#include "scripted_driver.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {
namespace {

class DriverTest : public DeviceTest {};

TEST_F(DriverTest, DefaultDriverIsThePlatformsAndComplete) {
  const DvdDriver* d = DoVadUviDefaultDriver();
  ASSERT_EQ(plat::DefaultUsbDriver(), d);
  EXPECT_EQ(DVD_DRIVER_VERSION, d->version);
  EXPECT_EQ(0, DoVadUviSetDriver(d));
}

TEST_F(DriverTest, IncompleteTableIsRefusedAndTheInstalledOneStays) {
  sim::Simulator s;
  Install(s.Driver());
  // Each member missing in turn, then an unknown version.
  for (int member = 0; member <= 9; ++member) {
    SCOPED_TRACE("member " + std::to_string(member));
    DvdDriver table = *s.Driver();
    switch (member) {
      case 0:
        table.open_interface_set = nullptr;
        break;
      case 1:
        table.enum_interface = nullptr;
        break;
      case 2:
        table.close_interface_set = nullptr;
        break;
      case 3:
        table.open = nullptr;
        break;
      case 4:
        table.ioctl = nullptr;
        break;
      case 5:
        table.read = nullptr;
        break;
      case 6:
        table.write = nullptr;
        break;
      case 7:
        table.close = nullptr;
        break;
      case 8:
        table.last_error = nullptr;
        break;
      case 9:
        table.version = DVD_DRIVER_VERSION + 1;
        break;
    }
    EXPECT_EQ(-1, DoVadUviSetDriver(&table));
    CDoVadUviCom com;
    EXPECT_EQ(0, com.InitVxUscScn());  // still the simulator
  }
}

TEST_F(DriverTest, NullRestoresTheDefault) {
  sim::Simulator s;
  Install(s.Driver());
  EXPECT_EQ(0, DoVadUviSetDriver(nullptr));
  s.ClearRecord();
  CDoVadUviCom com;
  com.InitVxUscScn();  // the default driver: whatever it finds, not the simulator
  com.CloseDevice();
  EXPECT_TRUE(s.Record().empty());
}

TEST_F(DriverTest, DeviceObjectKeepsTheDriverItWasMadeWith) {
  sim::Simulator s;
  DvdDriver table = *s.Driver();
  Install(&table);
  CDoVadUviCom com;
  // The table is copied: neither a change of the installed table nor a new
  // installation reaches an object already made.
  table.ioctl = nullptr;
  table.read = nullptr;
  ScriptedDriver other;
  Install(other.Driver());
  ASSERT_EQ(0, com.InitVxUscScn());
  EXPECT_EQ(0, com.ConnectReq(10000));
  EXPECT_EQ(std::vector<uint8_t>{0x41}, s.VendorRequests());
  EXPECT_EQ(0u, other.Timeouts().size());
  // A new object takes the new driver.
  CDoVadUviCom next;
  ASSERT_EQ(0, next.InitVxUscScn());
  EXPECT_EQ(std::vector<uint32_t>{3}, other.Timeouts());
}

// A table of version 1 ends at last_error: it is accepted, and nothing
// beyond it is read (the table below is exactly that long, on the heap, so
// that a read past it shows under the address sanitizer).
TEST_F(DriverTest, VersionOneTableWithoutCancelIsAccepted) {
  sim::Simulator s;
  const size_t size = offsetof(DvdDriver, cancel);
  std::unique_ptr<unsigned char[]> storage(new unsigned char[size]);
  std::memcpy(storage.get(), s.Driver(), size);
  auto* table = reinterpret_cast<DvdDriver*>(storage.get());
  table->version = 1;
  Install(table);
  CDoVadUviCom com;
  ASSERT_EQ(0, com.InitVxUscScn());
  EXPECT_EQ(0, com.ConnectReq(10000));
  // Nothing to cancel with: the transfers run to their end.
  com.CancelTransfers();
  EXPECT_EQ(std::vector<uint8_t>{0x41}, s.VendorRequests());
}

TEST_F(DriverTest, VersionTwoTableMayLackCancel) {
  sim::Simulator s;
  DvdDriver table = *s.Driver();
  ASSERT_EQ(2u, table.version);
  table.cancel = nullptr;
  Install(&table);
  CDoVadUviCom com;
  ASSERT_EQ(0, com.InitVxUscScn());
  EXPECT_EQ(0, com.ConnectReq(10000));
}

}  // namespace
}  // namespace test
}  // namespace dvd
