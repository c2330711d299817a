/*
 * Decodes bitmap, TIFF and JPEG page files into one common form: rows from top to bottom, in RGB
 * or grey, with higher values lighter. PageReader::Open picks the reader by extension, and that
 * reader's own Open validates the header and fills layout_, on which callers size their row
 * buffer. ReadRow then delivers one row per call, with the position kept in the reader, so rows
 * cannot be skipped or read again. Failures come back as false with a message naming the page
 * file, and the destructors release whatever a partly successful Open had acquired.
 */
#include "tools/scan/output/page_reader.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace dvdscan {

namespace {

// Little-endian values are put together byte by byte, so neither alignment nor the host's byte
// order matters: the bytes 2C 01 give 0x012C, which is 300.
uint32_t Get16(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

// ------------------------------------------------------------ bitmap files

// A bitmap file without compression: 24-bit colour, or 8-bit with a grey
// palette; rows top-down (a negative height, as the library writes them)
// or bottom-up.
class BmpReader : public PageReader {
 public:
  ~BmpReader() override {
    if (fd_ >= 0) close(fd_);
  }

  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return Fail(error, std::strerror(errno));
    uint8_t h[54];
    if (pread(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h[0] != 'B' || h[1] != 'M')
      return Fail(error, "not a bitmap file");
    const uint32_t offset = Get32(h + 10);
    const uint32_t infoSize = Get32(h + 14);
    const int32_t width = static_cast<int32_t>(Get32(h + 18));
    const int32_t height = static_cast<int32_t>(Get32(h + 22));
    const uint32_t bpp = Get16(h + 28);
    const uint32_t compression = Get32(h + 30);
    if (infoSize < 40 || Get16(h + 26) != 1 || compression != 0)
      return Fail(error, "a bitmap layout other than plain rows");
    // INT32_MIN is excluded before the height is negated, because its negative does not fit in 32
    // bits. The limit of 65535 on both sides also bounds the row buffer and the size calculations
    // below.
    if (width <= 0 || height == 0 || height == INT32_MIN || width > 65535 ||
        (height < 0 ? -height : height) > 65535)
      return Fail(error, "a bitmap of an impossible size");
    if (bpp != 24 && bpp != 8) return Fail(error, "a bitmap of " + std::to_string(bpp) + " bits");
    layout_.width = static_cast<uint32_t>(width);
    layout_.height = static_cast<uint32_t>(height < 0 ? -height : height);
    topDown_ = height < 0;
    layout_.channels = bpp == 24 ? 3 : 1;
    // Pixels per metre, when the file gives them.
    const uint32_t xPpm = Get32(h + 38), yPpm = Get32(h + 42);
    if (xPpm > 0 && yPpm > 0) {
      // 11811 pixels per metre become 299.9994 dpi, so the result can lie slightly beside the
      // nominal resolution.
      layout_.xDpi = xPpm * 0.0254;
      layout_.yDpi = yPpm * 0.0254;
    }
    // Stored rows are padded to a multiple of four bytes: 5 pixels of 24 bits need 15 bytes and
    // occupy 16.
    stride_ = (static_cast<size_t>(width) * (bpp / 8) + 3) / 4 * 4;
    if (bpp == 8) {
      // The palette must be grey: the page is then its indices' values.
      uint8_t palette[1024];
      // A count of 0 in the header stands for the full 256 entries.
      const uint32_t colours = Get32(h + 46) == 0 ? 256 : Get32(h + 46);
      const off_t at = 14 + static_cast<off_t>(infoSize);
      // The count is limited before it sizes the read into the 1024-byte array, and the palette
      // has to end before the pixel data begins.
      if (colours > 256 || at + colours * 4 > offset ||
          pread(fd_, palette, colours * 4, at) != static_cast<ssize_t>(colours * 4))
        return Fail(error, "a bitmap without its palette");
      // A palette may have fewer than 256 entries; pixels with an index beyond it come out as 0,
      // black.
      for (uint32_t i = 0; i < 256; ++i) grey_[i] = 0;
      for (uint32_t i = 0; i < colours; ++i) {
        const uint8_t* e = palette + 4 * i;
        if (e[0] != e[1] || e[1] != e[2]) return Fail(error, "a bitmap with a colour palette");
        grey_[i] = e[0];
      }
    }
    struct stat st;
    // The sum is done in 64 bits because 65535 rows of 196608 bytes come to about 12.9 GB. A
    // truncated file is thus refused on opening and not halfway through its rows.
    if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) <
                                    offset + static_cast<uint64_t>(stride_) * layout_.height)
      return Fail(error, "a bitmap file shorter than its rows");
    offset_ = offset;
    buffer_.resize(stride_);
    return true;
  }

