// The colour and grey bitmap writers: state machines over the blocks of one
// page that write a top-down bitmap file.
//
// Colour: the first header alone, then the size record (width, height: two
// big-endian 16-bit numbers) alone, then data frames whose received rows hold
// the width rounded up to 64 pixels, three bytes each; each bitmap row keeps
// the first 3 x width bytes and pads them to a multiple of four.
// Grey: the first header with the size record behind it, then data frames of
// rows of width bytes; each bitmap row is padded to a multiple of four.
#include <algorithm>
#include <cstring>

#include "pagefile/scan_file.h"

namespace dvd {

namespace {

constexpr uint32_t kBitmapHeaderSize = 54;
constexpr uint32_t kPaletteSize = 1024;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// Pixels per metre of a resolution in dots per inch, truncated.
int32_t PixelsPerMetre(int32_t dpi) {
  const int32_t scaled = static_cast<int32_t>(static_cast<uint32_t>(dpi) * 1000u);
  return static_cast<int32_t>(scaled / 25.4);
}

// The 54 bytes of the bitmap file header and info header.
void BuildBitmapHeader(uint8_t* h, uint32_t fileSize, uint32_t dataOffset, int32_t width,
                       int32_t height, uint32_t bitsPerPixel, int32_t xDpi, int32_t yDpi) {
  std::memset(h, 0, kBitmapHeaderSize);
  h[0] = 0x42;
  h[1] = 0x4D;
  Put32(h + 2, fileSize);
  Put32(h + 10, dataOffset);
  Put32(h + 14, 40);
  Put32(h + 18, static_cast<uint32_t>(width));
  Put32(h + 22, 0u - static_cast<uint32_t>(height));  // negative: rows top-down
  Put16(h + 26, 1);
  Put16(h + 28, bitsPerPixel);
  Put32(h + 38, static_cast<uint32_t>(PixelsPerMetre(xDpi)));
  Put32(h + 42, static_cast<uint32_t>(PixelsPerMetre(yDpi)));
}

uint32_t SizeWidth(const uint8_t* record) {
  return static_cast<uint32_t>(record[0]) << 8 | record[1];
}

uint32_t SizeHeight(const uint8_t* record) {
  return static_cast<uint32_t>(record[2]) << 8 | record[3];
}

// The payload count of a frame. ParseFrameHeader rejects a length below 2.
uint32_t Payload(uint32_t length) { return length >= 2 ? length - 2 : 0; }

}  // namespace

bool ScanFile::TakeSizeRecord(const uint8_t*& p, uint32_t& r, uint32_t* width, uint32_t* height) {
  const uint8_t* record = Gather(p, r, 4);
  if (record == nullptr) return false;
  *width = SizeWidth(record);
  *height = SizeHeight(record);
  if (*width == 0) {
    nStatus = FRAME_ERROR;
    return false;
  }
  return true;
}

bool ScanFile::StartFrame(const uint8_t*& p, uint32_t& r, uint32_t& left) {
  const uint8_t* header = Gather(p, r, 6);
  if (header == nullptr) return false;
  left = Payload(ParseFrameHeader(header));
  if (nStatus == FRAME_DATA) nState = ST_FRAME_DATA;
  return true;
}

// ---------------------------------------------------------------- colour

void ScanFile::WriteColorHeader(int32_t xDpi, int32_t yDpi) {
  nRowLeft = 3u * static_cast<uint32_t>(nRowWidth);
  const uint32_t w = static_cast<uint32_t>(nWidth);
  const uint32_t fileSize =
      (3u * w + 3u) / 4u * 4u * static_cast<uint32_t>(nHeight) + kBitmapHeaderSize;
  uint8_t header[kBitmapHeaderSize];
  BuildBitmapHeader(header, fileSize, kBitmapHeaderSize, nWidth, nHeight, 24, xDpi, yDpi);
  Put(header, sizeof header);
}

uint32_t ScanFile::WriteColorRows(const uint8_t* piece, uint32_t size) {
  const uint32_t rowBytes = 3u * static_cast<uint32_t>(nRowWidth);
  const uint32_t tail = 3u * static_cast<uint32_t>(nRowWidth - nWidth);
  const uint32_t pad = static_cast<uint32_t>(nWidth) % 4u;
  // Never past the end of the frame: what follows it is no pixel data.
  uint32_t r = std::min(size, nColorLeft);
  const uint8_t* p = piece;
  uint32_t consumed = 0;
  for (;;) {
    // The frame is used up (r never reaches past it).
    if (nColorLeft == 0) return consumed;
    if (nRowLeft > r) {
      // The row goes on past the piece: all of it goes into the file, tail
      // bytes included; the end of the row moves back over those.
      Put(p, r);
      nRowLeft -= r;
      nColorLeft -= r;
      return consumed + r;
    }
    if (nRowLeft > tail) {
      Put(p, nRowLeft - tail);
    } else if (nRowLeft < tail) {
      MoveBack(tail - nRowLeft);
    }
    p += nRowLeft;
    r -= nRowLeft;
    nColorLeft -= nRowLeft;
    consumed += nRowLeft;
    PutZeros(pad);
    nRowLeft = rowBytes;
  }
}

void ScanFile::WriteColorData(const uint8_t* block, uint32_t size) {
  const uint8_t* p = block;
  uint32_t r = size;
  switch (nState) {
    case ST_FIRST_HEADER: {
      const uint8_t* header = Gather(p, r, 6);
      if (header == nullptr) break;
      ParseFrameHeader(header);
      if (nStatus == FRAME_DATA) nState = ST_IMAGE_SIZE;
      break;
    }
    case ST_IMAGE_SIZE: {
      uint32_t w, h;
      if (!TakeSizeRecord(p, r, &w, &h)) break;
      nWidth = static_cast<int32_t>(w);
      nRowWidth = static_cast<int32_t>((w & ~63u) + ((w & 63u) != 0 ? 64u : 0u));
      nHeight = static_cast<int32_t>(h);
      WriteColorHeader(nDpi, nDpi);
      nState = ST_FRAME_HEADER;
      break;
    }
    case ST_FRAME_HEADER:
      StartFrame(p, r, nColorLeft);
      break;
    case ST_FRAME_DATA: {
      const uint32_t consumed = WriteColorRows(p, r);
      p += consumed;
      r -= consumed;
      // Bytes behind the end of the frame: the next frame header (the bytes
      // behind that header are not used).
      if (nColorLeft == 0 && r > 0 && StartFrame(p, r, nColorLeft) && nStatus != FRAME_DATA) {
        break;
      }
      // The frame is used up: the next block begins with a header. The
      // block's own first bytes are pixels, whatever they look like.
      if (nColorLeft == 0) nState = ST_FRAME_HEADER;
      break;
    }
    default:
      break;
  }
  FlushIfDone();
}

// ---------------------------------------------------------------- grey

void ScanFile::WriteGrayHeader(int32_t xDpi, int32_t yDpi) {
  nRowLeft = static_cast<uint32_t>(nRowWidth);
  nGrayStride = static_cast<int32_t>((static_cast<uint32_t>(nRowWidth) + 3u) & ~3u);
  const uint32_t fileSize = static_cast<uint32_t>(nGrayStride) * static_cast<uint32_t>(nHeight) +
                            kBitmapHeaderSize + kPaletteSize;
  uint8_t header[kBitmapHeaderSize + kPaletteSize];
  BuildBitmapHeader(header, fileSize, kBitmapHeaderSize + kPaletteSize, nRowWidth, nHeight, 8, xDpi,
                    yDpi);
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t* entry = header + kBitmapHeaderSize + 4 * i;
    entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
    entry[3] = 0;
  }
  Put(header, sizeof header);
}

