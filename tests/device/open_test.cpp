// Finding and opening the scanner, its pipes, and releasing every handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/com.h"
#include "device_test_support.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {
namespace {

using sim::Exchange;
using sim::Fault;
using sim::Interface;
using sim::Options;
using sim::Pipe;
using sim::Simulator;

// The result keeps the order of the record, which the tests below rely on when they index opens
// and ioctls.
std::vector<Exchange> OfKind(const Simulator& s, Exchange::Kind kind) {
  std::vector<Exchange> result;
  for (const Exchange& x : s.Record()) {
    if (x.kind == kind) result.push_back(x);
  }
  return result;
}

// Failed opens are in the record as well, and so in this list; FirstOpenFails expects the broken
// path before the scanner's.
std::vector<std::string> OpenedPaths(const Simulator& s) {
  std::vector<std::string> paths;
  for (const Exchange& x : OfKind(s, Exchange::Kind::kOpen)) paths.push_back(x.path);
  return paths;
}

const std::string kScanner = sim::kScannerPath;
const std::string kLongScanner =
    "\\\\?\\usb#vid_7a5c&pid_1a02#" + std::string(400, 'x') + "#{6bdd1fc6}";

// ------------------------------------------------------------ discovery

struct DiscoveryCase {
  const char* name;
  // After the path and a flag come two optional flags: the open fails, and the detail query fails,
  // as FirstOpenFails and FirstDetailFails use them.
  std::vector<Interface> interfaces;
  bool noSet;
  int32_t result;
  std::vector<std::string> opened;  // in order, pipes included
  std::vector<std::string> traces;  // lines that must be there
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

// A path that holds usb#vid in lower case is tried; the hid and upper-case ones are passed over
// without an open. A failed detail query or open moves the search on to the next interface, and -1
// comes back when none opens. Pipes open under the device's path with a backslash and their index,
// and the trace gives them as index, endpoint in hex and type.
std::vector<DiscoveryCase> DiscoveryCases() {
  return {
      {"OneScanner",
       {{kScanner, true}},
       false,
       0,
       {kScanner, kScanner + "\\0", kScanner + "\\1"},
       {"CDoVadUviCom::OpenByInterface\n", "OpenDevice - DevicePath = [" + kScanner + "]\n",
        "GetPipeConfiguration\n", " = [1]\n", "0, 81, USBSCAN_PIPE_BULK\n",
        "1, 02, USBSCAN_PIPE_BULK\n"}},
      {"NoInterfaceSet", {{kScanner, true}}, true, -1, {}, {"CDoVadUviCom::OpenByInterface\n"}},
      {"NoInterface", {}, false, -1, {}, {}},
      {"PathWithoutUsbVid", {{"\\\\?\\hid#vid_7a5c&pid_1a02#1", true}}, false, -1, {}, {}},
      // The search is case-sensitive.
      {"UpperCaseUsbVid", {{"\\\\?\\USB#VID_7A5C&PID_1A02#1", true}}, false, -1, {}, {}},
      {"OtherDeviceFirst",
       {{"\\\\?\\hid#vid_1#other", false}, {kScanner, true}},
       false,
       0,
       {kScanner, kScanner + "\\0", kScanner + "\\1"},
       {}},
      {"FirstOpenFails",
       {{"\\\\?\\usb#vid_1#broken", false, true}, {kScanner, true}},
       false,
       0,
       {"\\\\?\\usb#vid_1#broken", kScanner, kScanner + "\\0", kScanner + "\\1"},
       {"Error Open USB - [5]\n"}},
      {"FirstDetailFails",
       {{"\\\\?\\usb#vid_1#nodetail", false, false, true}, {kScanner, true}},
       false,
       0,
       {kScanner, kScanner + "\\0", kScanner + "\\1"},
       {}},
      {"EveryOpenFails",
       {{"\\\\?\\usb#vid_1#broken", false, true}},
       false,
       -1,
       {"\\\\?\\usb#vid_1#broken"},
       {"Error Open USB - [5]\n"}},
      // A path far longer than 260 characters is used whole, also in the pipe names.
      {"LongPath",
       {{kLongScanner, true}},
       false,
       0,
       {kLongScanner, kLongScanner + "\\0", kLongScanner + "\\1"},
       {}},
  };
}

class DiscoveryTest : public DeviceTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, OpensTheFirstUsbScannerThatOpens) {
  const DiscoveryCase& c = GetParam();
  Options options;
  options.interfaces = c.interfaces;
  options.noInterfaceSet = c.noSet;
  Simulator s(options);
  Install(s.Driver());
  TraceCapture trace;
  // Declared after the simulator, so it is destroyed first and its destructor can still close
  // handles through the driver. The other tests here keep the same order.
  CDoVadUviCom com;
  // A marker that InitVxUscScn must clear: 0 is expected below in the successful and the failed
  // cases alike.
  com.dwLastError = 99;

