// The backend's pieces without a scanner: the configuration file and the
// options with the settings they give. (The page files are read by the
// caller layer: tests/caller/pages_test.cpp.)
#include <sane/saneopts.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sane/conf.h"
#include "sane/options.h"

namespace dvdsane {
namespace {

// ------------------------------------------------------------ dovaduvi.conf

TEST(ConfigTest, TakesTheSimulatorAndLogonLines) {
  std::vector<std::string> problems;
  // The user line ends in spaces and the code line in a # remark, yet the values expected below
  // hold neither, so the parser has to strip both.
  const Config c = ParseConfig(
      "# a comment\n"
      "usb off\n"
      "user  scan-user   \n"
      "code 1234 # the panel code\n"
      "password-file /etc/sane.d/secret\n"
      "capture /var/tmp/link.pcapng\n"
      "simulate\n"
      "sim-pages 7\n"
      "sim-size 640x480\n"
      "sim-jam-at 2\n"
      "sim-cover-open-at 3\n"
      "sim-panel-cancel-at 4\n"
      "sim-clear-after 0\n"
      "sim-scan-time 5\n"
      "sim-refuse\n"
      "sim-pattern classic\n"
      "sim-blank backs\n"
      "sim-noise 2,4-6\n"
      "sim-rotate -2.5:3\n",
      &problems);
  // Comparing with an empty list, rather than asking for its size, makes a failure print the
  // problems that were reported.
  EXPECT_EQ(problems, std::vector<std::string>());
  EXPECT_FALSE(c.usb);
  EXPECT_EQ(c.user, "scan-user");
  EXPECT_EQ(c.code, "1234");
  EXPECT_EQ(c.passwordFile, "/etc/sane.d/secret");
  EXPECT_EQ(c.capture, "/var/tmp/link.pcapng");
  EXPECT_TRUE(c.sim.enabled);
  EXPECT_EQ(c.sim.pages, 7u);
  EXPECT_EQ(c.sim.width, 640u);
  EXPECT_EQ(c.sim.height, 480u);
  EXPECT_EQ(c.sim.jamAt, 2u);
  EXPECT_EQ(c.sim.coverOpenAt, 3u);
  EXPECT_EQ(c.sim.panelCancelAt, 4u);
  // Zero is accepted here, while "sim-pages 0" is reported as a problem: the lower limit belongs
  // to the single setting.
  EXPECT_EQ(c.sim.clearAfterMs, 0u);
  EXPECT_EQ(c.sim.scanSeconds, 5u);
  EXPECT_TRUE(c.sim.refuse);
  EXPECT_TRUE(c.sim.classic);
  EXPECT_EQ(c.sim.blankSides, "backs");
  EXPECT_EQ(c.sim.noiseSides, "2,4-6");
  // Degrees are kept as whole thousandths, so -2.5 becomes -2500; what follows the colon goes to
  // rotateSides.
  EXPECT_EQ(c.sim.rotateMilliDegrees, -2500);
  EXPECT_EQ(c.sim.rotateSides, "3");
}

// One rejected line. The name becomes the end of the test's name, so it must be unique and made of
// letters, digits or underscores. The line has no newline, since the test adds it, and the problem
// is just the text after the repeated line.
struct BadLine {
  const char* name;
  const char* line;
  const char* problem;
};

class ConfigBadLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(ConfigBadLineTest, IsReportedAndSkipped) {
  std::vector<std::string> problems;
  const Config c =
      ParseConfig(std::string("simulate\n") + GetParam().line + "\nsim-pages 2\n", &problems);
  // Stops the test here if nothing was reported, because the next line reads the first element.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], std::string("line 2: ") + GetParam().line + ": " + GetParam().problem);
  // The lines around it still count; the bad one leaves the default.
  EXPECT_TRUE(c.sim.enabled);
  // For "sim-pages 0" this also shows that a rejected setting can still be given by a later line.
  EXPECT_EQ(c.sim.pages, 2u);
  // A rejected size leaves no half behind: after "640" or "20001x10" the width is still 0.
  EXPECT_EQ(c.sim.width, 0u);
  EXPECT_EQ(c.sim.jamAt, 0u);
}

// "password" is unknown although "password-file" exists, so a setting's name has to match as a
// whole. The two rotate cases fail in different parts: 46 in the angle, "3:" in the empty list of
// sides after a valid angle.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigBadLineTest,
    ::testing::Values(
        BadLine{"NoSheets", "sim-pages 0", "expected 1 to 10000 sheets"},
        BadLine{"NotANumber", "sim-jam-at two", "expected 1 to 10000 (a page number)"},
        BadLine{"Negative", "sim-jam-at -1", "expected 1 to 10000 (a page number)"},
        BadLine{"SizeWithoutHeight", "sim-size 640", "expected WxH, W 1 to 20000 and H 1 to 30000"},
        BadLine{"SizeTooWide", "sim-size 20001x10", "expected WxH, W 1 to 20000 and H 1 to 30000"},
        BadLine{"FlagWithValue", "simulate yes", "takes no value"},
        BadLine{"UsbMaybe", "usb maybe", "expected on or off"},
        BadLine{"Unknown", "password hunter2", "unknown setting"},
        BadLine{"PatternUnknown", "sim-pattern stripes", "expected sheets or classic"},
        BadLine{"BlankSidesUnreadable", "sim-blank back",
                "expected all, fronts, backs, none or side numbers and ranges (1,3-5)"},
        BadLine{"NoiseSideZero", "sim-noise 0",
                "expected all, fronts, backs, none or side numbers and ranges (1,3-5)"},
        BadLine{"RotateTooFar", "sim-rotate 46",
                "expected degrees from -45 to 45, then :SIDES if not every side"},
        BadLine{"RotateNoSides", "sim-rotate 3:",
                "expected all, fronts, backs, none or side numbers and ranges (1,3-5)"}),
    [](const ::testing::TestParamInfo<BadLine>& i) { return i.param.name; });

// A null and an empty list both give the default folder alone. A list without a final colon
// replaces the default instead of adding to it.
TEST(ConfigTest, FoldersFollowSaneConfigDir) {
  const std::string def = "/etc/sane.d";
  EXPECT_EQ(ConfigFolders(nullptr, def), std::vector<std::string>{def});
  EXPECT_EQ(ConfigFolders("", def), std::vector<std::string>{def});
  EXPECT_EQ(ConfigFolders("/a", def), std::vector<std::string>{"/a"});
  EXPECT_EQ(ConfigFolders("/a:/b", def), (std::vector<std::string>{"/a", "/b"}));
  // A list that ends with ':' goes on with the default folder.
  EXPECT_EQ(ConfigFolders("/a:", def), (std::vector<std::string>{"/a", def}));
}

// ------------------------------------------------------------ options

MachineInfo Machine(int32_t dp, int32_t rgbRes) {
  MachineInfo m;
  // Fields not set below stay 0, and the paper test relies on that for a machine that reports no
  // custom size.
  std::memset(&m, 0, sizeof m);
  m.Dp = dp;
  // Fixed at 300 so that a machine made with 600 for colour has two different limits, which the
  // compression test needs.
  m.JpegRes = 300;
  m.RgbRes = rgbRes;
  // Right and bottom edge in millimetres, an A4 sheet; the left and top edges stay 0 from the
  // memset.
  m.ScanArea[2] = 210;
  m.ScanArea[3] = 297;
  return m;
}

// Finds an option by its name. The search starts at 1 because option 0 is SANE's option count, and
// it ends at the first null descriptor. An unknown name gives -1, which the helpers below pass on
// unchecked.
SANE_Int Index(OptionSet& o, const char* name) {
  for (SANE_Int i = 1; o.Descriptor(i) != nullptr; ++i)
    if (std::strcmp(o.Descriptor(i)->name, name) == 0) return i;
  return -1;
}

// Only for options whose constraint is a string list, which ends with a null pointer; for another
// kind the union would be read wrongly.
std::vector<std::string> Strings(OptionSet& o, const char* name) {
  std::vector<std::string> out;
  const SANE_Option_Descriptor* d = o.Descriptor(Index(o, name));
  for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s)
    out.push_back(*s);
  return out;
}

