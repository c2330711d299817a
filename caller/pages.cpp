// The page files read as rows. One file of about 650 lines, as the three
// kinds share one growing-file reader (the plain rows of bitmap files and of
// the scanner's TIFF strip) and the open that tells them apart; libtiff and
// libjpeg read the other layouts once a page is whole.
#include "caller/pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef DOVADUVI_CALLER_JPEG
#include <jpeglib.h>
#endif
#ifdef DOVADUVI_CALLER_TIFF
#include <tiffio.h>
#endif

namespace dvdcaller {

namespace {

// The parsers see no more than this many bytes from the start of a file. Headers, palette, TIFF
// directory or JPEG frame header lying further in come back as kNotYet, however long the file is.
constexpr size_t kHeadBytes = 65536;  // what is read of a file to find its layout

uint32_t Le16(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

// Always returns false, so that a bool method can set its message and leave in one statement.
// Functions that return a pointer or a Parse call it first and return their own value after it.
bool Fail(std::string* error, const std::string& path, const std::string& why) {
  *error = "the page file " + path + ": " + why;
  return false;
}

// The layout of a file whose rows lie plainly one after another: how to
// find row y and make it a row of the reader.
struct Plain {
  PageLayout layout;
  uint32_t offset = 0;  // of the first row in the file
  uint32_t stride = 0;  // bytes from one row to the next
  uint32_t slack = 0;   // bytes the writer may put behind a row before it steps back
  bool topDown = true;
  bool bgr = false;      // blue, green, red (bitmap files)
  bool invert = false;   // bits or bytes turned over (TIFF's white-is-zero)
  bool palette = false;  // 8-bit indices into grey
  // Entries past the end of a short palette stay 0, so an index beyond it reads as black.
  uint8_t grey[256] = {};
};

// kNotYet means that more bytes may still turn the answer into kOk, so a growing page is worth
// another try. kNot is final. kOther is a TIFF file that is sound so far but not one plain strip,
// which OpenPlain hands to libtiff.
enum class Parse { kOk, kNotYet, kNot, kOther };

// A bitmap file without compression: 24-bit colour, or 8-bit with a grey
// palette; top-down (a negative height, as the library writes them) or
// bottom-up. kNotYet while its headers are not all in head.
Parse ParseBitmap(const uint8_t* h, size_t size, Plain* p, std::string* why) {
  // The comma in these returns stores the reason in why and then gives the verdict. Callers decide
  // whether the reason is shown: Open drops it for a growing file that is only kNotYet.
  if (size < 2 || h[0] != 'B' || h[1] != 'M') return *why = "not a bitmap file", Parse::kNot;
  if (size < 54) return *why = "not a bitmap file", Parse::kNotYet;
  const uint32_t offset = Le32(h + 10), infoSize = Le32(h + 14);
  const int32_t width = static_cast<int32_t>(Le32(h + 18));
  const int32_t height = static_cast<int32_t>(Le32(h + 22));
  const uint32_t bpp = Le16(h + 28);
  if (infoSize < 40 || Le16(h + 26) != 1 || Le32(h + 30) != 0)
    return *why = "a bitmap layout other than plain rows", Parse::kNot;
  // INT32_MIN has to be refused before the negation that follows, as its positive value does not
  // fit in 32 bits. The limit of 65535 also keeps the stride arithmetic below within 32 bits.
  if (width <= 0 || height == 0 || height == INT32_MIN || width > 65535 ||
      (height < 0 ? -height : height) > 65535)
    return *why = "a bitmap of an impossible size", Parse::kNot;
  if (bpp != 24 && bpp != 8)
    return *why = "a bitmap of " + std::to_string(bpp) + " bits", Parse::kNot;
  PageLayout& l = p->layout;
  l.width = static_cast<uint32_t>(width);
  l.height = static_cast<uint32_t>(height < 0 ? -height : height);
  l.channels = bpp == 24 ? 3 : 1;
  l.bits = 8;
  const uint32_t xPpm = Le32(h + 38), yPpm = Le32(h + 42);
  // The header counts pixels per metre: 11811 of them times 0.0254 gives 299.9994 dpi. When either
  // value is missing, both resolutions keep their defaults.
  if (xPpm > 0 && yPpm > 0) {
    l.xDpi = xPpm * 0.0254;
    l.yDpi = yPpm * 0.0254;
  }
  p->topDown = height < 0;
  p->offset = offset;
  // Bitmap rows are padded to a multiple of four bytes. At 101 pixels of 24 bits, 303 bytes of
  // pixels become (303 + 3) / 4 * 4 = 304.
  p->stride = (l.width * (bpp / 8) + 3) / 4 * 4;
  p->bgr = bpp == 24;
  if (bpp == 24) {
    // Received rows are whole multiples of 64 pixels; the writer may put up
    // to the dropped part of one behind a row before it steps back.
    p->slack = 3 * ((l.width + 63) / 64 * 64 - l.width);
    return Parse::kOk;
  }
  // The palette must be grey: the page is then its indices' values.
  const uint32_t colours = Le32(h + 46) == 0 ? 256 : Le32(h + 46);
  const uint64_t at = 14 + static_cast<uint64_t>(infoSize);
  // The palette has to end before the pixel data starts. With a 40-byte info header and 256
  // colours it ends at 14 + 40 + 1024 = 1078, so an offset below that is refused for good, while a
  // file that is merely too short so far gets kNotYet.
  if (colours > 256 || at + colours * 4 > offset)
    return *why = "a bitmap without its palette", Parse::kNot;
  if (size < at + colours * 4) return *why = "a bitmap without its palette", Parse::kNotYet;
  p->palette = true;
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t* e = h + at + 4 * i;
    if (e[0] != e[1] || e[1] != e[2]) return *why = "a bitmap with a colour palette", Parse::kNot;
    p->grey[i] = e[0];
  }
  return Parse::kOk;
}

// The scanner's TIFF data with its rows in one uncompressed strip: 8-bit
// RGB, 8-bit grey or 1 bit. kOther for a TIFF file of another layout.
Parse ParsePlainTiff(const uint8_t* h, size_t size, Plain* p, std::string* why) {
  if (size < 8) return *why = "not a TIFF file", Parse::kNotYet;
  const bool little = h[0] == 'I' && h[1] == 'I';
  if (!little && !(h[0] == 'M' && h[1] == 'M')) return *why = "not a TIFF file", Parse::kNot;
  // Both readers work on offsets into h and check nothing themselves: each use needs a size test
  // before it. They follow the byte order that the first two bytes announced.
  auto u16 = [&](uint64_t at) -> uint32_t {
    return little ? Le16(h + at) : static_cast<uint32_t>(h[at] << 8 | h[at + 1]);
  };
  auto u32 = [&](uint64_t at) -> uint32_t {
    return little ? Le32(h + at) : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return *why = "not a TIFF file", Parse::kNot;
  const uint32_t ifd = u32(4);
  if (ifd < 8) return *why = "not a TIFF file", Parse::kNot;
  // The sum is made in 64 bits, as a directory offset near the top of the 32-bit range would
  // otherwise wrap and pass the test.
  if (ifd + 2ull > size) return *why = "not a TIFF file", Parse::kNotYet;
  const uint32_t entries = u16(ifd);
  // The whole directory must be in head before the loop reads it. Twelve entries at offset 8 need
  // 8 + 2 + 144 = 154 bytes.
  if (ifd + 2 + 12ull * entries > size) return *why = "not a TIFF file", Parse::kNotYet;
  uint32_t width = 0, height = 0, bits = 1, bitsCount = 1, bitsAt = 0, compression = 1;
  uint32_t photometric = 0, strip = 0, strips = 0, samples = 1, planar = 1;
  uint32_t rowsPerStrip = 0xFFFFFFFFu, xAt = 0, yAt = 0, unit = 2;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t e = ifd + 2 + 12ull * i;
    const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
    // A 16-bit value sits in the first two bytes of the four-byte field, which matters for
    // big-endian files: the bytes 00 08 00 00 are 8 when read as 16 bits, but 524288 when read as
    // 32.
    const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    switch (tag) {
      case 256:
        width = value;
        break;
      case 257:
        height = value;
        break;
      case 258:
        // Three 16-bit depths do not fit in the four-byte field, which then holds their offset.
        // Both readings are kept here, and the check after the loop picks the right one once the
        // sample count is known, as that may come in a later entry.
        bits = value, bitsCount = count, bitsAt = u32(e + 8);
        break;
      case 259:
        compression = value;
        break;
      case 262:
        photometric = value;
        break;
      case 273:
        strip = value, strips = count;
        break;
      case 277:
        samples = value;
        break;
      case 278:
        rowsPerStrip = value;
        break;
      case 282:
        xAt = value;
        break;
      case 283:
        yAt = value;
        break;
      case 284:
        planar = value;
        break;
      case 296:
        unit = value;
        break;
      default:
        break;
    }
  }
  if (bitsCount == 3 && samples == 3) {
    if (bitsAt + 6ull > size) return *why = "not a TIFF file", Parse::kNotYet;
    // Depths other than 8, 8, 8 become 0, which matches none of the accepted layouts below and so
    // ends in kNot.
    bits = u16(bitsAt) == 8 && u16(bitsAt + 2) == 8 && u16(bitsAt + 4) == 8 ? 8 : 0;
  }
  if (width == 0 || height == 0 || width > 65535 || height > 65535)
    return *why = "a TIFF image of an impossible size", Parse::kNot;
  const bool rgb = samples == 3 && bits == 8 && photometric == 2;
  const bool grey = samples == 1 && bits == 8 && photometric <= 1;
  const bool mono = samples == 1 && bits == 1 && photometric <= 1;
  if ((!rgb && !grey && !mono) || planar != 1)
    return *why = "a TIFF layout other than 8-bit RGB, 8-bit grey or 1-bit", Parse::kNot;
  // Compressed data and images cut into several strips go to libtiff. A tiled file has no strip
  // entry, so strip is still 0 and the last test catches it; no pixel data can start inside the
  // 8-byte file header either.
  if (compression != 1 || (strips != 1 && rowsPerStrip < height) || strip < 8) return Parse::kOther;
  PageLayout& l = p->layout;
  l.width = width;
  l.height = height;
  l.channels = rgb ? 3 : 1;
  l.bits = mono ? 1 : 8;
  // An absent entry, a fraction outside head or a zero denominator gives 0, an unknown resolution,
  // and does not refuse the page.
  auto rational = [&](uint32_t at) -> double {
    if (at == 0 || at + 8ull > size || u32(at + 4) == 0) return 0;
    return static_cast<double>(u32(at)) / u32(at + 4);
  };
  // Resolutions per centimetre are turned into dpi: 118 / 1 with unit 3 gives 299.72. A unit that
  // is neither inch nor centimetre gives 0.
  const double scale = unit == 3 ? 2.54 : unit == 2 ? 1 : 0;
  l.xDpi = rational(xAt) * scale;
  l.yDpi = rational(yAt) * scale;
  p->offset = strip;
  // TIFF rows are not padded to four bytes, so the stride is just the row's own bytes. slack, bgr
  // and palette keep their defaults, and SwitchTo relies on the last two being false to know a
  // TIFF page.
  p->stride = static_cast<uint32_t>(l.RowBytes());
  p->invert = photometric == 0;  // white is zero
  return Parse::kOk;
}

// ------------------------------------------------------------ plain rows

class PlainReader : public PageReader {
 public:
  ~PlainReader() override {
    if (fd_ >= 0) close(fd_);
  }