  EXPECT_EQ(c.result, com.InitVxUscScn());
  EXPECT_EQ(c.opened, OpenedPaths(s));
  for (const std::string& line : c.traces) EXPECT_TRUE(trace.Has(line)) << line;
  // A failed open is traced, not recorded.
  EXPECT_EQ(0u, com.dwLastError.load());
  // No device and no pipe are marked differently: hDevice becomes DVD_INVALID_HANDLE, the pipe
  // handles null. The three open handles are the device and its two pipes.
  if (c.result == 0) {
    EXPECT_NE(DVD_INVALID_HANDLE, com.hDevice);
    EXPECT_NE(nullptr, com.hDevice);
    EXPECT_EQ(3u, s.OpenHandles());
  } else {
    EXPECT_EQ(DVD_INVALID_HANDLE, com.hDevice);
    EXPECT_EQ(nullptr, com.hBulkIn);
    EXPECT_EQ(nullptr, com.hBulkOut);
    EXPECT_EQ(0u, s.OpenHandles());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryTest, ::testing::ValuesIn(DiscoveryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class OpenTest : public DeviceTest {};

TEST_F(OpenTest, DeviceAndPipesOpenWithTheirAccessAndShareModes) {
  Simulator s;
  Install(s.Driver());
  CDoVadUviCom com;
  ASSERT_EQ(0, com.InitVxUscScn());
  const std::vector<Exchange> opens = OfKind(s, Exchange::Kind::kOpen);
  ASSERT_EQ(3u, opens.size());
  EXPECT_EQ(DVD_GENERIC_READ | DVD_GENERIC_WRITE, opens[0].access);
  EXPECT_EQ(DVD_FILE_SHARE_READ, opens[0].share);
  EXPECT_EQ(DVD_GENERIC_READ, opens[1].access);  // pipe 0, endpoint 0x81: in
  EXPECT_EQ(DVD_FILE_SHARE_READ, opens[1].share);
  EXPECT_EQ(DVD_GENERIC_WRITE, opens[2].access);  // pipe 1, endpoint 0x02: out, exclusive
  EXPECT_EQ(0u, opens[2].share);
  // The pipe configuration is asked for under a 3 s time-out.
  const std::vector<Exchange> ioctls = OfKind(s, Exchange::Kind::kIoctl);
  ASSERT_EQ(2u, ioctls.size());
  EXPECT_EQ(DVD_IOCTL_SET_TIMEOUT, ioctls[0].ioctl);
  // Three little-endian 32-bit values, 3 seconds each, for usbscan's read, write and event
  // time-outs.
  EXPECT_EQ(Hex("03 00 00 00 03 00 00 00 03 00 00 00"), ioctls[0].out);
  EXPECT_EQ(DVD_IOCTL_GET_PIPE_CONFIGURATION, ioctls[1].ioctl);
  EXPECT_EQ(68u, ioctls[1].size);
}

// ------------------------------------------------------------ pipes

// The pipe index that a read on hBulkIn and a write on hBulkOut reach (-1:
// the device handle).
struct PipeUse {
  int in;
  int out;
};

// Finds the pipes by use rather than by comparing handles: it clears the record of the open, makes
// one read and one write, and looks up where they went. The results of both calls are ignored, as
// the pipe index is all that counts.
PipeUse UsedPipes(CDoVadUviCom& com, Simulator& s) {
  s.ClearRecord();
  uint8_t buffer[8];
  uint32_t count = 1;
  com.ReadBulkIn(com.hBulkIn, buffer, sizeof buffer, &count, READ_MODE_DRAIN, 1000);
  uint32_t written = 0;
  const uint8_t nothing[2] = {0, 0};
  com.WriteBulkOut(com.hBulkOut, nothing, sizeof nothing, &written, 1000);
  // -2 means that nothing was seen yet; -1 is taken by the device handle. The first exchange of
  // either kind is kept, so repeated reads by ReadBulkIn do not matter.
  PipeUse use{-2, -2};
  for (const Exchange& x : s.Record()) {
    if (x.kind == Exchange::Kind::kRead && use.in == -2) use.in = x.pipe;
    if (x.kind == Exchange::Kind::kWrite && use.out == -2) use.out = x.pipe;
  }
  return use;
}

struct PipeCase {
  const char* name;
  std::vector<Pipe> pipes;
  int in, out;         // pipe index used, -1 the device
  // A pipe that falls back on the device handle adds no handle, so one failed pipe gives 2.
  size_t openHandles;  // after the open: device and pipes held
  std::vector<std::string> traces;
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

// A pipe is given as endpoint and type; by the traces, 0 is control, 1 isochronous, 2 bulk and 3
// interrupt, and bit 7 of the endpoint marks the in direction. TwoBulkInPipes opens pipes 0, 1 and
// 2 but ends with 3 handles, the device and pipes 1 and 2. A bulk pipe that fails to open is
// replaced by the device handle.
std::vector<PipeCase> PipeCases() {
  Pipe inFails{0x81, 2};
  inFails.failOpen = true;
  Pipe outFails{0x02, 2};
  outFails.failOpen = true;
  return {
      {"OneInOneOut", {{0x81, 2}, {0x02, 2}}, 0, 1, 3, {}},
      // The later pipe of a direction wins; the earlier one is released.
      {"TwoBulkInPipes",
       {{0x81, 2}, {0x02, 2}, {0x83, 2}},
       2,
       1,
       3,
       {"2, 83, USBSCAN_PIPE_BULK\n"}},
      {"BulkOutFailsToOpen", {{0x81, 2}, outFails}, 0, -1, 2, {}},
      {"BulkInFailsToOpen", {inFails, {0x02, 2}}, -1, 1, 2, {}},
      {"OtherTypesOnlyTraced",
       {{0x00, 0}, {0x81, 2}, {0x85, 1}, {0x02, 2}, {0x86, 3}},
       1,
       3,
       3,
       {"0, 00, USBSCAN_PIPE_CONTROL\n", "2, 85, USBSCAN_PIPE_ISOCHRONOUS\n",
        "4, 86, USBSCAN_PIPE_INTERRUPT\n", "3, 02, USBSCAN_PIPE_BULK\n"}},
  };
}

class PipeTest : public DeviceTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeTest, BulkPipesGoToTheirDirection) {
  const PipeCase& c = GetParam();
  Options options;
  options.pipes = c.pipes;
  Simulator s(options);
  Install(s.Driver());
  TraceCapture trace;
  CDoVadUviCom com;
  ASSERT_EQ(0, com.InitVxUscScn());
  EXPECT_EQ(c.openHandles, s.OpenHandles());
  // The fallback is the same handle value, not a second open of the device, which is why
  // CloseDevice must not close it twice; see DeviceStandingInForAPipeIsClosedOnce.
  if (c.in < 0) {
    EXPECT_EQ(com.hDevice, com.hBulkIn);
  }
  if (c.out < 0) {
    EXPECT_EQ(com.hDevice, com.hBulkOut);
  }
  for (const std::string& line : c.traces) EXPECT_TRUE(trace.Has(line)) << line;
  const PipeUse use = UsedPipes(com, s);
  EXPECT_EQ(c.in, use.in);
  EXPECT_EQ(c.out, use.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeTest, ::testing::ValuesIn(PipeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipeTest, FailedPipeConfigurationOpensNoPipe) {
  Simulator s;
  // Added before InitVxUscScn, which asks for the configuration itself. Without one the pipe
  // handles stay null; they do not fall back on the device as they do when a pipe fails to open.
  s.AddFault(Fault::Fail(Fault::Call::kPipeConfiguration));
  Install(s.Driver());
  TraceCapture trace;
  CDoVadUviCom com;
  // The device itself is open.
  EXPECT_EQ(0, com.InitVxUscScn());
  EXPECT_TRUE(trace.Has(" = [0]\n"));
  EXPECT_EQ(nullptr, com.hBulkIn);
  EXPECT_EQ(nullptr, com.hBulkOut);
  EXPECT_EQ(1u, s.OpenHandles());
  EXPECT_EQ(std::vector<std::string>{kScanner}, OpenedPaths(s));
}

// ------------------------------------------------------------ release

class ReleaseTest : public DeviceTest {};

// Pipe -1 counts the device. Failed closes are left out, so the tests also compare the total
// number of closes.
size_t Closes(const Simulator& s, int pipe) {
  size_t n = 0;
  for (const Exchange& x : OfKind(s, Exchange::Kind::kClose)) {
    if (x.pipe == pipe && x.ok) ++n;
  }
  return n;
}

TEST_F(ReleaseTest, CloseDeviceClosesThePipesAndTheDeviceOnce) {
  Simulator s;
  Install(s.Driver());
  TraceCapture trace;
  {
    CDoVadUviCom com;
    ASSERT_EQ(0, com.InitVxUscScn());
    EXPECT_EQ(0, com.CloseDevice());
    EXPECT_TRUE(trace.Has("CDoVadUviCom::CloseDevice\n"));
    EXPECT_EQ(DVD_INVALID_HANDLE, com.hDevice);
    EXPECT_EQ(0u, s.OpenHandles());
    // A second close has nothing left to close.
    EXPECT_EQ(0, com.CloseDevice());
  }
  // Destruction after CloseDevice closes nothing again.
  EXPECT_EQ(1u, Closes(s, -1));
  EXPECT_EQ(1u, Closes(s, 0));
  EXPECT_EQ(1u, Closes(s, 1));
  EXPECT_EQ(3u, OfKind(s, Exchange::Kind::kClose).size());
  // A failed close is traced with " Error = ", so this also rules out a failed attempt by the
  // second CloseDevice or the destructor.
  EXPECT_FALSE(trace.Contains(" Error = "));
}

TEST_F(ReleaseTest, DeviceStandingInForAPipeIsClosedOnce) {
  Options options;
  options.pipes = {Pipe{0x81, 2}, Pipe{0x02, 2}};
  options.pipes[1].failOpen = true;
  Simulator s(options);
  Install(s.Driver());
  {
    CDoVadUviCom com;
    ASSERT_EQ(0, com.InitVxUscScn());
    ASSERT_EQ(com.hDevice, com.hBulkOut);
    EXPECT_EQ(0, com.CloseDevice());
  }
  const std::vector<Exchange> closes = OfKind(s, Exchange::Kind::kClose);
  // The device and pipe 0. A third close would be that of hBulkOut, which holds the device's
  // handle.
  ASSERT_EQ(2u, closes.size());
  for (const Exchange& x : closes) EXPECT_TRUE(x.ok) << "pipe " << x.pipe;
  EXPECT_EQ(1u, Closes(s, -1));
  EXPECT_EQ(0u, s.OpenHandles());
}

TEST_F(ReleaseTest, ReopenReleasesTheEarlierDeviceAndPipes) {
  Simulator s;
  Install(s.Driver());
  CDoVadUviCom com;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(0, com.InitVxUscScn());
    // Three handles after the first attempt and still three after the last: without a release on
    // re-opening they would grow by 3 an attempt, to 9.
    EXPECT_EQ(3u, s.OpenHandles()) << "attempt " << attempt;
  }
  // A re-open that finds no scanner leaves nothing open.
  s.Unplug();
  EXPECT_EQ(-1, com.InitVxUscScn());
  s.Replug();
  EXPECT_EQ(DVD_INVALID_HANDLE, com.hDevice);
  EXPECT_EQ(nullptr, com.hBulkIn);
  EXPECT_EQ(nullptr, com.hBulkOut);
}

TEST_F(ReleaseTest, DestructionClosesEverythingAndSendsNothing) {
  Simulator s;
  Install(s.Driver());
  {
    CDoVadUviCom com;
    ASSERT_EQ(0, com.InitVxUscScn());
    // Drops the exchanges of the open, so that what remains in the record comes from the
    // destructor.
    s.ClearRecord();
  }
  EXPECT_EQ(0u, s.OpenHandles());
  for (const Exchange& x : s.Record()) {
    EXPECT_EQ(Exchange::Kind::kClose, x.kind);
  }
  EXPECT_EQ(3u, OfKind(s, Exchange::Kind::kClose).size());
}

TEST_F(ReleaseTest, CloseDeviceWithoutDeviceIsDone) {
  Simulator s;
  Install(s.Driver());
  TraceCapture trace;
  CDoVadUviCom com;
  // No device was ever opened here, and that counts as success, with no close sent to the driver.
  EXPECT_EQ(0, com.CloseDevice());
  EXPECT_TRUE(trace.Has("CDoVadUviCom::CloseDevice\n"));
  EXPECT_FALSE(trace.Contains(" Error = "));
  EXPECT_TRUE(OfKind(s, Exchange::Kind::kClose).empty());
}

TEST_F(ReleaseTest, FailedCloseIsReportedAndNotRepeated) {
  Simulator s;
  Install(s.Driver());
  TraceCapture trace;
  {
    CDoVadUviCom com;
    ASSERT_EQ(0, com.InitVxUscScn());
    // The pipes close first, the device third.
    s.AddFault(Fault::Fail(Fault::Call::kClose, 3, 1, 0, DVD_ERROR_GEN_FAILURE));
    // CloseDevice fails, yet hDevice is given up: the destructor at the end of the block finds
    // nothing to close. Keeping the handle would lead to a fourth close in the count below.
    EXPECT_EQ(-1, com.CloseDevice());
    EXPECT_EQ(DVD_ERROR_GEN_FAILURE, com.dwLastError.load());
    EXPECT_TRUE(trace.Has(" Error = 31\n"));
    EXPECT_EQ(DVD_INVALID_HANDLE, com.hDevice);
  }
  EXPECT_EQ(3u, OfKind(s, Exchange::Kind::kClose).size());
}

}  // namespace
}  // namespace test
}  // namespace dvd
