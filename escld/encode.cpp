/*
 * Produces the body of a page response piece by piece. Read hands out buffer_ and, once that is
 * used up, has Fill make more: either a block of the scanner's JPEG file, or up to 16 rows which
 * NextRow shapes to the job's size and the encoder turns into bytes. The encoders write through a
 * sink that points at the same buffer_, so the stream must stay in place while they live. began_,
 * ended_ and failed_ carry the progress from one Fill to the next.
 */
#include "escld/encode.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "caller/formats.h"

namespace dvdescl {

namespace {

// What the encoders write into: the stream's buffer.
class BufferSink : public dvdcaller::ByteSink {
 public:
  // The string is borrowed and must outlive the sink.
  explicit BufferSink(std::string* to) : to_(to) {}
  bool Write(const void* data, size_t size) override {
    to_->append(static_cast<const char*>(data), size);
    return true;
  }
  std::string Failure() const override { return "no memory"; }

 private:
  std::string* to_;
};

}  // namespace

HeldPage::~HeldPage() {
  if (rawFd >= 0) close(rawFd);
}

// rawFd comes from an open of its own, so its read position is independent of the reader's. On a
// failure the half-made page is freed with its unique_ptr.
std::unique_ptr<HeldPage> HoldPage(const std::string& path, const char* ext, int number,
                                   bool keepRaw, std::string* error) {
  std::unique_ptr<HeldPage> page(new HeldPage);
  page->number = number;
  page->reader = dvdcaller::PageReader::Open(path, ext, error);
  if (!page->reader) return nullptr;
  if (keepRaw && std::strcmp(ext, "jpg") == 0) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs this process may start.
    page->rawFd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (page->rawFd < 0) {
      *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return page;
}

// One encoder per format, each row by row into the stream's buffer.
class PageStream::Encoder {
 public:
  virtual ~Encoder() = default;
  // Call Begin once, then Row for each line of the page, then End. Each returns false with the
  // reason in error.
  virtual bool Begin(uint32_t w, uint32_t h, int channels, double dpi) = 0;
  virtual bool Row(const uint8_t* row) = 0;
  virtual bool End() = 0;
  std::string error;
};

namespace {

class PngEncoder : public PageStream::Encoder {
 public:
  explicit PngEncoder(std::string* to) : sink_(to), png_(&sink_) {}
  bool Begin(uint32_t w, uint32_t h, int channels, double dpi) override {
    dvdcaller::PageLayout l;
    l.width = w;
    l.height = h;
    l.channels = channels;
    // row_ has one byte a sample, whatever the page file holds.
    l.bits = 8;
    return Check(png_.Begin(l, dpi, dpi));
  }
  bool Row(const uint8_t* row) override { return Check(png_.AddRow(row)); }
  bool End() override { return Check(png_.End()); }

 private:
  bool Check(bool ok) {
    if (!ok) error = png_.Error();
    return ok;
  }
  // Declared before png_, which is given its address: members are destroyed in reverse order, so
  // the sink is there for the writer's whole life.
  BufferSink sink_;
  dvdcaller::PngWriter png_;
};

class PdfEncoder : public PageStream::Encoder {
 public:
  // The words are handed over when the stream is made, so they must be in the HeldPage by then.
  PdfEncoder(std::string* to, const std::vector<dvdcaller::PdfWord>& words)
      : sink_(to), pdf_(&sink_) {
    pdf_.SetTextLayer(words);
  }
  bool Begin(uint32_t w, uint32_t h, int channels, double dpi) override {
    return Check(pdf_.BeginImagePage(w, h, channels, 8, dpi, dpi));
  }
  bool Row(const uint8_t* row) override { return Check(pdf_.AddRow(row)); }
  // The document is just this page, so both are closed together; && keeps End from running after a
  // failed page.
  bool End() override { return Check(pdf_.EndImagePage() && pdf_.End()); }
  // The scanner's JPEG data as the page's image.
  bool BeginJpeg(uint32_t w, uint32_t h, int channels, double dpi) {
    return Check(pdf_.BeginJpegPage(w, h, channels, dpi, dpi));
  }
  bool JpegData(const void* data, size_t size) { return Check(pdf_.AddJpegData(data, size)); }
  bool EndJpeg() { return Check(pdf_.EndJpegPage() && pdf_.End()); }

 private:
  bool Check(bool ok) {
    if (!ok) error = pdf_.Error();
    return ok;
  }
  BufferSink sink_;
  dvdcaller::PdfWriter pdf_;
};

// libjpeg's destination: the stream's buffer, through a block of its own.
struct JpegDestination {
  // Must stay the first member: the callbacks get a pointer to the manager and cast it back to the
  // whole struct.
  jpeg_destination_mgr mgr;
  std::string* to;
  unsigned char block[16384];
};

void JpegInit(j_compress_ptr c) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(c->dest);
  d->mgr.next_output_byte = d->block;
  d->mgr.free_in_buffer = sizeof d->block;
}

// libjpeg calls this when the block is full and expects all of it to be taken, whatever
// free_in_buffer says. TRUE lets it go on.
boolean JpegEmpty(j_compress_ptr c) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(c->dest);
  d->to->append(reinterpret_cast<char*>(d->block), sizeof d->block);
  d->mgr.next_output_byte = d->block;
  d->mgr.free_in_buffer = sizeof d->block;
  return TRUE;
}

// Runs from jpeg_finish_compress and appends just the used part: with 16000 bytes free, 384 of the
// 16384.
void JpegTerm(j_compress_ptr c) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(c->dest);
  d->to->append(reinterpret_cast<char*>(d->block), sizeof d->block - d->mgr.free_in_buffer);
}

