// The transfer primitives: time-outs on the wire, the vendor request block,
// the bulk-in read's tries and pauses, the hex dump, and the two threads'
// requests on one device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/com.h"
#include "device_test_support.h"
#include "platform/platform.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {
namespace {

using sim::Exchange;
using sim::Fault;
using sim::Simulator;

// Picks the ioctls with one control code out of the simulator's record, in recorded order. The
// entries are copied, so the result stays usable after the record is cleared or grows.
std::vector<Exchange> Ioctls(const Simulator& s, uint32_t code) {
  std::vector<Exchange> result;
  for (const Exchange& x : s.Record()) {
    if (x.kind == Exchange::Kind::kIoctl && x.ioctl == code) result.push_back(x);
  }
  return result;
}

std::vector<Exchange> Reads(const Simulator& s) {
  std::vector<Exchange> result;
  for (const Exchange& x : s.Record()) {
    if (x.kind == Exchange::Kind::kRead) result.push_back(x);
  }
  return result;
}

// Builds the 12 input bytes of a set time-out ioctl: the same value three times, least significant
// byte first. For 4294967 (0x418937) each group is 37 89 41 00.
std::vector<uint8_t> Le32x3(uint32_t v) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  return bytes;
}

// Opens the device in SetUp, not in the constructor, so a derived fixture can still change
// options_ in its own constructor. Tests that count record entries without clearing first rely on
// the open leaving nothing of its own in the record.
class OpenDevice : public SimDeviceTest {
 protected:
  void SetUp() override {
    // An override replaces the base SetUp, so the base must be called here, and before Open.
    SimDeviceTest::SetUp();
    Open(options_);
  }
  sim::Options options_;
};

// ------------------------------------------------------------ time-outs

struct TimeoutCase {
  uint32_t ms;
  uint32_t seconds;
};

// GoogleTest finds this by argument-dependent lookup and prints the case readably in failure
// messages, not as raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.ms << " ms"; }

class SetTimeoutsTest : public OpenDevice, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SetTimeoutsTest, WholeSecondsAtLeastOneInAllThreeMembers) {
  com_->SetTimeouts(GetParam().ms);
  const std::vector<Exchange> sets = Ioctls(*sim_, DVD_IOCTL_SET_TIMEOUT);
  // Exactly one ioctl has to carry all three values; a separate ioctl per value would fail here.
  ASSERT_EQ(1u, sets.size());
  EXPECT_EQ(Le32x3(GetParam().seconds), sets[0].out);
  EXPECT_EQ(-1, sets[0].pipe);  // on the device handle
}

// The expected value is ms / 1000 rounded down, but at least 1: 999 gives 0 and is raised to 1,
// 1999 gives 1. The largest input, 4294967295, gives 4294967, which catches a signed conversion or
// a round-up that overflows 32 bits.
INSTANTIATE_TEST_SUITE_P(Values, SetTimeoutsTest,
                         ::testing::Values(TimeoutCase{0, 1}, TimeoutCase{500, 1},
                                           TimeoutCase{999, 1}, TimeoutCase{1000, 1},
                                           TimeoutCase{1999, 1}, TimeoutCase{2000, 2},
                                           TimeoutCase{3000, 3}, TimeoutCase{10000, 10},
                                           TimeoutCase{30000, 30},
                                           TimeoutCase{0xFFFFFFFFu, 4294967u}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           // Test names must be unique within the suite, so each row needs its own
                           // ms value.
                           return std::to_string(info.param.ms) + "ms";
                         });

// Every request sets its own time-out before it transfers anything.
struct RequestTimeoutCase {
  const char* name;
  // Runs the request under test, with any call it needs first; the transfers of all these calls
  // are checked against the one expected time-out.
  std::function<void(CDoVadUviCom&)> run;
  uint32_t seconds;
};

void PrintTo(const RequestTimeoutCase& c, std::ostream* os) { *os << c.name; }

