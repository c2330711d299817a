// A capture through the libusb driver and the emulated scanner equals,
// exchange for exchange, one made with the simulator plugged in directly:
// the capture sits above the platform's driver and records what the library
// asks and what the scanner answers, whatever carries it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dovaduvi/driver.h"
#include "platform/platform.h"
#include "tests/capture/pcapng_walk.h"
#include "tests/capture/sessions.h"
#include "tests/usb/emulated_scanner.h"

namespace dvd {
namespace test {
namespace {

// A transfer as both captures must show it, times aside. The monitor
// thread's jam checks come on a timer and are left out.
std::vector<std::string> Exchanges(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  bool skipNext = false;
  for (const UsbPacket& p : WalkPcapng(bytes)) {
    if (p.kind == 'S') skipNext = p.type == 2 && p.setup[1] == 0xE0;
    if (skipNext) continue;
    std::ostringstream line;
    line << p.kind << " type " << int(p.type) << " ep " << int(p.endpoint) << " status " << p.status
         << " setup";
    for (uint8_t b : p.setup) line << ' ' << int(b);
    line << " data";
    for (uint8_t b : p.data) line << ' ' << int(b);
    line << " [" << p.comment << "]";
    out.push_back(line.str());
  }
  return out;
}

class UsbCapture : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InMockEnvironment()) << "run under umockdev-wrapper";
    TempPath();
    plat::SetClockScale(kScale);
  }
  void TearDown() override { plat::SetClockScale(1); }
};

TEST_P(UsbCapture, EqualsTheCaptureWithTheSimulatorPluggedInDirectly) {
  const Session& s = GetParam();
  const std::string direct = TempPath() + s.name + "-direct.pcapng";
  const std::string usb = TempPath() + s.name + "-usb.pcapng";
  const Outcome a = RunSession(s, nullptr, "direct", direct);
  Outcome b;
  {
    sim::Simulator sim(s.options);
    EmulatedScanner scanner(sim);
    b = RunSession(s, DoVadUviDefaultDriver(), "usb", usb);
  }
  ASSERT_TRUE(a.connected);
  ASSERT_TRUE(b.connected);
  EXPECT_EQ(b.pages, a.pages);
  const std::vector<std::string> expected = Exchanges(direct);
  const std::vector<std::string> actual = Exchanges(usb);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "packet " << i + 1 << " (jam checks aside)";
  }
}

std::vector<Session> Chosen() {
  std::vector<Session> chosen;
  for (const Session& s : CorpusSessions()) {
    const std::string name = s.name;
    if (name == "grey" || name == "broken-frame" || name == "refused") chosen.push_back(s);
  }
  return chosen;
}

INSTANTIATE_TEST_SUITE_P(Sessions, UsbCapture, ::testing::ValuesIn(Chosen()),
                         [](const ::testing::TestParamInfo<Session>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace test
}  // namespace dvd
