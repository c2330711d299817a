// The page processing steps one at a time on an A4 page at 300 dpi, in a
// process of their own so that the peak resident set is the step's
// (bench/processing_bench.py runs them and the whole jobs).
//
//   dvd_processing_bench make PAGE.bmp    a colour page of printed words, 3 degrees askew
//   dvd_processing_bench STEP PAGE.bmp    STEP: load, ink, skew, turn, save, ocr
//
// Prints "STEP MS PEAK_KIB": the step's time (load: reading the page file
// into Leptonica's pixels; the other steps start from those) and the
// process's peak resident set.
#include <leptonica/allheaders.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "caller/processing.h"
#include "tests/processing/page_fixture.h"

namespace {

constexpr int kWidth = 2480, kHeight = 3508, kDpi = 300;

int Make(const std::string& path) {
  Pix* page = dvdtest::WhitePage(kWidth, kHeight, kDpi);
  std::vector<dvdtest::Line> lines;
  const char* const text[] = {"The scanner sends each page as it is fed, and the",
                              "caller layer keeps it in a file until it is read back",
                              "again; these words stand for a page of ordinary print."};
  for (int i = 0; i < 45; ++i) lines.push_back({text[i % 3], 250, 300 + 70 * i, 50});
  if (!dvdtest::Print(page, lines)) return 1;
  Pix* colour = pixConvertTo32(page);
  Pix* askew = dvdtest::Askew(colour, 3);
  std::string error;
  const bool ok = dvdcaller::SavePage(askew, path, "bmp", &error);
  if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
  pixDestroy(&page);
  pixDestroy(&colour);
  pixDestroy(&askew);
  return ok ? 0 : 1;
}

long PeakKib() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s make|load|ink|skew|turn|save|ocr PAGE.bmp\n", argv[0]);
    return 2;
  }
  const std::string step = argv[1], path = argv[2];
  if (step == "make") return Make(path);
  using Clock = std::chrono::steady_clock;
  std::string error;
  dvdcaller::TextReader reader;
  if (step == "ocr" && !reader.Init("eng", "", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto start = Clock::now();
  Pix* page = dvdcaller::LoadPage(path, "bmp", kDpi, &error);
  if (!page) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (step != "load") start = Clock::now();
  double angle = 0;
  bool ok = true;
  if (step == "ink") {
    ok = dvdcaller::InkPercent(page) >= 0;
  } else if (step == "skew") {
    ok = dvdcaller::FindSkew(page, &angle);
  } else if (step == "turn") {
    Pix* turned = dvdcaller::Turned(page, -3);
    ok = turned != nullptr;
    pixDestroy(&turned);
  } else if (step == "save") {
    const std::string out = path + ".saved.bmp";
    ok = dvdcaller::SavePage(page, out, "bmp", &error);
    unlink(out.c_str());
  } else if (step == "ocr") {
    std::vector<dvdcaller::OcrWord> words;
    ok = reader.Read(page, &words, &error) && !words.empty();
  } else if (step != "load") {
    std::fprintf(stderr, "no step %s\n", step.c_str());
    return 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  pixDestroy(&page);
  if (!ok) {
    std::fprintf(stderr, "%s failed %s\n", step.c_str(), error.c_str());
    return 1;
  }
  std::printf("%s %.1f %ld\n", step.c_str(), ms, PeakKib());
  return 0;
}