  bool ReadRow(uint8_t* row, std::string* error) override {
    if (y_ >= layout_.height) return Fail(error, "read past the last row");
    // In a bottom-up file of 100 rows the first call reads file row 99 and the last call file row
    // 0.
    const uint32_t fileRow = topDown_ ? y_ : layout_.height - 1 - y_;
    const off_t at = static_cast<off_t>(offset_) + static_cast<off_t>(stride_) * fileRow;
    ssize_t got = pread(fd_, buffer_.data(), stride_, at);
    if (got != static_cast<ssize_t>(stride_)) return Fail(error, "a row could not be read");
    ++y_;
    const uint32_t w = layout_.width;
    if (layout_.channels == 3) {
      // The file stores blue, green, red; the caller gets red, green, blue.
      for (uint32_t x = 0; x < w; ++x) {
        row[3 * x] = buffer_[3 * x + 2];
        row[3 * x + 1] = buffer_[3 * x + 1];
        row[3 * x + 2] = buffer_[3 * x];
      }
    } else {
      // The pixel byte is an index, and the palette need not be in order, so each one is looked
      // up.
      for (uint32_t x = 0; x < w; ++x) row[x] = grey_[buffer_[x]];
    }
    return true;
  }

 private:
  bool Fail(std::string* error, const std::string& why) {
    *error = "the page file " + path_ + ": " + why;
    return false;
  }
  int fd_ = -1;
  bool topDown_ = true;
  size_t stride_ = 0;
  uint32_t offset_ = 0;
  uint32_t y_ = 0;
  uint8_t grey_[256] = {};
  std::vector<uint8_t> buffer_;
};

// ------------------------------------------------------------ TIFF data

// libtiff's messages are the tool's to tell, with the page they belong to.
void QuietTiff(const char*, const char*, va_list) {}

class TiffReader : public PageReader {
 public:
  ~TiffReader() override {
    if (tif_ != nullptr) TIFFClose(tif_);
  }

  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    // These handlers are global to libtiff, so they silence it for the whole process and not just
    // for this file.
    TIFFSetWarningHandler(QuietTiff);
    TIFFSetErrorHandler(QuietTiff);
    tif_ = TIFFOpen(path.c_str(), "r");
    if (tif_ == nullptr) return Fail(error, "not a TIFF file libtiff can read");
    uint32_t w = 0, h = 0;
    // TIFFGetField leaves its variable alone when the tag is absent, so these starting values
    // count: without a photometric tag the image is taken as min-is-white. The Defaulted calls
    // fill in the TIFF standard's default instead.
    uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    if (w == 0 || h == 0 || w > 65535 || h > 65535)
      return Fail(error, "a TIFF image of an impossible size");
    const bool rgb = spp == 3 && bps == 8 && photometric == PHOTOMETRIC_RGB;
    const bool grey =
        spp == 1 && bps == 8 &&
        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    const bool mono =
        spp == 1 && bps == 1 &&
        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    if ((!rgb && !grey && !mono) || planar != PLANARCONFIG_CONTIG)
      return Fail(error, "a TIFF layout other than 8-bit RGB, 8-bit grey or 1-bit");
    // Min-is-white data stores 0 as white, the reverse of what ReadRow promises, so its rows are
    // inverted on the way out.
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
      // 118.11 pixels per centimetre times 2.54 give 300 dpi. A file with no absolute unit gets
      // the factor 0, which leaves both resolutions at 0, meaning unknown.
      const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : unit == RESUNIT_INCH ? 1 : 0;
      layout_.xDpi = xr * scale;
      layout_.yDpi = yr * scale;
    }
    // ReadRow copies RowBytes() bytes out of the scanline buffer, so a shorter scanline would make
    // it read past the buffer's end.
    if (static_cast<size_t>(TIFFScanlineSize(tif_)) < layout_.RowBytes())
      return Fail(error, "a TIFF file whose rows are shorter than its width");
    // libtiff writes a whole scanline, which may be longer than RowBytes(), so the buffer follows
    // libtiff's size.
    buffer_.resize(static_cast<size_t>(TIFFScanlineSize(tif_)));
    return true;
  }

  bool ReadRow(uint8_t* row, std::string* error) override {
    if (y_ >= layout_.height) return Fail(error, "read past the last row");
    if (TIFFReadScanline(tif_, buffer_.data(), y_, 0) < 0)
      return Fail(error, "row " + std::to_string(y_ + 1) + " could not be read");
    ++y_;
    const size_t n = layout_.RowBytes();
    // Inverting whole bytes serves 8-bit and 1-bit rows alike: a grey 0 becomes 255, and eight
    // packed pixels flip at once. The unused bits at the end of a 1-bit row flip too.
    for (size_t i = 0; i < n; ++i)
      row[i] = invert_ ? static_cast<uint8_t>(~buffer_[i]) : buffer_[i];
    return true;
  }

 private:
  bool Fail(std::string* error, const std::string& why) {
    *error = "the page file " + path_ + ": " + why;
    return false;
  }
  TIFF* tif_ = nullptr;
  bool invert_ = false;
  uint32_t y_ = 0;
  std::vector<uint8_t> buffer_;
};