  // kOk, kNotYet (growing: the headers are not all there), kNot, kOther.
  Parse Open(const std::string& path, const char* ext, bool growing, std::string* error) {
    path_ = path;
    complete_ = !growing;
    std::string why;
    const Parse r = Load(path, ext, &plain_, &fd_, &why);
    if (r == Parse::kNot || (r == Parse::kNotYet && !growing)) Fail(error, path, why);
    if (r != Parse::kOk) return r;
    layout_ = plain_.layout;
    buffer_.resize(plain_.stride);
    if (growing) return Parse::kOk;
    struct stat st;
    // A whole bitmap file is measured at once. A TIFF file is not: missing data there shows when
    // ReadRow reaches the row.
    if (std::strcmp(ext, "bmp") == 0 &&
        (fstat(fd_, &st) != 0 ||
         static_cast<uint64_t>(st.st_size) <
             plain_.offset + static_cast<uint64_t>(plain_.stride) * layout_.height)) {
      Fail(error, path, "a bitmap file shorter than its rows");
      return Parse::kNot;
    }
    return Parse::kOk;
  }

  // Take 300 bytes a row, a stride of 300, an offset of 54 and a slack of 84 (100 pixels of
  // colour): need is 438, so 437 bytes give no row, 438 one and 738 two. A page of 10 rows ending
  // at byte 3054 counts only 9 rows, and its last one is released by complete_.
  uint32_t RowsReady() override {
    struct stat st;
    // When the size cannot be told, the rows already read are reported, so a reader sees no new
    // row and no lost one.
    if (fstat(fd_, &st) != 0) return y_;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (complete_) return layout_.height;
    if (!plain_.topDown) return 0;  // a bottom-up file's rows are final once it is whole
    // A row is final once its pixels are in the file and the file reaches
    // beyond what the writer may still step back over behind it.
    const uint64_t need = plain_.offset + layout_.RowBytes() + plain_.slack;
    if (size < need) return 0;
    const uint64_t rows = (size - need) / plain_.stride + 1;
    return rows > layout_.height ? layout_.height : static_cast<uint32_t>(rows);
  }

