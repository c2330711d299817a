// The grey bitmap writer: header and grey palette, rows padded to the
// stride, frames whose payloads end with their blocks.
#include <algorithm>
#include <random>

#include "page_test_support.h"

namespace dvd {
namespace pftest {
namespace {

using teststream::DataHeader;
using teststream::EndOfJob;
using teststream::EndOfPage;
using teststream::GrayCut;
using teststream::PatternBytes;

// Pixels start here: 54 header bytes plus 256 palette entries of 4 bytes, 54 + 1024 = 1078.
constexpr size_t kHeader = 1078;

// The first data frame of a grey page: its header and the size record.
Bytes First(uint16_t w, uint16_t h) { return Cat({DataHeader(4), SizeRecord(w, h)}); }

// Binds the shared page fixture to the grey writer, with one byte per pixel.
class GrayWriterTest : public PageFileTest {
 protected:
  Result Run(const CutStream& stream, int32_t dpi = 200) {
    return RunWriter(Writer::kGray, stream, dpi);
  }
  // The rows are the received ones, without padding. Slice keeps just the announced w * h pixels,
  // so surplus rows do not reach the decoder check; rows must hold at least that many bytes. The
  // product is taken in size_t so that it is not limited to 32 bits.
  void Export(const Bytes& file, uint32_t w, uint32_t h, const Bytes& rows,
              const std::string& suffix = "") {
    ExportForDecoder(TestCaseName(suffix), file, w, h, 1, Slice(rows, 0, size_t{w} * h));
  }
};

// Width 101 gives a stride of 104, so the file has 1078 + 3 * 104 = 1390 bytes, 0x056E in the size
// field. The pixel offset is 0x0436 = 1078, the height is stored as -3 for rows from the top down,
// and 200 dpi become 7874 (0x1EC2) pixels per metre.
TEST_F(GrayWriterTest, WorkedExample101x3At200Dpi) {
  const Bytes rows = PatternBytes(101 * 3, 1);
  const CutStream stream = teststream::GrayPage(101, 3, rows, GrayCut{});
  const Result r = Run(stream, 200);
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  EXPECT_EQ(r.handed, stream.blocks.size());
  ASSERT_EQ(r.file.size(), 1390u);
  const Bytes header = {0x42, 0x4D, 0x6E, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36,
                        0x04, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00,
                        0xFD, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x1E, 0x00, 0x00, 0xC2, 0x1E,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Slice(r.file, 0, 54), header);
  // Entry i is blue, green and red all equal to i and a zero byte, so a pixel value is its own
  // grey level. Entry 255 ends at 54 + 1024, where the pixels begin.
  for (size_t i = 0; i < 256; ++i) {
    const Bytes entry = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i),
                         0};
    ASSERT_EQ(Slice(r.file, 54 + 4 * i, 58 + 4 * i), entry) << "palette entry " << i;
  }
  for (size_t row = 0; row < 3; ++row) {
    const size_t at = kHeader + 104 * row;
    EXPECT_EQ(Slice(r.file, at, at + 101), Slice(rows, 101 * row, 101 * (row + 1)));
    EXPECT_EQ(Slice(r.file, at + 101, at + 104), Bytes(3, 0));
  }
  Export(r.file, 101, 3, rows);
}

// Feeds a single block and looks at the ScanFile's fields, which the finished file would not show.
// The record is big-endian: 0x012C is width 300, 0x000A height 10. After it the writer must wait
// for a frame header with a whole row still to come.
TEST_F(GrayWriterTest, SizeRecordBehindTheFirstHeader) {
  ScanFile file;
  file.CreateScanFile(200, kFolder);
  const Bytes first = Cat({DataHeader(4), {0x01, 0x2C, 0x00, 0x0A}});
  FeedBlock(file, Writer::kGray, first.data(), static_cast<uint32_t>(first.size()));
  EXPECT_EQ(file.nStatus, FRAME_DATA);
  EXPECT_EQ(file.nState, ST_FRAME_HEADER);
  EXPECT_EQ(file.nRowWidth, 300);
  EXPECT_EQ(file.nHeight, 10);
  EXPECT_EQ(file.nGrayStride, 300);
  EXPECT_EQ(file.nRowLeft, 300u);
}

// The stride is the width rounded up to the next multiple of 4: 101, 102 and 103 all give 104,
// while 100 stays 100. Width 1 is the extreme, with three padding bytes behind each pixel.
TEST_F(GrayWriterTest, RowsPaddedToAMultipleOfFour) {
  const struct {
    uint16_t w;
    uint32_t stride;
  } cases[] = {{1, 4}, {100, 100}, {101, 104}, {102, 104}, {103, 104}, {2481, 2484}};
  for (const auto& c : cases) {
    const Bytes rows = PatternBytes(c.w * 4u, c.w);
    const Result r = Run(teststream::GrayPage(c.w, 4, rows, GrayCut{}));
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    ASSERT_EQ(r.file.size(), kHeader + 4 * c.stride) << c.w;
    EXPECT_EQ(Le32(r.file, 2), kHeader + 4 * c.stride) << c.w;
    EXPECT_EQ(Slice(r.file, kHeader, r.file.size()), ExpectedGrayBody(c.w, rows)) << c.w;
    Export(r.file, c.w, 4, rows, "_" + std::to_string(c.w));
  }
}

TEST_F(GrayWriterTest, AnyExpectedCuttingGivesTheRows) {
  // The fixed seed repeats the same generator sequence on each run, so a failing page number can
  // be looked up again.
  std::mt19937 rng(777);
  for (int page = 0; page < 120; ++page) {
    const uint16_t w = std::uniform_int_distribution<uint16_t>(1, 500)(rng);
    const uint16_t h = std::uniform_int_distribution<uint16_t>(1, 6)(rng);
    const Bytes rows = PatternBytes(uint32_t{w} * h, 200 + page);
    GrayCut cut;
    // Even pages use blocks of at most 300 bytes, which often split a row; odd pages allow blocks
    // larger than a whole page, whose limit is 500 * 6 = 3000 bytes.
    cut.blockSize = page % 2 == 0 ? std::uniform_int_distribution<uint32_t>(1, 300)(rng)
                                  : std::uniform_int_distribution<uint32_t>(1, 4096)(rng);
    const int frames = std::uniform_int_distribution<int>(0, 2)(rng);
    // Choice 1 ends frames at row ends, choice 2 at any byte up to three rows, so a row may run on
    // into the next frame.
    cut.frameBytes = frames == 0   ? 0
                     : frames == 1 ? w * std::uniform_int_distribution<uint32_t>(1, 3)(rng)
                                   : std::uniform_int_distribution<uint32_t>(1, 3u * w)(rng);
    const CutStream stream = teststream::GrayPage(w, h, rows, cut);
    const Result r = Run(stream);
    const std::string what = "page " + std::to_string(page) + ": " + std::to_string(w) + "x" +
                             std::to_string(h) + ", blocks of " + std::to_string(cut.blockSize) +
                             ", frames of " + std::to_string(cut.frameBytes);
    ASSERT_EQ(r.status, FRAME_PAGE_END) << what;
    ASSERT_EQ(r.handed, stream.blocks.size()) << what;
    // Checked first because the slice below starts at kHeader.
    ASSERT_GE(r.file.size(), kHeader) << what;
    ASSERT_EQ(Slice(r.file, kHeader, r.file.size()), ExpectedGrayBody(w, rows)) << what;
    {
      // Lives to the end of this block, so just the second run falls under it. Both runs must give
      // the same file.
      Unbuffered unbuffered;
      ASSERT_EQ(Run(stream).file, r.file) << what << ": written piece by piece";
    }
    Export(r.file, w, h, rows, "_" + std::to_string(page));
  }
}

TEST_F(GrayWriterTest, EndFrameBytesAmongThePixelsAreWrittenAsPixels) {
  // Frames of four rows of 64 bytes, in blocks of 128: the last block of
  // every frame begins 128 bytes into it, with bytes that look like an end
  // header. Only the end-of-page frame behind the last frame ends the page.
  for (const Bytes& end : {EndOfPage(), EndOfJob()}) {
    Bytes rows = PatternBytes(64 * 8, 7);
    // Offsets 128 and 256 + 128 are the starts of the second block in each frame. A writer that
    // looked for a header at every block start would end the page there, with blocks left over and
    // rows missing.
    std::copy(end.begin(), end.end(), rows.begin() + 128);
    std::copy(end.begin(), end.end(), rows.begin() + 256 + 128);
    GrayCut cut;
    cut.frameBytes = 256;
    cut.blockSize = 128;
    const CutStream stream = teststream::GrayPage(64, 8, rows, cut);
    const Result r = Run(stream);
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    EXPECT_EQ(r.handed, stream.blocks.size());
    ASSERT_GE(r.file.size(), kHeader);
    EXPECT_EQ(Slice(r.file, kHeader, r.file.size()), ExpectedGrayBody(64, rows));
    Export(r.file, 64, 8, rows, end == EndOfPage() ? "_page" : "_job");
  }
}

// The 40-byte payload comes as two blocks of 20, the second opening with end-of-page bytes. They
// still count as pixels, so the status stays FRAME_DATA and the frame count reaches 0. The same
// six bytes in the next block are then a real header and end the page.
TEST_F(GrayWriterTest, FrameEndingWithItsBlockTakesTheNextBlockAsAHeader) {
  ScanFile file;
  file.CreateScanFile(200, kFolder);
  const CutStream stream = Blocks(
      {First(10, 4), DataHeader(40), PatternBytes(20, 5), Cat({EndOfPage(), PatternBytes(14, 4)})});
  EXPECT_EQ(Feed(file, Writer::kGray, stream), 4u);
  EXPECT_EQ(file.nStatus, FRAME_DATA);
  EXPECT_EQ(file.nState, ST_FRAME_HEADER);
  EXPECT_EQ(file.nGrayLeft, 0u);
  // The temporary lives until the end of this full expression, so the pointer stays valid during
  // the call.
  FeedBlock(file, Writer::kGray, EndOfPage().data(), 6);
  EXPECT_EQ(file.nStatus, FRAME_PAGE_END);
}

// Padding is written when a row is complete. Two full rows give 208 bytes and the 50 bytes of the
// third follow as they are. There is no Export here, since it would slice 303 pixels out of 252.
TEST_F(GrayWriterTest, RowThatNeverEndsIsWrittenWithoutPadding) {
  const Bytes rows = PatternBytes(2 * 101 + 50, 6);
  const Result r = Run(teststream::GrayPage(101, 3, rows, GrayCut{}));
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  ASSERT_EQ(r.file.size(), kHeader + 2 * 104 + 50);
  EXPECT_EQ(Slice(r.file, kHeader + 208, r.file.size()), Slice(rows, 202, rows.size()));
}

// The announced height goes into the header but does not limit the rows. Five rows are written,
// 1078 + 520 bytes, while the size field stays at 1078 + 208 and the height at -2.
TEST_F(GrayWriterTest, MoreRowsThanAnnouncedAreAllWritten) {
  const Bytes rows = PatternBytes(5 * 101, 7);
  const Result r = Run(teststream::GrayPage(101, 2, rows, GrayCut{}));
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  ASSERT_EQ(r.file.size(), kHeader + 5 * 104);
  EXPECT_EQ(Le32(r.file, 2), kHeader + 2 * 104);
  EXPECT_EQ(static_cast<int32_t>(Le32(r.file, 22)), -2);
  Export(r.file, 101, 2, rows);
}

// The bitmap header needs the size record, so a job that ends before one leaves the file empty,
// and the block behind the end is not handed over.
TEST_F(GrayWriterTest, EndOfJobFirstWritesNothing) {
  const Result r = Run(Blocks({EndOfJob(), First(10, 1)}));
  EXPECT_EQ(r.status, FRAME_JOB_END);
  EXPECT_EQ(r.handed, 1u);
  EXPECT_TRUE(r.file.empty());
}

TEST_F(GrayWriterTest, RejectedHeadersEndWithError) {
  // Length 12 and status byte 0x81 are acceptable; the class byte 0x81 alone causes the rejection.
  const Bytes bad = {0, 0, 0, 12, 0x81, 0x81};
  const struct {
    const char* what;
    CutStream stream;
    size_t handed;
  } cases[] = {
      {"first header", Blocks({Cat({bad, PatternBytes(4, 8)})}), 1},
      {"frame header", Blocks({First(10, 1), bad, PatternBytes(10, 9)}), 2},
      {"header of length 1", Blocks({First(10, 1), {0, 0, 0, 1, 0x82, 0x81}}), 2},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.stream);
    EXPECT_EQ(r.status, FRAME_ERROR) << c.what;
    EXPECT_EQ(r.handed, c.handed) << c.what;
  }
}

