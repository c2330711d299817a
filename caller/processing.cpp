/*
 * Turns stored page files into results on a single worker thread. Submit moves a page file into a
 * private folder and queues it; Work takes it from there, runs it through loading, ink
 * measurement, straightening and word reading as the options ask, and queues the outcome for Next.
 * The free functions pass Leptonica images along, and PixHolder frees the intermediate ones on
 * early returns. One mutex and one condition variable guard both queues, the counters and the stop
 * flag. Start has to succeed before Submit, since it makes the folder and the thread.
 */
#include "caller/processing.h"

#include <leptonica/allheaders.h>
#include <stdlib.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dvdcaller {

namespace {

// Below these Leptonica's own deskew leaves a page as it is: a smaller
// angle cannot be told from a straight page, a lower confidence is a guess.
constexpr float kMinSkewDegrees = 0.1f;
constexpr float kMinSkewConfidence = 2.0f;

// Owns one reference to a Pix and drops it on scope exit. Copying is barred because two holders
// would destroy the same reference twice.
struct PixHolder {
  Pix* p = nullptr;
  explicit PixHolder(Pix* pix = nullptr) : p(pix) {}
  ~PixHolder() {
    if (p) pixDestroy(&p);
  }
  PixHolder(const PixHolder&) = delete;
  PixHolder& operator=(const PixHolder&) = delete;
  void Reset(Pix* pix) {
    if (p) pixDestroy(&p);
    p = pix;
  }
  Pix* Release() {
    Pix* r = p;
    p = nullptr;
    return r;
  }
};

// Black where ink is, white elsewhere (1 bit; a page of 1 bit is that).
Pix* InkOf(Pix* page) {
  // A clone is the same image with one more reference, so the caller destroys the result alike in
  // both cases.
  if (pixGetDepth(page) == 1) return pixClone(page);
  PixHolder grey(pixConvertTo8(page, 0));
  if (!grey.p) return nullptr;
  // Values below 128 become set bits, so 127 counts as ink and 128 as paper.
  return pixThresholdToBinary(grey.p, 128);
}

// Falls back to 200 when the page carries no resolution, which happens when neither the file nor
// the caller gave one.
int Resolution(Pix* page) {
  const int r = pixGetXRes(page);
  return r > 0 ? r : 200;
}

void Quiet() {
  // Leptonica's notes of what it found go to stderr otherwise.
  static const int once = (setMsgSeverity(L_SEVERITY_NONE), 0);
  (void)once;
}

}  // namespace

Pix* LoadPage(const std::string& path, const char* ext, double dpi, std::string* error) {
  Quiet();
  std::unique_ptr<PageReader> reader = PageReader::Open(path, ext, error);
  if (!reader) return nullptr;
  const PageLayout& l = reader->Layout();
  const int depth = l.bits == 1 ? 1 : l.channels == 3 ? 32 : 8;
  PixHolder pix(pixCreate(static_cast<int>(l.width), static_cast<int>(l.height), depth));
  if (!pix.p) {
    *error = path + ": no memory for a page of " + std::to_string(l.width) + " x " +
             std::to_string(l.height);
    return nullptr;
  }
  // The two axes fall back separately: a file that states only one keeps it and takes dpi for the
  // other.
  const double xDpi = l.xDpi > 0 ? l.xDpi : dpi, yDpi = l.yDpi > 0 ? l.yDpi : dpi;
  pixSetResolution(pix.p, static_cast<int>(std::lround(xDpi)), static_cast<int>(std::lround(yDpi)));
  std::vector<uint8_t> row(l.RowBytes());
  l_uint32* data = pixGetData(pix.p);
  const int wpl = pixGetWpl(pix.p);
  for (uint32_t y = 0; y < l.height; ++y) {
    if (!reader->ReadRow(row.data(), error)) return nullptr;
    // Leptonica pads lines to whole 32-bit words and wpl counts words, so the offset is y * wpl.
    // The cast keeps the product from overflowing on big pages.
    l_uint32* line = data + static_cast<size_t>(y) * wpl;
    if (depth == 32) {
      for (uint32_t x = 0; x < l.width; ++x) {
        const uint8_t* p = &row[3 * x];
        line[x] = static_cast<l_uint32>(p[0]) << L_RED_SHIFT |
                  static_cast<l_uint32>(p[1]) << L_GREEN_SHIFT |
                  static_cast<l_uint32>(p[2]) << L_BLUE_SHIFT;
      }
    } else if (depth == 8) {
      // The macro places the byte by pixel order within the 32-bit word, which differs from memory
      // order on little-endian machines; a memcpy of the row would scramble pixels there.
      for (uint32_t x = 0; x < l.width; ++x) SET_DATA_BYTE(line, x, row[x]);
    } else {
      // A set bit is white in the page file, black in Leptonica.
      for (size_t i = 0; i < row.size(); ++i) SET_DATA_BYTE(line, i, static_cast<uint8_t>(~row[i]));
      // Bits past the last pixel stay clear.
      const uint32_t extra = static_cast<uint32_t>(wpl) * 32 - l.width;
      // A width of 1001 gives 126 row bytes and 32 words, so bits 1001 to 1023 are cleared. The
      // first seven of them came from inverted row padding and could otherwise turn up as black.
      if (extra > 0) {
        for (uint32_t x = l.width; x < l.width + extra; ++x) CLEAR_DATA_BIT(line, x);
      }
    }
  }
  return pix.Release();
}

