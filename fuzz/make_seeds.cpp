// Writes seed inputs for the page writer fuzz targets: well-formed pages of
// each kind, cut as the page reader delivers them, in the fuzz input format
// (see pagefile_fuzz.cpp).
//
//   dvd_pagefile_fuzz_seeds FOLDER   -> FOLDER/raw, FOLDER/color, FOLDER/gray
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pagefile/test_stream.h"

namespace ts = dvd::teststream;

namespace {

void WriteSeed(const std::string& path, uint8_t options, const ts::CutStream& s) {
  std::vector<uint8_t> input = {options, 150};
  size_t offset = 0;
  for (uint32_t size : s.blocks) {
    input.push_back(static_cast<uint8_t>((size - 1) >> 8));
    input.push_back(static_cast<uint8_t>(size - 1));
    input.insert(input.end(), s.bytes.begin() + offset, s.bytes.begin() + offset + size);
    offset += size;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             static_cast<std::streamsize>(input.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  for (const char* kind : {"raw", "color", "gray"}) {
    std::filesystem::create_directories(root + "/" + kind);
  }
  int n = 0;
  for (uint16_t w : {1, 7, 65, 100}) {
    for (uint32_t blockSize : {4096u, 100u, 37u}) {
      const uint8_t options = static_cast<uint8_t>(n % 4);
      const std::string name = "/seed" + std::to_string(n++);
      const uint16_t h = 3;
      ts::ColorCut colorCut;
      colorCut.blockSize = blockSize;
      colorCut.frameBytes = ts::ColorRowBytes(w) * (n % 2 + 1);
      colorCut.headerBehindRow = colorCut.endBehindLastRow = (n % 2) != 0;
      WriteSeed(root + "/color" + name, options,
                ts::ColorPage(w, h, ts::PatternBytes(ts::ColorRowBytes(w) * h, n), colorCut));
      ts::GrayCut grayCut;
      grayCut.blockSize = blockSize;
      grayCut.frameBytes = w * (n % 2 + 1);
      WriteSeed(root + "/gray" + name, options,
                ts::GrayPage(w, h, ts::PatternBytes(uint32_t{w} * h, n), grayCut));
      WriteSeed(root + "/raw" + name, options,
                ts::RawPage(ts::PatternBytes(uint32_t{w} * 40, n), 50 + w, blockSize));
    }
  }
  return 0;
}
