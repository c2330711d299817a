// The readable simulated page: a sheet of paper drawn in its own
// millimetres at the scan's resolution, of which a page shows the part the
// scan area covers.
//
// Layout on the paper (millimetres from its top left corner):
//   rulers      baselines 0.3 mm thick at 12 mm from the top and from the
//               left edge, a tick 0.2 mm wide at every millimetre, starting
//               at the pixel that holds the mark: 1.5 mm long, 3 mm at every 5 mm,
//               reaching the paper's edge at every 10 mm (ticks of the top
//               ruler stand on its baseline, the left ruler's reach left)
//   arrow       apex at (30, 20), head down to 34 mm, 16 mm wide; shaft
//               27..33 mm wide down to 58 mm
//   label       "sheet N front" / "sheet N back", 28 pt, from x 45 mm,
//               baseline at 32 mm
//   code        17 boxes of 3 x 3 mm at x 45 + 4i mm, y 38..41 mm: boxes 0
//               to 15 the sheet number's bits, highest first, filled for 1;
//               box 16 filled on a back
//   words       kSheetWords, 14 pt, from x 45 mm, baseline at 52 mm
// Rotated sides turn all of it about the paper's centre; blank sides show
// only the background; noise adds up to kNoise levels to every pixel and a
// rare darker speck.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "simulator/internal.h"

namespace dvd {
namespace sim {

namespace {

const char* const kSheetWords = "The quick brown fox jumps over the lazy dog";

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kBackground = {246, 243, 234};
constexpr Rgb kRulerInk = {25, 25, 25};
constexpr Rgb kArrowInk = {190, 40, 40};
constexpr Rgb kTextInk = {15, 15, 70};
constexpr int kNoise = 6;         // levels either side of the page's own
constexpr int kSpeckDarker = 80;  // a speck: so many levels darker
constexpr uint32_t kSpeckOdds = 20000;

uint8_t GreyOf(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
}

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

bool SideSet::Has(uint32_t side, bool back) const {
  switch (kind) {
    case Kind::kNone:
      return false;
    case Kind::kAll:
      return true;
    case Kind::kFronts:
      return !back;
    case Kind::kBacks:
      return back;
    case Kind::kList:
      return std::binary_search(sides.begin(), sides.end(), side);
  }
  return false;
}

bool ParseSides(const std::string& text, SideSet* out) {
  SideSet s;
  if (text.empty() || text == "none") {
    s.kind = SideSet::Kind::kNone;
  } else if (text == "all") {
    s.kind = SideSet::Kind::kAll;
  } else if (text == "fronts") {
    s.kind = SideSet::Kind::kFronts;
  } else if (text == "backs") {
    s.kind = SideSet::Kind::kBacks;
  } else {
    s.kind = SideSet::Kind::kList;
    size_t at = 0;
    while (at <= text.size()) {
      const size_t comma = std::min(text.find(',', at), text.size());
      const std::string item = text.substr(at, comma - at);
      const size_t dash = item.find('-');
      auto number = [](const std::string& t, uint32_t* v) {
        if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos)
          return false;
        *v = static_cast<uint32_t>(std::stoul(t));
        return *v >= 1;
      };
      uint32_t first = 0, last = 0;
      if (dash == std::string::npos) {
        if (!number(item, &first)) return false;
        last = first;
      } else if (!number(item.substr(0, dash), &first) || !number(item.substr(dash + 1), &last) ||
                 last < first || last - first > 100000) {
        return false;
      }
      for (uint32_t n = first; n <= last; ++n) s.sides.push_back(n);
      at = comma + 1;
    }
    std::sort(s.sides.begin(), s.sides.end());
    s.sides.erase(std::unique(s.sides.begin(), s.sides.end()), s.sides.end());
  }
  *out = std::move(s);
  return true;
}

// The sheet's geometry in pixels of the paper, and its glyphs.
struct PageDrawing::Sheet {
  bool blank = false, noise = false, rotated = false;
  uint32_t side = 1;
  int64_t ox = 0, oy = 0;  // the page's top left corner on the paper
  double cx = 0, cy = 0, cosA = 1, sinA = 0;
  int64_t dpi = 300;
  int64_t base = 0, lineW = 1, tickW = 1, tick1 = 1, tick5 = 1;
  int64_t apexX = 0, apexY = 0, headY = 0, headHalf = 0, shaftL = 0, shaftR = 0, shaftB = 0;
  int64_t codeX = 0, codeY0 = 0, codeY1 = 0, codeStep = 1, codeBox = 1;
  uint32_t codeBits = 0;  // bit 16 - i: box i filled
  int64_t bottom = 0;     // below this only the left ruler has ink
  struct Placed {
    std::shared_ptr<const TextImage> image;
    int64_t x = 0, top = 0;
  };
  Placed label, words;

