// The libusb driver (DoVadUviDefaultDriver) against the scanner emulated on
// USB: discovery and device paths, opening and claiming, share modes, the
// three I/O controls, bulk transfers, time-outs, cancels, stalls and
// unplugging.
#include "dovaduvi/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "simulator/simulator.h"
#include "tests/platform/clock_support.h"
#include "tests/usb/emulated_scanner.h"

namespace dvd {
namespace test {
namespace {

constexpr uint32_t kReadWrite = DVD_GENERIC_READ | DVD_GENERIC_WRITE;

// Each test gets its own simulator, and Plug puts an emulated scanner on USB in front of it. The
// helpers then call the driver under test through its function table, as a client would. Open
// notes each handle it obtains in open_, so that TearDown can close whatever a test leaves open,
// also when a fatal assertion ends it early.
class UsbDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running; TearDown still runs and finds open_
    // empty.
    ASSERT_TRUE(InMockEnvironment()) << "run under umockdev-wrapper";
    sim_ = std::make_unique<sim::Simulator>();
  }
  void TearDown() override {
    // Handles go first, while the emulated device behind them still exists.
    for (DvdHandle h : open_) d().close(d().context, h);
    scanner_.reset();
    plat::SetDebugHook(nullptr, nullptr);
  }

  const DvdDriver& d() const { return *DoVadUviDefaultDriver(); }

  EmulatedScanner& Plug(EmulatedOptions options = {}) {
    // The assignment builds the new scanner before it destroys the old one. A test that plugs in a
    // second time must therefore reset scanner_ first, or both would exist at once for a moment.
    scanner_ = std::make_unique<EmulatedScanner>(*sim_, options);
    return *scanner_;
  }

  // The list once it shows `expected`, or what it shows after 10 s: a
  // device that comes or goes reaches libusb's list through its hotplug
  // thread, a moment after the device itself.
  std::vector<std::string> ListOnceItIs(const std::vector<std::string>& expected) {
    std::vector<std::string> paths = List();
    // Running out of tries is no failure here: the last list is returned and the caller's
    // comparison reports the difference.
    for (int i = 0; i < 1000 && paths != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      paths = List();
    }
    return paths;
  }

  // Walks the interface set with two calls per entry: the first, without a buffer, only asks for
  // the size, the second fetches the path. A set that cannot be opened gives an empty list, the
  // same result as no device.
  std::vector<std::string> List() {
    std::vector<std::string> paths;
    void* set = d().open_interface_set(d().context);
    if (set == nullptr) return paths;
    for (uint32_t i = 0;; ++i) {
      uint32_t required = 0;
      int r = d().enum_interface(d().context, set, i, nullptr, 0, &required);
      if (r == DVD_ENUM_NO_MORE) break;
      EXPECT_EQ(r, DVD_ENUM_MORE_DATA);
      std::string path(required, '\0');
      r = d().enum_interface(d().context, set, i, &path[0], required, &required);
      EXPECT_EQ(r, DVD_ENUM_OK);
      // Cuts the string at its first NUL; a terminator counted in required would otherwise stay in
      // the string and make it unequal to the expected path.
      path.resize(std::strlen(path.c_str()));
      paths.push_back(path);
    }
    d().close_interface_set(d().context, set);
    return paths;
  }

