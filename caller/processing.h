// What a front end may have done to each stored page before it keeps it,
// each step off by default: blank pages found (the ink that is left after a
// small despeckle, in percent of the page), a page fed at an angle
// straightened (the angle found with Leptonica's skew finder; the page keeps
// its size and resolution), and its words read with Tesseract (their boxes
// in the page's pixels, for a searchable PDF's invisible text).
//
// PageProcessor does this page by page, in the order the pages come, on a
// thread of its own: a front end hands each stored page over (its file is
// moved into the processor's folder, so the job may remove its own) and
// takes the results when they are there. A small queue of page files waits
// for the worker; the worker holds one page in memory at a time, so memory
// stays flat whatever the page count.
//
// A static library of its own (dovaduvi-caller-processing) on Leptonica and
// Tesseract: a front end that does not want them does not link them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caller/pages.h"

struct Pix;  // Leptonica's image

namespace dvdcaller {

struct ProcessingOptions {
  // A page with less ink than this, in percent of its area, is blank; < 0:
  // no page is.
  double blankPercent = -1;
  bool deskew = false;
  // Tesseract's language ("eng", "eng+deu"); empty: no OCR.
  std::string ocrLanguage;
  std::string ocrData;    // Tesseract's data folder; empty: its own default
  size_t queueDepth = 3;  // page files that may wait for the worker
  bool Any() const { return blankPercent >= 0 || deskew || !ocrLanguage.empty(); }
};

// The default --skip-blank threshold.
constexpr double kDefaultBlankPercent = 0.1;

// A word that OCR read, in the page's pixels (top left origin).
struct OcrWord {
  int left = 0, top = 0, right = 0, bottom = 0;  // its box; right and bottom exclusive
  int baseline = 0;  // the row its line's letters stand on, under the word's middle
  int lineHeight = 0;
  std::string text;  // UTF-8
};

// One whole page file handed over.
struct PageToProcess {
  int page = 0;      // the front end's number of it
  std::string path;  // the page file (moved into the processor's folder)
  std::string ext;   // what it holds: "bmp", "tif", "jpg"
  double dpi = 0;    // the resolution it was scanned at, when the file does not say
};

struct ProcessedPage {
  int page = 0;
  std::string path;  // the page file now, in the processor's folder: the front end's to keep
  std::string ext;   // what it holds now (a straightened page is written anew in its kind)
  PageLayout layout;
  bool blank = false;
  double ink = -1;   // percent of the page; -1: not measured
  double angle = 0;  // degrees the page was turned by (clockwise positive, as Leptonica turns)
  bool deskewed = false;
  std::vector<OcrWord> words;
  // The page could not be processed: path is the page as it came.
  std::string error;
};

// ------------------------------------------------------------ the steps

// The pixels of a whole page file (32 bits RGB, 8 bits grey, or 1 bit where
// a set bit is black, as in Leptonica), its resolution set (dpi when the
// file does not say). Null with *error.
Pix* LoadPage(const std::string& path, const char* ext, double dpi, std::string* error);
// Ink in percent of the page: the pixels darker than mid grey, once specks
// smaller than about a third of a millimetre on each side are removed.
double InkPercent(Pix* page);
// The angle in degrees to turn the page by so that its lines are level;
// false when no angle can be told (a page without lines).
bool FindSkew(Pix* page, double* degrees);
// The page turned by degrees about its centre, its size kept, white
// brought in at the corners. Null on failure.
Pix* Turned(Pix* page, double degrees);
// Writes the page in the kind ext names ("bmp", "jpg", "tif"); the caller
// layer's page reader reads it back. False with *error.
bool SavePage(Pix* page, const std::string& path, const std::string& ext, std::string* error);

// Tesseract's reading of pages, one engine kept for every page.
class TextReader {
 public:
  TextReader();
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  // Loads the language's data; false with *error when it is not installed.
  bool Init(const std::string& language, const std::string& dataPath, std::string* error);
  // The page's words in reading order.
  bool Read(Pix* page, std::vector<OcrWord>* words, std::string* error);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// ------------------------------------------------------------ the worker

class PageProcessor {
 public:
  explicit PageProcessor(const ProcessingOptions& options);
  // Stops the worker (the page it is at is finished) and removes its
  // folder with the page files the front end has not taken.
  ~PageProcessor();
  PageProcessor(const PageProcessor&) = delete;
  PageProcessor& operator=(const PageProcessor&) = delete;

  // Makes the folder (under TempPath()), loads the OCR language, starts the
  // worker. False with *error.
  bool Start(std::string* error);
  const std::string& Folder() const { return folder_; }

  // Hands a whole page file over: it is moved into the folder and waits
  // for the worker. While the queue is full this waits at most timeoutMs
  // and then returns false with *error empty (nothing moved: try again);
  // false with *error when the file cannot be moved.
  bool Submit(const PageToProcess& page, uint32_t timeoutMs, std::string* error);
  // The next page done, in the order they were handed over, waiting at
  // most timeoutMs. False when none is done by then.
  bool Next(ProcessedPage* page, uint32_t timeoutMs);
  // Pages handed over and not yet taken by Next.
  int Pending() const;

 private:
  void Work();
  ProcessedPage Process(const PageToProcess& in);

  ProcessingOptions options_;
  std::string folder_;
  TextReader reader_;
  bool ocr_ = false;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<PageToProcess> waiting_;
  std::deque<ProcessedPage> done_;
  int pending_ = 0;
  int serial_ = 0;  // names the page files in the folder
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace dvdcaller
