// The output layer of dovaduvi-scan without a scanner: the PDF serializer
// (every object where the cross-reference table says, pages that fail
// halfway), the bitmap page reader on the files the library writes and on
// damaged ones, and the names and the ends of the outputs.
#include "tools/scan/output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "caller/formats.h"
#include "tools/scan/options.h"
#include "tools/scan/output/page_reader.h"

namespace {

// A file that cannot be opened gives an empty string, the same as a file without bytes, so callers
// that must tell the two apart use Exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the function returns and the code under test can open it at once.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Stores the low 16 bits of v, low byte first, over bytes that are already there; the string must
// reach at least to at + 2, since nothing is appended.
void Put16(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = static_cast<char>(v);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}
// The low half goes first, and Put16 drops the bits above 16 itself: 0x00012345 is stored as 45 23
// 01 00.
void Put32(std::string* s, size_t at, uint32_t v) {
  Put16(s, at, v);
  Put16(s, at + 2, v >> 16);
}

// A bitmap file: pixels are top-down rows of R, G, B (or grey values);
// written top-down (a negative height, as the library does) or bottom-up.
std::string Bitmap(uint32_t w, uint32_t h, int channels, const std::vector<uint8_t>& pixels,
                   bool topDown = true, uint32_t dpi = 300) {
  // Rows of a bitmap are padded to a multiple of 4 bytes: 3 RGB pixels take 9 bytes and get 12, 5
  // grey ones take 5 and get 8.
  const uint32_t stride = (w * channels + 3) / 4 * 4;
  // 8-bit pixels are indices, so a grey bitmap needs a palette of 256 entries of 4 bytes; colour
  // rows follow the 54 header bytes directly.
  const uint32_t palette = channels == 1 ? 1024 : 0;
  // Header fields that are not set below stay zero, among them the compression at offset 30, which
  // stands for plain rows.
  std::string f(54 + palette, '\0');
  f[0] = 'B';
  f[1] = 'M';
  Put32(&f, 10, 54 + palette);
  Put32(&f, 14, 40);
  Put32(&f, 18, w);
  // The unsigned subtraction wraps to the two's complement of the height: 2 becomes 0xFFFFFFFE,
  // which a reader of the signed field sees as -2.
  Put32(&f, 22, topDown ? 0u - h : h);
  Put16(&f, 26, 1);
  Put16(&f, 28, channels * 8);
  // The header holds whole pixels per metre, so the resolution loses a little: 300 dpi is
  // 11811.02, stored as 11811, and reads back as 299.9994.
  Put32(&f, 38, static_cast<uint32_t>(dpi / 0.0254));
  Put32(&f, 42, static_cast<uint32_t>(dpi / 0.0254));
  // Entry i has blue, green and red all equal to i, so an index is its own grey value; the fourth
  // byte of the entry stays zero.
  for (uint32_t i = 0; i < palette / 4; ++i) f[54 + 4 * i] = f[55 + 4 * i] = f[56 + 4 * i] = i;
  for (uint32_t r = 0; r < h; ++r) {
    // Row r of the file takes picture row y. Bottom-up with h = 3, the file gets rows 2, 1, 0, and
    // a reader has to turn them round again.
    const uint32_t y = topDown ? r : h - 1 - r;
    std::string row(stride, '\0');
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &pixels[(y * w + x) * channels];
      if (channels == 3) {
        // Bitmap files store blue, green, red, while the pixels passed in are red, green, blue; a
        // reader that forgets the swap fails the comparison with them.
        row[3 * x] = p[2];
        row[3 * x + 1] = p[1];
        row[3 * x + 2] = p[0];
      } else {
        row[x] = p[0];
      }
    }
    f += row;
  }
  // The file size can be filled in only now that the rows have been appended.
  Put32(&f, 2, f.size());
  return f;
}

// Test pixels that differ from their neighbours: each value is 37 more than the last, modulo 256.
// As 37 is odd, no value comes back within 256 bytes, so shifted or swapped bytes show up.
std::vector<uint8_t> Ramp(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 37 * i);
  return v;
}

// A test's own folder.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the folder's name over the X's, so this has to be a writable array and not a
    // pointer to the literal.
    char root[] = "/tmp/dvdscan-output-XXXXXX";
    if (mkdtemp(root) != nullptr) root_ = root;
  }
  // Removes the folder with all that the test left in it. In the fixtures the folder is a member,
  // so it lives until the test body and TearDown are done.
  ~Folder() {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // Lists the entries of a subfolder, or of the folder itself when sub is empty. The -A option
  // includes hidden files, so a temporary file left behind fails a comparison; a folder that does
  // not exist gives an empty list.
  std::vector<std::string> Names(const std::string& sub) const {
    std::vector<std::string> out;
    std::string cmd = "ls -A '" + Path(sub) + "' 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        std::string s = line;
        // fgets keeps the newline, which would spoil the comparison with the expected names.
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
      }
      pclose(p);
    }
    return out;
  }

 private:
  std::string root_;
};

