// scanimage with the backend's USB scanner: the one the library's libusb
// driver finds on the USB device that umockdev emulates in this process.
// scanimage runs as a child; umockdev's preload library and the testbed's
// folder reach it through the environment, so its usbfs traffic comes to
// the emulated scanner here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "simulator/simulator.h"
#include "tests/support/child_run.h"
#include "tests/usb/emulated_scanner.h"

namespace dvd {
namespace test {
namespace {

using ScanimageRun = ChildRun;

// scanimage with `args`, for at most `seconds`.
ScanimageRun Scanimage(const std::vector<std::string>& args, int seconds) {
  return RunChild(DVD_SCANIMAGE, args, seconds, false);
}

class SaneUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InMockEnvironment()) << "run under umockdev-wrapper";
    char pattern[] = "/tmp/dvd-sane-usb-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string conf = dir_ + "/conf", tmp = dir_ + "/tmp";
    ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((conf + "/dll.d").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::ofstream(conf + "/dll.d/dovaduvi") << "dovaduvi\n";
    std::ofstream(conf + "/dovaduvi.conf") << "# the USB scanner only\n";
    setenv("SANE_CONFIG_DIR", conf.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("LD_LIBRARY_PATH", DVD_SANE_LIBDIR, 1);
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

TEST_F(SaneUsb, ListsAndScansTheScannerOnUsb) {
  sim::Options o;
  o.job.pages = 1;
  o.job.width = 70;
  o.job.height = 20;
  sim_ = std::make_unique<sim::Simulator>(o);
  scanner_ = std::make_unique<EmulatedScanner>(*sim_);

  const ScanimageRun list = Scanimage({"-L"}, 60);
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(list.out,
            "device `dovaduvi:usb' is a dovaduvi USB scanner 7a5c:1a01, duplex, up to 600 dpi "
            "multi-function peripheral\n");

  const ScanimageRun scan = Scanimage(
      {"-d", "dovaduvi:usb", "--source", "Flatbed", "--resolution", "300", "--format=pnm"}, 60);
  ASSERT_EQ(scan.status, 0);
  const std::string head = "P6\n# SANE data follows\n70 20\n255\n";
  ASSERT_EQ(scan.out.compare(0, head.size(), head), 0) << scan.out.substr(0, 40);
  std::vector<uint8_t> want = sim::ColourPagePixels(1, 70, 20);
  for (size_t i = 0; i + 2 < want.size(); i += 3) std::swap(want[i], want[i + 2]);
  EXPECT_TRUE(std::vector<uint8_t>(scan.out.begin() + static_cast<long>(head.size()),
                                   scan.out.end()) == want);
  EXPECT_GT(scanner_->Stats().bulkIn, 0u);
  EXPECT_FALSE(scanner_->Stats().claimed);
}

TEST_F(SaneUsb, NoScannerOnUsbListsNothing) {
  const ScanimageRun list = Scanimage({"-L"}, 60);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out.find("dovaduvi:"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace test
}  // namespace dvd
