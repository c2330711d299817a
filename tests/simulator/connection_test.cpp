// Vendor requests, the connection exchanges, their scripted faults, and the
// read time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/simulator/wire.h"

namespace dvd {
namespace sim {
namespace {

using test::Bytes;
using test::Wire;

// Fixture with one simulator and an open wire to it. The test framework builds a new object for
// each test, so faults, option changes and queued replies do not carry over. VendorRequest, Logon
// and MachineInfo are aliases of it that give the suites their names.
class Connected : public ::testing::Test {
 protected:
  // The wire is built from the simulator's driver table, so sim_ has to stay declared before
  // wire_. The same order destroys the wire first, while the driver it was given still exists.
  explicit Connected(Options o = {}) : sim_(std::move(o)), wire_(sim_.Driver()) {}
  void SetUp() override {
    plat::SetClockScale(20);  // reads that time out take 50 ms
    ASSERT_TRUE(wire_.OpenAll());
    ASSERT_TRUE(wire_.SetTimeout(1));
  }
  // The scale is set through a free function and outlives the fixture object, so it has to go back
  // to 1 for tests that run later.
  void TearDown() override { plat::SetClockScale(1); }
  Simulator sim_;
  Wire wire_;
};

using VendorRequest = Connected;

TEST_F(VendorRequest, ReplyIsSixBytesWithCodeAndStatus) {
  Bytes reply;
  ASSERT_TRUE(wire_.Vendor(0x41, &reply));
  EXPECT_EQ(reply, (Bytes{0, 0, 0, 0, 0x41, 0x80}));
  // The record is held in a local so that x refers to an element that lives until the end of the
  // test.
  const auto record = sim_.Record();
  const Exchange& x = record.back();
  EXPECT_EQ(x.kind, Exchange::Kind::kIoctl);
  EXPECT_EQ(x.ioctl, DVD_IOCTL_SEND_USB_REQUEST);
  EXPECT_EQ(x.request, 0x41);
  EXPECT_EQ(x.out.size(), 24u);
  EXPECT_EQ(x.in, reply);
  EXPECT_EQ(x.timeoutSeconds, 1u);
}

TEST_F(VendorRequest, AnswersOfEveryRequestOutsideAJob) {
  // The cases share one session and run in this order. A reply usually repeats the request code,
  // but 0x82 is answered with 0xE0 and 0x91 with 0x90. The unknown 0x55 is echoed with status 0x81
  // instead of 0x80.
  const struct {
    uint8_t request;
    int code, status;
  } cases[] = {
      {0x41, 0x41, 0x80}, {0x42, 0x42, 0x80}, {0x82, 0xE0, 0x80},
      {0x90, 0x90, 0x80}, {0x91, 0x90, 0x80}, {0x83, 0x83, 0x80},
      {0xC0, 0xC0, 0x80}, {0xE0, 0xE0, 0x80}, {0x55, 0x55, 0x81},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wire_.Ask(c.request), std::make_pair(c.code, c.status)) << int(c.request);
}

// An IO_BLOCK_EX that differs from the one the protocol uses in one field.
TEST_F(VendorRequest, MalformedBlockIsRefused) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise accepted call. The size of the output buffer is an
    // argument of the call and not a field of the block, so it is passed separately.
    void (*spoil)(DvdIoBlockEx&, uint32_t& outSize);
  };
  const Case cases[] = {
      {"uOffset", [](DvdIoBlockEx& b, uint32_t&) { b.uOffset = 1; }},
      {"uLength", [](DvdIoBlockEx& b, uint32_t&) { b.uLength = 64; }},
      {"pbyData", [](DvdIoBlockEx& b, uint32_t&) { b.pbyData += 1; }},
      {"uIndex", [](DvdIoBlockEx& b, uint32_t&) { b.uIndex = 1; }},
      {"bmRequestType", [](DvdIoBlockEx& b, uint32_t&) { b.bmRequestType = 0x40; }},
      {"direction", [](DvdIoBlockEx& b, uint32_t&) { b.fTransferDirectionIn = 0; }},
      {"out size", [](DvdIoBlockEx&, uint32_t& n) { n = 254; }},
  };
  const DvdDriver* d = sim_.Driver();
  for (const Case& c : cases) {
    uint8_t buffer[255] = {0};
    DvdIoBlockEx block = {};
    block.uLength = 255;
    // The block names the same buffer and length as the call's output arguments. The pbyData case
    // moves this address one byte away from the buffer, and the uLength and out size cases make
    // the two lengths differ.
    block.pbyData = reinterpret_cast<uintptr_t>(buffer);
    block.bRequest = 0x41;
    block.bmRequestType = 0xC0;
    block.fTransferDirectionIn = 1;
    // Starting at 99 makes the later check for 0 prove that the refused call wrote the count
    // itself.
    uint32_t outSize = sizeof buffer, got = 99;
    c.spoil(block, outSize);
    EXPECT_EQ(d->ioctl(d->context, wire_.device(), DVD_IOCTL_SEND_USB_REQUEST, &block, sizeof block,
                       buffer, outSize, &got),
              0)
        << c.name;
    EXPECT_EQ(got, 0u) << c.name;
    EXPECT_EQ(d->last_error(d->context), DVD_ERROR_INVALID_PARAMETER) << c.name;
  }
  uint8_t buffer[255];
  uint32_t got = 0;
  // An input of 16 bytes is refused as well; the accepted request in the first test recorded 24.
  EXPECT_EQ(d->ioctl(d->context, wire_.device(), DVD_IOCTL_SEND_USB_REQUEST, buffer, 16, buffer,
                     255, &got),
            0);
}

TEST_F(VendorRequest, ScriptedRepliesAndFailures) {
  // ConnectReq refused twice, then accepted.
  sim_.AddFault(Fault::Reply(0x41, 0x41, 0x81, 2));
  EXPECT_EQ(wire_.Ask(0x41), std::make_pair(0x41, 0x81));
  EXPECT_EQ(wire_.Ask(0x41), std::make_pair(0x41, 0x81));
  EXPECT_EQ(wire_.Ask(0x41), std::make_pair(0x41, 0x80));
  // The third request of any code fails; requests of other codes count.
  sim_.AddFault(Fault::Fail(Fault::Call::kVendorRequest, 3, 1, 0, 0x1F));
  EXPECT_EQ(wire_.Ask(0x41), std::make_pair(0x41, 0x80));
  EXPECT_EQ(wire_.Ask(0xE0), std::make_pair(0xE0, 0x80));
  Bytes reply;
  uint32_t error = 0;
  EXPECT_FALSE(wire_.Vendor(0x41, &reply, &error));
  EXPECT_EQ(error, 0x1Fu);
  EXPECT_EQ(wire_.Ask(0x41), std::make_pair(0x41, 0x80));
  // No bytes, and a short reply.
  Fault none;
  none.request = 0xC0;
  // The call itself succeeds with an empty reply, so a host cannot take success to mean that there
  // is a status to read.
  none.action = Fault::Action::kNoBytes;
  sim_.AddFault(none);
  EXPECT_TRUE(wire_.Vendor(0xC0, &reply));
  EXPECT_TRUE(reply.empty());
  Fault shortReply;
  shortReply.request = 0x42;
  shortReply.action = Fault::Action::kShort;
  // Five bytes end the reply just after the code at index 4; the status at index 5 is missing.
  shortReply.bytes = 5;
  sim_.AddFault(shortReply);
  EXPECT_TRUE(wire_.Vendor(0x42, &reply));
  EXPECT_EQ(reply, (Bytes{0, 0, 0, 0, 0x42}));
}

TEST_F(VendorRequest, TwentyWrongReplies) {
  // The status is the good 0x80 and the code is the wrong part, so a host that checked the status
  // alone would take this reply as an acceptance.
  sim_.AddFault(Fault::Reply(0x41, 0x42, 0x80, 20));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(wire_.Ask(0x41), std::make_pair(0x42, 0x80)) << i;
  EXPECT_EQ(wire_.Ask(0x41), std::make_pair(0x41, 0x80));
  // The list holds the codes the host sent, not those answered: 20 wrongly answered requests and
  // the last one make 21 times 0x41. It also shows that the fixture's set-up sends no vendor
  // request.
  EXPECT_EQ(sim_.VendorRequests(), Bytes(21, 0x41));
}

using Logon = Connected;

// The logon answer for a message.
Bytes LogonAnswer(Wire& wire, const Bytes& message) {
  EXPECT_TRUE(wire.Write(message));
  Bytes got;
  // The result is not checked here; a read that fails shows up when the caller compares the bytes.
  wire.Read(&got, 128);
  return got;
}

TEST_F(Logon, AcceptsAnyCredentialsByDefault) {
  // The first four bytes are the length of what follows, here 2: the code 0x81 and the status,
  // 0x83 for accepted or 0x84 for refused.
  EXPECT_EQ(LogonAnswer(wire_, test::Logon("", "", "")), (Bytes{0, 0, 0, 2, 0x81, 0x83}));
  EXPECT_EQ(LogonAnswer(wire_, test::Logon(std::string(300, 'u'), "pw", "1234")),
            (Bytes{0, 0, 0, 2, 0x81, 0x83}));
}

TEST_F(Logon, ChecksConfiguredCredentials) {
  // Options can be changed while the wire is open; the next message is judged by the new ones
  // without reconnecting.
  sim_.Update([](Options& o) {
    o.checkLogon = true;
    o.userId = "user1";
    o.password = "secret";
    o.code = "42";
  });
  // Each of the three fields is wrong once while the others match. "Secret" shows that case
  // counts, and "user" that a mere beginning of the id is not enough.
  const struct {
    const char* id;
    const char* pw;
    const char* code;
    uint8_t status;
  } cases[] = {
      {"user1", "secret", "42", 0x83},
      {"user1", "secret", "43", 0x84},
      {"user1", "Secret", "42", 0x84},
      {"user", "secret", "42", 0x84},
      {"", "", "", 0x84},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogonAnswer(wire_, test::Logon(c.id, c.pw, c.code)),
              (Bytes{0, 0, 0, 2, 0x81, c.status}))
        << c.id << "/" << c.pw << "/" << c.code;
}

TEST_F(Logon, MalformedMessageIsRefused) {
  const Bytes good = test::Logon("a", "b", "c");
  Bytes badLength = good;
  // The length now promises one byte more than the message has. The other three messages are
  // framed afresh, so their fault lies in the lines: H before G, no C line, or text after the last
  // line.
  badLength[3] += 1;
  const Bytes order = test::Framed(test::Cat({0x21, 0x81, 0x0A}, test::Text("H=b\nG=a\nC=c\n")));
  const Bytes missing = test::Framed(test::Cat({0x21, 0x81, 0x0A}, test::Text("G=a\nH=b\n")));
  const Bytes trailing =
      test::Framed(test::Cat({0x21, 0x81, 0x0A}, test::Text("G=a\nH=b\nC=c\nX")));
  for (const Bytes& m : {badLength, order, missing, trailing})
    EXPECT_EQ(LogonAnswer(wire_, m), (Bytes{0, 0, 0, 2, 0x81, 0x84}));
}

TEST_F(Logon, ShortAndMissingReplies) {
  sim_.Update([](Options& o) { o.logonReply = LogonReply::kShort; });
  // Just the length arrives, promising two bytes that never come.
  EXPECT_EQ(LogonAnswer(wire_, test::Logon("", "", "")), (Bytes{0, 0, 0, 2}));
  sim_.Update([](Options& o) { o.logonReply = LogonReply::kNone; });
  // The write still succeeds when no reply is scripted; the host learns of it from the read's
  // time-out. The exchange is spelled out here because LogonAnswer does not hand back the error.
  ASSERT_TRUE(wire_.Write(test::Logon("", "", "")));
  Bytes got;
  uint32_t error = 0;
  EXPECT_FALSE(wire_.Read(&got, 128, &error));
  EXPECT_EQ(error, DVD_ERROR_SEM_TIMEOUT);
}

using MachineInfo = Connected;

TEST_F(MachineInfo, DefaultLines) {
  ASSERT_TRUE(wire_.Write(test::kMachineInfoRequest));
  Bytes got;
  ASSERT_TRUE(wire_.Read(&got, 128));
  // The text is 55 bytes; with the two code bytes and the four of the length the reply is 61, so
  // one read of 128 takes it whole.
  const std::string text = "\nC=210,297\nE=300X300\nF=0,0,210,297\nG=600X600\nM=64\nT=ON\n";
  EXPECT_EQ(got, test::Framed(test::Cat({0x21, 0x80}, test::Text(text))));
  EXPECT_LE(got.size(), 128u);
}

TEST_F(MachineInfo, ConfiguredLinesClassAndRaw) {
  sim_.Update([](Options& o) {
    o.machine.T = "OFF";
    o.machine.E = "200x200";
    o.machine.code = 0x81;
  });
  ASSERT_TRUE(wire_.Write(test::kMachineInfoRequest));
  Bytes got;
  ASSERT_TRUE(wire_.Read(&got, 128));
  EXPECT_EQ(got[4], 0x21);
  EXPECT_EQ(got[5], 0x81);
  const std::string text(got.begin() + 6, got.end());
  EXPECT_NE(text.find("\nE=200x200\n"), std::string::npos);
  EXPECT_NE(text.find("\nT=OFF\n"), std::string::npos);

  // Raw bytes go out unchanged and replace the lines configured above. They carry their own
  // length, 8, and end in a line that is cut off.
  const Bytes raw = {0, 0, 0, 8, 0x21, 0x80, 0x0A, 'Z', '=', '1', 0x0A, 'C'};
  sim_.Update([&raw](Options& o) { o.machine.raw = raw; });
  ASSERT_TRUE(wire_.Write(test::kMachineInfoRequest));
  ASSERT_TRUE(wire_.Read(&got, 128));
  EXPECT_EQ(got, raw);
}

TEST_F(MachineInfo, LongReplyIsReadIn128ByteParts) {
  // With 150 characters in C the framed reply is 204 bytes: the first read fills its 128 and the
  // second gets the remaining 76. Nothing is lost between the two.
  sim_.Update([](Options& o) { o.machine.C = std::string(150, '9'); });
  ASSERT_TRUE(wire_.Write(test::kMachineInfoRequest));
  Bytes first, rest;
  ASSERT_TRUE(wire_.Read(&first, 128));
  EXPECT_EQ(first.size(), 128u);
  ASSERT_TRUE(wire_.Read(&rest, 128));
  const std::string text =
      "\nC=" + std::string(150, '9') + "\nE=300X300\nF=0,0,210,297\nG=600X600\nM=64\nT=ON\n";
  EXPECT_EQ(test::Cat(first, rest), test::Framed(test::Cat({0x21, 0x80}, test::Text(text))));
}

TEST_F(MachineInfo, OnlyTheExactRequestIsAnswered) {
  // The length of 3 is right but the body is not the expected request. The write is accepted and
  // the read then runs into its time-out.
  ASSERT_TRUE(wire_.Write({0, 0, 0, 3, 0x21, 0x00, 0x0A}));
  Bytes got;
  EXPECT_FALSE(wire_.Read(&got, 128));
  sim_.Update([](Options& o) { o.machine.silent = true; });
  ASSERT_TRUE(wire_.Write(test::kMachineInfoRequest));
  EXPECT_FALSE(wire_.Read(&got, 128));
}

TEST_F(VendorRequest, ConnectStartsAFreshSession) {
  ASSERT_TRUE(wire_.Write(test::kMachineInfoRequest));  // reply left unread
  // Connecting drops the reply still queued, so the read below finds nothing and times out.
  EXPECT_EQ(wire_.Ask(0x41), std::make_pair(0x41, 0x80));
  Bytes got;
  EXPECT_FALSE(wire_.Read(&got, 128));
}

// ------------------------------------------------------------ time-out

class ClockScaled : public ::testing::Test {
 protected:
  // At scale 50 a wait of one second takes 20 ms. This fixture holds no simulator, so that each
  // test can choose its own options and time-out.
  void SetUp() override { plat::SetClockScale(50); }
  void TearDown() override { plat::SetClockScale(1); }
};

TEST_F(ClockScaled, EmptyReadWaitsTheTimeOutThenFails) {
  Simulator sim;
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  for (uint32_t seconds : {1u, 3u}) {
    ASSERT_TRUE(wire.SetTimeout(seconds));
    // Ticks follow the scaled clock, so waits are compared in simulated milliseconds. The unsigned
    // difference stays right if the counter wraps between the two readings.
    const uint32_t start = plat::GetTickCount();
    Bytes got;
    uint32_t error = 0;
    EXPECT_FALSE(wire.Read(&got, 64, &error));
    const uint32_t waited = plat::GetTickCount() - start;
    EXPECT_EQ(error, DVD_ERROR_SEM_TIMEOUT);
    EXPECT_TRUE(got.empty());
    // The 20 ms below allow for rounding, and the 5000 above are 100 ms of real time for a busy
    // machine. For 1 second the wait must lie from 980 up to, but not including, 6000.
    EXPECT_GE(waited, seconds * 1000 - 20) << seconds;
    EXPECT_LT(waited, seconds * 1000 + 5000) << seconds;
    EXPECT_EQ(sim.Record().back().timeoutSeconds, seconds);
  }
}

TEST_F(ClockScaled, DefaultTimeOutHoldsUntilTheFirstSet) {
  Options o;
  // No SetTimeout follows, so the read has to use this value; 1980 below is 2000 less the usual
  // 20.
  o.defaultTimeoutSeconds = 2;
  Simulator sim(o);
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  const uint32_t start = plat::GetTickCount();
  Bytes got;
  EXPECT_FALSE(wire.Read(&got, 64));
  EXPECT_GE(plat::GetTickCount() - start, 1980u);
}

TEST_F(ClockScaled, FailedSetTimeoutKeepsTheOldOne) {
  Simulator sim;
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  ASSERT_TRUE(wire.SetTimeout(1));
  sim.AddFault(Fault::Fail(Fault::Call::kSetTimeout));
  EXPECT_FALSE(wire.SetTimeout(30));
  const uint32_t start = plat::GetTickCount();
  Bytes got;
  EXPECT_FALSE(wire.Read(&got, 64));
  // The limit lies between the 1 second that should still hold and the 30 that were refused, so it
  // tells which one was used.
  EXPECT_LT(plat::GetTickCount() - start, 10000u);
}

// A call that times out waits for the read time-out in force, fails with
// the time-out error, and leaves the scanner as it was: a reply queued
// before it is still there, a message written is not taken.
TEST_F(ClockScaled, TimedOutCallsWaitTheTimeOutAndChangeNothing) {
  const Fault::Call calls[] = {Fault::Call::kVendorRequest, Fault::Call::kRead,
                               Fault::Call::kWrite};
  for (Fault::Call call : calls) {
    Simulator sim;
    Wire wire(sim.Driver());
    ASSERT_TRUE(wire.OpenAll());
    ASSERT_TRUE(wire.SetTimeout(2));
    // The reply must be queued before the fault is added, so that the timed-out read has something
    // it could wrongly consume.
    if (call == Fault::Call::kRead) {
      ASSERT_TRUE(wire.Write(test::kMachineInfoRequest));
    }
    sim.AddFault(Fault::TimeOut(call));
    const uint32_t start = plat::GetTickCount();
    Bytes got;
    uint32_t error = 0;
    bool ok = false;
    switch (call) {
      case Fault::Call::kVendorRequest:
        ok = wire.Vendor(0x41, &got, &error);
        break;
      case Fault::Call::kRead:
        ok = wire.Read(&got, 128, &error);
        break;
      default:
        ok = wire.Write(test::kMachineInfoRequest);
        // Write is not given a place for the error here, so it is taken from the last recorded
        // exchange, before another call adds one.
        error = sim.Record().back().error;
        break;
    }
    const uint32_t waited = plat::GetTickCount() - start;
    const int c = static_cast<int>(call);
    EXPECT_FALSE(ok) << c;
    EXPECT_EQ(error, DVD_ERROR_SEM_TIMEOUT) << c;
    EXPECT_GE(waited, 2000u - 20) << c;
    EXPECT_LT(waited, 2000u + 5000) << c;
    // The reply queued before the read is read next; the written request
    // was not taken, so nothing is queued.
    const bool replyQueued = call == Fault::Call::kRead;
    // For the read case this returns the reply that was kept, which also shows that the fault is
    // spent after one call. In the other two cases it waits out another time-out and fails.
    EXPECT_EQ(wire.Read(&got, 128), replyQueued) << c;
  }
}

// A slow scanner: a delayed call waits its delay, then does what it does
// without the fault; its reply, its data, its message are the usual ones.
TEST_F(ClockScaled, DelayedCallsAnswerAfterTheirDelay) {
  const Fault::Call calls[] = {Fault::Call::kVendorRequest, Fault::Call::kRead,
                               Fault::Call::kWrite};
  for (Fault::Call call : calls) {
    const int c = static_cast<int>(call);
    Simulator sim;
    Wire wire(sim.Driver());
    ASSERT_TRUE(wire.OpenAll());
    // The time-out is far above the 3 second delay, so the wait measured below is the delay and
    // not a time-out.
    ASSERT_TRUE(wire.SetTimeout(30));
    if (call == Fault::Call::kRead) {
      ASSERT_TRUE(wire.Write(test::kMachineInfoRequest));
    }
    sim.AddFault(Fault::Delay(call, 3000));
    const uint32_t start = plat::GetTickCount();
    Bytes got;
    bool ok = false;
    switch (call) {
      case Fault::Call::kVendorRequest:
        ok = wire.Ask(0x90) == std::make_pair(0x90, 0x80);
        break;
      case Fault::Call::kRead:
        ok = wire.Read(&got, 128) && got.size() > 6 && got[4] == 0x21 && got[5] == 0x80;
        break;
      default:
        // The delay falls on the write; the read that follows shows that the message was taken and
        // answered.
        ok = wire.Write(test::kMachineInfoRequest) && wire.Read(&got, 128) && got[4] == 0x21;
        break;
    }
    const uint32_t waited = plat::GetTickCount() - start;
    EXPECT_TRUE(ok) << c;
    EXPECT_GE(waited, 3000u - 20) << c;
    EXPECT_LT(waited, 3000u + 5000) << c;
    // The next call is not delayed.
    const uint32_t next = plat::GetTickCount();
    EXPECT_EQ(wire.Ask(0xE0), std::make_pair(0xE0, 0x80)) << c;
    // The limit is well below the 3000 of the delay, so a fault applied a second time to this
    // request would be seen.
    EXPECT_LT(plat::GetTickCount() - next, 1000u) << c;
  }
}

}  // namespace
}  // namespace sim
}  // namespace dvd
