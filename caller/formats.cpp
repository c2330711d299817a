/*
 * Turns scanned pages into PDF and PNG bytes that go strictly forward into a ByteSink, so nothing
 * written is ever revisited. In the PDF half, page calls open an image object, stream its data and
 * close it, after which the objects that refer to it are written. Output passes through one
 * function that keeps the running offset, and End() builds the cross-reference table from the
 * offsets noted along the way. The PNG half drives libpng through callbacks that write to the sink
 * and record failures. In both writers the order is begin, rows or data, end, and a recorded
 * failure stops further output.
 */
#include "caller/formats.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace dvdcaller {

// Loops because write() may take only part of the data, and starts again when a signal interrupts
// it. A return of 0 sets no errno, so EIO is put there to keep the promise that false comes with a
// reason.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t put = write(fd, p, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    p += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool FdSink::Write(const void* data, size_t size) {
  if (WriteAll(fd_, data, size)) return true;
  // Saved at once, since later library calls may change errno before Failure() is asked.
  errno_ = errno;
  return false;
}

std::string FdSink::Failure() const { return std::strerror(errno_); }

// ------------------------------------------------------------ PDF

namespace {

// The objects every document has; a page's four follow from 3 on.
constexpr uint32_t kCatalog = 1;
// Its number is fixed early because each page names it as parent, though the object itself is
// written by End(), when all the pages are known.
constexpr uint32_t kPageTree = 2;

std::string Number(uint64_t v) { return std::to_string(v); }

std::string Real(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// Helvetica's widths of the printable ASCII characters, in thousandths of
// the font's size (its metrics, which every PDF reader has).
const uint16_t kHelveticaWidths[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333,  278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667,
    611, 778, 722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667,  611, 722, 667, 944, 667,
    667, 611, 278, 278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278,  556, 556, 222, 222, 500,
    222, 833, 556, 556, 556, 556, 333, 500, 278, 556, 500, 722, 500, 500,  500, 334, 260, 334, 584};

// UTF-8 as WinAnsi bytes: Latin-1 as it is, the typographic quotes and
// dashes at WinAnsi's codes, anything else '?'.
std::string WinAnsi(const std::string& utf8) {
  // Decodes one code point per turn: the lead byte gives the length n and the top bits, and each
  // following byte adds six bits. For example E2 82 AC gives 2, then 0x82, then 0x20AC, the euro
  // sign, which the table turns into byte 0x80.
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0x80) {
      cp = '?';  // a stray continuation byte
    }
    // A sequence cut off by the end of the text is dropped, and the conversion stops there.
    if (i + n > utf8.size()) break;
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // The ligatures become two letters each, so that a search for plain "fi" or "fl" finds the
    // word.
    static const struct {
      uint32_t cp;
      const char* ansi;
    } kMap[] = {{0x20AC, "\x80"}, {0x2026, "\x85"}, {0x2018, "\x91"}, {0x2019, "\x92"},
                {0x201C, "\x93"}, {0x201D, "\x94"}, {0x2022, "\x95"}, {0x2013, "\x96"},
                {0x2014, "\x97"}, {0xFB01, "fi"},   {0xFB02, "fl"}};
    // Code points 0x80 to 0x9F are left out: they are control characters in Unicode, while WinAnsi
    // has the typographic signs at those bytes.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    bool mapped = false;
    for (const auto& m : kMap) {
      if (m.cp != cp) continue;
      if (m.ansi[0] == '\\')
        out += static_cast<char>(std::strtol(m.ansi + 2, nullptr, 16));
      else
        out += m.ansi;
      mapped = true;
    }
    if (!mapped) out += '?';
  }
  return out;
}

// The width of WinAnsi text at size 1.
double TextWidth(const std::string& ansi) {
  double w = 0;
  // Bytes outside printable ASCII count as 556, the width of many of the letters. An error here
  // changes only how far a word is stretched.
  for (unsigned char c : ansi) w += (c >= 32 && c < 127 ? kHelveticaWidths[c - 32] : 556) / 1000.0;
  return w;
}

// A PDF string of WinAnsi bytes.
std::string PdfString(const std::string& ansi) {
  std::string out = "(";
  for (unsigned char c : ansi) {
    // Parentheses and the backslash would otherwise end the string or begin an escape.
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c >= 127) {
      // Three digits are written each time, so a digit that follows in the text is not read as
      // part of the escape. Byte 0x80 becomes \200.
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ")";
}

}  // namespace