// ---------------------------------------------------------------- guards

TEST_F(GrayWriterTest, WidthZeroIsABrokenPage) {
  // One record with zero width only, one with both sizes zero. The page must fail on the block
  // that holds the record, before any bitmap header is written.
  for (const Bytes& first : {First(0, 10), Cat({DataHeader(4), {0, 0, 0, 0}})}) {
    const Result r = Run(Blocks({first, DataHeader(10), PatternBytes(10, 10)}));
    EXPECT_EQ(r.status, FRAME_ERROR);
    EXPECT_EQ(r.handed, 1u);
    EXPECT_TRUE(r.file.empty());
  }
}

TEST_F(GrayWriterTest, FirstHeaderAndSizeRecordCutByBlockEnds) {
  const Bytes rows = PatternBytes(2 * 101, 11);
  const Result plain = Run(teststream::GrayPage(101, 2, rows, GrayCut{}));
  const Bytes first = First(101, 2);
  // The ten bytes are a 6-byte header and a 4-byte record. Cuts 1 to 5 fall inside the header, 6
  // between the two and 7 to 9 inside the record, so the writer has to collect both across blocks.
  for (size_t cut = 1; cut < 10; ++cut) {
    const Result r = Run(
        Blocks({Slice(first, 0, cut), Slice(first, cut, 10), DataHeader(202), rows, EndOfPage()}));
    EXPECT_EQ(r.status, FRAME_PAGE_END) << cut;
    EXPECT_EQ(r.file, plain.file) << cut;
  }
}