  bool ReadRow(uint8_t* row, std::string* error) override {
    if (y_ >= layout_.height) return Fail(error, path_, "read past the last row");
    if (!complete_ && y_ >= RowsReady()) return Fail(error, path_, "the row is not there yet");
    // In a bottom-up file the top row of the page lies last: of 10 rows, y_ 0 is read from file
    // row 9.
    const uint32_t fileRow = plain_.topDown ? y_ : layout_.height - 1 - y_;
    const off_t at =
        static_cast<off_t>(plain_.offset) + static_cast<off_t>(plain_.stride) * fileRow;
    const size_t want = layout_.RowBytes();
    // Only the pixels are read, not the padding. pread takes its own offset, so the position in
    // the file never matters.
    const ssize_t got = pread(fd_, buffer_.data(), want, at);
    // The cast keeps the comparison signed, so that a failed read (-1) counts as short too.
    if (got < static_cast<ssize_t>(want)) {
      if (!growing_)
        return Fail(error, path_, "row " + std::to_string(y_ + 1) + " could not be read");
      // A page that ended short: the rows that never came are white.
      std::memset(row, 0xFF, want);
      // The row still counts as read, so the page keeps its full height, and short_ records that
      // part of it was filled in. 0xFF is white in the converted form of all three layouts, so
      // Convert is not needed.
      short_ = true;
      ++y_;
      return true;
    }
    ++y_;
    Convert(buffer_.data(), row);
    return true;
  }

