/*
 * Reads page files while they are still being written. One of the two header parsers fills a
 * PageGeometry, RowsReady uses it to tell how many rows can be read at the present file size, and
 * ConvertRow turns each into the form SANE delivers. The parsers set the geometry only on success,
 * so the later steps need a parser that returned true.
 */
#include "sane/page.h"

#include <cstring>

namespace dvdsane {

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr uint32_t kColourOffset = 54;
// The palette behind the header has 256 entries of 4 bytes.
constexpr uint32_t kGreyOffset = 54 + 1024;

}  // namespace

// Accepts uncompressed 24-bit colour and 8-bit grey with a 40-byte info header. The height must be
// negative, which in a bitmap means that rows run from top to bottom and can be passed on as they
// arrive.
bool ParseBitmapHeader(const uint8_t* head, size_t size, PageGeometry* g) {
  if (size < kColourOffset || head[0] != 'B' || head[1] != 'M') return false;
  const uint32_t offset = Le32(head + 10);
  const uint32_t info = Le32(head + 14);
  const uint32_t width = Le32(head + 18);
  const int32_t height = static_cast<int32_t>(Le32(head + 22));
  const uint16_t bits = Le16(head + 28);
  if (info != 40 || Le32(head + 30) != 0 || width == 0 || width > 65535 || height >= 0 ||
      height < -65535)
    return false;
  PageGeometry r;
  r.width = width;
  r.height = static_cast<uint32_t>(-height);
  if (bits == 24 && offset == kColourOffset) {
    r.colour = true;
    r.kept = 3 * width;
    r.stride = (3 * width + 3) / 4 * 4;
    // Received rows are whole multiples of 64 pixels; the writer may put
    // up to the dropped part of one behind the row before it steps back.
    const uint32_t received = (width + 63) / 64 * 64;
    // A width of 1653 is received as 1664 pixels, so the slack is 3 * 11 = 33 bytes.
    r.slack = 3 * (received - width);
  } else if (bits == 8 && offset == kGreyOffset) {
    if (size < kGreyOffset) return false;  // the palette is written with the header
    r.kept = width;
    r.stride = (width + 3) / 4 * 4;
  } else {
    return false;
  }
  r.dataOffset = offset;
  *g = r;
  return true;
}

// Handles both byte orders. The whole directory must lie within the given bytes; otherwise the
// result is false, as for an unsupported image.
bool ParseTiffHeader(const uint8_t* head, size_t size, PageGeometry* g) {
  if (size < 8) return false;
  const bool little = head[0] == 'I' && head[1] == 'I';
  if (!little && !(head[0] == 'M' && head[1] == 'M')) return false;
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? static_cast<uint32_t>(head[at] | head[at + 1] << 8)
                  : static_cast<uint32_t>(head[at] << 8 | head[at + 1]);
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little
               ? Le32(head + at)
               : static_cast<uint32_t>(head[at]) << 24 | static_cast<uint32_t>(head[at + 1]) << 16 |
                     static_cast<uint32_t>(head[at + 2]) << 8 | head[at + 3];
  };
  if (u16(2) != 42) return false;
  const uint32_t ifd = u32(4);
  if (ifd < 8 || static_cast<uint64_t>(ifd) + 2 > size) return false;
  const uint32_t entries = u16(ifd);
  if (static_cast<uint64_t>(ifd) + 2 + 12ull * entries > size) return false;
  // These values hold for tags that are absent. A missing strip offset leaves strips at 0 and
  // fails the check below.
  uint32_t width = 0, height = 0, bits = 1, compression = 1, photometric = 0, strip = 0;
  uint32_t strips = 0, fill = 1, samples = 1, rowsPerStrip = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
    // A 16-bit value sits in the first two bytes of the field; reading four would give a wrong
    // number in big-endian files.
    const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    switch (tag) {
      case 256:
        width = value;
        break;
      case 257:
        height = value;
        break;
      case 258:
        bits = value;
        break;
      case 259:
        compression = value;
        break;
      case 262:
        photometric = value;
        break;
      case 266:
        fill = value;
        break;
      case 273:
        strip = value;
        strips = count;
        break;
      case 277:
        samples = value;
        break;
      case 278:
        rowsPerStrip = value;
        break;
      default:
        break;
    }
  }
  // Uncompressed 1-bit rows in one strip; anything else is no page the
  // backend can read.
  if (width == 0 || height == 0 || width > 65535 || height > 65535 || bits != 1 ||
      compression != 1 || samples != 1 || fill != 1 || photometric > 1 || strips != 1 ||
      rowsPerStrip < height || strip < 8)
    return false;
  PageGeometry r;
  r.width = width;
  r.height = height;
  r.lineart = true;
  r.invert = photometric == 1;  // BlackIsZero
  r.dataOffset = strip;
  r.stride = (width + 7) / 8;
  r.kept = r.stride;
  *g = r;
  return true;
}

uint32_t RowsReady(const PageGeometry& g, uint64_t fileSize, bool complete) {
  if (g.stride == 0) return 0;
  // A row is final once its pixels are in the file and, while the file
  // grows, once the file reaches beyond whatever the writer may still step
  // back over behind it.
  const uint64_t need = static_cast<uint64_t>(g.dataOffset) + g.kept + (complete ? 0 : g.slack);
  if (fileSize < need) return 0;
  // The 1 counts the row already covered by need. With offset 54, 4959 bytes kept, stride 4960 and
  // slack 33, need is 5046, and a file of 10006 bytes has two rows ready.
  const uint64_t rows = (fileSize - need) / g.stride + 1;
  return rows > g.height ? g.height : static_cast<uint32_t>(rows);
}

// Writes g.kept bytes without the row padding; in and out must not overlap.
void ConvertRow(const PageGeometry& g, const uint8_t* in, uint8_t* out) {
  if (g.lineart && g.invert) {
    // SANE takes a set bit as black, while these files use zero for black.
    for (uint32_t i = 0; i < g.kept; ++i) out[i] = static_cast<uint8_t>(~in[i]);
    return;
  }
  if (!g.colour) {
    std::memcpy(out, in, g.kept);
    return;
  }
  for (uint32_t x = 0; x < g.width; ++x) {
    // Bitmaps store blue first, SANE wants red first.
    out[3 * x] = in[3 * x + 2];
    out[3 * x + 1] = in[3 * x + 1];
    out[3 * x + 2] = in[3 * x];
  }
}

}  // namespace dvdsane
