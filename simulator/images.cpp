// Test patterns and the raw image formats the simulated scanner sends.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simulator/internal.h"

#ifdef DVD_SIM_HAVE_JPEG
#include <jpeglib.h>
#endif

namespace dvd {
namespace sim {

namespace {

// The colour of pixel (x, y) of pattern page p, as red, green, blue: a
// horizontal red ramp, a vertical green ramp and blue diagonal stripes, all
// shifted by the page number so that no two pages look alike.
void PatternRgb(uint32_t p, uint32_t x, uint32_t y, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(x * 5 + p * 40);
  rgb[1] = static_cast<uint8_t>(y * 7 + p * 20);
  rgb[2] = static_cast<uint8_t>(((x + y) / 4) * 32 + p * 90);
}

uint8_t PatternGrey(uint32_t p, uint32_t x, uint32_t y) {
  return static_cast<uint8_t>(x * 3 + y * 5 + p * 50);
}

// A checkerboard of 8-pixel squares, shifted by one square per page.
bool PatternBlack(uint32_t p, uint32_t x, uint32_t y) { return ((x / 8 + y / 8 + p) & 1) == 0; }

void Put16(std::vector<uint8_t>& v, size_t at, uint32_t value) { PutLittleEndian(v, at, value, 2); }
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t value) { PutLittleEndian(v, at, value, 4); }

}  // namespace

void ColourRowBgr(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t rgb[3];
    PatternRgb(pattern, x, y, rgb);
    *out++ = rgb[2];
    *out++ = rgb[1];
    *out++ = rgb[0];
  }
}

void ColourRowRgb(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x, out += 3) PatternRgb(pattern, x, y, out);
}

void GreyRow(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) out[x] = PatternGrey(pattern, x, y);
}

void MonoRowBits(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out) {
  std::memset(out, 0, (static_cast<size_t>(width) + 7) / 8);
  for (uint32_t x = 0; x < width; ++x)
    if (PatternBlack(pattern, x, y)) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

void MonoRowGrey(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) out[x] = PatternBlack(pattern, x, y) ? 0 : 255;
}

std::vector<uint8_t> ColourPagePixels(uint32_t pattern, uint32_t width, uint32_t height) {
  const size_t stride = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> out(stride * height);
  for (uint32_t y = 0; y < height; ++y) ColourRowBgr(pattern, width, y, out.data() + y * stride);
  return out;
}

std::vector<uint8_t> GreyPagePixels(uint32_t pattern, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    GreyRow(pattern, width, y, out.data() + static_cast<size_t>(y) * width);
  return out;
}

std::vector<uint8_t> MonoPageBits(uint32_t pattern, uint32_t width, uint32_t height) {
  const size_t stride = (static_cast<size_t>(width) + 7) / 8;
  std::vector<uint8_t> out(stride * height, 0);
  for (uint32_t y = 0; y < height; ++y) MonoRowBits(pattern, width, y, out.data() + y * stride);
  return out;
}

#ifdef DVD_SIM_HAVE_JPEG
namespace {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void JpegSilent(j_common_ptr, int) {}
}  // namespace

bool JpegAvailable() { return true; }

std::vector<uint8_t> EncodeJpeg(const RowSource& rows, uint32_t width, uint32_t height,
                                int components, int quality, uint32_t dpi) {
  if (width == 0 || height == 0 || width > 65500 || height > 65500 ||
      (components != 1 && components != 3))
    return {};
  // One row at a time: the page itself is never held whole.
  std::vector<uint8_t> row(static_cast<size_t>(width) * components);
  // Between setjmp and a longjmp no object with a destructor is made or
  // ended in this frame (the row buffer is made before).
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegSilent;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &memSize);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // The page's resolution in the JFIF header, in dots per inch.
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 1;
  cinfo.X_density = static_cast<UINT16>(dpi > 65535 ? 65535 : dpi);
  cinfo.Y_density = cinfo.X_density;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    rows(cinfo.next_scanline, row.data());
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + memSize);
  std::free(mem);
  return out;
}
#else
bool JpegAvailable() { return false; }

std::vector<uint8_t> EncodeJpeg(const RowSource&, uint32_t, uint32_t, int, int, uint32_t) {
  return {};
}
#endif

std::vector<uint8_t> TiffHeader(uint32_t width, uint32_t height, int bits, uint32_t dpi) {
  size_t stride = 0;
  if (bits == 1)
    stride = (static_cast<size_t>(width) + 7) / 8;
  else if (bits == 8)
    stride = width;
  else if (bits == 24)
    stride = static_cast<size_t>(width) * 3;
  else
    return {};
  const size_t strip = stride * height;
  if (strip > 0xFFFFFFFFu - 1024) return {};

  // Header (8), one IFD of 12 entries (2 + 144 + 4) at 8, then the three
  // bits-per-sample values, the two resolutions and the strip.
  constexpr uint32_t kEntries = 12;
  constexpr uint32_t kIfd = 8;
  constexpr uint32_t kBitsAt = kIfd + 2 + kEntries * 12 + 4;  // 158
  constexpr uint32_t kXResAt = kBitsAt + 6;                   // 164
  constexpr uint32_t kYResAt = kXResAt + 8;                   // 172
  constexpr uint32_t kStripAt = kYResAt + 8;                  // 180
  std::vector<uint8_t> t(kStripAt, 0);
  t[0] = 'I';
  t[1] = 'I';
  Put16(t, 2, 42);
  Put32(t, 4, kIfd);
  Put16(t, kIfd, kEntries);
  size_t at = kIfd + 2;
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Put16(t, at, tag);
    Put16(t, at + 2, type);
    Put32(t, at + 4, count);
    if (type == 3 && count == 1)
      Put16(t, at + 8, value);
    else
      Put32(t, at + 8, value);
    at += 12;
  };
  const uint16_t kShort = 3, kLong = 4, kRational = 5;
  const uint32_t spp = bits == 24 ? 3 : 1;
  entry(256, kLong, 1, width);
  entry(257, kLong, 1, height);
  entry(258, kShort, spp, spp == 3 ? kBitsAt : static_cast<uint32_t>(bits));
  entry(259, kShort, 1, 1);                                     // no compression
  entry(262, kShort, 1, bits == 1 ? 0u : bits == 8 ? 1u : 2u);  // WhiteIsZero, BlackIsZero, RGB
  entry(273, kLong, 1, kStripAt);
  entry(277, kShort, 1, spp);
  entry(278, kLong, 1, height);
  entry(279, kLong, 1, static_cast<uint32_t>(strip));
  entry(282, kRational, 1, kXResAt);
  entry(283, kRational, 1, kYResAt);
  entry(296, kShort, 1, 2);  // inch
  Put32(t, at, 0);           // no next IFD
  for (int i = 0; i < 3; ++i) Put16(t, kBitsAt + 2 * i, 8);
  Put32(t, kXResAt, dpi);
  Put32(t, kXResAt + 4, 1);
  Put32(t, kYResAt, dpi);
  Put32(t, kYResAt + 4, 1);
  return t;
}

}  // namespace sim
}  // namespace dvd
