// The page file of one page: its naming, creation and deletion, the two
// frame header checks, and the raw, colour bitmap and grey bitmap writers.
#pragma once

#include <cstdint>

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
  ST_IMAGE_SIZE = 1,
  ST_FRAME_HEADER = 2,
  ST_FRAME_DATA = 10,
};

// The full name of a page file: the temporary path, a separator, the folder,
// a separator and the id as a signed 32-bit decimal. Return false when the
// temporary path cannot be had or the name does not fit in size bytes.
bool PageFileName(const char* folderName, uint32_t fileId, char* name, uint32_t size);

class ScanFile {
 public:
  ScanFile();
  ~ScanFile();
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;

  // Store dpi, take the id from the tick count, create the file; return the id.
  uint32_t CreateScanFile(int32_t dpi, const char* folderName);
  // Close and delete the page file.
  void DeleteScanFile(const char* folderName);
  // The strict check of six header bytes: return the length, set nStatus.
  uint32_t ParseFrameHeader(const uint8_t* header);
  // The lenient check: return the length, set nStatus only for an end frame.
  uint32_t CheckEndFrame(const uint8_t* header);
  // The writers: one block of 1 to 4096 bytes each call; read nStatus after.
  void WriteRawData(const uint8_t* block, uint32_t size);
  void WriteColorData(const uint8_t* block, uint32_t size);
  void WriteGrayData(const uint8_t* block, uint32_t size);

  uint32_t dwFileId = 0;
  plat::Handle hFile = plat::InvalidHandle();
  int32_t nStatus = FRAME_DATA;
  // (the writers' counters and states follow, owned by pagefile/)
};

}  // namespace dvd
