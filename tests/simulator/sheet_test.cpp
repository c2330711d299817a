// The readable sheets: which sides the options name, and the page of a
// scan area as the part of the whole sheet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/simulator/wire.h"

namespace dvd {
namespace sim {
namespace {

using test::Bytes;

// A valid request at `dpi`, of the area from (left, top) millimetres (none
// when both are 0), one or both sides.
ScanRequest Request(uint32_t dpi, int left = 0, int top = 0, bool duplex = false) {
  const bool area = left != 0 || top != 0;
  const std::string text =
      "\nR=A4\nS=A4\nX=" + std::to_string(dpi) + "X" + std::to_string(dpi) +
      "\nM=COLOR\nQ=PHOTO\nD=0\nU=OFF\nK=TIFF\nJ=M\nF=AUTO\nP=CNT\nB=" +
      (duplex ? "DUPLEX" : "SIMPLEX") + "\nN=LEFTRIGHT\nE=" + (area ? "ON" : "OFF") +
      "\nA=" + (area ? std::to_string(left) + "," + std::to_string(top) + ",200,280" : "0,0,0,0") +
      "\n";
  const Bytes m = test::ScanMessage(text);
  ScanRequest r = ParseScanRequest(m.data(), m.size());
  EXPECT_TRUE(r.valid) << r.error;
  return r;
}

SideSet Sides(const std::string& text) {
  SideSet s;
  EXPECT_TRUE(ParseSides(text, &s)) << text;
  return s;
}

TEST(Sides, TheListsNameTheirSides) {
  // Sides 1..6 of three duplex sheets: odd fronts, even backs.
  const struct {
    const char* text;
    const char* members;  // '1' for each side 1..6 in the set
  } cases[] = {
      {"", "000000"},       {"none", "000000"},  {"all", "111111"},
      {"fronts", "101010"}, {"backs", "010101"}, {"2", "010000"},
      {"2,5", "010010"},    {"3-5", "001110"},   {"6,1-2,2", "110001"},
  };
  for (const auto& c : cases) {
    const SideSet s = Sides(c.text);
    std::string got;
    for (uint32_t side = 1; side <= 6; ++side) got += s.Has(side, side % 2 == 0) ? '1' : '0';
    EXPECT_EQ(got, c.members) << c.text;
  }
  for (const char* bad :
       {"back", "0", "1,", ",1", "1,,2", "5-3", "1-", "-2", "x", "1 2", "1234567"}) {
    SideSet s;
    EXPECT_FALSE(ParseSides(bad, &s)) << bad;
  }
}

PageLook Look(const char* blank = "", const char* noise = "", double degrees = 0) {
  PageLook look;
  look.blank = Sides(blank);
  look.noise = Sides(noise);
  look.rotateDegrees = degrees;
  return look;
}

// The w x h pixels at (x0, y0) of a page `stride` pixels wide, `n` bytes a
// pixel.
Bytes Part(const Bytes& page, uint32_t stride, uint32_t n, uint32_t x0, uint32_t y0, uint32_t w,
           uint32_t h) {
  Bytes out;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    const size_t at = (static_cast<size_t>(y) * stride + x0) * n;
    out.insert(out.end(), page.begin() + at, page.begin() + at + static_cast<size_t>(w) * n);
  }
  return out;
}

TEST(SheetPage, AreaIsThatPartOfTheWholeSheet) {
  const struct {
    uint32_t dpi;
    int left, top;
    PageLook look;
    PixelKind kind;
  } cases[] = {
      {300, 10, 10, Look(), PixelKind::kColourBgr},
      {200, 10, 10, Look(), PixelKind::kGrey},
      {90, 7, 3, Look(), PixelKind::kColourBgr},
      {200, 25, 15, Look("", "all"), PixelKind::kGrey},
      {200, 5, 30, Look("", "", 3), PixelKind::kColourBgr},
  };
  for (const auto& c : cases) {
    const uint32_t n = c.kind == PixelKind::kColourBgr ? 3 : 1;
    const uint32_t x0 = static_cast<uint32_t>(c.left) * 10 * c.dpi / 254;
    const uint32_t y0 = static_cast<uint32_t>(c.top) * 10 * c.dpi / 254;
    const uint32_t w = 60 * c.dpi / 25, h = 50 * c.dpi / 25;  // some 60 x 50 mm
    const Bytes whole = PagePixels(Request(c.dpi), c.look, 1, x0 + w, y0 + h, c.kind);
    const Bytes part = PagePixels(Request(c.dpi, c.left, c.top), c.look, 1, w, h, c.kind);
    EXPECT_TRUE(part == Part(whole, x0 + w, n, x0, y0, w, h))
        << c.dpi << " dpi from " << c.left << "," << c.top;
  }
}

TEST(SheetPage, EachSideIsItsOwnAndTheSameEveryTime) {
  const ScanRequest duplex = Request(90, 0, 0, true);
  const PageLook look = Look("", "backs", 0);
  const uint32_t w = 450, h = 200;  // past the last of the boxes (113 mm)
  const Bytes front = PagePixels(duplex, look, 1, w, h, PixelKind::kGrey);
  EXPECT_EQ(front, PagePixels(duplex, look, 1, w, h, PixelKind::kGrey));
  EXPECT_NE(front, PagePixels(duplex, look, 2, w, h, PixelKind::kGrey));  // sheet 1 back
  EXPECT_NE(front, PagePixels(duplex, look, 3, w, h, PixelKind::kGrey));  // sheet 2 front
  // Simplex: page 2 is sheet 2's front, not sheet 1's back.
  EXPECT_EQ(PagePixels(Request(90), look, 2, w, h, PixelKind::kGrey),
            PagePixels(duplex, look, 3, w, h, PixelKind::kGrey));
}

TEST(SheetPage, BlankSideIsTheBackgroundAndItsNoiseStaysWithinItsBound) {
  const uint32_t w = 744, h = 1052;  // A4 at 90 dpi
  const Bytes plain = PagePixels(Request(90), Look("all"), 1, w, h, PixelKind::kColourBgr);
  for (size_t i = 0; i < plain.size(); i += 3)
    ASSERT_TRUE(plain[i] == 234 && plain[i + 1] == 243 && plain[i + 2] == 246) << i / 3;

  const Bytes noisy = PagePixels(Request(90), Look("all", "all"), 1, w, h, PixelKind::kColourBgr);
  size_t specks = 0, changed = 0;
  for (size_t i = 0; i < noisy.size(); ++i) {
    const int d = int(noisy[i]) - int(plain[i]);
    if (d != 0) ++changed;
    if (std::abs(d) > 6) ++specks;
  }
  EXPECT_GT(changed, noisy.size() / 2);
  EXPECT_LT(specks, noisy.size() / 5000);
  // Lineart of a noisy blank side is white.
  const Bytes mono = PagePixels(Request(90), Look("all", "all"), 1, w, h, PixelKind::kMonoBits);
  EXPECT_EQ(mono, Bytes(mono.size(), 0));
}

// Straight rows are drawn by a shorter way than turned ones; a side turned
// by a hair lands every pixel on the same point and must match.
TEST(SheetPage, StraightRowsAreTheGeneralDrawing) {
  for (uint32_t dpi : {90u, 300u})
    for (PixelKind kind : {PixelKind::kColourBgr, PixelKind::kGrey, PixelKind::kMonoBits}) {
      const uint32_t w = 210 * dpi / 25, h = 120 * dpi / 25;
      EXPECT_TRUE(PagePixels(Request(dpi), Look(), 3, w, h, kind) ==
                  PagePixels(Request(dpi), Look("", "", 1e-9), 3, w, h, kind))
          << dpi << " dpi, kind " << static_cast<int>(kind);
    }
}

TEST(SheetPage, ClassicLookIsThePattern) {
  PageLook classic;
  classic.style = PageLook::Style::kClassic;
  EXPECT_EQ(PagePixels(Request(300, 10, 10), classic, 4, 33, 7, PixelKind::kColourBgr),
            ColourPagePixels(4, 33, 7));
  EXPECT_EQ(PagePixels(Request(300), classic, 4, 33, 7, PixelKind::kMonoBits),
            MonoPageBits(4, 33, 7));
}

}  // namespace
}  // namespace sim
}  // namespace dvd
