// Page reception: one page from the bulk-in pipe into its page file.
#include <cstring>

#include "device/com.h"
#include "diag/trace.h"
#include "pagefile/scan_file.h"

namespace dvd {

namespace {

const uint8_t kEndOfPage[6] = {0x00, 0x00, 0x00, 0x02, 0x82, 0x82};

// Empty draining reads after which the drain gives up.
constexpr int kDrainEmptyReads = 6;
// The time-out of the draining reads.
constexpr uint32_t kDrainTimeout = 1000;

}  // namespace

int32_t CDoVadUviCom::ReadData(uint32_t* fileId, const char* folderName, uint32_t timeoutMs) {
  DebugTrace("CDoVadUviCom::ReadData\n");
  ScanFile file;
  *fileId = file.CreateScanFile(LoadScanSettings().nRez, folderName);

  uint8_t block[PAGE_BLOCK_SIZE];
  // 0 before the first block, then the count of the previous read.
  uint32_t count = 0;
  for (;;) {
    std::memset(block, 0, sizeof block);
    // Every read of the page runs under the caller's time-out.
    const int32_t ok = ReadBulkIn(hBulkIn, block, sizeof block, &count, READ_MODE_PAGE, timeoutMs);
    DebugTrace("ReadBulkIn NumberOfBytesRead 1st = [%d]\n", ok);
    if (!ok || count == 0) {
      DebugTrace(" Error = %d\n", RecordLastError());
      file.DeleteScanFile(folderName);
      return -1;
    }
    DebugTrace(" 1 = [%02x,%02x,%02x,%02x,%02x,%02x]\n", block[0], block[1], block[2], block[3],
               block[4], block[5]);

    // The writer is chosen for every block afresh.
    const ScanSettings settings = LoadScanSettings();
    if (settings.nJpegCompRate != 0) {
      file.WriteRawData(block, count);
    } else if (settings.nClrMode == 3) {
      file.WriteColorData(block, count);
    } else if (settings.nClrMode == 2) {
      file.WriteGrayData(block, count);
    } else {
      file.WriteRawData(block, count);
    }

    switch (file.nStatus) {
      case FRAME_DATA:
        continue;
      case FRAME_PAGE_END:
        // The writers have flushed the page: a file that missed any byte of
        // it is no page.
        if (file.WriteFailed()) {
          DebugTrace(" Page file not written\n");
          file.DeleteScanFile(folderName);
          return READDATA_FILE_ERROR;
        }
        return READDATA_PAGE_OK;
      case FRAME_JOB_END:
        file.DeleteScanFile(folderName);
        return READDATA_JOB_END;
      default:
        // A rejected frame: the rest of the page is read and thrown away;
        // the file keeps what was written.
        ReadDrain(block, &count);
        return READDATA_RETRY;
    }
  }
}

void CDoVadUviCom::ReadDrain(uint8_t* block, uint32_t* count) {
  int empty = 0;
  for (;;) {
    // Every read of the drain runs under the drain's own 1 s. The buffer is
    // not cleared: after an empty read it still shows the bytes of the last
    // read that delivered any.
    const int32_t ok =
        ReadBulkIn(hBulkIn, block, PAGE_BLOCK_SIZE, count, READ_MODE_DRAIN, kDrainTimeout);
    DebugTrace("ReadBulkIn NumberOfBytesRead 2nd = [%d]\n", ok);
    if (*count == 0 && ++empty == kDrainEmptyReads) return;
    DebugTrace(" 2 = [%02x,%02x,%02x,%02x,%02x,%02x]\n", block[0], block[1], block[2], block[3],
               block[4], block[5]);
    if (*count == sizeof kEndOfPage && std::memcmp(block, kEndOfPage, sizeof kEndOfPage) == 0) {
      return;
    }
    // A disconnect does not wait for the rest of the page.
    if (StopRequested()) return;
  }
}

}  // namespace dvd
