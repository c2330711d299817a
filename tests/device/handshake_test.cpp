// The connection handshake: ConnectReq with its retries, the logon message
// and its replies, the machine information request and its parser.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/com.h"
#include "device_test_support.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {
namespace {

using sim::Exchange;
using sim::Fault;
using sim::Options;
using sim::Simulator;

// Fixture for the handshake tests. It adds two filters over what the base class gathers: the
// simulator's record of exchanges and the captured trace lines.
class Handshake : public SimDeviceTest {
 protected:
  // Counts over the whole record, not since some mark. ConnectReqTest compares the result with an
  // exact number of requests, so a time-out ioctl left in the record from before the ConnectReq
  // call would break it.
  size_t CountIoctls(uint32_t code) const {
    size_t n = 0;
    for (const Exchange& x : sim_->Record()) {
      if (x.kind == Exchange::Kind::kIoctl && x.ioctl == code) ++n;
    }
    return n;
  }
  std::vector<std::string> LinesStartingWith(const TraceCapture& trace,
                                             const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : trace.Lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
  }
};

// ------------------------------------------------------------ ConnectReq

struct ConnectCase {
  const char* name;
  std::vector<Fault> faults;
  int32_t result;
  size_t requests;
  std::vector<std::string> logLines;  // the WriteLog lines beginning "ConnectReq:" / "DeviceIo"
  uint32_t lastError;                 // 777: unchanged
  uint32_t minTicks;                  // the one-second pauses, as a lower bound
};

// googletest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// ConnectCase. A failure then shows the case's name instead of raw bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

// Repeats the group as a whole: {a, b} twice gives a, b, a, b, the order in which successive
// refusals log their pair of lines. Zero times gives an empty list.
std::vector<std::string> Repeat(const std::vector<std::string>& lines, int times) {
  std::vector<std::string> result;
  for (int i = 0; i < times; ++i) result.insert(result.end(), lines.begin(), lines.end());
  return result;
}

// The reply 41 81 is a refusal and logs two lines, while another reply such as 42 80 logs the
// invalid-reply line alone; both lead to a retry after a pause. TwentyRefusals queues 25 refusals
// but expects 20 requests, which shows that the limit is ConnectReq's own and not the end of the
// faults. A request that fails as a transfer ends the retries at once, with its error recorded.
std::vector<ConnectCase> ConnectCases() {
  const std::string ng = "ConnectReq: request NG\r\n";
  const std::string invalid4181 = "ConnectReq: invalid reply 41 81\r\n";
  std::vector<std::string> thirdFails = Repeat({ng, invalid4181}, 2);
  // The failed request logs no line beginning "ConnectReq:", and the test appends the
  // DeviceIoControl lines after the others, so this line comes last. 31 is DVD_ERROR_GEN_FAILURE
  // in decimal.
  thirdFails.push_back("DeviceIoControl returns error 31\r\n");
  return {
      {"AcceptedAtOnce", {}, 0, 1, {}, 777, 0},
      {"RefusedTwiceThenAccepted",
       {Fault::Reply(0x41, 0x41, 0x81, 2)},
       0,
       3,
       Repeat({ng, invalid4181}, 2),
       777,
       2000},
      {"TwentyWrongReplies",
       {Fault::Reply(0x41, 0x42, 0x80, 20)},
       -1,
       20,
       Repeat({"ConnectReq: invalid reply 42 80\r\n"}, 20),
       777,
       20000},
      {"TwentyRefusals",
       {Fault::Reply(0x41, 0x41, 0x81, 25)},
       -1,
       20,
       Repeat({ng, invalid4181}, 20),
       777,
       20000},
      {"ThirdRequestFails",
       {Fault::Reply(0x41, 0x41, 0x81, 2),
        Fault::Fail(Fault::Call::kVendorRequest, 3, 1, 0x41, DVD_ERROR_GEN_FAILURE)},
       -1,
       3,
       thirdFails,
       DVD_ERROR_GEN_FAILURE,
       2000},
  };
}

class ConnectReqTest : public Handshake, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectReqTest, RetriesUpToTwentyRequests) {
  const ConnectCase& c = GetParam();
  Open();
  for (const Fault& f : c.faults) sim_->AddFault(f);
  TraceCapture trace;
  // A marker that no case expects as a real error: if it is still there afterwards, ConnectReq
  // recorded nothing. Rejected replies must leave it alone, since their transfers succeeded.
  com_->dwLastError = 777;
  const uint32_t start = plat::GetTickCount();
  EXPECT_EQ(c.result, com_->ConnectReq(10000));
  // Unsigned subtraction stays right when the tick counter wraps during the call: from 0xFFFFFF00
  // to 0x00000100 gives 0x200, 512 ms.
  const uint32_t took = plat::GetTickCount() - start;
  EXPECT_EQ(std::vector<uint8_t>(c.requests, 0x41), sim_->VendorRequests());
  // Every request is a transfer of its own: its time-out right before it.
  EXPECT_EQ(c.requests, CountIoctls(DVD_IOCTL_SET_TIMEOUT));
  const std::vector<Exchange> record = sim_->Record();
  for (size_t i = 0; i < record.size(); ++i) {
    if (record[i].ioctl != DVD_IOCTL_SEND_USB_REQUEST) continue;
    // With i at 0 the index i - 1 below would wrap to a huge value, so the test stops here
    // instead.
    ASSERT_GE(i, 1u);
    EXPECT_EQ(DVD_IOCTL_SET_TIMEOUT, record[i - 1].ioctl) << i;
    EXPECT_EQ(10u, record[i].timeoutSeconds) << i;
  }
  std::vector<std::string> log = LinesStartingWith(trace, "ConnectReq:");
  // Gathered in two passes, so the order between the two kinds of line is not checked, just the
  // order within each kind.
  for (const std::string& line : LinesStartingWith(trace, "DeviceIoControl")) log.push_back(line);
  EXPECT_EQ(c.logLines, log);
  EXPECT_EQ(c.lastError, com_->dwLastError.load());
  // A tenth of slack for the timer: 2000 expected ticks pass from 1800 on. With minTicks 0 the
  // check cannot fail.
  EXPECT_GE(took, c.minTicks * 9 / 10);
  EXPECT_TRUE(trace.Has("CDoVadUviCom::ConnectReq\n"));
  if (c.result == 0) {
    EXPECT_TRUE(trace.Has(" = 6,[00,00,00,00,41,80]\n"));
  }
  if (c.lastError != 777) {
    EXPECT_TRUE(trace.Has(" Error = 31\n"));
  }
}