// ------------------------------------------------------------ PDF structure

struct Pdf {
  std::string bytes;
  // Object n is at index n - 1; the free entry 0 is not kept.
  std::vector<uint64_t> offsets;  // of objects 1..n
  std::string problem;            // empty when the table and the objects agree
};

// Reads the cross-reference table the way a reader does (from startxref)
// and checks that each entry's offset begins its object.
Pdf ParsePdf(const std::string& bytes) {
  // Stops at the first disagreement and leaves its description in problem. The offsets are then
  // incomplete, so tests assert that problem is empty before they look up objects.
  Pdf pdf;
  pdf.bytes = bytes;
  if (bytes.compare(0, 9, "%PDF-1.4\n") != 0) {
    pdf.problem = "no header";
    return pdf;
  }
  // Searched from the end, because page data further up may contain the same word. The header
  // check above has already shown that there are at least 9 bytes, so size() - 6 below cannot
  // wrap.
  const size_t sx = bytes.rfind("startxref\n");
  if (sx == std::string::npos || bytes.compare(bytes.size() - 6, 6, "%%EOF\n") != 0) {
    pdf.problem = "no startxref or end marker";
    return pdf;
  }
  // The 10 skips "startxref\n" itself; the decimal number after it is the offset of the table.
  const uint64_t xref = std::strtoull(bytes.c_str() + sx + 10, nullptr, 10);
  unsigned count = 0;
  // The count includes object 0, so less than 3 would leave no room for both the catalog and the
  // page tree.
  if (std::sscanf(bytes.c_str() + xref, "xref\n0 %u\n", &count) != 1 || count < 3) {
    pdf.problem = "startxref does not lead to the table";
    return pdf;
  }
  // Skips "xref\n" (5 bytes) and then the line with the count, which leaves at on the first entry.
  size_t at = bytes.find('\n', xref + 5) + 1;
  if (bytes.compare(at, 20, "0000000000 65535 f \n") != 0) {
    pdf.problem = "object 0 is not the free head";
    return pdf;
  }
  for (unsigned n = 1; n < count; ++n) {
    // Entries are exactly 20 bytes long, so entry n is found by arithmetic: 10 digits of offset,
    // then 10 bytes of generation, the letter n and the line end.
    const std::string entry = bytes.substr(at + 20 * n, 20);
    if (entry.size() != 20 || entry.compare(10, 10, " 00000 n \n") != 0) {
      pdf.problem = "entry " + std::to_string(n) + " is malformed";
      return pdf;
    }
    const uint64_t off = std::strtoull(entry.c_str(), nullptr, 10);
    // The object must begin with its own number, so an offset that leads to a different object is
    // found as well as one that leads into data.
    const std::string head = std::to_string(n) + " 0 obj\n";
    if (bytes.compare(off, head.size(), head) != 0) {
      pdf.problem = "object " + std::to_string(n) + " is not at " + std::to_string(off);
      return pdf;
    }
    pdf.offsets.push_back(off);
  }
  const std::string trailer = "trailer\n<< /Size " + std::to_string(count) + " /Root 1 0 R >>";
  // find returns the first match from this place on, so equality means that the trailer follows
  // the last entry directly. Its /Size must agree with the count of the table.
  if (bytes.find(trailer, at + 20 * count) != at + 20 * count)
    pdf.problem = "no trailer after the table";
  return pdf;
}

// The text of object n up to its "endobj".
std::string ObjectText(const Pdf& pdf, unsigned n) {
  // Numbers start at 1 and the index is not checked, so n must be an object that ParsePdf has
  // found.
  const uint64_t off = pdf.offsets[n - 1];
  return pdf.bytes.substr(off, pdf.bytes.find("endobj", off) - off);
}

// The page count the page tree gives, and its kids.
std::string PageTree(const Pdf& pdf) { return ObjectText(pdf, 2); }