  // Returns DVD_INVALID_HANDLE on failure and does not note it, so TearDown closes only handles
  // that were really opened.
  DvdHandle Open(const std::string& path, uint32_t access, uint32_t share) {
    DvdHandle h = d().open(d().context, path.c_str(), access, share);
    if (h != DVD_INVALID_HANDLE) open_.push_back(h);
    return h;
  }
  // Takes the handle out of open_ before closing it, so that TearDown does not close it a second
  // time. A handle that is not in the list still goes to the driver, which is how a test closes
  // one twice on purpose.
  bool Close(DvdHandle h) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == h) {
        open_.erase(it);
        break;
      }
    }
    return d().close(d().context, h) == 1;
  }
  uint32_t LastError() const { return d().last_error(d().context); }

  // Sets all three time-outs to the same number of seconds. The request goes to the device handle,
  // but the tests rely on it for reads on the bulk-in handle too.
  bool SetTimeout(DvdHandle device, uint32_t seconds) {
    DvdTimeouts t{seconds, seconds, seconds};
    uint32_t returned = 0;
    return d().ioctl(d().context, device, DVD_IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0,
                     &returned) == 1;
  }

  // A vendor request as the device object sends it, with uOffset and uIndex.
  bool Request(DvdHandle device, uint8_t code, std::vector<uint8_t>* reply, uint32_t offset = 0,
               uint32_t index = 0) {
    // The reply buffer gets its full size before its address is put in the block, since a later
    // reallocation would leave pbyData pointing at freed memory.
    reply->assign(255, 0);
    DvdIoBlockEx block{};
    block.uOffset = offset;
    block.uLength = 255;
    block.pbyData = reinterpret_cast<uintptr_t>(reply->data());
    block.uIndex = index;
    block.bRequest = code;
    // In USB's setup packet 0xC0 means device to host, vendor request, addressed to the device.
    block.bmRequestType = 0xC0;
    block.fTransferDirectionIn = 1;
    uint32_t returned = 0;
    const bool ok = d().ioctl(d().context, device, DVD_IOCTL_SEND_USB_REQUEST, &block, sizeof block,
                              reply->data(), 255, &returned) == 1;
    // The reply shrinks to the bytes that came, 6 of the 255 asked for in the tests below, and is
    // empty after a failure.
    reply->resize(ok ? returned : 0);
    return ok;
  }

  bool Write(DvdHandle pipe, const std::vector<uint8_t>& bytes) {
    uint32_t written = 0;
    const bool ok = d().write(d().context, pipe, bytes.data(), static_cast<uint32_t>(bytes.size()),
                              &written) == 1;
    // A write that reports success must have taken all the bytes; the count after a failed write
    // is not checked.
    EXPECT_TRUE(!ok || written == bytes.size());
    return ok;
  }

  // Returns whether the read succeeded and leaves in bytes just what the driver counted, also
  // after a failure, so a test can check that a timed-out read delivered nothing.
  bool Read(DvdHandle pipe, std::vector<uint8_t>* bytes, uint32_t size = 4096) {
    bytes->assign(size, 0);
    uint32_t got = 0;
    const bool ok = d().read(d().context, pipe, bytes->data(), size, &got) == 1;
    bytes->resize(got);
    return ok;
  }

  // The device and its two pipes, opened as the device object opens them.
  struct Opened {
    DvdHandle device, in, out;
  };
  // The suffix is a backslash and a digit, not an escape: "\\0" names the bulk-in pipe and "\\1"
  // the bulk-out pipe. The checks are EXPECTs because gtest's fatal assertions cannot be used in a
  // function that returns a value.
  Opened OpenAll(const std::string& path) {
    Opened o;
    o.device = Open(path, kReadWrite, DVD_FILE_SHARE_READ);
    o.in = Open(path + "\\0", DVD_GENERIC_READ, DVD_FILE_SHARE_READ);
    o.out = Open(path + "\\1", DVD_GENERIC_WRITE, 0);
    EXPECT_NE(o.device, DVD_INVALID_HANDLE);
    EXPECT_NE(o.in, DVD_INVALID_HANDLE);
    EXPECT_NE(o.out, DVD_INVALID_HANDLE);
    return o;
  }

  // The tests know the answer to this message by its byte 4, which repeats 0x21, and its byte 5,
  // which is 0x80.
  const std::vector<uint8_t> kMachineInfoRequest = {0, 0, 0, 2, 0x21, 0x00};

  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<EmulatedScanner> scanner_;
  std::vector<DvdHandle> open_;
};

// ------------------------------------------------------------ discovery

struct Product {
  const char* name;
  uint16_t id;
  // False for a device that is plugged in but that the driver must leave out of its list.
  bool listed;
};

// UsbDriver already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class UsbDriverProducts : public UsbDriver, public ::testing::WithParamInterface<Product> {};

TEST_P(UsbDriverProducts, ListsTheThreeScannersWithAStablePath) {
  EmulatedOptions o;
  o.product = GetParam().id;
  o.bus = 3;
  o.ports = "2";
  Plug(o);
  const std::vector<std::string> paths = List();
  if (!GetParam().listed) {
    EXPECT_TRUE(paths.empty());
    return;
  }
  ASSERT_EQ(paths.size(), 1u);
  char expected[64];
  // Bus 3 and port 2 become "3-2", and the product is four lower-case hex digits: 0x1A01 gives
  // "pid_1a01".
  std::snprintf(expected, sizeof expected, "usb#vid_7a5c&pid_%04x&mi_02#3-2", GetParam().id);
  EXPECT_EQ(paths[0], expected);
  EXPECT_NE(paths[0].find("usb#vid"), std::string::npos);
  // The same path at every enumeration.
  EXPECT_EQ(List(), paths);
}

