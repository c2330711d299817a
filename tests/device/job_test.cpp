// The job's requests: the scan request's bytes, its acknowledgement, and the
// reply table of every control request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "device/com.h"
#include "device/protocol.h"
#include "device_test_support.h"
#include "simulator/simulator.h"
#include "tests/support/worked_example.h"

namespace dvd {
namespace test {
namespace {

using sim::Exchange;
using sim::Fault;
using sim::Options;
using sim::Simulator;

// The settings of the worked example.
ScanSettings Example() {
  ScanSettings s = ExampleSettings();
  // These play no part.
  s.nContrast = 5;
  // Unusual values on purpose: if one of these fields got into the message, the byte comparison of
  // the worked example would fail.
  s.nTxtOrient = 6;
  s.nInvert = 7;
  return s;
}

// Turns settings into the message that reaches the pipe, either as raw bytes or split into lines,
// so that the scan request tests need not repeat the store, send and fetch steps.
class JobTest : public SimDeviceTest {
 protected:
  // The scan request that the settings give, as written on the pipe.
  std::vector<uint8_t> Sent(const ScanSettings& settings) {
    // Leaves only the coming request in the record, so a test can call this repeatedly and still
    // expect exactly one write.
    sim_->ClearRecord();
    com_->StoreScanSettings(&settings);
    EXPECT_EQ(0, com_->ScanReq(10000));
    const std::vector<std::vector<uint8_t>> written = sim_->Written();
    EXPECT_EQ(1u, written.size());
    // A failed EXPECT does not end the function, and back() on an empty vector is undefined, hence
    // the guard.
    return written.empty() ? std::vector<uint8_t>() : written.back();
  }
  // Its fifteen lines, without their line feeds.
  std::vector<std::string> Lines(const ScanSettings& settings) {
    const std::vector<uint8_t> m = Sent(settings);
    std::vector<std::string> lines;
    std::string line;
    // Skips the seven bytes before the text: four of length, the class, the code and a line feed.
    for (size_t i = 7; i < m.size(); ++i) {
      if (m[i] == 0x0A) {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(m[i]));
      }
    }
    // Text left over here was not closed by a line feed and would be missing from the result.
    EXPECT_TRUE(line.empty()) << "the message ends with a line feed";
    return lines;
  }
};

// ------------------------------------------------------------ scan request

TEST_F(JobTest, WorkedExampleIs115Bytes) {
  Open();
  TraceCapture trace;
  const std::vector<uint8_t> expected =
      Hex("00 00 00 6F 81 00 0A 52 3D 41 34 0A 53 3D 41 34"
          "0A 58 3D 33 30 30 58 33 30 30 0A 4D 3D 43 4F 4C"
          "4F 52 0A 51 3D 50 48 4F 54 4F 0A 44 3D 30 0A 55"
          "3D 4F 46 46 0A 4B 3D 54 49 46 46 0A 4A 3D 4D 0A"
          "46 3D 41 55 54 4F 0A 50 3D 43 4E 54 0A 42 3D 53"
          "49 4D 50 4C 45 58 0A 4E 3D 4C 45 46 54 52 49 47"
          "48 54 0A 45 3D 4F 46 46 0A 41 3D 30 2C 30 2C 30"
          "2C 30 0A");
  // Guards the bytes typed above. The first four hold 0x6F = 111, the count of what follows them,
  // and 111 + 4 = 115.
  ASSERT_EQ(115u, expected.size());
  const std::vector<uint8_t> sent = Sent(Example());
  EXPECT_EQ(expected, sent) << ToHex(sent);
  EXPECT_TRUE(trace.Has("CDoVadUviCom::ScanReq\n"));
  // The text is traced from the line feed after the code onwards, so the bracket is followed by a
  // line break.
  EXPECT_TRUE(
      trace.Has("ScanReq = [\nR=A4\nS=A4\nX=300X300\nM=COLOR\nQ=PHOTO\nD=0\nU=OFF\n"
                "K=TIFF\nJ=M\nF=AUTO\nP=CNT\nB=SIMPLEX\nN=LEFTRIGHT\nE=OFF\nA=0,0,0,0\n]\n"));
  for (const Exchange& x : sim_->Record()) {
    if (x.kind == Exchange::Kind::kWrite) {
      EXPECT_EQ(1, x.pipe);
    }
  }
}

struct LineCase {
  const char* name;
  // Applied to a fresh copy of the example, so each case differs from it only in the fields named
  // here.
  std::function<void(ScanSettings&)> change;
  std::vector<std::string> lines;  // lines that must be in the message
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// E is ON as soon as one of the four area members is not zero, negative values included; the first
// and the last are tried alone. Compression is the exception among values outside a table: 3, 7
// and -1 all give J=M, where the other fields give "?" and the number.
std::vector<LineCase> LineCases() {
  return {
      {"ScanAreaAllZero", [](ScanSettings&) {}, {"E=OFF", "A=0,0,0,0"}},
      {"ScanArea",
       [](ScanSettings& s) {
         s.rctScanArea = DvdRect{10, 20, 300, 400};
       },
       {"E=ON", "A=10,20,300,400"}},
      {"OnlyTheFourthMember",
       [](ScanSettings& s) { s.rctScanArea.bottom = -1; },
       {"E=ON", "A=0,0,0,-1"}},
      {"OnlyTheFirstMember",
       [](ScanSettings& s) { s.rctScanArea.left = 1; },
       {"E=ON", "A=1,0,0,0"}},
      {"ScanAreaExtremes",
       [](ScanSettings& s) {
         // INT32_MIN has no positive counterpart in 32 bits, so code that negates a value before
         // it prints the digits would fail here.
         s.rctScanArea = DvdRect{INT32_MIN, INT32_MAX, -1, 0};
       },
       {"E=ON", "A=-2147483648,2147483647,-1,0"}},
      {"Compression3", [](ScanSettings& s) { s.nJpegCompRate = 3; }, {"J=M"}},
      {"Compression7", [](ScanSettings& s) { s.nJpegCompRate = 7; }, {"J=M"}},
      {"CompressionNegative", [](ScanSettings& s) { s.nJpegCompRate = -1; }, {"J=M"}},
      {"Compression4", [](ScanSettings& s) { s.nJpegCompRate = 4; }, {"J=H1"}},
      {"ResizeCustom", [](ScanSettings& s) { s.nResizeImg = 22; }, {"R=A4", "S=CUSTOM"}},
      {"Rez90", [](ScanSettings& s) { s.nRez = 90; }, {"X=90X90"}},
      {"DensityMinus3", [](ScanSettings& s) { s.nBright = -3; }, {"D=-3"}},
      {"FileFormatRgb", [](ScanSettings& s) { s.nFileFormat = 2; }, {"K=RGB"}},
      {"DuplexTop",
       [](ScanSettings& s) {
         s.nDuplexMode = 1;
         s.nDuplexEdge = 1;
       },
       {"B=DUPLEX", "N=TOP"}},
      // Values outside their tables: "?" and the number, in the line's place.
      {"PaperOutside", [](ScanSettings& s) { s.nImgSize = 25; }, {"R=?25"}},
      {"ResizeOutside", [](ScanSettings& s) { s.nResizeImg = -1; }, {"S=?-1"}},
      {"RezOutside", [](ScanSettings& s) { s.nRez = 150; }, {"X=?150"}},
      {"ColourOutside", [](ScanSettings& s) { s.nClrMode = 0; }, {"M=?0"}},
      {"ImageTypeOutside", [](ScanSettings& s) { s.nImgType = 5; }, {"Q=?5"}},
      {"DensityOutside", [](ScanSettings& s) { s.nBright = 4; }, {"D=?4"}},
      {"AutoDensityOutside", [](ScanSettings& s) { s.nAutoBright = 2; }, {"U=?2"}},
      {"FileFormatOutside", [](ScanSettings& s) { s.nFileFormat = 3; }, {"K=?3"}},
      {"FileFormatNegative", [](ScanSettings& s) { s.nFileFormat = -1; }, {"K=?-1"}},
      {"SourceOutside", [](ScanSettings& s) { s.nImgPos = 0; }, {"F=?0"}},
      {"ScanModeOutside", [](ScanSettings& s) { s.nScanModed = 3; }, {"P=?3"}},
      {"DuplexOutside", [](ScanSettings& s) { s.nDuplexMode = INT32_MIN; }, {"B=?-2147483648"}},
      {"DuplexEdgeOutside", [](ScanSettings& s) { s.nDuplexEdge = 2; }, {"N=?2"}},
  };
}

class ScanLineTest : public JobTest, public ::testing::WithParamInterface<LineCase> {};

// Checks the shape of the whole message for every case, then the lines that the case is about. A
// value outside its table must not drop its line or move the ones after it.
TEST_P(ScanLineTest, FifteenLinesInTheirOrder) {
  Open();
  ScanSettings settings = Example();
  GetParam().change(settings);
  const std::vector<std::string> lines = Lines(settings);
  ASSERT_EQ(15u, lines.size());
  // The keys in the order of the message. The ASSERT above makes the lengths agree, so the index
  // stays inside this string.
  const std::string keys = "RSXMQDUKJFPBNEA";
  for (size_t i = 0; i < lines.size(); ++i) {
    // Has to be an ASSERT, because the next checks read the first two characters.
    ASSERT_LE(2u, lines[i].size());
    EXPECT_EQ(keys[i], lines[i][0]) << lines[i];
    EXPECT_EQ('=', lines[i][1]) << lines[i];
  }
  for (const std::string& line : GetParam().lines) {
    // Compares whole lines, so D=-3 is not satisfied by a longer line that contains it. The
    // position was already settled by the key check.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line;
  }
  // The length field counts everything after it.
  const std::vector<uint8_t> m = Sent(settings);
  // The first byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted
  // by 24 does not fit a signed int. 00 00 00 6F gives 111 for a message of 115 bytes.
  const uint32_t length = (uint32_t{m[0]} << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
  EXPECT_EQ(m.size() - 4, length);
  EXPECT_EQ(0x81, m[4]);
  EXPECT_EQ(0x00, m[5]);
  EXPECT_EQ(0x0A, m[6]);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanLineTest, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every value of every table gives the message that the simulator builds on
// its own, and the simulator accepts it.
TEST_F(JobTest, EveryTableValueMatchesTheScannersEncoding) {
  Open();
  // A pointer to member lets one loop set any of the integer fields.
  struct Field {
    int32_t ScanSettings::*member;
    std::vector<int32_t> values;
  };
  // One field is varied at a time while the others keep the example's values, so combinations of
  // changes are not covered here.
  const std::vector<Field> fields = {
      {&ScanSettings::nImgSize,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {&ScanSettings::nResizeImg, {0, 12, 14, 19, 22, 24}},
      {&ScanSettings::nRez, {90, 200, 300, 400, 600}},
      {&ScanSettings::nClrMode, {1, 2, 3}},
      {&ScanSettings::nImgType, {1, 2, 3, 4}},
      {&ScanSettings::nBright, {-3, -2, -1, 0, 1, 2, 3}},
      {&ScanSettings::nAutoBright, {0, 1}},
      {&ScanSettings::nFileFormat, {0, 1, 2}},
      {&ScanSettings::nJpegCompRate, {0, 1, 2, 3, 4, 5}},
      {&ScanSettings::nImgPos, {1, 2, 3}},
      {&ScanSettings::nScanModed, {1, 2}},
      {&ScanSettings::nDuplexMode, {0, 1}},
      {&ScanSettings::nDuplexEdge, {0, 1}},
  };
  for (const Field& field : fields) {
    for (int32_t value : field.values) {
      // Starts again from the example each time, or the value of the previous round would stay in
      // the settings.
      ScanSettings settings = Example();
      settings.*field.member = value;
      const std::vector<uint8_t> sent = Sent(settings);
      // Two separate checks: the bytes must equal the simulator's own encoding, and its parser
      // must accept them. The first alone would miss an encoding that the parser refuses.
      EXPECT_EQ(sim::EncodeScanRequest(settings), sent) << ToHex(sent);
      const sim::ScanRequest parsed = sim::ParseScanRequest(sent.data(), sent.size());
      EXPECT_TRUE(parsed.valid) << parsed.error << " for " << ToHex(sent);
    }
  }
}

// A value outside its table is refused by the scanner, not scanned as
// something else.
TEST_F(JobTest, ValueOutsideItsTableIsRefused) {
  Open();
  ScanSettings settings = Example();
  // Goes out as X=?150. Sending it succeeds; the refusal comes only with the acknowledgement, as
  // -21, and no job is opened.
  settings.nRez = 150;
  com_->StoreScanSettings(&settings);
  ASSERT_EQ(0, com_->ScanReq(10000));
  EXPECT_EQ(-21, com_->ScanReqAck(10000));
  EXPECT_FALSE(sim_->JobOpen());
}

TEST_F(JobTest, ScanRequestWriteFailsOrIsShort) {
  Open();
  const ScanSettings settings = Example();
  com_->StoreScanSettings(&settings);
  {
    // Lives only in this block, so the error line must come from the failed write.
    TraceCapture trace;
    sim_->AddFault(Fault::Fail(Fault::Call::kWrite));
    EXPECT_EQ(-1, com_->ScanReq(10000));
    EXPECT_EQ(DVD_ERROR_GEN_FAILURE, com_->dwLastError.load());
    EXPECT_TRUE(trace.Has(" Error = 31\n"));
  }
  Fault shortWrite;
  shortWrite.call = Fault::Call::kWrite;
  shortWrite.action = Fault::Action::kShort;
  // One byte short of the 115. The write reports success, so ScanReq has to compare the count, and
  // it returns -1 without recording a system error.
  shortWrite.bytes = 114;
  sim_->AddFault(shortWrite);
  // The failed write above left its code here.
  com_->dwLastError = 777;
  EXPECT_EQ(-1, com_->ScanReq(10000));
  EXPECT_EQ(777u, com_->dwLastError.load());
}

// The message is built from the settings at the time of the request.
TEST_F(JobTest, LaterChangeOfTheSettingsDoesNotTouchASentRequest) {
  Open();
  const ScanSettings settings = Example();
  const std::vector<uint8_t> first = Sent(settings);
  ScanSettings other = settings;
  other.nRez = 600;
  com_->StoreScanSettings(&other);
  // Storing new settings must not write anything: the last message on the pipe is still the first
  // one. Only the next ScanReq picks up the 600.
  EXPECT_EQ(first, sim_->Written().back());
  EXPECT_NE(first, Sent(other));
}

// ------------------------------------------------------------ acknowledgement

struct AckCase {
  const char* name;
  // Prepares the reply and also sends the request it belongs to, so the test itself only has to
  // read the acknowledgement.
  std::function<void(Simulator&, CDoVadUviCom&)> arrange;  // after the scan request
  int32_t result;
  std::string trace;  // the reply line, if any
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

// Only the status byte separates the first five cases: 80 gives 0, 8A gives 22, 8B gives 23, 82
// gives -21, and 81 stands for a status without a meaning of its own, -1.
std::vector<AckCase> AckCases() {
  auto status = [](uint8_t s) {
    // Captures the status by value, because the returned function runs long after the outer call
    // has ended.
    return [s](Simulator& sim, CDoVadUviCom& com) {
      sim::Job job;
      job.ackStatus = s;
      // The job must be queued before the request that it is to answer.
      sim.QueueJob(job);
      ASSERT_EQ(0, com.ScanReq(10000));
    };
  };
  return {
      {"Accepted", status(0x80), 0, " = [00,00,00,02,81,80]\n"},
      {"Status8A", status(0x8A), 22, " = [00,00,00,02,81,8a]\n"},
      {"Status8B", status(0x8B), 23, " = [00,00,00,02,81,8b]\n"},
      {"Refused", status(0x82), -21, " = [00,00,00,02,81,82]\n"},
      {"Status81", status(0x81), -1, " = [00,00,00,02,81,81]\n"},
      {"FiveBytes",
       [status](Simulator& sim, CDoVadUviCom& com) {
         // Lets the normal acknowledgement come first, then cuts the read to five bytes. The
         // missing sixth is traced as 00, not as 80 or leftover data, and the result is -1
         // although the five bytes are right.
         status(0x80)(sim, com);
         Fault five;
         five.call = Fault::Call::kRead;
         five.action = Fault::Action::kShort;
         five.bytes = 5;
         sim.AddFault(five);
       },
       -1, " = [00,00,00,02,81,00]\n"},
      // A six-byte message of another class: the machine information reply.
      {"OtherClass",
       [](Simulator& sim, CDoVadUviCom& com) {
         // Length and status match an accepted scan, and only the class 21 differs, so a check of
         // the status byte alone would wrongly give 0. No scan request is sent in this case.
         sim.Update([](Options& o) { o.machine.raw = Hex("00 00 00 02 21 80"); });
         ASSERT_EQ(0, com.MachineInfoReq(10000));
       },
       -1, " = [00,00,00,02,21,80]\n"},
  };
}

class ScanReqAckTest : public JobTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(ScanReqAckTest, StatusByteGivesTheResult) {
  Open();
  const ScanSettings settings = Example();
  // Must come before arrange, whose ScanReq builds the message from the stored settings.
  com_->StoreScanSettings(&settings);
  GetParam().arrange(*sim_, *com_);
  TraceCapture trace;
  // Set after arrange, so only the acknowledgement can change it. A refusal, a short reply or a
  // wrong class is an answer and no system error.
  com_->dwLastError = 777;
  EXPECT_EQ(GetParam().result, com_->ScanReqAck(10000));
  EXPECT_TRUE(trace.Has("CDoVadUviCom::ScanReqAck\n"));
  EXPECT_TRUE(trace.Has(GetParam().trace)) << GetParam().trace;
  EXPECT_EQ(777u, com_->dwLastError.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanReqAckTest, ::testing::ValuesIn(AckCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobTest, NoAcknowledgementFailsWithTheReadsError) {
  Open();
  sim::Job job;
  // The request is taken but never acknowledged, so the read runs into its time-out.
  job.ackSilent = true;
  sim_->QueueJob(job);
  const ScanSettings settings = Example();
  com_->StoreScanSettings(&settings);
  ASSERT_EQ(0, com_->ScanReq(10000));
  TraceCapture trace;
  EXPECT_EQ(-1, com_->ScanReqAck(1000));
  EXPECT_EQ(DVD_ERROR_SEM_TIMEOUT, com_->dwLastError.load());
  EXPECT_TRUE(trace.Has(" Error = 121\n"));
  // With no reply read there must be no reply line either, not even one showing an empty buffer.
  EXPECT_FALSE(trace.Contains(" = [00,"));
}

// ------------------------------------------------------------ control requests

using Request = int32_t (CDoVadUviCom::*)(uint32_t);

// One request with one scripted reply. ControlReplyTest uses all the fields, ControlFailureTest
// only the request, its code and the operation name.
struct ControlCase {
  const char* name;
  Request request;
  // The method's name as it stands in the trace. It also names the tests of the Requests suite.
  const char* operation;
  uint8_t code;    // request code on the wire
  // True for the form " = 6,[...]", false for " = [...]".
  bool withCount;  // trace form of the reply
  uint8_t replyCode, replyStatus;
  int32_t result;
  // The test also checks that the other job end lines are absent, so null means that none of them
  // may appear.
  const char* extra;  // one more trace line, or null
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

std::vector<ControlCase> ControlCases() {
  // A page request can be answered with code E0 instead of 82, and its status then gives the same
  // results as a jam check: 80 to 83 become 200, 210, 220 and 230, and 84 gives -1.
  Request pageData = &CDoVadUviCom::PageDataReq;
  // Sent as 91 but confirmed with 90, the code of PageDataOK. A reply that repeats 91 counts as a
  // failure.
  Request retry = &CDoVadUviCom::PageDataRetryReq;
  Request ok = &CDoVadUviCom::PageDataOK;
  // The reply code separates the endings: 83 is 0, C0 is -51 and C1 is -52, each only with status
  // 80. With 81 even the jam code gives -1 and no extra line.
  Request jobEnd = &CDoVadUviCom::JobEndReq;
  // Any six bytes count as success, zeros included, so only a request that fails or returns
  // nothing gives -1.
  Request cancel = &CDoVadUviCom::CancelReq;
  Request jam = &CDoVadUviCom::JamCheckReq;
  Request disconnect = &CDoVadUviCom::DisconnectReq;
  return {
      {"PageDataReady", pageData, "PageDataReq", 0x82, true, 0x82, 0x80, 0, nullptr},
      {"PageDataNotReady", pageData, "PageDataReq", 0x82, true, 0x82, 0x81, -1, nullptr},
      {"PageDataJamNone", pageData, "PageDataReq", 0x82, true, 0xE0, 0x80, 200, nullptr},
      {"PageDataJam", pageData, "PageDataReq", 0x82, true, 0xE0, 0x81, 210, nullptr},
      {"PageDataCancelOnPanel", pageData, "PageDataReq", 0x82, true, 0xE0, 0x82, 220, nullptr},
      {"PageDataCoverOpen", pageData, "PageDataReq", 0x82, true, 0xE0, 0x83, 230, nullptr},
      {"PageDataE084", pageData, "PageDataReq", 0x82, true, 0xE0, 0x84, -1, nullptr},
      {"PageDataOtherCode", pageData, "PageDataReq", 0x82, true, 0x83, 0x80, -1, nullptr},
      {"RetryAnsweredWith90", retry, "PageDataRetryReq", 0x91, false, 0x90, 0x80, 0, nullptr},
      {"RetryAnsweredWith91", retry, "PageDataRetryReq", 0x91, false, 0x91, 0x80, -1, nullptr},
      {"RetryStatus81", retry, "PageDataRetryReq", 0x91, false, 0x90, 0x81, -1, nullptr},
      {"PageOK", ok, "PageDataOK", 0x90, false, 0x90, 0x80, 0, nullptr},
      {"PageOKStatus81", ok, "PageDataOK", 0x90, false, 0x90, 0x81, -1, nullptr},
      {"PageOKWrongCode", ok, "PageDataOK", 0x90, false, 0x91, 0x80, -1, nullptr},
      {"JobEnded", jobEnd, "JobEndReq", 0x83, false, 0x83, 0x80, 0, "End of Job OK\n"},
      {"JobCanceled", jobEnd, "JobEndReq", 0x83, false, 0xC0, 0x80, -51, "Job is canceled\n"},
      {"JobJammed", jobEnd, "JobEndReq", 0x83, false, 0xC1, 0x80, -52, "Job is jammed\n"},
      {"JobJammedStatus81", jobEnd, "JobEndReq", 0x83, false, 0xC1, 0x81, -1, nullptr},
      {"JobEndStatus81", jobEnd, "JobEndReq", 0x83, false, 0x83, 0x81, -1, nullptr},
      {"JobEndOtherCode", jobEnd, "JobEndReq", 0x83, false, 0x82, 0x80, -1, nullptr},
      {"CancelAccepted", cancel, "CancelReq", 0xC0, false, 0xC0, 0x80, 0, nullptr},
      {"CancelAnyReply", cancel, "CancelReq", 0xC0, false, 0x12, 0x34, 0, nullptr},
      {"CancelZeroReply", cancel, "CancelReq", 0xC0, false, 0x00, 0x00, 0, nullptr},
      {"JamCheckNone", jam, "JamCheckReq", 0xE0, true, 0xE0, 0x80, 200, nullptr},
      {"JamCheckJam", jam, "JamCheckReq", 0xE0, true, 0xE0, 0x81, 210, nullptr},
      {"JamCheckCancelOnPanel", jam, "JamCheckReq", 0xE0, true, 0xE0, 0x82, 220, nullptr},
      {"JamCheckCoverOpen", jam, "JamCheckReq", 0xE0, true, 0xE0, 0x83, 230, nullptr},
      {"JamCheckE084", jam, "JamCheckReq", 0xE0, true, 0xE0, 0x84, -1, nullptr},
      {"JamCheckOtherCode", jam, "JamCheckReq", 0xE0, true, 0x82, 0x80, -1, nullptr},
      {"Disconnected", disconnect, "DisconnectReq", 0x42, true, 0x42, 0x80, 0, nullptr},
      {"DisconnectStatus81", disconnect, "DisconnectReq", 0x42, true, 0x42, 0x81, -1, nullptr},
      {"DisconnectOtherCode", disconnect, "DisconnectReq", 0x42, true, 0x41, 0x80, -1, nullptr},
  };
}

// Lower case as in the trace: 0x8A gives '8' from the high four bits and 'a' from the low four.
// The braces matter, since std::string with parentheses would take the two characters as a count
// and a fill character.
std::string TwoDigits(uint8_t b) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string{kDigits[b >> 4], kDigits[b & 15]};
}

class ControlReplyTest : public JobTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlReplyTest, ReplyCodeAndStatusGiveTheResult) {
  const ControlCase& c = GetParam();
  Open();
  // Tied to the request's code, so a method that sends another code does not get this reply.
  sim_->AddFault(Fault::Reply(c.code, c.replyCode, c.replyStatus));
  TraceCapture trace;
  com_->dwLastError = 777;
  // Smart pointers have no ->* operator, so the call through the member pointer needs the raw
  // pointer.
  EXPECT_EQ(c.result, (com_.get()->*c.request)(10000));
  // Exactly one request: unlike ConnectReq, these methods do not try again after a refusal.
  EXPECT_EQ(std::vector<uint8_t>{c.code}, sim_->VendorRequests());
  EXPECT_EQ(777u, com_->dwLastError.load());  // an answer is no system error
  EXPECT_TRUE(trace.Has(std::string("CDoVadUviCom::") + c.operation + "\n"));
  const std::string six =
      "[00,00,00,00," + TwoDigits(c.replyCode) + "," + TwoDigits(c.replyStatus) + "]\n";
  EXPECT_TRUE(trace.Has(c.withCount ? " = 6," + six : " = " + six)) << six;
  // Tests presence and absence together: for JobCanceled only the second text may be traced. The
  // null check comes first because a std::string must not be built from a null pointer.
  for (const char* line : {"End of Job OK\n", "Job is canceled\n", "Job is jammed\n"}) {
    EXPECT_EQ(c.extra != nullptr && std::string(c.extra) == line, trace.Has(line)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlReplyTest, ::testing::ValuesIn(ControlCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A request that fails, or returns no bytes, gives -1 with the system error.
class ControlFailureTest : public JobTest, public ::testing::WithParamInterface<ControlCase> {};

// Runs both ways of getting no reply on one connection, each with its own fault, trace and error
// marker.
TEST_P(ControlFailureTest, FailedOrEmptyRequestRecordsTheError) {
  const ControlCase& c = GetParam();
  Open();
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "no bytes" : "failed");
    Fault fault = Fault::Fail(Fault::Call::kVendorRequest, 1, 1, c.code, DVD_ERROR_GEN_FAILURE);
    // Keeps the target of the fault and changes only what happens: the call goes through but
    // delivers nothing.
    if (empty) fault.action = Fault::Action::kNoBytes;
    sim_->AddFault(fault);
    TraceCapture trace;
    com_->dwLastError = 777;
    EXPECT_EQ(-1, (com_.get()->*c.request)(10000));
    // For the empty reply it is only required that some error was recorded; the exact code is
    // checked for the failed call alone.
    EXPECT_NE(777u, com_->dwLastError.load());
    if (!empty) {
      EXPECT_EQ(DVD_ERROR_GEN_FAILURE, com_->dwLastError.load());
      EXPECT_TRUE(trace.Has(" Error = 31\n"));
    }
    // Covers both trace forms, with and without the count, as the requests differ in the one they
    // use.
    EXPECT_FALSE(trace.Contains(" = ["));
    EXPECT_FALSE(trace.Contains(" = 6,"));
  }
}

// Keeps the first table entry of each request code, which leaves seven. The reply columns do not
// matter for a failing request, so more entries would only repeat the test. Two requests sharing a
// code would be merged into one.
std::vector<ControlCase> OnePerRequest() {
  std::vector<ControlCase> cases;
  for (const ControlCase& c : ControlCases()) {
    bool seen = false;
    for (const ControlCase& d : cases) seen = seen || d.code == c.code;
    if (!seen) cases.push_back(c);
  }
  return cases;
}

// Named after the operation, because the case names describe replies that never arrive here. The
// names are unique since each request is left only once.
INSTANTIATE_TEST_SUITE_P(Requests, ControlFailureTest, ::testing::ValuesIn(OnePerRequest()),
                         [](const auto& info) { return std::string(info.param.operation); });

}  // namespace
}  // namespace test
}  // namespace dvd
