// The page processing steps on pages made here (printed words, a bar whose
// edge shows the angle, noise), and the worker that runs them page by page.
#include "caller/processing.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include "tests/processing/page_fixture.h"

namespace {

using dvdcaller::FindSkew;
using dvdcaller::InkPercent;
using dvdcaller::LoadPage;
using dvdcaller::OcrWord;
using dvdcaller::PageProcessor;
using dvdcaller::PageToProcess;
using dvdcaller::ProcessedPage;
using dvdcaller::ProcessingOptions;
using dvdcaller::SavePage;
using dvdcaller::TextReader;
using dvdcaller::Turned;
using dvdtest::Line;

// 1240 / 150 dpi x 25.4 is 210 mm, the width of A4; the 900 rows are some 152 mm of its height.
// The positions of the words and of the bar are chosen for this size, so they change together.
constexpr int kW = 1240, kH = 900, kDpi = 150;  // the top of an A4 page at 150 dpi
// The bar under the words: its top edge tells the angle.
constexpr int kBarX0 = 100, kBarX1 = 1140, kBarY = 600, kBarH = 24;

// Owns one reference to a Pix. pixDestroy drops a single reference, so a handle from pixClone can
// be wrapped as well as a new page. The move operations leave the class without copying; two
// holders of the same pointer would destroy it twice.
struct PixPtr {
  Pix* p = nullptr;
  explicit PixPtr(Pix* pix = nullptr) : p(pix) {}
  ~PixPtr() {
    if (p) pixDestroy(&p);
  }
  // The source is set to null, so its destructor has nothing to drop.
  PixPtr(PixPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
  // The swap hands the page held before to o, which drops it when it goes itself.
  PixPtr& operator=(PixPtr&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
};

// The OCR test counts on these places: it expects the first word at column 100 on baseline 200.
// The last baseline, 400, also stays well above row 540, where BarAngle begins to look for the
// bar.
const std::vector<Line>& Words() {
  static const std::vector<Line> lines = {
      {"Quarterly report of the northern office", 100, 200, 40},
      {"Seven invoices were paid in March", 100, 300, 40},
      {"Please file this page with the others", 100, 400, 40},
  };
  return lines;
}

// The bar is left out for the OCR and blank page tests, which need words alone. EXPECT_TRUE is
// used because GoogleTest's ASSERT macros return without a value, which a function returning a
// PixPtr cannot do.
PixPtr TextPage(bool bar = true) {
  PixPtr page(dvdtest::WhitePage(kW, kH, kDpi));
  EXPECT_TRUE(dvdtest::Print(page.p, Words())) << "DejaVu Sans is needed (fonts-dejavu-core)";
  if (bar) dvdtest::Bar(page.p, kBarX0, kBarX1, kBarY, kBarH);
  return page;
}

// The angle of the bar's top edge, measured inside its middle part (the
// turned corners stay out of it).
double BarAngle(Pix* page) {
  // The window is columns 180 to 1060 and rows 540 to 624. From its middle to its end an edge at 3
  // degrees moves 440 x tan 3°, some 23 rows, which fits in the 60 rows above the bar's edge and
  // the 24 below it. A steeper test angle needs a taller window.
  return dvdtest::EdgeAngle(page, kBarX0 + 80, kBarX1 - 80, kBarY - 60, kBarY + kBarH);
}

// A folder of its own for one test, gone at the end of the scope.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/dvd-processing-test-XXXXXX";
    // mkdtemp writes the chosen letters over the X's, so the name is a local array and not a
    // string literal.
    path_ = mkdtemp(name);
  }
  ~Folder() {
    // rmdir takes only an empty folder, so the files go first.
    dvdcaller::EmptyFolder(path_);
    rmdir(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for a folder too: the tests ask it about page files and about the processor's folder.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// ------------------------------------------------------------ blank pages

struct BlankCase {
  const char* name;
  // Makes the page when its case runs, so one page at a time is held.
  std::function<PixPtr()> make;
  bool blank;  // at the default threshold
};

TEST(BlankPage, InkAfterDespeckleTellsBlankFromPrinted) {
  const BlankCase cases[] = {
      {"white", [] { return PixPtr(dvdtest::WhitePage(kW, kH, kDpi)); }, true},
      {"light noise and dark specks",
       [] {
         PixPtr p(dvdtest::WhitePage(kW, kH, kDpi));
         dvdtest::Noise(p.p, 60, 3000, 1);
         return p;
       },
       true},
      {"one short line",
       [] {
         PixPtr p(dvdtest::WhitePage(kW, kH, kDpi));
         dvdtest::Print(p.p, {{"sheet 3 back", 100, 200, 40}});
         return p;
       },
       false},
      {"printed words with noise",
       [] {
         PixPtr p = TextPage(false);
         dvdtest::Noise(p.p, 60, 3000, 2);
         return p;
       },
       false},
  };
  for (const BlankCase& c : cases) {
    PixPtr page = c.make();
    const double ink = InkPercent(page.p);
    // A negative result would lie below the threshold and pass for a blank page in the next check.
    EXPECT_GE(ink, 0) << c.name;
    // Comparing the two truth values checks both directions: a blank page taken for printed fails
    // as well as a printed one taken for blank.
    EXPECT_EQ(ink < dvdcaller::kDefaultBlankPercent, c.blank) << c.name << ": ink " << ink << "%";
  }
}

TEST(BlankPage, SpecksDoNotCountButTheirSizeDoes) {
  // 3000 single dark pixels are no ink; the same pixels as 3 x 3 blots at
  // 150 dpi (half a millimetre) are.
  PixPtr specks(dvdtest::WhitePage(kW, kH, kDpi));
  dvdtest::Noise(specks.p, 0, 3000, 3);
  // Counted as they are, 3000 of 1,116,000 pixels would be up to 0.27 %, far above this limit.
  EXPECT_LT(InkPercent(specks.p), 0.01);
  PixPtr blots(dvdtest::WhitePage(kW, kH, kDpi));
  for (int i = 0; i < 3000; ++i) {
    // The two steps spread the blots over the page, and the remainders keep x within 10 to 1229
    // and y within 10 to 889, so each 3 x 3 blot lies inside it.
    const int x = 10 + (i * 37) % (kW - 20), y = 10 + (i * 53) % (kH - 20);
    dvdtest::Bar(blots.p, x, x + 3, y, 3);
  }
  // 3000 blots of 9 pixels are 27,000 of 1,116,000 pixels, 2.4 % when none overlap; the limit
  // leaves a little for overlaps and for what the despeckling takes.
  EXPECT_GT(InkPercent(blots.p), 2.0);
}

// ------------------------------------------------------------ deskew

TEST(Deskew, AskewPageComesOutLevelWithItsSizeAndResolution) {
  for (double degrees : {3.0, -3.0, 1.2}) {
    PixPtr straight = TextPage();
    PixPtr askew(dvdtest::Askew(straight.p, degrees));
    ASSERT_NEAR(BarAngle(askew.p), degrees, 0.1) << "the fixture's own angle";
    double found = 0;
    ASSERT_TRUE(FindSkew(askew.p, &found)) << degrees;
    // FindSkew's angle goes into Turned as it is: it is the turn that levels the page, not the
    // page's own angle. A page askew by 3 degrees gives about -3.
    PixPtr level(Turned(askew.p, found));
    ASSERT_NE(level.p, nullptr);
    EXPECT_NEAR(BarAngle(level.p), 0, 0.2) << degrees << "°, turned by " << found;
    EXPECT_EQ(pixGetWidth(level.p), kW);
    EXPECT_EQ(pixGetHeight(level.p), kH);
    EXPECT_EQ(pixGetXRes(level.p), kDpi);
    EXPECT_EQ(pixGetYRes(level.p), kDpi);
  }
}

TEST(Deskew, PageWithoutLinesHasNoAngle) {
  PixPtr white(dvdtest::WhitePage(kW, kH, kDpi));
  double found = 99;
  EXPECT_FALSE(FindSkew(white.p, &found));
}

// ------------------------------------------------------------ page files

TEST(PageFiles, WrittenPagesReadBackAsTheyWere) {
  PixPtr grey = TextPage();
  struct Case {
    const char* ext;
    // The bmp and tif names repeat, so a later case writes over the file of an earlier one.
    int depth;
  } cases[] = {{"bmp", 32}, {"bmp", 8}, {"tif", 32}, {"tif", 8}, {"tif", 1}};
  Folder folder;
  for (const Case& c : cases) {
    // The 8-bit case is a clone, the same Pix as grey, so the resolution set below is set on grey
    // too. The coloured pixels go only into the 32-bit copy.
    PixPtr page(c.depth == 32  ? pixConvertTo32(grey.p)
                : c.depth == 1 ? pixThresholdToBinary(grey.p, 128)
                               : pixClone(grey.p));
    pixSetResolution(page.p, 300, 300);
    if (c.depth == 32) {
      // A colour that tells red from blue.
      pixSetPixel(page.p, 5, 5, 0xFF000000);
      // Leptonica keeps red in the highest byte and blue in the third, so these two pixels are
      // pure red and pure blue. The rest of the page is grey and would look the same with the two
      // channels swapped.
      pixSetPixel(page.p, 6, 5, 0x0000FF00);
    }
    const std::string path = folder.File(std::string("page.") + c.ext);
    std::string error;
    ASSERT_TRUE(SavePage(page.p, path, c.ext, &error)) << error;
    PixPtr back(LoadPage(path, c.ext, 0, &error));
    ASSERT_NE(back.p, nullptr) << c.ext << " " << c.depth << ": " << error;
    l_int32 same = 0;
    pixEqual(page.p, back.p, &same);
    EXPECT_TRUE(same) << c.ext << " " << c.depth << " bits";
    EXPECT_EQ(pixGetXRes(back.p), 300) << c.ext << " " << c.depth << " bits";
  }
}

// ------------------------------------------------------------ OCR

std::string Joined(const std::vector<OcrWord>& words) {
  std::string s;
  // The space goes before each word but the first, so the result can be compared with text joined
  // in the same way.
  for (const OcrWord& w : words) s += (s.empty() ? "" : " ") + w.text;
  return s;
}

TEST(Ocr, ReadsThePrintedWordsInOrderWithTheirBoxes) {
  TextReader reader;
  std::string error;
  ASSERT_TRUE(reader.Init("eng", "", &error)) << error;
  PixPtr page = TextPage(false);
  std::vector<OcrWord> words;
  ASSERT_TRUE(reader.Read(page.p, &words, &error)) << error;
  std::string expected;
  // The lines are joined with single spaces, as Joined does with the words, so the comparison does
  // not depend on where a line ends.
  for (const Line& l : Words()) expected += (expected.empty() ? "" : " ") + l.text;
  EXPECT_EQ(Joined(words), expected);
  // The first word of each line stands where it was printed.
  ASSERT_FALSE(words.empty());
  EXPECT_NEAR(words[0].left, 100, 6);
  EXPECT_NEAR(words[0].baseline, 200, 4);
  EXPECT_GT(words[0].lineHeight, 25);
  EXPECT_LT(words[0].lineHeight, 60);
  for (size_t i = 1; i < words.size(); ++i) {
    // Words with the same baseline stand on one line and must follow each other without
    // overlapping. At a new line the columns start again from the left, so that pair is passed
    // over.
    if (words[i].baseline == words[i - 1].baseline) {
      EXPECT_GT(words[i].left, words[i - 1].right);
    }
  }
}

TEST(Ocr, LanguageNotInstalledIsSaid) {
  TextReader reader;
  std::string error;
  EXPECT_FALSE(reader.Init("xyz", "", &error));
  EXPECT_NE(error.find("'xyz'"), std::string::npos) << error;
}

// ------------------------------------------------------------ the worker

ProcessingOptions AllSteps() {
  ProcessingOptions o;
  o.blankPercent = dvdcaller::kDefaultBlankPercent;
  o.deskew = true;
  o.ocrLanguage = "eng";
  // With one place in the queue the processor test meets a full queue, which it has to tell from a
  // failure.
  o.queueDepth = 1;
  return o;
}

TEST(Processor, PagesComeBackInOrderEachWithWhatWasDone) {
  Folder in;
  std::string error;
  PixPtr printed = TextPage();
  PixPtr askew(dvdtest::Askew(printed.p, 3));
  PixPtr noisy(dvdtest::WhitePage(kW, kH, kDpi));
  dvdtest::Noise(noisy.p, 60, 3000, 4);
  // The colour copy is made from the askew page, so one page tests both the turning and the 32-bit
  // path.
  PixPtr colour(pixConvertTo32(askew.p));
  // page 1 straight, 2 blank, 3 askew (colour), 4 blank
  const std::vector<std::pair<Pix*, const char*>> pages = {
      {printed.p, "bmp"}, {noisy.p, "bmp"}, {colour.p, "bmp"}, {noisy.p, "tif"}};
  std::vector<std::string> original;
  {
    PageProcessor processor(AllSteps());
    ASSERT_TRUE(processor.Start(&error)) << error;
    for (size_t i = 0; i < pages.size(); ++i) {
      const std::string path = in.File(std::to_string(i + 1) + "." + pages[i].second);
      ASSERT_TRUE(SavePage(pages[i].first, path, pages[i].second, &error)) << error;
      // The bytes are read before Submit, which takes the file away from this path.
      original.push_back(Bytes(path));
      PageToProcess p{static_cast<int>(i + 1), path, pages[i].second, kDpi};
      // The queue holds one: a page is taken when the worker is free.
      while (!processor.Submit(p, 50, &error)) ASSERT_EQ(error, "");
      EXPECT_FALSE(Exists(path)) << "the file is the processor's now";
    }
    std::vector<ProcessedPage> out;
    while (out.size() < pages.size()) {
      ProcessedPage p;
      if (processor.Next(&p, 60000)) out.push_back(p);
    }
    EXPECT_EQ(processor.Pending(), 0);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].page, static_cast<int>(i + 1));
      EXPECT_EQ(out[i].error, "") << i + 1;
      EXPECT_TRUE(Exists(out[i].path)) << i + 1;
    }
    EXPECT_FALSE(out[0].blank);
    EXPECT_FALSE(out[0].deskewed);
    EXPECT_EQ(Bytes(out[0].path), original[0]) << "a straight page is left as it came";
    EXPECT_TRUE(out[1].blank);
    EXPECT_TRUE(out[1].words.empty()) << "a blank page is not read";
    EXPECT_TRUE(out[3].blank);
    EXPECT_FALSE(out[2].blank);
    EXPECT_TRUE(out[2].deskewed);
    // The page was turned clockwise by 3 degrees, so the turn that was made is 3 degrees the other
    // way.
    EXPECT_NEAR(out[2].angle, -3, 0.2);
    EXPECT_EQ(out[2].ext, "bmp");
    // The turned page as a file: its size, resolution and level edge.
    PixPtr level(LoadPage(out[2].path, out[2].ext.c_str(), 0, &error));
    ASSERT_NE(level.p, nullptr) << error;
    EXPECT_EQ(pixGetWidth(level.p), kW);
    EXPECT_EQ(pixGetHeight(level.p), kH);
    EXPECT_EQ(pixGetXRes(level.p), kDpi);
    // The kept page came from the 32-bit copy; the edge is measured on an 8-bit page, as in the
    // other tests.
    PixPtr levelGrey(pixConvertTo8(level.p, 0));
    EXPECT_NEAR(BarAngle(levelGrey.p), 0, 0.2);
    // The words were read from the page as it is kept.
    EXPECT_NE(Joined(out[0].words).find("Seven invoices were paid in March"), std::string::npos)
        << Joined(out[0].words);
    EXPECT_NE(Joined(out[2].words).find("Seven invoices were paid in March"), std::string::npos)
        << Joined(out[2].words);
    // The string carries the folder's path out of this scope: it can be checked only after the
    // processor's destructor has run.
    error = processor.Folder();
  }
  EXPECT_FALSE(Exists(error)) << "the processor's folder goes with it";
}

TEST(Processor, UnreadablePageComesBackAsItCameWithWhy) {
  Folder in;
  const std::string path = in.File("1.bmp");
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before Submit.
  std::ofstream(path) << "BM not really";
  ProcessingOptions o;
  o.deskew = true;
  PageProcessor processor(o);
  std::string error;
  ASSERT_TRUE(processor.Start(&error)) << error;
  ASSERT_TRUE(processor.Submit({1, path, "bmp", kDpi}, 1000, &error)) << error;
  ProcessedPage p;
  ASSERT_TRUE(processor.Next(&p, 60000));
  EXPECT_NE(p.error, "");
  // The file handed back still holds the bytes that could not be read as a page.
  EXPECT_EQ(Bytes(p.path), "BM not really");
  EXPECT_FALSE(p.deskewed);
}

}  // namespace
