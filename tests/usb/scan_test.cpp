// Scans through the exports on the default driver (libusb) with the scanner
// emulated on USB: a connection, a colour job and a grey preview with their
// page files byte for byte, a read time-out, a stalled pipe, the scanner
// unplugged in the middle of a page, a disconnect while a read waits, and no
// scanner at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "platform/platform.h"
#include "simulator/simulator.h"
#include "tests/engine/harness.h"
#include "tests/usb/emulated_scanner.h"

namespace dvd {
namespace test {
namespace {

class UsbScan : public EndToEnd {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InMockEnvironment()) << "run under umockdev-wrapper";
    EndToEnd::SetUp();
    ASSERT_EQ(DoVadUviSetDriver(nullptr), 0);  // the platform's: libusb
  }
  void TearDown() override {
    if (connected_) Disconnect();
    scanner_.reset();
    sim_.reset();
    EndToEnd::TearDown();
  }

  EmulatedScanner& Plug(const sim::Options& options) {
    sim_ = std::make_unique<sim::Simulator>(options);
    scanner_ = std::make_unique<EmulatedScanner>(*sim_);
    return *scanner_;
  }

  int32_t Connect() {
    MachineInfo record = CallerRecord(folder_.c_str());
    const int32_t r = DoVadUviConnect(window_->handle(), &record);
    connected_ = true;
    machine_ = record;
    return r;
  }

  // Start on an idle connection; the window index of the job's messages.
  // The settings are the caller's own: a preview sets their resolution.
  size_t Start(ScanSettings* settings, int32_t preview = 0) {
    window_->Drain();
    EXPECT_GE(WaitReady(window_->size()), 0);
    const size_t from = window_->size();
    EXPECT_EQ(DoVadUviStart(settings, preview), 1);
    return from;
  }

  int NextFile(size_t from) {
    return window_->WaitFor(
        [](const Msg& m) {
          return m.message == VXSCN_SCANFILE_NUM || m.message == VXSCN_PREVIEWFILE_NUM;
        },
        from);
  }

  void ExpectPage(uint32_t id, const ScanSettings& settings, uint32_t pattern) {
    const sim::Options o = sim_->GetOptions();
    const std::vector<uint8_t> expected =
        sim::ExpectedPageFile(settings, pattern, o.job.width, o.job.height, o.job.cut);
    ASSERT_FALSE(expected.empty());
    const std::vector<uint8_t> actual = ReadFile(PagePath(folder_, id));
    EXPECT_EQ(actual.size(), expected.size()) << "page " << pattern;
    EXPECT_TRUE(actual == expected) << "page " << pattern;
  }

  // A job of `pages` pages, each asked for, each byte-exact; then the end.
  void ScanPages(ScanSettings settings, uint32_t pages) {
    const size_t from = Start(&settings);
    size_t at = from;
    for (uint32_t page = 1; page <= pages; ++page) {
      if (page > 1) DoVadUviNextPageReq();
      const int got = NextFile(at);
      ASSERT_GE(got, 0) << "page " << page;
      const Msg m = window_->all()[static_cast<size_t>(got)];
      ASSERT_EQ(m.message, static_cast<uint32_t>(VXSCN_SCANFILE_NUM));
      ASSERT_NE(m.wParam, 0u) << "page " << page;
      ExpectPage(static_cast<uint32_t>(m.wParam), settings, page);
      at = static_cast<size_t>(got) + 1;
    }
    ASSERT_GE(window_->WaitStatus(SCN_STATUS_JOB_END, from), 0);
    DoVadUviNextPageReq();
    const int end = NextFile(at);
    ASSERT_GE(end, 0);
    EXPECT_EQ(Triples({window_->all()[static_cast<size_t>(end)]}),
              std::vector<Triple>{FileId(0, 3)});
    EXPECT_TRUE(OnlyStatus(window_->Since(from), SCN_STATUS_ERROR).empty());
  }

  std::unique_ptr<EmulatedScanner> scanner_;
  MachineInfo machine_{};
};

TEST_F(UsbScan, ConnectsScansThreeColourPagesAndPreviewsInGrey) {
  EmulatedScanner& scanner = Plug(SimOptions(3));
  ASSERT_EQ(Connect(), 0);
  // The machine information came over the bulk-in pipe.
  EXPECT_EQ(machine_.RgbRes, 600);
  EXPECT_EQ(machine_.ExtMem, 64);
  EXPECT_TRUE(traces_->Contains("OpenDevice - DevicePath = [" + scanner.DevicePath() + "]"));
  EXPECT_TRUE(scanner.Stats().claimed);

  ScanPages(ColourSettings(), 3);

  // A grey preview: its first page only, byte-exact.
  ScanSettings grey = GreySettings();
  const size_t from = Start(&grey, 1);
  const int first = NextFile(from);
  ASSERT_GE(first, 0);
  const Msg m = window_->all()[static_cast<size_t>(first)];
  EXPECT_EQ(m.message, static_cast<uint32_t>(VXSCN_PREVIEWFILE_NUM));
  ExpectPage(static_cast<uint32_t>(m.wParam), grey, 1);
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_JOB_END, from), 0);

  // Disconnecting releases the interface.
  EXPECT_EQ(DoVadUviDisConnect(), 0);
  connected_ = false;
  EXPECT_FALSE(scanner.Stats().claimed);
  EXPECT_EQ(sim_->VendorRequests().back(), 0x42);
}

