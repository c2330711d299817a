// Fuzz target of the page writers: arbitrary sequences of blocks, each copied
// into a heap buffer of its exact size (so that a read past a block is
// caught), handed to one writer while nStatus is FRAME_DATA, as the page
// reader does.
//
// Input: byte 0 holds options (bit 0: write piece by piece without the output
// buffer; bit 1: end with DeleteScanFile rather than destruction), byte 1 the
// resolution / 2, then blocks, each a two-byte big-endian length (taken modulo
// 4096, plus 1) and its bytes (cut short by the end of the input).
//
// Built once per writer: DVD_FUZZ_WRITER 0 raw, 1 colour, 2 grey.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/check.h"
#include "pagefile/scan_file.h"
#include "platform/platform.h"

#ifndef DVD_FUZZ_WRITER
#error "DVD_FUZZ_WRITER must be 0 (raw), 1 (colour) or 2 (grey)"
#endif

namespace {

constexpr const char* kFolder = "dvd-fuzz";

using dvd_fuzz::Check;

void Feed(dvd::ScanFile& file, const uint8_t* block, uint32_t size) {
  switch (DVD_FUZZ_WRITER) {
    case 0:
      file.WriteRawData(block, size);
      break;
    case 1:
      file.WriteColorData(block, size);
      break;
    default:
      file.WriteGrayData(block, size);
      break;
  }
}

void CheckState(const dvd::ScanFile& file) {
  Check(file.nStatus >= dvd::FRAME_DATA && file.nStatus <= dvd::FRAME_ERROR, "nStatus");
  Check(file.nState == dvd::ST_FIRST_HEADER || file.nState == dvd::ST_FRAME_HEADER ||
            file.nState == dvd::ST_FRAME_DATA || file.nState == dvd::ST_IMAGE_SIZE,
        "nState");
  // The frame counts of a page that goes on: never below zero, i.e. never
  // wrapped past the longest frame.
  if (file.nStatus == dvd::FRAME_DATA) {
    Check(file.nRawLeft <= dvd::kMaxFrameLength, "nRawLeft");
    Check(file.nColorLeft <= dvd::kMaxFrameLength, "nColorLeft");
    Check(file.nGrayLeft <= dvd::kMaxFrameLength, "nGrayLeft");
  }
  if (DVD_FUZZ_WRITER == 1 &&
      (file.nState == dvd::ST_FRAME_HEADER || file.nState == dvd::ST_FRAME_DATA)) {
    Check(file.nRowLeft >= 1 && file.nRowLeft <= 3u * static_cast<uint32_t>(file.nRowWidth),
          "colour nRowLeft");
  }
  if (DVD_FUZZ_WRITER == 2 && file.nState == dvd::ST_FRAME_DATA) {
    Check(file.nRowLeft >= 1 && file.nRowLeft <= static_cast<uint32_t>(file.nRowWidth),
          "grey nRowLeft");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char temp[dvd::plat::kMaxPath];
  if (dvd::plat::GetTempPath(sizeof temp, temp) == 0) return 0;
  std::error_code ignored;
  std::filesystem::create_directories(std::string(temp) + kFolder, ignored);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  dvd::ScanFile::SetUnbufferedForTests((options & 1) != 0);
  uint32_t id;
  uint64_t fed = 0;
  {
    dvd::ScanFile file;
    id = file.CreateScanFile(2 * data[1], kFolder);
    size_t pos = 2;
    while (pos + 2 < size && file.nStatus == dvd::FRAME_DATA) {
      uint32_t length = ((static_cast<uint32_t>(data[pos]) << 8 | data[pos + 1]) % 4096) + 1;
      pos += 2;
      if (length > size - pos) length = static_cast<uint32_t>(size - pos);
      std::unique_ptr<uint8_t[]> block(new uint8_t[length]);
      std::memcpy(block.get(), data + pos, length);
      Feed(file, block.get(), length);
      pos += length;
      fed += length;
      CheckState(file);
    }
    if ((options & 2) != 0) file.DeleteScanFile(kFolder);
  }
  char name[dvd::plat::kMaxPath];
  if (dvd::PageFileName(kFolder, id, name, sizeof name)) {
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(name, error);
    // Every byte of a block reaches the file at most once; padding adds at
    // most three bytes per received row, and a row holds at least one byte.
    if (!error) Check(bytes <= 1078 + 4 * fed, "file larger than its input");
    dvd::plat::DeleteFile(name);
  }
  return 0;
}
