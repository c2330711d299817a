/*
 * Draws synthetic 8-bit grey pages with Leptonica and FreeType and measures the slant of an edge
 * on them. Text, bars and noise change a page in place, while rotation returns another Pix.
 * Drawing works on the pixels already there, so order matters: text blends over earlier noise. The
 * caller destroys the returned pages.
 */
#include "tests/processing/page_fixture.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <random>

namespace dvdtest {

namespace {

const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

uint8_t Grey(Pix* page, int x, int y) {
  // Leptonica counts a row's stride in 32-bit words, and the macro picks the byte whatever the
  // machine's byte order.
  return static_cast<uint8_t>(GET_DATA_BYTE(pixGetData(page) + y * pixGetWpl(page), x));
}

void SetGrey(Pix* page, int x, int y, int v) {
  SET_DATA_BYTE(pixGetData(page) + y * pixGetWpl(page), x, v);
}

}  // namespace

Pix* WhitePage(int width, int height, int dpi) {
  Pix* page = pixCreate(width, height, 8);
  // pixCreate clears to zero, which is black at 8 bits.
  pixSetAllArbitrary(page, 255);
  pixSetResolution(page, dpi, dpi);
  return page;
}

bool Print(Pix* page, const std::vector<Line>& lines) {
  FT_Library library;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face;
  if (FT_New_Face(library, kFont, 0, &face) != 0) {
    FT_Done_FreeType(library);
    return false;
  }
  const int w = pixGetWidth(page), h = pixGetHeight(page);
  for (const Line& line : lines) {
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(line.pixels));
    int pen = line.x;
    for (unsigned char c : line.text) {
      if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
      const FT_Bitmap& b = face->glyph->bitmap;
      const int left = pen + face->glyph->bitmap_left;
      const int top = line.baseline - face->glyph->bitmap_top;
      for (unsigned r = 0; r < b.rows; ++r) {
        for (unsigned col = 0; col < b.width; ++col) {
          const int x = left + static_cast<int>(col), y = top + static_cast<int>(r);
          if (x < 0 || y < 0 || x >= w || y >= h) continue;
          const int cover = b.buffer[r * b.pitch + col];
          // Coverage scales the grey already there, so overlapping glyphs only darken: grey 200
          // under coverage 51 gives 200 * 204 / 255 = 160.
          const int v = Grey(page, x, y) * (255 - cover) / 255;
          SetGrey(page, x, y, v);
        }
      }
      // The advance is in 1/64 pixel; the shift drops the fraction.
      pen += static_cast<int>(face->glyph->advance.x >> 6);
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return true;
}

// x1 and y + height are exclusive; nothing is clipped, so the bar must lie within the page.
void Bar(Pix* page, int x0, int x1, int y, int height) {
  for (int r = y; r < y + height; ++r)
    for (int x = x0; x < x1; ++x) SetGrey(page, x, r, 0);
}

void Noise(Pix* page, int depth, int specks, unsigned seed) {
  std::mt19937 random(seed);
  const int w = pixGetWidth(page), h = pixGetHeight(page);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = Grey(page, x, y) - static_cast<int>(random() % (depth + 1));
      // Clamped because a negative value would wrap to a light grey when stored as a byte.
      SetGrey(page, x, y, v < 0 ? 0 : v);
    }
  for (int i = 0; i < specks; ++i)
    SetGrey(page, static_cast<int>(random() % w), static_cast<int>(random() % h), 20);
}

// Zero width and height keep the page size, so corners turned past the border are lost.
Pix* Askew(Pix* page, double degrees) {
  Pix* turned = pixRotate(page, static_cast<float>(degrees * M_PI / 180), L_ROTATE_AREA_MAP,
                          L_BRING_IN_WHITE, 0, 0);
  pixCopyResolution(turned, page);
  return turned;
}

double EdgeAngle(Pix* page, int x0, int x1, int y0, int y1) {
  // Least squares through (x, the row where the column first turns dark,
  // with the crossing of mid grey between two rows interpolated).
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int x = x0; x < x1; ++x) {
    for (int y = y0 + 1; y < y1; ++y) {
      const int above = Grey(page, x, y - 1), here = Grey(page, x, y);
      if (here >= 128) continue;
      // With 255 in row 10 and 0 in row 11, the edge is 10 + 127 / 255, about 10.5.
      const double edge = (y - 1) + (above - 128.0) / (above - here);
      n += 1;
      sx += x;
      sy += edge;
      sxx += static_cast<double>(x) * x;
      sxy += x * edge;
      break;
    }
  }
  // Rows count downwards, so a positive angle falls to the right. At least two columns must
  // contain an edge.
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return std::atan(slope) * 180 / M_PI;
}

}  // namespace dvdtest
