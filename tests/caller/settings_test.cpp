// The settings tables, the scan area from millimetres and the settings held
// against what the scanner reported.
#include "caller/settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dvdcaller {
namespace {

// One text looked up in one table. The table is held as a function pointer, so it is fetched when
// the test runs. The code is compared only when found is true, so the 0 in the other rows is a
// filler.
struct LookupCase {
  const Table& (*table)();
  const char* text;
  bool found;
  int32_t code;
};
// The hits cover names and aliases in mixed case. The misses show that a number must be one of the
// rows (600 is, 100 is not) and that empty text matches nothing.
const LookupCase kLookups[] = {
    {PaperTable, "A4", true, 4},
    {PaperTable, "ENVELOPE#10", true, 12},
    {PaperTable, "oficio ii", true, 10},
    {PaperTable, "iso_b5", true, 24},
    {PaperTable, "a3", false, 0},
    {ColourTable, "Colour", true, kModeColor},
    {ColourTable, "grey", true, kModeGray},
    {ColourTable, "BW", true, kModeMono},
    {ResolutionTable, "600", true, 600},
    {ResolutionTable, "100", false, 0},
    {SourceTable, "glass", true, kSourceFlatbed},
    {SourceTable, "Feeder", true, kSourceFeeder},
    {ImageTypeTable, "mixed", true, 3},
    {ScanModeTable, "step", true, 2},
    {DuplexEdgeTable, "top", true, 1},
    {CompressionTable, "h1", true, 4},
    {CompressionTable, "medium", false, 0},  // its word is that of no compression
    {CompressionTable, "", false, 0},
};

TEST(SettingsTables, NamesAndAliasesGiveTheCodesOfTheScanRequest) {
  for (const LookupCase& c : kLookups) {
    // Starts at -1 so that a lookup that reports success without storing a code fails, as in the
    // A4 row, which expects 4.
    int32_t code = -1;
    EXPECT_EQ(Lookup(c.table(), c.text, &code), c.found) << c.table().what << " " << c.text;
    if (c.found) {
      EXPECT_EQ(code, c.code) << c.text;
    }
  }
  EXPECT_STREQ(NameOf(ColourTable(), kModeGray), "gray");
  EXPECT_STREQ(TitleOf(ColourTable(), kModeMono), "Lineart");
  EXPECT_STREQ(TitleOf(PaperTable(), 7), "B5 (JIS)");
  EXPECT_EQ(ListNames(ScanModeTable()), "continuous or step");
  EXPECT_EQ(AliasesOf(ColourTable(), 2), (std::vector<std::string>{"grey", "grayscale"}));
  // Every code of the scan request's paper table has a size, but the two the
  // scanner knows.
  for (size_t i = 0; i < PaperTable().count; ++i) {
    int w = 0, h = 0;
    const int32_t code = PaperTable().rows[i].code;
    // Holds in both directions: a size must come back for each ordinary code and must be refused
    // for auto and custom when no machine record is given.
    EXPECT_EQ(PaperTenths(code, nullptr, &w, &h), code != kPaperAuto && code != kPaperCustom)
        << PaperTable().rows[i].name;
  }
}

// The scanner that the capability, area and check tests share. The record is zeroed first, so a
// field not set here counts as not reported. The expected values below rest on these numbers: 300
// and 600 dpi, a custom size of 100 x 150 mm and a scan area of 216 x 297 mm.
MachineInfo Machine() {
  MachineInfo m;
  std::memset(&m, 0, sizeof m);
  m.Dp = 1;
  m.JpegRes = 300;
  m.RgbRes = 600;
  m.CustomSize[0] = 100;
  m.CustomSize[1] = 150;
  m.ScanArea[2] = 216;
  m.ScanArea[3] = 297;
  return m;
}

TEST(Capabilities, FollowTheMachineInformation) {
  const Capabilities c = CapabilitiesOf(Machine());
  EXPECT_TRUE(c.duplex);
  // Each list is the resolution table cut at the reported limit, the limit itself included: 300
  // keeps 90, 200 and 300.
  EXPECT_EQ(c.jpegResolutions, (std::vector<int32_t>{90, 200, 300}));
  EXPECT_EQ(c.rgbResolutions, (std::vector<int32_t>{90, 200, 300, 400, 600}));
  EXPECT_TRUE(c.custom);
  // Legal (215.9 x 355.6 mm) is longer than the scan area; A4 and Letter fit.
  auto has = [&](int32_t code) {
    return std::find(c.papers.begin(), c.papers.end(), code) != c.papers.end();
  };
  // A4 is 297 mm long, exactly the length of the scan area, so a paper that just fits must be
  // kept.
  EXPECT_TRUE(has(kPaperA4));
  EXPECT_TRUE(has(1));
  EXPECT_FALSE(has(2));
  EXPECT_TRUE(has(kPaperCustom));
  MachineInfo none;
  std::memset(&none, 0, sizeof none);
  const Capabilities n = CapabilitiesOf(none);
  EXPECT_EQ(n.jpegResolutions.size(), ResolutionTable().count);  // nothing reported: no limit
  EXPECT_FALSE(n.custom);
}

// A row with result 0 is judged by its area. Any other row is judged by its error text, which must
// then not be null because it is searched for in the message.
struct AreaCase {
  const char* name;
  // Left, top, width and height, where -1 stands for a value not given.
  Millimetres mm;
  int32_t paper;
  bool machine;
  int result;
  // Edges, not sizes: left 10 and top 20 on A4 with no width or height give 10, 20, 210, 297.
  DvdRect area;
  const char* error;
};
// The refusals sit just past the limit. Left 100 plus width 111 ends at 211 on a 210 mm sheet, and
// top 10 leaves 297 - 10 = 287, so a height of 288 is one too many. Letter is 215.9 mm wide, yet a
// width of 216 is accepted.
const AreaCase kAreas[] = {
    {"NothingGiven", {}, kPaperA4, false, 0, {0, 0, 0, 0}, nullptr},
    {"EdgesRunToThePaper", {10, 20, -1, -1}, kPaperA4, false, 0, {10, 20, 210, 297}, nullptr},
    {"PartMillimetreCountsAsOne", {0, 0, 216, 279}, 1, false, 0, {0, 0, 216, 279}, nullptr},
    {"LeftBeyondThePaper",
     {210, -1, -1, -1},
     kPaperA4,
     false,
     -1,
     {},
     "left 210: paper a4 (210 x 297 mm) is 210 mm wide; choose left 209 or less"},
    {"TopBeyondThePaper", {-1, 297, -1, -1}, kPaperA4, false, -1, {}, "choose top 296 or less"},
    {"WidthBeyondThePaper",
     {100, 0, 111, -1},
     kPaperA4,
     false,
     -1,
     {},
     "the area would end at 211 mm, beyond the width of paper a4"},
    {"HeightBeyondThePaper",
     {0, 10, -1, 288},
     kPaperA4,
     false,
     -1,
     {},
     "choose height 287 or less"},
    {"CustomUnknownBeforeConnecting", {1, 1, 5, 5}, kPaperCustom, false, 0, {0, 0, 0, 0}, nullptr},
    {"CustomSizeOfTheScanner", {0, 0, -1, -1}, kPaperCustom, true, 0, {0, 0, 100, 150}, nullptr},
    {"AutoIsTheScanArea",
     {0, 0, 217, -1},
     kPaperAuto,
     true,
     -1,
     {},
     "the scanner's scan area (216 x 297 mm, paper size auto)"},
};

class AreaTest : public ::testing::TestWithParam<AreaCase> {};

TEST_P(AreaTest, MillimetresBecomeTheScanAreaOrAMessage) {
  const AreaCase& c = GetParam();
  ScanSettings s;
  std::memset(&s, 0, sizeof s);
  s.nImgSize = c.paper;
  const MachineInfo m = Machine();
  std::string error;
  // A null machine record stands for the time before connecting, when a custom paper has no known
  // size and its area stays all zero.
  EXPECT_EQ(SettleArea(c.mm, c.machine ? &m : nullptr, &s, AreaWords(), &error), c.result);
  if (c.result == 0) {
    EXPECT_EQ(Corners(s.rctScanArea), Corners(c.area));
  } else {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Area, AreaTest, ::testing::ValuesIn(kAreas),
                         [](const ::testing::TestParamInfo<AreaCase>& i) {
                           // The name becomes part of the test's name, so it must be unique within
                           // the table and hold only letters, digits and underscores.
                           return std::string(i.param.name);
                         });

TEST(AreaWordsTest, TheFrontEndsNamesStandInTheMessage) {
  ScanSettings s;
  std::memset(&s, 0, sizeof s);
  s.nImgSize = kPaperCustom;
  MachineInfo none;
  std::memset(&none, 0, sizeof none);
  AreaWords w;
  w.all = "-l/-t/-x/-y";
  w.paper = "--paper";
  // Starts with a space because it is joined straight onto the word before it in the message.
  w.info = " (--info)";
  std::string error;
  Millimetres mm;
  mm.left = 1;
  EXPECT_EQ(SettleArea(mm, &none, &s, w, &error), -1);
  EXPECT_EQ(error,
            "-l/-t/-x/-y with --paper custom: the scanner reported no size to hold them against "
            "(--info); choose a --paper");
}

// Unlike the area cases, the text here is compared whole, so a change of wording in the refusal
// must be made here too.
struct CheckCase {
  const char* name;
  int32_t fileFormat;
  int32_t dpi;
  int32_t duplex;
  DvdRect area;
  Refusal::Kind kind;
  const char* text;
};
// Limits are inclusive and go by file format: 600 dpi passes as RGB, while 400 is refused as JPEG.
// An all-zero area passes, and a bottom edge of 298 is one past the 297 reported.
const CheckCase kChecks[] = {
    {"JpegWithinItsLimit", kFileJpeg, 300, 0, {0, 0, 0, 0}, Refusal::kNone, ""},
    {"JpegAboveItsLimit",
     kFileJpeg,
     400,
     0,
     {0, 0, 0, 0},
     Refusal::kResolution,
     "the scanner takes JPEG data at up to 300 dpi"},
    {"RgbAtItsLimit", kFileRgb, 600, 0, {0, 0, 0, 0}, Refusal::kNone, ""},
    {"TiffHasNoLimit", kFileTiff, 600, 0, {0, 0, 0, 0}, Refusal::kNone, ""},
    {"AreaInside", kFileRgb, 200, 0, {0, 0, 216, 297}, Refusal::kNone, ""},
    {"AreaOutside",
     kFileRgb,
     200,
     0,
     {0, 0, 216, 298},
     Refusal::kArea,
     "the scanner's scan area is 0,0,216,297"},
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, SettingsAreHeldToWhatTheScannerTakes) {
  const CheckCase& c = GetParam();
  ScanSettings s;
  std::memset(&s, 0, sizeof s);
  s.nFileFormat = c.fileFormat;
  s.nDuplexMode = c.duplex;
  s.rctScanArea = c.area;
  Refusal why;
  // The return value and the refusal must agree: true goes with kNone and an empty text, false
  // with the kind of the setting that was refused.
  EXPECT_EQ(CheckSettings(s, c.dpi, CapabilitiesOf(Machine()), &why), c.kind == Refusal::kNone);
  EXPECT_EQ(why.kind, c.kind);
  EXPECT_EQ(why.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Check, CheckTest, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(CheckTest, DuplexNeedsAScannerThatScansBothSides) {
  MachineInfo m = Machine();
  // Only the duplex ability is taken away. 200 dpi is within both resolution limits and the area
  // is zero, so duplex is what gets refused.
  m.Dp = 0;
  ScanSettings s;
  std::memset(&s, 0, sizeof s);
  s.nDuplexMode = 1;
  Refusal why;
  EXPECT_FALSE(CheckSettings(s, 200, CapabilitiesOf(m), &why));
  EXPECT_EQ(why.kind, Refusal::kDuplex);
}

}  // namespace
}  // namespace dvdcaller