struct JpegFailure {
  // First for the same reason as in JpegDestination, here for the cast from c->err.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// error_exit must not return to libjpeg. The text is saved, then control jumps to the setjmp of
// the encoder method that is running, which returns false through Failed.
void JpegError(j_common_ptr c) {
  JpegFailure* f = reinterpret_cast<JpegFailure*>(c->err);
  (*c->err->format_message)(c, f->message);
  longjmp(f->jump, 1);
}

void JpegQuiet(j_common_ptr, int) {}

class JpegEncoder : public PageStream::Encoder {
 public:
  explicit JpegEncoder(std::string* to) {
    dest_.to = to;
    dest_.mgr.init_destination = JpegInit;
    dest_.mgr.empty_output_buffer = JpegEmpty;
    dest_.mgr.term_destination = JpegTerm;
    // jpeg_std_error fills in the whole manager, so the two handlers are set after it.
    info_.err = jpeg_std_error(&fail_.mgr);
    fail_.mgr.error_exit = JpegError;
    fail_.mgr.emit_message = JpegQuiet;
  }
  ~JpegEncoder() override {
    // A JPEG passed through as it is gets this encoder too but does not begin it, so there may be
    // nothing to destroy.
    if (created_) jpeg_destroy_compress(&info_);
  }
  bool Begin(uint32_t w, uint32_t h, int channels, double dpi) override {
    // A jump target holds only while the method that set it is running, so Begin, Row and End each
    // set their own.
    if (setjmp(fail_.jump)) return Failed();
    jpeg_create_compress(&info_);
    created_ = true;
    // Set after the create call, which clears the struct.
    info_.dest = &dest_.mgr;
    info_.image_width = w;
    info_.image_height = h;
    info_.input_components = channels;
    // Must precede jpeg_set_defaults, which chooses the file's colour space from it.
    info_.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info_);
    jpeg_set_quality(&info_, 90, TRUE);
    info_.density_unit = 1;  // dots per inch
    info_.X_density = info_.Y_density = static_cast<UINT16>(dpi);
    jpeg_start_compress(&info_, TRUE);
    return true;
  }
  bool Row(const uint8_t* row) override {
    if (setjmp(fail_.jump)) return Failed();
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
    jpeg_write_scanlines(&info_, rows, 1);
    return true;
  }
  bool End() override {
    if (setjmp(fail_.jump)) return Failed();
    jpeg_finish_compress(&info_);
    return true;
  }

 private:
  bool Failed() {
    error = std::string("libjpeg: ") + fail_.message;
    return false;
  }
  jpeg_compress_struct info_{};
  JpegFailure fail_{};
  JpegDestination dest_{};
  bool created_ = false;
};

}  // namespace

PageStream::PageStream(std::unique_ptr<HeldPage> page, const JobPlan& plan)
    : page_(std::move(page)), plan_(plan) {
  const dvdcaller::PageLayout& l = page_->reader->Layout();
  const int channels = plan_.colour ? 3 : 1;
  // The scanner's JPEG goes out as it is when it is the page the client
  // asked for.
  raw_ = page_->rawFd >= 0 && l.width == plan_.width && l.height == plan_.height &&
         l.channels == channels && (plan_.format == kJpeg || plan_.format == kPdf);
  // Made for a passthrough as well: a PDF needs its encoder to wrap the JPEG data.
  if (plan_.format == kPng)
    encoder_.reset(new PngEncoder(&buffer_));
  else if (plan_.format == kPdf)
    encoder_.reset(new PdfEncoder(&buffer_, page_->words));
  else
    encoder_.reset(new JpegEncoder(&buffer_));
  row_.assign(static_cast<size_t>(plan_.width) * channels, '\xFF');
  // One row in the page file's own layout, which can differ from row_ in width and channels.
  source_.resize(l.RowBytes());
}

// Defined here because Encoder is incomplete in the header.
PageStream::~PageStream() = default;

