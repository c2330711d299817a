// The page reader on files that grow as the library writes them: the rows
// that are final, the rows of a page that ended short, a page sent again.
#include "caller/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace dvdcaller {
namespace {

void Put(std::string* s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// A top-down (or bottom-up) bitmap header: 24-bit colour, or 8-bit grey
// with its palette.
std::string BitmapHead(uint32_t w, uint32_t h, bool colour, bool topDown = true) {
  const uint32_t offset = colour ? 54 : 1078;
  std::string s(offset, '\0');
  s[0] = 'B';
  s[1] = 'M';
  Put(&s, 10, offset, 4);
  Put(&s, 14, 40, 4);
  Put(&s, 18, w, 4);
  Put(&s, 22, topDown ? static_cast<uint32_t>(-static_cast<int32_t>(h)) : h, 4);
  Put(&s, 26, 1, 2);
  Put(&s, 28, colour ? 24 : 8, 2);
  Put(&s, 38, 11811, 4);  // 300 dpi
  Put(&s, 42, 11811, 4);
  if (!colour)
    for (uint32_t i = 0; i < 256; ++i) Put(&s, 54 + 4 * i, i * 0x010101u, 4);
  return s;
}

// The scanner's TIFF data: one strip of 1-bit rows, white is zero.
std::string MonoTiffHead(uint32_t w, uint32_t h) {
  const uint32_t entries = 8, strip = 8 + 2 + entries * 12 + 4;
  std::string s(strip, '\0');
  s[0] = s[1] = 'I';
  Put(&s, 2, 42, 2);
  Put(&s, 4, 8, 4);
  Put(&s, 8, entries, 2);
  size_t at = 10;
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
    Put(&s, at, tag, 2);
    Put(&s, at + 2, type, 2);
    Put(&s, at + 4, 1, 4);
    Put(&s, at + 8, value, type == 3 ? 2 : 4);
    at += 12;
  };
  entry(256, 4, w);
  entry(257, 4, h);
  entry(258, 3, 1);
  entry(259, 3, 1);
  entry(262, 3, 0);
  entry(273, 4, strip);
  entry(277, 3, 1);
  entry(278, 4, h);
  return s;
}

class GrowingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dvd-caller-pages-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Append(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::string dir_;
};

TEST_F(GrowingTest, AGreyBitmapsRowsAreReadAsTheyArrive) {
  const std::string p = Path("100");
  std::string error;
  std::string head = BitmapHead(5, 3, false);
  Append(p, head.substr(0, 500));  // the palette is not all there yet
  EXPECT_FALSE(PageReader::OpenGrowing(p, &error));
  EXPECT_EQ(error, "");
  Append(p, head.substr(500));
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(p, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->Layout().width, 5u);
  EXPECT_NEAR(r->Layout().xDpi, 300, 0.05);
  EXPECT_EQ(r->RowsReady(), 0u);
  std::vector<uint8_t> row(5);
  EXPECT_FALSE(r->ReadRow(row.data(), &error));  // nothing there yet
  Append(p, std::string("\x01\x02\x03\x04\x05\0\0\0\x06\x07", 10));
  EXPECT_EQ(r->RowsReady(), 1u);  // the second row lacks its last pixels
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  Append(p, std::string("\x08\x09\x0A", 3));
  EXPECT_EQ(r->RowsReady(), 2u);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, (std::vector<uint8_t>{6, 7, 8, 9, 10}));
  // The page ended short: once whole, the missing row reads white.
  r->MarkComplete();
  EXPECT_EQ(r->RowsReady(), 3u);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, std::vector<uint8_t>(5, 0xFF));
  EXPECT_TRUE(r->ShortPage());
  EXPECT_FALSE(r->ReadRow(row.data(), &error));
}

TEST_F(GrowingTest, AColourRowIsFinalOnlyBeyondWhatTheWriterMaySteppBackOver) {
  // 2 pixels a row: received rows are 64 pixels, so 62 x 3 bytes may stand
  // behind a row before the writer steps back.
  const std::string p = Path("200");
  Append(p, BitmapHead(2, 2, true));
  std::string error;
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(p, &error);
  ASSERT_TRUE(r) << error;
  Append(p, std::string("\x01\x02\x03\x04\x05\x06\0\0", 8));
  EXPECT_EQ(r->RowsReady(), 0u);
  Append(p, std::string(3 * 62, '\xEE'));
  EXPECT_EQ(r->RowsReady(), 1u);
  std::vector<uint8_t> row(6);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));  // red, green, blue
  // A whole file's last row needs no room behind it.
  r->MarkComplete();
  EXPECT_EQ(r->RowsReady(), 2u);
}

TEST_F(GrowingTest, ABottomUpBitmapIsReadOnlyOnceWhole) {
  const std::string p = Path("300");
  Append(p, BitmapHead(4, 2, false, false) + std::string("\x01\x01\x01\x01\x02\x02\x02\x02", 8));
  std::string error;
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(p, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->RowsReady(), 0u);
  r->MarkComplete();
  std::vector<uint8_t> row(4);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, std::vector<uint8_t>(4, 2));  // the top row is the file's last
}