// SANE takes the value through a non-const pointer, so the text is copied to a writable buffer.
// The zero fill keeps it terminated; text over 127 characters would be cut.
SANE_Status Set(OptionSet& o, const char* name, const char* value) {
  char buffer[128] = {};
  std::strncpy(buffer, value, sizeof buffer - 1);
  return o.Control(Index(o, name), SANE_ACTION_SET_VALUE, buffer, nullptr);
}
// The value is a copy, so a correction written back by the option set is not seen by the caller.
// The tests read Settings() for the value in effect.
SANE_Status Set(OptionSet& o, const char* name, SANE_Word value) {
  return o.Control(Index(o, name), SANE_ACTION_SET_VALUE, &value, nullptr);
}

TEST(OptionsTest, WhatTheMachineCannotDoIsNotOffered) {
  OptionSet simplex(Machine(0, 300));
  EXPECT_EQ(Strings(simplex, SANE_NAME_SCAN_SOURCE),
            (std::vector<std::string>{"Auto", "Flatbed", "ADF"}));
  const SANE_Word* res =
      simplex.Descriptor(Index(simplex, SANE_NAME_SCAN_RESOLUTION))->constraint.word_list;
  // A SANE word list starts with its count, so 3 is followed by three resolutions and the copy
  // takes res[0] + 1 words.
  EXPECT_EQ(std::vector<SANE_Word>(res, res + res[0] + 1),
            (std::vector<SANE_Word>{3, 90, 200, 300}));
  EXPECT_EQ(Set(simplex, SANE_NAME_SCAN_SOURCE, "ADF Duplex"), SANE_STATUS_INVAL);
  // Above them: the highest it takes.
  EXPECT_EQ(Set(simplex, SANE_NAME_SCAN_RESOLUTION, 600), SANE_STATUS_GOOD);
  EXPECT_EQ(simplex.Settings().nRez, 300);
  // The option can still be found by name on a simplex machine; its inactive bit is what marks it
  // as unusable.
  EXPECT_TRUE(simplex.Descriptor(Index(simplex, "duplex-edge"))->cap & SANE_CAP_INACTIVE);
  // No custom size reported: no custom paper.
  const std::vector<std::string> papers = Strings(simplex, "paper-size");
  EXPECT_EQ(std::count(papers.begin(), papers.end(), "Custom"), 0);

  OptionSet duplex(Machine(1, 600));
  EXPECT_EQ(Strings(duplex, SANE_NAME_SCAN_SOURCE),
            (std::vector<std::string>{"Auto", "Flatbed", "ADF", "ADF Duplex"}));
  EXPECT_EQ(Set(duplex, SANE_NAME_SCAN_SOURCE, "ADF Duplex"), SANE_STATUS_GOOD);
  EXPECT_FALSE(duplex.Descriptor(Index(duplex, "duplex-edge"))->cap & SANE_CAP_INACTIVE);
}

