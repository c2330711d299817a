/*
 * Builds synthetic page streams in memory, each with the block sizes that cut it. The colour and
 * grey builders add bytes and block sizes in step, while the raw builder assembles the whole
 * stream first and cuts it afterwards. FrameSizes splits the payload for all three. Nothing is
 * kept between calls, so equal arguments give equal streams.
 */
#include "pagefile/test_stream.h"

#include <algorithm>

namespace dvd {
namespace teststream {

namespace {

// Leaves blocks alone, so the caller must count these bytes into a block itself.
void Append(CutStream& s, const std::vector<uint8_t>& bytes) {
  s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
}

// Append bytes as one block of their own.
void AppendBlock(CutStream& s, const std::vector<uint8_t>& bytes) {
  Append(s, bytes);
  s.blocks.push_back(static_cast<uint32_t>(bytes.size()));
}

// Big-endian, as in the frame headers: a width of 300 becomes 01 2C.
std::vector<uint8_t> SizeRecord(uint16_t width, uint16_t height) {
  return {static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
          static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
}

// Frame payload sizes for a total of `total` bytes.
std::vector<uint32_t> FrameSizes(size_t total, uint32_t frameBytes) {
  std::vector<uint32_t> sizes;
  // Keeps the step above 0 even without payload; 10 bytes at 4 per frame give 4, 4, 2.
  if (frameBytes == 0) frameBytes = static_cast<uint32_t>(std::max<size_t>(total, 1));
  for (size_t done = 0; done < total; done += frameBytes) {
    sizes.push_back(static_cast<uint32_t>(std::min<size_t>(frameBytes, total - done)));
  }
  return sizes;
}

}  // namespace

std::vector<uint8_t> FrameHeader(uint32_t length, uint8_t status) {
  return {static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          0x82,
          status};
}

// The length also counts the class and status bytes, so 4 payload bytes give 00 00 00 06 82 81.
std::vector<uint8_t> DataHeader(uint32_t payloadSize) { return FrameHeader(payloadSize + 2, 0x81); }
std::vector<uint8_t> EndOfPage() { return FrameHeader(2, 0x82); }
std::vector<uint8_t> EndOfJob() { return FrameHeader(2, 0x83); }

// Integer division rounds up: width 100 gives 163 / 64 = 2, so 128 pixels and 384 bytes.
uint32_t ColorRowBytes(uint32_t width) { return 3 * ((width + 63) / 64 * 64); }

CutStream ColorPage(uint16_t width, uint16_t height, const std::vector<uint8_t>& receivedRows,
                    const ColorCut& cut) {
  CutStream s;
  AppendBlock(s, DataHeader(4));
  AppendBlock(s, SizeRecord(width, height));
  const uint32_t rowBytes = ColorRowBytes(width);
  const std::vector<uint32_t> frames = FrameSizes(receivedRows.size(), cut.frameBytes);
  size_t offset = 0;  // into receivedRows
  for (size_t f = 0; f < frames.size(); ++f) {
    const bool last = f + 1 == frames.size();
    const std::vector<uint8_t> next = last ? EndOfPage() : DataHeader(frames[f + 1]);
    const bool ridesBehind = last ? cut.endBehindLastRow : cut.headerBehindRow;
    if (f == 0) AppendBlock(s, DataHeader(frames[0]));
    const size_t end = offset + frames[f];
    bool headerDone = false;
    while (offset < end) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(cut.blockSize, end - offset));
      s.bytes.insert(s.bytes.end(), receivedRows.begin() + offset,
                     receivedRows.begin() + offset + n);
      offset += n;
      uint32_t blockSize = n;
      // The header must not push the block past blockSize: at 4096, a last piece of 4090 bytes can
      // take it, one of 4091 cannot.
      if (offset == end && ridesBehind && end % rowBytes == 0 && n + 6 <= cut.blockSize) {
        Append(s, next);
        blockSize += 6;
        headerDone = true;
      }
      s.blocks.push_back(blockSize);
    }
    if (!headerDone) AppendBlock(s, next);
  }
  // The loop sends the end-of-page header behind its last frame, so without rows it is sent here.
  if (frames.empty()) {
    AppendBlock(s, EndOfPage());
  }
  return s;
}

CutStream GrayPage(uint16_t width, uint16_t height, const std::vector<uint8_t>& rows,
                   const GrayCut& cut) {
  CutStream s;
  std::vector<uint8_t> first = DataHeader(4);
  const std::vector<uint8_t> record = SizeRecord(width, height);
  first.insert(first.end(), record.begin(), record.end());
  AppendBlock(s, first);
  size_t offset = 0;
  for (uint32_t frame : FrameSizes(rows.size(), cut.frameBytes)) {
    AppendBlock(s, DataHeader(frame));
    const size_t end = offset + frame;
    while (offset < end) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(cut.blockSize, end - offset));
      s.bytes.insert(s.bytes.end(), rows.begin() + offset, rows.begin() + offset + n);
      s.blocks.push_back(n);
      offset += n;
    }
  }
  AppendBlock(s, EndOfPage());
  return s;
}

CutStream RawPage(const std::vector<uint8_t>& payload, uint32_t frameBytes, uint32_t blockSize) {
  CutStream s;
  size_t offset = 0;
  for (uint32_t frame : FrameSizes(payload.size(), frameBytes)) {
    Append(s, DataHeader(frame));
    s.bytes.insert(s.bytes.end(), payload.begin() + offset, payload.begin() + offset + frame);
    offset += frame;
  }
  Append(s, EndOfPage());
  // Cuts ignore the frames, so a header may span two blocks: 10 payload bytes in frames of 4 make
  // a 34-byte stream, and blocks of 8 split the third header at byte 24.
  for (size_t done = 0; done < s.bytes.size(); done += blockSize) {
    s.blocks.push_back(static_cast<uint32_t>(std::min<size_t>(blockSize, s.bytes.size() - done)));
  }
  return s;
}

std::vector<uint8_t> PatternBytes(uint32_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  uint32_t x = seed * 2654435761u + 1;
  // Zero would stay zero through the shifts and xors below, giving only zero bytes.
  if (x == 0) x = 1;
  for (uint32_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<uint8_t>(x >> 11);
  }
  return bytes;
}

}  // namespace teststream
}  // namespace dvd