// The data of stream object n (its /Length from the object it names).
std::string StreamData(const Pdf& pdf, unsigned n) {
  const std::string text = ObjectText(pdf, n);
  unsigned lengthObject = 0;
  const size_t l = text.find("/Length ");
  // The length is a reference to another object, such as "/Length 4 0 R"; the number read here is
  // that object's, not the length.
  std::sscanf(text.c_str() + l, "/Length %u 0 R", &lengthObject);
  // Skips the line "4 0 obj\n" of the length object and reads the number after it. The temporary
  // string lives until the end of this statement, long enough for strtoull.
  const uint64_t length = std::strtoull(
      ObjectText(pdf, lengthObject).c_str() + (std::to_string(lengthObject) + " 0 obj\n").size(),
      nullptr, 10);
  const uint64_t start =
      pdf.offsets[n - 1] + pdf.bytes.substr(pdf.offsets[n - 1]).find("stream\n") + 7;
  // The data is cut by its length and not by a search for "endstream", which image data may
  // contain. A wrong length gives a text that no expected data equals.
  if (pdf.bytes.compare(start + length, 10, "\nendstream") != 0) return "(length is wrong)";
  return pdf.bytes.substr(start, length);
}

// Undoes the PNG filters of a predictor stream: a filter byte before each
// row of stride bytes, bpp the distance of the sub filter. Filters other
// than none, sub and up are not written here.
std::string Unfilter(const std::string& data, size_t stride, size_t bpp) {
  // The row above the first one counts as zeros, so an up filter on the first row changes nothing.
  std::string out, previous(stride, '\0');
  // Each step takes one filter byte and a whole row; bytes that do not fill a row end the loop and
  // are reported after it.
  for (size_t at = 0; at + stride + 1 <= data.size(); at += stride + 1) {
    const int filter = data[at];
    std::string row = data.substr(at + 1, stride);
    for (size_t i = 0; i < stride; ++i) {
      // Works from left to right in place, so row[i - bpp] is already decoded when it is added.
      // The first bpp bytes have no left neighbour and stay as they are.
      if (filter == 1 && i >= bpp) row[i] = static_cast<char>(row[i] + row[i - bpp]);
      if (filter == 2) row[i] = static_cast<char>(row[i] + previous[i]);
      if (filter > 2) return "(filter " + std::to_string(filter) + ")";
    }
    out += row;
    // The up filter refers to the decoded row above, not to its filtered bytes.
    previous = row;
  }
  if (data.size() % (stride + 1) != 0) return "(a partial row)";
  return out;
}

std::string Inflate(const std::string& data) {
  // Room for 1 MiB of output; a stream that holds more also makes uncompress fail, so larger test
  // pages need a larger buffer here.
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &size,
                 reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK)
    return "(not a zlib stream)";
  // uncompress has replaced size with the number of bytes it produced.
  out.resize(size);
  return out;
}

class PdfWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.Path("doc.pdf");
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  // Closes the file and parses it, so it is called once, after the writer and its sink have gone
  // out of scope. Setting fd_ to -1 keeps TearDown from closing the same number again.
  Pdf Written() {
    close(fd_);
    fd_ = -1;
    return ParsePdf(ReadFile(path_));
  }
  // Writes a whole image page at 300 dpi and stops at the first call that fails; the caller then
  // finds the reason in w->Error().
  bool ImagePage(dvdcaller::PdfWriter* w, uint32_t width, uint32_t height, int channels, int bits,
                 const std::vector<uint8_t>& rows) {
    if (!w->BeginImagePage(width, height, channels, bits, 300, 300)) return false;
    // The row length comes from the data, so rows must hold exactly height rows: 45 bytes for 3
    // rows give 15, 4 bytes for 2 rows give 2.
    const size_t stride = rows.size() / height;
    for (uint32_t y = 0; y < height; ++y)
      if (!w->AddRow(&rows[y * stride])) return false;
    return w->EndImagePage();
  }

  Folder folder_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(PdfWriterTest, EveryObjectIsWhereTheTableSaysAndEachPageHoldsItsData) {
  const std::vector<uint8_t> colour = Ramp(5 * 3 * 3, 1);      // 5 x 3 RGB
  const std::vector<uint8_t> mono = {0xF0, 0x0F, 0xAA, 0x55};  // 9 x 2, 2 bytes a row
  // The length is passed because the data contains a zero byte, which would otherwise end the
  // string. The word endstream inside it shows that the length decides where the stream ends.
  const std::string jpeg("\xFF\xD8\xFF\xE0 any bytes \x00\x01 endstream \xFF\xD9", 31);
  const std::string jpegPath = folder_.Path("page.jpg");
  WriteFile(jpegPath, jpeg);
  {
    dvdcaller::FdSink sink(fd_);
    dvdcaller::PdfWriter w(&sink);
    ASSERT_TRUE(ImagePage(&w, 5, 3, 3, 8, colour)) << w.Error();
    ASSERT_TRUE(ImagePage(&w, 9, 2, 1, 1, mono)) << w.Error();
    ASSERT_TRUE(w.AddJpegPage(jpegPath, 2480, 3508, 3, 300, 300)) << w.Error();
    ASSERT_TRUE(w.End()) << w.Error();
    EXPECT_EQ(w.Pages(), 3);
  }
  const Pdf pdf = Written();
  ASSERT_EQ(pdf.problem, "");
  // Catalog, page tree, and four objects a page: image, length, content, page.
  ASSERT_EQ(pdf.offsets.size(), 2u + 3 * 4);
  EXPECT_NE(ObjectText(pdf, 1).find("/Type /Catalog /Pages 2 0 R"), std::string::npos);
  EXPECT_NE(PageTree(pdf).find("/Count 3"), std::string::npos);
  // With four objects a page after the first two, page p is object 2 + 4p, so the kids are 6, 10
  // and 14, and the images are 3, 7 and 11.
  EXPECT_NE(PageTree(pdf).find("6 0 R 10 0 R 14 0 R"), std::string::npos) << PageTree(pdf);

  // A row is 5 pixels of 3 bytes, and the sub filter refers to the same colour of the pixel on the
  // left, 3 bytes back.
  EXPECT_EQ(Unfilter(Inflate(StreamData(pdf, 3)), 15, 3),
            std::string(colour.begin(), colour.end()));
  EXPECT_NE(ObjectText(pdf, 3).find("/DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 "
                                    "/Columns 5 >>"),
            std::string::npos);
  EXPECT_NE(ObjectText(pdf, 3).find("/ColorSpace /DeviceRGB /BitsPerComponent 8"),
            std::string::npos);
  // 9 pixels of 1 bit take 2 bytes, and for pixels smaller than a byte the filter distance is 1.
  EXPECT_EQ(Unfilter(Inflate(StreamData(pdf, 7)), 2, 1), std::string(mono.begin(), mono.end()));
  EXPECT_NE(ObjectText(pdf, 7).find("/DeviceGray /BitsPerComponent 1"), std::string::npos);
  // The JPEG data as it is.
  EXPECT_EQ(StreamData(pdf, 11), jpeg);
  EXPECT_NE(ObjectText(pdf, 11).find("/Filter /DCTDecode"), std::string::npos);
  // A4 at 300 dpi: 2480 x 3508 pixels are 595.2 x 841.92 points.
  EXPECT_NE(ObjectText(pdf, 14).find("/MediaBox [0 0 595.2 841.92]"), std::string::npos)
      << ObjectText(pdf, 14);
  EXPECT_NE(ObjectText(pdf, 14).find("/Parent 2 0 R"), std::string::npos);
}

TEST_F(PdfWriterTest, PageThatFailsHalfwayLeavesTheDocumentWithThePagesBefore) {
  const std::vector<uint8_t> rows = Ramp(4 * 4 * 3, 9);
  {
    dvdcaller::FdSink sink(fd_);
    dvdcaller::PdfWriter w(&sink);
    ASSERT_TRUE(ImagePage(&w, 4, 4, 3, 8, rows));
    ASSERT_TRUE(w.BeginImagePage(4, 4, 3, 8, 300, 300));
    ASSERT_TRUE(w.AddRow(rows.data()));  // one row of four
    // The refusal leaves the page open, so AbandonPage has to come before End for the document to
    // be completed.
    EXPECT_FALSE(w.EndImagePage());      // not all rows
    EXPECT_TRUE(w.AbandonPage()) << w.Error();
    EXPECT_TRUE(w.End()) << w.Error();
    EXPECT_EQ(w.Pages(), 1);
  }
  const Pdf pdf = Written();
  // The table must still be right for every number it lists, including those that the abandoned
  // page may have used.
  ASSERT_EQ(pdf.problem, "");
  EXPECT_NE(PageTree(pdf).find("/Count 1 /Kids [\n6 0 R ]"), std::string::npos) << PageTree(pdf);
}

TEST_F(PdfWriterTest, DocumentWithoutAPageIsNothing) {
  {
    dvdcaller::FdSink sink(fd_);
    dvdcaller::PdfWriter w(&sink);
    EXPECT_TRUE(w.End());
  }
  // Closed by hand and not through Written, because an empty file has no structure to parse.
  close(fd_);
  fd_ = -1;
  EXPECT_EQ(ReadFile(path_), "");
}