TEST_F(UsbScan, AReadTimeOutFailsTheAttemptUntilTheScannerAnswers) {
  sim::Options o = SimOptions(1);
  o.machine.silent = true;
  EmulatedScanner& scanner = Plug(o);
  EXPECT_EQ(Connect(), -11);
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_CONNECT_FAILED), 0);
  // MachineInfoAck's three reads timed out in the driver.
  EXPECT_TRUE(traces_->Contains("ReadBulkIn NumberOfBytesRead = [0], [3]\n"));
  EXPECT_TRUE(traces_->Contains(" Error = 121\n"));
  EXPECT_GE(scanner.Stats().discards, 3u);
  // Once the scanner answers, a later attempt connects.
  sim_->Update([](sim::Options& options) { options.machine.silent = false; });
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_READY), 0);
  ScanPages(GreySettings(), 1);
}

TEST_F(UsbScan, AStalledPipeInThePageIsClearedAndThePagesStayWhole) {
  EmulatedScanner& scanner = Plug(SimOptions(2));
  ASSERT_EQ(Connect(), 0);
  // The acknowledgement, the page's first headers, then a stall.
  scanner.StallIn(1, 4);
  ScanPages(ColourSettings(), 2);
  EXPECT_EQ(scanner.Stats().clearHalts, 1u);
  EXPECT_TRUE(traces_->Contains("ReadBulkIn NumberOfBytesRead = [0], [1]\n"));
}

TEST_F(UsbScan, UnpluggedInThePageTheJobEndsAndNothingHangs) {
  EmulatedScanner& scanner = Plug(SimOptions(2));
  ASSERT_EQ(Connect(), 0);
  scanner.UnplugAfterIn(4);
  ScanSettings settings = ColourSettings();
  const size_t from = Start(&settings);
  // Status 13, ABORTING: the caller is told that no page follows.
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_ERROR, from), 0);
  const int none = window_->WaitFor(
      [](const Msg& m) { return m.message == VXSCN_SCANFILE_NUM && m.wParam == 0; }, from);
  ASSERT_GE(none, 0);
  EXPECT_EQ(Triples({window_->all()[static_cast<size_t>(none)]}),
            std::vector<Triple>{FileId(0, 3)});
  EXPECT_TRUE(scanner.Stats().unplugged);
  EXPECT_TRUE(traces_->Contains(" Error = 1167\n"));
  EXPECT_EQ(CountFiles(folder_), 0u);
  // Every later request fails at once; the disconnect returns.
  EXPECT_EQ(DoVadUviDisConnect(), 0);
  connected_ = false;
}

// Unplugged while the connection is idle: the caller hears it (status 13)
// within a few of the monitor's cycles and no "ready" after it; the
// disconnect returns at once, and once the scanner is plugged in again a new
// connection scans.
TEST_F(UsbScan, UnpluggedWhileIdleTheCallerHearsItAndAfterAReplugScansAgain) {
  EmulatedScanner& scanner = Plug(SimOptions(1));
  ASSERT_EQ(Connect(), 0);
  window_->Drain();
  ASSERT_GE(WaitReady(window_->size()), 0);
  const size_t from = window_->size();
  const uint32_t unplugged = plat::GetTickCount();
  scanner.Unplug();
  const int error = window_->WaitStatus(SCN_STATUS_ERROR, from, 10000);
  ASSERT_GE(error, 0) << Describe(window_->Since(from));
  EXPECT_LE(window_->all()[static_cast<size_t>(error)].tick - unplugged, 3000u);
  window_->Collect(3000);
  EXPECT_TRUE(
      OnlyMessage(window_->Since(static_cast<size_t>(error) + 1), VXSCN_SCAN_STATUS).empty())
      << Describe(window_->Since(from));
  const uint32_t before = plat::GetTickCount();
  EXPECT_EQ(DoVadUviDisConnect(), 0);
  connected_ = false;
  EXPECT_LE(plat::GetTickCount() - before, 2000u);

  scanner_.reset();
  sim_->Replug();
  scanner_ = std::make_unique<EmulatedScanner>(*sim_);
  ASSERT_EQ(Connect(), 0);
  ScanPages(GreySettings(), 1);
}

// The acknowledgement never comes: DoVadUviDisConnect ends the read under
// way (the driver's cancel) instead of waiting for its 10 s time-out.
TEST_F(UsbScan, DisconnectEndsAReadOfASilentScannerAtOnce) {
  sim::Options o = SimOptions(1);
  o.job.ackSilent = true;
  EmulatedScanner& scanner = Plug(o);
  ASSERT_EQ(Connect(), 0);
  ScanSettings settings = GreySettings();
  Start(&settings);
  const uint32_t limit = plat::GetTickCount() + kLong;
  while (!traces_->Contains("ReadBulkIn NumberOfBytesRead = [0], [1]\n") &&
         plat::GetTickCount() < limit) {
    plat::Sleep(20);
  }
  ASSERT_TRUE(traces_->Contains("ReadBulkIn NumberOfBytesRead = [0], [1]\n"));
  // The second try's read is under way after its pause.
  plat::Sleep(3000);
  const uint32_t before = plat::GetTickCount();
  EXPECT_EQ(DoVadUviDisConnect(), 0);
  connected_ = false;
  EXPECT_LT(plat::GetTickCount() - before, 3000u);
  EXPECT_TRUE(traces_->Contains(" Error = 995\n"));
  EXPECT_EQ(sim_->VendorRequests().back(), 0x42);
  EXPECT_FALSE(scanner.Stats().claimed);
}

TEST_F(UsbScan, WithNoScannerTheConnectionTimesOutWithStatus14) {
  EXPECT_EQ(Connect(), -11);
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_CONNECT_FAILED), 0);
  EXPECT_FALSE(traces_->Contains("OpenDevice - DevicePath"));
}

}  // namespace
}  // namespace test
}  // namespace dvd