  // Goes on with a page that is sent again, at the row already reached: y_ stays, and the next
  // ReadRow takes that row from the new file. The new file is loaded into locals first, so any
  // failure leaves the old one open and usable.
  bool SwitchTo(const std::string& path, std::string* error) override {
    Plain next;
    int fd = -1;
    std::string why;
    const char* ext = plain_.bgr || plain_.palette ? "bmp" : "tif";
    if (Load(path, ext, &next, &fd, &why) != Parse::kOk) {
      if (fd >= 0) close(fd);
      return Fail(error, path, why.empty() ? "its headers are not there" : why);
    }
    const PageLayout& n = next.layout;
    // The rows handed out so far have to fit those still to come. Equal width, channels and bits
    // also mean equal row bytes, which is why buffer_ needs no new size.
    if (n.width != layout_.width || n.height != layout_.height || n.channels != layout_.channels ||
        n.bits != layout_.bits) {
      close(fd);
      return Fail(error, path, "a page of another size than the one sent before");
    }
    close(fd_);
    fd_ = fd;
    // Offset, row order, slack and palette come from the new file, as they may differ from the
    // first attempt's even when the size is the same.
    plain_ = next;
    path_ = path;
    return true;
  }

  // Tells how the page was opened, not whether it is still growing, which is what complete_ tells.
  // It only decides in ReadRow whether missing data is a white row or an error.
  void SetGrowing(bool growing) { growing_ = growing; }

 private:
  // The descriptor goes to the caller even when parsing fails, and the caller must close it. With
  // O_NOFOLLOW, a symbolic link in place of the page file makes the open fail.
  static Parse Load(const std::string& path, const char* ext, Plain* p, int* fd, std::string* why) {
    *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (*fd < 0) return *why = std::strerror(errno), Parse::kNot;
    std::vector<uint8_t> head(kHeadBytes);
    const ssize_t n = pread(*fd, head.data(), head.size(), 0);
    const size_t size = n > 0 ? static_cast<size_t>(n) : 0;
    if (std::strcmp(ext, "bmp") == 0) return ParseBitmap(head.data(), size, p, why);
    return ParsePlainTiff(head.data(), size, p, why);
  }