TEST(PdfPointsTest, PageSizeFollowsPixelsAndResolution) {
  struct Case {
    uint32_t pixels;
    double dpi;
    const char* points;
  };
  // Points are pixels * 72 / dpi, printed without trailing zeros: 1700 / 200 * 72 is 612. A
  // resolution of 0 gives one point a pixel, so 96 stays 96.
  const Case cases[] = {{2480, 300, "595.2"},
                        {3508, 300, "841.92"},
                        {1700, 200, "612"},
                        {96, 0, "96"},
                        {1, 600, "0.12"}};
  for (const Case& c : cases)
    EXPECT_EQ(dvdcaller::PdfPoints(c.pixels, c.dpi), c.points) << c.pixels << " at " << c.dpi;
}

// ------------------------------------------------------------ bitmap pages

struct BitmapCase {
  const char* name;
  std::string file;
  std::vector<uint8_t> rows;  // what reading gives, top first
  const char* error;          // or nullptr
};

// Drops the last n bytes, to make a file that was cut short; n must not exceed the size.
std::string Cut(std::string s, size_t n) { return s.substr(0, s.size() - n); }

std::string ColourPalette() {
  std::string f = Bitmap(2, 2, 1, {1, 2, 3, 4});
  // Changes the green byte of entry 3 (offset 67) from 3 to 9, while its blue and red stay 3. The
  // grey pixels refer to this entry, so it cannot be read as plain grey.
  f[54 + 4 * 3 + 1] = 9;  // entry 3 is not grey
  return f;
}

std::vector<BitmapCase> BitmapCases() {
  const std::vector<uint8_t> rgb = Ramp(3 * 2 * 3, 5);  // 3 x 2: rows padded to 12 bytes
  const std::vector<uint8_t> grey = Ramp(5 * 3, 7);     // 5 x 3: rows padded to 8 bytes
  std::string rle = Bitmap(3, 2, 3, rgb);
  // Offset 30 holds the compression, which Bitmap leaves at 0; any other value means that the rows
  // are not stored plainly.
  Put32(&rle, 30, 1);
  return {
      {"TopDownColour", Bitmap(3, 2, 3, rgb), rgb, nullptr},
      {"BottomUpGrey", Bitmap(5, 3, 1, grey, false), grey, nullptr},
      {"ShortLastRow", Cut(Bitmap(3, 2, 3, rgb), 1), {}, "shorter than its rows"},
      {"ColourPalette", ColourPalette(), {}, "colour palette"},
      {"Compressed", rle, {}, "other than plain rows"},
      {"NotABitmap", "\xFF\xD8\xFF\xE0 a JPEG", {}, "not a bitmap file"},
  };
}

class BitmapPageTest : public testing::TestWithParam<BitmapCase> {};

