// One A4 page through its page writer, in a process of its own (so that its
// peak memory is the writer's), for bench/run-table.sh.
//
//   dvd_writer_bench write KIND DPI FOLDER    the page's stream, as the
//       simulated scanner frames and cuts it, block by block into the
//       writer that reads it (KIND colour, grey: the bitmap writers; raw:
//       the raw writer, with the plain RGB pixels the scanner sends for a
//       compressed-format request); the page file goes to FOLDER under the
//       temporary folder. Prints "stream=BYTES file=BYTES seconds=S path=P":
//       S is the time from the created file to the closed file, as dd
//       counts its own (the making of the stream left out).
//   dvd_writer_bench pixels KIND DPI PATH     the same page's plain pixels
//       (RGB, or one byte a pixel for grey) into PATH; prints "width=W
//       height=H".
//
// The writer's calls are the functions DvdBenchCreate, DvdBenchBlock and
// DvdBenchClose, so that callgrind can count them alone
// (--toggle-collect=DvdBench*).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pagefile/scan_file.h"
#include "platform/platform.h"
#include "simulator/internal.h"
#include "simulator/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace plat = dvd::plat;
namespace sim = dvd::sim;

enum class Kind { kColour, kGrey, kRaw };

bool ParseKind(const char* text, Kind* kind) {
  if (std::strcmp(text, "colour") == 0)
    *kind = Kind::kColour;
  else if (std::strcmp(text, "grey") == 0)
    *kind = Kind::kGrey;
  else if (std::strcmp(text, "raw") == 0)
    *kind = Kind::kRaw;
  else
    return false;
  return true;
}

uint32_t Pixels(double millimetres, uint32_t dpi) {
  return static_cast<uint32_t>(std::lround(millimetres * dpi / 25.4));
}

sim::ScanRequest Request(Kind kind, uint32_t dpi) {
  sim::ScanRequest r;
  r.valid = true;
  r.M = kind == Kind::kGrey ? "GRAY" : "COLOR";
  // A compressed-format request with plain pixels: the raw stream.
  r.J = kind == Kind::kRaw ? "L1" : "M";
  r.K = "RGB";
  r.dpi = dpi;
  return r;
}

}  // namespace

extern "C" {

__attribute__((noinline)) uint32_t DvdBenchCreate(dvd::ScanFile* file, uint32_t dpi,
                                                  const char* folder) {
  return file->CreateScanFile(static_cast<int32_t>(dpi), folder);
}

__attribute__((noinline)) void DvdBenchBlock(dvd::ScanFile* file, int kind, const uint8_t* data,
                                             uint32_t size) {
  switch (static_cast<Kind>(kind)) {
    case Kind::kColour:
      file->WriteColorData(data, size);
      break;
    case Kind::kGrey:
      file->WriteGrayData(data, size);
      break;
    case Kind::kRaw:
      file->WriteRawData(data, size);
      break;
  }
}

__attribute__((noinline)) void DvdBenchClose(dvd::ScanFile* file) { delete file; }

}  // extern "C"

namespace {

int Write(Kind kind, uint32_t dpi, const char* folder) {
  const uint32_t w = Pixels(210, dpi), h = Pixels(297, dpi);
  sim::PageStream stream(Request(kind, dpi), 1, w, h, sim::Cut{}, false, sim::PageLook{});
  uint64_t streamBytes = 0;
  Clock::duration spent{};

  // As dd's own figure: from the open file to the closed file.
  dvd::ScanFile* file = new dvd::ScanFile;
  const uint32_t id = DvdBenchCreate(file, dpi, folder);
  Clock::time_point t;
  // The stream is made ahead in pieces of up to 32 blocks (128 KiB, held in the cache as a block
  // the driver has just read is), which then go to the writer under one look at the clock.
  std::vector<std::vector<uint8_t>> piece(32);
  bool ended = false, more = true;
  while (more && !ended) {
    size_t n = 0;
    while (n < piece.size() && (more = stream.Next(&piece[n]))) {
      streamBytes += piece[n].size();
      ++n;
    }
    t = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      DvdBenchBlock(file, static_cast<int>(kind), piece[i].data(),
                    static_cast<uint32_t>(piece[i].size()));
      if (file->nStatus != dvd::FRAME_DATA) {
        ended = true;
        break;
      }
    }
    spent += Clock::now() - t;
  }
  ended = ended && file->nStatus == dvd::FRAME_PAGE_END && !file->WriteFailed();
  t = Clock::now();
  DvdBenchClose(file);
  spent += Clock::now() - t;
  if (!ended) {
    std::fprintf(stderr, "dvd_writer_bench: the page did not end cleanly\n");
    return 1;
  }
  char name[plat::kMaxPath];
  dvd::PageFileName(folder, id, name, sizeof name);
  FILE* f = std::fopen(name, "rb");
  long size = -1;
  if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (f != nullptr) std::fclose(f);
  std::printf("stream=%llu file=%ld seconds=%.6f path=%s\n",
              static_cast<unsigned long long>(streamBytes), size,
              std::chrono::duration<double>(spent).count(), name);
  return 0;
}

int Pixels(Kind kind, uint32_t dpi, const char* path) {
  const uint32_t w = Pixels(210, dpi), h = Pixels(297, dpi);
  const size_t rowBytes = kind == Kind::kGrey ? w : static_cast<size_t>(w) * 3;
  std::vector<uint8_t> row(rowBytes);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 1;
  for (uint32_t y = 0; y < h; ++y) {
    if (kind == Kind::kGrey)
      sim::GreyRow(1, w, y, row.data());
    else
      sim::ColourRowRgb(1, w, y, row.data());
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
  std::printf("width=%u height=%u\n", w, h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Kind kind;
  if (argc == 5 && ParseKind(argv[2], &kind)) {
    const uint32_t dpi = static_cast<uint32_t>(std::atoi(argv[3]));
    if (std::strcmp(argv[1], "write") == 0) return Write(kind, dpi, argv[4]);
    if (std::strcmp(argv[1], "pixels") == 0) return Pixels(kind, dpi, argv[4]);
  }
  std::fprintf(stderr,
               "usage: dvd_writer_bench write colour|grey|raw DPI FOLDER\n"
               "       dvd_writer_bench pixels colour|grey DPI PATH\n");
  return 2;
}
