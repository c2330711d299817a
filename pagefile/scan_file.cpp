// ScanFile: page file naming, creation and deletion, the frame header
// checks, the output buffer and the raw writer. The bitmap writers are in
// bitmap_writers.cpp.
#include "pagefile/scan_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace dvd {

bool PageFileName(const char* folderName, uint32_t fileId, char* name, uint32_t size) {
  if (name == nullptr || size == 0) return false;
  name[0] = '\0';
  char temp[plat::kMaxPath];
  const uint32_t length = plat::GetTempPath(plat::kMaxPath, temp);
  if (length == 0 || length >= plat::kMaxPath) return false;
  const int written = std::snprintf(name, size, "%s%c%s%c%ld", temp, plat::kPathSeparator,
                                    folderName != nullptr ? folderName : "", plat::kPathSeparator,
                                    static_cast<long>(static_cast<int32_t>(fileId)));
  if (written < 0 || static_cast<uint32_t>(written) >= std::min(size, plat::kMaxPath)) {
    name[0] = '\0';
    return false;
  }
  return true;
}

namespace {

std::atomic<bool> g_unbuffered{false};

}  // namespace

void ScanFile::SetUnbufferedForTests(bool unbuffered) {
  g_unbuffered.store(unbuffered, std::memory_order_relaxed);
}

ScanFile::ScanFile() = default;

ScanFile::~ScanFile() {
  Flush();
  if (plat::IsValid(hFile)) plat::CloseHandle(hFile);
}

uint32_t ScanFile::CreateScanFile(int32_t dpi, const char* folderName) {
  nDpi = dpi;
  dwFileId = plat::GetTickCount();
  char name[plat::kMaxPath];
  // A name that does not fit is not created: the page is read all the same
  // and the writes go nowhere, as for any other file that cannot be created.
  hFile = PageFileName(folderName, dwFileId, name, sizeof name)
              ? plat::CreateFile(name, plat::kGenericRead | plat::kGenericWrite,
                                 plat::kFileShareRead | plat::kFileShareWrite, plat::kCreateAlways,
                                 plat::kFileAttributeNormal)
              : plat::InvalidHandle();
  writeFailed_ = !plat::IsValid(hFile);
  bufferEnd_ = bufferPos_ = 0;
  if (!writeFailed_ && buffer_ == nullptr && !g_unbuffered.load(std::memory_order_relaxed)) {
    // Without a buffer every piece is written on its own.
    buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  }
  return dwFileId;
}

void ScanFile::DeleteScanFile(const char* folderName) {
  bufferEnd_ = bufferPos_ = 0;
  writeFailed_ = true;
  if (plat::IsValid(hFile)) plat::CloseHandle(hFile);
  hFile = plat::InvalidHandle();
  char name[plat::kMaxPath];
  if (PageFileName(folderName, dwFileId, name, sizeof name)) plat::DeleteFile(name);
}

namespace {

uint32_t FrameLength(const uint8_t* h) {
  return static_cast<uint32_t>(h[0]) << 24 | static_cast<uint32_t>(h[1]) << 16 |
         static_cast<uint32_t>(h[2]) << 8 | h[3];
}

}  // namespace

uint32_t ScanFile::ParseFrameHeader(const uint8_t* header) {
  const uint32_t length = FrameLength(header);
  int32_t status = FRAME_ERROR;
  if (header[4] == 0x82) {
    switch (header[5]) {
      case 0x81:
        status = FRAME_DATA;
        break;
      case 0x82:
        status = FRAME_PAGE_END;
        break;
      case 0x83:
        status = FRAME_JOB_END;
        break;
      default:
        break;
    }
  }
  // The length counts the class and status bytes: below 2 the frame is
  // broken and its payload count would be meaningless.
  if (length > kMaxFrameLength || length < 2) status = FRAME_ERROR;
  nStatus = status;
  return length;
}

const uint8_t* ScanFile::Gather(const uint8_t*& p, uint32_t& r, uint32_t need) {
  if (carryLength_ == 0 && r >= need) {
    const uint8_t* unit = p;
    p += need;
    r -= need;
    return unit;
  }
  const uint32_t take = std::min(need - carryLength_, r);
  std::memcpy(carry_ + carryLength_, p, take);
  carryLength_ += take;
  p += take;
  r -= take;
  if (carryLength_ < need) return nullptr;
  carryLength_ = 0;
  return carry_;
}

// ---------------------------------------------------------------- output

void ScanFile::WriteDirect(const uint8_t* data, uint32_t length) {
  uint32_t written = 0;
  if (!plat::WriteFile(hFile, data, length, &written) || written != length) writeFailed_ = true;
}

void ScanFile::Put(const uint8_t* data, uint32_t length) {
  if (writeFailed_ || length == 0) return;
  if (buffer_ == nullptr) {
    WriteDirect(data, length);
    return;
  }
  while (length > 0) {
    if (bufferPos_ == kBufferSize) {
      Flush();
      if (writeFailed_) return;
    }
    const uint32_t n = std::min(length, kBufferSize - bufferPos_);
    std::memcpy(buffer_.get() + bufferPos_, data, n);
    bufferPos_ += n;
    bufferEnd_ = std::max(bufferEnd_, bufferPos_);
    data += n;
    length -= n;
  }
}

void ScanFile::PutZeros(uint32_t length) {
  static const uint8_t kZeros[4] = {};
  while (length > 0) {
    const uint32_t n = std::min<uint32_t>(length, sizeof kZeros);
    Put(kZeros, n);
    length -= n;
  }
}

void ScanFile::MoveBack(uint32_t distance) {
  if (writeFailed_ || distance == 0) return;
  if (buffer_ != nullptr && distance <= bufferPos_) {
    bufferPos_ -= distance;
    return;
  }
  Flush();
  if (!writeFailed_) {
    plat::SetFilePointer(hFile, -static_cast<int64_t>(distance), plat::kFileCurrent, nullptr);
  }
}

void ScanFile::Flush() {
  if (!writeFailed_ && bufferEnd_ > 0) {
    WriteDirect(buffer_.get(), bufferEnd_);
    // A position moved back inside the buffer moves back on disk too: the
    // bytes behind it stay in the file until something overwrites them.
    if (!writeFailed_ && bufferPos_ < bufferEnd_) {
      plat::SetFilePointer(hFile, -static_cast<int64_t>(bufferEnd_ - bufferPos_),
                           plat::kFileCurrent, nullptr);
    }
  }
  bufferEnd_ = bufferPos_ = 0;
}

void ScanFile::FlushIfDone() {
  if (nStatus != FRAME_DATA) Flush();
}

// ---------------------------------------------------------------- raw writer

void ScanFile::WriteRawData(const uint8_t* block, uint32_t size) {
  const uint8_t* p = block;
  uint32_t r = size;
  for (;;) {
    if (carryLength_ == 0) {
      if (nRawLeft >= r) {
        Put(p, r);
        nRawLeft -= r;
        return;
      }
      Put(p, nRawLeft);
      p += nRawLeft;
      r -= nRawLeft;
      nRawLeft = 0;
    }
    // The next frame header begins at p; a header cut by the end of the
    // block is completed from the next one.
    const uint8_t* header = Gather(p, r, 6);
    if (header == nullptr) return;
    const uint32_t payload = ParseFrameHeader(header) - 2;
    if (nStatus != FRAME_DATA) {
      FlushIfDone();
      return;
    }
    if (payload >= r) {
      Put(p, r);
      nRawLeft = payload - r;
      return;
    }
    Put(p, payload);
    p += payload;
    r -= payload;
  }
}

}  // namespace dvd
