// Page streams: how the simulated scanner frames a page and cuts it into
// bulk reads, and the page file the library is to make of it.
#include <algorithm>

#include "simulator/internal.h"

namespace dvd {
namespace sim {

namespace {

constexpr uint8_t kFrameClass = 0x82;
constexpr uint8_t kFrameData = 0x81;
constexpr uint8_t kFramePageEnd = 0x82;
constexpr uint8_t kBrokenStatus = 0x84;

std::vector<uint8_t> Header(uint32_t length, uint8_t status) {
  return MessageHeader(length, kFrameClass, status);
}

std::vector<uint8_t> SizeRecord(uint32_t width, uint32_t height) {
  return {static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
          static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
}

uint32_t BlockSize(const Cut& cut, uint32_t least) {
  return std::min<uint32_t>(4096, std::max<uint32_t>(least, cut.blockSize));
}

// Append `bytes` as payload blocks of at most `limit` bytes, the first
// continuing `open` (a block begun by this frame's payload) when there is
// one.
void AppendPayload(std::vector<std::vector<uint8_t>>& blocks, bool* open, const uint8_t* bytes,
                   size_t size, uint32_t limit) {
  while (size > 0) {
    if (!*open || blocks.back().size() >= limit) {
      blocks.emplace_back();
      *open = true;
    }
    std::vector<uint8_t>& b = blocks.back();
    size_t take = std::min(size, static_cast<size_t>(limit) - b.size());
    b.insert(b.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
  }
}

void BuildColour(BuiltPage& page, uint32_t pattern, uint32_t w, uint32_t h, const Cut& cut,
                 bool broken) {
  const uint32_t limit = BlockSize(cut, 1);
  const uint32_t rowsPerFrame = std::max<uint32_t>(1, cut.rowsPerFrame);
  const uint32_t rowWidth = (w + 63) & ~63u;
  page.rowBytes = static_cast<size_t>(rowWidth) * 3;
  const std::vector<uint8_t> pixels = ColourPagePixels(pattern, w, h);
  auto& blocks = page.blocks;
  blocks.push_back(Header(6, kFrameData));
  blocks.push_back(SizeRecord(w, h));
  std::vector<uint8_t> row(page.rowBytes, kTailByte);
  size_t total = 10;  // stream offset of the next byte
  bool lastIsPayload = false;
  for (uint32_t r0 = 0; r0 < h; r0 += rowsPerFrame) {
    const uint32_t r1 = std::min(h, r0 + rowsPerFrame);
    std::vector<uint8_t> header =
        Header(static_cast<uint32_t>(2 + (r1 - r0) * page.rowBytes), kFrameData);
    if (broken && r0 == 0) header[5] = kBrokenStatus;
    if (cut.packHeaders && lastIsPayload && blocks.back().size() + 6 <= limit)
      blocks.back().insert(blocks.back().end(), header.begin(), header.end());
    else
      blocks.push_back(header);
    total += header.size();
    bool open = false;
    for (uint32_t y = r0; y < r1; ++y) {
      std::copy(pixels.begin() + static_cast<size_t>(y) * w * 3,
                pixels.begin() + static_cast<size_t>(y + 1) * w * 3, row.begin());
      page.rowStarts.push_back(total);
      AppendPayload(blocks, &open, row.data(), row.size(), limit);
      total += row.size();
    }
    lastIsPayload = true;
  }
  const std::vector<uint8_t> end = Header(2, kFramePageEnd);
  if (cut.packHeaders && !broken && lastIsPayload && blocks.back().size() + 6 <= limit)
    blocks.back().insert(blocks.back().end(), end.begin(), end.end());
  else
    blocks.push_back(end);
}

void BuildGrey(BuiltPage& page, uint32_t pattern, uint32_t w, uint32_t h, const Cut& cut,
               bool broken) {
  const uint32_t limit = BlockSize(cut, 1);
  const uint32_t rowsPerFrame = std::max<uint32_t>(1, cut.rowsPerFrame);
  const std::vector<uint8_t> pixels = GreyPagePixels(pattern, w, h);
  auto& blocks = page.blocks;
  std::vector<uint8_t> first = Header(6, kFrameData);
  const std::vector<uint8_t> size = SizeRecord(w, h);
  first.insert(first.end(), size.begin(), size.end());
  blocks.push_back(first);
  for (uint32_t r0 = 0; r0 < h; r0 += rowsPerFrame) {
    const uint32_t r1 = std::min(h, r0 + rowsPerFrame);
    const size_t bytes = static_cast<size_t>(r1 - r0) * w;
    std::vector<uint8_t> header = Header(static_cast<uint32_t>(2 + bytes), kFrameData);
    if (broken && r0 == 0) header[5] = kBrokenStatus;
    blocks.push_back(header);
    bool open = false;
    AppendPayload(blocks, &open, pixels.data() + static_cast<size_t>(r0) * w, bytes, limit);
  }
  blocks.push_back(Header(2, kFramePageEnd));
}

std::vector<uint8_t> RgbSamples(uint32_t pattern, uint32_t w, uint32_t h) {
  std::vector<uint8_t> bgr = ColourPagePixels(pattern, w, h);
  for (size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  return bgr;
}

int JpegQuality(const std::string& j) {
  if (j == "L2") return 30;
  if (j == "L1") return 50;
  if (j == "H1") return 85;
  if (j == "H2") return 95;
  return 75;
}

std::vector<uint8_t> RawContent(const ScanRequest& req, uint32_t pattern, uint32_t w, uint32_t h) {
  const bool colour = req.M == "COLOR";
  const bool grey = req.M == "GRAY";
  if (req.K == "JPEG" && JpegAvailable()) {
    if (colour) return EncodeJpeg(RgbSamples(pattern, w, h), w, h, 3, JpegQuality(req.J));
    std::vector<uint8_t> samples = GreyPagePixels(pattern, w, h);
    if (!grey) {
      const std::vector<uint8_t> bits = MonoPageBits(pattern, w, h);
      const size_t stride = (static_cast<size_t>(w) + 7) / 8;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          samples[static_cast<size_t>(y) * w + x] =
              (bits[y * stride + x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
    }
    return EncodeJpeg(samples, w, h, 1, JpegQuality(req.J));
  }
  if (req.K == "TIFF") {
    if (colour) return EncodeTiff(RgbSamples(pattern, w, h), w, h, 24, req.dpi);
    if (grey) return EncodeTiff(GreyPagePixels(pattern, w, h), w, h, 8, req.dpi);
    return EncodeTiff(MonoPageBits(pattern, w, h), w, h, 1, req.dpi);
  }
  if (colour) return RgbSamples(pattern, w, h);
  if (grey) return GreyPagePixels(pattern, w, h);
  return MonoPageBits(pattern, w, h);
}

void BuildRaw(BuiltPage& page, const ScanRequest& req, uint32_t pattern, uint32_t w, uint32_t h,
              const Cut& cut, bool broken) {
  const uint32_t limit = BlockSize(cut, 6);
  const size_t framePayload = std::max<uint32_t>(1, cut.rawFramePayload);
  const std::vector<uint8_t> content = RawContent(req, pattern, w, h);

  std::vector<uint8_t> stream;
  std::vector<size_t> headers;
  for (size_t at = 0; at < content.size(); at += framePayload) {
    const size_t n = std::min(framePayload, content.size() - at);
    std::vector<uint8_t> header = Header(static_cast<uint32_t>(2 + n), kFrameData);
    if (broken && at == 0) header[5] = kBrokenStatus;
    headers.push_back(stream.size());
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), content.begin() + at, content.begin() + at + n);
  }
  const size_t endAt = stream.size();
  headers.push_back(endAt);
  const std::vector<uint8_t> end = Header(2, kFramePageEnd);
  stream.insert(stream.end(), end.begin(), end.end());

  // Cut into reads of up to `limit` bytes; a header never straddles two
  // reads, and a broken page sends its end-of-page frame in a read of its
  // own.
  size_t pos = 0, next = 0;
  while (pos < stream.size()) {
    size_t stop = std::min(stream.size(), pos + limit);
    while (next < headers.size() && headers[next] + 6 <= pos) ++next;
    for (size_t i = next; i < headers.size() && headers[i] < stop; ++i)
      if (headers[i] > pos && headers[i] + 6 > stop) stop = headers[i];
    if (broken) {
      if (pos == endAt)
        stop = endAt + 6;
      else if (endAt > pos && endAt < stop)
        stop = endAt;
    }
    page.blocks.emplace_back(stream.begin() + pos, stream.begin() + stop);
    pos = stop;
  }
}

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
  PutLittleEndian(hdr, 22, static_cast<uint32_t>(-static_cast<int64_t>(h)), 4);
  PutLittleEndian(hdr, 26, 1, 2);
  PutLittleEndian(hdr, 28, static_cast<uint32_t>(bits), 2);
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

StreamKind KindOf(const ScanRequest& request) {
  if (request.J == "M" && request.M == "COLOR") return StreamKind::kColour;
  if (request.J == "M" && request.M == "GRAY") return StreamKind::kGrey;
  return StreamKind::kRaw;
}

}  // namespace

BuiltPage BuildPage(const ScanRequest& request, uint32_t pattern, uint32_t width, uint32_t height,
                    const Cut& cut, bool broken) {
  BuiltPage page;
  page.kind = KindOf(request);
  switch (page.kind) {
    case StreamKind::kColour:
      BuildColour(page, pattern, width, height, cut, broken);
      break;
    case StreamKind::kGrey:
      BuildGrey(page, pattern, width, height, cut, broken);
      break;
    case StreamKind::kRaw:
      BuildRaw(page, request, pattern, width, height, cut, broken);
      break;
  }
  return page;
}

std::vector<std::vector<uint8_t>> PageBlocks(const ScanRequest& request, uint32_t pattern,
                                             uint32_t width, uint32_t height, const Cut& cut,
                                             bool broken) {
  return BuildPage(request, pattern, width, height, cut, broken).blocks;
}

std::vector<uint8_t> ExpectedPageFile(const ScanSettings& settings, uint32_t pattern,
                                      uint32_t width, uint32_t height, const Cut& cut) {
  const std::vector<uint8_t> message = EncodeScanRequest(settings);
  const ScanRequest request = ParseScanRequest(message.data(), message.size());
  if (!request.valid) return {};
  const BuiltPage page = BuildPage(request, pattern, width, height, cut, false);
  const bool raw =
      settings.nJpegCompRate != 0 || (settings.nClrMode != 3 && settings.nClrMode != 2);

  if (raw) {
    // The payloads of the data frames, one after another.
    std::vector<uint8_t> stream;
    for (const auto& b : page.blocks) stream.insert(stream.end(), b.begin(), b.end());
    std::vector<uint8_t> file;
    size_t at = 0;
    while (at + 6 <= stream.size()) {
      const uint32_t length = BigEndian32(&stream[at]);
      if (stream[at + 4] != kFrameClass || stream[at + 5] != kFrameData || length < 2) break;
      file.insert(file.end(), stream.begin() + at + 6, stream.begin() + at + 4 + length);
      at += 4 + length;
    }
    return file;
  }

  if (settings.nClrMode == 3) {
    if (page.kind != StreamKind::kColour) return {};
    const uint32_t stride = ((3 * width + 3) / 4) * 4;
    std::vector<uint8_t> file = BitmapHeader(width, height, 24, stride, settings.nRez);
    const std::vector<uint8_t> pixels = ColourPagePixels(pattern, width, height);
    for (uint32_t y = 0; y < height; ++y) {
      file.insert(file.end(), pixels.begin() + static_cast<size_t>(y) * width * 3,
                  pixels.begin() + static_cast<size_t>(y + 1) * width * 3);
      file.insert(file.end(), width % 4, 0);
    }
    // A read that ends inside a row's dropped tail has already written those
    // tail bytes; the writer steps back over them and the next row
    // overwrites them, but behind the last row they stay, past the declared
    // size.
    std::vector<size_t> ends;
    size_t total = 0;
    for (const auto& b : page.blocks) ends.push_back(total += b.size());
    size_t extent = file.size();
    for (uint32_t y = 0; y < height; ++y) {
      const size_t tailStart = page.rowStarts[y] + 3 * static_cast<size_t>(width);
      const size_t rowEnd = page.rowStarts[y] + page.rowBytes;
      size_t written = 0;
      for (size_t e : ends)
        if (e > tailStart && e < rowEnd) written = e - tailStart;
      extent = std::max(extent, 54 + static_cast<size_t>(y) * stride + 3 * width + written);
    }
    file.resize(extent, kTailByte);
    return file;
  }

  if (page.kind != StreamKind::kGrey) return {};
  const uint32_t stride = (width + 3) & ~3u;
  std::vector<uint8_t> file = BitmapHeader(width, height, 8, stride, settings.nRez);
  const std::vector<uint8_t> pixels = GreyPagePixels(pattern, width, height);
  for (uint32_t y = 0; y < height; ++y) {
    file.insert(file.end(), pixels.begin() + static_cast<size_t>(y) * width,
                pixels.begin() + static_cast<size_t>(y + 1) * width);
    file.insert(file.end(), stride - width, 0);
  }
  return file;
}

}  // namespace sim
}  // namespace dvd