double InkPercent(Pix* page) {
  Quiet();
  PixHolder ink(InkOf(page));
  if (!ink.p) return -1;
  // Specks of up to a third of a millimetre each way are dust or the
  // sensor's noise, not ink.
  const int speck = std::max(1, static_cast<int>(std::lround(Resolution(page) / 75.0)));
  // A connected piece stays when its width or its height exceeds speck. At 300 dpi speck is 4: a 4
  // x 4 dot goes, a 5 x 1 dash stays.
  PixHolder kept(
      pixSelectBySize(ink.p, speck, speck, 8, L_SELECT_IF_EITHER, L_SELECT_IF_GT, nullptr));
  if (!kept.p) return -1;
  l_int32 count = 0;
  pixCountPixels(kept.p, &count, nullptr);
  const double area = static_cast<double>(pixGetWidth(page)) * pixGetHeight(page);
  return area > 0 ? 100.0 * count / area : 0;
}

bool FindSkew(Pix* page, double* degrees) {
  Quiet();
  PixHolder ink(InkOf(page));
  if (!ink.p) return false;
  l_float32 angle = 0, confidence = 0;
  // Nonzero also covers a page on which no valid angle was found. *degrees is written only on
  // success.
  if (pixFindSkew(ink.p, &angle, &confidence) != 0) return false;
  if (confidence < kMinSkewConfidence) return false;
  *degrees = angle;
  return true;
}

Pix* Turned(Pix* page, double degrees) {
  Quiet();
  // Area mapping blends neighbouring pixels and so needs grey or colour; sampling keeps a 1 bit
  // page at 1 bit.
  const int type = pixGetDepth(page) == 1 ? L_ROTATE_SAMPLING : L_ROTATE_AREA_MAP;
  Pix* turned =
      pixRotate(page, static_cast<l_float32>(degrees * M_PI / 180.0), type, L_BRING_IN_WHITE, 0, 0);
  if (turned) pixCopyResolution(turned, page);
  return turned;
}

bool SavePage(Pix* page, const std::string& path, const std::string& ext, std::string* error) {
  Quiet();
  l_ok rc = 1;
  if (ext == "jpg") {
    rc = pixWriteJpeg(path.c_str(), page, 90, 0);
  } else if (ext == "tif") {
    // G4 compression exists only for 1 bit images; ZIP is lossless for the deeper ones.
    rc = pixWrite(path.c_str(), page, pixGetDepth(page) == 1 ? IFF_TIFF_G4 : IFF_TIFF_ZIP);
  } else {
    // A bitmap file of 24 or 8 bits: one bit a pixel becomes grey.
    PixHolder eight(pixGetDepth(page) == 1 ? pixConvertTo8(page, 0) : nullptr);
    rc = pixWrite(path.c_str(), eight.p ? eight.p : page, IFF_BMP);
  }
  if (rc != 0) {
    *error = path + ": the page could not be written";
    // A failed write may leave part of a file behind.
    unlink(path.c_str());
    return false;
  }
  return true;
}

