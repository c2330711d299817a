/*
 * Turns what a user types for a scan into request codes and holds the result against what the
 * scanner reported. Lookup and the naming functions walk constant tables in which row order
 * matters, as the first row of a code is the one shown. PaperTenths supplies the paper sizes, in
 * tenths of a millimetre, to SettleArea, CapabilitiesOf and ExpectedBitmapBytes. nImgSize has to
 * be set before SettleArea, which reads it to write rctScanArea; CheckSettings then reads that
 * rectangle.
 */
#include "caller/settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace dvdcaller {

namespace {

// Each table lists the codes of one ScanSettings field with the names a
// scanner user knows; other spellings of a code follow its first row.
const Choice kPaper[] = {
    {"auto", kPaperAuto, "detect the size", "Auto"},
    {"letter", 1, "8.5 x 11 in", "Letter"},
    {"legal", 2, "8.5 x 14 in", "Legal"},
    {"statement", 3, "5.5 x 8.5 in", "Statement"},
    {"a4", kPaperA4, "210 x 297 mm", "A4"},
    {"a5", 5, "148 x 210 mm", "A5"},
    {"a6", 6, "105 x 148 mm", "A6"},
    {"b5", 7, "182 x 257 mm", "B5 (JIS)"},
    {"b6", 8, "128 x 182 mm", "B6 (JIS)"},
    {"folio", 9, "8.5 x 13 in", "Folio"},
    {"oficio2", 10, "Oficio II", "Oficio II"},
    {"oficioii", 10, nullptr},
    {"executive", 11, "7.25 x 10.5 in", "Executive"},
    {"envelope-10", 12, "envelope #10", "Envelope #10"},
    {"envelope-9", 13, "envelope #9", "Envelope #9"},
    {"envelope-monarch", 14, "envelope Monarch", "Envelope Monarch"},
    {"envelope-6", 15, "envelope #6", "Envelope #6"},
    {"envelope-c5", 16, "envelope C5", "Envelope C5"},
    {"envelope-dl", 17, "envelope DL", "Envelope DL"},
    {"hagaki", 18, "postcard", "Hagaki"},
    {"oufuku-hagaki", 19, "return postcard", "Oufuku Hagaki"},
    {"youkei2", 20, "envelope Youkei 2", "Youkei 2"},
    {"youkei4", 21, "envelope Youkei 4", "Youkei 4"},
    {"custom", kPaperCustom, "the scanner's custom size", "Custom"},
    {"16k", 23, "16K", "16K"},
    {"iso-b5", 24, "ISO B5, 176 x 250 mm", "ISO B5"},
};

// Width and height in tenths of a millimetre; the automatic and the custom
// size are the scanner's.
struct PaperSize {
  int32_t code;
  int width10, height10;
};
// Inch papers are converted at 25.4 mm and rounded to a tenth: letter is 8.5 x 25.4 = 215.9 mm, so
// 2159. A paper code added to kPaper needs a row here too, or PaperTenths returns false for it.
const PaperSize kPaperSizes[] = {
    {1, 2159, 2794},  {2, 2159, 3556},  {3, 1397, 2159},  {4, 2100, 2970},  {5, 1480, 2100},
    {6, 1050, 1480},  {7, 1820, 2570},  {8, 1280, 1820},  {9, 2159, 3302},  {10, 2159, 3429},
    {11, 1842, 2667}, {12, 1048, 2413}, {13, 984, 2254},  {14, 984, 1905},  {15, 921, 1651},
    {16, 1620, 2290}, {17, 1100, 2200}, {18, 1000, 1480}, {19, 2000, 1480}, {20, 1140, 1620},
    {21, 1050, 2350}, {23, 1950, 2700}, {24, 1760, 2500},
};

// The rows without help have to stand directly after the row they belong to, because AliasesOf
// stops at the next row that has help.
const Choice kColour[] = {
    {"color", kModeColor, "24-bit colour", "Color"},
    {"colour", kModeColor, nullptr},
    {"gray", kModeGray, "8-bit grey", "Gray"},
    {"grey", kModeGray, nullptr},
    {"grayscale", kModeGray, nullptr},
    {"mono", kModeMono, "black and white", "Lineart"},
    {"bw", kModeMono, nullptr},
    {"lineart", kModeMono, nullptr},
};

// The code is the resolution itself, which CapabilitiesOf compares with the scanner's limits.
// These rows have no help although none is another spelling, so code that walks a table has to
// compare codes before it treats such a row as an alias.
const Choice kResolution[] = {
    {"90", 90, nullptr},   {"200", 200, nullptr}, {"300", 300, nullptr},
    {"400", 400, nullptr}, {"600", 600, nullptr},
};

const Choice kImageType[] = {
    {"text", 1, "text", "Text"},
    {"photo", 2, "photographs", "Photo"},
    {"text+photo", 3, "text and photographs", "Text and photo"},
    {"mixed", 3, nullptr},
    {"ocr", 4, "text for character recognition", "OCR"},
};

const Choice kSource[] = {
    {"auto", kSourceAuto, "feeder when it holds paper, else the flatbed", "Auto"},
    {"adf", kSourceFeeder, "automatic document feeder", "ADF"},
    {"feeder", kSourceFeeder, nullptr},
    {"flatbed", kSourceFlatbed, "the glass, one page", "Flatbed"},
    {"glass", kSourceFlatbed, nullptr},
};

const Choice kScanMode[] = {
    {"continuous", 1, "feed the pages one after another", "Continuous"},
    {"step", 2, "stop after each page", "Step"},
};

const Choice kDuplexEdge[] = {
    {"long", 0, "bound on the long edge (pages turn left-right)", "Long edge"},
    {"long-edge", 0, nullptr},
    {"left-right", 0, nullptr},
    {"short", 1, "bound on the short edge (pages turn at the top)", "Short edge"},
    {"short-edge", 1, nullptr},
    {"top", 1, nullptr},
};

// There is no "medium": its code goes out as the word of no compression
// (kCompressionMedium), and the scanner would send uncompressed data.
const Choice kCompression[] = {
    {"none", kCompressionNone, "no compression (bitmap files)", "None"},
    {"low2", 1, "lowest rate (L2)", "Lowest"},
    {"l2", 1, nullptr},
    {"low1", 2, "low rate (L1)", "Low"},
    {"l1", 2, nullptr},
    {"high1", 4, "high rate (H1)", "High"},
    {"h1", 4, nullptr},
    {"high2", 5, "highest rate (H2)", "Highest"},
    {"h2", 5, nullptr},
};

// What an area is held against: "paper a4 (210 x 297 mm)".
std::string PaperLabel(int32_t code, int w10, int h10, const AreaWords& w) {
  const std::string size = Tenths(w10) + " x " + Tenths(h10) + " mm";
  if (code == kPaperAuto) return "the scanner's scan area (" + size + ", " + w.paper + " auto)";
  if (code == kPaperCustom)
    return "the scanner's custom size (" + size + ", " + w.paper + " custom)";
  return std::string("paper ") + NameOf(PaperTable(), code) + " (" + size + ")";
}

int Fail(std::string* error, const std::string& text) {
  *error = text;
  return -1;
}

}  // namespace