TEST(OptionsTest, ValuesBecomeTheScanSettings) {
  OptionSet o(Machine(1, 600));
  ScanSettings s = o.Settings();
  // The defaults: colour bitmap pages of the whole A4 sheet at 200 dpi.
  EXPECT_EQ(s.nFileFormat, 2);
  EXPECT_EQ(s.nJpegCompRate, 0);
  EXPECT_EQ(s.nClrMode, 3);
  EXPECT_EQ(s.nRez, 200);
  EXPECT_EQ(s.nImgSize, 4);
  EXPECT_EQ(s.nResizeImg, 4);
  EXPECT_EQ(s.nImgPos, 1);
  EXPECT_EQ(s.nDuplexMode, 0);
  // The OR of the four edges is 0 only if each one is 0, which is how the whole sheet is
  // expressed.
  EXPECT_EQ(s.rctScanArea.left | s.rctScanArea.top | s.rctScanArea.right | s.rctScanArea.bottom, 0);

  ASSERT_EQ(Set(o, SANE_NAME_SCAN_MODE, "Gray"), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_SOURCE, "ADF Duplex"), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, "duplex-edge", "Short edge"), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_RESOLUTION, 300), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, "paper-size", "Letter"), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, "output-size", "A5"), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, "image-type", "OCR"), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, SANE_NAME_BRIGHTNESS, -2), SANE_STATUS_GOOD);
  // Lengths are SANE fixed-point numbers with 16 fraction bits, so 10 mm is passed as 655360. Only
  // left and bottom are set; top and right come from their defaults.
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_TL_X, SANE_FIX(10)), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_BR_Y, SANE_FIX(100)), SANE_STATUS_GOOD);
  // Settings() gives a snapshot, so it has to be fetched again after options change.
  s = o.Settings();
  EXPECT_EQ(s.nClrMode, 2);
  EXPECT_EQ(s.nImgPos, 2);
  EXPECT_EQ(s.nDuplexMode, 1);
  EXPECT_EQ(s.nDuplexEdge, 1);
  EXPECT_EQ(s.nRez, 300);
  EXPECT_EQ(s.nImgSize, 1);
  EXPECT_EQ(s.nResizeImg, 5);
  EXPECT_EQ(s.nImgType, 4);
  EXPECT_EQ(s.nBright, -2);
  // Letter is 215.9 mm wide; the area is in whole millimetres.
  EXPECT_EQ(s.rctScanArea.left, 10);
  EXPECT_EQ(s.rctScanArea.top, 0);
  EXPECT_EQ(s.rctScanArea.right, 210);  // the machine's scan area ends at 210 mm
  EXPECT_EQ(s.rctScanArea.bottom, 100);

  // A preview scans at 200 dpi, and promises that.
  ASSERT_EQ(Set(o, SANE_NAME_PREVIEW, SANE_TRUE), SANE_STATUS_GOOD);
  EXPECT_EQ(o.Settings().nRez, 200);
  EXPECT_TRUE(o.Preview());
}

