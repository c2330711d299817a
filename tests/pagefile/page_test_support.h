// Shared helpers of the page-file tests: a private temporary folder, feeding
// a cut stream to a writer block by block (each block in a heap buffer of its
// exact size, so a read past a block is caught by AddressSanitizer), expected
// file bodies, and the export of bitmaps for the independent decoder check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pagefile/scan_file.h"
#include "pagefile/test_stream.h"

namespace dvd {
namespace pftest {

using Bytes = std::vector<uint8_t>;
using teststream::CutStream;

enum class Writer { kRaw, kColor, kGray };
const char* WriterName(Writer writer);
inline void PrintTo(Writer writer, std::ostream* os) { *os << WriterName(writer); }

// The page folder name used by the tests.
constexpr const char* kFolder = "VX_TWAIN";

// Every test runs with $TMPDIR pointing at a fresh folder that holds kFolder.
class PageFileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "<temp>/" + "/" + kFolder + "/" + id as signed decimal.
  std::string PathOf(uint32_t id) const;
  const std::string& TempDir() const { return tempDir_; }

  // What feeding a stream to a fresh page file (made at dpi) leaves: the
  // file's bytes once the ScanFile is gone, its last nStatus and the number
  // of blocks handed over. afterBlock, if given, looks at the file after
  // every block.
  struct Result {
    Bytes file;
    int32_t status = FRAME_DATA;
    size_t handed = 0;
  };
  Result RunWriter(Writer writer, const CutStream& stream, int32_t dpi,
                   const std::function<void(const ScanFile&)>& afterBlock = nullptr) const;

 private:
  std::string tempDir_;
  std::string savedTmpDir_;
  bool hadTmpDir_ = false;
};

// While it lives, page files are written one piece per write, without the
// output buffer: the per-piece writes and moves of the file position then
// happen on the file itself.
class Unbuffered {
 public:
  Unbuffered() { ScanFile::SetUnbufferedForTests(true); }
  ~Unbuffered() { ScanFile::SetUnbufferedForTests(false); }
  Unbuffered(const Unbuffered&) = delete;
  Unbuffered& operator=(const Unbuffered&) = delete;
};

// Read a whole file; an empty vector when it does not exist.
Bytes ReadAll(const std::string& path);
bool Exists(const std::string& path);

// Hand one block to a writer through an exactly-sized heap copy.
void FeedBlock(ScanFile& file, Writer writer, const uint8_t* data, uint32_t size);

// Feed the blocks of a cut stream in order while nStatus is FRAME_DATA, as
// the page reader does, calling afterBlock (if given) after every block.
// Return the number of blocks handed over.
size_t Feed(ScanFile& file, Writer writer, const CutStream& stream,
            const std::function<void(const ScanFile&)>& afterBlock = nullptr);

// A stream from explicit blocks.
CutStream Blocks(const std::vector<Bytes>& blocks);

// The size record of a bitmap page: width and height, big-endian.
Bytes SizeRecord(uint16_t width, uint16_t height);

// The little-endian 32-bit value at an offset.
uint32_t Le32(const Bytes& bytes, size_t at);

// Concatenation helpers.
Bytes Cat(const std::vector<Bytes>& parts);
Bytes Slice(const Bytes& bytes, size_t from, size_t to);

// The expected body (the bytes after the headers) of a colour page file.
// boundaries are the offsets into receivedRows at which one block ends and the
// next begins (frame ends included). Each received row puts its first
// 3 x width bytes plus, when a block ended inside its dropped tail, the tail
// bytes up to the last such end into the file; the padding then goes right
// behind the kept bytes, and the next row behind the padding. A last row that
// did not arrive whole leaves what arrived.
Bytes ExpectedColorBody(uint32_t width, const Bytes& receivedRows,
                        const std::vector<size_t>& boundaries);
// The expected body of a grey page file: rows of width bytes, each padded
// with zeros to a multiple of four; a last row that did not arrive whole
// leaves what arrived.
Bytes ExpectedGrayBody(uint32_t width, const Bytes& rows);

// The block ends within the pixel data of a page cut as teststream does.
std::vector<size_t> PayloadBoundaries(size_t total, uint32_t frameBytes, uint32_t blockSize);

// The kept pixels of each received colour row (as the bitmap stores them:
// three bytes per pixel in received order), for rows rows.
Bytes KeptColorPixels(uint32_t width, uint32_t rows, const Bytes& receivedRows);

// Record a bitmap page file and the pixels it must decode to (rows x width
// pixels of `channels` bytes in file order) for the independent decoder
// check. Does nothing unless $DVD_BMP_OUT names a folder.
void ExportForDecoder(const std::string& name, const Bytes& file, uint32_t width, uint32_t rows,
                      uint32_t channels, const Bytes& pixels);

// A page file name unique to the running test, for ExportForDecoder.
std::string TestCaseName(const std::string& suffix = "");

}  // namespace pftest
}  // namespace dvd
