/*
 * Reads a page's geometry out of the first bytes of a JPEG, checks whether a JPEG has reached its
 * end marker, and turns a complete one into raw rows. The geometry from the header parse sets the
 * row size the decoder must match. Decoding needs libjpeg; when built without it, the decoder
 * returns false and leaves its output alone.
 */
#include "sane/jpeg.h"

#include <csetjmp>
#include <cstdio>

#ifdef DOVADUVI_SANE_JPEG
#include <jpeglib.h>
#endif

namespace dvdsane {

// Walks the marker segments after the start-of-image bytes until a frame header turns up. False
// also covers a head cut off too early, and *g is written only on success.
bool ParseJpegHeader(const uint8_t* head, size_t size, PageGeometry* g) {
  if (size < 4 || head[0] != 0xFF || head[1] != 0xD8) return false;
  size_t at = 2;
  while (at + 4 <= size) {
    if (head[at] != 0xFF) return false;
    const uint8_t marker = head[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t length = static_cast<size_t>(head[at + 2]) << 8 | head[at + 3];
    if (length < 2) return false;
    // Start of frame: baseline, extended or progressive Huffman coding.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // Marker, length and the six bytes read below take 10 bytes from at.
      if (at + 2 + 8 > size) return false;
      const uint8_t* f = head + at + 4;
      const uint32_t precision = f[0];
      const uint32_t height = static_cast<uint32_t>(f[1]) << 8 | f[2];
      const uint32_t width = static_cast<uint32_t>(f[3]) << 8 | f[4];
      const uint32_t components = f[5];
      if (precision != 8 || width == 0 || height == 0 || (components != 1 && components != 3))
        return false;
      PageGeometry r;
      r.width = width;
      r.height = height;
      r.colour = components == 3;
      r.jpeg = true;
      // Bytes per decoded row: 100 colour pixels give 300.
      r.kept = width * components;
      *g = r;
      return true;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;  // no frame before the data
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    at += 2 + length;
  }
  return false;
}

bool JpegEnds(const uint8_t* tail, size_t size) {
  return size >= 2 && tail[size - 2] == 0xFF && tail[size - 1] == 0xD9;
}

#ifdef DOVADUVI_SANE_JPEG

namespace {

struct ErrorManager {
  // Must stay first, as ErrorExit casts the library's pointer to it back to ErrorManager.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that this never returns, so it jumps back into DecodeJpeg.
void ErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void Silent(j_common_ptr, int) {}

}  // namespace

bool JpegPagesAvailable() { return true; }

bool DecodeJpeg(const std::vector<uint8_t>& data, const PageGeometry& g,
                std::vector<uint8_t>* rows) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = ErrorExit;
  err.mgr.emit_message = Silent;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = g.colour ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  // The buffer below is sized from g, so a differing image would overrun it.
  if (cinfo.output_width != g.width || cinfo.output_height != g.height ||
      static_cast<uint32_t>(cinfo.output_components) * g.width != g.kept) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  rows->assign(static_cast<size_t>(g.kept) * g.height, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = rows->data() + static_cast<size_t>(cinfo.output_scanline) * g.kept;
    jpeg_read_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

#else

bool JpegPagesAvailable() { return false; }

bool DecodeJpeg(const std::vector<uint8_t>&, const PageGeometry&, std::vector<uint8_t>*) {
  return false;
}

#endif

}  // namespace dvdsane
