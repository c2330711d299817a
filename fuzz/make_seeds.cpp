// Writes seed inputs for the fuzz targets: well-formed pages of each kind,
// cut as the page reader delivers them, in the page input format (see
// pagefile_fuzz.cpp), also for the frame cut target (frame_cuts_fuzz.cpp);
// machine information replies; scan settings records; drains.
//
//   dvd_pagefile_fuzz_seeds FOLDER   -> FOLDER/raw, FOLDER/color, FOLDER/gray,
//                                       FOLDER/frame_cuts, FOLDER/machine_info,
//                                       FOLDER/scan_request, FOLDER/drain
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pagefile/test_stream.h"
#include "tests/support/worked_example.h"

namespace ts = dvd::teststream;

namespace {

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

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
  for (const char* kind :
       {"raw", "color", "gray", "frame_cuts", "machine_info", "scan_request", "drain"}) {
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
      const ts::CutStream colour =
          ts::ColorPage(w, h, ts::PatternBytes(ts::ColorRowBytes(w) * h, n), colorCut);
      WriteSeed(root + "/color" + name, options, colour);
      // The frame cut target's writer is bits 0-1 of its options byte.
      WriteSeed(root + "/frame_cuts" + name + "c", static_cast<uint8_t>(n << 2 | 1), colour);
      ts::GrayCut grayCut;
      grayCut.blockSize = blockSize;
      grayCut.frameBytes = w * (n % 2 + 1);
      const ts::CutStream grey = ts::GrayPage(w, h, ts::PatternBytes(uint32_t{w} * h, n), grayCut);
      WriteSeed(root + "/gray" + name, options, grey);
      WriteSeed(root + "/frame_cuts" + name + "g", static_cast<uint8_t>(n << 2 | 2), grey);
      const ts::CutStream raw =
          ts::RawPage(ts::PatternBytes(uint32_t{w} * 40, n), 50 + w, blockSize);
      WriteSeed(root + "/raw" + name, options, raw);
      WriteSeed(root + "/frame_cuts" + name + "r", 0, raw);
    }
  }

  // Machine information replies: the lines in order, in another order with
  // other cases, and with an unknown line first.
  const std::string head("\x00\x00\x00\x39\x21\x80\n", 7);
  WriteText(root + "/machine_info/ordered",
            head + "C=210,297\nE=300X300\nF=0,0,210,297\nG=600X600\nM=64\nT=ON\n");
  WriteText(root + "/machine_info/reordered",
            head + "T=off\nM=128\nG=200x200\nF=1,2,3,4\nE=0X0\nC=1,2\n");
  WriteText(root + "/machine_info/unknown", head + "Z=1\nC=5,6\nE=400X400\nM=\nT=ON\n");

  // Settings records: the worked example, its scan area set, and a preview
  // in grey with compression.
  ScanSettings settings = dvd::test::ExampleSettings();
  auto record = [](const ScanSettings& s) {
    std::vector<uint8_t> bytes(sizeof s);
    std::memcpy(bytes.data(), &s, sizeof s);
    return bytes;
  };
  WriteBytes(root + "/scan_request/example", record(settings));
  settings.rctScanArea = DvdRect{10, 20, 300, 400};
  WriteBytes(root + "/scan_request/area", record(settings));
  settings.nClrMode = 2;
  settings.nRez = 200;
  settings.nJpegCompRate = 4;
  settings.nFileFormat = 1;
  WriteBytes(root + "/scan_request/grey_jpeg", record(settings));

  // Drains: the rest of a page and its end frame; six empty reads with data
  // between them; an end frame behind other bytes (no end).
  const std::vector<uint8_t> broken = {0, 0, 0, 0, 0x10, 0x82, 0x84};
  std::vector<uint8_t> drain = broken;
  drain.insert(drain.end(), {0x92, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  drain.insert(drain.end(), {0x52, 0x00, 0, 0, 0, 2, 0x82, 0x82});
  WriteBytes(root + "/drain/end_frame", drain);
  drain = broken;
  drain.insert(drain.end(), {1, 1, 0x12, 0x00, 7, 7, 1, 0, 1, 1});
  WriteBytes(root + "/drain/empty_reads", drain);
  drain = broken;
  drain.insert(drain.end(), {0xB2, 0x00, 0, 0, 0, 2, 0x82, 0x82, 1, 2, 3, 4, 5, 6});
  WriteBytes(root + "/drain/end_frame_behind", drain);
  return 0;
}