  void Convert(const uint8_t* in, uint8_t* out) const {
    const size_t n = layout_.RowBytes();
    if (plain_.bgr) {
      for (uint32_t x = 0; x < layout_.width; ++x) {
        // File bytes 10 20 30 (blue, green, red) come out as 30 20 10. The two buffers must not be
        // the same, since the first byte written would overwrite one still to be read.
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    } else if (plain_.palette) {
      for (size_t x = 0; x < n; ++x) out[x] = plain_.grey[in[x]];
    } else {
      // For 1-bit rows one inverted byte turns eight pixels over at once, the unused bits at the
      // end of a row included.
      for (size_t x = 0; x < n; ++x) out[x] = plain_.invert ? static_cast<uint8_t>(~in[x]) : in[x];
    }
  }

  Plain plain_;
  int fd_ = -1;
  bool growing_ = false;
  std::vector<uint8_t> buffer_;
};

// ------------------------------------------------------------ other TIFF layouts

#ifdef DOVADUVI_CALLER_TIFF
// libtiff's messages are the front end's to tell, with the page they belong to.
void QuietTiff(const char*, const char*, va_list) {}

// Reads a whole page through libtiff and gives rows in the same form as PlainReader. It keeps the
// base class's SwitchTo, which refuses, as a page still growing is never opened this way.
class TiffReader : public PageReader {
 public:
  ~TiffReader() override {
    if (tif_ != nullptr) TIFFClose(tif_);
  }

  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    complete_ = true;
    // libtiff keeps these handlers for the whole process, so they also silence TIFF files opened
    // elsewhere in the program.
    TIFFSetWarningHandler(QuietTiff);
    TIFFSetErrorHandler(QuietTiff);
    tif_ = TIFFOpen(path.c_str(), "r");
    if (tif_ == nullptr) return Fail(error, path, "not a TIFF file libtiff can read");
    uint32_t w = 0, h = 0;
    // TIFFGetField leaves a variable alone when its tag is missing, so these starting values are
    // what a file without the tag gets. A missing width or length stays 0 and is refused below.
    uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    if (w == 0 || h == 0 || w > 65535 || h > 65535)
      return Fail(error, path, "a TIFF image of an impossible size");
    const bool rgb = spp == 3 && bps == 8 && photometric == PHOTOMETRIC_RGB;
    const bool minis =
        photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool grey = spp == 1 && bps == 8 && minis;
    const bool mono = spp == 1 && bps == 1 && minis;
    if ((!rgb && !grey && !mono) || planar != PLANARCONFIG_CONTIG)
      return Fail(error, path, "a TIFF layout other than 8-bit RGB, 8-bit grey or 1-bit");
    invert_ = photometric == PHOTOMETRIC_MINISWHITE;
    layout_.width = w;
    layout_.height = h;
    layout_.channels = rgb ? 3 : 1;
    layout_.bits = mono ? 1 : 8;
    float xr = 0, yr = 0;
    uint16_t unit = RESUNIT_INCH;
    if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &xr) &&
        TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &yr) && xr > 0 && yr > 0) {
      TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
      const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : unit == RESUNIT_INCH ? 1 : 0;
      layout_.xDpi = xr * scale;
      layout_.yDpi = yr * scale;
    }
    // libtiff writes TIFFScanlineSize bytes for each row, which can be more than the row needs.
    // buffer_ is therefore sized by that, and ReadRow copies just the row's own bytes out.
    if (static_cast<size_t>(TIFFScanlineSize(tif_)) < layout_.RowBytes())
      return Fail(error, path, "a TIFF file whose rows are shorter than its width");
    buffer_.resize(static_cast<size_t>(TIFFScanlineSize(tif_)));
    return true;
  }

  uint32_t RowsReady() override { return layout_.height; }

  bool ReadRow(uint8_t* row, std::string* error) override {
    if (y_ >= layout_.height) return Fail(error, path_, "read past the last row");
    // Rows are asked for strictly from the top down, which suits compressed strips, as those can
    // only be decoded forwards.
    if (TIFFReadScanline(tif_, buffer_.data(), y_, 0) < 0)
      return Fail(error, path_, "row " + std::to_string(y_ + 1) + " could not be read");
    ++y_;
    const size_t n = layout_.RowBytes();
    for (size_t i = 0; i < n; ++i)
      row[i] = invert_ ? static_cast<uint8_t>(~buffer_[i]) : buffer_[i];
    return true;
  }

 private:
  TIFF* tif_ = nullptr;
  bool invert_ = false;
  std::vector<uint8_t> buffer_;
};
#endif

