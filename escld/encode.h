// A page as the client receives it, produced as it is sent: rows read from
// the page file, each cut or padded with white to the exact pixel size of
// the job, and encoded to JPEG (libjpeg-turbo), PNG (with pHYs) or a PDF of
// the one page. The scanner's own JPEG bytes go out as they are when the
// job asked the scanner for JPEG and the page has the job's size. A stream
// holds a row and what the encoder made of it, never the page.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "caller/formats.h"
#include "caller/pages.h"
#include "escld/plan.h"

namespace dvdescl {

// A page stored by the scanner and kept for the client: its file is open
// (the page folder may be emptied meanwhile).
struct HeldPage {
  int number = 0;  // 1-based in the job
  std::unique_ptr<dvdcaller::PageReader> reader;
  int rawFd = -1;  // the scanner's JPEG file, or -1
  // Its words read by OCR: a PDF of the page carries them as invisible text.
  std::vector<dvdcaller::PdfWord> words;
  ~HeldPage();
};

// Opens a stored page file (ext "bmp", "jpg", ...). Return null with *error.
std::unique_ptr<HeldPage> HoldPage(const std::string& path, const char* ext, int number,
                                   bool keepRaw, std::string* error);

class PageStream {
 public:
  PageStream(std::unique_ptr<HeldPage> page, const JobPlan& plan);
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  // Up to max bytes of the response into out. Return the count (> 0), 0 at
  // the end, or -1 after a failure (Error()).
  ssize_t Read(char* out, size_t max);
  const char* ContentType() const { return plan_.format.c_str(); }
  bool Passthrough() const { return raw_; }
  const std::string& Error() const { return error_; }
  // The rows of the page file that the page has (the rest is white).
  uint64_t Bytes() const { return sent_; }

  class Encoder;  // one per format

 private:
  bool Fill();  // makes more bytes; false at the end or on a failure
  bool NextRow();

  std::unique_ptr<HeldPage> page_;
  JobPlan plan_;
  std::unique_ptr<Encoder> encoder_;
  std::string buffer_;
  size_t taken_ = 0;
  bool raw_ = false;
  bool began_ = false, ended_ = false, failed_ = false;
  uint32_t y_ = 0;
  std::string row_, source_;
  std::string error_;
  uint64_t sent_ = 0;
};

}  // namespace dvdescl