  // The pixel that holds the point `mm` millimetres from the paper's edge,
  // as the scan area's corner is placed (whole tenths of a millimetre).
  int64_t Mm(double mm) const { return static_cast<int64_t>(std::lround(mm * 10)) * dpi / 254; }

  // The length of the tick at the mark at u (or 0 when no tick covers u).
  int64_t TickAt(int64_t u) const {
    const int64_t m0 = u * 254 / (10 * dpi);
    for (int64_t m = m0 + 1; m >= m0 - 1 && m >= 0; --m) {
      const int64_t start = m * 10 * dpi / 254;
      if (u >= start && u < start + tickW) return m % 10 == 0 ? base : m % 5 == 0 ? tick5 : tick1;
    }
    return 0;
  }

  static uint8_t Cover(const Placed& p, int64_t u, int64_t v) {
    if (!p.image) return 0;
    const int64_t x = u - p.x, y = v - p.top;
    if (x < 0 || y < 0 || x >= p.image->width || y >= p.image->height) return 0;
    return p.image->coverage[static_cast<size_t>(y) * p.image->width + x];
  }

  // The colour of paper point (u, v).
  Rgb At(int64_t u, int64_t v) const {
    if (u < 0 || v < 0) return kBackground;
    // Rulers.
    if (v >= base && v < base + lineW) return kRulerInk;
    if (u >= base && u < base + lineW) return kRulerInk;
    if (v < base) {
      const int64_t len = TickAt(u);
      if (len > 0 && v >= base - len) return kRulerInk;
    }
    if (u < base) {
      const int64_t len = TickAt(v);
      if (len > 0 && u >= base - len) return kRulerInk;
      return kBackground;
    }
    if (v >= bottom) return kBackground;
    // Arrow.
    if (v >= apexY && v < headY) {
      const int64_t half = (v - apexY) * headHalf / std::max<int64_t>(1, headY - apexY);
      if (u >= apexX - half && u <= apexX + half) return kArrowInk;
    }
    if (v >= headY && v < shaftB && u >= shaftL && u < shaftR) return kArrowInk;
    // Code boxes.
    if (v >= codeY0 && v < codeY1 && u >= codeX) {
      const int64_t i = (u - codeX) / codeStep;
      if (i <= 16 && u - codeX - i * codeStep < codeBox && (codeBits >> (16 - i) & 1)) {
        return kRulerInk;
      }
    }
    // Words.
    const uint8_t a = std::max(Cover(label, u, v), Cover(words, u, v));
    if (a == 0) return kBackground;
    auto mix = [a](uint8_t bg, uint8_t ink) {
      return static_cast<uint8_t>((bg * (255 - a) + ink * a + 127) / 255);
    };
    return {mix(kBackground.r, kTextInk.r), mix(kBackground.g, kTextInk.g),
            mix(kBackground.b, kTextInk.b)};
  }

  // When row y is the background but for one span of ruler ink (a blank
  // side, or a row below the arrow and the words; neither turned nor
  // noisy): true, and the span's page columns [*from, *to).
  bool Span(uint32_t width, uint32_t y, uint32_t* from, uint32_t* to) const {
    if (noise || rotated) return false;
    *from = *to = 0;
    if (blank) return true;
    const int64_t py = oy + y;
    if (py < bottom) return false;
    auto column = [this, width](int64_t u) {
      return static_cast<uint32_t>(std::min<int64_t>(width, std::max<int64_t>(0, u - ox)));
    };
    *from = column(base - TickAt(py));
    *to = column(base + lineW);
    return true;
  }