ssize_t PageStream::Read(char* out, size_t max) {
  // Loops because a Fill may succeed without output, for instance while libjpeg's block is not yet
  // full. Leftover bytes go first: with 100000 in the buffer and a max of 65536, one call gives
  // 65536 and the next 34464.
  while (taken_ == buffer_.size()) {
    buffer_.clear();
    taken_ = 0;
    // Tested before ended_, since closing the encoder can fail after ended_ is set.
    if (failed_) return -1;
    if (ended_) return 0;
    if (!Fill()) {
      if (failed_) return -1;
    }
  }
  const size_t n = std::min(max, buffer_.size() - taken_);
  std::memcpy(out, buffer_.data() + taken_, n);
  taken_ += n;
  sent_ += n;
  return static_cast<ssize_t>(n);
}

bool PageStream::Fill() {
  const int channels = plan_.colour ? 3 : 1;
  const double dpi = plan_.dpi;
  if (raw_) {
    // The cast holds because the constructor makes a PdfEncoder for kPdf.
    PdfEncoder* pdf = plan_.format == kPdf ? static_cast<PdfEncoder*>(encoder_.get()) : nullptr;
    if (!began_) {
      began_ = true;
      if (pdf != nullptr && !pdf->BeginJpeg(plan_.width, plan_.height, channels, dpi)) {
        error_ = pdf->error;
        failed_ = true;
        return false;
      }
    }
    char block[65536];
    ssize_t got;
    do {
      got = read(page_->rawFd, block, sizeof block);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      error_ = std::string("the page file: ") + std::strerror(errno);
      failed_ = true;
      return false;
    }
    if (got == 0) {
      ended_ = true;
      if (pdf != nullptr && !pdf->EndJpeg()) {
        error_ = pdf->error;
        failed_ = true;
      }
      return !failed_;
    }
    if (pdf != nullptr) {
      if (!pdf->JpegData(block, static_cast<size_t>(got))) {
        error_ = pdf->error;
        failed_ = true;
        return false;
      }
    } else {
      buffer_.append(block, static_cast<size_t>(got));
    }
    return true;
  }
  if (!began_) {
    began_ = true;
    if (!encoder_->Begin(plan_.width, plan_.height, channels, dpi)) {
      error_ = encoder_->error;
      failed_ = true;
      return false;
    }
  }
  // A few rows at a time, so that each call gives the client some bytes.
  for (int n = 0; n < 16 && y_ < plan_.height; ++n) {
    if (!NextRow()) {
      failed_ = true;
      return false;
    }
    if (!encoder_->Row(reinterpret_cast<const uint8_t*>(row_.data()))) {
      error_ = encoder_->error;
      failed_ = true;
      return false;
    }
    ++y_;
  }
  // The last rows and End share a call: a height of 40 takes three calls of 16, 16 and 8 rows, and
  // the third also ends.
  if (y_ == plan_.height) {
    ended_ = true;
    if (!encoder_->End()) {
      error_ = encoder_->error;
      failed_ = true;
      return false;
    }
  }
  return true;
}

// Row y_ of the page: the page file's row, cut or padded with white to the
// job's width; white below the file's last row.
bool PageStream::NextRow() {
  const int channels = plan_.colour ? 3 : 1;
  dvdcaller::PageReader* r = page_->reader.get();
  const dvdcaller::PageLayout& l = r->Layout();
  // row_ still holds the row before; what the file's row does not cover must be white again.
  std::fill(row_.begin(), row_.end(), '\xFF');
  if (y_ >= l.height) return true;
  if (l.bits != 8) {
    error_ = "a page of one bit a pixel";
    return false;
  }
  // The reader moves down one row with each call, so NextRow must run once for each y_.
  if (!r->ReadRow(reinterpret_cast<uint8_t*>(&source_[0]), &error_)) return false;
  // A file 2400 wide in a job 2480 wide leaves 80 white pixels at the right; a wider file loses
  // its right edge.
  const uint32_t w = std::min(l.width, plan_.width);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(source_.data());
  uint8_t* d = reinterpret_cast<uint8_t*>(&row_[0]);
  if (l.channels == channels) {
    std::memcpy(d, s, static_cast<size_t>(w) * channels);
  } else if (channels == 3) {  // grey page, colour job
    for (uint32_t x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
  } else {  // colour page, grey job
    // The weights add up to 1000, so white stays 255, and the 500 rounds: pure red gives (76245 +
    // 500) / 1000 = 76.
    for (uint32_t x = 0; x < w; ++x)
      d[x] = static_cast<uint8_t>((s[3 * x] * 299 + s[3 * x + 1] * 587 + s[3 * x + 2] * 114 + 500) /
                                  1000);
  }
  return true;
}

}  // namespace dvdescl