// ------------------------------------------------------------ JPEG data

struct JpegError {
  // This must stay the first member: libjpeg holds a pointer to it, and JpegFail casts that
  // pointer back to the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return. The message is formatted first, then control jumps
// back to the setjmp of the Open or ReadRow call in progress, which returns false with that
// message.
void JpegFail(j_common_ptr info) {
  JpegError* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->message);
  longjmp(e->jump, 1);
}

// libjpeg's default would print warnings and trace messages to stderr; here they are dropped.
void JpegQuiet(j_common_ptr, int) {}

class JpegReader : public PageReader {
 public:
  ~JpegReader() override {
    // libjpeg's stdio source does not own the FILE, so it is closed separately, after the decoder
    // that reads from it is gone.
    jpeg_destroy_decompress(&info_);
    if (file_ != nullptr) std::fclose(file_);
  }

  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    info_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = JpegFail;
    err_.mgr.emit_message = JpegQuiet;
    jpeg_create_decompress(&info_);
    file_ = std::fopen(path.c_str(), "rbe");
    if (file_ == nullptr) return Fail(error, std::strerror(errno));
    // Errors in the libjpeg calls below land here a second time, with setjmp returning nonzero and
    // the message filled in.
    if (setjmp(err_.jump)) return Fail(error, err_.message);
    jpeg_stdio_src(&info_, file_);
    jpeg_read_header(&info_, TRUE);
    if (info_.num_components != 1 && info_.num_components != 3)
      return Fail(error, "a JPEG image of " + std::to_string(info_.num_components) + " components");
    layout_.width = info_.image_width;
    layout_.height = info_.image_height;
    layout_.channels = info_.num_components;
    // Density unit 1 is per inch and 2 per centimetre. Unit 0 gives only the pixels' aspect ratio,
    // so the resolution then stays 0.
    if (info_.saw_JFIF_marker && info_.X_density > 0 && info_.Y_density > 0 &&
        (info_.density_unit == 1 || info_.density_unit == 2)) {
      const double scale = info_.density_unit == 2 ? 2.54 : 1;
      layout_.xDpi = info_.X_density * scale;
      layout_.yDpi = info_.Y_density * scale;
    }
    return true;
  }

  bool ReadRow(uint8_t* row, std::string* error) override {
    // The jump target has to be set anew in each call, since the one from Open became invalid when
    // that function returned.
    if (setjmp(err_.jump)) return Fail(error, err_.message);
    // Decoding begins with the first row, so a caller that needs only the layout or the path never
    // pays for it.
    if (!started_) {
      // The output colour space must be set before jpeg_start_decompress. It makes libjpeg
      // convert, for example, YCbCr data to the RGB that three channels promise.
      info_.out_color_space = layout_.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
      jpeg_start_decompress(&info_);
      started_ = true;
    }
    if (info_.output_scanline >= info_.output_height) return Fail(error, "read past the last row");
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&info_, rows, 1) != 1) return Fail(error, "a row could not be read");
    return true;
  }

 private:
  bool Fail(std::string* error, const std::string& why) {
    *error = "the page file " + path_ + ": " + why;
    return false;
  }
  jpeg_decompress_struct info_{};
  JpegError err_{};
  std::FILE* file_ = nullptr;
  bool started_ = false;
};

}  // namespace

// Each branch holds the concrete type because its Open is not part of the PageReader interface;
// release() then hands the opened reader over as the base type. On failure the reader is destroyed
// here, closing its file.
std::unique_ptr<PageReader> PageReader::Open(const std::string& path, const char* ext,
                                             std::string* error) {
  if (std::strcmp(ext, "bmp") == 0) {
    std::unique_ptr<BmpReader> r(new BmpReader);
    if (!r->Open(path, error)) return nullptr;
    return std::unique_ptr<PageReader>(r.release());
  }
  if (std::strcmp(ext, "tif") == 0) {
    std::unique_ptr<TiffReader> r(new TiffReader);
    if (!r->Open(path, error)) return nullptr;
    return std::unique_ptr<PageReader>(r.release());
  }
  if (std::strcmp(ext, "jpg") == 0) {
    std::unique_ptr<JpegReader> r(new JpegReader);
    if (!r->Open(path, error)) return nullptr;
    return std::unique_ptr<PageReader>(r.release());
  }
  *error = std::string("the page file ") + path + ": ." + ext +
           " data has no size in it, so it can only be kept as it is (--format raw)";
  return nullptr;
}

}  // namespace dvdscan
