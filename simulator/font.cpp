// The printed words of a simulated page: DejaVu Sans, rendered with
// FreeType at the page's resolution. Without FreeType (or with no font file
// at one of the usual places) there are no words and the page shows the rest.
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "simulator/internal.h"

#ifdef DVD_SIM_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

namespace dvd {
namespace sim {

#ifdef DVD_SIM_HAVE_FREETYPE
namespace {

const char* const kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/local/share/fonts/DejaVuSans.ttf",
};

// One face for the process, opened at the first page that needs it; the
// renderer is not thread-safe, so everything runs under the lock. Texts
// asked to be kept (the words every page shows) are rendered once for each
// size.
struct Fonts {
  std::mutex lock;
  bool tried = false;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  using Key = std::tuple<std::string, long, uint32_t>;
  std::map<Key, std::shared_ptr<const TextImage>> made;
};

Fonts& TheFonts() {
  static Fonts* fonts = new Fonts;  // never ended: pages may be drawn at exit
  return *fonts;
}

bool Open(Fonts& f) {
  if (f.tried) return f.face != nullptr;
  f.tried = true;
  if (FT_Init_FreeType(&f.library) != 0) return false;
  for (const char* path : kFontFiles)
    if (FT_New_Face(f.library, path, 0, &f.face) == 0) return true;
  f.face = nullptr;
  return false;
}

}  // namespace

std::shared_ptr<const TextImage> RenderText(const std::string& text, double points, uint32_t dpi,
                                            bool keep) {
  Fonts& f = TheFonts();
  std::lock_guard<std::mutex> hold(f.lock);
  if (!Open(f) || dpi == 0) return nullptr;
  const long size = std::lround(points * 64);
  const Fonts::Key key(text, size, dpi);
  auto known = f.made.find(key);
  if (known != f.made.end()) return known->second;
  if (FT_Set_Char_Size(f.face, 0, size, dpi, dpi) != 0) return nullptr;

  // First the extent: pen positions, the highest and lowest row.
  struct Glyph {
    int x, top, width, rows, pitch;
    std::vector<uint8_t> bits;
  };
  std::vector<Glyph> glyphs;
  int pen = 0, ascent = 0, descent = 0, right = 0;
  for (unsigned char c : text) {
    if (FT_Load_Char(f.face, c, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = f.face->glyph;
    Glyph one;
    one.x = pen + g->bitmap_left;
    one.top = g->bitmap_top;
    one.width = static_cast<int>(g->bitmap.width);
    one.rows = static_cast<int>(g->bitmap.rows);
    one.pitch = g->bitmap.pitch;
    if (g->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && one.pitch > 0) {
      one.bits.assign(g->bitmap.buffer,
                      g->bitmap.buffer + static_cast<size_t>(one.pitch) * one.rows);
      ascent = std::max(ascent, one.top);
      descent = std::max(descent, one.rows - one.top);
      right = std::max(right, one.x + one.width);
      glyphs.push_back(std::move(one));
    }
    pen += static_cast<int>(g->advance.x >> 6);
  }
  if (glyphs.empty() || right <= 0) return nullptr;

  auto image = std::make_shared<TextImage>();
  image->width = right;
  image->height = ascent + descent;
  image->ascent = ascent;
  image->coverage.assign(static_cast<size_t>(image->width) * image->height, 0);
  for (const Glyph& g : glyphs)
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.width; ++c) {
        const int x = g.x + c, y = ascent - g.top + r;
        if (x < 0 || y < 0 || x >= image->width || y >= image->height) continue;
        uint8_t& to = image->coverage[static_cast<size_t>(y) * image->width + x];
        to = std::max(to, g.bits[static_cast<size_t>(r) * g.pitch + c]);
      }
  if (keep) {
    if (f.made.size() >= 16) f.made.clear();
    f.made.emplace(key, image);
  }
  return image;
}
#else
std::shared_ptr<const TextImage> RenderText(const std::string&, double, uint32_t, bool) {
  return nullptr;
}
#endif

}  // namespace sim
}  // namespace dvd