// ------------------------------------------------------------ JPEG data

// The size of JPEG data from its frame header, and its JFIF density.
Parse ParseJpeg(const uint8_t* h, size_t size, PageLayout* l, std::string* why) {
  *why = "not a JPEG file";
  if (size < 3) return Parse::kNotYet;
  if (h[0] != 0xFF || h[1] != 0xD8 || h[2] != 0xFF) return Parse::kNot;
  // The walk starts at the first marker behind the two opening bytes and goes from segment to
  // segment. Running out of bytes before a frame header ends it with kNotYet.
  size_t at = 2;
  while (at + 4 <= size) {
    if (h[at] != 0xFF) return Parse::kNot;
    const uint8_t marker = h[at + 1];
    // Markers may be preceded by extra FF bytes. For FF FF E0, one step forward lands on FF E0.
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t length = static_cast<size_t>(h[at + 2]) << 8 | h[at + 3];
    if (length < 2) return Parse::kNot;
    // The density fields end at at + 15, hence the 16 bytes asked for. If they are not there yet,
    // the resolution is left unset and the walk goes on.
    if (marker == 0xE0 && at + 2 + 14 <= size && std::memcmp(h + at + 4, "JFIF", 5) == 0) {
      const uint8_t unit = h[at + 11];
      const uint32_t xd = static_cast<uint32_t>(h[at + 12]) << 8 | h[at + 13];
      const uint32_t yd = static_cast<uint32_t>(h[at + 14]) << 8 | h[at + 15];
      // Any other unit gives only the shape of a pixel and no resolution. With unit 2, per
      // centimetre, a density of 118 becomes 299.72 dpi.
      if ((unit == 1 || unit == 2) && xd > 0 && yd > 0) {
        l->xDpi = xd * (unit == 2 ? 2.54 : 1);
        l->yDpi = yd * (unit == 2 ? 2.54 : 1);
      }
    }
    // Start of frame: baseline, extended or progressive Huffman coding.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // The depth, height, width and component count read below take up the bytes at + 4 to at +
      // 9.
      if (at + 10 > size) return Parse::kNotYet;
      const uint8_t* f = h + at + 4;
      l->height = static_cast<uint32_t>(f[1]) << 8 | f[2];
      l->width = static_cast<uint32_t>(f[3]) << 8 | f[4];
      l->channels = f[5];
      l->bits = 8;
      if (f[0] != 8 || l->width == 0 || l->height == 0 || (f[5] != 1 && f[5] != 3)) {
        *why = "a JPEG image of " + std::to_string(f[5]) + " components";
        return Parse::kNot;
      }
      return Parse::kOk;
    }
    // Frame types not accepted above are stepped over like any other segment, so such a file ends
    // here too, when its image data begins.
    if (marker == 0xD9 || marker == 0xDA) return Parse::kNot;  // no frame before the data
    // The length counts its own two bytes but not the marker's: a segment of length 16 at offset 2
    // is followed by one at 2 + 2 + 16 = 20.
    at += 2 + length;
  }
  return Parse::kNotYet;
}

#ifdef DOVADUVI_CALLER_JPEG
// mgr must stay the first member: libjpeg hands back a pointer to it, and JpegFail casts that to
// the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg expects error_exit not to return, and its default ends the process. This one keeps the
// message and jumps back into the ReadRow call that is running.
void JpegFail(j_common_ptr info) {
  JpegError* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->message);
  longjmp(e->jump, 1);
}

void JpegQuiet(j_common_ptr, int) {}
#endif

// Decoded once the whole page is there.
class JpegReader : public PageReader {
 public:
  // The decompressor goes before the file it reads from. created_ guards against destroying one
  // that was never made, as for a page opened but not read.
  ~JpegReader() override {
#ifdef DOVADUVI_CALLER_JPEG
    if (created_) jpeg_destroy_decompress(&info_);
#endif
    if (file_ != nullptr) std::fclose(file_);
  }

  // The layout comes from OpenJpeg's own look at the header, so the page's size is known while it
  // still grows. libjpeg itself is set up in the first ReadRow.
  bool Open(const std::string& path, const PageLayout& layout, bool whole, std::string* error) {
    path_ = path;
    layout_ = layout;
    complete_ = whole;
    file_ = std::fopen(path.c_str(), "rbe");
    if (file_ == nullptr) return Fail(error, path, std::strerror(errno));
    return true;
  }

