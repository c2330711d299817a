// Reading a complete page file of the library row by row, for the output
// formats that write the page anew: the library's bitmap files (read here),
// the scanner's TIFF data (libtiff) and its JPEG data (libjpeg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dvdscan {

struct PageLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // 3: R, G, B; 1: grey
  int bits = 8;      // 8, or 1 for a black and white page (packed, first pixel in the top bit)
  double xDpi = 0;   // 0: the file does not say
  double yDpi = 0;
  // A row's bytes: width * channels, or (width + 7) / 8 for 1 bit.
  size_t RowBytes() const {
    return bits == 1 ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * channels;
  }
};

class PageReader {
 public:
  virtual ~PageReader() = default;
  // Opens the page file; ext says what it holds ("bmp", "tif", "jpg").
  // Only the header is read here.
  static std::unique_ptr<PageReader> Open(const std::string& path, const char* ext,
                                          std::string* error);
  const PageLayout& Layout() const { return layout_; }
  // The next row, top first: RowBytes() bytes. In a 1-bit row a set bit is
  // white, as in a grey row a higher value is lighter.
  virtual bool ReadRow(uint8_t* row, std::string* error) = 0;

  // The file as it is, for a writer that embeds JPEG data unchanged.
  const std::string& Path() const { return path_; }

 protected:
  PageLayout layout_;
  std::string path_;
};

}  // namespace dvdscan
