// The PDF writer's invisible text layer, read back with poppler-utils
// (pdftotext for the text and its boxes, pdftoppm for the page as seen).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "caller/formats.h"

namespace {

using dvdcaller::FdSink;
using dvdcaller::PdfWord;
using dvdcaller::PdfWriter;

// Runs the command through the shell and returns what it wrote to standard output. If popen fails
// the result is empty, and the exit status is dropped, so a caller that wants to see a tool's
// complaints adds 2>&1 to the command.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

bool HavePoppler() { return std::system("pdftotext -v >/dev/null 2>&1") == 0; }

// Owns one temporary file: the constructor creates it, the destructor unlinks it, and Write may
// fill it in between.
class PdfFile {
 public:
  PdfFile() {
    char name[] = "/tmp/dvd-pdf-text-XXXXXX";
    // mkstemp replaces the X's in name itself, so path_ is taken from name only after this call.
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~PdfFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

  // Pages of width x height grey pixels at 100 dpi, a dark square in each,
  // with these words (none for an empty list).
  void Write(const std::vector<std::vector<PdfWord>>& pages, uint32_t width = 400,
             uint32_t height = 300) {
    // There is no O_CREAT, because the constructor has already made the file.
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    FdSink sink(fd);
    PdfWriter pdf(&sink);
    std::vector<uint8_t> row(width);
    for (const std::vector<PdfWord>& words : pages) {
      pdf.SetTextLayer(words);
      // At 100 dpi the default 400 x 300 pixels make a page of 288 x 216 pt.
      ASSERT_TRUE(pdf.BeginImagePage(width, height, 1, 8, 100, 100)) << pdf.Error();
      for (uint32_t y = 0; y < height; ++y) {
        // The bounds are exclusive: the dark square covers pixels 51 to 89 each way, on a ground
        // of 230.
        for (uint32_t x = 0; x < width; ++x)
          row[x] = x > 50 && x < 90 && y > 50 && y < 90 ? 0 : 230;
        ASSERT_TRUE(pdf.AddRow(row.data()));
      }
      ASSERT_TRUE(pdf.EndImagePage()) << pdf.Error();
    }
    ASSERT_TRUE(pdf.End()) << pdf.Error();
    close(fd);
  }

 private:
  std::string path_;
};

// Positions are in page pixels, like the image, and the size is 30 for each word.
PdfWord Word(double left, double right, double baseline, const char* text) {
  PdfWord w;
  w.left = left;
  w.right = right;
  w.baseline = baseline;
  w.size = 30;
  w.text = text;
  return w;
}

TEST(PdfTextLayer, TextComesBackPageByPageInReadingOrder) {
  if (!HavePoppler()) GTEST_SKIP() << "poppler-utils is not installed";
  PdfFile file;
  file.Write({
      {Word(20, 120, 60, "Hello"), Word(140, 300, 60, "(world)\\"), Word(20, 200, 160, "second")},
      {},
      {Word(20, 150, 100, "caf\xC3\xA9"), Word(170, 200, 100, "\xE2\x80\x93"),
       Word(220, 330, 100, "\xE2\x82\xAC\xE6\x97\xA5")},
  });
  const std::string info = Output("pdfinfo '" + file.Path() + "' 2>&1");
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages:\\s+3\\n"))) << info;
  // "rror" matches both "Error" and "error".
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  auto page = [&](int n) {
    return Output("pdftotext -f " + std::to_string(n) + " -l " + std::to_string(n) + " '" +
                  file.Path() + "' - 2>&1");
  };
  // Parentheses and the backslash have a meaning of their own inside a PDF string, so this word
  // comes back whole only if the writer escapes them.
  EXPECT_TRUE(std::regex_search(page(1), std::regex("^Hello \\(world\\)\\\\\\s+second\\s*")))
      << page(1);
  // pdftotext ends a page with a form feed, so a page without words gives white space and not an
  // empty string.
  EXPECT_TRUE(std::regex_match(page(2), std::regex("\\s*"))) << page(2);
  // Latin-1 and WinAnsi's dashes and euro as they are; what WinAnsi lacks is '?'.
  EXPECT_NE(page(3).find("caf\xC3\xA9 \xE2\x80\x93 \xE2\x82\xAC?"), std::string::npos) << page(3);
}

TEST(PdfTextLayer, EachWordFillsItsBox) {
  if (!HavePoppler()) GTEST_SKIP() << "poppler-utils is not installed";
  PdfFile file;
  // At 100 dpi a pixel is 0.72 pt.
  file.Write({{Word(20, 120, 60, "Hello"), Word(140, 380, 200, "Wimbledon")}});
  const std::string boxes = Output("pdftotext -bbox '" + file.Path() + "' - 2>&1");
  const std::regex word(
      "xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" yMax=\"([\\d.]+)\">(\\w+)<");
  struct Expected {
    const char* text;
    double left, right, baseline;
  } expected[] = {{"Hello", 20, 120, 60}, {"Wimbledon", 140, 380, 200}};
  size_t i = 0;
  for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it, ++i) {
    ASSERT_LT(i, 2u) << boxes;
    const std::smatch& m = *it;
    EXPECT_EQ(m[5], expected[i].text);
    // For "Hello" the left edge is expected at 20 * 0.72 = 14.4 pt and the right edge at 120 *
    // 0.72 = 86.4 pt.
    EXPECT_NEAR(std::stod(m[1]), expected[i].left * 0.72, 1.0) << m[5];
    EXPECT_NEAR(std::stod(m[3]), expected[i].right * 0.72, 1.5) << m[5];
    // The box stands on the baseline: its bottom is at or below it, by
    // less than a descender.
    EXPECT_GE(std::stod(m[4]), expected[i].baseline * 0.72 - 1) << m[5];
    // For a baseline of 60 the bottom must lie from 42.2 pt up to, but not including, 51.84 pt.
    EXPECT_LT(std::stod(m[4]), (expected[i].baseline + 12) * 0.72) << m[5];
  }
  // The loop checks only the words it finds, so a missing one shows up here.
  EXPECT_EQ(i, 2u) << boxes;
}

TEST(PdfTextLayer, TextIsNotSeenOnThePage) {
  if (!HavePoppler()) GTEST_SKIP() << "poppler-utils is not installed";
  PdfFile with, without;
  // The words lie across the dark square as well as the light ground, so ink of either shade would
  // change the rendering.
  with.Write({{Word(20, 380, 100, "INVISIBLE"), Word(40, 90, 80, "ink")}});
  without.Write({{}});
  auto render = [](const PdfFile& f) {
    return Output("pdftoppm -r 50 -gray '" + f.Path() + "' 2>&1 | md5sum");
  };
  EXPECT_EQ(render(with), render(without));
  // Without this check, a writer that dropped the words altogether would pass the comparison
  // above.
  EXPECT_NE(Output("pdftotext '" + with.Path() + "' -").find("INVISIBLE"), std::string::npos);
}

}  // namespace
