// The scan request: the checker, the independent encoder, and the
// acknowledgement on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/simulator/wire.h"

namespace dvd {
namespace sim {
namespace {

using test::Bytes;
using test::Wire;

// The worked example as the byte table gives it.
const Bytes kWorkedExample = {
    0x00, 0x00, 0x00, 0x6F, 0x81, 0x00, 0x0A, 0x52, 0x3D, 0x41, 0x34, 0x0A, 0x53, 0x3D, 0x41,
    0x34, 0x0A, 0x58, 0x3D, 0x33, 0x30, 0x30, 0x58, 0x33, 0x30, 0x30, 0x0A, 0x4D, 0x3D, 0x43,
    0x4F, 0x4C, 0x4F, 0x52, 0x0A, 0x51, 0x3D, 0x50, 0x48, 0x4F, 0x54, 0x4F, 0x0A, 0x44, 0x3D,
    0x30, 0x0A, 0x55, 0x3D, 0x4F, 0x46, 0x46, 0x0A, 0x4B, 0x3D, 0x54, 0x49, 0x46, 0x46, 0x0A,
    0x4A, 0x3D, 0x4D, 0x0A, 0x46, 0x3D, 0x41, 0x55, 0x54, 0x4F, 0x0A, 0x50, 0x3D, 0x43, 0x4E,
    0x54, 0x0A, 0x42, 0x3D, 0x53, 0x49, 0x4D, 0x50, 0x4C, 0x45, 0x58, 0x0A, 0x4E, 0x3D, 0x4C,
    0x45, 0x46, 0x54, 0x52, 0x49, 0x47, 0x48, 0x54, 0x0A, 0x45, 0x3D, 0x4F, 0x46, 0x46, 0x0A,
    0x41, 0x3D, 0x30, 0x2C, 0x30, 0x2C, 0x30, 0x2C, 0x30, 0x0A};

// The example's fifteen lines.
std::vector<std::string> ExampleLines() {
  // In the order the message sends them. The tests below change a line by its index here, so 0 is
  // R, 2 is X, 13 is E and 14 is A; moving an entry shifts which field each case alters.
  return {"R=A4", "S=A4",   "X=300X300", "M=COLOR",   "Q=PHOTO",     "D=0",   "U=OFF",    "K=TIFF",
          "J=M",  "F=AUTO", "P=CNT",     "B=SIMPLEX", "N=LEFTRIGHT", "E=OFF", "A=0,0,0,0"};
}

// Builds the text part with a line feed before the first line and one after each line, so an empty
// list gives a single line feed. ScanMessage puts the header in front.
Bytes Message(const std::vector<std::string>& lines) {
  std::string text = "\n";
  for (const std::string& l : lines) text += l + "\n";
  return test::ScanMessage(text);
}

ScanRequest Parse(const Bytes& b) { return ParseScanRequest(b.data(), b.size()); }

TEST(ScanRequestParser, AcceptsTheWorkedExample) {
  // The first four bytes hold a big-endian count of the bytes after them: 0x6F is 111, and 4 + 111
  // = 115.
  ASSERT_EQ(kWorkedExample.size(), 115u);
  const ScanRequest r = Parse(kWorkedExample);
  ASSERT_TRUE(r.valid) << r.error;
  EXPECT_EQ(r.lines, ExampleLines());
  EXPECT_EQ(r.R, "A4");
  EXPECT_EQ(r.M, "COLOR");
  EXPECT_EQ(r.K, "TIFF");
  EXPECT_EQ(r.J, "M");
  EXPECT_EQ(r.E, "OFF");
  // Taken from the X line, 300X300, as a number, while the other fields checked here stay text.
  EXPECT_EQ(r.dpi, 300u);
}

TEST(ScanRequestParser, AcceptsLegalVariants) {
  const struct {
    int line;
    const char* text;
  } cases[] = {
      {13, "E=ON"},  // with A below
      {1, "S=CUSTOM"},  {2, "X=90X90"}, {3, "M=MONO"},        {4, "Q=TEXT+PHOTO"}, {5, "D=-3"},
      {6, "U=ON"},      {7, "K=RGB"},   {8, "J=H2"},          {9, "F=TABLE"},      {10, "P=STEP"},
      {11, "B=DUPLEX"}, {12, "N=TOP"},  {0, "R=ENVELOPE#10"}, {0, "R=16K"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = ExampleLines();
    lines[c.line] = c.text;
    // E=ON is accepted only with an area that is not all zeros, so the A line has to change with
    // it. A single -1 in the last place is enough.
    if (c.line == 13) lines[14] = "A=0,0,0,-1";
    const ScanRequest r = Parse(Message(lines));
    EXPECT_TRUE(r.valid) << c.text << ": " << r.error;
  }
  // Also checks that the four numbers land in A in the order written, first in A[0] and last in
  // A[3].
  std::vector<std::string> lines = ExampleLines();
  lines[13] = "E=ON";
  lines[14] = "A=10,20,300,400";
  const ScanRequest r = Parse(Message(lines));
  ASSERT_TRUE(r.valid) << r.error;
  EXPECT_EQ(r.A[0], 10);
  EXPECT_EQ(r.A[3], 400);
}

TEST(ScanRequestParser, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    Bytes message;
  };
  // Changes one line of the example and rebuilds the message around it, so the header still fits
  // the text and the changed line is the reason for refusal.
  auto with = [](int line, const char* text) {
    std::vector<std::string> lines = ExampleLines();
    lines[line] = text;
    return Message(lines);
  };
  std::vector<std::string> fourteen = ExampleLines();
  fourteen.pop_back();
  std::vector<std::string> sixteen = ExampleLines();
  sixteen.push_back("Z=1");
  // Both values stay legal paper names, so only the order of the R and S lines is wrong.
  std::vector<std::string> swapped = ExampleLines();
  std::swap(swapped[0], swapped[1]);
  // Claims 0x70, or 112, bytes after the length field where 111 follow.
  Bytes longer = kWorkedExample;
  longer[3] = 0x70;
  Bytes wrongClass = kWorkedExample;
  wrongClass[4] = 0x21;
  Bytes noFinalLf = Message(ExampleLines());
  noFinalLf.pop_back();
  // Lowers the length to match the byte removed; otherwise the message would be refused for its
  // length and the missing line feed would go untested.
  noFinalLf[3] -= 1;
  Bytes noFirstLf = kWorkedExample;
  // Index 6 is the line feed right after the four length bytes and the two bytes 0x81 0x00. The
  // length drops by one here too, from 111 to 110.
  noFirstLf.erase(noFirstLf.begin() + 6);
  noFirstLf[3] -= 1;
  const Case cases[] = {
      {"length", longer},
      {"class", wrongClass},
      {"no first line feed", noFirstLf},
      {"no last line feed", noFinalLf},
      {"fourteen lines", Message(fourteen)},
      {"sixteen lines", Message(sixteen)},
      {"order", Message(swapped)},
      {"lower-case key", with(0, "r=A4")},
      {"no equals sign", with(0, "RA4")},
      {"unknown paper", with(0, "R=A3")},
      {"unknown output paper", with(1, "S=?")},
      {"resolution", with(2, "X=250X250")},
      {"colour case", with(3, "M=color")},
      {"image type", with(4, "Q=DRAWING")},
      {"density", with(5, "D=4")},
      {"auto density", with(6, "U=YES")},
      {"file format", with(7, "K=PNG")},
      {"compression", with(8, "J=L3")},
      {"source", with(9, "F=ADF")},
      {"scan mode", with(10, "P=?")},
      {"duplex", with(11, "B=?")},
      {"edge", with(12, "N=BOTTOM")},
      {"E on, area empty", with(13, "E=ON")},
      {"E off, area set", with(14, "A=1,0,0,0")},
      {"E value", with(13, "E=on")},
      {"three numbers", with(14, "A=0,0,0")},
      {"five numbers", with(14, "A=0,0,0,0,0")},
      {"leading zero", with(14, "A=00,0,0,0")},
      {"minus zero", with(14, "A=-0,0,0,0")},
      {"blank", with(14, "A= 0,0,0,0")},
      {"plus sign", with(14, "A=+1,0,0,0")},
      {"overflow", with(14, "A=2147483648,0,0,0")},
      {"empty number", with(14, "A=,0,0,0")},
      {"value with a control byte", with(0, "R=A4\r")},
  };
  for (const Case& c : cases) {
    const ScanRequest r = Parse(c.message);
    EXPECT_FALSE(r.valid) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
}

// Compares the table above with the encoder's output and with the copy in the shared test helpers,
// so tests that send either copy send the same bytes.
TEST(ScanRequestEncoder, WorkedExampleByteForByte) {
  EXPECT_EQ(EncodeScanRequest(test::ExampleSettings()), kWorkedExample);
  EXPECT_EQ(test::WorkedExample(), kWorkedExample);
}

TEST(ScanRequestEncoder, LinesFromSettings) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    void (*set)(ScanSettings&);
    const char* line;
  };
  const Case cases[] = {
      {"area",
       [](ScanSettings& s) {
         s.rctScanArea = {10, 20, 300, 400};
       },
       "E=ON\nA=10,20,300,400\n"},
      {"fourth member only", [](ScanSettings& s) { s.rctScanArea.bottom = -1; },
       "E=ON\nA=0,0,0,-1\n"},
      {"compression 3", [](ScanSettings& s) { s.nJpegCompRate = 3; }, "\nJ=M\n"},
      {"compression 7", [](ScanSettings& s) { s.nJpegCompRate = 7; }, "\nJ=M\n"},
      {"compression 1", [](ScanSettings& s) { s.nJpegCompRate = 1; }, "\nJ=L2\n"},
      {"custom output paper", [](ScanSettings& s) { s.nResizeImg = 22; }, "\nR=A4\nS=CUSTOM\n"},
      {"90 dpi", [](ScanSettings& s) { s.nRez = 90; }, "\nX=90X90\n"},
      {"format by row", [](ScanSettings& s) { s.nFileFormat = 2; }, "\nK=RGB\n"},
      {"format outside", [](ScanSettings& s) { s.nFileFormat = 3; }, "\nK=?\n"},
      {"resolution outside", [](ScanSettings& s) { s.nRez = 250; }, "\nX=?\n"},
  };
  for (const Case& c : cases) {
    ScanSettings s = test::ExampleSettings();
    c.set(s);
    const Bytes m = EncodeScanRequest(s);
    // Built from iterators because the header contains zero bytes, which would end a C string at
    // once.
    const std::string text(m.begin(), m.end());
    // Most expected texts start and end with a line feed, so they match whole lines. The failure
    // message skips the six header bytes.
    EXPECT_NE(text.find(c.line), std::string::npos) << c.name << ": " << text.substr(6);
    const ScanRequest r = Parse(m);
    // The encoder writes ? for a setting it has no value for, and the parser must refuse that. So
    // K=? has to come back invalid and K=RGB valid.
    EXPECT_EQ(r.valid, std::string(c.line).find('?') == std::string::npos) << c.name;
  }
}

// ------------------------------------------------------------ on the wire

class Ack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.OpenAll());
    // Kept short because the silent case in ScriptedStatuses waits for a reply that does not come.
    ASSERT_TRUE(wire_.SetTimeout(1));
  }
  // Returns whatever arrived, up to the six bytes of an acknowledgement, and empty when there was
  // no reply. The read result is ignored so that callers can expect silence. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value.
  Bytes Request(const Bytes& message) {
    EXPECT_TRUE(wire_.Write(message));
    Bytes got;
    wire_.Read(&got, 6);
    return got;
  }
  // Must be declared before wire_, whose initializer calls sim_.Driver(); members are also
  // destroyed in reverse, so the wire goes first.
  Simulator sim_;
  Wire wire_{sim_.Driver()};
};