// The last product differs from the others in its product number alone, so it shows that the
// driver selects by that number.
INSTANTIATE_TEST_SUITE_P(
    Products, UsbDriverProducts,
    ::testing::Values(Product{"pid_1a01", 0x1A01, true}, Product{"pid_1a02", 0x1A02, true},
                      Product{"pid_1a03", 0x1A03, true}, Product{"pid_1a04", 0x1A04, false}),
    [](const ::testing::TestParamInfo<Product>& info) { return std::string(info.param.name); });

// Nothing is plugged in, so even a well-formed path must fail to open.
TEST_F(UsbDriver, ListsNothingWithoutTheDevice) {
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Open("usb#vid_7a5c&pid_1a01&mi_02#3-2", kReadWrite, DVD_FILE_SHARE_READ),
            DVD_INVALID_HANDLE);
  EXPECT_EQ(LastError(), DVD_ERROR_FILE_NOT_FOUND);
}

TEST_F(UsbDriver, ThePathTellsTheHubPortsAndFindsOnlyThatDevice) {
  EmulatedOptions o;
  o.ports = "1.4";
  EmulatedScanner& scanner = Plug(o);
  EXPECT_EQ(List(), std::vector<std::string>{"usb#vid_7a5c&pid_1a01&mi_02#3-1.4"});
  EXPECT_EQ(scanner.DevicePath(), "usb#vid_7a5c&pid_1a01&mi_02#3-1.4");
  // Each of the first four differs from the real path in one part: ports, product, bus, or an
  // added pipe number. "3-1" is also a prefix of "3-1.4", so a comparison of the beginning only
  // would be caught.
  for (const char* other :
       {"usb#vid_7a5c&pid_1a01&mi_02#3-1", "usb#vid_7a5c&pid_1a02&mi_02#3-1.4",
        "usb#vid_7a5c&pid_1a01&mi_02#4-1.4", "usb#vid_7a5c&pid_1a01&mi_02#3-1.4\\9", "nothing"}) {
    EXPECT_EQ(Open(other, kReadWrite, DVD_FILE_SHARE_READ), DVD_INVALID_HANDLE) << other;
    EXPECT_EQ(LastError(), DVD_ERROR_FILE_NOT_FOUND) << other;
  }
}

// ------------------------------------------------------------ opening

TEST_F(UsbDriver, OpeningClaimsInterfaceTwoOnceAndTheLastCloseReleasesIt) {
  EmulatedScanner& scanner = Plug();
  const Opened o = OpenAll(scanner.DevicePath());
  EXPECT_TRUE(scanner.Stats().claimed);
  EXPECT_EQ(scanner.Stats().claims, 1u);
  EXPECT_TRUE(Close(o.in));
  EXPECT_TRUE(Close(o.out));
  // Two of the three handles are closed, but the device handle still needs the claim.
  EXPECT_TRUE(scanner.Stats().claimed);
  EXPECT_TRUE(Close(o.device));
  EXPECT_FALSE(scanner.Stats().claimed);
  EXPECT_EQ(scanner.Stats().releases, 1u);
  // Closed handles are no handles.
  EXPECT_FALSE(Close(o.device));
  EXPECT_EQ(LastError(), static_cast<uint32_t>(DVD_ERROR_INVALID_HANDLE));
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Request(o.device, 0x41, &reply));
  EXPECT_EQ(LastError(), static_cast<uint32_t>(DVD_ERROR_INVALID_HANDLE));
  // And it opens again.
  OpenAll(scanner.DevicePath());
  // The counters run on over the scanner's life: one claim from the first round and one from this.
  EXPECT_EQ(scanner.Stats().claims, 2u);
}

// The hook is installed with a null context, so KeepTrace reaches the running test's vector
// through this pointer. It must be set before the hook is installed.
std::vector<std::string>* g_traces = nullptr;
void KeepTrace(void*, const char* text) { g_traces->push_back(text); }