std::string PdfTextLayer(const std::vector<PdfWord>& words, uint32_t height, double xDpi,
                         double yDpi) {
  // Written as a negated comparison so that NaN is caught as well as zero and negatives. At 72 dpi
  // a pixel is one point.
  if (!(xDpi > 0)) xDpi = 72;
  if (!(yDpi > 0)) yDpi = 72;
  const double sx = 72.0 / xDpi, sy = 72.0 / yDpi;
  std::string out = "BT 3 Tr\n";
  for (const PdfWord& w : words) {
    const std::string ansi = WinAnsi(w.text);
    // Words without text, height or width are skipped: they have no box to stretch to.
    if (ansi.empty() || !(w.size > 0) || !(w.right > w.left)) continue;
    const double size = w.size * sy;
    const double natural = TextWidth(ansi) * size;
    const double scale = natural > 0 ? 100.0 * (w.right - w.left) * sx / natural : 100;
    // Tm sets an absolute position, so no word depends on the one before. PDF counts y upwards
    // from the bottom of the page, hence height minus baseline.
    out += "/F0 " + Real(size) + " Tf " + Real(scale) + " Tz 1 0 0 1 " + Real(w.left * sx) + " " +
           Real((height - w.baseline) * sy) + " Tm " + PdfString(ansi) + " Tj\n";
  }
  return out + "ET\n";
}

std::string PdfPoints(uint32_t pixels, double dpi) {
  if (!(dpi > 0)) dpi = 72;
  char text[32];
  // Four decimals guarantee a point in the text, which stops the stripping of zeros before it
  // reaches the whole digits. 2480 pixels at 300 dpi give "595.2000" and then "595.2"; 2550 give
  // "612.0000", then "612." and "612".
  std::snprintf(text, sizeof text, "%.4f", pixels * 72.0 / dpi);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

PdfWriter::~PdfWriter() {
  // Frees zlib's state when a page was left open or failed. It writes nothing, so an unfinished
  // document stays unfinished.
  if (zOpen_) deflateEnd(&z_);
}

bool PdfWriter::Fail(const std::string& why) {
  // The first failure keeps its message, as later ones tend to follow from it. The flag is not
  // reset, and Put() then refuses all output.
  if (!failed_) error_ = why;
  failed_ = true;
  return false;
}

bool PdfWriter::Refuse(const std::string& why) {
  // Leaves failed_ alone, so the caller can correct its order of calls, or abandon the page, and
  // carry on.
  error_ = why;
  return false;
}

bool PdfWriter::Put(const void* data, size_t size) {
  if (failed_) return false;
  if (!sink_->Write(data, size)) return Fail("cannot write the PDF: " + sink_->Failure());
  // Counted only after the sink took the data. The cross-reference table and the image lengths
  // rest on this count, so no byte may reach the sink by another way.
  offset_ += size;
  return true;
}

bool PdfWriter::Object(uint32_t n) {
  // Numbers need not come in order, as the page tree shows. The gaps hold 0 until their object is
  // written, which End() checks.
  if (objects_.size() < n) objects_.resize(n, 0);
  objects_[n - 1] = offset_;
  return Put(Number(n) + " 0 obj\n");
}

bool PdfWriter::Header() {
  // The header goes out with the first image, so a document without pages leaves the sink empty.
  if (offset_ > 0) return true;
  // The second line's bytes above 127 tell a transfer program that the
  // file is binary.
  static const char kHeader[] = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  if (!Put(kHeader, sizeof kHeader - 1)) return false;
  // Reserves numbers 1 and 2, which makes the first image object 3.
  objects_.assign(2, 0);
  return Object(kCatalog) && Put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
}

// A page's image comes first, its length object after it; the content
// stream and the page object follow once the image is complete, so that a
// page that fails halfway leaves only an image no page refers to.
bool PdfWriter::BeginImage(uint32_t width, uint32_t height, int channels, int bits,
                           const char* filter, const std::string& parms, double xDpi, double yDpi) {
  if (inImage_) return Refuse("a page was begun before the one before it had ended");
  if (!Header()) return false;
  // The next free number. A first page takes 3 for its image, 4 for the length, 5 for the content
  // and 6 for the page; if it has text, the font takes 7 and the next image is 8.
  image_ = static_cast<uint32_t>(objects_.size()) + 1;
  width_ = width;
  height_ = height;
  xDpi_ = xDpi;
  yDpi_ = yDpi;
  // The length is given as a reference to the next object, because it is not known until the data
  // has gone out and the sink cannot go back.
  if (!Object(image_) ||
      !Put("<< /Type /XObject /Subtype /Image /Width " + Number(width) + " /Height " +
           Number(height) + " /ColorSpace " + (channels == 3 ? "/DeviceRGB" : "/DeviceGray") +
           " /BitsPerComponent " + Number(bits) + " /Filter /" + filter + parms + " /Length " +
           Number(image_ + 1) + " 0 R >>\nstream\n"))
    return false;
  // Taken right after the "stream" line, so that only the image data is counted.
  imageStart_ = offset_;
  inImage_ = true;
  return true;
}

bool PdfWriter::EndImage(bool withPage) {
  inImage_ = false;
  // The words belonged to the page being dropped and must not land on the next one.
  if (!withPage) text_.clear();
  // Must be taken before the Put() below, which moves offset_ past the end of the data.
  const uint64_t length = offset_ - imageStart_;
  if (!Put("\nendstream\nendobj\n") || !Object(image_ + 1) || !Put(Number(length) + "\nendobj\n"))
    return false;
  // The content and page numbers were not used, so the next image takes the one after the length
  // object.
  if (!withPage) return true;
  const uint32_t content = image_ + 2, page = image_ + 3;
  const std::string w = PdfPoints(width_, xDpi_), h = PdfPoints(height_, yDpi_);
  // An image is drawn in a unit square; the matrix stretches it to the page's size in points.
  std::string draw = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
  std::string fonts;
  const bool text = !text_.empty();
  if (text) {
    draw += PdfTextLayer(text_, height_, xDpi_, yDpi_);
    text_.clear();
    // One font for every page, written after the first page that needs it.
    if (font_ == 0) font_ = page + 1;
    fonts = " /Font << /F0 " + Number(font_) + " 0 R >>";
  }
  if (!Object(content) ||
      !Put("<< /Length " + Number(draw.size()) + " >>\nstream\n" + draw + "endstream\nendobj\n") ||
      !Object(page) ||
      !Put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
           "] /Resources << /XObject << /Im0 " + Number(image_) + " 0 R >>" + fonts +
           " >> /Contents " + Number(content) + " 0 R >>\nendobj\n"))
    return false;
  pages_.push_back(page);
  // True just for the page that introduced the font, whose number follows its page object. Later
  // pages refer back to it.
  if (text && font_ == page + 1 &&
      (!Object(font_) ||
       !Put("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
            ">>\nendobj\n")))
    return false;
  return true;
}

