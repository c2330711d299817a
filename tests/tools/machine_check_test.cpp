// The check dovaduvi-scan makes after connecting: the settings against the
// machine information the scanner reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/scan/options.h"

namespace {

// The arguments must be ones the parser takes, because the test asserts that before the check
// against the machine runs. A refusal thus comes from the check alone.
struct Case {
  const char* name;  // test suffix
  std::vector<const char*> args;
  // The scanner's report, changed from the simulator's (Dp 1, JPEG 300,
  // RGB 600, scan area 0,0,210,297).
  int dp, jpegRes, rgbRes;
  const char* refusal;  // nullptr: taken
};

// JPEG is held to jpegRes and the default format to rgbRes, where 600 is over the 400 reported.
// TIFF is held to neither, and a reported 0 counts as no limit. PreviewScansAt200 passes with -r
// 600 and a limit of 200 because a preview scans at 200 dpi. The last area fails by one
// millimetre: 211 against 210.
const Case kCases[] = {
    {"JpegWithinItsResolution", {"--format", "jpeg", "-r", "300"}, 1, 300, 600, nullptr},
    {"JpegBeyondItsResolution", {"--format", "jpeg", "-r", "400"}, 1, 300, 600, "up to 300 dpi"},
    {"PreviewScansAt200", {"--preview", "--format", "jpeg", "-r", "600"}, 1, 200, 600, nullptr},
    {"BitmapBeyondTheRgbResolution", {"-r", "600"}, 1, 300, 400, "RGB data"},
    {"TiffIsNotHeldToEither", {"--format", "tiff", "-r", "600"}, 1, 200, 200, nullptr},
    {"UnreportedResolutionIsNotHeld", {"--format", "jpeg", "-r", "600"}, 1, 0, 0, nullptr},
    {"DuplexOnAScannerWithoutIt", {"--duplex"}, 0, 300, 600, "does not scan both sides"},
    {"DuplexOnAScannerWithIt", {"--duplex"}, 1, 300, 600, nullptr},
    {"AreaInside", {"--area", "10,10,200,290"}, 1, 300, 600, nullptr},
    {"AreaBeyondTheRight", {"--area", "10,10,211,290"}, 1, 300, 600, "0,0,210,297"},
};

class MachineCheckTest : public testing::TestWithParam<Case> {};

TEST_P(MachineCheckTest, SettingsAreHeldToTheReport) {
  const Case& c = GetParam();
  std::vector<const char*> argv = {"dovaduvi-scan"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  dvdscan::Options o = dvdscan::DefaultOptions();
  std::string error;
  ASSERT_TRUE(dvdscan::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error))
      << error;
  // Starts from zeros, which gives the left and top of the scan area, as only its right and bottom
  // are filled in below.
  MachineInfo m{};
  m.Dp = c.dp;
  m.JpegRes = c.jpegRes;
  m.RgbRes = c.rgbRes;
  m.ScanArea[2] = 210;
  m.ScanArea[3] = 297;
  const bool taken = dvdscan::CheckAgainstMachine(o, m, &error);
  if (c.refusal == nullptr) {
    EXPECT_TRUE(taken) << error;
  } else {
    ASSERT_FALSE(taken);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Machine, MachineCheckTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
