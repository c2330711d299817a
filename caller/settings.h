// The values of the scan settings: one table per ScanSettings field with
// the codes the scan request carries, the names a user types (matched
// without regard to case, blanks, '-', '_' and '#') and their other
// spellings; the paper sizes; a scan area in millimetres turned into the
// record's rctScanArea; and the settings held against what the scanner
// reported (capabilities), with a message that says what it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"

namespace dvdcaller {

// One accepted value: the name a user types, the code, a few words of help
// and a title for lists that show values by title (null: none). A row
// without help is another spelling of the code of the row before it.
struct Choice {
  const char* name;
  int32_t code;
  const char* help;
  const char* title = nullptr;
};

struct Table {
  const char* what;  // "paper size", "colour mode", ...
  const Choice* rows;
  size_t count;
  // True for the settings the scanner is asked for, false for a front
  // end's own choices (an error message says "the scanner takes" or
  // "choose").
  bool scanner;
};

// A table of `rows`; `scanner` as in Table.
template <size_t N>
Table MakeTable(const char* what, const Choice (&rows)[N], bool scanner = true) {
  return Table{what, rows, N, scanner};
}

// "215.9" from tenths of a millimetre.
std::string Tenths(int tenths);

// The tables of the scanner's settings.
const Table& PaperTable();        // nImgSize, nResizeImg
const Table& ColourTable();       // nClrMode
const Table& ResolutionTable();   // nRez
const Table& ImageTypeTable();    // nImgType
const Table& SourceTable();       // nImgPos
const Table& ScanModeTable();     // nScanModed
const Table& DuplexEdgeTable();   // nDuplexEdge
const Table& CompressionTable();  // nJpegCompRate

// A user's text without case, blanks, '-', '_' and '#'.
std::string Normalise(const std::string& text);
// Looks a text up in a table. Return true with the code.
bool Lookup(const Table& table, const std::string& text, int32_t* code);
// The first name of a code, or "?".
const char* NameOf(const Table& table, int32_t code);
// The title of a code (its name where it has none), or "?".
const char* TitleOf(const Table& table, int32_t code);
// The other spellings of row i's code.
std::vector<std::string> AliasesOf(const Table& table, size_t i);
// The distinct names of a table as "a, b or c".
std::string ListNames(const Table& table);

// Codes the front ends use by name.
constexpr int32_t kFileTiff = 0;  // nFileFormat
constexpr int32_t kFileJpeg = 1;
constexpr int32_t kFileRgb = 2;
constexpr int32_t kCompressionNone = 0;
// The rate code 3 goes out as the same word as no compression: the scanner
// cannot tell the two apart, so no table offers it.
constexpr int32_t kCompressionMedium = 3;
constexpr int32_t kModeMono = 1;
constexpr int32_t kModeGray = 2;
constexpr int32_t kModeColor = 3;
constexpr int32_t kSourceAuto = 1;
constexpr int32_t kSourceFeeder = 2;
constexpr int32_t kSourceFlatbed = 3;
constexpr int32_t kPaperAuto = 0;
constexpr int32_t kPaperA4 = 4;
constexpr int32_t kPaperCustom = 22;
constexpr int32_t kPreviewResolution = 200;  // the library scans a preview at 200 dpi

// The size of a paper code in tenths of a millimetre. The automatic size is
// the scanner's scan area and the custom size its custom size, both from
// the machine information: false without one, or when it reports none.
bool PaperTenths(int32_t code, const MachineInfo* machine, int* width10, int* height10);

// What the scanner reported when it connected, as capabilities.
struct Capabilities {
  bool duplex = false;                        // it scans both sides (Dp)
  int32_t jpegLimit = 0;                      // dots per inch for JPEG data; 0 not reported
  int32_t rgbLimit = 0;                       // ... for RGB data (also behind bitmap page files)
  std::vector<int32_t> jpegResolutions;       // the table's resolutions it takes for JPEG data
  std::vector<int32_t> rgbResolutions;        // ... for RGB data
  std::vector<int32_t> sources;               // source codes: auto, feeder, flatbed
  bool areaKnown = false;                     // it reported a scan area
  DvdRect area{0, 0, 0, 0};                   // its scan area in millimetres
  bool custom = false;                        // it reported a custom size
  int32_t customWidth = 0, customHeight = 0;  // millimetres
  std::vector<int32_t> papers;  // paper codes that fit its scan area (all when it reports none)
  int32_t extMem = 0;
};
Capabilities CapabilitiesOf(const MachineInfo& machine);
// The data a scan with these settings asks for: JPEG limits nFileFormat 1,
// RGB nFileFormat 2 (bitmap page files too); 0 for TIFF data, which has no
// reported limit.
int32_t ResolutionLimit(const Capabilities& caps, const ScanSettings& settings);

// The scan area from its edge and size in whole millimetres from the
// paper's top left corner; -1 where a value is not given (the area then
// runs to the paper's edge).
struct Millimetres {
  int left = -1;
  int top = -1;
  int width = -1;
  int height = -1;
  bool Given() const { return left >= 0 || top >= 0 || width >= 0 || height >= 0; }
};
// The words a front end's messages use for the values: its option names.
struct AreaWords {
  std::string left = "left", top = "top", width = "width", height = "height";
  std::string all = "the scan area";  // the four together
  std::string paper = "paper size";   // the paper size setting
  std::string info;                   // where the machine information is shown, e.g. " (--info)"
};

// Turns area into settings->rctScanArea, held against the paper of
// settings->nImgSize (a part millimetre counts as one; the automatic and
// the custom size need the machine information). Return 0 (also when
// nothing is given, or when the paper's size is not known yet because
// machine is null), or -1 with a message in *error that says what the
// paper allows.
int SettleArea(const Millimetres& area, const MachineInfo* machine, ScanSettings* settings,
               const AreaWords& words, std::string* error);

// Why settings are refused by the capabilities.
struct Refusal {
  enum Kind { kNone, kResolution, kDuplex, kArea } kind = kNone;
  int32_t limit = 0;  // kResolution: the highest resolution the scanner takes for the data
  bool jpeg = false;  // kResolution: for JPEG data (else RGB)
  // What the scanner takes: "the scanner takes JPEG data at up to 300 dpi",
  // "the scanner reports that it does not scan both sides", "the scanner's
  // scan area is 0,0,210,297".
  std::string text;
};
// Holds settings (dpi: the resolution the job scans at, 200 for a preview)
// against the capabilities. Return true, or false with *why.
bool CheckSettings(const ScanSettings& settings, int32_t dpi, const Capabilities& caps,
                   Refusal* why);

// An area as "L,T,R,B".
std::string Corners(const DvdRect& r);

// The size of the bitmap page file these settings give (colour or grey, no
// compression), computed as the scanner sizes its pages (the area or the
// paper, made to the output paper, at dpi); -1 when it is not known before
// the page is there.
int64_t ExpectedBitmapBytes(const ScanSettings& settings, int32_t dpi, const MachineInfo& machine);

// The kind of page file these settings give: "bmp" (colour and grey without
// compression, which the library writes as bitmap files), else the
// scanner's own data, "jpg", "tif", "rgb" (plain pixels) or "raw".
const char* PageExtension(const ScanSettings& settings);

}  // namespace dvdcaller