TEST_F(UsbDriver, DetachesAKernelDriverWithATraceAndAttachesItAgainAtClose) {
  EmulatedOptions options;
  options.kernelDriver = true;
  EmulatedScanner& scanner = Plug(options);
  std::vector<std::string> traces;
  g_traces = &traces;
  plat::SetDebugHook(&KeepTrace, nullptr);
  const DvdHandle device = Open(scanner.DevicePath(), kReadWrite, DVD_FILE_SHARE_READ);
  ASSERT_NE(device, DVD_INVALID_HANDLE);
  EXPECT_EQ(scanner.Stats().detaches, 1u);
  EXPECT_TRUE(scanner.Stats().claimed);
  ASSERT_FALSE(traces.empty());
  // Only the first trace is compared, and word for word, so a change to the driver's message needs
  // a change here.
  EXPECT_EQ(traces[0], "dovaduvi usb: interface 2 of " + scanner.DevicePath() +
                           " is held by a kernel driver: detaching it\n");
  EXPECT_TRUE(Close(device));
  // The vector is local to this test, so the hook must be gone before the test returns; TearDown
  // would come too late.
  plat::SetDebugHook(nullptr, nullptr);
  EXPECT_EQ(scanner.Stats().attaches, 1u);
  EXPECT_TRUE(scanner.Stats().kernelDriver);
}

TEST_F(UsbDriver, AnInterfaceClaimedByAnotherProcessIsASharingViolation) {
  EmulatedOptions options;
  options.claimedElsewhere = true;
  EmulatedScanner& scanner = Plug(options);
  EXPECT_EQ(Open(scanner.DevicePath(), kReadWrite, DVD_FILE_SHARE_READ), DVD_INVALID_HANDLE);
  // 32 is the Windows code for a sharing violation, the same one the driver gives for clashing
  // share modes between its own handles.
  EXPECT_EQ(LastError(), 32u);
}

// Two opens of the same name, one after the other, and whether the second succeeds while the first
// is still open.
struct ShareCase {
  const char* name;
  const char* suffix;  // "" device, "\\0" bulk-in, "\\1" bulk-out
  uint32_t access1, share1, access2, share2;
  bool secondOpens;
};

class UsbDriverShare : public UsbDriver, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(UsbDriverShare, AppliesTheShareModesPerName) {
  const ShareCase& c = GetParam();
  EmulatedScanner& scanner = Plug();
  const std::string path = scanner.DevicePath() + c.suffix;
  const DvdHandle first = Open(path, c.access1, c.share1);
  ASSERT_NE(first, DVD_INVALID_HANDLE);
  const DvdHandle second = Open(path, c.access2, c.share2);
  EXPECT_EQ(second != DVD_INVALID_HANDLE, c.secondOpens);
  if (!c.secondOpens) {
    EXPECT_EQ(LastError(), 32u);
    // Free again once the first is closed.
    EXPECT_TRUE(Close(first));
    // The same arguments now succeed, so the refusal came from the first handle and not from the
    // request itself.
    EXPECT_NE(Open(path, c.access2, c.share2), DVD_INVALID_HANDLE);
  }
}