bool PdfWriter::BeginImagePage(uint32_t width, uint32_t height, int channels, int bits, double xDpi,
                               double yDpi) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3) || (bits != 8 && bits != 1) ||
      (bits == 1 && channels != 1))
    return Refuse("a page of a layout PDF pages here do not take");
  // One-bit rows are padded to whole bytes: 2479 pixels take 310.
  rowBytes_ =
      bits == 1 ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * channels;
  pixelBytes_ = bits == 1 ? 1 : static_cast<size_t>(channels);
  // Predictor 15 tells the reader that each row begins with a byte naming its PNG filter. Colors,
  // bits and columns must agree with rowBytes_ and pixelBytes_, or the filters are undone wrongly.
  const std::string parms = " /DecodeParms << /Predictor 15 /Colors " + Number(channels) +
                            " /BitsPerComponent " + Number(bits) + " /Columns " + Number(width) +
                            " >>";
  if (!BeginImage(width, height, channels, bits, "FlateDecode", parms, xDpi, yDpi)) return false;
  rowsLeft_ = height;
  // The row above the first counts as zeros, as the PNG filters define it.
  previous_.assign(rowBytes_, 0);
  for (std::vector<uint8_t>& f : filtered_) f.resize(rowBytes_ + 1);
  std::memset(&z_, 0, sizeof z_);
  if (deflateInit(&z_, Z_DEFAULT_COMPRESSION) != Z_OK) return Fail("zlib could not begin a stream");
  zOpen_ = true;
  zOut_.resize(1 << 16);
  return true;
}