TEST_F(GrayWriterTest, NextHeaderSharingTheBlockOfAPayload) {
  const Bytes rows = PatternBytes(3 * 101, 12);
  const Result plain = Run(teststream::GrayPage(101, 3, rows, GrayCut{}));
  // Frame of 150 bytes whose last block carries the next header.
  {
    // The first frame ends 49 bytes into the second row, and the 56-byte block holds its last 50
    // pixels and the 6-byte header of the next. The row must go on in the frame of 153 bytes.
    const CutStream stream =
        Blocks({First(101, 3), DataHeader(150), Slice(rows, 0, 100),
                Cat({Slice(rows, 100, 150), DataHeader(153)}), Slice(rows, 150, 303), EndOfPage()});
    const Result r = RunWriter(Writer::kGray, stream, 200, [](const ScanFile& file) {
      // 153 is the larger of the two payloads. A count taken below zero would, compared as
      // unsigned, be far above it.
      EXPECT_LE(file.nGrayLeft, 153u) << "the frame count never passes below zero";
    });
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    EXPECT_EQ(r.handed, stream.blocks.size());
    EXPECT_EQ(r.file, plain.file) << "no header byte is taken for a pixel";
  }
  // The end-of-page header behind the last row ends the page in that step.
  {
    // The last block is a probe: handed must be 3, so the page ended within the block before it.
    const CutStream stream =
        Blocks({First(101, 3), DataHeader(303), Cat({rows, EndOfPage()}), DataHeader(1)});
    const Result r = Run(stream);
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    EXPECT_EQ(r.handed, 3u);
    EXPECT_EQ(r.file, plain.file);
  }
  // A broken header there is rejected, and none of it is written.
  {
    // All three rows are already written when the status byte 0x99 is refused, so the file equals
    // the good page even though the status is an error.
    const Result r = Run(Blocks(
        {First(101, 3), DataHeader(303), Cat({rows, {0, 0, 0, 9, 0x82, 0x99}}), EndOfPage()}));
    EXPECT_EQ(r.status, FRAME_ERROR);
    EXPECT_EQ(r.file, plain.file);
  }
}

// An empty frame has no payload to wait for, so the next block must be read as a header again.
// Otherwise the header of the 202-byte frame, or the end of the page, would be taken for pixels.
TEST_F(GrayWriterTest, EmptyDataFrameBeforeTheNextHeader) {
  const Bytes rows = PatternBytes(2 * 101, 13);
  const Result plain = Run(teststream::GrayPage(101, 2, rows, GrayCut{}));
  const Result r = Run(
      Blocks({First(101, 2), DataHeader(0), DataHeader(202), rows, DataHeader(0), EndOfPage()}));
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  EXPECT_EQ(r.file, plain.file);
}

}  // namespace
}  // namespace pftest
}  // namespace dvd