// A second open must fit both ways: its access within the first's share mode, and the first's
// access within its own. The second read-write open of the device fails because the first shares
// reading only. The reader beside the writer succeeds because it asks only to read and itself
// allows writing.
INSTANTIATE_TEST_SUITE_P(
    Names, UsbDriverShare,
    ::testing::Values(ShareCase{"second_exclusive_bulk_out", "\\1", DVD_GENERIC_WRITE, 0,
                                DVD_GENERIC_WRITE, 0, false},
                      ShareCase{"bulk_in_twice_shared", "\\0", DVD_GENERIC_READ,
                                DVD_FILE_SHARE_READ, DVD_GENERIC_READ, DVD_FILE_SHARE_READ, true},
                      ShareCase{"device_twice_read_write", "", kReadWrite, DVD_FILE_SHARE_READ,
                                kReadWrite, DVD_FILE_SHARE_READ, false},
                      ShareCase{"device_reader_beside_writer", "", kReadWrite, DVD_FILE_SHARE_READ,
                                DVD_GENERIC_READ, DVD_FILE_SHARE_READ | DVD_FILE_SHARE_WRITE,
                                true}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDriver, PipesOfDifferentNamesDoNotShareModes) {
  EmulatedScanner& scanner = Plug();
  OpenAll(scanner.DevicePath());  // bulk-out exclusive; the device and bulk-in beside it
  EXPECT_EQ(Open(scanner.DevicePath() + "\\2", DVD_GENERIC_READ, 0), DVD_INVALID_HANDLE);
  EXPECT_EQ(LastError(), DVD_ERROR_FILE_NOT_FOUND);  // two pipes only
}

// ------------------------------------------------------------ I/O controls

TEST_F(UsbDriver, PipeConfigurationListsInterfaceTwoInDescriptorOrder) {
  EmulatedOptions options;
  // Each entry is address, transfer type, packet size and interval. The addresses are deliberately
  // out of numerical order, so a driver that sorted them, or put IN before OUT, would fail.
  options.scannerEndpoints = {{0x02, 2, 512, 0}, {0x83, 3, 16, 4}, {0x81, 2, 64, 0}};
  EmulatedScanner& scanner = Plug(options);
  const DvdHandle device = Open(scanner.DevicePath(), kReadWrite, DVD_FILE_SHARE_READ);
  ASSERT_NE(device, DVD_INVALID_HANDLE);
  DvdPipeConfiguration config;
  // Filling with 0xAB makes the zeros expected in the unused entries below meaningful: the driver
  // must have written them.
  std::memset(&config, 0xAB, sizeof config);
  uint32_t returned = 0;
  ASSERT_EQ(d().ioctl(d().context, device, DVD_IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &config,
                      sizeof config, &returned),
            1);
  // The size is that of the whole structure, although only three of its eight entries are in use.
  EXPECT_EQ(returned, 68u);
  ASSERT_EQ(config.NumberOfPipes, 3u);
  const DvdPipeInformation expected[] = {{512, 0x02, 0, 2}, {16, 0x83, 4, 3}, {64, 0x81, 0, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(config.PipeInfo[i].MaximumPacketSize, expected[i].MaximumPacketSize) << i;
    EXPECT_EQ(config.PipeInfo[i].EndpointAddress, expected[i].EndpointAddress) << i;
    EXPECT_EQ(config.PipeInfo[i].Interval, expected[i].Interval) << i;
    EXPECT_EQ(config.PipeInfo[i].PipeType, expected[i].PipeType) << i;
  }
  for (int i = 3; i < 8; ++i) EXPECT_EQ(config.PipeInfo[i].EndpointAddress, 0) << i;
  // Too small a buffer.
  EXPECT_EQ(d().ioctl(d().context, device, DVD_IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &config,
                      60, &returned),
            0);
  EXPECT_EQ(LastError(), DVD_ERROR_INVALID_PARAMETER);
  // An unknown code.
  EXPECT_EQ(d().ioctl(d().context, device, 0x80002030u, nullptr, 0, nullptr, 0, &returned), 0);
  EXPECT_EQ(LastError(), 1u);
}

TEST_F(UsbDriver, VendorRequestIsAControlTransferWithValueAndIndexFromTheBlock) {
  EmulatedScanner& scanner = Plug();
  const Opened o = OpenAll(scanner.DevicePath());
  std::vector<uint8_t> reply;
  ASSERT_TRUE(Request(o.device, 0x41, &reply));
  // The scanner sends 6 bytes where 255 were allowed; a short reply is a success.
  EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, 0x41, 0x80}));
  // wValue from uOffset, wIndex from uIndex: the scanner refuses these (a
  // stall of the control pipe).
  EXPECT_FALSE(Request(o.device, 0x42, &reply, 0x1234, 2));
  EXPECT_EQ(LastError(), DVD_ERROR_GEN_FAILURE);
  // A copy taken before the last request, hence two entries; the refused request is among them,
  // since it did reach the scanner.
  const std::vector<EmulatedStats::Setup> setups = scanner.Stats().setups;
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0].bmRequestType, 0xC0);
  EXPECT_EQ(setups[0].bRequest, 0x41);
  EXPECT_EQ(setups[0].wValue, 0);
  EXPECT_EQ(setups[0].wIndex, 0);
  EXPECT_EQ(setups[0].wLength, 255);
  EXPECT_EQ(setups[1].bRequest, 0x42);
  EXPECT_EQ(setups[1].wValue, 0x1234);
  EXPECT_EQ(setups[1].wIndex, 2);
  // The next request works.
  EXPECT_TRUE(Request(o.device, 0x42, &reply));
  EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, 0x42, 0x80}));
}

// ------------------------------------------------------------ transfers

