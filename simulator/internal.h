// Shared inside the simulator library only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simulator/simulator.h"

namespace dvd {
namespace sim {

// The big-endian 32-bit number at `bytes` (the length field of a message).
inline uint32_t BigEndian32(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

// Store `value` big-endian in the 4 bytes at `bytes`.
inline void PutBigEndian32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A message header: the big-endian `length` of everything after the field,
// then class and code.
inline std::vector<uint8_t> MessageHeader(uint32_t length, uint8_t cls, uint8_t code) {
  std::vector<uint8_t> header = {0, 0, 0, 0, cls, code};
  PutBigEndian32(header.data(), length);
  return header;
}

// A whole message: the header, then `text`.
inline std::vector<uint8_t> Message(uint8_t cls, uint8_t code, const std::string& text = {}) {
  std::vector<uint8_t> message(6 + text.size());
  PutBigEndian32(message.data(), static_cast<uint32_t>(2 + text.size()));
  message[4] = cls;
  message[5] = code;
  std::copy(text.begin(), text.end(), message.begin() + 6);
  return message;
}

// The lines of `text`, each ended by a line feed (not kept); bytes after
// the last line feed make no line.
inline std::vector<std::string> Lines(const uint8_t* text, size_t size) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != 0x0A) continue;
    lines.emplace_back(reinterpret_cast<const char*>(text + start), i - start);
    start = i + 1;
  }
  return lines;
}

// Store `value` little-endian in `bytes` bytes at v[at].
inline void PutLittleEndian(std::vector<uint8_t>& v, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// ------------------------------------------------ pattern rows (images.cpp)

// Row y of pattern page `pattern`, `width` pixels.
void ColourRowBgr(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out);  // 3 x width
void ColourRowRgb(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out);  // 3 x width
void GreyRow(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out);       // width
void MonoRowBits(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out);   // (width + 7) / 8
void MonoRowGrey(uint32_t pattern, uint32_t width, uint32_t y, uint8_t* out);  // 0 black, 255 white

// Fills one row of samples: row y, top row 0.
using RowSource = std::function<void(uint32_t y, uint8_t* row)>;

// The JPEG sent for K=JPEG (empty without libjpeg), made row by row from
// `rows`, with the resolution `dpi` in its JFIF header.
std::vector<uint8_t> EncodeJpeg(const RowSource& rows, uint32_t width, uint32_t height,
                                int components, int quality, uint32_t dpi);
// The header of the uncompressed one-strip TIFF sent for K=TIFF: every byte
// before the strip (the strip follows at once). bits 1 (packed rows), 8 or
// 24 (RGB). Empty when the strip would not fit the format.
std::vector<uint8_t> TiffHeader(uint32_t width, uint32_t height, int bits, uint32_t dpi);

// ------------------------------------------------- drawn pages (sheet.cpp)

// A glyph image: coverage 0..255, `ascent` rows above the baseline.
struct TextImage {
  int width = 0, height = 0, ascent = 0;
  std::vector<uint8_t> coverage;
};
// `text` in the plain sans font of the system at `points` and `dpi`
// (font.cpp); null when there is no font or no font renderer. `keep`: the
// image is kept for the next page that asks for the same.
std::shared_ptr<const TextImage> RenderText(const std::string& text, double points, uint32_t dpi,
                                            bool keep);

// One page as the simulator draws it, row by row: everything the rows need
// is worked out once when it is made (the glyphs rendered, the geometry in
// pixels), so a row costs only its own pixels. The rows are a pure function
// of what it is made from; its methods may be called from any thread.
class PageDrawing {
 public:
  PageDrawing(const ScanRequest& request, const PageLook& look, uint32_t pattern, uint32_t width,
              uint32_t height);
  ~PageDrawing();

  void RowBgr(uint32_t y, uint8_t* out) const;       // 3 x width
  void RowRgb(uint32_t y, uint8_t* out) const;       // 3 x width
  void RowGrey(uint32_t y, uint8_t* out) const;      // width
  void RowMonoBits(uint32_t y, uint8_t* out) const;  // (width + 7) / 8, 1 black
  void RowMonoGrey(uint32_t y, uint8_t* out) const;  // 0 black, 255 white

  struct Sheet;  // the implementation's

 private:
  const uint32_t pattern_, width_;
  std::unique_ptr<Sheet> sheet_;  // null: the classic pattern
};

// ------------------------------------------------- page streams (pages.cpp)

enum class StreamKind { kColour, kGrey, kRaw };

StreamKind KindOf(const ScanRequest& request);

// The bulk reads of one page, made one read at a time as they are taken:
// only the block being made and one row of the page are held, so a page
// costs a few kilobytes however big it is (a K=JPEG page also holds its
// compressed bytes, made at the first read).
class PageStream {
 public:
  PageStream(const ScanRequest& request, uint32_t pattern, uint32_t width, uint32_t height,
             const Cut& cut, bool broken, const PageLook& look);
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  StreamKind Kind() const;
  // The next read's bytes; false when the page has been given whole.
  bool Next(std::vector<uint8_t>* block);
  // True when Next has given the page's last block.
  bool AtEnd();
  // Colour: where each received row begins in the stream (offset over all
  // blocks), noted while the blocks are made; and a received row's size.
  void NoteRowStarts(std::vector<size_t>* starts);
  size_t RowBytes() const;

  class Builder;  // the implementation's

 private:
  std::unique_ptr<Builder> builder_;
};

}  // namespace sim
}  // namespace dvd
