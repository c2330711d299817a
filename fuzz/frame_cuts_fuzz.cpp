// Fuzz target of the frame header checks with arbitrary cuts: the same page
// stream cut into blocks anywhere.
//
// Input: byte 0 holds options (bits 0-1: the writer, 0 or 3 raw, 1 colour,
// 2 grey; bits 2-7: where the bitmap writers' header blocks are split),
// byte 1 the resolution / 2, then blocks as in pagefile_fuzz.cpp (a
// two-byte big-endian length taken modulo 4096, plus 1, and its bytes).
//
// Raw writer: the page file holds exactly the payloads of the data frames
// up to the first frame that is not one, and the writer ends in that
// frame's status, however the stream is cut - a header cut by the end of a
// block counts as if it had come whole. The reference is a plain parse of
// the whole stream.
// Colour and grey writers: a block that holds exactly the header (or the
// size record) that the writer waits for, with nothing of it carried over
// from the block before, split in two, gives the same page file and the
// same state as the block whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "pagefile/scan_file.h"
#include "platform/platform.h"

namespace {

constexpr const char* kFolder = "dvd-fuzz-cuts";

using dvd_fuzz::Check;

using Blocks = std::vector<std::vector<uint8_t>>;

// The payloads and the final status of a raw stream, parsed whole.
struct Parsed {
  std::vector<uint8_t> payload;
  int32_t status = dvd::FRAME_DATA;
};

Parsed ParseWhole(const std::vector<uint8_t>& s) {
  Parsed out;
  size_t pos = 0;
  for (;;) {
    if (s.size() - pos < 6) return out;  // the next header has not come whole
    const uint8_t* h = s.data() + pos;
    const uint32_t length = static_cast<uint32_t>(h[0]) << 24 | static_cast<uint32_t>(h[1]) << 16 |
                            static_cast<uint32_t>(h[2]) << 8 | h[3];
    pos += 6;
    if (h[4] != 0x82 || length < 2 || length > dvd::kMaxFrameLength ||
        (h[5] != 0x81 && h[5] != 0x82 && h[5] != 0x83)) {
      out.status = dvd::FRAME_ERROR;
      return out;
    }
    if (h[5] == 0x82) {
      out.status = dvd::FRAME_PAGE_END;
      return out;
    }
    if (h[5] == 0x83) {
      out.status = dvd::FRAME_JOB_END;
      return out;
    }
    const size_t take = std::min<size_t>(length - 2, s.size() - pos);
    out.payload.insert(out.payload.end(), s.begin() + pos, s.begin() + pos + take);
    if (take < length - 2) return out;
    pos += take;
  }
}

struct Result {
  std::vector<uint8_t> file;
  int32_t status;
  int32_t state;
};

void Feed(int writer, dvd::ScanFile& file, const std::vector<uint8_t>& b) {
  // Each block in a heap buffer of its exact size: a read past it is caught.
  std::unique_ptr<uint8_t[]> block(new uint8_t[b.size()]);
  std::memcpy(block.get(), b.data(), b.size());
  const uint32_t size = static_cast<uint32_t>(b.size());
  if (writer == 1) {
    file.WriteColorData(block.get(), size);
  } else if (writer == 2) {
    file.WriteGrayData(block.get(), size);
  } else {
    file.WriteRawData(block.get(), size);
  }
}

// The size of the unit a bitmap writer waits for in its state, or 0.
size_t Unit(int writer, const dvd::ScanFile& file) {
  switch (file.nState) {
    case dvd::ST_FIRST_HEADER:
      return writer == 2 ? 10 : 6;  // grey: the header and the size record
    case dvd::ST_IMAGE_SIZE:
      return 4;
    case dvd::ST_FRAME_HEADER:
      return 6;
    default:
      return 0;
  }
}

// Write the blocks (splitting header blocks when split is set) as the page
// reader does, while nStatus is FRAME_DATA; return the file.
Result Run(int writer, int32_t dpi, const Blocks& blocks, bool split, uint8_t seed) {
  uint32_t id;
  Result r{};
  {
    dvd::ScanFile file;
    id = file.CreateScanFile(dpi, kFolder);
    for (size_t i = 0; i < blocks.size() && file.nStatus == dvd::FRAME_DATA; ++i) {
      const std::vector<uint8_t>& b = blocks[i];
      const size_t unit = Unit(writer, file);
      if (split && unit != 0 && b.size() == unit && file.CarriedBytes() == 0) {
        const size_t at = 1 + (seed + 7 * i) % (unit - 1);
        Feed(writer, file, std::vector<uint8_t>(b.begin(), b.begin() + at));
        if (file.nStatus == dvd::FRAME_DATA) {
          Feed(writer, file, std::vector<uint8_t>(b.begin() + at, b.end()));
        }
      } else {
        Feed(writer, file, b);
      }
    }
    r.status = file.nStatus;
    r.state = file.nState;
  }
  char name[dvd::plat::kMaxPath];
  if (dvd::PageFileName(kFolder, id, name, sizeof name)) {
    std::ifstream in(name, std::ios::binary);
    r.file.assign(std::istreambuf_iterator<char>(in), {});
    in.close();
    dvd::plat::DeleteFile(name);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char temp[dvd::plat::kMaxPath];
  if (dvd::plat::GetTempPath(sizeof temp, temp) == 0) return 0;
  std::error_code ignored;
  std::filesystem::create_directories(std::string(temp) + kFolder, ignored);
  // Two files of one page are made in one run: every tick a new name.
  dvd::plat::SetClockScale(1000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int writer = (data[0] & 3) == 3 ? 0 : data[0] & 3;
  const uint8_t seed = data[0] >> 2;
  const int32_t dpi = 2 * data[1];
  Blocks blocks;
  std::vector<uint8_t> whole;
  size_t pos = 2;
  while (pos + 2 < size) {
    uint32_t length = ((static_cast<uint32_t>(data[pos]) << 8 | data[pos + 1]) % 4096) + 1;
    pos += 2;
    if (length > size - pos) length = static_cast<uint32_t>(size - pos);
    blocks.emplace_back(data + pos, data + pos + length);
    whole.insert(whole.end(), data + pos, data + pos + length);
    pos += length;
  }
  if (writer == 0) {
    const Result cut = Run(writer, dpi, blocks, false, seed);
    const Parsed ref = ParseWhole(whole);
    Check(cut.status == ref.status, "raw: the status of the whole stream");
    Check(cut.file == ref.payload, "raw: the payloads of the whole stream");
    return 0;
  }
  const Result whole_blocks = Run(writer, dpi, blocks, false, seed);
  const Result split = Run(writer, dpi, blocks, true, seed);
  Check(split.status == whole_blocks.status, "bitmap: the status with split headers");
  Check(split.state == whole_blocks.state, "bitmap: the state with split headers");
  Check(split.file == whole_blocks.file, "bitmap: the file with split headers");
  return 0;
}