TEST_F(Ack, WellFormedRequestOpensAJob) {
  EXPECT_EQ(Request(kWorkedExample), (Bytes{0, 0, 0, 2, 0x81, 0x80}));
  EXPECT_TRUE(sim_.JobOpen());
  const auto requests = sim_.ScanRequests();
  // Stops the test here if nothing was recorded, before requests[0] is read.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].valid);
  EXPECT_EQ(requests[0].bytes, kWorkedExample);
}

TEST_F(Ack, MalformedRequestIsRefusedAndTakesNoScript) {
  Job refused;
  // Differs from the 0x82 of a malformed request, so the reply shows whether the script was used.
  refused.ackStatus = 0x8A;
  sim_.QueueJob(refused);
  std::vector<std::string> lines = ExampleLines();
  lines[2] = "X=?";
  EXPECT_EQ(Request(Message(lines)), (Bytes{0, 0, 0, 2, 0x81, 0x82}));
  EXPECT_FALSE(sim_.JobOpen());
  EXPECT_FALSE(sim_.ScanRequests().back().valid);
  // The queued script goes to the next well-formed request.
  EXPECT_EQ(Request(kWorkedExample), (Bytes{0, 0, 0, 2, 0x81, 0x8A}));
}

TEST_F(Ack, ScriptedStatuses) {
  const struct {
    uint8_t status;
    bool opens;
  } cases[] = {{0x80, true}, {0x8A, true}, {0x8B, true}, {0x82, false}, {0x81, false}};
  // All cases share one simulator, so a job opened by one is still open when the next request is
  // sent. The 0x82 case follows 0x8B and must leave no job open.
  for (const auto& c : cases) {
    Job job;
    job.ackStatus = c.status;
    sim_.QueueJob(job);
    EXPECT_EQ(Request(kWorkedExample), (Bytes{0, 0, 0, 2, 0x81, c.status})) << int(c.status);
    EXPECT_EQ(sim_.JobOpen(), c.opens) << int(c.status);
  }
  // No acknowledgement at all: the read comes back empty and no job opens, even though the request
  // is well formed.
  Job silent;
  silent.ackSilent = true;
  sim_.QueueJob(silent);
  EXPECT_TRUE(Request(kWorkedExample).empty());
  EXPECT_FALSE(sim_.JobOpen());
}

}  // namespace
}  // namespace sim
}  // namespace dvd