  uint32_t RowsReady() override { return complete_ ? layout_.height : 0; }

  bool ReadRow(uint8_t* row, std::string* error) override {
#ifdef DOVADUVI_CALLER_JPEG
    if (!complete_) return Fail(error, path_, "the row is not there yet");
    // Set anew on each call, because a jump into an earlier call that has returned is not allowed.
    // Every libjpeg call below depends on it for its errors.
    if (setjmp(err_.jump)) return Fail(error, path_, err_.message);
    if (!started_) {
      // jpeg_std_error fills in all the default handlers, so the two replacements have to come
      // after it, and all of it before jpeg_create_decompress, which can already report errors.
      info_.err = jpeg_std_error(&err_.mgr);
      err_.mgr.error_exit = JpegFail;
      err_.mgr.emit_message = JpegQuiet;
      jpeg_create_decompress(&info_);
      created_ = true;
      std::rewind(file_);
      jpeg_stdio_src(&info_, file_);
      jpeg_read_header(&info_, TRUE);
      // The caller's row buffer follows layout_, so data of another size must not be decoded into
      // it. This is also where a file taken over by SwitchTo is held against the first one's size.
      if (info_.image_width != layout_.width || info_.image_height != layout_.height ||
          info_.num_components != layout_.channels)
        return Fail(error, path_, "JPEG data whose size changed");
      // jpeg_read_header sets a default colour space and jpeg_start_decompress fixes it, so the
      // choice belongs between the two.
      info_.out_color_space = layout_.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
      jpeg_start_decompress(&info_);
      started_ = true;
    }
    if (info_.output_scanline >= info_.output_height)
      return Fail(error, path_, "read past the last row");
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&info_, rows, 1) != 1)
      return Fail(error, path_, "a row could not be read");
    ++y_;
    return true;
#else
    (void)row;
    return Fail(error, path_, "JPEG data cannot be decoded (built without libjpeg)");
#endif
  }

  // ReadRow decodes nothing before complete_ is set, so for a page still growing it is enough to
  // exchange the file. The new one is opened first, and a failure keeps the old one.
  bool SwitchTo(const std::string& path, std::string* error) override {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return Fail(error, path, std::strerror(errno));
    std::fclose(file_);
    file_ = f;
    path_ = path;
    return true;
  }

 private:
#ifdef DOVADUVI_CALLER_JPEG
  jpeg_decompress_struct info_{};
  JpegError err_{};
  bool created_ = false;
#endif
  std::FILE* file_ = nullptr;
  bool started_ = false;
};

std::unique_ptr<PageReader> OpenJpeg(const std::string& path, bool whole, std::string* error) {
  std::vector<uint8_t> head(kHeadBytes);
  size_t size = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Fail(error, path, std::strerror(errno));
    return nullptr;
  }
  const ssize_t n = pread(fd, head.data(), head.size(), 0);
  close(fd);
  size = n > 0 ? static_cast<size_t>(n) : 0;
  PageLayout layout;
  std::string why;
  const Parse r = ParseJpeg(head.data(), size, &layout, &why);
  if (r != Parse::kOk) {
    // A growing page whose frame header has not come yet returns null without a message, which
    // tells the caller to try again later.
    if (r == Parse::kNot || whole) Fail(error, path, why);
    return nullptr;
  }
  std::unique_ptr<JpegReader> j(new JpegReader);
  if (!j->Open(path, layout, whole, error)) return nullptr;
  return std::unique_ptr<PageReader>(j.release());
}

std::unique_ptr<PageReader> OpenPlain(const std::string& path, const char* ext, bool growing,
                                      std::string* error) {
  std::unique_ptr<PlainReader> r(new PlainReader);
  r->SetGrowing(growing);
  const Parse p = r->Open(path, ext, growing, error);
  if (p == Parse::kOk) return std::unique_ptr<PageReader>(r.release());
  // A whole TIFF file whose directory lies beyond the first bytes read
  // (written after the page's data, as libtiff does) is libtiff's too.
  const bool farDirectory = p == Parse::kNotYet && !growing && std::strcmp(ext, "tif") == 0;
  if (p != Parse::kOther && !farDirectory) return nullptr;
  // Open has already written a message for this case, and it must not remain if libtiff can read
  // the file.
  if (farDirectory) error->clear();
    // A TIFF layout other than one plain strip: libtiff reads it once whole.
#ifdef DOVADUVI_CALLER_TIFF
  if (growing) {
    // The message sets this apart from headers that have not arrived: trying again while the page
    // grows would not help.
    Fail(error, path, "a TIFF layout that is read once the page is whole");
    return nullptr;
  }
  std::unique_ptr<TiffReader> t(new TiffReader);
  if (!t->Open(path, error)) return nullptr;
  return std::unique_ptr<PageReader>(t.release());
#else
  Fail(error, path, "a compressed or tiled TIFF layout (built without libtiff)");
  return nullptr;
#endif
}

}  // namespace