uint32_t ScanFile::WriteGrayRows(const uint8_t* piece, uint32_t size) {
  const uint32_t width = static_cast<uint32_t>(nRowWidth);
  const uint32_t pad = static_cast<uint32_t>(nGrayStride) - width;
  const uint8_t* p = piece;
  uint32_t r = size;
  while (r > 0) {
    if (nRowLeft > r) {
      Put(p, r);
      nRowLeft -= r;
      break;
    }
    Put(p, nRowLeft);
    p += nRowLeft;
    r -= nRowLeft;
    PutZeros(pad);
    nRowLeft = width;
  }
  return size;
}

void ScanFile::WriteGrayData(const uint8_t* block, uint32_t size) {
  const uint8_t* p = block;
  uint32_t r = size;
  switch (nState) {
    case ST_FIRST_HEADER: {
      const uint8_t* header = Gather(p, r, 6);
      if (header == nullptr) break;
      ParseFrameHeader(header);
      if (nStatus != FRAME_DATA) break;
      // The size record lies right behind the header; when the block ends
      // before it, the rest comes with the next block.
      nState = ST_IMAGE_SIZE;
    }
      [[fallthrough]];
    case ST_IMAGE_SIZE: {
      uint32_t w, h;
      if (!TakeSizeRecord(p, r, &w, &h)) break;
      nRowWidth = static_cast<int32_t>(w);
      nHeight = static_cast<int32_t>(h);
      WriteGrayHeader(nDpi, nDpi);
      nState = ST_FRAME_HEADER;
      break;
    }
    case ST_FRAME_HEADER:
      StartFrame(p, r, nGrayLeft);
      break;
    case ST_FRAME_DATA: {
      // Never past the end of the frame: what follows it is no pixel data.
      const uint32_t consumed = WriteGrayRows(p, std::min(r, nGrayLeft));
      nGrayLeft -= consumed;
      p += consumed;
      r -= consumed;
      if (nGrayLeft != 0) break;
      nState = ST_FRAME_HEADER;
      // An end header is recognised only where a header begins: at the
      // next block, or behind the payload in this one (taken as a header
      // block of its own). The block's first bytes are pixels.
      if (r > 0) StartFrame(p, r, nGrayLeft);
      break;
    }
    default:
      break;
  }
  FlushIfDone();
}

}  // namespace dvd
