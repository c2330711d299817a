// dovaduvi-scan without --simulate: it lists the scanner that the libusb
// driver finds on the emulated USB device, and scans a page from it. The
// tool runs as a process of its own; umockdev's preload library and the
// testbed's folder reach it through the environment, so its usbfs traffic
// comes to the emulated scanner in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "simulator/simulator.h"
#include "tests/support/child_run.h"
#include "tests/support/worked_example.h"
#include "tests/usb/emulated_scanner.h"

namespace dvd {
namespace test {
namespace {

using ToolRun = ChildRun;

// Run the tool with `args`, its output on a pipe, for at most `seconds`.
ToolRun RunTool(const std::vector<std::string>& args, int seconds) {
  return RunChild(DOVADUVI_SCAN_TOOL, args, seconds, true);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class UsbTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InMockEnvironment()) << "run under umockdev-wrapper";
    char pattern[] = "/tmp/dvd-usb-tool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    scanner_.reset();
    sim_.reset();
    std::string command = "rm -rf '" + dir_ + "'";
    (void)!system(command.c_str());
  }

  std::string dir_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<EmulatedScanner> scanner_;
};

TEST_F(UsbTool, ListsAndScansTheScannerOnUsb) {
  sim::Options o;
  o.job.pages = 1;
  o.job.width = 70;
  o.job.height = 20;
  sim_ = std::make_unique<sim::Simulator>(o);
  scanner_ = std::make_unique<EmulatedScanner>(*sim_);

  const ToolRun list = RunTool({"--list"}, 30);
  EXPECT_EQ(list.status, 0) << list.out;
  // The emulated device sits on bus 3, port 2.
  EXPECT_EQ(list.out,
            "scanner 1: USB device 7a5c:1a01, interface 02, on USB port 3-2, the one a "
            "scan uses\n    " +
                scanner_->DevicePath() + "\n");

  // -L names it by its port, with what its USB descriptors say (no names
  // here), and the simulator after it.
  const ToolRun devices = RunTool({"-L"}, 30);
  EXPECT_EQ(devices.status, 0) << devices.out;
  EXPECT_EQ(devices.out,
            "device `usb:3-2' is a USB vendor 7a5c product 1a01 multi-function peripheral\n"
            "device `sim' is a dovaduvi simulator virtual device\n");

  const std::string output = dir_ + "/scans";
  const ToolRun scan = RunTool({"--quiet", "-d", "usb:3-2", "-m", "color", "-r", "300", "--paper",
                                "a4", "-s", "flatbed", "--output", output},
                               60);
  ASSERT_EQ(scan.status, 0) << scan.out;
  ScanSettings settings = ExampleSettings();  // colour, 300 dpi, bitmap page files
  const std::vector<uint8_t> expected =
      sim::ExpectedPageFile(settings, 1, o.job.width, o.job.height, o.job.cut);
  EXPECT_TRUE(ReadAll(output + "/page-001.bmp") == expected) << scan.out;
  // It went over the emulated USB device.
  EXPECT_GT(scanner_->Stats().bulkIn, 0u);
  EXPECT_FALSE(scanner_->Stats().claimed);
}

TEST_F(UsbTool, ListsTheNamesOfTheUsbDescriptorsWithoutConnecting) {
  sim_ = std::make_unique<sim::Simulator>(sim::Options{});
  EmulatedOptions e;
  e.product = 0x1A02;
  e.ports = "1.4";
  e.manufacturer = "Example Maker";
  e.productName = "Scanner Unit 2";
  scanner_ = std::make_unique<EmulatedScanner>(*sim_, e);

  const ToolRun devices = RunTool({"-L"}, 30);
  EXPECT_EQ(devices.status, 0) << devices.out;
  EXPECT_EQ(devices.out,
            "device `usb:3-1.4' is a Example Maker Scanner Unit 2 multi-function peripheral\n"
            "device `sim' is a dovaduvi simulator virtual device\n");
  // Nothing was opened, let alone asked.
  EXPECT_EQ(scanner_->Stats().claims, 0u);
  EXPECT_TRUE(scanner_->Stats().setups.empty());
}

// Two scanners: -d takes the one it names, though the library opens the
// first it finds.
TEST_F(UsbTool, DeviceChoosesOneOfTwoScanners) {
  sim::Options o;
  o.job.pages = 1;
  o.job.width = 40;
  o.job.height = 10;
  sim_ = std::make_unique<sim::Simulator>(o);
  sim::Simulator second(o);
  scanner_ = std::make_unique<EmulatedScanner>(*sim_);
  EmulatedOptions e;
  e.ports = "4";
  e.address = 6;
  std::unique_ptr<EmulatedScanner> other = std::make_unique<EmulatedScanner>(second, e);

  const ToolRun devices = RunTool({"-L"}, 30);
  EXPECT_EQ(devices.status, 0) << devices.out;
  EXPECT_NE(devices.out.find("device `usb:3-2' is a "), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find("device `usb:3-4' is a "), std::string::npos) << devices.out;

  for (const char* name : {"usb:3-4", "usb:3-2"}) {
    SCOPED_TRACE(name);
    const uint32_t before2 = scanner_->Stats().bulkIn, before4 = other->Stats().bulkIn;
    const ToolRun scan =
        RunTool({"--quiet", "-d", name, "-s", "flatbed", "--output", dir_ + "/" + (name + 4)}, 60);
    ASSERT_EQ(scan.status, 0) << scan.out;
    const bool fourth = std::string(name) == "usb:3-4";
    EXPECT_EQ(other->Stats().bulkIn > before4, fourth);
    EXPECT_EQ(scanner_->Stats().bulkIn > before2, !fourth);
  }
  other.reset();
}

TEST_F(UsbTool, SaysAtOnceThatNoScannerIsThere) {
  const ToolRun list = RunTool({"--list"}, 30);
  EXPECT_EQ(list.status, 3) << list.out;
  EXPECT_NE(list.out.find("no scanner found"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace test
}  // namespace dvd
