// scanimage with the backend's USB scanner: the one the library's libusb
// driver finds on the USB device that umockdev emulates in this process.
// scanimage runs as a child; umockdev's preload library and the testbed's
// folder reach it through the environment, so its usbfs traffic comes to
// the emulated scanner here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// Vendor requests on the wire.
constexpr uint8_t kConnect = 0x41, kDisconnect = 0x42, kJobEnd = 0x83, kCancel = 0xC0;

// Vendor request codes as the trace of a test failure shows them.
std::string Hex(const std::vector<uint8_t>& codes) {
  std::string out;
  for (uint8_t c : codes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " %02x", c);
    out += hex;
  }
  return out;
}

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
  o.job.look.style = sim::PageLook::Style::kClassic;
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

// A flatbed page through scanimage, as the scanner sees it: once the page
// is read, scanimage cancels and closes. The job has delivered its page, so
// the cancel sends nothing, and the job ends with its job-end exchange
// before the connection closes.
TEST_F(SaneUsb, AFlatbedPageEndsItsJobOnTheWireBeforeTheDisconnect) {
  sim::Options o;
  // A page that takes scanimage about as long to read as the library takes
  // to end the job after it.
  o.job.width = 1000;
  o.job.height = 1000;
  sim_ = std::make_unique<sim::Simulator>(o);
  scanner_ = std::make_unique<EmulatedScanner>(*sim_);

  const ScanimageRun scan =
      Scanimage({"-d", "dovaduvi:usb", "--source", "Flatbed", "--format=pnm"}, 60);
  ASSERT_EQ(scan.status, 0);
  const std::vector<uint8_t> all = sim_->VendorRequests();
  // The requests of scanimage's connection (the last one).
  const auto from = std::find(all.rbegin(), all.rend(), kConnect).base();
  ASSERT_NE(from, all.begin()) << "no connection";
  const std::vector<uint8_t> requests(from, all.end());
  const std::string seen = Hex(requests);
  const auto jobEnd = std::find(requests.begin(), requests.end(), kJobEnd);
  const auto disconnect = std::find(requests.begin(), requests.end(), kDisconnect);
  EXPECT_NE(jobEnd, requests.end()) << "no job end:" << seen;
  EXPECT_LT(jobEnd, disconnect) << seen;
  EXPECT_EQ(std::count(requests.begin(), requests.end(), kCancel), 0) << seen;
  EXPECT_EQ(disconnect, requests.end() - 1) << seen;
}

// The same through libsane in this process, as a GUI front end drives the
// backend: once the flatbed's page is read, sane_cancel sends nothing to
// the scanner, and the next scan is a job of its own.
TEST_F(SaneUsb, ACancelAfterTheFlatbedPageSendsNothingToTheScanner) {
  sim::Options o;
  o.job.width = 70;
  o.job.height = 20;
  o.job.look.style = sim::PageLook::Style::kClassic;
  sim_ = std::make_unique<sim::Simulator>(o);
  scanner_ = std::make_unique<EmulatedScanner>(*sim_);
  ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
  SANE_Handle h = nullptr;
  ASSERT_EQ(sane_open("dovaduvi:usb", &h), SANE_STATUS_GOOD);
  char flatbed[] = "Flatbed";
  SANE_Int source = 1;
  while (const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, source)) {
    if (d->name != nullptr && std::strcmp(d->name, SANE_NAME_SCAN_SOURCE) == 0) break;
    ++source;
  }
  ASSERT_EQ(sane_control_option(h, source, SANE_ACTION_SET_VALUE, flatbed, nullptr),
            SANE_STATUS_GOOD);
  for (int job = 1; job <= 2; ++job) {
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD) << "job " << job;
    std::vector<uint8_t> page;
    SANE_Byte buffer[4096];
    SANE_Int got = 0;
    SANE_Status s;
    while ((s = sane_read(h, buffer, sizeof buffer, &got)) == SANE_STATUS_GOOD)
      page.insert(page.end(), buffer, buffer + got);
    EXPECT_EQ(s, SANE_STATUS_EOF) << "job " << job;
    EXPECT_EQ(page.size(), 70u * 3 * 20) << "job " << job;
    sane_cancel(h);
  }
  sane_close(h);
  sane_exit();
  const std::vector<uint8_t> requests = sim_->VendorRequests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), kCancel), 0) << Hex(requests);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), kJobEnd), 2) << Hex(requests);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), kDisconnect) << Hex(requests);
}

TEST_F(SaneUsb, NoScannerOnUsbListsNothing) {
  const ScanimageRun list = Scanimage({"-L"}, 60);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out.find("dovaduvi:"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace test
}  // namespace dvd
