// Writes that report fewer bytes than asked, or none: a full disk, a page
// file that could not be created. The writer stops writing and keeps
// reading the frames, so the page still ends where its end header is.
#include <memory>
#include <thread>

#include "page_test_support.h"
#include "platform/platform.h"
#include "tests/support/file_size_limit.h"

namespace dvd {
namespace pftest {
namespace {

using test::FileSizeLimit;
using teststream::PatternBytes;

// The three kinds of page, each larger than the output buffer so that a
// write fails in the middle of the page as well as at its end.
CutStream PageFor(Writer writer) {
  switch (writer) {
    case Writer::kRaw:
      return teststream::RawPage(PatternBytes(300000, 1), 50000);
    case Writer::kColor: {
      teststream::ColorCut cut;
      cut.frameBytes = 1152 * 40;
      return teststream::ColorPage(400, 300, PatternBytes(1152 * 300, 2), cut);
    }
    case Writer::kGray: {
      teststream::GrayCut cut;
      cut.frameBytes = 2481 * 10;
      return teststream::GrayPage(2481, 150, PatternBytes(2481 * 150, 3), cut);
    }
  }
  return {};
}

struct Outcome {
  Bytes file;
  int32_t status;
  size_t handed;
  bool failed;
  uint32_t left;  // the writer's frame count
  uint32_t rowLeft;
  int32_t state;
};

Outcome Capture(ScanFile& file, Writer writer, size_t handed) {
  const uint32_t left = writer == Writer::kRaw     ? file.nRawLeft
                        : writer == Writer::kColor ? file.nColorLeft
                                                   : file.nGrayLeft;
  return {{}, file.nStatus, handed, file.WriteFailed(), left, file.nRowLeft, file.nState};
}

class WriteFailureTest : public PageFileTest, public ::testing::WithParamInterface<Writer> {
 protected:
  Outcome Run(const CutStream& stream, const char* folder = kFolder) {
    Outcome outcome;
    uint32_t id;
    {
      ScanFile file;
      id = file.CreateScanFile(300, folder);
      const size_t handed = Feed(file, GetParam(), stream);
      outcome = Capture(file, GetParam(), handed);
    }
    // The file of this run's folder: two runs in one millisecond get the
    // same id.
    outcome.file =
        ReadAll(TempDir() + "//" + folder + "/" + std::to_string(static_cast<int32_t>(id)));
    return outcome;
  }
};

TEST_P(WriteFailureTest, FullDiskLeavesTheFirstBytesAndEndsThePage) {
  const CutStream stream = PageFor(GetParam());
  const Outcome whole = Run(stream);
  ASSERT_EQ(whole.status, FRAME_PAGE_END);
  ASSERT_FALSE(whole.failed);
  ASSERT_GT(whole.file.size(), ScanFile::kBufferSize);
  for (bool pieceByPiece : {false, true}) {
    for (size_t limit :
         {size_t{0}, size_t{1000}, size_t{ScanFile::kBufferSize + 5000}, whole.file.size() - 1}) {
      Outcome cut;
      {
        std::unique_ptr<Unbuffered> unbuffered(pieceByPiece ? new Unbuffered : nullptr);
        FileSizeLimit fsize(limit);
        ASSERT_TRUE(fsize.ok());
        cut = Run(stream);
      }
      const std::string what = std::string(WriterName(GetParam())) + ", " + std::to_string(limit) +
                               " bytes of room" + (pieceByPiece ? ", written piece by piece" : "");
      EXPECT_EQ(cut.status, FRAME_PAGE_END) << what;
      EXPECT_EQ(cut.handed, stream.blocks.size()) << what;
      EXPECT_TRUE(cut.failed) << what;
      EXPECT_EQ(cut.left, whole.left) << what;
      EXPECT_EQ(cut.rowLeft, whole.rowLeft) << what;
      EXPECT_EQ(cut.state, whole.state) << what;
      ASSERT_LE(cut.file.size(), limit) << what;
      EXPECT_EQ(cut.file, Slice(whole.file, 0, cut.file.size()))
          << what << ": a prefix of the page";
    }
  }
}

TEST_P(WriteFailureTest, FileThatCouldNotBeCreated) {
  const CutStream stream = PageFor(GetParam());
  const Outcome whole = Run(stream);
  // Page file ids are tick counts: the failed page must not get the id (and
  // so the name) of the whole one made in the same millisecond.
  const uint32_t tick = plat::GetTickCount();
  while (plat::GetTickCount() == tick) std::this_thread::yield();
  const Outcome none = Run(stream, "missing-folder");
  EXPECT_EQ(none.status, FRAME_PAGE_END);
  EXPECT_EQ(none.handed, stream.blocks.size());
  EXPECT_TRUE(none.failed);
  EXPECT_EQ(none.left, whole.left);
  EXPECT_EQ(none.rowLeft, whole.rowLeft);
  EXPECT_EQ(none.state, whole.state);
  EXPECT_TRUE(none.file.empty());
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteFailureTest,
                         ::testing::Values(Writer::kRaw, Writer::kColor, Writer::kGray),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           return std::string(WriterName(info.param));
                         });

}  // namespace
}  // namespace pftest
}  // namespace dvd