// The generator turns the name field into part of the test's name, so the names must be unique
// within a table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectReqTest, ::testing::ValuesIn(ConnectCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ logon

struct LogonBytesCase {
  const char* name;
  std::string userId, password, code;
  std::vector<uint8_t> expected;
};

void PrintTo(const LogonBytesCase& c, std::ostream* os) { *os << c.name; }

// Builds the expected message on its own. The length is big-endian and counts the bytes after
// itself: 21 81 0A makes 3, and three lines of key, equals sign and line feed make 9, hence the
// 12. With the user id "user1" it is 17, 0x11.
std::vector<uint8_t> LogonMessage(const std::string& u, const std::string& p,
                                  const std::string& c) {
  const uint32_t length = static_cast<uint32_t>(12 + u.size() + p.size() + c.size());
  std::vector<uint8_t> m = {static_cast<uint8_t>(length >> 24),
                            static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length),
                            0x21,
                            0x81,
                            0x0A};
  for (const std::string& line : {"G=" + u, "H=" + p, "C=" + c}) {
    m.insert(m.end(), line.begin(), line.end());
    m.push_back(0x0A);
  }
  return m;
}

// The short cases are spelled out byte by byte, so LogonMessage does not vouch for itself; it
// serves just the long ones. The cut case sends 512, 64 and 8 characters of the 600, 70 and 10
// given, so its length is 596, 0x254.
std::vector<LogonBytesCase> LogonBytesCases() {
  const std::string u300(300, 'u');
  return {
      {"AllEmpty", "", "", "", Hex("00 00 00 0C 21 81 0A 47 3D 0A 48 3D 0A 43 3D 0A")},
      {"User1", "user1", "", "",
       Hex("00 00 00 11 21 81 0A 47 3D 75 73 65 72 31 0A 48 3D 0A 43 3D 0A")},
      {"AllThree", "ab", "cd", "9",
       Hex("00 00 00 11 21 81 0A 47 3D 61 62 0A 48 3D 63 64 0A 43 3D 39 0A")},
      // 00 00 01 38: 312 bytes follow the length.
      {"UserId300", u300, "", "", LogonMessage(u300, "", "")},
      // Longer texts than the session holds are sent as the session would hold them.
      {"TextsCutToTheSessionsFields", std::string(600, 'v'), std::string(70, 'w'), "0123456789",
       LogonMessage(std::string(512, 'v'), std::string(64, 'w'), "01234567")},
  };
}