class RequestTimeoutTest : public OpenDevice,
                           public ::testing::WithParamInterface<RequestTimeoutCase> {};

TEST_P(RequestTimeoutTest, TransfersRunUnderTheRequestsTimeout) {
  // Leaves 7 seconds in force, a value no row expects, so a request that forgets to set its own
  // time-out shows up as 7. The record is cleared afterwards so that only the request's own
  // exchanges are examined.
  com_->SetTimeouts(7000);  // something else before
  sim_->ClearRecord();
  GetParam().run(*com_);
  size_t transfers = 0;
  for (const Exchange& x : sim_->Record()) {
    // Set time-out ioctls are not transfers and are skipped; what counts is the time-out in force
    // when data moves.
    const bool transfer =
        x.kind == Exchange::Kind::kRead || x.kind == Exchange::Kind::kWrite ||
        (x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST);
    if (!transfer) continue;
    ++transfers;
    EXPECT_EQ(GetParam().seconds, x.timeoutSeconds);
  }
  // Without this check a request that transferred nothing would pass, since the loop would compare
  // nothing.
  EXPECT_NE(0u, transfers);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTimeoutTest,
    ::testing::Values(
        RequestTimeoutCase{"ConnectReq", [](CDoVadUviCom& c) { c.ConnectReq(10000); }, 10},
        RequestTimeoutCase{"DisconnectReq", [](CDoVadUviCom& c) { c.DisconnectReq(1999); }, 1},
        RequestTimeoutCase{"Logon", [](CDoVadUviCom& c) { c.LogonUserReq("u", "p", "c", 3000); },
                           3},
        RequestTimeoutCase{"MachineInfoReq", [](CDoVadUviCom& c) { c.MachineInfoReq(500); }, 1},
        RequestTimeoutCase{"MachineInfoAck",
                           [](CDoVadUviCom& c) {
                             // The acknowledgement reads a reply that this request queues, so it
                             // has to come first. Both use 2500 ms, so the write and the read must
                             // each run under 2 seconds.
                             c.MachineInfoReq(2500);
                             c.MachineInfoAck(2500);
                           },
                           2},
        RequestTimeoutCase{"ScanReq", [](CDoVadUviCom& c) { c.ScanReq(4000); }, 4},
        RequestTimeoutCase{"PageDataReq", [](CDoVadUviCom& c) { c.PageDataReq(10000); }, 10},
        RequestTimeoutCase{"PageDataOK", [](CDoVadUviCom& c) { c.PageDataOK(10000); }, 10},
        RequestTimeoutCase{"PageDataRetryReq", [](CDoVadUviCom& c) { c.PageDataRetryReq(10000); },
                           10},
        RequestTimeoutCase{"JobEndReq", [](CDoVadUviCom& c) { c.JobEndReq(30000); }, 30},
        RequestTimeoutCase{"CancelReq", [](CDoVadUviCom& c) { c.CancelReq(20000); }, 20},
        RequestTimeoutCase{"JamCheckReq", [](CDoVadUviCom& c) { c.JamCheckReq(30000); }, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ vendor request

TEST_F(OpenDevice, VendorRequestSendsTheIoBlockExAndA255ByteReplyBuffer) {
  EXPECT_EQ(VXUSBSCAN_JAM_NONE, com_->JamCheckReq(30000));
  const std::vector<Exchange> requests = Ioctls(*sim_, DVD_IOCTL_SEND_USB_REQUEST);
  ASSERT_EQ(1u, requests.size());
  const Exchange& x = requests[0];
  // Two 4-byte fields, an 8-byte pointer, a 4-byte index and three single bytes make 23; the
  // pointer's alignment rounds the block up to 24. The last byte is therefore not compared below.
  ASSERT_EQ(24u, x.out.size());
  const std::vector<uint8_t> head(x.out.begin(), x.out.begin() + 8);
  EXPECT_EQ(Hex("00 00 00 00 FF 00 00 00"), head);  // uOffset 0, uLength 255
  uint64_t address = 0;
  // The address differs from run to run, so it can only be tested for not being null.
  std::memcpy(&address, x.out.data() + 8, 8);
  EXPECT_NE(0u, address);  // pbyData: the reply buffer (the simulator checks it is the out buffer)
  const std::vector<uint8_t> tail(x.out.begin() + 16, x.out.begin() + 23);
  EXPECT_EQ(Hex("00 00 00 00 E0 C0 01"), tail);  // uIndex 0, bRequest, bmRequestType, direction in
  EXPECT_EQ(255u, x.size);
  EXPECT_EQ(-1, x.pipe);
  // Set time-out, then the request, nothing else.
  ASSERT_EQ(2u, sim_->Record().size());
  EXPECT_EQ(DVD_IOCTL_SET_TIMEOUT, sim_->Record()[0].ioctl);
}

// ------------------------------------------------------------ bulk-in read

TEST_F(OpenDevice, ReadOnASilentPipeTriesThreeTimesAfterItsPauses) {
  TraceCapture trace;
  uint8_t buffer[16];
  uint32_t count = 0;
  const uint32_t start = plat::GetTickCount();
  // The result is 0 because no try succeeded; compare ReadResultIsTheLastTrysFlag, where empty but
  // successful reads give 1.
  EXPECT_EQ(0,
            com_->ReadBulkIn(com_->hBulkIn, buffer, sizeof buffer, &count, READ_MODE_REPLY, 1000));
  EXPECT_EQ(0u, count);
  for (int tries = 1; tries <= 3; ++tries) {
    EXPECT_TRUE(trace.Has("ReadBulkIn NumberOfBytesRead = [0], [" + std::to_string(tries) + "]\n"));
  }
  EXPECT_FALSE(trace.Has("ReadBulkIn NumberOfBytesRead = [0], [4]\n"));
  const std::vector<Exchange> reads = Reads(*sim_);
  ASSERT_EQ(3u, reads.size());
  // Each try comes after the 1500 ms pause (tolerant: a lower bound only).
  EXPECT_GE(reads[0].tick - start, 1400u);
  // Measured from the end of the previous try, so the time that read itself spent waiting does not
  // pass for part of the pause.
  EXPECT_GE(reads[1].tick - reads[0].endTick, 1400u);
  EXPECT_GE(reads[2].tick - reads[1].endTick, 1400u);
  // Each try is a transfer of its own: its time-out, then the read.
  const std::vector<Exchange> record = sim_->Record();
  // Three tries of two exchanges each; the loop below steps through them in pairs, time-out at the
  // even index and read at the odd one.
  ASSERT_EQ(6u, record.size());
  for (size_t i = 0; i < record.size(); i += 2) {
    EXPECT_EQ(DVD_IOCTL_SET_TIMEOUT, record[i].ioctl) << i;
    EXPECT_EQ(Le32x3(1), record[i].out) << i;
    EXPECT_EQ(Exchange::Kind::kRead, record[i + 1].kind) << i;
  }
}

TEST_F(OpenDevice, ReadStopsAtTheFirstTryThatDelivers) {
  TraceCapture trace;
  ASSERT_EQ(0, com_->MachineInfoReq(10000));  // queues the machine information reply
  // The first try fails, the second delivers nothing, the third delivers.
  sim_->AddFault(Fault::Fail(Fault::Call::kRead, 1, 1));
  sim_->AddFault(EmptyReads(1, 2));
  uint8_t buffer[128];
  uint32_t count = 0;
  EXPECT_EQ(1,
            com_->ReadBulkIn(com_->hBulkIn, buffer, sizeof buffer, &count, READ_MODE_PAGE, 10000));
  // The reply must be longer than a bare six-byte block such as the request itself, whose bytes
  // the hex dump test shows.
  EXPECT_LT(6u, count);
  EXPECT_TRUE(trace.Has("ReadBulkIn NumberOfBytesRead = [0], [1]\n"));
  EXPECT_TRUE(trace.Has("ReadBulkIn NumberOfBytesRead = [0], [2]\n"));
  EXPECT_TRUE(trace.Has("ReadBulkIn NumberOfBytesRead = [" + std::to_string(count) + "], [3]\n"));
  EXPECT_EQ(3u, Reads(*sim_).size());
  // The request carries 0x21 at offset 4 as well, so this is its reply, and the two tries before
  // did not use it up.
  EXPECT_EQ(0x21, buffer[4]);
}

// The return value tells only whether the last read succeeded, not whether data came: a caller
// must look at the count too.
TEST_F(OpenDevice, ReadResultIsTheLastTrysFlag) {
  // Three reads that succeed with nothing: flag 1, count 0.
  sim_->AddFault(EmptyReads(3));
  uint8_t buffer[16];
  uint32_t count = 0;
  EXPECT_EQ(1,
            com_->ReadBulkIn(com_->hBulkIn, buffer, sizeof buffer, &count, READ_MODE_DRAIN, 10000));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(3u, Reads(*sim_).size());
}

// ------------------------------------------------------------ hex dump

class HexDumpTest : public DeviceTest {};

// The same request is traced with the dump off and then on. One capture sees both, so the check
// that nothing was dumped must stand before SetHexDump. The later calls cover the bulk read and
// the vendor request.
TEST_F(HexDumpTest, EveryTransferIsDumpedWhenTurnedOn) {
  Simulator s;
  Install(s.Driver());
  // Declared after the simulator, so it is destroyed first, while the simulator it talks to still
  // exists.
  CDoVadUviCom com;
  ASSERT_EQ(0, com.InitVxUscScn());
  TraceCapture trace;
  ASSERT_EQ(0, com.MachineInfoReq(10000));
  EXPECT_FALSE(trace.Contains("HexDump"));  // off by default

  com.SetHexDump(true);
  ASSERT_EQ(0, com.MachineInfoReq(10000));
  EXPECT_TRUE(trace.Has("  0000: 00 00 00 02 21 00\n"));
  EXPECT_TRUE(trace.Contains("HexDump write"));
  EXPECT_TRUE(trace.Contains("HexDump IOCTL_SET_TIMEOUT in"));
  ASSERT_EQ(0, com.MachineInfoAck(10000));
  EXPECT_TRUE(trace.Contains("HexDump read"));
  EXPECT_EQ(0, com.DisconnectReq(10000));
  EXPECT_TRUE(trace.Contains("HexDump IOCTL_SEND_USB_REQUEST in"));
  EXPECT_TRUE(trace.Has("  0000: 00 00 00 00 42 80\n"));  // the reply
}

// Set (or, with null, remove) an environment variable of this process.
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

TEST_F(HexDumpTest, EnvironmentTurnsItOn) {
  Simulator s;
  Install(s.Driver());
  SetEnvironment("DOVADUVI_HEXDUMP", "1");
  // The variable is set only while this constructor runs, which shows that it is read here and not
  // at Init or at the first transfer. Removing it at once also keeps it from later tests.
  CDoVadUviCom com;
  SetEnvironment("DOVADUVI_HEXDUMP", nullptr);
  ASSERT_EQ(0, com.InitVxUscScn());
  TraceCapture trace;
  ASSERT_EQ(0, com.MachineInfoReq(10000));
  EXPECT_TRUE(trace.Has("  0000: 00 00 00 02 21 00\n"));
}

// ------------------------------------------------------------ two threads

// The monitor thread's requests run beside the scan thread's: every
// transfer of either thread, vendor request, bulk write or bulk read, runs
// under the time-out it set itself, never under the other's.
TEST_F(OpenDevice, ConcurrentTransfersEachRunUnderTheirOwnTimeout) {
  constexpr int kRounds = 60;
  // Four distinct time-outs are in play, 30 s here and 10, 5 and 7 s in the loop below, so a wrong
  // value in the record tells whose time-out leaked into the transfer.
  std::thread monitor([this] {
    for (int i = 0; i < kRounds; ++i) com_->JamCheckReq(30000);
  });
  for (int i = 0; i < kRounds; ++i) {
    com_->PageDataReq(10000);
    ASSERT_EQ(0, com_->MachineInfoReq(5000));  // queues the machine information
    uint8_t buffer[128];
    uint32_t count = 1;
    // Each round reads the one reply it queued, so the first try delivers. A retry would add a
    // read and break the count of 60 below.
    ASSERT_EQ(1,
              com_->ReadBulkIn(com_->hBulkIn, buffer, sizeof buffer, &count, READ_MODE_PAGE, 7000));
  }
  // The record may be examined only once the other thread has stopped adding to it.
  monitor.join();
  size_t requests = 0, reads = 0, writes = 0;
  for (const Exchange& x : sim_->Record()) {
    if (x.kind == Exchange::Kind::kRead) {
      ++reads;
      EXPECT_EQ(7u, x.timeoutSeconds);
    } else if (x.kind == Exchange::Kind::kWrite) {
      ++writes;
      EXPECT_EQ(5u, x.timeoutSeconds);
    } else if (x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST) {
      ++requests;
      // Vendor requests come from both threads: 0xE0 is the monitor's jam check at 30 s, any other
      // is the page request at 10 s.
      EXPECT_EQ(x.request == 0xE0 ? 30u : 10u, x.timeoutSeconds)
          << "request " << std::hex << int(x.request);
    }
  }
  // 60 jam checks and 60 page requests make 120. The unsigned factor keeps the comparison with
  // size_t free of mixed signs.
  EXPECT_EQ(2u * kRounds, requests);
  EXPECT_EQ(1u * kRounds, reads);
  EXPECT_EQ(1u * kRounds, writes);
}

// A control request waits for the one bulk-in read in flight and no
// longer: it goes between that try and the next, under its own time-out.
TEST_F(OpenDevice, ControlRequestWaitsForTheOneReadInFlight) {
  // Nothing is queued, so all three tries run empty and leave gaps for the control request.
  std::thread reader([this] {
    uint8_t buffer[64];
    uint32_t count = 1;
    com_->ReadBulkIn(com_->hBulkIn, buffer, sizeof buffer, &count, READ_MODE_DRAIN, 10000);
  });
  // Let the first try start waiting, then ask.
  plat::Sleep(3000);
  EXPECT_EQ(VXUSBSCAN_JAM_NONE, com_->JamCheckReq(30000));
  reader.join();
  std::vector<Exchange> order;
  for (const Exchange& x : sim_->Record()) {
    if (x.kind == Exchange::Kind::kRead ||
        (x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST)) {
      order.push_back(x);
    }
  }
  // Three reads and one request, expected as read, request, read, read. A lock held across the
  // whole ReadBulkIn would put the request last.
  ASSERT_EQ(4u, order.size());
  EXPECT_EQ(Exchange::Kind::kRead, order[0].kind);
  EXPECT_EQ(0xE0, order[1].request);
  EXPECT_EQ(30u, order[1].timeoutSeconds);
  // An unsigned difference is never below zero; the signed cast makes a request that started too
  // early come out negative.
  EXPECT_GE(static_cast<int32_t>(order[1].tick - order[0].endTick), 0) << "after the try";
  // The reads after the request must be back at 10 s, so each try has to set its time-out again
  // and not inherit the request's 30 s.
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(Exchange::Kind::kRead, order[i].kind) << i;
    EXPECT_EQ(10u, order[i].timeoutSeconds) << i;
  }
}

}  // namespace
}  // namespace test
}  // namespace dvd