TEST_F(UsbDriver, BulkMessagesGoOutAndComeBackOnThePipes) {
  EmulatedScanner& scanner = Plug();
  const Opened o = OpenAll(scanner.DevicePath());
  ASSERT_TRUE(SetTimeout(o.device, 10));
  ASSERT_TRUE(Write(o.out, kMachineInfoRequest));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(Read(o.in, &reply, 128));
  ASSERT_GE(reply.size(), 6u);
  EXPECT_EQ(reply[4], 0x21);
  EXPECT_EQ(reply[5], 0x80);
  // The simulator got the message once, whole and unchanged.
  EXPECT_EQ(sim_->Written(), std::vector<std::vector<uint8_t>>{kMachineInfoRequest});
  // The pipes' directions and the handles' access rights.
  EXPECT_FALSE(Read(o.out, &reply));
  EXPECT_EQ(LastError(), 5u);
  EXPECT_FALSE(Write(o.in, kMachineInfoRequest));
  EXPECT_EQ(LastError(), 5u);
  // This handle shares reading only, so the read-write open of the same name below would be
  // refused while it is open.
  ASSERT_TRUE(Close(o.in));
  const DvdHandle both = Open(scanner.DevicePath() + "\\0", kReadWrite, DVD_FILE_SHARE_READ);
  ASSERT_NE(both, DVD_INVALID_HANDLE);
  EXPECT_FALSE(Write(both, kMachineInfoRequest));
  // This handle has the right to write, so the refusal comes from the pipe's direction and carries
  // another code than the missing right above.
  EXPECT_EQ(LastError(), DVD_ERROR_INVALID_PARAMETER);
  // The device handle stands for the bulk pipes.
  ASSERT_TRUE(Write(o.device, kMachineInfoRequest));
  ASSERT_TRUE(Read(o.device, &reply, 128));
  ASSERT_GE(reply.size(), 6u);
  EXPECT_EQ(reply[4], 0x21);
}

TEST_F(UsbDriver, AReadWithNothingToReadTimesOutAndLosesNothing) {
  ScopedClockScale fast(50);
  EmulatedScanner& scanner = Plug();
  const Opened o = OpenAll(scanner.DevicePath());
  ASSERT_TRUE(SetTimeout(o.device, 10));  // 200 ms at 50x
  std::vector<uint8_t> reply;
  const Stopwatch watch;
  EXPECT_FALSE(Read(o.in, &reply));
  EXPECT_EQ(LastError(), DVD_ERROR_SEM_TIMEOUT);
  // The limit lies below the nominal 200 ms to allow for timer tolerance, and there is no upper
  // limit, so a slow machine does not fail the test.
  EXPECT_GE(watch.Ms(), 150);
  EXPECT_TRUE(reply.empty());
  // The driver must take its transfer back when the time is up; one left pending would swallow the
  // next reply.
  EXPECT_EQ(scanner.Stats().discards, 1u);
  // What comes later goes to the next read.
  ASSERT_TRUE(Write(o.out, kMachineInfoRequest));
  ASSERT_TRUE(Read(o.in, &reply, 128));
  ASSERT_GE(reply.size(), 6u);
  EXPECT_EQ(reply[5], 0x80);
}