class LogonBytesTest : public Handshake, public ::testing::WithParamInterface<LogonBytesCase> {};

TEST_P(LogonBytesTest, MessageIsSentWholeInOneWrite) {
  const LogonBytesCase& c = GetParam();
  Open();
  EXPECT_EQ(0, com_->LogonUserReq(c.userId.c_str(), c.password.c_str(), c.code.c_str(), 10000));
  const std::vector<std::vector<uint8_t>> written = sim_->Written();
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ(c.expected, written[0]) << ToHex(written[0]);
  for (const Exchange& x : sim_->Record()) {
    if (x.kind == Exchange::Kind::kWrite) {
      EXPECT_EQ(1, x.pipe);  // the bulk-out pipe
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogonBytesTest, ::testing::ValuesIn(LogonBytesCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handshake, LogonOf300CharactersBeginsWithItsLength) {
  Open();
  const std::string u300(300, 'u');
  ASSERT_EQ(0, com_->LogonUserReq(u300.c_str(), "", "", 10000));
  const std::vector<uint8_t> m = sim_->Written().at(0);
  EXPECT_EQ(Hex("00 00 01 38 21 81 0A"), std::vector<uint8_t>(m.begin(), m.begin() + 7));
  EXPECT_EQ(316u, m.size());
}

struct LogonReplyCase {
  const char* name;
  std::function<void(Options&)> setup;
  std::vector<Fault> faults;
  int32_t result;
  uint32_t lastError;  // 777: unchanged
  std::vector<std::string> traces;
};

void PrintTo(const LogonReplyCase& c, std::ostream* os) { *os << c.name; }

// A refused or short reply counts as a successful read, so nRes is 1 and no error is recorded.
// LogonUserReq also leaves dwLastError alone when its reads time out, unlike MachineInfoAck; of
// these cases just the failed write records a code.
std::vector<LogonReplyCase> LogonReplyCases() {
  auto check = [](Options& o) {
    o.checkLogon = true;
    o.userId = "user1";
    o.password = "pw";
    o.code = "1234";
  };
  return {
      {"Accepted", check, {}, 0, 777, {" ReadFile nRes = 1\n\r\n"}},
      {"WrongPassword",
       [check](Options& o) {
         check(o);
         o.password = "other";
       },
       {},
       -1,
       777,
       {" ReadFile nRes = 1\n\r\n"}},
      // Three tries that time out: byte 4 still holds the request's 0x21.
      {"NoReply",
       [](Options& o) { o.logonReply = sim::LogonReply::kNone; },
       {},
       -1,
       777,
       {" ReadFile nRes = 0\n\r\n"}},
      {"ShortReply",
       [](Options& o) { o.logonReply = sim::LogonReply::kShort; },
       {},
       -1,
       777,
       {" ReadFile nRes = 1\n\r\n"}},
      {"WriteFails",
       [](Options&) {},
       {Fault::Fail(Fault::Call::kWrite)},
       -1,
       DVD_ERROR_GEN_FAILURE,
       {"CDoVadUviCom::LogonUserReq Error = 31\n\r\n"}},
  };
}

class LogonReplyTest : public Handshake, public ::testing::WithParamInterface<LogonReplyCase> {};

TEST_P(LogonReplyTest, OnlyTheAcceptedReplyLogsOn) {
  const LogonReplyCase& c = GetParam();
  Options options;
  // The options must be filled in before the open, which takes them; the faults follow it, so that
  // they meet the logon.
  c.setup(options);
  Open(options);
  for (const Fault& f : c.faults) sim_->AddFault(f);
  TraceCapture trace;
  com_->dwLastError = 777;
  EXPECT_EQ(c.result, com_->LogonUserReq("user1", "pw", "1234", 10000));
  EXPECT_EQ(c.lastError, com_->dwLastError.load());
  EXPECT_TRUE(trace.Has("CDoVadUviCom::LogonUserReq\n\r\n"));
  EXPECT_TRUE(trace.Has("UserId = [user1]\r\n"));
  EXPECT_TRUE(trace.Has("Password = [**]\r\n"));
  EXPECT_TRUE(trace.Has("Code = [1234]\r\n"));
  for (const std::string& line : c.traces) EXPECT_TRUE(trace.Has(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogonReplyTest, ::testing::ValuesIn(LogonReplyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The password never shows in clear: not in the trace lines, not in a hex
// dump of the logon message, not in the log of a failed write.
TEST_F(Handshake, PasswordNeverInClear) {
  Open();
  const char* password = "s3cr3t!pw";
  const std::string passwordHex = "73 33 63 72 33 74 21 70 77";  // in a dump
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "dump on" : "dump off");
    com_->SetHexDump(dump);
    TraceCapture trace;
    EXPECT_EQ(0, com_->LogonUserReq("user1", password, "42", 10000));
    // Fails one write: the logon at the start of the second round must succeed again.
    sim_->AddFault(Fault::Fail(Fault::Call::kWrite));
    EXPECT_EQ(-1, com_->LogonUserReq("user1", password, "42", 10000));
    EXPECT_TRUE(trace.Has("Password = [*********]\r\n"));
    for (const std::string& line : trace.Lines()) {
      EXPECT_EQ(std::string::npos, line.find("s3cr3t")) << line;
      // Eleven characters are the first four bytes of the dump text, so a password broken across
      // dump rows after them is still found.
      EXPECT_EQ(std::string::npos, line.find(passwordHex.substr(0, 11))) << line;
    }
    if (dump) {
      // The logon message is dumped with its password bytes masked.
      EXPECT_TRUE(trace.Contains("3D ** ** ** ** ** ** ** ** ** 0A 43 3D 34 32 0A"));
      EXPECT_TRUE(trace.Contains("47 3D 75 73 65 72 31 0A"));  // the user id is no secret
    }
  }
}

// ------------------------------------------------------------ machine information

TEST_F(Handshake, MachineInfoRequestIsSixBytes) {
  Open();
  TraceCapture trace;
  EXPECT_EQ(0, com_->MachineInfoReq(10000));
  // The request is a length of 2 and two bytes, with no line feed. A zero result covers the write
  // alone; MachineInfoAck reads the reply.
  EXPECT_EQ(std::vector<std::vector<uint8_t>>{Hex("00 00 00 02 21 00")}, sim_->Written());
  EXPECT_TRUE(trace.Has("CDoVadUviCom::MachineInfoReq\n"));
  EXPECT_TRUE(trace.Has("CDoVadUviCom::MachineInfoReq [6]\n"));
}

TEST_F(Handshake, MachineInfoRequestShortOrFailedWrite) {
  Open();
  {
    TraceCapture trace;
    Fault shortWrite;
    shortWrite.call = Fault::Call::kWrite;
    shortWrite.action = Fault::Action::kShort;
    shortWrite.bytes = 4;
    sim_->AddFault(shortWrite);
    com_->dwLastError = 777;
    // Four of six bytes is a failure to the caller, but the write call itself succeeded, so there
    // is no error code to record.
    EXPECT_EQ(-1, com_->MachineInfoReq(10000));
    EXPECT_TRUE(trace.Has("CDoVadUviCom::MachineInfoReq [4]\n"));
    EXPECT_EQ(777u, com_->dwLastError.load());
  }
  {
    TraceCapture trace;
    sim_->AddFault(Fault::Fail(Fault::Call::kWrite));
    EXPECT_EQ(-1, com_->MachineInfoReq(10000));
    EXPECT_TRUE(trace.Has("CDoVadUviCom::MachineInfoReq Error = 31\n"));
    EXPECT_EQ(DVD_ERROR_GEN_FAILURE, com_->dwLastError.load());
  }
}

// A whole machine information reply: length, 0x21 0x80, line feed, text.
std::vector<uint8_t> Reply(const std::string& text, uint8_t cls = 0x21, uint8_t code = 0x80) {
  // 3 for class, code and line feed: the 54 bytes of kSixLines give 57, 0x39, and a reply of 61
  // bytes.
  const uint32_t length = static_cast<uint32_t>(3 + text.size());
  std::vector<uint8_t> r = {static_cast<uint8_t>(length >> 24),
                            static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length),
                            cls,
                            code,
                            0x0A};
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

struct Values {
  int32_t Dp, JpegRes, RgbRes, ExtMem, C0, C1, F0, F1, F2, F3;
  // A number added to Values must be added here, in PrintTo and in Of, or a difference in it goes
  // unseen.
  bool operator==(const Values& o) const {
    return Dp == o.Dp && JpegRes == o.JpegRes && RgbRes == o.RgbRes && ExtMem == o.ExtMem &&
           C0 == o.C0 && C1 == o.C1 && F0 == o.F0 && F1 == o.F1 && F2 == o.F2 && F3 == o.F3;
  }
};

void PrintTo(const Values& v, std::ostream* os) {
  *os << "{Dp " << v.Dp << ", JpegRes " << v.JpegRes << ", RgbRes " << v.RgbRes << ", ExtMem "
      << v.ExtMem << ", C " << v.C0 << "," << v.C1 << ", F " << v.F0 << "," << v.F1 << "," << v.F2
      << "," << v.F3 << "}";
}

Values Of(const MachineInfo& m) {
  return Values{
      m.Dp,          m.JpegRes,     m.RgbRes,      m.ExtMem,     m.CustomSize[0], m.CustomSize[1],
      m.ScanArea[0], m.ScanArea[1], m.ScanArea[2], m.ScanArea[3]};
}

const Values kDefaults{0, 200, 200, 32, 0, 0, 0, 0, 0, 0};
const std::string kSixLines = "C=210,297\nE=300X300\nF=0,0,210,297\nG=600X600\nM=64\nT=ON\n";
// What kSixLines sets: T=ON gives Dp 1, E gives JpegRes, G RgbRes, M ExtMem, C the two custom
// sizes and F the four scan area numbers.
const Values kSixValues{1, 300, 600, 64, 210, 297, 0, 0, 210, 297};

// Drops the end of the text but leaves the length as it was, so it states more than arrives. The
// whole reply must reach 128 bytes, or resize() would pad it with zeros.
std::vector<uint8_t> CutAt128(const std::string& lines) {
  std::vector<uint8_t> r = Reply(lines);
  r.resize(128);
  return r;
}

struct ParseCase {
  const char* name;
  std::vector<uint8_t> before;  // an earlier reply applied first, if any
  std::vector<uint8_t> reply;
  int32_t result;
  Values values;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::vector<ParseCase> ParseCases() {
  // 99 is three times 33: each run takes 32 ones, which saturate to 2147483647, and the 33rd is
  // skipped as the separator. The 20 digits after them read as 42 and fill the buffer exactly: 7 +
  // 2 + 99 + 20 = 128.
  const std::string ones(99, '1');
  // Keys that do not come up keep the earlier values, or the defaults where before is empty. A
  // resolution or T text that is not recognised does store 0, as in UnknownResolutionTexts.
  // Numbers allow leading blanks and a sign and end at the first other character, so " 12x" gives
  // 12.
  return {
      {"SixLines", {}, Reply(kSixLines), 0, kSixValues},
      // 00 00 00 39: the reply of the example, 61 bytes.
      {"SixLinesExampleLength", {}, Hex("00 00 00 39 21 80 0A") + Bytes(kSixLines), 0, kSixValues},
      {"OtherOrderAndLowerCase",
       Reply(kSixLines),
       Reply("T=off\nM=16\nG=200x200\nF=1,2,3,4\nE=400x400\nC=5,6\n"),
       0,
       {0, 400, 200, 16, 5, 6, 1, 2, 3, 4}},
      // Z=1 takes four steps: only C and E come up.
      {"UnknownLineFirst",
       Reply(kSixLines),
       Reply("Z=1\nC=11,22\nE=0X0\nF=9,9,9,9\nG=0X0\nM=1\nT=OFF\n"),
       0,
       {1, 0, 600, 64, 11, 22, 0, 0, 210, 297}},
      {"UnknownResolutionTexts",
       Reply(kSixLines),
       Reply("E=250X250\nG=abc\nT=YES\n"),
       0,
       {0, 0, 0, 64, 210, 297, 0, 0, 210, 297}},
      // The empty value runs on into the next line, which is lost.
      {"EmptyValue", {}, Reply("M=\nT=ON\n"), 0, {0, 200, 200, 0, 0, 0, 0, 0, 0, 0}},
      // 32 characters at most: the 33rd is skipped as a separator.
      {"ValueOf33Characters",
       {},
       Reply("M=" + std::string(31, '0') + "77\nT=ON\n"),
       0,
       {1, 200, 200, 7, 0, 0, 0, 0, 0, 0}},
      {"SignsAndBlanks", {}, Reply("C=-5, +7\nM= 12x\n"), 0, {0, 200, 200, 12, -5, 7, 0, 0, 0, 0}},
      // A value running into the end of the 128-byte buffer ends there.
      {"CutByTheBufferEnd",
       {},
       CutAt128("F=" + ones + "00000000000000000042" + "99999"),
       0,
       {0, 200, 200, 32, 0, 0, 2147483647, 2147483647, 2147483647, 42}},
      {"LastLineCutByTheReceivedBytes",
       {},
       Reply("T=ON\nM=12"),
       0,
       {1, 200, 200, 12, 0, 0, 0, 0, 0, 0}},
      {"WrongCode", {}, Reply(kSixLines, 0x21, 0x81), -1, kDefaults},
      {"WrongClass", {}, Reply(kSixLines, 0x22, 0x80), -1, kDefaults},
      {"WrongCodeKeepsEarlierValues", Reply(kSixLines), Reply("M=1\n", 0x21, 0x81), -1, kSixValues},
  };
}

class MachineInfoParseTest : public Handshake, public ::testing::WithParamInterface<ParseCase> {
 protected:
  int32_t Ack(const std::vector<uint8_t>& reply) {
    // The reply must be in place before the request that it answers. The check below is EXPECT_EQ
    // because ASSERT_EQ cannot be used in a function that returns a value.
    sim_->Update([&](Options& o) { o.machine.raw = reply; });
    EXPECT_EQ(0, com_->MachineInfoReq(10000));
    return com_->MachineInfoAck(10000);
  }
};

TEST_P(MachineInfoParseTest, SixStepsFillTheFieldsWhoseKeysComeUp) {
  const ParseCase& c = GetParam();
  Open();
  if (!c.before.empty()) {
    ASSERT_EQ(0, Ack(c.before));
  }
  // Created after the earlier reply, so that its lines cannot satisfy the checks below.
  TraceCapture trace;
  EXPECT_EQ(c.result, Ack(c.reply));
  MachineInfo info;
  com_->CopyMachineInfo(&info);
  EXPECT_EQ(c.values, Of(info));
  // The texts are never written.
  EXPECT_STREQ("", info.UserId);
  EXPECT_STREQ("", info.FolderName);
  // The reply's text from offset 6 up to its first zero byte.
  std::string text(c.reply.begin() + 6, c.reply.end());
  text = text.substr(0, text.find('\0'));
  // Holds for the rejected replies too, so the reply is traced whatever its class and code. The
  // text begins with the line feed at offset 6.
  EXPECT_TRUE(trace.Has(" = " + std::to_string(c.reply.size()) + ",[" + text + "]\n"));
  EXPECT_TRUE(trace.Has(" ReadFile nRes = 1\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineInfoParseTest, ::testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handshake, MachineInfoDefaultsBeforeAnyReply) {
  Open();
  EXPECT_EQ(kDefaults, Of(com_->m_MachineInfo));
}

TEST_F(Handshake, MachineInfoWithoutReply) {
  Options options;
  options.machine.silent = true;
  Open(options);
  {
    // Three reads that fail on their time-out.
    TraceCapture trace;
    ASSERT_EQ(0, com_->MachineInfoReq(10000));
    EXPECT_EQ(-1, com_->MachineInfoAck(1000));
    EXPECT_EQ(DVD_ERROR_SEM_TIMEOUT, com_->dwLastError.load());
    EXPECT_TRUE(trace.Has(" ReadFile nRes = 0\n"));
    EXPECT_TRUE(trace.Has(" Error = 121\n"));
  }
  {
    // Three reads that deliver nothing without failing.
    TraceCapture trace;
    // As many empty reads as MachineInfoAck makes tries, so none of them times out and 777 stays.
    sim_->AddFault(EmptyReads(3));
    com_->dwLastError = 777;
    EXPECT_EQ(-1, com_->MachineInfoAck(1000));
    EXPECT_EQ(777u, com_->dwLastError.load());
    EXPECT_TRUE(trace.Has(" = 0,[]\n"));
  }
  EXPECT_EQ(kDefaults, Of(com_->m_MachineInfo));
}

// A caller may copy the machine information while the handshake fills it in.
TEST_F(Handshake, MachineInfoCopiesWhileTheReplyIsApplied) {
  Open();
  std::atomic<bool> done{false};
  std::thread caller([&] {
    MachineInfo info;
    while (!done.load()) com_->CopyMachineInfo(&info);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, com_->MachineInfoReq(10000));
    EXPECT_EQ(0, com_->MachineInfoAck(10000));
  }
  // Set before join(), or the copying thread would never end. The copies in the loop are not
  // checked; the values are compared once the thread is done.
  done = true;
  caller.join();
  MachineInfo info;
  com_->CopyMachineInfo(&info);
  EXPECT_EQ(kSixValues, Of(info));
}

}  // namespace
}  // namespace test
}  // namespace dvd
