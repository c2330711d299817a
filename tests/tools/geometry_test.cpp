// -l, -t, -x and -y turned into the scan area and held against the paper,
// and -A's listing held to what the scanner reports it can do.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/scan/options.h"

namespace {

// Puts a program name in front as argv[0] and sets the options back to their defaults before
// parsing, so a test can parse into the same Options again and nothing of the earlier command line
// carries over. The error text is not cleared here. argv only borrows the pointers in args, which
// string literals keep valid.
bool Parse(const std::vector<const char*>& args, dvdscan::Options* o, std::string* error) {
  std::vector<const char*> argv = {"dovaduvi-scan"};
  argv.insert(argv.end(), args.begin(), args.end());
  *o = dvdscan::DefaultOptions();
  return dvdscan::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), o, error);
}

// The simulator's report: both sides, JPEG up to 300 dpi, RGB up to 600,
// a custom size of 210 x 297 mm and the scan area 0,0,210,297.
MachineInfo Machine() {
  // Value-initialised, so the members not set below are zero, among them the left and top of the
  // scan area.
  MachineInfo m{};
  m.Dp = 1;
  m.JpegRes = 300;
  m.RgbRes = 600;
  m.CustomSize[0] = 210;
  m.CustomSize[1] = 297;
  m.ScanArea[2] = 210;
  m.ScanArea[3] = 297;
  return m;
}

// One command line and its outcome. With a refusal, area is not looked at and refusal is a part of
// the error text, not the whole of it.
struct AreaCase {
  const char* name;
  std::vector<const char*> args;
  DvdRect area;         // the scan area the settings get
  const char* refusal;  // nullptr: taken
};

// An area holds edges, not a width and height: -l 10 -x 100 ends at 110, and -t 20 -y 50 at 70. A
// side left out runs to the paper's edge, 210 x 297 mm by default. Refusals follow from the same
// sums: with -l 100 only 210 - 100 = 110 mm are left, 1 + 297 = 298 passes the bottom, and -l 148
// on paper 148 mm wide leaves nothing, where 147 leaves the 1 mm minimum. A width of 0.4 rounds to
// none.
const AreaCase kAreaCases[] = {
    {"AllFour", {"-l", "10", "-t", "20", "-x", "100", "-y", "50"}, {10, 20, 110, 70}, nullptr},
    {"WidthAloneFromTheCorner", {"-x", "50"}, {0, 0, 50, 297}, nullptr},
    {"LeftAloneToTheRightEdge", {"-l", "200"}, {200, 0, 210, 297}, nullptr},
    {"FractionsAreRounded", {"-l", "10.5", "-x", "99.4", "-y", "0.5"}, {11, 0, 110, 1}, nullptr},
    // Letter is 215.9 mm wide: its part millimetre counts as one.
    {"LetterToItsEdge", {"--paper", "letter", "-x", "216"}, {0, 0, 216, 280}, nullptr},
    {"LongOptions", {"--left=5", "--top=6", "--width=7", "--height=8"}, {5, 6, 12, 14}, nullptr},
    // The unit -A prints after the ranges.
    {"WithTheUnit",
     {"-l", "10mm", "-t", "20MM", "-x", "99.5mm", "--height=50mm"},
     {10, 20, 110, 70},
     nullptr},
    {"AnotherUnit", {"-l", "1cm"}, {}, "-l 1cm: expected millimetres"},
    {"TheUnitAlone", {"-x", "mm"}, {}, "expected millimetres"},
    {"TheUnitTwice", {"-x", "10mmmm"}, {}, "expected millimetres"},
    {"BeyondTheRight", {"-l", "100", "-x", "120"}, {}, "choose -x 110 or less"},
    {"BeyondTheBottom", {"-t", "1", "-y", "297"}, {}, "beyond the length of paper a4"},
    {"LeftOffThePaper", {"--paper", "a5", "-l", "148"}, {}, "148 mm wide; choose -l 147"},
    {"NoWidth", {"-x", "0.4"}, {}, "at least 1 mm"},
    {"NotANumber", {"-y", "ten"}, {}, "expected millimetres"},
    {"Negative", {"-t", "-5"}, {}, "expected millimetres"},
    {"WithArea", {"--area", "1,1,20,20", "-x", "5"}, {}, "cannot go together"},
};