// Cancel ends the read under way on its handle at once, with 995, and
// nothing else: a cancel of another handle ends nothing, the next read
// works as usual.
TEST_F(UsbDriver, CancelEndsAReadUnderWayAndNothingAfterIt) {
  EmulatedScanner& scanner = Plug();
  const Opened o = OpenAll(scanner.DevicePath());
  ASSERT_TRUE(SetTimeout(o.device, 0));  // 0: no time-out at all
  // Atomic because this thread looks at it while the reader still runs; ok and error are plain
  // variables, read only after the join.
  std::atomic<bool> returned{false};
  int ok = -1;
  uint32_t error = 0;
  std::thread reader([&] {
    std::vector<uint8_t> bytes(4096);
    uint32_t got = 0;
    ok = d().read(d().context, o.in, bytes.data(), 4096, &got);
    // The error is fetched on the thread that made the read, straight after it.
    error = d().last_error(d().context);
    returned = true;
  });
  // Gives the reader time to be inside the driver's read before the cancels begin.
  plat::Sleep(300);
  // Both cancels succeed although these handles have nothing under way, and 300 ms later the read
  // must still be waiting.
  EXPECT_EQ(d().cancel(d().context, o.out), 1);
  EXPECT_EQ(d().cancel(d().context, o.device), 1);
  plat::Sleep(300);
  EXPECT_FALSE(returned.load());
  const Stopwatch watch;
  EXPECT_EQ(d().cancel(d().context, o.in), 1);
  reader.join();
  // With no time-out set only the cancel can end the read; the limit is wide so that a busy
  // machine passes.
  EXPECT_LT(watch.Ms(), 5000);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(error, DVD_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(scanner.Stats().discards, 1u);
  ASSERT_TRUE(SetTimeout(o.device, 10));
  ASSERT_TRUE(Write(o.out, kMachineInfoRequest));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(Read(o.in, &reply, 128));
  ASSERT_GE(reply.size(), 6u);
  EXPECT_EQ(reply[4], 0x21);
  // A value that no open returned: unlike a cancel with nothing to do, this one fails.
  EXPECT_EQ(d().cancel(d().context, reinterpret_cast<DvdHandle>(uintptr_t{0x7777})), 0);
  EXPECT_EQ(LastError(), DVD_ERROR_INVALID_HANDLE);
}

TEST_F(UsbDriver, AStalledPipeIsClearedAndTheNextReadWorks) {
  EmulatedScanner& scanner = Plug();
  const Opened o = OpenAll(scanner.DevicePath());
  ASSERT_TRUE(SetTimeout(o.device, 10));
  ASSERT_TRUE(Write(o.out, kMachineInfoRequest));
  // One stall, set up after the request went out, so the reply is already due when the pipe
  // stalls.
  scanner.StallIn(1);
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Read(o.in, &reply, 128));
  EXPECT_EQ(LastError(), DVD_ERROR_GEN_FAILURE);
  EXPECT_EQ(scanner.Stats().clearHalts, 1u);
  // No new request is written: the reply to the first one must have outlived the stall and the
  // clearing of the pipe.
  ASSERT_TRUE(Read(o.in, &reply, 128));
  ASSERT_GE(reply.size(), 6u);
  EXPECT_EQ(reply[4], 0x21);
}

TEST_F(UsbDriver, UnplugEndsAReadUnderWayAndEveryLaterCall) {
  EmulatedScanner& scanner = Plug();
  const Opened o = OpenAll(scanner.DevicePath());
  ASSERT_TRUE(SetTimeout(o.device, 0));  // 0: no time-out at all
  std::atomic<bool> returned{false};
  uint32_t error = 0;
  std::thread reader([&] {
    std::vector<uint8_t> bytes(4096);
    uint32_t got = 0;
    EXPECT_EQ(d().read(d().context, o.in, bytes.data(), 4096, &got), 0);
    error = d().last_error(d().context);
    returned = true;
  });
  plat::Sleep(300);
  // Shows that the read was really waiting, so that it is the unplugging that ends it.
  EXPECT_FALSE(returned.load());
  scanner.Unplug();
  // The read has no time-out, so this join returns only if the unplugging ends it; otherwise the
  // test hangs here.
  reader.join();
  EXPECT_EQ(error, DVD_ERROR_DEVICE_NOT_CONNECTED);
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Request(o.device, 0x41, &reply));
  EXPECT_EQ(LastError(), DVD_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(Write(o.out, kMachineInfoRequest));
  EXPECT_EQ(LastError(), DVD_ERROR_DEVICE_NOT_CONNECTED);
  // Even a request that only sets time-outs reports the missing device.
  EXPECT_FALSE(SetTimeout(o.device, 1));
  EXPECT_EQ(LastError(), DVD_ERROR_DEVICE_NOT_CONNECTED);
  // Closing still releases every handle.
  EXPECT_TRUE(Close(o.in));
  EXPECT_TRUE(Close(o.out));
  EXPECT_TRUE(Close(o.device));
  // The removal reaches libusb's list with a delay, so a single List could still show the device.
  EXPECT_TRUE(ListOnceItIs({}).empty());
  // Plugged in again on the same port: the same path, and it works.
  scanner_.reset();
  // The simulator outlives the emulated device, so it has to be told of the return before a new
  // scanner is built on it.
  sim_->Replug();
  EmulatedScanner& again = Plug();
  EXPECT_EQ(ListOnceItIs({again.DevicePath()}), std::vector<std::string>{again.DevicePath()});
  const Opened fresh = OpenAll(again.DevicePath());
  EXPECT_TRUE(Request(fresh.device, 0x41, &reply));
}

}  // namespace
}  // namespace test
}  // namespace dvd