bool PdfWriter::AddRow(const uint8_t* row) {
  if (!inImage_ || !zOpen_) return Refuse("a row came without a page");
  if (rowsLeft_ == 0) return Refuse("more rows came than the page has");
  --rowsLeft_;
  // Each filter's bytes and the sum of them as signed values: the
  // smallest sum wins.
  uint64_t sums[3] = {0, 0, 0};
  // The tag byte in front of the row: 0 none, 1 sub, 2 up.
  for (int f = 0; f < 3; ++f) filtered_[f][0] = static_cast<uint8_t>(f);
  for (size_t i = 0; i < rowBytes_; ++i) {
    const uint8_t left = i >= pixelBytes_ ? row[i - pixelBytes_] : 0;
    // Differences wrap modulo 256, and the reader's addition wraps back.
    const uint8_t v[3] = {row[i], static_cast<uint8_t>(row[i] - left),
                          static_cast<uint8_t>(row[i] - previous_[i])};
    for (int f = 0; f < 3; ++f) {
      filtered_[f][i + 1] = v[f];
      // A byte of 250 stands for -6 and counts as 6, so small steps down cost as little as small
      // steps up.
      sums[f] += v[f] < 128 ? v[f] : 256 - v[f];
    }
  }
  int best = 0;
  for (int f = 1; f < 3; ++f)
    if (sums[f] < sums[best]) best = f;
  // Keeps the raw row, since the up filter predicts from unfiltered bytes. It must follow the loop
  // above, which still needs the row before.
  std::memcpy(previous_.data(), row, rowBytes_);
  z_.next_in = filtered_[best].data();
  z_.avail_in = static_cast<uInt>(rowBytes_ + 1);
  // Runs until zlib has taken the whole row, because the filtered buffer is reused for the next
  // one. zlib may hold data back, so a turn can yield no bytes.
  while (z_.avail_in > 0) {
    z_.next_out = zOut_.data();
    z_.avail_out = static_cast<uInt>(zOut_.size());
    if (deflate(&z_, Z_NO_FLUSH) == Z_STREAM_ERROR) return Fail("zlib failed");
    if (!Put(zOut_.data(), zOut_.size() - z_.avail_out)) return false;
  }
  return true;
}

bool PdfWriter::FinishDeflate() {
  int rc = Z_OK;
  // What zlib held back may exceed one buffer, so Z_FINISH is repeated until it reports the end of
  // the stream. After an error zOpen_ stays set, and the destructor frees the state.
  do {
    z_.next_out = zOut_.data();
    z_.avail_out = static_cast<uInt>(zOut_.size());
    rc = deflate(&z_, Z_FINISH);
    if (rc == Z_STREAM_ERROR) return Fail("zlib failed");
    if (!Put(zOut_.data(), zOut_.size() - z_.avail_out)) return false;
  } while (rc != Z_STREAM_END);
  deflateEnd(&z_);
  zOpen_ = false;
  return true;
}

bool PdfWriter::EndImagePage() {
  if (!inImage_ || !zOpen_) return Refuse("no page to end");
  // The page stays open after this refusal: the caller can add the remaining rows or call
  // AbandonPage().
  if (rowsLeft_ != 0) return Refuse("the page ended before its last row");
  return FinishDeflate() && EndImage(true);
}

bool PdfWriter::AbandonPage() {
  if (!inImage_ || failed_) return !failed_;
  // The Flate stream is ended properly even for a dropped page, so the unused image is still a
  // well-formed object. JPEG pages have no zlib stream and skip this.
  if (zOpen_ && !FinishDeflate()) return false;
  return EndImage(false);
}

bool PdfWriter::BeginJpegPage(uint32_t width, uint32_t height, int channels, double xDpi,
                              double yDpi) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return Refuse("a JPEG page of a layout PDF pages here do not take");
  return BeginImage(width, height, channels, 8, "DCTDecode", "", xDpi, yDpi);
}

bool PdfWriter::AddJpegData(const void* data, size_t size) {
  // zOpen_ tells the two kinds of page apart: it is set during a Flate page and clear during a
  // JPEG page.
  if (!inImage_ || zOpen_) return Refuse("JPEG data came without a JPEG page");
  return Put(data, size);
}

bool PdfWriter::EndJpegPage() {
  if (!inImage_ || zOpen_) return Refuse("no JPEG page to end");
  return EndImage(true);
}