TEST(OptionsTest, CompressedPagesComeAtTheResolutionsOfTheScannersJpegData) {
  if (!JpegPagesAvailable()) GTEST_SKIP() << "built without libjpeg";
  OptionSet o(Machine(1, 600));  // JPEG data up to 300 dpi
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_RESOLUTION, 600), SANE_STATUS_GOOD);
  // Not at 600 dpi, whichever comes first.
  EXPECT_EQ(Set(o, "compression", "High"), SANE_STATUS_INVAL);
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_RESOLUTION, 300), SANE_STATUS_GOOD);
  SANE_Int info = 0;
  char high[] = "High";
  ASSERT_EQ(o.Control(Index(o, "compression"), SANE_ACTION_SET_VALUE, high, &info),
            SANE_STATUS_GOOD);
  // Accepting compression shortens the resolution list, so the front end must be told to read the
  // descriptors again.
  EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
  const SANE_Word* res = o.Descriptor(Index(o, SANE_NAME_SCAN_RESOLUTION))->constraint.word_list;
  EXPECT_EQ(std::vector<SANE_Word>(res, res + res[0] + 1),
            (std::vector<SANE_Word>{3, 90, 200, 300}));
  // With compression on, 600 is lowered to the JPEG limit of 300 rather than refused.
  EXPECT_EQ(Set(o, SANE_NAME_SCAN_RESOLUTION, 600), SANE_STATUS_GOOD);
  ScanSettings s = o.Settings();
  EXPECT_EQ(s.nRez, 300);
  EXPECT_EQ(s.nFileFormat, 1);
  EXPECT_EQ(s.nJpegCompRate, 4);
  // Black and white is never compressed.
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_MODE, "Lineart"), SANE_STATUS_GOOD);
  // Compression was not switched off by a call; choosing Lineart alone makes it inactive and
  // brings the rate back to 0.
  EXPECT_TRUE(o.Descriptor(Index(o, "compression"))->cap & SANE_CAP_INACTIVE);
  s = o.Settings();
  EXPECT_EQ(s.nFileFormat, 0);
  EXPECT_EQ(s.nJpegCompRate, 0);
}

TEST(OptionsTest, ThePromisedPageFollowsPaperAreaAndResolution) {
  OptionSet o(Machine(1, 600));
  SANE_Parameters p = o.Promised();
  EXPECT_EQ(p.format, SANE_FRAME_RGB);
  // Worked in tenths of a millimetre with integer division, so part pixels are dropped: 2100 * 200
  // / 254 gives 1653, and the 2970 of the height gives 2338.
  EXPECT_EQ(p.pixels_per_line, 2100 * 200 / 254);
  EXPECT_EQ(p.lines, 2970 * 200 / 254);
  EXPECT_EQ(p.bytes_per_line, p.pixels_per_line * 3);
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_MODE, "Gray"), SANE_STATUS_GOOD);
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_BR_X, SANE_FIX(100)), SANE_STATUS_GOOD);
  // The bottom edge stays at 297 mm, so a top of 97 leaves 200 mm, or 1574 lines; the width of 100
  // mm gives 787 pixels.
  ASSERT_EQ(Set(o, SANE_NAME_SCAN_TL_Y, SANE_FIX(97)), SANE_STATUS_GOOD);
  p = o.Promised();
  EXPECT_EQ(p.format, SANE_FRAME_GRAY);
  EXPECT_EQ(p.pixels_per_line, 1000 * 200 / 254);
  EXPECT_EQ(p.lines, 2000 * 200 / 254);
  EXPECT_EQ(p.bytes_per_line, p.pixels_per_line);
}

}  // namespace
}  // namespace dvdsane