class GeometryTest : public testing::TestWithParam<AreaCase> {};

TEST_P(GeometryTest, MillimetresBecomeTheScanArea) {
  const AreaCase& c = GetParam();
  dvdscan::Options o;
  std::string error;
  const bool taken = Parse(c.args, &o, &error);
  if (c.refusal != nullptr) {
    ASSERT_FALSE(taken);
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(taken) << error;
  const DvdRect& a = o.settings.rctScanArea;
  // Compared as vectors so that a failure prints all four edges together.
  EXPECT_EQ(std::vector<int>({a.left, a.top, a.right, a.bottom}),
            std::vector<int>({c.area.left, c.area.top, c.area.right, c.area.bottom}));
}

INSTANTIATE_TEST_SUITE_P(Geometry, GeometryTest, testing::ValuesIn(kAreaCases),
                         [](const testing::TestParamInfo<AreaCase>& info) {
                           // The case's name becomes part of the test's name, so it has to be
                           // unique in the table and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

// --resolution as -A lists it ("90|200|300dpi"): the number, or the number
// and its unit.
TEST(ResolutionTest, TakesTheUnitThatTheListingShows) {
  const std::vector<std::pair<const char*, int>> taken = {
      {"300", 300}, {"300dpi", 300}, {"600DPI", 600}, {"--resolution=90dpi", 90}};
  for (const auto& c : taken) {
    dvdscan::Options o;
    std::string error;
    // An entry that starts with a dash is a whole argument of its own; the others are passed as
    // the value of -r.
    const bool option = c.first[0] == '-';
    ASSERT_TRUE(option ? Parse({c.first}, &o, &error) : Parse({"-r", c.first}, &o, &error))
        << c.first << ": " << error;
    EXPECT_EQ(o.settings.nRez, c.second) << c.first;
  }
  // 250dpi is well formed but not a resolution on offer; the others fail on their form or unit.
  for (const char* bad : {"300ppi", "300 dpi x", "dpi", "250dpi", "300dpidpi"}) {
    dvdscan::Options o;
    std::string error;
    EXPECT_FALSE(Parse({"-r", bad}, &o, &error)) << bad;
    // The message names the long option even though -r was given, and repeats the value as typed.
    EXPECT_NE(error.find("--resolution " + std::string(bad) + ": the scanner takes 90, 200"),
              std::string::npos)
        << error;
  }
}

// The sizes only the scanner knows are held against its report.
TEST(GeometryAfterConnecting, AutomaticAndCustomPaperUseTheReport) {
  dvdscan::Options o;
  std::string error;
  // Parsing accepts 300 mm here because automatic paper has no size to check against yet; the
  // refusal comes from SettleGeometry, once the report gives 210 mm.
  ASSERT_TRUE(Parse({"--paper", "auto", "-x", "300"}, &o, &error)) << error;
  MachineInfo m = Machine();
  EXPECT_FALSE(dvdscan::SettleGeometry(&o, &m, &error));
  EXPECT_NE(error.find("the scanner's scan area (210 x 297 mm"), std::string::npos) << error;

  ASSERT_TRUE(Parse({"--paper", "custom", "-l", "5"}, &o, &error)) << error;
  // Narrower than the 210 mm scan area, so a right edge of 100 can only have come from the custom
  // size.
  m.CustomSize[0] = 100;
  ASSERT_TRUE(dvdscan::SettleGeometry(&o, &m, &error)) << error;
  EXPECT_EQ(o.settings.rctScanArea.right, 100);
  EXPECT_EQ(o.settings.rctScanArea.bottom, 297);

  // A scanner that reports no custom size: nothing to hold them against,
  // and the whole page is not scanned in their stead.
  ASSERT_TRUE(Parse({"--paper", "custom", "-l", "5"}, &o, &error)) << error;
  m.CustomSize[0] = m.CustomSize[1] = 0;
  EXPECT_FALSE(dvdscan::SettleGeometry(&o, &m, &error));
  EXPECT_NE(error.find("reported no size"), std::string::npos) << error;
}

// The four numbers replace those of Machine(), so each case describes its own scanner.
struct ListingCase {
  const char* name;
  std::vector<const char*> args;
  int dp, jpegRes, rgbRes, customWidth;
  std::vector<const char*> shown;   // lines (trimmed) the listing holds
  std::vector<const char*> hidden;  // texts it must not hold
};

// Which limit counts depends on the page format: with the default options an RGB limit of 300 ends
// the list at 300 although JPEG reaches 600, while --format jpeg with a JPEG limit of 200 ends it
// at 200 although RGB reaches 600. The ranges stay those of the paper whatever is chosen: -l 10
// still lists -x up to 210.
const ListingCase kListingCases[] = {
    {"WhatTheSimulatorReports",
     {},
     1,
     300,
     600,
     210,
     {"--resolution 90|200|300|400|600dpi [200]", "--duplex[=long|short] [no]", "-l 0..210mm [0]",
      "-x 1..210mm [210]", "-y 1..297mm [297]", "--mode color|gray|mono [color]"},
     {}},
    {"NoDuplexOnAOneSidedScanner", {}, 0, 300, 600, 210, {}, {"--duplex"}},
    {"BitmapPagesUpToTheRgbResolution",
     {},
     1,
     600,
     300,
     210,
     {"--resolution 90|200|300dpi [200]"},
     {"400"}},
    {"JpegPagesUpToTheJpegResolution",
     {"--format", "jpeg", "-r", "200"},
     1,
     200,
     600,
     210,
     {"--resolution 90|200dpi [200]", "--format pdf|png|tiff|pnm|bmp|jpeg|raw [jpeg]",
      "--transfer bitmap|jpeg|tiff|rgb [jpeg]"},
     {}},
    {"NoCustomPaperWithoutACustomSize", {}, 1, 300, 600, 0, {}, {"|custom|", "custom size is"}},
    {"TheCommandLineIsInBrackets",
     {"-l", "10", "-x", "50", "--duplex=short", "--mode", "gray"},
     1,
     300,
     600,
     210,
     {"-l 0..210mm [10]", "-x 1..210mm [50]", "--duplex[=long|short] [short]",
      "--mode color|gray|mono [gray]"},
     {}},
};

class AllOptionsTest : public testing::TestWithParam<ListingCase> {};

TEST_P(AllOptionsTest, OffersWhatTheScannerCanDo) {
  const ListingCase& c = GetParam();
  dvdscan::Options o;
  std::string error;
  ASSERT_TRUE(Parse(c.args, &o, &error)) << error;
  MachineInfo m = Machine();
  m.Dp = c.dp;
  m.JpegRes = c.jpegRes;
  m.RgbRes = c.rgbRes;
  // Only the width changes; the height stays 297, so a width of 0 alone is enough to drop custom
  // paper.
  m.CustomSize[0] = c.customWidth;
  const std::string text = dvdscan::AllOptionsText(o, m, "sim");
  // rfind from position 0 can match only at the very start, so this tests the heading as a prefix.
  EXPECT_EQ(text.rfind("All options specific to device `sim':\n", 0), 0u) << text;
  // The four spaces before and the line feed after make this match a whole line, so extra text
  // behind the bracketed value fails it.
  for (const char* line : c.shown)
    EXPECT_NE(text.find("    " + std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                               << text;
  // Searched for anywhere in the listing, so a hidden text must not turn up in another option's
  // line either.
  for (const char* word : c.hidden) EXPECT_EQ(text.find(word), std::string::npos) << word;
}

INSTANTIATE_TEST_SUITE_P(Listing, AllOptionsTest, testing::ValuesIn(kListingCases),
                         [](const testing::TestParamInfo<ListingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