// ------------------------------------------------------------ OCR

struct TextReader::Engine {
  tesseract::TessBaseAPI api;
};

TextReader::TextReader() = default;
// Defined here because Engine is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
TextReader::~TextReader() {
  if (engine_) engine_->api.End();
}

bool TextReader::Init(const std::string& language, const std::string& dataPath,
                      std::string* error) {
  engine_.reset(new Engine);
  // Tesseract's notes (the resolution it guessed, ...) go nowhere.
  engine_->api.SetVariable("debug_file", "/dev/null");
  if (engine_->api.Init(dataPath.empty() ? nullptr : dataPath.c_str(), language.c_str(),
                        tesseract::OEM_DEFAULT) != 0) {
    // Without an engine, Read reports that no language is loaded, and the destructor skips End.
    engine_.reset();
    *error = "OCR: Tesseract has no data for the language '" + language +
             "' (on Debian: apt-get install tesseract-ocr-" + language + ")";
    return false;
  }
  engine_->api.SetPageSegMode(tesseract::PSM_AUTO);
  return true;
}

bool TextReader::Read(Pix* page, std::vector<OcrWord>* words, std::string* error) {
  words->clear();
  if (!engine_) {
    *error = "OCR: no language loaded";
    return false;
  }
  tesseract::TessBaseAPI& api = engine_->api;
  PixHolder grey(pixGetDepth(page) == 32 ? pixConvertTo8(page, 0) : pixClone(page));
  if (!grey.p) {
    *error = "OCR: no memory for the page";
    return false;
  }
  api.SetImage(grey.p);
  // Has to follow SetImage, as the resolution belongs to the image set.
  api.SetSourceResolution(Resolution(page));
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    *error = "OCR: Tesseract could not read the page";
    return false;
  }
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    const tesseract::PageIteratorLevel word = tesseract::RIL_WORD;
    do {
      // In a do-while, continue jumps to the condition, so Next still advances past a skipped
      // word.
      if (it->Empty(word)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(word));
      if (!text || text[0] == '\0') continue;
      OcrWord w;
      w.text = text.get();
      if (!it->BoundingBox(word, &w.left, &w.top, &w.right, &w.bottom)) continue;
      int lineLeft = 0, lineTop = 0, lineRight = 0, lineBottom = 0;
      if (it->BoundingBox(tesseract::RIL_TEXTLINE, &lineLeft, &lineTop, &lineRight, &lineBottom))
        w.lineHeight = lineBottom - lineTop;
      else
        w.lineHeight = w.bottom - w.top;
      int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      w.baseline = w.bottom;
      if (it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2)) {
        // The line's baseline is taken at the word's middle. From (100, 500) to (1100, 520), a
        // word from 500 to 700 has its middle at 600 and gets 510.
        const double mid = (w.left + w.right) / 2.0;
        w.baseline =
            x2 != x1 ? static_cast<int>(std::lround(y1 + (y2 - y1) * (mid - x1) / (x2 - x1))) : y1;
      }
      words->push_back(std::move(w));
    } while (it->Next(tesseract::RIL_WORD));
  }
  // Frees the recognition results the iterator walks over, so it must not be used after this; the
  // words hold their own copies.
  api.Clear();
  return true;
}

// ------------------------------------------------------------ the worker

PageProcessor::PageProcessor(const ProcessingOptions& options) : options_(options) {
  // With a depth of 0 Submit would never find a free place and would time out on all pages.
  if (options_.queueDepth == 0) options_.queueDepth = 1;
}

PageProcessor::~PageProcessor() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Set under the lock so the worker cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the folder is emptied, since the worker may still be writing there. It is not
  // joinable when Start failed or was not called.
  if (worker_.joinable()) worker_.join();
  if (!folder_.empty()) {
    EmptyFolder(folder_);
    rmdir(folder_.c_str());
  }
}

