// The page formats the front ends write anew, each to a byte sink: a
// PDF serializer that writes a document page by page as the pages come,
// and a PNG writer that takes a page row by row. Both only ever append, so
// a sink may be a file, a pipe or a buffer that a server sends from.
//
// The PDF writer: each page's objects go out as the page comes (an image
// streamed through Flate, or JPEG data as it is under DCTDecode), and the
// page tree, the cross-reference table and the trailer at the end. It holds
// four offsets per page and nothing of the pages' data.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "caller/pages.h"

namespace dvdcaller {

// Where a writer's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of data. Return false with Failure() saying why.
  virtual bool Write(const void* data, size_t size) = 0;
  virtual std::string Failure() const = 0;
};

// A descriptor that stays the caller's.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(const void* data, size_t size) override;
  std::string Failure() const override;  // strerror of the failed write
  int Errno() const { return errno_; }

 private:
  int fd_;
  int errno_ = 0;
};

// Writes all of data to fd. Return false with errno set.
bool WriteAll(int fd, const void* data, size_t size);

// A word of a page's invisible text, in the pixels of the page's image
// (origin top left).
struct PdfWord {
  double left = 0, right = 0;  // its box's left and right edges
  double baseline = 0;         // the row its letters stand on
  double size = 0;             // the height of its line
  std::string text;            // UTF-8
};

class PdfWriter {
 public:
  // Writes to sink, which stays the caller's.
  explicit PdfWriter(ByteSink* sink) : sink_(sink) {}
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // The page's size in points comes from its pixels and resolution.
  // channels 3 (RGB) or 1 (grey); bits 8, or 1 where a set bit is white.
  bool BeginImagePage(uint32_t width, uint32_t height, int channels, int bits, double xDpi,
                      double yDpi);
  // The next row of the page begun, top first, packed as BeginImagePage
  // said. Each row goes into the Flate stream behind the PNG filter (none,
  // sub or up) that gives it the smallest sum of bytes, as PNG writers
  // choose, so that zlib finds the page's smooth areas.
  bool AddRow(const uint8_t* row);
  bool EndImagePage();
  // Ends the page begun without it: the document stays whole with the pages
  // before it (a page whose rows cannot all be read).
  bool AbandonPage();

  // The words of the next page that ends (EndImagePage, AddJpegPage), as
  // text in render mode 3 (invisible) over its image, each word stretched
  // to its box: the page's text can be searched and copied, and the page
  // looks as its image alone. Characters outside WinAnsi's become '?'.
  void SetTextLayer(std::vector<PdfWord> words) { text_ = std::move(words); }

  // A page of JPEG data, copied from the file at path as it is.
  bool AddJpegPage(const std::string& path, uint32_t width, uint32_t height, int channels,
                   double xDpi, double yDpi);
  // The same in pieces: the page begun, its JPEG bytes in any number of
  // parts, and its end (or AbandonPage when its data cannot all be had).
  bool BeginJpegPage(uint32_t width, uint32_t height, int channels, double xDpi, double yDpi);
  bool AddJpegData(const void* data, size_t size);
  bool EndJpegPage();

  // The page tree, the cross-reference table and the trailer: the document
  // is complete. Without a page there is nothing to end (returns true).
  bool End();

  int Pages() const { return static_cast<int>(pages_.size()); }
  uint64_t Offset() const { return offset_; }
  const std::string& Error() const { return error_; }

 private:
  bool Put(const void* data, size_t size);
  bool Put(const std::string& text) { return Put(text.data(), text.size()); }
  // Starts object number n here.
  bool Object(uint32_t n);
  bool Header();
  bool BeginImage(uint32_t width, uint32_t height, int channels, int bits, const char* filter,
                  const std::string& parms, double xDpi, double yDpi);
  bool EndImage(bool withPage);
  bool FinishDeflate();
  // A write failed: the document takes nothing more.
  bool Fail(const std::string& why);
  // A call that writes nothing: the document goes on.
  bool Refuse(const std::string& why);

  ByteSink* sink_;
  uint64_t offset_ = 0;
  std::string error_;
  bool failed_ = false;
  std::vector<uint64_t> objects_;  // offset of object n at [n - 1]; 0: not written yet
  std::vector<uint32_t> pages_;    // the page objects
  // The image being written.
  bool inImage_ = false;
  uint32_t image_ = 0;  // its object; its length, content and page objects follow
  uint32_t width_ = 0, height_ = 0;
  double xDpi_ = 0, yDpi_ = 0;
  uint64_t imageStart_ = 0;
  uint32_t rowsLeft_ = 0;  // rows still to come
  size_t rowBytes_ = 0;
  size_t pixelBytes_ = 1;          // the distance of the sub filter
  std::vector<uint8_t> previous_;  // the row before, for the up filter
  std::vector<uint8_t> filtered_[3];
  z_stream z_{};
  bool zOpen_ = false;
  std::vector<uint8_t> zOut_;
  std::vector<PdfWord> text_;  // the next page's words
  uint32_t font_ = 0;          // the text's font object; 0: not written yet
};

// The content stream's text of a page's words (BT ... ET), for a page of
// width x height pixels at these resolutions, with the font named /F0.
std::string PdfTextLayer(const std::vector<PdfWord>& words, uint32_t height, double xDpi,
                         double yDpi);

// A length in points of a number of pixels at a resolution, as PDF writes
// numbers: "595.2", "841.92", "612".
std::string PdfPoints(uint32_t pixels, double dpi);

// A PNG image written row by row: 8-bit RGB or grey, or 1-bit grey (a set
// bit white), with the resolution (pHYs) when it is known.
class PngWriter {
 public:
  explicit PngWriter(ByteSink* sink);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // dpi 0: no resolution written.
  bool Begin(const PageLayout& layout, double xDpi, double yDpi);
  bool AddRow(const uint8_t* row);  // top first, layout.RowBytes() bytes
  bool End();                       // after the last row
  uint64_t Written() const { return written_; }
  const std::string& Error() const { return error_; }

 private:
  struct State;
  friend struct PngCallbacks;
  bool Fail(const std::string& why);

  ByteSink* sink_;
  std::unique_ptr<State> state_;
  uint32_t rowsLeft_ = 0;
  uint64_t written_ = 0;
  bool failed_ = false;
  bool sinkFailed_ = false;
  std::string error_;
};

// A whole page to sink as PNG. *bytes: what was written; where names the
// sink in a message ("the PNG file").
bool WritePng(ByteSink* sink, const std::string& where, PageReader* page, double xDpi, double yDpi,
              uint64_t* bytes, std::string* error);

}  // namespace dvdcaller
