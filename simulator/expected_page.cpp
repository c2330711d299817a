// The page file the library is to make of a simulated page: the raw
// writer's payloads, or the colour or grey bitmap, byte for byte.
#include <algorithm>

#include "simulator/internal.h"

namespace dvd {
namespace sim {

namespace {

// Class and code of the frames whose payload belongs in a raw page file; the first frame with
// another pair ends the copying.
constexpr uint8_t kFrameClass = 0x82;
constexpr uint8_t kFrameData = 0x81;

// Builds all that precedes the pixel rows: 54 bytes for 24 bits, or 54 + 256 * 4 = 1078 with the
// grey palette. rowBytes is the padded row size, so that the file size field counts the padding
// too.
std::vector<uint8_t> BitmapHeader(uint32_t w, uint32_t h, int bits, uint32_t rowBytes,
                                  int32_t dpi) {
  const uint32_t offset = bits == 24 ? 54 : 1078;
  std::vector<uint8_t> hdr(offset, 0);
  hdr[0] = 0x42;
  hdr[1] = 0x4D;
  PutLittleEndian(hdr, 2, rowBytes * h + offset, 4);
  PutLittleEndian(hdr, 10, offset, 4);
  PutLittleEndian(hdr, 14, 40, 4);
  PutLittleEndian(hdr, 18, w, 4);
  // A negative height marks the rows as stored top down, so page row 0 can come first. For h = 100
  // the field holds 0xFFFFFF9C.
  PutLittleEndian(hdr, 22, static_cast<uint32_t>(-static_cast<int64_t>(h)), 4);
  PutLittleEndian(hdr, 26, 1, 2);
  PutLittleEndian(hdr, 28, static_cast<uint32_t>(bits), 2);
  // Dots per inch become whole dots per metre: 300 * 1000 / 25.4 gives 11811. The product is taken
  // unsigned because signed overflow would be undefined.
  const int32_t milli = static_cast<int32_t>(static_cast<uint32_t>(dpi) * 1000u);
  const uint32_t ppm = static_cast<uint32_t>(static_cast<int32_t>(milli / 25.4));
  PutLittleEndian(hdr, 38, ppm, 4);
  PutLittleEndian(hdr, 42, ppm, 4);
  if (bits == 8)
    for (uint32_t i = 0; i < 256; ++i) {
      hdr[54 + 4 * i] = hdr[55 + 4 * i] = hdr[56 + 4 * i] = static_cast<uint8_t>(i);
    }
  return hdr;
}

}  // namespace

std::vector<uint8_t> ExpectedPageFile(const ScanSettings& settings, uint32_t pattern,
                                      uint32_t width, uint32_t height, const Cut& cut,
                                      const PageLook& look) {
  const std::vector<uint8_t> message = EncodeScanRequest(settings);
  const ScanRequest request = ParseScanRequest(message.data(), message.size());
  if (!request.valid) return {};
  PageStream page(request, pattern, width, height, cut, false, look);
  std::vector<size_t> rowStarts;
  // Must come before the first Next, since the starts are noted while the blocks are made.
  page.NoteRowStarts(&rowStarts);
  const bool raw =
      settings.nJpegCompRate != 0 || (settings.nClrMode != 3 && settings.nClrMode != 2);

  if (raw) {
    // The payloads of the data frames, one after another.
    std::vector<uint8_t> stream, block;
    while (page.Next(&block)) stream.insert(stream.end(), block.begin(), block.end());
    std::vector<uint8_t> file;
    size_t at = 0;
    // The length counts class and code but not itself: length 10 means 8 payload bytes, and the
    // next frame starts 14 bytes on. A length below 2 would put the payload's end before its
    // start.
    while (at + 6 <= stream.size()) {
      const uint32_t length = BigEndian32(&stream[at]);
      if (stream[at + 4] != kFrameClass || stream[at + 5] != kFrameData || length < 2) break;
      file.insert(file.end(), stream.begin() + at + 6, stream.begin() + at + 4 + length);
      at += 4 + length;
    }
    return file;
  }

  if (settings.nClrMode == 3) {
    if (page.Kind() != StreamKind::kColour) return {};
    const uint32_t stride = ((3 * width + 3) / 4) * 4;
    std::vector<uint8_t> file = BitmapHeader(width, height, 24, stride, settings.nRez);
    const std::vector<uint8_t> pixels =
        PagePixels(request, look, pattern, width, height, PixelKind::kColourBgr);
    for (uint32_t y = 0; y < height; ++y) {
      file.insert(file.end(), pixels.begin() + static_cast<size_t>(y) * width * 3,
                  pixels.begin() + static_cast<size_t>(y + 1) * width * 3);
      // 3 * width + width % 4 is a multiple of 4, so this fills the row up to the stride: width 5
      // gives 15 + 1 = 16.
      file.insert(file.end(), width % 4, 0);
    }
    // A read that ends inside a row's dropped tail has already written those
    // tail bytes; the writer steps back over them and the next row
    // overwrites them, but behind the last row they stay, past the declared
    // size.
    std::vector<size_t> ends;
    size_t total = 0;
    std::vector<uint8_t> block;
    while (page.Next(&block)) ends.push_back(total += block.size());
    const size_t rowBytes = page.RowBytes();
    size_t extent = file.size();
    for (uint32_t y = 0; y < height; ++y) {
      const size_t tailStart = rowStarts[y] + 3 * static_cast<size_t>(width);
      const size_t rowEnd = rowStarts[y] + rowBytes;
      // The ends rise, so the last one inside the tail wins. An end exactly on either edge of the
      // tail counts as none.
      size_t written = 0;
      for (size_t e : ends)
        if (e > tailStart && e < rowEnd) written = e - tailStart;
      // With width 5 and height 2, a read ending 4 bytes into the last tail gives 54 + 16 + 15 + 4
      // = 89, past the padded size of 86.
      extent = std::max(extent, 54 + static_cast<size_t>(y) * stride + 3 * width + written);
    }
    file.resize(extent, kTailByte);
    return file;
  }

  if (page.Kind() != StreamKind::kGrey) return {};
  // Rounds up to a multiple of 4: width 5 gives 8, so 3 zero bytes follow the pixels.
  const uint32_t stride = (width + 3) & ~3u;
  std::vector<uint8_t> file = BitmapHeader(width, height, 8, stride, settings.nRez);
  const std::vector<uint8_t> pixels =
      PagePixels(request, look, pattern, width, height, PixelKind::kGrey);
  for (uint32_t y = 0; y < height; ++y) {
    file.insert(file.end(), pixels.begin() + static_cast<size_t>(y) * width,
                pixels.begin() + static_cast<size_t>(y + 1) * width);
    file.insert(file.end(), stride - width, 0);
  }
  return file;
}

}  // namespace sim
}  // namespace dvd