TEST_F(GrowingTest, MonoTiffRowsComeWithSetBitsWhite) {
  const std::string p = Path("400");
  Append(p, MonoTiffHead(12, 2));
  std::string error;
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(p, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->Layout().bits, 1);
  EXPECT_EQ(r->Layout().RowBytes(), 2u);
  Append(p, std::string("\xF0\x00", 2));
  EXPECT_EQ(r->RowsReady(), 1u);
  std::vector<uint8_t> row(2);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, (std::vector<uint8_t>{0x0F, 0xFF}));
}

// The scanner's black-and-white TIFF data: white is zero or black is zero,
// the rows come with a set bit white either way; compressed data is read
// only once whole.
struct MonoCase {
  const char* name;
  uint32_t compression;
  uint32_t photometric;
  bool growing;      // it can be read while it grows
  uint8_t first[2];  // the row of the file's 0x0F, 0xFF
};

class MonoTiffTest : public GrowingTest, public ::testing::WithParamInterface<MonoCase> {};

TEST_P(MonoTiffTest, RowsComeWithSetBitsWhite) {
  const MonoCase& c = GetParam();
  const std::string p = Path("410");
  std::string head = MonoTiffHead(16, 1);
  Put(&head, 10 + 3 * 12 + 8, c.compression, 2);  // tag 259
  Put(&head, 10 + 4 * 12 + 8, c.photometric, 2);  // tag 262
  Append(p, head + std::string("\x0F\xFF", 2));
  std::string error;
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(p, &error);
  if (!c.growing) {
    EXPECT_FALSE(r);
    EXPECT_NE(error, "");
    return;
  }
  ASSERT_TRUE(r) << error;
  std::vector<uint8_t> row(2);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, (std::vector<uint8_t>{c.first[0], c.first[1]}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, MonoTiffTest,
                         ::testing::Values(MonoCase{"WhiteIsZero", 1, 0, true, {0xF0, 0x00}},
                                           MonoCase{"BlackIsZero", 1, 1, true, {0x0F, 0xFF}},
                                           MonoCase{"Compressed", 4, 0, false, {0, 0}}),
                         [](const ::testing::TestParamInfo<MonoCase>& i) { return i.param.name; });

// Width 1: a row of 3 pixel bytes and one of padding, received rows of 64
// pixels, so up to 189 bytes may stand behind a row before the writer steps
// back; the file may look like many rows while only the first is sure.
TEST_F(GrowingTest, ANarrowColourRowIsFinalOnlyOnceNothingCanBeWrittenOverIt) {
  const std::string p = Path("210");
  Append(p, BitmapHead(1, 100, true));
  std::string error;
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(p, &error);
  ASSERT_TRUE(r) << error;
  Append(p, std::string(3 + 20, '\x11'));
  EXPECT_EQ(r->RowsReady(), 0u);
  Append(p, std::string(189 - 20, '\x11'));
  EXPECT_EQ(r->RowsReady(), 1u);
  Append(p, std::string(4, '\x11'));
  EXPECT_EQ(r->RowsReady(), 2u);
  // Whole: every row in the file is final, and never more than the height.
  r->MarkComplete();
  EXPECT_EQ(r->RowsReady(), 100u);
}

TEST_F(GrowingTest, APageSentAgainGoesOnInItsNewFileAtTheSameRow) {
  const std::string first = Path("500"), again = Path("501"), other = Path("502");
  Append(first, BitmapHead(4, 3, false) + std::string(4, '\x01'));
  Append(again, BitmapHead(4, 3, false) + std::string(4, '\x01') + std::string(4, '\x02'));
  Append(other, BitmapHead(5, 3, false));
  std::string error;
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(first, &error);
  ASSERT_TRUE(r) << error;
  std::vector<uint8_t> row(4);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_FALSE(r->SwitchTo(other, &error));
  EXPECT_NE(error.find("another size"), std::string::npos) << error;
  ASSERT_TRUE(r->SwitchTo(again, &error)) << error;
  EXPECT_EQ(r->Path(), again);
  ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
  EXPECT_EQ(row, std::vector<uint8_t>(4, 2));
}

TEST_F(GrowingTest, JpegDataTellsItsSizeEarlyAndItsRowsOnceWhole) {
  const std::string p = Path("600");
  // Start of image, a JFIF segment at 72 dpi, a baseline frame of 16 x 8 in
  // three components; the rest of the data has not come.
  const std::string jpeg(
      "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00"
      "\xFF\xC0\x00\x11\x08\x00\x08\x00\x10\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01",
      39);
  Append(p, jpeg.substr(0, 10));
  std::string error;
  EXPECT_FALSE(PageReader::OpenGrowing(p, &error));
  EXPECT_EQ(error, "");
  Append(p, jpeg.substr(10));
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(p, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->Layout().width, 16u);
  EXPECT_EQ(r->Layout().height, 8u);
  EXPECT_EQ(r->Layout().channels, 3);
  EXPECT_NEAR(r->Layout().xDpi, 72, 0.01);
  EXPECT_EQ(r->RowsReady(), 0u);
}

TEST_F(GrowingTest, AFileOfNoPageKindIsRefused) {
  const std::string p = Path("700");
  Append(p, "GIF89a....");
  std::string error;
  EXPECT_FALSE(PageReader::OpenGrowing(p, &error));
  EXPECT_NE(error.find("no bitmap, TIFF or JPEG data"), std::string::npos) << error;
}

}  // namespace
}  // namespace dvdcaller
