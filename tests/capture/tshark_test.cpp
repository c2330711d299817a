// The captures as Wireshark's tshark reads them: every capture of the
// corpus without error, and for one session the USB packets, the connect
// exchange, the masked password and the endpoint of each bulk read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "simulator/simulator.h"
#include "tests/capture/sessions.h"

namespace dvd {
namespace test {
namespace {

bool HaveTshark() { return std::string(DVD_TSHARK).find("NOTFOUND") == std::string::npos; }

// The output of a command and its exit status.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(
          line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(fields);
  }
  return rows;
}

std::string HexOf(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

TEST(Tshark, ReadsEveryCaptureOfTheCorpusWithoutError) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (ci/packages-test.txt)";
  for (const Session& s : CorpusSessions()) {
    SCOPED_TRACE(s.name);
    const std::string file = std::string(DVD_CAPTURE_CORPUS) + "/" + s.name + ".pcapng";
    int status = 0;
    const std::string out =
        RunCommand(std::string(DVD_TSHARK) + " -r '" + file + "' -T fields -e frame.number -e " +
                       "_ws.malformed -e _ws.expert.severity 2>/dev/null",
                   &status);
    EXPECT_EQ(status, 0) << out;
    const std::vector<std::vector<std::string>> rows = Rows(out);
    EXPECT_GT(rows.size(), 10u);
    for (const std::vector<std::string>& r : rows) {
      ASSERT_EQ(r.size(), 3u) << out;
      EXPECT_EQ(r[1], "") << "malformed frame " << r[0];
      // Expert items of the frame: comments (our packet comments) and
      // notes are fine, warnings and errors are not.
      std::istringstream severities(r[2]);
      std::string severity;
      while (std::getline(severities, severity, ',')) {
        EXPECT_LT(std::strtoul(severity.c_str(), nullptr, 10), 0x600000ul)
            << "frame " << r[0] << ": expert severity " << severity;
      }
    }
  }
}

TEST(Tshark, DecodesTheSessionsTransfers) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (ci/packages-test.txt)";
  TempPath();
  plat::SetClockScale(kScale);
  const Session s = CorpusSessions()[1];  // grey
  sim::Simulator sim(s.options);
  const std::string file = TempPath() + "decoded.pcapng";
  const Outcome o = RunSession(s, sim.Driver(), "decoded", file);
  plat::SetClockScale(1);
  ASSERT_TRUE(o.connected);
  ASSERT_EQ(o.pages.size(), 1u);

  size_t vendor = 0, reads = 0, writes = 0;
  for (const sim::Exchange& x : sim.Record()) {
    if (x.kind == sim::Exchange::Kind::kRead) ++reads;
    if (x.kind == sim::Exchange::Kind::kWrite) ++writes;
    if (x.kind == sim::Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST) ++vendor;
  }

  int status = 0;
  const std::string out =
      RunCommand(std::string(DVD_TSHARK) + " -r '" + file +
                     "' -Y usb -T fields -e usb.urb_type -e usb.transfer_type -e "
                     "usb.endpoint_address -e usb.setup.bRequest -e "
                     "usb.setup.wLength -e usb.capdata -e usb.control.Response",
                 &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::vector<std::string>> rows = Rows(out);
  // A submission and a completion for every transfer.
  EXPECT_EQ(rows.size(), 2 * (vendor + reads + writes));
  ASSERT_GE(rows.size(), 2u);
  for (const std::vector<std::string>& r : rows) ASSERT_EQ(r.size(), 7u) << out;

  // The connect exchange: vendor request 0x41 in, 255 bytes; reply 41 80.
  EXPECT_EQ(rows[0][0], "'S'");
  EXPECT_EQ(rows[0][1], "0x02");
  EXPECT_EQ(rows[0][2], "0x80");
  EXPECT_EQ(rows[0][3], "65");
  EXPECT_EQ(rows[0][4], "255");
  EXPECT_EQ(rows[1][0], "'C'");
  EXPECT_EQ(rows[1][6], "000000004180");

  // The logon message: the password's six bytes masked, the user id kept.
  size_t logons = 0;
  for (const std::vector<std::string>& r : rows) {
    if (r[5].size() < 12 || r[5].compare(8, 4, "2181") != 0) continue;
    ++logons;
    EXPECT_NE(r[5].find(HexOf("G=scanuser\n")), std::string::npos) << r[5];
    EXPECT_NE(r[5].find(HexOf("H=******\n")), std::string::npos) << r[5];
    EXPECT_EQ(r[5].find(HexOf("secret")), std::string::npos) << r[5];
  }
  EXPECT_EQ(logons, 1u);

  // Every bulk read on the IN endpoint 0x81, every write on 0x02.
  size_t bulkIn = 0;
  for (const std::vector<std::string>& r : rows) {
    if (r[1] != "0x03" || r[0] != "'S'") continue;
    if (r[5].empty()) {
      ++bulkIn;
      EXPECT_EQ(r[2], "0x81");
    } else {
      EXPECT_EQ(r[2], "0x02");
    }
  }
  EXPECT_EQ(bulkIn, reads);
}

}  // namespace
}  // namespace test
}  // namespace dvd
