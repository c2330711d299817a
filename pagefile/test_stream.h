// Page data streams for tests, benchmarks, fuzzing and the scanner simulator:
// the frames of a page and the cutting of the stream into the bulk-read
// blocks that the writers expect. Pure functions, no I/O.
//
// A cut stream is the page's bytes in order plus the sizes of the blocks that
// carry them: block i is the next blocks[i] bytes of the stream.
#pragma once

#include <cstdint>
#include <vector>

namespace dvd {
namespace teststream {

constexpr uint32_t kBlockSize = 4096;

struct CutStream {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> blocks;
};

// The six header bytes of a frame of the given length (class 0x82).
std::vector<uint8_t> FrameHeader(uint32_t length, uint8_t status);
// A data frame header for a payload of payloadSize bytes.
std::vector<uint8_t> DataHeader(uint32_t payloadSize);
// 00 00 00 02 82 82 and 00 00 00 02 82 83.
std::vector<uint8_t> EndOfPage();
std::vector<uint8_t> EndOfJob();

// The bytes that a colour scanner sends for a page of width x height pixels:
// each received row is the width rounded up to 64 pixels, three bytes each.
uint32_t ColorRowBytes(uint32_t width);

// How a colour page is cut. The first header and the size record come alone,
// each frame header alone, payloads in blocks of up to blockSize bytes from
// the frame's start.
struct ColorCut {
  // Payload bytes per data frame; 0 puts all rows in one frame. A frame may
  // end inside a row; the row then goes on in the next frame.
  uint32_t frameBytes = 0;
  uint32_t blockSize = kBlockSize;
  // When a frame ends with a row and its last block has room, the next
  // frame's header rides at the end of that block.
  bool headerBehindRow = false;
  // The same for the end-of-page header behind the last row.
  bool endBehindLastRow = false;
};

// A colour page from its received rows (height rows of ColorRowBytes(width)
// bytes; fewer or more rows are sent as they are).
CutStream ColorPage(uint16_t width, uint16_t height, const std::vector<uint8_t>& receivedRows,
                    const ColorCut& cut);

// How a grey page is cut: the first header with the size record, each frame
// header alone, payloads in blocks of up to blockSize bytes that end where the
// frame ends, the end-of-page header alone.
struct GrayCut {
  uint32_t frameBytes = 0;  // payload bytes per data frame; 0: one frame
  uint32_t blockSize = kBlockSize;
};

// A grey page from its rows (width bytes each).
CutStream GrayPage(uint16_t width, uint16_t height, const std::vector<uint8_t>& rows,
                   const GrayCut& cut);

// A raw page: the payload in data frames of up to frameBytes bytes, then the
// end-of-page frame, the whole stream cut every blockSize bytes.
CutStream RawPage(const std::vector<uint8_t>& payload, uint32_t frameBytes,
                  uint32_t blockSize = kBlockSize);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> PatternBytes(uint32_t count, uint32_t seed);

}  // namespace teststream
}  // namespace dvd