bool PdfWriter::AddJpegPage(const std::string& path, uint32_t width, uint32_t height, int channels,
                            double xDpi, double yDpi) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3))
    return Refuse("a JPEG page of a layout PDF pages here do not take");
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail(path + ": " + std::strerror(errno));
  bool ok = BeginJpegPage(width, height, channels, xDpi, yDpi);
  bool readFailed = false;
  char buffer[1 << 16];
  while (ok) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      readFailed = true;
      // Set directly and not through Fail(), because the sink still works and the document can go
      // on without this page.
      error_ = path + ": " + std::strerror(errno);
      break;
    }
    if (got == 0) break;
    ok = AddJpegData(buffer, static_cast<size_t>(got));
  }
  close(in);
  if (!ok) return false;
  // A page file that cannot be read to its end gives no page.
  if (readFailed) {
    // Closes the image object without a page, so the offsets stay right for whatever follows.
    EndImage(false);
    return false;
  }
  return EndJpegPage();
}

bool PdfWriter::End() {
  if (pages_.empty() || failed_) return !failed_;
  if (inImage_) return Refuse("the document ended inside a page");
  if (!Object(kPageTree) || !Put("<< /Type /Pages /Count " + Number(pages_.size()) + " /Kids ["))
    return false;
  std::string kids;
  for (size_t i = 0; i < pages_.size(); ++i) {
    kids += (i % 10 == 0 ? "\n" : " ") + Number(pages_[i]) + " 0 R";
    // Long lists go out in pieces of about 4 KB, so the text held does not grow with the number of
    // pages.
    if (kids.size() > 4096 && !Put(kids)) return false;
    if (kids.size() > 4096) kids.clear();
  }
  if (!Put(kids + " ] >>\nendobj\n")) return false;
  const uint64_t xref = offset_;
  // One more than the objects, for entry 0, the head of the free list.
  const size_t size = objects_.size() + 1;
  if (!Put("xref\n0 " + Number(size) + "\n0000000000 65535 f \n")) return false;
  for (uint64_t at : objects_) {
    // The header comes before every object, so 0 cannot be a real offset.
    if (at == 0) return Fail("an object of the document was never written");
    // The table's offsets have ten digits.
    if (at > 9999999999u) return Fail("the document grew beyond the 10 GB a PDF can index");
    char entry[32];
    // Each entry must be exactly 20 bytes, because readers compute its position: the space before
    // the newline makes up the count. The catalog, after the 15-byte header, gets 0000000015.
    std::snprintf(entry, sizeof entry, "%010" PRIu64 " 00000 n \n", at);
    if (!Put(entry, 20)) return false;
  }
  // Readers start from the end of the file: startxref leads them to the table, and /Root to the
  // catalog.
  return Put("trailer\n<< /Size " + Number(size) + " /Root 1 0 R >>\nstartxref\n" + Number(xref) +
             "\n%%EOF\n");
}

// ------------------------------------------------------------ PNG

// libpng reports errors by a long jump: each call that enters it sets the
// jump first, and the callbacks only record.
struct PngWriter::State {
  // Kept in this object and not in local variables, so the pointers keep their values over a long
  // jump and the destructor can free them.
  png_structp png = nullptr;
  png_infop info = nullptr;
  jmp_buf jump;
  char message[200] = {0};
};

struct PngCallbacks {
  static void Write(png_structp png, png_bytep data, png_size_t size) {
    PngWriter* w = static_cast<PngWriter*>(png_get_io_ptr(png));
    // A failed sink is only noted, without a jump. libpng carries on, further data is dropped, and
    // the calling method looks at the flag once libpng returns.
    if (!w->sinkFailed_ && !w->sink_->Write(data, size)) w->sinkFailed_ = true;
    w->written_ += size;
  }
  static void Flush(png_structp) {}
  // libpng requires that this function does not return. The message is copied first, cut to fit,
  // as the jump abandons libpng's frames.
  static void Error(png_structp png, png_const_charp message) {
    PngWriter::State* s = static_cast<PngWriter::State*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", message);
    longjmp(s->jump, 1);
  }
  static void Warning(png_structp, png_const_charp) {}
};

PngWriter::PngWriter(ByteSink* sink) : sink_(sink), state_(new State) {}

PngWriter::~PngWriter() {
  if (state_->png != nullptr) png_destroy_write_struct(&state_->png, &state_->info);
}

