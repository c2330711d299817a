// The raw writer: the payloads of the data frames one after another, no
// header bytes, however the frames fall into blocks.
#include <random>

#include "page_test_support.h"

namespace dvd {
namespace pftest {
namespace {

using teststream::DataHeader;
using teststream::EndOfJob;
using teststream::EndOfPage;
using teststream::FrameHeader;
using teststream::PatternBytes;

// Runs go through the fixture's RunWriter at 200 dpi, so the bytes returned include what the
// destructor flushed.
class RawWriterTest : public PageFileTest {
 protected:
  // Feed the blocks and return the file's bytes after the ScanFile is gone.
  Bytes Run(const CutStream& stream, int32_t* status, size_t* handed = nullptr) {
    const Result r = RunWriter(Writer::kRaw, stream, 200);
    // handed may be left out, but status must point to a variable.
    if (handed != nullptr) *handed = r.handed;
    *status = r.status;
    return r.file;
  }
};

// One block may hold the rest of a payload, two whole frames and the end header, so the writer has
// to go on to the next header within the same block.
TEST_F(RawWriterTest, BlockWithEndOfPayloadTwoFramesAndEndOfPage) {
  const Bytes first = PatternBytes(5000, 1);
  const Bytes second = PatternBytes(300, 2);
  const Bytes third = PatternBytes(77, 3);
  // The first frame's payload ends 100 bytes into the second block.
  const Bytes stream =
      Cat({DataHeader(5000), first, DataHeader(300), second, DataHeader(77), third, EndOfPage()});
  // Six header bytes and 4900 of the 5000 payload bytes.
  const size_t firstBlock = 6 + 4900;
  int32_t status;
  size_t handed;
  const Bytes written =
      Run(Blocks({Slice(stream, 0, firstBlock), Slice(stream, firstBlock, stream.size())}), &status,
          &handed);
  EXPECT_EQ(status, FRAME_PAGE_END);
  EXPECT_EQ(handed, 2u);
  EXPECT_EQ(written, Cat({first, second, third}));
}

// Header and payload make 9006 bytes, cut into 4096, 4096 and 814. The end-of-page header then
// arrives in a block of its own, just when the payload count has run out.
TEST_F(RawWriterTest, PayloadOverThreeBlocks) {
  const Bytes payload = PatternBytes(9000, 4);
  const Bytes stream = Cat({DataHeader(9000), payload});
  int32_t status;
  const Bytes written = Run(Blocks({Slice(stream, 0, 4096), Slice(stream, 4096, 8192),
                                    Slice(stream, 8192, stream.size()), EndOfPage()}),
                            &status);
  EXPECT_EQ(status, FRAME_PAGE_END);
  EXPECT_EQ(written, payload);
}

// Creation alone makes the file, so a job that ends before any data leaves an empty file and not a
// missing one. Nothing was written, so it can be read while still open.
TEST_F(RawWriterTest, EndOfJobFirstLeavesTheFileEmpty) {
  ScanFile file;
  const uint32_t id = file.CreateScanFile(200, kFolder);
  FeedBlock(file, Writer::kRaw, EndOfJob().data(), 6);
  EXPECT_EQ(file.nStatus, FRAME_JOB_END);
  EXPECT_TRUE(Exists(PathOf(id)));
  EXPECT_TRUE(ReadAll(PathOf(id)).empty());
}

// The length field counts the class and status bytes too, so an empty payload has length 2. Such a
// frame stands both before and behind the real one, and the next header must be read directly
// after it.
TEST_F(RawWriterTest, DataFrameOfLengthTwoCarriesNothing) {
  const Bytes payload = PatternBytes(10, 5);
  int32_t status;
  const Bytes written = Run(
      Blocks({Cat({DataHeader(0), DataHeader(10), payload, DataHeader(0), EndOfPage()})}), &status);
  EXPECT_EQ(status, FRAME_PAGE_END);
  EXPECT_EQ(written, payload);
}

// Only 4090 payload bytes follow the header, so the accepted frame is still unfinished and the
// status stays FRAME_DATA. One more in the length field must be refused before any payload is
// written.
TEST_F(RawWriterTest, LongestFrameIsAcceptedOneMoreIsRejected) {
  const Bytes start = PatternBytes(4090, 6);
  int32_t status;
  EXPECT_EQ(Run(Blocks({Cat({FrameHeader(0x10000000u, 0x81), start})}), &status), start);
  EXPECT_EQ(status, FRAME_DATA);
  EXPECT_TRUE(Run(Blocks({Cat({FrameHeader(0x10000001u, 0x81), start})}), &status).empty());
  EXPECT_EQ(status, FRAME_ERROR);
}

TEST_F(RawWriterTest, RejectedHeaderKeepsWhatCameBefore) {
  const Bytes good = PatternBytes(50, 7);
  struct {
    const char* what;
    // Four length bytes, highest first, then the class byte and the status byte. Length 12 fits
    // the 10 payload bytes that follow, so in the first two cases only the class or status byte is
    // wrong. Lengths 0 and 1 cannot even cover those two bytes.
    Bytes header;
  } cases[] = {
      {"status byte 0x84", {0, 0, 0, 12, 0x82, 0x84}},
      {"class byte 0x81", {0, 0, 0, 12, 0x81, 0x81}},
      {"length 1", {0, 0, 0, 1, 0x82, 0x81}},
      {"length 0", {0, 0, 0, 0, 0x82, 0x81}},
  };
  for (const auto& c : cases) {
    int32_t status;
    const Bytes written = Run(
        Blocks({Cat({DataHeader(50), good, c.header, PatternBytes(10, 8), EndOfPage()})}), &status);
    EXPECT_EQ(status, FRAME_ERROR) << c.what;
    EXPECT_EQ(written, good) << c.what << ": nothing at or behind the header is written";
  }
}

TEST_F(RawWriterTest, HeaderCutByTheEndOfABlock) {
  const Bytes a = PatternBytes(30, 9);
  const Bytes b = PatternBytes(40, 10);
  const Bytes stream = Cat({DataHeader(30), a, DataHeader(40), b, EndOfPage()});
  // Cut the second header after each of its first five bytes, and the
  // end-of-page header likewise.
  for (size_t cut = 1; cut < 6; ++cut) {
    // The second header starts at 36, behind 6 header and 30 payload bytes, so the cuts fall at 37
    // to 41. The stream is 88 bytes long, which puts the cuts in the last header at 83 to 87.
    for (size_t at : {36 + cut, stream.size() - 6 + cut}) {
      int32_t status;
      const Bytes written =
          Run(Blocks({Slice(stream, 0, at), Slice(stream, at, stream.size())}), &status);
      EXPECT_EQ(status, FRAME_PAGE_END) << "cut at " << at;
      EXPECT_EQ(written, Cat({a, b})) << "cut at " << at;
    }
  }
  // A header over three blocks.
  int32_t status;
  // The six header bytes at 36 to 41 arrive in pieces of 2, 2, 1 and 1.
  const Bytes written = Run(Blocks({Slice(stream, 0, 38), Slice(stream, 38, 40),
                                    Slice(stream, 40, 41), Slice(stream, 41, stream.size())}),
                            &status);
  EXPECT_EQ(status, FRAME_PAGE_END);
  EXPECT_EQ(written, Cat({a, b}));
}

// Any cutting of any frame sequence gives the concatenated payloads.
TEST_F(RawWriterTest, AnyCuttingGivesThePayloads) {
  // The fixed seed repeats the same pages on each run, so the page number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(1234);
  for (int page = 0; page < 60; ++page) {
    // Zero is included, so a page without any payload can come up too.
    const uint32_t total = std::uniform_int_distribution<uint32_t>(0, 40000)(rng);
    const uint32_t frameBytes = std::uniform_int_distribution<uint32_t>(1, 12000)(rng);
    const Bytes payload = PatternBytes(total, page);
    CutStream stream = teststream::RawPage(payload, frameBytes);
    // Re-cut the stream at random points, 1 to 4096 bytes apart.
    const uint32_t maxBlock = std::uniform_int_distribution<uint32_t>(1, 4096)(rng);
    // Only the cuts are replaced; the bytes, headers included, stay as RawPage made them.
    stream.blocks.clear();
    for (size_t done = 0; done < stream.bytes.size();) {
      // At least one byte is taken each time, so the loop ends, and the limit to what is left
      // makes the block sizes add up to the stream.
      const uint32_t n =
          std::min<uint32_t>(std::uniform_int_distribution<uint32_t>(1, maxBlock)(rng),
                             static_cast<uint32_t>(stream.bytes.size() - done));
      stream.blocks.push_back(n);
      done += n;
    }
    int32_t status;
    size_t handed;
    const Bytes written = Run(stream, &status, &handed);
    ASSERT_EQ(status, FRAME_PAGE_END) << "page " << page;
    // The end header is the last thing in the stream, so stopping early would mean that a payload
    // byte was taken for a header.
    ASSERT_EQ(handed, stream.blocks.size()) << "page " << page;
    ASSERT_EQ(written, payload) << "page " << page << ", frames of " << frameBytes
                                << ", blocks up to " << maxBlock;
    // Lasts to the end of this pass, so the next page starts with buffered writes again. A failed
    // assertion also runs the destructor, which keeps the setting from reaching other tests.
    Unbuffered unbuffered;
    ASSERT_EQ(Run(stream, &status), payload) << "page " << page << ", written piece by piece";
  }
}

}  // namespace
}  // namespace pftest
}  // namespace dvd
