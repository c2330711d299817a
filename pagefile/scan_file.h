// The page file of one page: its naming, creation and deletion, the two
// frame header checks, and the raw, colour bitmap and grey bitmap writers.
//
// A page arrives as page data frames (a six-byte header: big-endian length,
// class 0x82, status 0x81/0x82/0x83; then length - 2 payload bytes), read in
// blocks of 1 to 4096 bytes. The writers turn the blocks into the page file:
// the raw writer stores the payloads one after another, the bitmap writers a
// top-down 24-bit or 8-bit grey bitmap.
//
// Output is gathered in a buffer and written in large writes; the buffer is
// flushed whenever nStatus leaves FRAME_DATA and on destruction, so the file
// on disk is complete by the time the caller sees the page end. The bytes of
// the file are the same as if every piece had been written on its own.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace dvd {

// Frame status (nStatus).
enum FrameStatus : int32_t {
  FRAME_DATA = 0,
  FRAME_PAGE_END = 1,
  FRAME_JOB_END = 2,
  FRAME_ERROR = 3,
};

// Bitmap writer states (nState).
enum WriterState : int32_t {
  ST_FIRST_HEADER = 0,
  ST_FRAME_HEADER = 1,
  ST_FRAME_DATA = 2,
  ST_IMAGE_SIZE = 10,
};

// The largest frame length that is accepted.
constexpr uint32_t kMaxFrameLength = 0x10000000u;

// The full name of a page file: the temporary path, a separator, the folder,
// a separator and the id as a signed 32-bit decimal. Return false when the
// temporary path cannot be had or the name does not fit in size bytes or in
// plat::kMaxPath characters (terminator included).
bool PageFileName(const char* folderName, uint32_t fileId, char* name, uint32_t size);

class ScanFile {
 public:
  ScanFile();
  ~ScanFile();
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;

  // Store dpi, take the id from the tick count, create the file; return the id.
  // A file that cannot be created leaves hFile invalid: the writers then go on
  // reading the frames and write nothing.
  uint32_t CreateScanFile(int32_t dpi, const char* folderName);
  // Close and delete the page file (what is still buffered is dropped).
  void DeleteScanFile(const char* folderName);
  // The check of six header bytes: return the length, set nStatus. The
  // writers apply it only where a frame header begins (they know where every
  // frame ends), so pixel bytes never end a page.
  uint32_t ParseFrameHeader(const uint8_t* header);
  // The writers: one block of 1 to 4096 bytes each call; read nStatus after.
  void WriteRawData(const uint8_t* block, uint32_t size);
  void WriteColorData(const uint8_t* block, uint32_t size);
  void WriteGrayData(const uint8_t* block, uint32_t size);

  uint32_t dwFileId = 0;
  plat::Handle hFile = plat::InvalidHandle();
  int32_t nStatus = FRAME_DATA;
  uint32_t nRawLeft = 0;    // raw writer: payload bytes of the current frame to come
  uint32_t nColorLeft = 0;  // colour writer: the same
  uint32_t nGrayLeft = 0;   // grey writer: the same
  int32_t nState = ST_FIRST_HEADER;
  uint32_t nRowLeft = 0;    // bytes of the current received row not yet consumed
  int32_t nRowWidth = 0;    // pixels per received row
  int32_t nHeight = 0;      // rows announced by the size record
  int32_t nGrayStride = 0;  // grey: bytes per bitmap row
  int32_t nWidth = 0;       // colour: pixels per bitmap row
  int32_t nDpi = 200;       // resolution of both axes

  // Size of the output buffer.
  static constexpr uint32_t kBufferSize = 256 * 1024;

  // True once a file write reported fewer bytes than asked (or the file could
  // not be created): nothing more is written to the file.
  bool WriteFailed() const { return writeFailed_; }
  // Bytes of a frame header or size record that the end of the last block
  // cut, kept for the next block.
  uint32_t CarriedBytes() const { return carryLength_; }

  // Tests only: files created from now on write every piece on its own, as
  // when the buffer cannot be had.
  static void SetUnbufferedForTests(bool unbuffered);

 private:
  void WriteColorHeader(int32_t xDpi, int32_t yDpi);
  // Write the rows of a piece of frame payload; return the bytes consumed.
  uint32_t WriteColorRows(const uint8_t* piece, uint32_t size);
  void WriteGrayHeader(int32_t xDpi, int32_t yDpi);
  uint32_t WriteGrayRows(const uint8_t* piece, uint32_t size);

  // Collect `need` bytes (a frame header or a size record) that the end of a
  // block may cut. Return them (in place or from the carry-over), advancing
  // p and r past them, or nullptr when the block ended first; the bytes seen
  // so far are then kept for the next block.
  const uint8_t* Gather(const uint8_t*& p, uint32_t& r, uint32_t need);
  // The size record behind the first frame header of a bitmap page, from
  // Gather: false while it is not whole, and when its width is zero (rows of
  // no bytes: no bitmap can be made of the page), nStatus then FRAME_ERROR.
  bool TakeSizeRecord(const uint8_t*& p, uint32_t& r, uint32_t* width, uint32_t* height);
  // The next frame header of a bitmap page, from Gather: left takes its
  // payload count, and a data frame puts the writer in ST_FRAME_DATA. False
  // while the header is not whole.
  bool StartFrame(const uint8_t*& p, uint32_t& r, uint32_t& left);

  // The file as the writers see it: a position that Put and PutZeros advance
  // and MoveBack moves back; the buffer holds what is not on disk yet.
  void Put(const uint8_t* data, uint32_t length);
  void PutZeros(uint32_t length);
  void MoveBack(uint32_t distance);
  void Flush();
  void FlushIfDone();
  void WriteDirect(const uint8_t* data, uint32_t length);

  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t bufferEnd_ = 0;  // bytes held in the buffer
  uint32_t bufferPos_ = 0;  // the file position, within the buffer (<= bufferEnd_)
  bool writeFailed_ = true;
  uint8_t carry_[6] = {};
  uint32_t carryLength_ = 0;
};

}  // namespace dvd