bool PngWriter::Fail(const std::string& why) {
  // When the sink failed, its reason replaces `why`, which is why callers pass "" in that case.
  // WritePng() looks for this prefix, so the two must change together.
  if (!failed_) error_ = sinkFailed_ ? "cannot write the PNG: " + sink_->Failure() : why;
  failed_ = true;
  return false;
}

bool PngWriter::Begin(const PageLayout& l, double xDpi, double yDpi) {
  // A second Begin() would lose the first libpng structures, so one writer makes one image.
  if (state_->png != nullptr || failed_) return Fail("a PNG writer takes one image");
  if (l.width == 0 || l.height == 0 || (l.channels != 1 && l.channels != 3) ||
      (l.bits != 8 && l.bits != 1) || (l.bits == 1 && l.channels != 1))
    return Fail("a page of a layout PNG images here do not take");
  State* s = state_.get();
  s->png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, s, PngCallbacks::Error, PngCallbacks::Warning);
  if (s->png == nullptr) return Fail("libpng could not begin");
  s->info = png_create_info_struct(s->png);
  if (s->info == nullptr) return Fail("libpng could not begin");
  // An error in the calls below returns here with a nonzero value. Each method sets the jump
  // again, because a jump into a function that has already returned is undefined.
  if (setjmp(s->jump)) return Fail(std::string("libpng: ") + s->message);
  png_set_write_fn(s->png, this, PngCallbacks::Write, PngCallbacks::Flush);
  png_set_IHDR(s->png, s->info, l.width, l.height, l.bits,
               l.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // pHYs counts pixels per metre, and an inch is 0.0254 m: 300 dpi becomes 11811. Both resolutions
  // must be known.
  if (xDpi > 0 && yDpi > 0)
    png_set_pHYs(s->png, s->info, static_cast<png_uint_32>(std::lround(xDpi / 0.0254)),
                 static_cast<png_uint_32>(std::lround(yDpi / 0.0254)), PNG_RESOLUTION_METER);
  png_write_info(s->png, s->info);
  if (sinkFailed_) return Fail("");
  rowsLeft_ = l.height;
  return true;
}

bool PngWriter::AddRow(const uint8_t* row) {
  if (failed_) return false;
  // Also catches a row before Begin() and one after the last, both by rowsLeft_ being 0 or png
  // being null.
  if (state_->png == nullptr || rowsLeft_ == 0) return Fail("a row came beyond the image");
  State* s = state_.get();
  if (setjmp(s->jump)) return Fail(std::string("libpng: ") + s->message);
  png_write_row(s->png, const_cast<png_bytep>(row));
  --rowsLeft_;
  return sinkFailed_ ? Fail("") : true;
}

bool PngWriter::End() {
  if (failed_) return false;
  if (state_->png == nullptr || rowsLeft_ != 0) return Fail("the image ended before its last row");
  State* s = state_.get();
  if (setjmp(s->jump)) return Fail(std::string("libpng: ") + s->message);
  // Writes out the closing chunk; a sink failure here still makes the image fail.
  png_write_end(s->png, s->info);
  return sinkFailed_ ? Fail("") : true;
}

bool WritePng(ByteSink* sink, const std::string& where, PageReader* page, double xDpi, double yDpi,
              uint64_t* bytes, std::string* error) {
  const PageLayout& l = page->Layout();
  *bytes = 0;
  PngWriter png(sink);
  std::vector<uint8_t> row(l.RowBytes());
  bool ok = png.Begin(l, xDpi, yDpi);
  for (uint32_t y = 0; ok && y < l.height; ++y) {
    // The reader has put its own reason in *error. The sink keeps the part already written, and
    // *bytes stays 0.
    if (!page->ReadRow(row.data(), error)) return false;
    ok = png.AddRow(row.data());
  }
  ok = ok && png.End();
  if (!ok) {
    // rfind with position 0 tests whether the message starts with the prefix. If so, the message
    // is rebuilt with the caller's name for the sink; libpng's and layout errors pass unchanged.
    const std::string& why = png.Error();
    *error = why.rfind("cannot write the PNG: ", 0) == 0
                 ? "cannot write " + where + ": " + sink->Failure()
                 : why;
    return false;
  }
  *bytes = png.Written();
  return true;
}

}  // namespace dvdcaller
