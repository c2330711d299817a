// The library's page files read as top-down rows: its bitmap files (colour
// and grey), the scanner's TIFF data and its JPEG data, also while the
// library is still writing them. Rows come without padding: colour as red,
// green, blue; grey one byte a pixel; black and white one bit a pixel,
// first pixel in the top bit, a set bit white (as in grey a higher value is
// lighter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dvdcaller {

struct PageLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // 3: R, G, B; 1: grey or black and white
  int bits = 8;      // 8, or 1 for black and white
  double xDpi = 0;   // 0: the file does not say
  double yDpi = 0;
  // A row's bytes: width * channels, or (width + 7) / 8 for 1 bit.
  size_t RowBytes() const {
    return bits == 1 ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * channels;
  }
};

// Whether the first bytes of a page file are those of the kind ext names:
// "bmp" (BM), "jpg" (FF D8 FF), "tif" (II*0 or MM0*); other kinds ("rgb":
// plain pixels) carry no signature and always match. Return nullptr when
// they match, otherwise the kind expected ("a JPEG file").
const char* PageContentMismatch(const unsigned char* head, size_t size, const char* ext);

// The temporary path the library writes under: $TMPDIR when it is an
// absolute path, otherwise /tmp; no trailing '/'.
std::string TempPath();
// Whether a file name is a page file's: a signed decimal number.
bool IsPageName(const char* name);
// The path of a page file id in folder.
std::string PagePath(const std::string& folder, uint32_t id);
// Removes every file of a folder (not the folder).
void EmptyFolder(const std::string& folder);

class PageReader {
 public:
  virtual ~PageReader() = default;

  // Opens a whole page file; ext says what it holds ("bmp", "tif", "jpg").
  // Return the reader, or null with *error.
  static std::unique_ptr<PageReader> Open(const std::string& path, const char* ext,
                                          std::string* error);
  // Opens a page file that the library may still be writing; its kind comes
  // from its first bytes. Return the reader, or null: with *error empty
  // while the file's headers are not all there yet (try again), otherwise
  // with what the file is not.
  static std::unique_ptr<PageReader> OpenGrowing(const std::string& path, std::string* error);

  const PageLayout& Layout() const { return layout_; }
  const std::string& Path() const { return path_; }

  // The page has been handed over: its file is whole.
  virtual void MarkComplete() { complete_ = true; }
  bool Complete() const { return complete_; }
  // The rows that can be read now: every row of a whole file; while it
  // grows, those whose bytes are final (none of JPEG data, which is decoded
  // once whole).
  virtual uint32_t RowsReady() = 0;
  // Rows read so far.
  uint32_t RowsRead() const { return y_; }
  // The next row (RowBytes() bytes), top first. False with *error past the
  // last row, beyond RowsReady(), or when the file cannot be read. A page
  // opened growing whose whole file lacks rows (it ended short) reads them
  // white, and ShortPage() tells; one opened whole fails there instead.
  virtual bool ReadRow(uint8_t* row, std::string* error) = 0;
  bool ShortPage() const { return short_; }

  // The page was sent again into a new file: go on there at the same row.
  // Return false with *error when that file holds a page of another size.
  virtual bool SwitchTo(const std::string& path, std::string* error);

 protected:
  PageLayout layout_;
  std::string path_;
  bool complete_ = false;
  bool short_ = false;
  uint32_t y_ = 0;
};

}  // namespace dvdcaller