std::string Tenths(int tenths) {
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// Table points at the constant rows and does not copy them. The accessors below work the same way.
const Table& PaperTable() {
  static const Table t = MakeTable("paper size", kPaper);
  return t;
}
const Table& ColourTable() {
  static const Table t = MakeTable("colour mode", kColour);
  return t;
}
const Table& ResolutionTable() {
  static const Table t = MakeTable("resolution (dpi)", kResolution);
  return t;
}
const Table& ImageTypeTable() {
  static const Table t = MakeTable("image type", kImageType);
  return t;
}
const Table& SourceTable() {
  static const Table t = MakeTable("document source", kSource);
  return t;
}
const Table& ScanModeTable() {
  static const Table t = MakeTable("scan mode", kScanMode);
  return t;
}
const Table& DuplexEdgeTable() {
  static const Table t = MakeTable("duplex edge", kDuplexEdge);
  return t;
}
const Table& CompressionTable() {
  static const Table t = MakeTable("compression", kCompression);
  return t;
}

std::string Normalise(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == '_' || c == ' ' || c == '#') continue;
    // The cast is needed because tolower is undefined for a negative char, which bytes above 127
    // are where char is signed.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Both sides go through Normalise, so "Envelope #10" and the table's "envelope-10" meet as
// "envelope10". Titles are not compared: "B5 (JIS)" becomes "b5(jis)" and finds nothing. *code is
// left alone when the result is false.
bool Lookup(const Table& table, const std::string& text, int32_t* code) {
  const std::string key = Normalise(text);
  if (key.empty()) return false;
  for (size_t i = 0; i < table.count; ++i) {
    if (Normalise(table.rows[i].name) == key) {
      *code = table.rows[i].code;
      return true;
    }
  }
  return false;
}

const char* NameOf(const Table& table, int32_t code) {
  for (size_t i = 0; i < table.count; ++i)
    if (table.rows[i].code == code) return table.rows[i].name;
  return "?";
}

const char* TitleOf(const Table& table, int32_t code) {
  for (size_t i = 0; i < table.count; ++i)
    if (table.rows[i].code == code)
      return table.rows[i].title != nullptr ? table.rows[i].title : table.rows[i].name;
  return "?";
}

// Expects the index of a row with help. In the colour table, row 2 (gray) collects grey and
// grayscale and stops at mono. The code comparison matters for the resolutions, whose rows have no
// help but differ in code: there the list stays empty.
std::vector<std::string> AliasesOf(const Table& table, size_t i) {
  std::vector<std::string> out;
  for (size_t j = i + 1; j < table.count && table.rows[j].help == nullptr; ++j)
    if (table.rows[j].code == table.rows[i].code) out.push_back(table.rows[j].name);
  return out;
}

std::string ListNames(const Table& table) {
  std::vector<std::string> names;
  for (size_t i = 0; i < table.count; ++i) {
    if (table.rows[i].help == nullptr && i > 0) {
      // A row without help is left out only when an earlier row has the same code. The sources
      // give "auto, adf or flatbed", while the resolutions all stay: "90, 200, 300, 400 or 600".
      bool seen = false;
      for (size_t j = 0; j < i; ++j) seen = seen || table.rows[j].code == table.rows[i].code;
      if (seen) continue;
    }
    names.push_back(table.rows[i].name);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " or " : ", ";
    out += names[i];
  }
  return out;
}

bool PaperTenths(int32_t code, const MachineInfo* m, int* width10, int* height10) {
  if (code == kPaperAuto || code == kPaperCustom) {
    if (m == nullptr) return false;
    // ScanArea holds left, top, right and bottom, so its size is a difference; CustomSize holds
    // width and height. Both are whole millimetres.
    const int w = code == kPaperAuto ? m->ScanArea[2] - m->ScanArea[0] : m->CustomSize[0];
    const int h = code == kPaperAuto ? m->ScanArea[3] - m->ScanArea[1] : m->CustomSize[1];
    // An empty or reversed area counts as no size. The upper bound keeps the multiplication by ten
    // far within int: at most 1,000,000.
    if (w <= 0 || h <= 0 || w > 100000 || h > 100000) return false;
    *width10 = w * 10;
    *height10 = h * 10;
    return true;
  }
  for (const PaperSize& p : kPaperSizes) {
    if (p.code != code) continue;
    *width10 = p.width10;
    *height10 = p.height10;
    return true;
  }
  return false;
}

Capabilities CapabilitiesOf(const MachineInfo& m) {
  Capabilities c;
  c.duplex = m.Dp != 0;
  c.jpegLimit = m.JpegRes;
  c.rgbLimit = m.RgbRes;
  // A resolution of 0 is one the scanner did not report in a form known
  // here: no limit then.
  for (const Choice& r : kResolution) {
    if (c.jpegLimit <= 0 || r.code <= c.jpegLimit) c.jpegResolutions.push_back(r.code);
    if (c.rgbLimit <= 0 || r.code <= c.rgbLimit) c.rgbResolutions.push_back(r.code);
  }
  c.sources = {kSourceAuto, kSourceFeeder, kSourceFlatbed};
  c.areaKnown =
      m.ScanArea[0] != 0 || m.ScanArea[1] != 0 || m.ScanArea[2] != 0 || m.ScanArea[3] != 0;
  c.area = DvdRect{m.ScanArea[0], m.ScanArea[1], m.ScanArea[2], m.ScanArea[3]};
  c.custom = m.CustomSize[0] > 0 && m.CustomSize[1] > 0;
  c.customWidth = c.custom ? m.CustomSize[0] : 0;
  c.customHeight = c.custom ? m.CustomSize[1] : 0;
  c.extMem = m.ExtMem;
  // A paper fits when its whole millimetres lie within the scan area.
  const int areaW = m.ScanArea[2] - m.ScanArea[0], areaH = m.ScanArea[3] - m.ScanArea[1];
  for (size_t i = 0; i < PaperTable().count; ++i) {
    const Choice& p = PaperTable().rows[i];
    if (p.help == nullptr) continue;
    int w10 = 0, h10 = 0;
    if (!PaperTenths(p.code, &m, &w10, &h10)) continue;
    // Rounding up matches SettleArea: letter is 2159 tenths, (2159 + 9) / 10 = 216 mm, so it needs
    // a scan area at least 216 mm wide.
    if (c.areaKnown && ((w10 + 9) / 10 > areaW || (h10 + 9) / 10 > areaH)) continue;
    c.papers.push_back(p.code);
  }
  return c;
}

int32_t ResolutionLimit(const Capabilities& caps, const ScanSettings& s) {
  return s.nFileFormat == kFileJpeg  ? caps.jpegLimit
         : s.nFileFormat == kFileRgb ? caps.rgbLimit
                                     : 0;
}

std::string Corners(const DvdRect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

// For A4 with left 10 and nothing else given, the limits are 210 and 297 mm, width becomes 200 and
// the rectangle 10,0,210,297. The settings are written only once the checks have passed, so a
// refusal leaves them as they were.
int SettleArea(const Millimetres& g, const MachineInfo* m, ScanSettings* s, const AreaWords& w,
               std::string* error) {
  if (!g.Given()) return 0;
  int w10 = 0, h10 = 0;
  // The automatic and the custom size are known once the scanner has told.
  if (!PaperTenths(s->nImgSize, m, &w10, &h10)) {
    // No machine information yet, so nothing is checked or written; a later call that has it
    // settles the area.
    if (m == nullptr) return 0;
    return Fail(error, w.all + " with " + w.paper + " " + NameOf(PaperTable(), s->nImgSize) +
                           ": the scanner reported no size to hold them against" + w.info +
                           "; choose a " + w.paper);
  }
  // The area is in whole millimetres: a paper's part millimetre counts as one.
  const int limitW = (w10 + 9) / 10, limitH = (h10 + 9) / 10;
  const std::string paper = PaperLabel(s->nImgSize, w10, h10, w);
  const int left = g.left >= 0 ? g.left : 0;
  const int top = g.top >= 0 ? g.top : 0;
  // An edge equal to the limit would leave no room, so the highest left offered for A4 is 209.
  if (left >= limitW)
    return Fail(error, w.left + " " + std::to_string(left) + ": " + paper + " is " +
                           std::to_string(limitW) + " mm wide; choose " + w.left + " " +
                           std::to_string(limitW - 1) + " or less");
  if (top >= limitH)
    return Fail(error, w.top + " " + std::to_string(top) + ": " + paper + " is " +
                           std::to_string(limitH) + " mm long; choose " + w.top + " " +
                           std::to_string(limitH - 1) + " or less");
  const int width = g.width >= 0 ? g.width : limitW - left;
  const int height = g.height >= 0 ? g.height : limitH - top;
  if (left + width > limitW)
    return Fail(error, w.width + " " + std::to_string(width) + ": from " + w.left + " " +
                           std::to_string(left) + " the area would end at " +
                           std::to_string(left + width) + " mm, beyond the width of " + paper +
                           "; choose " + w.width + " " + std::to_string(limitW - left) +
                           " or less");
  if (top + height > limitH)
    return Fail(error, w.height + " " + std::to_string(height) + ": from " + w.top + " " +
                           std::to_string(top) + " the area would end at " +
                           std::to_string(top + height) + " mm, beyond the length of " + paper +
                           "; choose " + w.height + " " + std::to_string(limitH - top) +
                           " or less");
  s->rctScanArea = DvdRect{left, top, left + width, top + height};
  return 0;
}

// Stops at the first refusal, in the order resolution, duplex, area, so *why describes one problem
// at a time. A limit of 0 refuses nothing.
bool CheckSettings(const ScanSettings& s, int32_t dpi, const Capabilities& caps, Refusal* why) {
  *why = Refusal();
  if (s.nFileFormat == kFileJpeg && caps.jpegLimit > 0 && dpi > caps.jpegLimit) {
    why->kind = Refusal::kResolution;
    why->limit = caps.jpegLimit;
    why->jpeg = true;
    why->text = "the scanner takes JPEG data at up to " + std::to_string(caps.jpegLimit) + " dpi";
    return false;
  }
  if (s.nFileFormat == kFileRgb && caps.rgbLimit > 0 && dpi > caps.rgbLimit) {
    why->kind = Refusal::kResolution;
    why->limit = caps.rgbLimit;
    why->text = "the scanner takes RGB data (also behind bitmap files) at up to " +
                std::to_string(caps.rgbLimit) + " dpi";
    return false;
  }
  if (s.nDuplexMode == 1 && !caps.duplex) {
    why->kind = Refusal::kDuplex;
    why->text = "the scanner reports that it does not scan both sides";
    return false;
  }
  const DvdRect& a = s.rctScanArea;
  // Four zeros stand for no chosen area, which is not held against the scan area.
  const bool whole = a.left == 0 && a.top == 0 && a.right == 0 && a.bottom == 0;
  if (!whole && caps.areaKnown &&
      (a.left < caps.area.left || a.top < caps.area.top || a.right > caps.area.right ||
       a.bottom > caps.area.bottom)) {
    why->kind = Refusal::kArea;
    why->text = "the scanner's scan area is " + Corners(caps.area);
    return false;
  }
  return true;
}

// Works in tenths of a millimetre: the scanned part of the paper, scaled by output over input
// paper, then turned into pixels at 254 tenths per inch.
int64_t ExpectedBitmapBytes(const ScanSettings& s, int32_t dpi, const MachineInfo& m) {
  if (std::strcmp(PageExtension(s), "bmp") != 0) return -1;
  int pw = 0, ph = 0, ow = 0, oh = 0;
  if (!PaperTenths(s.nImgSize, &m, &pw, &ph)) return -1;
  // Without a usable output paper the page keeps its size, which makes the scaling below ow / pw =
  // 1.
  if (s.nResizeImg == kPaperAuto || !PaperTenths(s.nResizeImg, &m, &ow, &oh)) {
    ow = pw;
    oh = ph;
  }
  int64_t left = 0, top = 0, right = pw, bottom = ph;
  const DvdRect& a = s.rctScanArea;
  if (a.left != 0 || a.top != 0 || a.right != 0 || a.bottom != 0) {
    // Widened to 64 bits before the multiplication, then held within the paper. Letter with a
    // right edge of 216 mm gives 2160, cut to 2159, which undoes SettleArea's rounding up.
    auto within = [](int32_t mm, int64_t limit) {
      return std::min<int64_t>(std::max<int64_t>(0, int64_t{mm} * 10), limit);
    };
    left = within(a.left, pw);
    top = within(a.top, ph);
    right = within(a.right, pw);
    bottom = within(a.bottom, ph);
    if (right <= left || bottom <= top) return -1;
  }
  // The multiplications come before the division by 254 to keep the precision: A4 at 300 dpi is
  // 2100 * 300 / 254 = 2480 pixels wide and 2970 * 300 / 254 = 3507 high. A sliver still counts as
  // one pixel.
  const int64_t w = std::max<int64_t>(1, (right - left) * ow / pw * dpi / 254);
  const int64_t h = std::max<int64_t>(1, (bottom - top) * oh / ph * dpi / 254);
  // Bitmap rows are padded to four bytes, and 54 bytes of headers come first: 3 * 2480 = 7440
  // needs no padding, so the A4 page takes 7440 * 3507 + 54 = 26092134 bytes.
  if (s.nClrMode == kModeColor) return (3 * w + 3) / 4 * 4 * h + 54;
  // Only grey is left here. Its 256 palette entries of four bytes add 1024 to the 54: 2480 * 3507
  // + 1078 = 8698438.
  return ((w + 3) & ~int64_t{3}) * h + 1078;
}

// Uncompressed colour or grey gives "bmp" whatever nFileFormat says. ExpectedBitmapBytes relies on
// this very text.
const char* PageExtension(const ScanSettings& s) {
  // The library writes bitmap files for uncompressed colour and grey pages
  // and the scanner's own data for everything else.
  if (s.nJpegCompRate == kCompressionNone && (s.nClrMode == kModeColor || s.nClrMode == kModeGray))
    return "bmp";
  switch (s.nFileFormat) {
    case kFileJpeg:
      return "jpg";
    case kFileTiff:
      return "tif";
    case kFileRgb:
      return "rgb";
    default:
      return "raw";
  }
}

}  // namespace dvdcaller
