// Reading a bitmap page file while the library writes it: the size from its
// headers, how many of its rows are final, and the rows as SANE delivers
// them (top-down, colour as red, green, blue, no padding).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvdsane {

struct PageGeometry {
  uint32_t width = 0;    // pixels
  uint32_t height = 0;   // rows
  bool colour = false;   // 24-bit blue-green-red
  bool lineart = false;  // 1 bit a pixel, most significant first, 1 black
  bool invert = false;   // lineart whose 1 bits are white
  bool jpeg = false;     // the scanner's JPEG data: rows only once it is whole
  uint32_t dataOffset = 0;
  uint32_t stride = 0;  // bytes per row in the file
  uint32_t kept = 0;    // bytes per row that carry pixels: the SANE row length
  // Colour: bytes the library may write past a row's pixels before it moves
  // back over them (the dropped end of a received row).
  uint32_t slack = 0;
};

// The size of a page from the first bytes of its file: false until the
// headers are there (54 bytes for colour, 1078 for grey with its palette),
// and for a file that is no top-down 24-bit or 8-bit bitmap.
bool ParseBitmapHeader(const uint8_t* head, size_t size, PageGeometry* g);

// The same for a black-and-white page: the scanner's own uncompressed TIFF
// data (one strip of 1-bit rows), which the library stores as it comes.
bool ParseTiffHeader(const uint8_t* head, size_t size, PageGeometry* g);

// The rows of the page whose pixels are final in a file of fileSize bytes:
// while the library is writing it (complete false) and once the page has
// been handed over (complete true). At most the page's height.
uint32_t RowsReady(const PageGeometry& g, uint64_t fileSize, bool complete);

// One row of the file (g.kept bytes at in) as SANE delivers it (g.kept bytes
// at out).
void ConvertRow(const PageGeometry& g, const uint8_t* in, uint8_t* out);

}  // namespace dvdsane
