// The colour bitmap writer: the 54 header bytes, received rows cut to the
// width, the dropped tail, the move back of the file position, the padding.
#include <algorithm>
#include <random>

#include "page_test_support.h"

namespace dvd {
namespace pftest {
namespace {

using teststream::ColorCut;
using teststream::ColorRowBytes;
using teststream::DataHeader;
using teststream::EndOfJob;
using teststream::EndOfPage;
using teststream::PatternBytes;

constexpr size_t kHeader = 54;

// A colour page with its rows in one frame, the payload cut at the given
// offsets (besides the frame's end).
CutStream OneFramePage(uint16_t w, uint16_t h, const Bytes& rows, std::vector<size_t> cuts) {
  std::vector<Bytes> blocks = {DataHeader(4), SizeRecord(w, h),
                               DataHeader(static_cast<uint32_t>(rows.size()))};
  cuts.push_back(rows.size());
  size_t from = 0;
  for (size_t to : cuts) {
    blocks.push_back(Slice(rows, from, to));
    from = to;
  }
  blocks.push_back(EndOfPage());
  return Blocks(blocks);
}

class ColorWriterTest : public PageFileTest {
 protected:
  Result Run(const CutStream& stream, int32_t dpi = 300) {
    return RunWriter(Writer::kColor, stream, dpi);
  }
  // Record a finished page for the decoder check.
  void Export(const Bytes& file, uint32_t w, uint32_t h, const Bytes& rows,
              const std::string& suffix = "") {
    ExportForDecoder(TestCaseName(suffix), file, w, h, 3, KeptColorPixels(w, h, rows));
  }
};

TEST_F(ColorWriterTest, WorkedExample100x50At300Dpi) {
  const Bytes rows = PatternBytes(384 * 50, 1);
  const CutStream stream = teststream::ColorPage(100, 50, rows, ColorCut{});
  const Result r = Run(stream, 300);
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  EXPECT_EQ(r.handed, stream.blocks.size());
  const Bytes header = {0x42, 0x4D, 0xCE, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36,
                        0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
                        0xCE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x2E, 0x00, 0x00, 0x23, 0x2E,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(r.file.size(), 15054u);
  EXPECT_EQ(Slice(r.file, 0, kHeader), header);
  for (size_t row = 0; row < 50; ++row) {
    ASSERT_EQ(Slice(r.file, kHeader + 300 * row, kHeader + 300 * (row + 1)),
              Slice(rows, 384 * row, 384 * row + 300))
        << "row " << row;
  }
  Export(r.file, 100, 50, rows);
}

// Widths and block ends that matter: inside the kept part, inside the
// dropped tail, at the kept part's end and at the row's end.
struct CutCase {
  const char* name;
  uint16_t width;
  std::vector<size_t> cuts;  // into the payload of three received rows
  size_t fileSize;           // bytes the file must have
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ColorCutTest : public ColorWriterTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ColorCutTest, RowsCutToTheWidth) {
  const CutCase& c = GetParam();
  const size_t rowBytes = ColorRowBytes(c.width);
  const Bytes rows = PatternBytes(static_cast<uint32_t>(3 * rowBytes), c.width);
  const Result r = Run(OneFramePage(c.width, 3, rows, c.cuts));
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  ASSERT_EQ(r.file.size(), c.fileSize);
  std::vector<size_t> boundaries = c.cuts;
  boundaries.push_back(rows.size());
  EXPECT_EQ(Slice(r.file, kHeader, r.file.size()), ExpectedColorBody(c.width, rows, boundaries));
  Export(r.file, c.width, 3, rows);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, ColorCutTest,
    ::testing::Values(
        // 64: received rows of 192 bytes, all kept, no padding.
        CutCase{"W64_NothingDropped", 64, {100, 192, 300}, 54 + 3 * 192},
        // 65: 384 received, 195 kept, 189 dropped, one zero byte of padding.
        CutCase{"W65_KeptAndPadded", 65, {}, 54 + 3 * 196},
        CutCase{"W65_CutInTail", 65, {384 + 195 + 20}, 54 + 3 * 196},
        // The last row's tail cut 20 bytes in: the padding byte overwrites
        // the first of them, the other 19 stay behind the declared size.
        CutCase{"W65_CutInLastTail", 65, {768 + 195 + 20}, 54 + 3 * 196 + 19},
        // 100: 384 received, 300 kept, 84 dropped, no padding.
        CutCase{"W100_CutInKeptPart", 100, {384 + 150}, 54 + 900},
        CutCase{"W100_CutAtKeptEnd", 100, {384 + 300}, 54 + 900},
        CutCase{"W100_CutAtRowEnd", 100, {384}, 54 + 900},
        CutCase{"W100_CutInTail", 100, {384 + 320}, 54 + 900},
        CutCase{"W100_CutInLastTail", 100, {768 + 320}, 54 + 900 + 20},
        CutCase{"W100_TwoCutsInLastTail", 100, {768 + 320, 768 + 350}, 54 + 900 + 50},
        CutCase{"W100_CutInEveryRow", 100, {10, 384 + 330, 768 + 383}, 54 + 900 + 83},
        // 1: three bytes kept of 192, a tail longer than the next rows.
        CutCase{"W1_CutInFirstTail", 1, {3 + 100}, 54 + 103},
        CutCase{"W63_OneBlockPerByte", 63, {1, 2, 3, 188, 189, 190, 191}, 54 + 3 * 192}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Any cutting that the page reader can deliver gives the bitmap rows, with
// the header of the announced size.
TEST_F(ColorWriterTest, AnyExpectedCuttingGivesTheRows) {
  std::mt19937 rng(4242);
  for (int page = 0; page < 120; ++page) {
    const uint16_t widths[] = {1, 2, 3, 63, 64, 65, 100, 127, 128, 129, 250};
    const uint16_t w =
        page < 11 ? widths[page] : std::uniform_int_distribution<uint16_t>(1, 400)(rng);
    const uint16_t h = std::uniform_int_distribution<uint16_t>(1, 6)(rng);
    const uint32_t rowBytes = ColorRowBytes(w);
    const Bytes rows = PatternBytes(rowBytes * h, 100 + page);
    ColorCut cut;
    cut.blockSize = std::uniform_int_distribution<uint32_t>(1, 4096)(rng);
    if (page % 3 == 0) cut.blockSize = std::uniform_int_distribution<uint32_t>(1, 400)(rng);
    const int frames = std::uniform_int_distribution<int>(0, 2)(rng);
    cut.frameBytes = frames == 0   ? 0
                     : frames == 1 ? rowBytes * std::uniform_int_distribution<uint32_t>(1, 3)(rng)
                                   : std::uniform_int_distribution<uint32_t>(1, 3 * rowBytes)(rng);
    cut.headerBehindRow = (rng() & 1) != 0;
    cut.endBehindLastRow = (rng() & 1) != 0;
    const CutStream stream = teststream::ColorPage(w, h, rows, cut);
    const Result r = Run(stream, 200);
    const std::string what = "page " + std::to_string(page) + ": " + std::to_string(w) + "x" +
                             std::to_string(h) + ", blocks of " + std::to_string(cut.blockSize) +
                             ", frames of " + std::to_string(cut.frameBytes);
    ASSERT_EQ(r.status, FRAME_PAGE_END) << what;
    ASSERT_EQ(r.handed, stream.blocks.size()) << what;
    ASSERT_GE(r.file.size(), kHeader) << what;
    const Result plain = Run(teststream::ColorPage(w, h, rows, ColorCut{}), 200);
    ASSERT_EQ(Slice(r.file, 0, kHeader), Slice(plain.file, 0, kHeader)) << what;
    ASSERT_EQ(
        Slice(r.file, kHeader, r.file.size()),
        ExpectedColorBody(w, rows, PayloadBoundaries(rows.size(), cut.frameBytes, cut.blockSize)))
        << what;
    {
      Unbuffered unbuffered;
      ASSERT_EQ(Run(stream, 200).file, r.file) << what << ": written piece by piece";
    }
    Export(r.file, w, h, rows, "_" + std::to_string(page));
  }
}

// A row whose tail was cut by a block end just where the output buffer
// fills: the move back reaches behind what is still buffered.
TEST_F(ColorWriterTest, TailCutWhereTheBufferFills) {
  // 101 pixels: 303 kept bytes, an 81-byte tail, one byte of padding, 304
  // bytes per bitmap row. The buffer fills 43 bytes into the tail of row 861.
  const uint32_t rowBytes = ColorRowBytes(101);
  const Bytes rows = PatternBytes(rowBytes * 900, 11);
  for (size_t depth : {44u, 60u, 80u}) {
    std::vector<size_t> cuts;
    for (size_t row = 0; row < 900; ++row) cuts.push_back(row * rowBytes + 303 + depth);
    const Result r = Run(OneFramePage(101, 900, rows, cuts));
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    cuts.push_back(rows.size());
    ASSERT_EQ(Slice(r.file, kHeader, r.file.size()), ExpectedColorBody(101, rows, cuts))
        << "cut " << depth << " bytes into each tail";
    Export(r.file, 101, 900, rows, "_" + std::to_string(depth));
  }
}

TEST_F(ColorWriterTest, HeaderFieldsFromTheSizeRecord) {
  const struct {
    uint16_t w, h;
    uint32_t fileSize;
  } cases[] = {
      {1, 1, 58},
      {65, 3, 642},
      {2550, 3508, 26843270},
      // Computed in unsigned 32-bit arithmetic.
      {65535, 65535, 4294770742u},
  };
  for (const auto& c : cases) {
    const Result r = Run(Blocks({DataHeader(4), SizeRecord(c.w, c.h), EndOfPage()}));
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    ASSERT_EQ(r.file.size(), kHeader);
    EXPECT_EQ(Le32(r.file, 2), c.fileSize) << c.w << "x" << c.h;
    EXPECT_EQ(Le32(r.file, 18), c.w);
    EXPECT_EQ(static_cast<int32_t>(Le32(r.file, 22)), -static_cast<int32_t>(c.h));
  }
}

TEST_F(ColorWriterTest, PixelsPerMetreFromDpi) {
  const struct {
    int32_t dpi;
    uint32_t ppm;
  } cases[] = {{90, 3543}, {200, 7874}, {300, 11811}, {400, 15748}, {600, 23622}};
  for (const auto& c : cases) {
    const Result r = Run(Blocks({DataHeader(4), SizeRecord(10, 1), EndOfPage()}), c.dpi);
    ASSERT_EQ(r.file.size(), kHeader);
    EXPECT_EQ(Le32(r.file, 38), c.ppm) << c.dpi;
    EXPECT_EQ(Le32(r.file, 42), c.ppm) << c.dpi;
  }
}

TEST_F(ColorWriterTest, MoreRowsThanAnnouncedAreAllWritten) {
  const Bytes rows = PatternBytes(4 * 384, 2);
  const Result r = Run(OneFramePage(100, 2, rows, {}));
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  ASSERT_EQ(r.file.size(), kHeader + 4 * 300);
  EXPECT_EQ(Le32(r.file, 2), 54u + 2 * 300);
  EXPECT_EQ(static_cast<int32_t>(Le32(r.file, 22)), -2);
  EXPECT_EQ(Slice(r.file, kHeader, r.file.size()), ExpectedColorBody(100, rows, {rows.size()}));
  Export(r.file, 100, 2, rows);
}

TEST_F(ColorWriterTest, RowThatNeverEndsIsWrittenWithoutPadding) {
  // 99 pixels: 297 kept bytes and three bytes of padding per row.
  for (size_t arrived : {100u, 297u, 320u}) {
    const Bytes rows = PatternBytes(2 * 384 + static_cast<uint32_t>(arrived), 3);
    const Result r = Run(OneFramePage(99, 3, rows, {}));
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    ASSERT_EQ(r.file.size(), kHeader + 2 * 300 + arrived) << arrived;
    EXPECT_EQ(Slice(r.file, kHeader + 600, r.file.size()), Slice(rows, 768, rows.size()));
    EXPECT_EQ(Slice(r.file, kHeader + 297, kHeader + 300), Bytes(3, 0));
  }
}

TEST_F(ColorWriterTest, BytesBehindTheSizeRecordAndHeadersAreNotWritten) {
  const Bytes rows = PatternBytes(2 * 384, 4);
  const Bytes junk(10, 0xEE);
  const Result r = Run(Blocks({Cat({DataHeader(4), junk}), Cat({SizeRecord(100, 2), junk}),
                               Cat({DataHeader(384), junk}), Slice(rows, 0, 384),
                               Cat({DataHeader(384), junk}), Slice(rows, 384, 768), EndOfPage()}));
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  EXPECT_EQ(Slice(r.file, kHeader, r.file.size()), KeptColorPixels(100, 2, rows));
  Export(r.file, 100, 2, rows);
}

TEST_F(ColorWriterTest, EndOfPageBehindTheLastRowEndsInThatStep) {
  const Bytes rows = PatternBytes(2 * 384, 5);
  ColorCut cut;
  cut.endBehindLastRow = true;
  const CutStream stream = teststream::ColorPage(100, 2, rows, cut);
  ASSERT_EQ(stream.blocks.back(), 768u + 6);
  const Result r = Run(stream);
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  EXPECT_EQ(r.handed, stream.blocks.size());
  EXPECT_EQ(Slice(r.file, kHeader, r.file.size()), KeptColorPixels(100, 2, rows));
  Export(r.file, 100, 2, rows);
}

TEST_F(ColorWriterTest, EndFrameBytesAmongThePixelsAreWrittenAsPixels) {
  // Width 64 (received rows of 192 bytes, nothing dropped), frames of two
  // rows in blocks of 256: the last block of every frame begins 256 bytes
  // into it, with bytes that look like an end header.
  for (const Bytes& end : {EndOfPage(), EndOfJob()}) {
    Bytes rows = PatternBytes(192 * 4, 8);
    std::copy(end.begin(), end.end(), rows.begin() + 256);
    std::copy(end.begin(), end.end(), rows.begin() + 384 + 256);
    ColorCut cut;
    cut.frameBytes = 384;
    cut.blockSize = 256;
    const CutStream stream = teststream::ColorPage(64, 4, rows, cut);
    const Result r = Run(stream);
    EXPECT_EQ(r.status, FRAME_PAGE_END);
    EXPECT_EQ(r.handed, stream.blocks.size());
    ASSERT_GE(r.file.size(), kHeader);
    EXPECT_EQ(Slice(r.file, kHeader, r.file.size()),
              ExpectedColorBody(64, rows, PayloadBoundaries(rows.size(), 384, 256)));
    Export(r.file, 64, 4, rows, end == EndOfPage() ? "_page" : "_job");
  }
}

TEST_F(ColorWriterTest, EndOfJobFirstWritesNothing) {
  const Result r = Run(Blocks({EndOfJob(), DataHeader(4)}));
  EXPECT_EQ(r.status, FRAME_JOB_END);
  EXPECT_EQ(r.handed, 1u);
  EXPECT_TRUE(r.file.empty());
}

TEST_F(ColorWriterTest, RejectedHeadersEndWithError) {
  const Bytes bad = {0, 0, 0, 8, 0x82, 0x84};
  const Bytes rows = PatternBytes(384, 6);
  const struct {
    const char* what;
    CutStream stream;
    size_t handed;
  } cases[] = {
      {"first header", Blocks({bad, SizeRecord(100, 1)}), 1},
      {"frame header", Blocks({DataHeader(4), SizeRecord(100, 1), bad, rows}), 3},
      {"header of length 0",
       Blocks({DataHeader(4), SizeRecord(100, 1), {0, 0, 0, 0, 0x82, 0x81}, rows}), 3},
      {"header behind the last row",
       Blocks({DataHeader(4), SizeRecord(100, 1), DataHeader(384), Cat({rows, bad})}), 4},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.stream);
    EXPECT_EQ(r.status, FRAME_ERROR) << c.what;
    EXPECT_EQ(r.handed, c.handed) << c.what;
  }
}

// ---------------------------------------------------------------- guards

TEST_F(ColorWriterTest, WidthZeroIsABrokenPage) {
  ScanFile file;
  const uint32_t id = file.CreateScanFile(300, kFolder);
  const CutStream stream =
      Blocks({DataHeader(4), SizeRecord(0, 10), DataHeader(384), PatternBytes(384, 7)});
  EXPECT_EQ(Feed(file, Writer::kColor, stream), 2u);
  EXPECT_EQ(file.nStatus, FRAME_ERROR);
  EXPECT_TRUE(ReadAll(PathOf(id)).empty());
}

TEST_F(ColorWriterTest, HeadersAndSizeRecordCutByBlockEnds) {
  const Bytes rows = PatternBytes(2 * 384, 8);
  const Result plain = Run(OneFramePage(100, 2, rows, {}));
  const Bytes first = DataHeader(4);
  const Bytes size = SizeRecord(100, 2);
  const Bytes frame = DataHeader(768);
  for (size_t cut = 1; cut < 6; ++cut) {
    const Result r = Run(Blocks({Slice(first, 0, cut), Slice(first, cut, 6),
                                 Slice(size, 0, cut % 4), Slice(size, cut % 4, 4),
                                 Slice(frame, 0, cut), Slice(frame, cut, 6), rows, EndOfPage()}));
    EXPECT_EQ(r.status, FRAME_PAGE_END) << cut;
    EXPECT_EQ(r.file, plain.file) << cut;
  }
}

TEST_F(ColorWriterTest, HeaderCutBehindTheLastRowOfAFrame) {
  const Bytes rows = PatternBytes(2 * 384, 9);
  const Result plain = Run(OneFramePage(100, 2, rows, {}));
  const Bytes next = DataHeader(384);
  for (size_t cut = 1; cut < 6; ++cut) {
    const Result r = Run(Blocks({DataHeader(4), SizeRecord(100, 2), DataHeader(384),
                                 Cat({Slice(rows, 0, 384), Slice(next, 0, cut)}),
                                 Slice(next, cut, 6), Slice(rows, 384, 768), EndOfPage()}));
    EXPECT_EQ(r.status, FRAME_PAGE_END) << cut;
    EXPECT_EQ(r.file, plain.file) << cut;
  }
}

TEST_F(ColorWriterTest, FrameEndingInsideARowWithTheNextHeaderBehind) {
  // Frames of 500 bytes end inside the second row; the next header follows
  // in the same block. No header byte may reach the file, and the row goes
  // on in the next frame.
  const Bytes rows = PatternBytes(3 * 384, 10);
  const Result plain = Run(OneFramePage(100, 3, rows, {}));
  const CutStream stream =
      Blocks({DataHeader(4), SizeRecord(100, 3), DataHeader(500),
              Cat({Slice(rows, 0, 500), DataHeader(500)}), Slice(rows, 500, 1000), DataHeader(152),
              Cat({Slice(rows, 1000, 1152), EndOfPage()})});
  const Result r = RunWriter(Writer::kColor, stream, 300, [](const ScanFile& file) {
    EXPECT_LE(file.nColorLeft, 500u) << "the frame count never passes below zero";
  });
  EXPECT_EQ(r.status, FRAME_PAGE_END);
  EXPECT_EQ(r.handed, stream.blocks.size());
  EXPECT_EQ(r.file, plain.file);
}

}  // namespace
}  // namespace pftest
}  // namespace dvd