  // Pixel (x, y) of the page, handed to f(x, rgb).
  template <typename F>
  void Row(uint32_t width, uint32_t y, F f) const {
    const int64_t py = oy + y;
    for (uint32_t x = 0; x < width; ++x) {
      const int64_t px = ox + x;
      Rgb c = kBackground;
      if (!blank) {
        if (!rotated) {
          c = At(px, py);
        } else {
          const double dx = static_cast<double>(px) - cx, dy = static_cast<double>(py) - cy;
          const double u = cx + dx * cosA - dy * sinA, v = cy + dx * sinA + dy * cosA;
          c = At(static_cast<int64_t>(std::floor(u + 0.5)),
                 static_cast<int64_t>(std::floor(v + 0.5)));
        }
      }
      if (noise) {
        const uint32_t h = Hash(side, static_cast<uint32_t>(px), static_cast<uint32_t>(py));
        const int d = static_cast<int>(h % (2 * kNoise + 1)) - kNoise -
                      ((h >> 8) % kSpeckOdds == 0 ? kSpeckDarker : 0);
        c = {Clamp(c.r + d), Clamp(c.g + d), Clamp(c.b + d)};
      }
      f(x, c);
    }
  }
};

PageDrawing::PageDrawing(const ScanRequest& request, const PageLook& look, uint32_t pattern,
                         uint32_t width, uint32_t height)
    : pattern_(pattern), width_(width) {
  if (look.style == PageLook::Style::kClassic) return;
  sheet_.reset(new Sheet);
  Sheet& s = *sheet_;
  const bool duplex = request.B == "DUPLEX";
  const uint32_t sheet = duplex ? (pattern + 1) / 2 : pattern;
  const bool back = duplex && pattern % 2 == 0;
  const uint32_t dpi = request.dpi ? request.dpi : 300;
  s.side = pattern;
  s.blank = look.blank.Has(pattern, back);
  s.noise = look.noise.Has(pattern, back);
  s.dpi = dpi;
  if (request.E == "ON") {
    s.ox = static_cast<int64_t>(std::max(0, request.A[0])) * 10 * dpi / 254;
    s.oy = static_cast<int64_t>(std::max(0, request.A[1])) * 10 * dpi / 254;
  }
  uint32_t pw = 0, ph = 0;
  const int32_t noCustom[2] = {0, 0};
  if (PaperPixels(request.R, dpi, noCustom, &pw, &ph) && pw > 1 && ph > 1) {
    s.cx = pw / 2.0;
    s.cy = ph / 2.0;
  } else {
    s.cx = static_cast<double>(s.ox) + width / 2.0;
    s.cy = static_cast<double>(s.oy) + height / 2.0;
  }
  if (look.rotateDegrees != 0 && look.rotate.Has(pattern, back)) {
    s.rotated = true;
    const double a = look.rotateDegrees * 3.14159265358979323846 / 180;
    s.cosA = std::cos(a);
    s.sinA = std::sin(a);
  }
  s.base = s.Mm(12);
  s.lineW = std::max<int64_t>(1, s.Mm(0.3));
  s.tickW = std::max<int64_t>(1, s.Mm(0.2));
  s.tick1 = std::max<int64_t>(1, s.Mm(1.5));
  s.tick5 = std::max<int64_t>(1, s.Mm(3));
  s.apexX = s.Mm(30);
  s.apexY = s.Mm(20);
  s.headY = s.Mm(34);
  s.headHalf = s.Mm(8);
  s.shaftL = s.Mm(27);
  s.shaftR = s.Mm(33);
  s.shaftB = s.Mm(58);
  s.codeX = s.Mm(45);
  s.codeY0 = s.Mm(38);
  s.codeY1 = s.Mm(41);
  s.codeStep = std::max<int64_t>(2, s.Mm(4));
  s.codeBox = std::max<int64_t>(1, s.Mm(3));
  s.codeBits = ((sheet & 0xFFFFu) << 1) | (back ? 1u : 0u);
  s.bottom = s.shaftB;
  if (s.blank) return;
  // The words are rendered only when the page can show some of them: the
  // page's corners on the sheet against the region that holds the words.
  double maxU = -1e18, minV = 1e18, maxV = -1e18;
  for (int corner = 0; corner < 4; ++corner) {
    const double px = static_cast<double>(s.ox) + (corner & 1 ? width : 0);
    const double py = static_cast<double>(s.oy) + (corner & 2 ? height : 0);
    const double dx = px - s.cx, dy = py - s.cy;
    const double u = s.rotated ? s.cx + dx * s.cosA - dy * s.sinA : px;
    const double v = s.rotated ? s.cy + dx * s.sinA + dy * s.cosA : py;
    maxU = std::max(maxU, u);
    minV = std::min(minV, v);
    maxV = std::max(maxV, v);
  }
  if (maxU < s.Mm(40) || maxV < s.Mm(15) || minV > s.Mm(60)) return;
  auto place = [&s, dpi](const std::string& text, double points, double x, double baseline,
                         bool keep) {
    Sheet::Placed p;
    p.image = RenderText(text, points, dpi, keep);
    if (p.image) {
      p.x = s.Mm(x);
      p.top = s.Mm(baseline) - p.image->ascent;
      s.bottom = std::max(s.bottom, p.top + p.image->height);
    }
    return p;
  };
  s.label =
      place("sheet " + std::to_string(sheet) + (back ? " back" : " front"), 28, 45, 32, false);
  s.words = place(kSheetWords, 14, 45, 52, true);
}

PageDrawing::~PageDrawing() = default;

namespace {

void FillColour(uint8_t* out, uint32_t from, uint32_t to, uint8_t a, uint8_t b, uint8_t c) {
  for (uint32_t x = from; x < to; ++x) {
    out[3 * x] = a;
    out[3 * x + 1] = b;
    out[3 * x + 2] = c;
  }
}

}  // namespace

void PageDrawing::RowBgr(uint32_t y, uint8_t* out) const {
  if (!sheet_) return ColourRowBgr(pattern_, width_, y, out);
  uint32_t a = 0, b = 0;
  if (sheet_->Span(width_, y, &a, &b)) {
    FillColour(out, 0, width_, kBackground.b, kBackground.g, kBackground.r);
    return FillColour(out, a, b, kRulerInk.b, kRulerInk.g, kRulerInk.r);
  }
  sheet_->Row(width_, y, [out](uint32_t x, Rgb c) {
    out[3 * x] = c.b;
    out[3 * x + 1] = c.g;
    out[3 * x + 2] = c.r;
  });
}

void PageDrawing::RowRgb(uint32_t y, uint8_t* out) const {
  if (!sheet_) return ColourRowRgb(pattern_, width_, y, out);
  uint32_t a = 0, b = 0;
  if (sheet_->Span(width_, y, &a, &b)) {
    FillColour(out, 0, width_, kBackground.r, kBackground.g, kBackground.b);
    return FillColour(out, a, b, kRulerInk.r, kRulerInk.g, kRulerInk.b);
  }
  sheet_->Row(width_, y, [out](uint32_t x, Rgb c) {
    out[3 * x] = c.r;
    out[3 * x + 1] = c.g;
    out[3 * x + 2] = c.b;
  });
}

void PageDrawing::RowGrey(uint32_t y, uint8_t* out) const {
  if (!sheet_) return GreyRow(pattern_, width_, y, out);
  uint32_t a = 0, b = 0;
  if (sheet_->Span(width_, y, &a, &b)) {
    std::memset(out, GreyOf(kBackground.r, kBackground.g, kBackground.b), width_);
    std::memset(out + a, GreyOf(kRulerInk.r, kRulerInk.g, kRulerInk.b), b - a);
    return;
  }
  sheet_->Row(width_, y, [out](uint32_t x, Rgb c) { out[x] = GreyOf(c.r, c.g, c.b); });
}

void PageDrawing::RowMonoBits(uint32_t y, uint8_t* out) const {
  if (!sheet_) return MonoRowBits(pattern_, width_, y, out);
  std::memset(out, 0, (static_cast<size_t>(width_) + 7) / 8);
  uint32_t a = 0, b = 0;
  if (sheet_->Span(width_, y, &a, &b)) {  // light background, dark ruler
    for (uint32_t x = a; x < b; ++x) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return;
  }
  sheet_->Row(width_, y, [out](uint32_t x, Rgb c) {
    if (GreyOf(c.r, c.g, c.b) < 128) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  });
}

void PageDrawing::RowMonoGrey(uint32_t y, uint8_t* out) const {
  if (!sheet_) return MonoRowGrey(pattern_, width_, y, out);
  uint32_t a = 0, b = 0;
  if (sheet_->Span(width_, y, &a, &b)) {
    std::memset(out, 255, width_);
    std::memset(out + a, 0, b - a);
    return;
  }
  sheet_->Row(width_, y,
              [out](uint32_t x, Rgb c) { out[x] = GreyOf(c.r, c.g, c.b) < 128 ? 0 : 255; });
}

std::vector<uint8_t> PagePixels(const ScanRequest& request, const PageLook& look, uint32_t pattern,
                                uint32_t width, uint32_t height, PixelKind kind) {
  const PageDrawing page(request, look, pattern, width, height);
  const size_t stride = kind == PixelKind::kColourBgr ? static_cast<size_t>(width) * 3
                        : kind == PixelKind::kGrey    ? width
                                                      : (static_cast<size_t>(width) + 7) / 8;
  std::vector<uint8_t> out(stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out.data() + y * stride;
    if (kind == PixelKind::kColourBgr)
      page.RowBgr(y, row);
    else if (kind == PixelKind::kGrey)
      page.RowGrey(y, row);
    else
      page.RowMonoBits(y, row);
  }
  return out;
}

}  // namespace sim
}  // namespace dvd