// Returns null when the bytes fit ext, and also for an ext it does not know; otherwise the name of
// what was expected. Fewer bytes than the signature count as a mismatch.
const char* PageContentMismatch(const unsigned char* head, size_t size, const char* ext) {
  auto starts = [&](const char* sig, size_t n) {
    return size >= n && std::memcmp(head, sig, n) == 0;
  };
  if (std::strcmp(ext, "bmp") == 0) return starts("BM", 2) ? nullptr : "a bitmap file";
  if (std::strcmp(ext, "jpg") == 0) return starts("\xFF\xD8\xFF", 3) ? nullptr : "a JPEG file";
  // The lengths are given because these signatures contain a zero byte, where a string comparison
  // would stop.
  if (std::strcmp(ext, "tif") == 0)
    return starts("II*\0", 4) || starts("MM\0*", 4) ? nullptr : "a TIFF file";
  return nullptr;
}

std::string TempPath() {
  const char* env = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, as its meaning would change with the working directory. Trailing
  // slashes are then cut, but a lone "/" is kept.
  std::string t = env != nullptr && env[0] == '/' ? env : "/tmp";
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

// Accepts what PagePath can write: digits with an optional minus in front. A lone "-", "." and
// ".." are refused, so Job::Scan passes over them.
bool IsPageName(const char* name) {
  if (*name == '-') ++name;
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

std::string PagePath(const std::string& folder, uint32_t id) {
  // The id is written as a signed number, so 4294967295 becomes "-1". Job::OnPage builds its names
  // with the same cast, and the two must agree for a page to be matched with its file.
  return folder + "/" + std::to_string(static_cast<int32_t>(id));
}

// Removes the entries directly in the folder and keeps the folder itself. With flags of 0,
// unlinkat does not remove subdirectories, and entries that cannot be removed are passed over
// silently.
void EmptyFolder(const std::string& folder) {
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      unlinkat(dirfd(dir), e->d_name, 0);
  closedir(dir);
}

bool PageReader::SwitchTo(const std::string& path, std::string* error) {
  return Fail(error, path, "this page cannot go on in another file");
}

// For a page that is whole: null always comes with a message here. The kind is chosen by ext
// alone, and the parsers then check the content against it.
std::unique_ptr<PageReader> PageReader::Open(const std::string& path, const char* ext,
                                             std::string* error) {
  if (std::strcmp(ext, "bmp") == 0 || std::strcmp(ext, "tif") == 0)
    return OpenPlain(path, ext, false, error);
  if (std::strcmp(ext, "jpg") == 0) return OpenJpeg(path, true, error);
  *error = std::string("the page file ") + path + ": ." + ext +
           " data has no size in it, so it can only be kept as it is (--format raw)";
  return nullptr;
}

// Null with an empty error means that too little of the page is there yet, and null with a message
// that waiting will not help. The kind is told from the content, as page files carry no extension.
std::unique_ptr<PageReader> PageReader::OpenGrowing(const std::string& path, std::string* error) {
  error->clear();
  unsigned char head[4] = {0, 0, 0, 0};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Fail(error, path, std::strerror(errno));
    return nullptr;
  }
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n < 4) return nullptr;  // not yet
  // Null from PageContentMismatch means a match, hence the negation.
  if (!PageContentMismatch(head, 4, "bmp")) return OpenPlain(path, "bmp", true, error);
  if (!PageContentMismatch(head, 4, "tif")) return OpenPlain(path, "tif", true, error);
  if (!PageContentMismatch(head, 4, "jpg")) return OpenJpeg(path, false, error);
  Fail(error, path, "no bitmap, TIFF or JPEG data");
  return nullptr;
}

}  // namespace dvdcaller
