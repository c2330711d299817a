// The scan request as the simulated scanner reads it: the checker, and an
// encoder of its own that tests compare the library's message with.
#include <algorithm>
#include <cstdio>
#include <string>

#include "simulator/internal.h"

namespace dvd {
namespace sim {

namespace {

// Paper names by code, and their sizes in tenths of a millimetre.
struct Paper {
  const char* name;
  uint32_t width10, height10;
};
// A row's position is its code: EncodeScanRequest indexes this table directly, so reordering or
// inserting rows changes what every later code means. Code 4, for example, gives A4. The zero size
// of CUSTOM is a placeholder that PaperTenths replaces.
const Paper kPapers[] = {
    {"AUTO", 2100, 2970},
    {"LETTER", 2159, 2794},
    {"LEGAL", 2159, 3556},
    {"STATEMENT", 1397, 2159},
    {"A4", 2100, 2970},
    {"A5", 1480, 2100},
    {"A6", 1050, 1480},
    {"B5", 1820, 2570},
    {"B6", 1280, 1820},
    {"FOLIO", 2159, 3302},
    {"OFICIOII", 2159, 3429},
    {"EXECUTIVE", 1842, 2667},
    {"ENVELOPE#10", 1048, 2413},
    {"ENVELOPE#9", 984, 2254},
    {"ENVELOPEMONARCH", 984, 1905},
    {"ENVELOPE#6", 921, 1651},
    {"ENVELOPEC5", 1620, 2290},
    {"ENVELOPEDL", 1100, 2200},
    {"HAGAKI", 1000, 1480},
    {"OUFUKUHAGAKI", 2000, 1480},
    {"YOUKEI2", 1140, 1620},
    {"YOUKEI4", 1050, 2350},
    {"CUSTOM", 0, 0},
    {"16K", 1950, 2700},
    {"ISOB5", 1760, 2500},
};
constexpr int kPaperCount = sizeof(kPapers) / sizeof(kPapers[0]);

struct Named {
  int value;
  const char* name;
};
// The values double as dots per inch: ParseScanRequest copies the matching row's value into dpi.
const Named kResolutions[] = {
    {90, "90X90"}, {200, "200X200"}, {300, "300X300"}, {400, "400X400"}, {600, "600X600"}};
const Named kColours[] = {{1, "MONO"}, {2, "GRAY"}, {3, "COLOR"}};
const Named kImageTypes[] = {{1, "TEXT"}, {2, "PHOTO"}, {3, "TEXT+PHOTO"}, {4, "OCR"}};
const Named kDensities[] = {{-3, "-3"}, {-2, "-2"}, {-1, "-1"}, {0, "0"},
                            {1, "1"},   {2, "2"},   {3, "3"}};
const Named kOnOff[] = {{0, "OFF"}, {1, "ON"}};
// Each row must stay at the index equal to its value, because EncodeScanRequest subscripts this
// table instead of searching it.
const Named kFormats[] = {{0, "TIFF"}, {1, "JPEG"}, {2, "RGB"}};
// Values 0 and 3 share the name M, so a name does not lead back to one value. The code here only
// goes from value to name or asks whether a name exists.
const Named kCompressions[] = {{0, "M"}, {1, "L2"}, {2, "L1"}, {3, "M"}, {4, "H1"}, {5, "H2"}};
const Named kSources[] = {{1, "AUTO"}, {2, "DP"}, {3, "TABLE"}};
const Named kScanModes[] = {{1, "CNT"}, {2, "STEP"}};
const Named kDuplex[] = {{0, "SIMPLEX"}, {1, "DUPLEX"}};
const Named kEdges[] = {{0, "LEFTRIGHT"}, {1, "TOP"}};

template <size_t N>
const char* NameOf(const Named (&table)[N], int value) {
  for (const Named& row : table)
    if (row.value == value) return row.name;
  // A null result means the value is outside the table; callers must handle it before using it as
  // a string.
  return nullptr;
}
template <size_t N>
bool HasName(const Named (&table)[N], const std::string& name) {
  for (const Named& row : table)
    if (name == row.name) return true;
  return false;
}
bool IsPaper(const std::string& name) {
  for (const Paper& p : kPapers)
    if (name == p.name) return true;
  return false;
}

// A number exactly as "%d" prints it: no blanks, no plus, no leading zero,
// no "-0", within 32 bits.
bool ParseDecimal(const std::string& text, int32_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Catches both the empty text and a lone minus sign.
  if (i >= text.size()) return false;
  // A leading zero passes only as the whole text "0"; "07", "-0" and "-05" are refused.
  if (text[i] == '0' && (text.size() > i + 1 || negative)) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Tested after each digit, so v never grows near the 64-bit limit however long the text is.
    // 2147483648 itself gets through because it is valid with a minus sign; the check after the
    // sign is applied refuses it without one.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

namespace {

// The paper's size in tenths of a millimetre (AUTO: A4; CUSTOM: `custom` in
// millimetres, A4 without one). False for an unknown name.
bool PaperTenths(const std::string& paper, const int32_t custom[2], uint64_t* w10, uint64_t* h10) {
  for (const Paper& p : kPapers) {
    if (paper != p.name) continue;
    *w10 = p.width10;
    *h10 = p.height10;
    // Each side falls back on its own: custom {100, 0} gives 1000 x 2970. The result is therefore
    // never zero, which RequestedPageSize relies on when it divides by the paper's sides.
    if (paper == "CUSTOM") {
      *w10 = custom && custom[0] > 0 ? static_cast<uint64_t>(custom[0]) * 10 : 2100;
      *h10 = custom && custom[1] > 0 ? static_cast<uint64_t>(custom[1]) * 10 : 2970;
    }
    return true;
  }
  return false;
}

// Tenths of a millimetre at dpi, in pixels: the size record holds 16-bit
// numbers.
uint32_t Pixels(uint64_t tenths, uint32_t dpi) {
  // An inch is 254 tenths of a millimetre, and the division rounds down: A4's 2100 x 2970 at 300
  // dpi becomes 2480 x 3507.
  const uint64_t n = tenths * dpi / 254;
  return static_cast<uint32_t>(n < 1 ? 1 : n > 65535 ? 65535 : n);
}

}  // namespace

bool PaperPixels(const std::string& paper, uint32_t dpi, const int32_t custom[2], uint32_t* width,
                 uint32_t* height) {
  uint64_t w10 = 0, h10 = 0;
  if (!PaperTenths(paper, custom, &w10, &h10)) return false;
  *width = Pixels(w10, dpi);
  *height = Pixels(h10, dpi);
  return true;
}

bool RequestedPageSize(const ScanRequest& request, const int32_t custom[2], uint32_t* width,
                       uint32_t* height) {
  uint64_t rw = 0, rh = 0, sw = 0, sh = 0;
  if (!request.valid || !PaperTenths(request.R, custom, &rw, &rh)) return false;
  // AUTO as output paper means the same size as R, so it must not reach the table, where AUTO has
  // A4's size. With R=A5 and S=AUTO nothing is scaled.
  if (request.S == "AUTO") {
    sw = rw;
    sh = rh;
  } else if (!PaperTenths(request.S, custom, &sw, &sh)) {
    return false;
  }
  // The region scanned, in tenths of a millimetre from the paper's top left
  // corner: the area (millimetres) within the paper, or the whole paper.
  uint64_t left = 0, top = 0, right = rw, bottom = rh;
  if (request.E == "ON") {
    // Widened to 64 bits before multiplying so that no 32-bit millimetre value overflows, then
    // clamped to the paper: on A4's width, -5 becomes 0 and 300 becomes 2100.
    auto within = [](int32_t mm, uint64_t limit) {
      const int64_t tenths = static_cast<int64_t>(mm) * 10;
      return tenths < 0 ? uint64_t(0) : std::min<uint64_t>(static_cast<uint64_t>(tenths), limit);
    };
    left = within(request.A[0], rw);
    top = within(request.A[1], rh);
    right = within(request.A[2], rw);
    bottom = within(request.A[3], rh);
    // Besides reversed edges, this catches an area wholly off the paper: 220 to 250 mm across A4
    // clamps to 2100 on both sides. It also keeps the unsigned subtractions below from wrapping.
    if (right <= left || bottom <= top) return false;
  }
  // Made to the output paper: each side scaled by output paper / paper.
  *width = Pixels((right - left) * sw / rw, request.dpi);
  *height = Pixels((bottom - top) * sh / rh, request.dpi);
  // Worked width: 100 mm of A4 made to A5 at 300 dpi is 1000 * 1480 / 2100 = 704 tenths, then 831
  // pixels. Multiplying first keeps the precision that an early division would lose.
  return true;
}

ScanRequest ParseScanRequest(const uint8_t* data, size_t size) {
  ScanRequest r;
  r.bytes.assign(data, data + size);
  // The first failure ends the parse. A refused result still carries the raw bytes and whatever
  // was filled in before, so callers must test valid before relying on the other fields.
  auto refuse = [&r](const std::string& why) {
    r.valid = false;
    r.error = why;
    return r;
  };
  // Must come first: the checks below read bytes 0 to 6, and size - 4 would wrap for a shorter
  // message.
  if (size < 7) return refuse("shorter than the header");
  if (BigEndian32(data) != size - 4) return refuse("length field does not count the rest");
  if (data[4] != 0x81 || data[5] != 0x00) return refuse("not class 0x81 code 0x00");
  if (data[6] != 0x0A) return refuse("no line feed after the code");
  if (data[size - 1] != 0x0A) return refuse("last line not ended by a line feed");

  r.lines = Lines(data + 7, size - 7);
  // The position of a key ties together the line, its entry in values and the field assigned from
  // it below; all three must keep the same order.
  static const char kKeys[] = "RSXMQDUKJFPBNEA";
  if (r.lines.size() != 15)
    return refuse("expected 15 lines, got " + std::to_string(r.lines.size()));
  std::string values[15];
  for (int i = 0; i < 15; ++i) {
    const std::string& line = r.lines[i];
    if (line.size() < 2 || line[0] != kKeys[i] || line[1] != '=')
      return refuse(std::string("line ") + std::to_string(i + 1) + " is not " + kKeys[i] + "=");
    values[i] = line.substr(2);
    // The cast matters where char is signed, since bytes from 0x80 up would otherwise be negative.
    // An empty value passes here and fails in its own check further down.
    for (char c : values[i])
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        return refuse(std::string("line ") + kKeys[i] + " holds a control byte");
  }
  r.R = values[0];
  r.S = values[1];
  r.X = values[2];
  r.M = values[3];
  r.Q = values[4];
  r.D = values[5];
  r.U = values[6];
  r.K = values[7];
  r.J = values[8];
  r.F = values[9];
  r.P = values[10];
  r.B = values[11];
  r.N = values[12];
  r.E = values[13];
  if (!IsPaper(r.R)) return refuse("R: unknown paper " + r.R);
  if (!IsPaper(r.S)) return refuse("S: unknown paper " + r.S);
  if (!HasName(kResolutions, r.X)) return refuse("X: unknown resolution " + r.X);
  if (!HasName(kColours, r.M)) return refuse("M: unknown colour " + r.M);
  if (!HasName(kImageTypes, r.Q)) return refuse("Q: unknown image type " + r.Q);
  if (!HasName(kDensities, r.D)) return refuse("D: unknown density " + r.D);
  if (!HasName(kOnOff, r.U)) return refuse("U: not ON or OFF: " + r.U);
  if (!HasName(kFormats, r.K)) return refuse("K: unknown file format " + r.K);
  if (!HasName(kCompressions, r.J)) return refuse("J: unknown compression " + r.J);
  if (!HasName(kSources, r.F)) return refuse("F: unknown document source " + r.F);
  if (!HasName(kScanModes, r.P)) return refuse("P: unknown scan mode " + r.P);
  if (!HasName(kDuplex, r.B)) return refuse("B: unknown duplex " + r.B);
  if (!HasName(kEdges, r.N)) return refuse("N: unknown duplex edge " + r.N);
  if (r.E != "ON" && r.E != "OFF") return refuse("E: not ON or OFF: " + r.E);

  const std::string& a = values[14];
  size_t from = 0;
  // The fourth number takes all the remaining text, so "1,2,3,4,5" leaves "4,5", which
  // ParseDecimal refuses at the comma.
  for (int i = 0; i < 4; ++i) {
    size_t comma = i < 3 ? a.find(',', from) : a.size();
    if (comma == std::string::npos) return refuse("A: fewer than four numbers");
    if (!ParseDecimal(a.substr(from, comma - from), &r.A[i]))
      return refuse("A: not a number: " + a.substr(from, comma - from));
    from = comma + 1;
  }
  const bool any = r.A[0] != 0 || r.A[1] != 0 || r.A[2] != 0 || r.A[3] != 0;
  if ((r.E == "ON") != any) return refuse("E=" + r.E + " does not match A=" + a);

  for (const Named& row : kResolutions)
    if (r.X == row.name) r.dpi = static_cast<uint32_t>(row.value);
  r.valid = true;
  return r;
}

std::vector<uint8_t> EncodeScanRequest(const ScanSettings& s) {
  std::string text = "\n";
  // A null name is written as "?", which no table contains, so ParseScanRequest refuses a message
  // built from such a setting. The calls below must follow the parser's key order.
  auto line = [&text](char key, const char* name) {
    text += key;
    text += '=';
    text += name ? name : "?";
    text += '\n';
  };
  auto paper = [](int32_t code) {
    return code >= 0 && code < kPaperCount ? kPapers[code].name : nullptr;
  };
  line('R', paper(s.nImgSize));
  line('S', paper(s.nResizeImg));
  line('X', NameOf(kResolutions, s.nRez));
  line('M', NameOf(kColours, s.nClrMode));
  line('Q', NameOf(kImageTypes, s.nImgType));
  line('D', NameOf(kDensities, s.nBright));
  line('U', NameOf(kOnOff, s.nAutoBright));
  line('K', s.nFileFormat >= 0 && s.nFileFormat <= 2 ? kFormats[s.nFileFormat].name : nullptr);
  // Unlike the other settings, a compression outside the table becomes M instead of "?".
  const char* compression = NameOf(kCompressions, s.nJpegCompRate);
  line('J', compression ? compression : "M");
  line('F', NameOf(kSources, s.nImgPos));
  line('P', NameOf(kScanModes, s.nScanModed));
  line('B', NameOf(kDuplex, s.nDuplexMode));
  line('N', NameOf(kEdges, s.nDuplexEdge));
  const DvdRect& a = s.rctScanArea;
  // The OR is nonzero exactly when at least one edge is, negative ones included, which matches the
  // parser's rule linking E to A.
  line('E', (a.left | a.top | a.right | a.bottom) != 0 ? "ON" : "OFF");
  // Four 32-bit numbers of at most 11 characters, three commas and the terminator need 48 bytes,
  // so the text is never cut.
  char area[64];
  std::snprintf(area, sizeof area, "%d,%d,%d,%d", a.left, a.top, a.right, a.bottom);
  line('A', area);

  return Message(0x81, 0x00, text);
}

}  // namespace sim
}  // namespace dvd
