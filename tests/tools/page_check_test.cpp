// The check that dovaduvi-scan makes before it names a page: the first bytes
// of the page file must be those of the kind of file its name promises.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
