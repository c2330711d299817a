// Page writer throughput: feeds whole pages through the raw, colour and grey
// writers in the blocks that the page reader delivers, and beside each the
// plain writing of the same number of bytes to a file in 4096-byte writes,
// and the same writer with one write per piece (no output buffer).
//
//   dvd_pagefile_bench [repetitions]
//
// Files go to the temporary folder ($TMPDIR or /tmp) and are deleted after
// each run. Each figure is the median of the repetitions (default 5), the
// three runs taking turns.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pagefile/scan_file.h"
#include "pagefile/test_stream.h"
#include "platform/platform.h"

namespace {

using dvd::ScanFile;
using dvd::teststream::CutStream;
namespace ts = dvd::teststream;
namespace plat = dvd::plat;

constexpr const char* kFolder = "dvd-bench";

enum class Writer { kRaw, kColor, kGray };

struct Page {
  std::string name;
  Writer writer;
  CutStream stream;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One page through its writer, from CreateScanFile to the closed file.
double RunWriter(const Page& page, uint64_t* fileBytes) {
  const Clock::time_point start = Clock::now();
  uint32_t id;
  {
    ScanFile file;
    id = file.CreateScanFile(300, kFolder);
    const uint8_t* p = page.stream.bytes.data();
    for (uint32_t size : page.stream.blocks) {
      switch (page.writer) {
        case Writer::kRaw:
          file.WriteRawData(p, size);
          break;
        case Writer::kColor:
          file.WriteColorData(p, size);
          break;
        case Writer::kGray:
          file.WriteGrayData(p, size);
          break;
      }
      p += size;
      if (file.nStatus != dvd::FRAME_DATA) break;
    }
    if (file.nStatus != dvd::FRAME_PAGE_END || file.WriteFailed()) {
      std::fprintf(stderr, "%s: the page did not end cleanly\n", page.name.c_str());
      std::exit(1);
    }
  }
  const double seconds = Seconds(Clock::now() - start);
  char name[plat::kMaxPath];
  dvd::PageFileName(kFolder, id, name, sizeof name);
  uint64_t size = 0;
  plat::Handle h = plat::CreateFile(name, plat::kGenericRead | plat::kGenericWrite, 3,
                                    plat::kOpenAlways, plat::kFileAttributeNormal);
  plat::SetFilePointer(h, 0, plat::kFileEnd, &size);
  plat::CloseHandle(h);
  plat::DeleteFile(name);
  *fileBytes = size;
  return seconds;
}

// The same number of bytes written to a file in 4096-byte writes.
double RunPlain(uint64_t bytes) {
  static const std::vector<uint8_t> block = ts::PatternBytes(4096, 9);
  char name[plat::kMaxPath];
  dvd::PageFileName(kFolder, 1, name, sizeof name);
  const Clock::time_point start = Clock::now();
  plat::Handle h = plat::CreateFile(name, plat::kGenericRead | plat::kGenericWrite, 3,
                                    plat::kCreateAlways, plat::kFileAttributeNormal);
  for (uint64_t done = 0; done < bytes; done += 4096) {
    uint32_t written;
    plat::WriteFile(h, block.data(), static_cast<uint32_t>(std::min<uint64_t>(4096, bytes - done)),
                    &written);
  }
  plat::CloseHandle(h);
  const double seconds = Seconds(Clock::now() - start);
  plat::DeleteFile(name);
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Page ColorPage(uint16_t w, uint16_t h) {
  const uint32_t rowBytes = ts::ColorRowBytes(w);
  ts::ColorCut cut;
  cut.frameBytes = rowBytes * 16;
  cut.endBehindLastRow = true;
  return {"colour " + std::to_string(w) + "x" + std::to_string(h), Writer::kColor,
          ts::ColorPage(w, h, ts::PatternBytes(rowBytes * h, w), cut)};
}

Page GrayPage(uint16_t w, uint16_t h) {
  ts::GrayCut cut;
  cut.frameBytes = uint32_t{w} * 16;
  return {"grey " + std::to_string(w) + "x" + std::to_string(h), Writer::kGray,
          ts::GrayPage(w, h, ts::PatternBytes(uint32_t{w} * h, w), cut)};
}

Page RawPage(uint32_t bytes) {
  return {"raw " + std::to_string(bytes / 1000000) + " MB", Writer::kRaw,
          ts::RawPage(ts::PatternBytes(bytes, 7), 0x10000)};
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char temp[plat::kMaxPath];
  plat::GetTempPath(sizeof temp, temp);
  const std::string folder = std::string(temp) + kFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);

  std::vector<Page> pages;
  pages.push_back(ColorPage(2480, 3508));
  pages.push_back(ColorPage(4960, 7016));
  pages.push_back(GrayPage(2481, 3508));
  pages.push_back(RawPage(26000000));

  std::printf("%-18s %9s %8s %7s %12s %11s %7s %16s\n", "page", "stream MB", "file MB", "blocks",
              "writer MB/s", "plain MB/s", "ratio", "per-piece MB/s");
  for (const Page& page : pages) {
    std::vector<double> writer, plain, perPiece;
    uint64_t fileBytes = 0;
    for (int i = 0; i < repetitions; ++i) {
      writer.push_back(RunWriter(page, &fileBytes));
      plain.push_back(RunPlain(page.stream.bytes.size()));
      ScanFile::SetUnbufferedForTests(true);
      perPiece.push_back(RunWriter(page, &fileBytes));
      ScanFile::SetUnbufferedForTests(false);
    }
    const double mb = page.stream.bytes.size() / 1e6;
    const double w = mb / Median(writer);
    const double p = mb / Median(plain);
    std::printf("%-18s %9.1f %8.1f %7zu %12.0f %11.0f %7.2f %16.0f\n", page.name.c_str(), mb,
                fileBytes / 1e6, page.stream.blocks.size(), w, p, w / p, mb / Median(perPiece));
  }
  std::printf(
      "(MB/s of the stream's bytes, median of %d; plain: the same bytes written in 4096-byte "
      "writes;\n per-piece: the writer with one write per piece and per row's padding)\n",
      repetitions);
  std::filesystem::remove(folder, error);
  return 0;
}
