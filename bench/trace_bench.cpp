// The cost of the device object's trace where nothing receives it: the
// three DebugTrace lines that the page reader writes for every 4 KiB block
// (a read count, the first six bytes of the block, the read count of
// ReadBulkIn), with the debugger output off ($DOVADUVI_DEBUG_OUTPUT unset on
// Linux).
//
//   dvd_trace_bench [blocks]      (default 1000000)
//
// Prints the time per block. For the instruction count per block, run it
// under callgrind with two block counts and divide the difference:
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null dvd_trace_bench 10000
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "diag/trace.h"

int main(int argc, char** argv) {
  const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  unsigned char block[6] = {0x1B, 0x00, 0x10, 0x00, 0x12, 0x34};
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < blocks; ++i) {
    const int32_t got = 4096 - static_cast<int32_t>(i & 7);
    block[5] = static_cast<unsigned char>(i);
    dvd::DebugTrace("ReadBulkIn NumberOfBytesRead = [%d], [%d]\n", got, 1);
    dvd::DebugTrace("ReadBulkIn NumberOfBytesRead 2nd = [%d]\n", 1);
    dvd::DebugTrace(" 2 = [%02x,%02x,%02x,%02x,%02x,%02x]\n", block[0], block[1], block[2],
                    block[3], block[4], block[5]);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld blocks, %.1f ns per block (three DebugTrace lines)\n", blocks,
              blocks > 0 ? seconds * 1e9 / static_cast<double>(blocks) : 0.0);
  return 0;
}