TEST_P(BitmapPageTest, ReadsTheLibrarysRowsOrSaysWhyNot) {
  const BitmapCase& c = GetParam();
  Folder folder;
  // The name has no extension: the reader is told the kind of file by the second argument of Open.
  const std::string path = folder.Path("7");
  WriteFile(path, c.file);
  std::string error;
  std::unique_ptr<dvdscan::PageReader> r = dvdscan::PageReader::Open(path, "bmp", &error);
  // Damaged files are refused by Open itself, before a row is read, even when just the last byte
  // of the last row is missing.
  if (c.error != nullptr) {
    EXPECT_FALSE(r);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(r) << error;
  // The tolerance covers the rounding to whole pixels per metre, which makes 300 dpi come back as
  // 299.9994.
  EXPECT_NEAR(r->Layout().xDpi, 300, 0.05);
  // RowBytes leaves out the padding of the file: the rows are joined here and compared with the
  // unpadded pixels.
  std::vector<uint8_t> got, row(r->Layout().RowBytes());
  for (uint32_t y = 0; y < r->Layout().height; ++y) {
    ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
    got.insert(got.end(), row.begin(), row.end());
  }
  EXPECT_EQ(got, c.rows);
  // After the last row a further read has to fail rather than repeat a row or run on.
  EXPECT_FALSE(r->ReadRow(row.data(), &error));
}

INSTANTIATE_TEST_SUITE_P(Pages, BitmapPageTest, testing::ValuesIn(BitmapCases()),
                         [](const testing::TestParamInfo<BitmapCase>& info) {
                           // The name becomes part of the test's name, so googletest allows only
                           // letters, digits and underscores in it.
                           return std::string(info.param.name);
                         });

// ------------------------------------------------------------ outputs

class OutputTest : public testing::Test {
 protected:
  // A page file of the library, as the work folder holds it.
  dvdscan::DeliveredPage Page(const std::string& name, const std::string& bytes) {
    // Writes the bytes and describes them as a colour bitmap at 200 dpi; tests with another kind
    // of file change ext afterwards.
    dvdscan::DeliveredPage page;
    page.path = folder_.Path(name);
    WriteFile(page.path, bytes);
    page.ext = "bmp";
    page.colourMode = dvdscan::kModeColor;
    page.dpi = 200;
    return page;
  }
  // 4 pixels of 3 bytes make rows of 12 bytes without padding, so cutting 5 bytes off the file
  // removes real pixels of the last row.
  std::string Good(uint8_t seed) { return Bitmap(4, 3, 3, Ramp(4 * 3 * 3, seed)); }

  Folder folder_;
};

TEST_F(OutputTest, PdfAfterAFailedPageHoldsThePagesBeforeIt) {
  dvdscan::OutputSpec spec;
  spec.format = dvdscan::kOutputPdf;
  spec.folder = folder_.Path("scans");
  std::string error, path;
  uint64_t bytes = 0;
  std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
  ASSERT_TRUE(out) << error;
  ASSERT_TRUE(out->AddPage(Page("1", Good(1)), &path, &bytes, &error)) << error;
  EXPECT_EQ(path, spec.folder + "/page-001.pdf");
  EXPECT_FALSE(out->AddPage(Page("2", Cut(Good(2), 5)), &path, &bytes, &error));
  EXPECT_NE(error.find("shorter than its rows"), std::string::npos) << error;
  // The run ends on its failure path: the document still ends.
  EXPECT_TRUE(out->Finish(&error)) << error;
  // The list includes hidden files, so this also shows that no temporary file stays beside the
  // document.
  EXPECT_EQ(folder_.Names("scans"), std::vector<std::string>{"page-001.pdf"});
  const Pdf pdf = ParsePdf(ReadFile(spec.folder + "/page-001.pdf"));
  ASSERT_EQ(pdf.problem, "");
  EXPECT_NE(PageTree(pdf).find("/Count 1 "), std::string::npos);
  // 4 x 3 pixels at 200 dpi.
  EXPECT_NE(ObjectText(pdf, 6).find("/MediaBox [0 0 1.44 1.08]"), std::string::npos);
  // A page that was added successfully takes its source file with it out of the work folder.
  EXPECT_FALSE(Exists(folder_.Path("1")));
}

TEST_F(OutputTest, RunWithoutPagesLeavesNothingBehind) {
  for (int32_t format : {dvdscan::kOutputPdf, dvdscan::kOutputPng, dvdscan::kOutputTiff}) {
    dvdscan::OutputSpec spec;
    spec.format = format;
    spec.multi = true;
    spec.folder = folder_.Path("scans");
    std::string error;
    std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
    ASSERT_TRUE(out) << error;
    EXPECT_TRUE(out->Finish(&error)) << error;
    // The formats share one folder name, so the folder must be gone, or not yet made, before the
    // next format is tried.
    EXPECT_FALSE(Exists(folder_.Path("scans"))) << format;
  }
}

TEST_F(OutputTest, BatchPatternNumbersTheFiles) {
  dvdscan::OutputSpec spec;
  spec.format = dvdscan::kOutputPng;
  spec.path = folder_.Path("out/scan-%03d.png");
  // The first page gets start and each later one increment more: 5 and 7, which %03d writes as 005
  // and 007.
  spec.start = 5;
  spec.increment = 2;
  std::string error, path;
  uint64_t bytes = 0;
  std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
  ASSERT_TRUE(out) << error;
  ASSERT_TRUE(out->AddPage(Page("1", Good(1)), &path, &bytes, &error)) << error;
  EXPECT_EQ(path, folder_.Path("out/scan-005.png"));
  ASSERT_TRUE(out->AddPage(Page("2", Good(2)), &path, &bytes, &error)) << error;
  EXPECT_EQ(path, folder_.Path("out/scan-007.png"));
  EXPECT_TRUE(out->Finish(&error));
  EXPECT_EQ(folder_.Names("out"), (std::vector<std::string>{"scan-005.png", "scan-007.png"}));
}

TEST_F(OutputTest, NamedFileTakesOnePageOfAFormatOfOnePage) {
  dvdscan::OutputSpec spec;
  spec.format = dvdscan::kOutputPnm;
  spec.path = folder_.Path("one.pnm");
  std::string error, path;
  uint64_t bytes = 0;
  std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
  ASSERT_TRUE(out) << error;
  ASSERT_TRUE(out->AddPage(Page("1", Good(1)), &path, &bytes, &error)) << error;
  // The 9 bytes are the start of the header: P6 for binary RGB, width and height, and the first
  // two digits of the largest value, 255.
  EXPECT_EQ(ReadFile(spec.path).substr(0, 9), "P6\n4 3\n25");
  EXPECT_FALSE(out->AddPage(Page("2", Good(2)), &path, &bytes, &error));
  EXPECT_NE(error.find("takes one page"), std::string::npos) << error;
}

TEST_F(OutputTest, NamedFileReplacesOneOfItsNameOnlyWhenToldTo) {
  dvdscan::OutputSpec spec;
  spec.format = dvdscan::kOutputPnm;
  spec.path = folder_.Path("one.pnm");
  std::string error, path;
  uint64_t bytes = 0;
  WriteFile(spec.path, "an earlier scan");
  // The existing file is noticed when the output is opened, before a page is scanned for it.
  EXPECT_FALSE(dvdscan::OpenPageOutput(spec, &error));
  EXPECT_NE(error.find("one.pnm exists already: --overwrite replaces it"), std::string::npos)
      << error;

  spec.overwrite = true;
  std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
  ASSERT_TRUE(out) << error;
  ASSERT_TRUE(out->AddPage(Page("1", Good(1)), &path, &bytes, &error)) << error;
  EXPECT_EQ(ReadFile(spec.path).substr(0, 9), "P6\n4 3\n25");

  // Nor is what is not a plain file.
  spec.path = "/dev/null";
  EXPECT_FALSE(dvdscan::OpenPageOutput(spec, &error));
  EXPECT_NE(error.find("/dev/null is not a file that --overwrite replaces"), std::string::npos)
      << error;

  // A file that another program makes while the page is scanned is not
  // replaced either, and the page's hidden file does not stay.
  spec.overwrite = false;
  spec.path = folder_.Path("two.pnm");
  out = dvdscan::OpenPageOutput(spec, &error);
  ASSERT_TRUE(out) << error;
  // The file is made between opening and adding the page, so the check at opening cannot see it;
  // the one in AddPage has to.
  WriteFile(spec.path, "made meanwhile");
  EXPECT_FALSE(out->AddPage(Page("2", Good(2)), &path, &bytes, &error));
  EXPECT_NE(error.find("two.pnm has appeared meanwhile"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(spec.path), "made meanwhile");
  // Page file 2 is still there because its page was not saved, while page file 1 went with its
  // successful page.
  EXPECT_EQ(folder_.Names(""), (std::vector<std::string>{"2", "one.pnm", "two.pnm"}));
}

TEST_F(OutputTest, OnlyTheLastFolderOfAPathIsMade) {
  // (folder, file name; the one that is given)
  struct Case {
    const char* folder;
    const char* path;
  };
  // The message names the parent of the folder that would have to be made: missing in all three
  // cases, whether the folder is given directly or as part of a file name or pattern.
  for (const Case& c : {Case{"missing/scans", ""}, Case{"", "missing/dir/one.pdf"},
                        Case{"", "missing/dir/p%d.png"}}) {
    dvdscan::OutputSpec spec;
    spec.format = dvdscan::kOutputPdf;
    spec.folder = c.folder[0] ? folder_.Path(c.folder) : "";
    spec.path = c.path[0] ? folder_.Path(c.path) : "";
    std::string error;
    EXPECT_FALSE(dvdscan::OpenPageOutput(spec, &error)) << c.folder << c.path;
    EXPECT_NE(error.find(folder_.Path("missing") + " does not exist either"), std::string::npos)
        << error;
  }
  EXPECT_FALSE(Exists(folder_.Path("missing")));

  dvdscan::OutputSpec spec;
  spec.format = dvdscan::kOutputPnm;
  spec.path = folder_.Path("new/one.pnm");
  std::string error, path;
  uint64_t bytes = 0;
  std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
  ASSERT_TRUE(out) << error;
  // Opening succeeds without making the folder; the first page makes it.
  EXPECT_FALSE(Exists(folder_.Path("new")));
  ASSERT_TRUE(out->AddPage(Page("1", Good(1)), &path, &bytes, &error)) << error;
  EXPECT_EQ(folder_.Names("new"), std::vector<std::string>{"one.pnm"});
}

// A scanner's TIFF page: 8-bit grey, 4 x 4, a strip a row, all rows of the
// value v; `rows` of them in the file (the others' strips lie beyond its end).
std::string GreyTiff(uint8_t v, int rows) {
  // The length 4 keeps the zero byte, which is the high byte of the magic number 42; II announces
  // that low bytes come first.
  std::string f("II*\0", 4);
  auto u16 = [&](uint32_t x) { f += static_cast<char>(x), f += static_cast<char>(x >> 8); };
  auto u32 = [&](uint32_t x) { u16(x & 0xFFFF), u16(x >> 16); };
  // The places follow from the sizes: the directory at 8 takes 2 + 9 * 12 + 4 bytes, so the arrays
  // begin at 122, and their 32 bytes (4 offsets and 4 counts of 4 bytes) put the rows at 154.
  const uint32_t entries = 9, ifd = 8, arrays = ifd + 2 + entries * 12 + 4, data = arrays + 32;
  u32(ifd);
  u16(entries);
  // A single 16-bit value may be written as 32 bits because, low byte first, it still occupies the
  // first two bytes of the field. The tags have to be added in ascending order.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag), u16(type), u32(count), u32(value);
  };
  entry(256, 3, 1, 4);       // width
  entry(257, 3, 1, 4);       // length
  entry(258, 3, 1, 8);       // bits
  entry(259, 3, 1, 1);       // no compression
  entry(262, 3, 1, 1);       // black is zero
  // Four 32-bit values do not fit into the 4 bytes of an entry, so the entry holds the place of
  // the array instead; the same goes for the strip sizes.
  entry(273, 4, 4, arrays);  // strip offsets
  entry(277, 3, 1, 1);       // one sample
  entry(278, 3, 1, 1);       // a row a strip
  entry(279, 4, 4, arrays + 16);
  // No further directory follows: a file of one page.
  u32(0);
  for (uint32_t i = 0; i < 4; ++i) u32(data + 4 * i);
  for (uint32_t i = 0; i < 4; ++i) u32(4);
  // With 2 rows the file ends at 162, just where the third strip should begin, although the
  // directory still promises four.
  f += std::string(4 * rows, static_cast<char>(v));
  return f;
}

TEST_F(OutputTest, MultiPageTiffAfterAPageCutShortHoldsEveryPageBeforeIt) {
  dvdscan::OutputSpec spec;
  spec.format = dvdscan::kOutputTiff;
  spec.multi = true;
  spec.folder = folder_.Path("scans");
  std::string error, path;
  uint64_t bytes = 0;
  std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
  ASSERT_TRUE(out) << error;
  dvdscan::DeliveredPage whole = Page("1", GreyTiff(0x40, 4));
  whole.ext = "tif";
  ASSERT_TRUE(out->AddPage(whole, &path, &bytes, &error)) << error;
  dvdscan::DeliveredPage cut = Page("2", GreyTiff(0x80, 2));
  cut.ext = "tif";
  EXPECT_FALSE(out->AddPage(cut, &path, &bytes, &error));
  // Rows are counted from 1 in the message: rows 1 and 2 were read, so 3 is the first white one.
  // The page is kept although AddPage reports a failure.
  EXPECT_NE(error.find("rows from 3 on are white"), std::string::npos) << error;
  EXPECT_TRUE(out->Finish(&error)) << error;
  EXPECT_EQ(folder_.Names("scans"), std::vector<std::string>{"page-001.tif"});

  // Read back through its directories: page 1 whole, page 2 its two rows
  // and white.
  std::unique_ptr<dvdscan::PageReader> r =
      dvdscan::PageReader::Open(spec.folder + "/page-001.tif", "tif", &error);
  ASSERT_TRUE(r) << error;
  std::vector<uint8_t> row(4);
  // Opening the file gives its first page, so these four rows are those of page 1 with its grey
  // value 0x40.
  for (int y = 0; y < 4; ++y) {
    ASSERT_TRUE(r->ReadRow(row.data(), &error)) << error;
    EXPECT_EQ(row, std::vector<uint8_t>(4, 0x40));
  }
  // Error output is joined to the normal output, so that complaints of tiffinfo about the file
  // reach the check below.
  std::string cmd = "tiffinfo '" + spec.folder + "/page-001.tif' 2>&1";
  std::string info;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) info += buffer;
    pclose(p);
  }
  if (info.find("TIFF Directory") != std::string::npos) {  // libtiff-tools is there
    // The first and the last match differ only if the text occurs at least twice, which means that
    // the file has two directories.
    EXPECT_NE(info.find("TIFF Directory at offset"), info.rfind("TIFF Directory at offset"));
    // Without its first letter the word matches both Error and error.
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  }
}

TEST(OutputNameTest, PatternHoldsAtMostOneNumber) {
  // A conversion other than a decimal number, and a second number, are refused with the same
  // message when the output is opened, before any page.
  for (const char* bad : {"scan-%s.png", "scan-%d-%d.png", "scan-%x.png"}) {
    dvdscan::OutputSpec spec;
    spec.format = dvdscan::kOutputPng;
    spec.path = std::string("/tmp/") + bad;
    std::string error;
    EXPECT_FALSE(dvdscan::OpenPageOutput(spec, &error)) << bad;
    EXPECT_NE(error.find("one number"), std::string::npos) << error;
  }
}

}  // namespace