bool PageProcessor::Start(std::string* error) {
  std::string pattern = TempPath() + "/dovaduvi-processing-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    *error = pattern + ": " + std::strerror(errno);
    return false;
  }
  // Kept before the OCR data loads, so the destructor removes the folder even when that fails.
  folder_ = name.data();
  if (!options_.ocrLanguage.empty()) {
    if (!reader_.Init(options_.ocrLanguage, options_.ocrData, error)) return false;
    ocr_ = true;
  }
  // Started last: the worker reads ocr_, reader_ and options_ without the lock, so they must not
  // change from here on.
  worker_ = std::thread(&PageProcessor::Work, this);
  return true;
}

bool PageProcessor::Submit(const PageToProcess& page, uint32_t timeoutMs, std::string* error) {
  error->clear();
  std::unique_lock<std::mutex> lock(m_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return waiting_.size() < options_.queueDepth; }))
    return false;
  PageToProcess moved = page;
  moved.path = folder_ + "/" + std::to_string(++serial_) + "." + page.ext;
  // rename works only within one file system, so the page file has to lie on the same one as the
  // folder.
  if (rename(page.path.c_str(), moved.path.c_str()) != 0) {
    *error = page.path + ": " + std::strerror(errno);
    return false;
  }
  waiting_.push_back(std::move(moved));
  // Counts a page until Next takes it: two waiting, one being processed and one done make 4.
  ++pending_;
  lock.unlock();
  // Worker, Submit and Next wait on the same variable for different things; notify_one could wake
  // the wrong one.
  cv_.notify_all();
  return true;
}

bool PageProcessor::Next(ProcessedPage* page, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !done_.empty(); }))
    return false;
  *page = std::move(done_.front());
  done_.pop_front();
  --pending_;
  return true;
}

int PageProcessor::Pending() const {
  std::lock_guard<std::mutex> lock(m_);
  return pending_;
}

void PageProcessor::Work() {
  for (;;) {
    PageToProcess in;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      // Tested before the queue, so pages still waiting at shutdown are dropped.
      if (stop_) return;
      in = std::move(waiting_.front());
      waiting_.pop_front();
    }
    cv_.notify_all();  // a place in the queue is free
    // Runs without the lock, so Submit and Next are not held up by a slow page.
    ProcessedPage out = Process(in);
    {
      std::lock_guard<std::mutex> lock(m_);
      done_.push_back(std::move(out));
    }
    cv_.notify_all();
  }
}

ProcessedPage PageProcessor::Process(const PageToProcess& in) {
  ProcessedPage out;
  out.page = in.page;
  out.path = in.path;
  out.ext = in.ext;
  PixHolder pix(LoadPage(in.path, in.ext.c_str(), in.dpi, &out.error));
  if (!pix.p) return out;
  out.layout.width = static_cast<uint32_t>(pixGetWidth(pix.p));
  out.layout.height = static_cast<uint32_t>(pixGetHeight(pix.p));
  if (options_.blankPercent >= 0) {
    out.ink = InkPercent(pix.p);
    // An ink of -1 means the measurement failed, and such a page is not called blank. A blank one
    // skips straightening and OCR.
    if (out.ink >= 0 && out.ink < options_.blankPercent) {
      out.blank = true;
      return out;
    }
  }
  if (options_.deskew) {
    double angle = 0;
    if (FindSkew(pix.p, &angle) && std::fabs(angle) >= kMinSkewDegrees) {
      PixHolder turned(Turned(pix.p, angle));
      // Kinds other than JPEG and TIFF are written as a bitmap file. "3.jpg" becomes
      // "3.jpg.straight.jpg".
      const std::string ext = in.ext == "jpg" || in.ext == "tif" ? in.ext : "bmp";
      const std::string path = in.path + ".straight." + ext;
      if (turned.p && SavePage(turned.p, path, ext, &out.error)) {
        // The page as it came is removed only once the straightened file is written, so a failure
        // leaves out.path valid.
        unlink(in.path.c_str());
        out.path = path;
        out.ext = ext;
        out.angle = angle;
        out.deskewed = true;
        // OCR below then reads the turned pixels, and its word boxes fit the file now in out.path.
        pix.Reset(turned.Release());
      } else if (out.error.empty()) {
        out.error = "the page could not be turned";
      }
    }
  }
  if (ocr_) reader_.Read(pix.p, &out.words, &out.error);
  return out;
}

}  // namespace dvdcaller
