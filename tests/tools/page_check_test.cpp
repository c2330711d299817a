// The check that dovaduvi-scan makes before it names a page: the first bytes
// of the page file must be those of the kind of file its name promises.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "caller/pages.h"
#include "tools/scan/options.h"
#include "tools/scan/output/output.h"
#include "tools/scan/pages.h"

namespace {

struct Case {
  const char* name;  // test suffix
  const char* ext;
  std::string head;
  bool matches;
};

// A colour bitmap stream as the scanner sends it without compression: the
// page's first frame header, then its size record.
const std::string kBitmapFrames("\x00\x00\x00\x06\x82\x81\x06\x90\x09\x22", 10);

const Case kCases[] = {
    {"BitmapFile", "bmp", std::string("BM\x36\x00\x00\x00", 6), true},
    {"BitmapNamedFromFrames", "bmp", kBitmapFrames, false},
    {"JpegJfif", "jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), true},
    {"JpegExif", "jpg", std::string("\xFF\xD8\xFF\xE1", 4), true},
    {"JpegFromFrames", "jpg", kBitmapFrames, false},
    {"JpegCutShort", "jpg", std::string("\xFF\xD8", 2), false},
    {"TiffLittleEndian", "tif", std::string("II*\x00\x08\x00\x00\x00", 8), true},
    {"TiffBigEndian", "tif", std::string("MM\x00*\x00\x00\x00\x08", 8), true},
    {"TiffWrongMagic", "tif", std::string("II+\x00", 4), false},
    {"TiffFromFrames", "tif", kBitmapFrames, false},
    {"EmptyTiff", "tif", std::string(), false},
    {"PlainPixelsHaveNoSignature", "rgb", kBitmapFrames, true},
};

class PageContentTest : public testing::TestWithParam<Case> {};

TEST_P(PageContentTest, HeadIsHeldToTheExtension) {
  const Case& c = GetParam();
  const char* mismatch = dvdscan::PageContentMismatch(
      reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size(), c.ext);
  if (c.matches) {
    EXPECT_EQ(mismatch, nullptr) << mismatch;
  } else {
    ASSERT_NE(mismatch, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, PageContentTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The output on a page file the library wrote: a folder of the test's own
// as TMPDIR, and an output folder that does not exist yet.
class DeliverTest : public testing::Test {
 protected:
  void SetUp() override {
    char root[] = "/tmp/dvdscan-deliver-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    root_ = root;
    const char* old = std::getenv("TMPDIR");
    hadTmp_ = old != nullptr;
    if (hadTmp_) oldTmp_ = old;
    setenv("TMPDIR", root, 1);
    std::string error;
    output_ = root_ + "/scans";
    dvdscan::OutputSpec spec;
    spec.format = dvdscan::kOutputJpeg;
    spec.folder = output_;
    out_ = dvdscan::OpenPageOutput(spec, &error);
    ASSERT_TRUE(out_) << error;
    // A page folder as the library's: under TMPDIR.
    work_ = root_ + "/dvdscan-work";
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    if (hadTmp_)
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  void WritePage(uint32_t id, const std::string& bytes) {
    std::ofstream(dvdcaller::PagePath(work_, id), std::ios::binary) << bytes;
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  std::string root_, output_, oldTmp_;
  bool hadTmp_ = false;
  bool Deliver(uint32_t id, std::string* path, uint64_t* bytes, std::string* error) {
    dvdscan::DeliveredPage page;
    page.path = dvdcaller::PagePath(work_, id);
    page.ext = "jpg";
    page.colourMode = dvdscan::kModeColor;
    page.dpi = 200;
    return out_->AddPage(page, path, bytes, error);
  }

  std::string work_;
  std::unique_ptr<dvdscan::PageOutput> out_;
};

TEST_F(DeliverTest, PageThatIsNotWhatItsNameSaysIsNotSaved) {
  WritePage(7, kBitmapFrames + std::string(100, '\x10'));
  std::string path, error;
  uint64_t bytes = 0;
  EXPECT_FALSE(Deliver(7, &path, &bytes, &error));
  EXPECT_NE(error.find("not a JPEG file (it begins 00 00 00 06 82 81)"), std::string::npos)
      << error;
  // Nothing in the output: not even the folder, which only a page makes.
  EXPECT_FALSE(Exists(output_));
}

TEST_F(DeliverTest, FirstPageMakesTheOutputFolder) {
  EXPECT_FALSE(Exists(output_));
  const std::string jpeg("\xFF\xD8\xFF\xE0 and the rest", 18);
  WritePage(8, jpeg);
  std::string path, error;
  uint64_t bytes = 0;
  ASSERT_TRUE(Deliver(8, &path, &bytes, &error)) << error;
  EXPECT_EQ(path, output_ + "/page-001.jpg");
  EXPECT_EQ(bytes, jpeg.size());
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists(dvdcaller::PagePath(work_, 8)));
}

}  // namespace
