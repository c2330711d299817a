/*
 * Gives the page-file tests a scratch folder, drives a ScanFile with a cut stream and works out
 * which bytes the file should hold afterwards. SetUp must point TMPDIR at the scratch folder
 * before a ScanFile is created. RunWriter then creates one, hands its blocks over through Feed and
 * FeedBlock, destroys it and reads the file back. The expected bodies are computed from the
 * received bytes without calling the writers, so a test compares two separate calculations.
 */
#include "page_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace dvd {
namespace pftest {

const char* WriterName(Writer writer) {
  switch (writer) {
    case Writer::kRaw:
      return "raw";
    case Writer::kColor:
      return "color";
    case Writer::kGray:
      return "gray";
  }
  return "?";
}

void PageFileTest::SetUp() {
  const char* saved = std::getenv("TMPDIR");
  // The flag keeps an unset TMPDIR apart from an empty one, so TearDown knows whether to restore
  // it or remove it.
  hadTmpDir_ = saved != nullptr;
  if (hadTmpDir_) savedTmpDir_ = saved;
  char pattern[] = "/tmp/dvd-pagefile-XXXXXX";
  // mkdtemp fills in the X characters in place, so the pattern has to be a writable array. On
  // failure the assertion leaves SetUp with tempDir_ still empty.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  tempDir_ = pattern;
  ASSERT_EQ(mkdir((tempDir_ + "/" + kFolder).c_str(), 0700), 0);
  setenv("TMPDIR", tempDir_.c_str(), 1);
}

void PageFileTest::TearDown() {
  if (hadTmpDir_) {
    setenv("TMPDIR", savedTmpDir_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::error_code ignored;
  // An empty tempDir_ means no folder was made. The error_code overload reports a failed removal
  // without throwing.
  if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_, ignored);
}

std::string PageFileTest::PathOf(uint32_t id) const {
  // The cast turns 4294967295 into -1, as in the page file's own name.
  return tempDir_ + "//" + kFolder + "/" + std::to_string(static_cast<int32_t>(id));
}

PageFileTest::Result PageFileTest::RunWriter(
    Writer writer, const CutStream& stream, int32_t dpi,
    const std::function<void(const ScanFile&)>& afterBlock) const {
  Result result;
  uint32_t id;
  {
    ScanFile file;
    id = file.CreateScanFile(dpi, kFolder);
    result.handed = Feed(file, writer, stream, afterBlock);
    result.status = file.nStatus;
  }
  // Read only after the inner scope has ended: the destructor writes out what is still buffered.
  result.file = ReadAll(PathOf(id));
  return result;
}

Bytes SizeRecord(uint16_t width, uint16_t height) {
  return {static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
          static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
}

uint32_t Le32(const Bytes& bytes, size_t at) {
  // The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 does
  // not fit a signed int. The caller must make sure that at + 3 lies inside the vector.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat info;
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

void FeedBlock(ScanFile& file, Writer writer, const uint8_t* data, uint32_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memcpy(block.get(), data, size);
  switch (writer) {
    case Writer::kRaw:
      file.WriteRawData(block.get(), size);
      break;
    case Writer::kColor:
      file.WriteColorData(block.get(), size);
      break;
    case Writer::kGray:
      file.WriteGrayData(block.get(), size);
      break;
  }
}

size_t Feed(ScanFile& file, Writer writer, const CutStream& stream,
            const std::function<void(const ScanFile&)>& afterBlock) {
  size_t offset = 0;
  size_t handed = 0;
  for (uint32_t size : stream.blocks) {
    // The status is tested before each block, so the block that ends the page is still counted and
    // those behind it are not handed over.
    if (file.nStatus != FRAME_DATA) break;
    FeedBlock(file, writer, stream.bytes.data() + offset, size);
    if (afterBlock) afterBlock(file);
    offset += size;
    ++handed;
  }
  return handed;
}

CutStream Blocks(const std::vector<Bytes>& blocks) {
  CutStream s;
  for (const Bytes& b : blocks) {
    s.bytes.insert(s.bytes.end(), b.begin(), b.end());
    s.blocks.push_back(static_cast<uint32_t>(b.size()));
  }
  return s;
}

Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + from, bytes.begin() + to);
}

namespace {

// A file as seen through writes at a position.
struct Disk {
  Bytes bytes;
  // Callers may move this back; the next Write then overwrites bytes and lengthens the file only
  // where it passes the old end.
  size_t pos = 0;
  void Write(const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (bytes.size() < pos + n) bytes.resize(pos + n);
    std::memcpy(bytes.data() + pos, data, n);
    pos += n;
  }
};

}  // namespace

Bytes ExpectedColorBody(uint32_t width, const Bytes& receivedRows,
                        const std::vector<size_t>& boundaries) {
  const size_t rowBytes = teststream::ColorRowBytes(width);
  const size_t kept = 3 * width;
  // Three bytes per pixel need width % 4 padding bytes to reach a multiple of four: width 5 keeps
  // 15 bytes and adds 1, width 6 keeps 18 and adds 2.
  const Bytes pad(width % 4, 0);
  Disk disk;
  for (size_t start = 0; start < receivedRows.size(); start += rowBytes) {
    const size_t arrived = std::min(rowBytes, receivedRows.size() - start);
    const uint8_t* row = receivedRows.data() + start;
    if (arrived < rowBytes) {
      disk.Write(row, arrived);
      break;
    }
    size_t tailWritten = 0;
    for (size_t b : boundaries) {
      // Both comparisons are strict: an end exactly behind the kept bytes has no tail before it,
      // and one at the row's end adds none.
      if (b > start + kept && b < start + rowBytes) {
        tailWritten = std::max(tailWritten, b - start - kept);
      }
    }
    const size_t rowStart = disk.pos;
    disk.Write(row, kept + tailWritten);
    // With width 5 and 3 tail bytes, 18 bytes are written, the position returns to 15 and one zero
    // goes there. The next row overwrites the other two tail bytes; behind the last row they stay
    // in the file.
    disk.pos = rowStart + kept;
    disk.Write(pad.data(), pad.size());
  }
  return disk.bytes;
}

Bytes ExpectedGrayBody(uint32_t width, const Bytes& rows) {
  // Rounds up to a multiple of four, so width 2481 gives 2484.
  const size_t stride = (width + 3) / 4 * 4;
  Bytes body;
  for (size_t start = 0; start < rows.size(); start += width) {
    const size_t arrived = std::min<size_t>(width, rows.size() - start);
    body.insert(body.end(), rows.begin() + start, rows.begin() + start + arrived);
    if (arrived == width) body.resize(body.size() + stride - width, 0);
  }
  return body;
}

std::vector<size_t> PayloadBoundaries(size_t total, uint32_t frameBytes, uint32_t blockSize) {
  std::vector<size_t> ends;
  // A frameBytes of 0 means one frame for everything. If total is 0 as well, the loop below does
  // not run.
  const size_t frame = frameBytes == 0 ? total : frameBytes;
  for (size_t frameStart = 0; frameStart < total; frameStart += frame) {
    const size_t frameEnd = std::min(total, frameStart + frame);
    // Cutting starts afresh in each frame: total 10, frames of 6 and blocks of 4 give the ends 4,
    // 6 and 10. blockSize must be at least 1, or b would not advance.
    for (size_t b = frameStart + blockSize; b < frameEnd; b += blockSize) ends.push_back(b);
    ends.push_back(frameEnd);
  }
  return ends;
}

Bytes KeptColorPixels(uint32_t width, uint32_t rows, const Bytes& receivedRows) {
  const size_t rowBytes = teststream::ColorRowBytes(width);
  Bytes pixels;
  for (uint32_t i = 0; i < rows; ++i) {
    auto row = receivedRows.begin() + i * rowBytes;
    pixels.insert(pixels.end(), row, row + 3 * width);
  }
  return pixels;
}

void ExportForDecoder(const std::string& name, const Bytes& file, uint32_t width, uint32_t rows,
                      uint32_t channels, const Bytes& pixels) {
  const char* dir = std::getenv("DVD_BMP_OUT");
  if (dir == nullptr || dir[0] == '\0') return;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const std::string base = std::string(dir) + "/" + name;
  std::ofstream(base + ".bmp", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::ofstream expect(base + ".expect", std::ios::binary);
  // The .expect file is one text line of sizes, with the raw pixel bytes directly behind its
  // newline.
  expect << width << " " << rows << " " << channels << "\n";
  expect.write(reinterpret_cast<const char*>(pixels.data()),
               static_cast<std::streamsize>(pixels.size()));
}

std::string TestCaseName(const std::string& suffix) {
  // GoogleTest returns null here when no test is running, so call this only from inside a test.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + suffix;
  // Names of parameterized tests contain slashes, which would act as folder separators in the
  // exported path.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace pftest
}  // namespace dvd
