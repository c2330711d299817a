/*
 * Decodes complete page files and writes them anew as PDF, PNG, PNM or TIFF. OpenImageOutput picks
 * one of two writers by format: one makes a file per page, the other gathers the pages in a single
 * document. In both, AddPage checks and opens the page file, feeds its rows to the encoder and
 * removes the page file only after success. Destination supplies the descriptors and staging files
 * and gives a finished file its name. A document gets its name in Finish, which the destructor
 * runs if the caller has not.
 */
#include "tools/scan/output/writers.h"

#include <limits.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "caller/formats.h"
#include "tools/scan/pages.h"

namespace dvdscan {

using dvdcaller::PdfWord;
using dvdcaller::PdfWriter;

namespace {

// errno is read here, so this has to run before another call can change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The page's resolution: the one it was scanned at, else what its file says.
void Resolution(const DeliveredPage& page, const PageLayout& layout, double* x, double* y) {
  *x = page.dpi > 0 ? page.dpi : layout.xDpi;
  *y = page.dpi > 0 ? page.dpi : layout.yDpi;
}

// The first bytes are compared with page.ext before a reader is made, so data of another kind is
// refused with a message that shows how it begins. Returns null with *error in both cases of
// failure.
std::unique_ptr<PageReader> OpenPage(const DeliveredPage& page, std::string* error) {
  if (!CheckPageContent(page.path, page.ext, error)) return nullptr;
  return PageReader::Open(page.path, page.ext, error);
}

// A file that cannot be examined counts as 0 bytes; the size serves only for reporting what was
// written.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// ------------------------------------------------------------ TIFF

void QuietTiff(const char*, const char*, va_list) {}

// A TIFF file of one page or of many, each page a directory of its own:
// 8-bit RGB or grey with Deflate, 1-bit with CCITT group 4, the resolution
// in dots per inch. Each directory is written as its page ends, so the
// file holds every page so far.
class TiffFile {
 public:
  // Close does nothing once tif_ is null, so an explicit Close before destruction is fine, and an
  // early return still releases the descriptor.
  ~TiffFile() { Close(); }
  // Takes fd over.
  bool Open(int fd, const std::string& name, std::string* error) {
    // libtiff's handlers are global to the process and print to stderr by default. Failures are
    // seen through return values instead, and the callers get their own message in *error.
    TIFFSetWarningHandler(QuietTiff);
    TIFFSetErrorHandler(QuietTiff);
    tif_ = TIFFFdOpen(fd, name.c_str(), "w");
    if (tif_ == nullptr) {
      // TIFFFdOpen leaves the descriptor open when it fails. Since Open has taken it over, it is
      // closed here, and the caller must not close it again in either case.
      close(fd);
      *error = "libtiff cannot write " + name;
      return false;
    }
    name_ = name;
    return true;
  }

  // Sets the tags of a new directory, writes the rows from top to bottom, then closes the
  // directory. The tags have to come before the first scanline, because libtiff fixes the layout
  // of the data with that write.
  bool AddPage(PageReader* page, double xDpi, double yDpi, std::string* error) {
    const PageLayout& l = page->Layout();
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(l.channels));
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(l.bits));
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    const bool mono = l.bits == 1;
    // Mono pages are stored with 0 as white, which is why the row loop inverts them; grey pages
    // keep 0 as black and go out unchanged.
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                 l.channels == 3 ? PHOTOMETRIC_RGB
                 : mono          ? PHOTOMETRIC_MINISWHITE
                                 : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif_, TIFFTAG_COMPRESSION,
                 mono ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE);
    // The predictor tag belongs to the Deflate codec, so libtiff knows it only after the
    // compression has been set. Group 4 has no such tag.
    if (!mono) TIFFSetField(tif_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // A mono page becomes one strip of l.height rows; for the others libtiff picks its default
    // strip size.
    TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, mono ? l.height : TIFFDefaultStripSize(tif_, 0));
    // With either value unknown (0) the resolution tags are left out rather than written as zero.
    if (xDpi > 0 && yDpi > 0) {
      TIFFSetField(tif_, TIFFTAG_XRESOLUTION, static_cast<float>(xDpi));
      TIFFSetField(tif_, TIFFTAG_YRESOLUTION, static_cast<float>(yDpi));
      TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    // SetMulti has to come before the first page: without it, page 0 would lack these tags and
    // only later ones would carry them. Numbers count from 0, and the total is given as 0 because
    // it is not known while pages still arrive.
    if (pages_ > 0 || multi_) {
      TIFFSetField(tif_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif_, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pages_),
                   static_cast<uint16_t>(0));
    }
    std::vector<uint8_t> row(l.RowBytes());
    // A page that cannot be read to its end is ended white: the file's
    // directories stay whole, the pages before it too.
    uint32_t cut = l.height;
    std::string readError;
    for (uint32_t y = 0; y < l.height; ++y) {
      // cut equals the height as long as reading works. After the first failure the left side is
      // false, so ReadRow is not called again. With 100 rows and a failure at y = 40, cut becomes
      // 40, rows 40 to 99 are filled white, and the message names row 41, counted from 1.
      if (cut == l.height && !page->ReadRow(row.data(), &readError)) cut = y;
      // The fill is repeated for each row because the inversion below changes the buffer: on a
      // mono page 0xFF becomes 0x00, which is white there.
      if (y >= cut) std::fill(row.begin(), row.end(), 0xFF);
      // Group 4 codes a set bit as black.
      if (mono)
        for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
      if (TIFFWriteScanline(tif_, row.data(), y, 0) < 0) {
        *error = "cannot write the TIFF file " + name_;
        return false;
      }
    }
    if (!TIFFWriteDirectory(tif_)) {
      *error = "cannot write the TIFF file " + name_;
      return false;
    }
    // Counted once the directory is written, so a page ended white takes a number as well,
    // although AddPage then returns false.
    ++pages_;
    if (cut < l.height) {
      *error = readError + " (in the TIFF file its rows from " + std::to_string(cut + 1) +
               " on are white)";
      return false;
    }
    return true;
  }

  bool Close() {
    if (tif_ == nullptr) return true;
    TIFFClose(tif_);
    tif_ = nullptr;
    return true;
  }
  void SetMulti() { multi_ = true; }
  int Pages() const { return pages_; }

 private:
  // Null before Open and after Close.
  TIFF* tif_ = nullptr;
  std::string name_;
  // Directories written so far, and so also the number of the next page.
  int pages_ = 0;
  bool multi_ = false;
};

// ------------------------------------------------------------ one file per page

class PerPageOutput : public PageOutput {
 public:
  // Takes the destination over; it lives as long as this output.
  PerPageOutput(int32_t format, std::unique_ptr<Destination> to)
      : format_(format), to_(std::move(to)) {}

  bool AddPage(const DeliveredPage& page, std::string* writtenPath, uint64_t* bytes,
               std::string* error) override {
    // The page is opened before ClaimFile, so a page that cannot be read does not use up a place
    // that takes only one file.
    std::unique_ptr<PageReader> reader = OpenPage(page, error);
    if (!reader || !to_->ClaimFile(error)) return false;
    double xDpi = 0, yDpi = 0;
    Resolution(page, reader->Layout(), &xDpi, &yDpi);
    const char* ext = OutputExtension(format_, page.ext);
    // PNG and PNM go to standard output as they are written.
    if (to_->ToStdout() && format_ != kOutputTiff) {
      if (!Write(to_->StdoutFd(), reader.get(), xDpi, yDpi, bytes, error)) return false;
      *writtenPath = "-";
      unlink(page.path.c_str());
      return true;
    }
    // Files to be named, and TIFF for standard output, are first written to a staging file. TIFF
    // needs this because libtiff seeks back while writing, which a pipe does not allow.
    std::string staging;
    int fd = to_->CreateStaging(&staging, error);
    if (fd < 0) return false;
    bool ok = Write(fd, reader.get(), xDpi, yDpi, bytes, error);
    // For TIFF the descriptor is already closed by libtiff, and its number could belong to another
    // file by now. For the others close runs even after a failed Write, and ok is tested last so
    // that the earlier message is kept.
    if (format_ != kOutputTiff && close(fd) != 0 && ok) {
      *error = Errno(staging);
      ok = false;
    }
    if (!ok) {
      unlink(staging.c_str());
      return false;
    }
    *bytes = FileSize(staging);
    if (to_->ToStdout()) {
      ok = to_->CopyToStdout(staging, error);
      unlink(staging.c_str());
      *writtenPath = "-";
    } else {
      ok = to_->Place(staging, ext, writtenPath, error);
    }
    // On failure the page file stays in the work folder.
    if (ok) unlink(page.path.c_str());
    return ok;
  }

  bool Finish(std::string*) override { return true; }
  std::string Where() const override { return to_->Where(); }

 private:
  // Words for the messages of WritePng and WritePnm only; TIFF names its file itself.
  std::string Where(int fd) const {
    return fd == to_->StdoutFd()
               ? "to standard output"
               : std::string("the ") + (format_ == kOutputPng ? "PNG" : "PNM") + " file";
  }

  // TIFF takes fd over; PNG and PNM leave it open.
  bool Write(int fd, PageReader* reader, double xDpi, double yDpi, uint64_t* bytes,
             std::string* error) {
    switch (format_) {
      case kOutputPng:
        return WritePng(fd, Where(fd), reader, xDpi, yDpi, bytes, error);
      case kOutputPnm:
        return WritePnm(fd, Where(fd), reader, bytes, error);
      // OpenImageOutput sends only TIFF here. This branch does not set *bytes; AddPage takes the
      // size of the staged file afterwards. If the page fails, the TiffFile destructor closes the
      // descriptor.
      default: {
        TiffFile tiff;
        if (!tiff.Open(fd, "the TIFF page", error)) return false;
        return tiff.AddPage(reader, xDpi, yDpi, error) && tiff.Close();
      }
    }
  }

  int32_t format_;
  std::unique_ptr<Destination> to_;
};

// ------------------------------------------------------------ one document

// pdf, and tiff with multi: one file of all the pages, written page by
// page under a hidden name (or straight to standard output for pdf), named
// when the run ends, also after a failure: it then holds the pages so far.
class DocumentOutput : public PageOutput {
 public:
  DocumentOutput(int32_t format, std::unique_ptr<Destination> to)
      : format_(format), to_(std::move(to)) {}
  // Covers the ways out on which Finish was not called. After an earlier Finish this returns at
  // once, and an error can no longer be reported here.
  ~DocumentOutput() override {
    std::string ignored;
    Finish(&ignored);
  }

  bool AddPage(const DeliveredPage& page, std::string* writtenPath, uint64_t* bytes,
               std::string* error) override {
    if (broken_) {
      *error = "the output file could not be written before";
      return false;
    }
    std::unique_ptr<PageReader> reader = OpenPage(page, error);
    if (!reader || !Begin(error)) return false;
    double xDpi = 0, yDpi = 0;
    Resolution(page, reader->Layout(), &xDpi, &yDpi);
    const PageLayout& l = reader->Layout();
    bool ok = true;
    uint64_t before = 0;
    // The byte count is the growth of the document: an offset of 1000 before and 51000 after gives
    // 50000.
    if (pdf_) {
      before = pdf_->Offset();
      pdf_->SetTextLayer(page.text ? *page.text : std::vector<PdfWord>());
      // The JPEG file is handed over by path, so its rows are not decoded; the reader serves only
      // for the size and channels.
      if (std::strcmp(page.ext, "jpg") == 0) {
        // The scanner's JPEG data as it is.
        ok = pdf_->AddJpegPage(page.path, l.width, l.height, l.channels, xDpi, yDpi);
      } else {
        ok = pdf_->BeginImagePage(l.width, l.height, l.channels, l.bits, xDpi, yDpi);
        std::vector<uint8_t> row(l.RowBytes());
        for (uint32_t y = 0; ok && y < l.height; ++y) {
          // Unlike a failed write, an unreadable page need not end the document: if AbandonPage
          // succeeds, broken_ stays false and the next page can be added.
          if (!reader->ReadRow(row.data(), error)) {
            // The pages so far stay a whole document.
            if (!pdf_->AbandonPage()) broken_ = true;
            return false;
          }
          ok = pdf_->AddRow(row.data());
        }
        ok = ok && pdf_->EndImagePage();
      }
      if (!ok) *error = pdf_->Error();
      *bytes = pdf_->Offset() - before;
    } else {
      before = FileSize(staging_);
      ok = tiff_->AddPage(reader.get(), xDpi, yDpi, error);
      // The comparison keeps the unsigned difference from wrapping when the size is not larger,
      // for instance when it could not be read.
      const uint64_t after = FileSize(staging_);
      *bytes = after > before ? after - before : 0;
    }
    if (!ok) {
      // A page half written: the document cannot take more.
      broken_ = true;
      return false;
    }
    ++pages_;
    unlink(page.path.c_str());
    *writtenPath = name_;
    return true;
  }

  bool Finish(std::string* error) override {
    if (finished_) return true;
    // Set before the work starts, so a second call, such as the destructor's, cannot end or name
    // the file twice.
    finished_ = true;
    if (!begun_) return true;
    bool ok = true;
    if (pdf_) {
      ok = pdf_->End();
      // The message is fetched before pdf_ is destroyed in the next step.
      if (!ok) *error = pdf_->Error();
      pdf_.reset();
      // Standard output belongs to the destination and is not closed here. A failing close may be
      // the first sign of a write error, so it counts as a failure of the document.
      if (fd_ >= 0 && !to_->ToStdout() && close(fd_) != 0 && ok) {
        *error = Errno(staging_);
        ok = false;
      }
      fd_ = -1;
    } else {
      tiff_->Close();
      tiff_.reset();
    }
    if (to_->ToStdout()) {
      // A streamed PDF has already gone out. Otherwise the copy stands left of ok, so it is made
      // even after an earlier failure, which the result still reports.
      if (!pdfStream_) ok = to_->CopyToStdout(staging_, error) && ok;
      if (!staging_.empty()) unlink(staging_.c_str());
      return ok;
    }
    // No page was added, so the hidden file is removed instead of getting a name.
    if (pages_ == 0) {
      unlink(staging_.c_str());
      return ok;
    }
    std::string path;
    if (!to_->Place(staging_, OutputExtension(format_, ""), &path, error)) return false;
    return ok;
  }

  // The document's name, its folder made absolute (the file gets the name
  // only when the run ends).
  std::string Where() const override {
    if (name_.empty() || name_ == "-") return to_->Where();
    // For "scans/page-007.pdf" the folder is "scans/"; if that resolves to "/data/scans", the
    // result is "/data/scans/page-007.pdf". A name without a slash is resolved against the current
    // folder, and a folder that does not resolve leaves the name as it is.
    const size_t slash = name_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name_.substr(0, slash + 1);
    char buffer[PATH_MAX];
    if (realpath(folder.c_str(), buffer) == nullptr) return name_;
    return std::string(buffer) + "/" + name_.substr(slash == std::string::npos ? 0 : slash + 1);
  }

 private:
  bool Begin(std::string* error) {
    if (begun_) return true;
    begun_ = true;
    // The name is wanted from the first page on, for *writtenPath and Where, long before Place
    // settles it in Finish.
    name_ = to_->NextName(OutputExtension(format_, ""));
    if (format_ == kOutputPdf && to_->ToStdout()) {
      // PDF only appends: it goes to standard output as it is written.
      pdfStream_ = true;
      fd_ = to_->StdoutFd();
    } else {
      fd_ = to_->CreateStaging(&staging_, error);
      if (fd_ < 0) return false;
    }
    if (format_ == kOutputPdf) {
      sink_.reset(new dvdcaller::FdSink(fd_));
      pdf_.reset(new PdfWriter(sink_.get()));
      return true;
    }
    tiff_.reset(new TiffFile);
    tiff_->SetMulti();
    // fd_ is cleared before Open because Open owns the descriptor even when it fails.
    const int fd = fd_;
    fd_ = -1;  // libtiff's from now on
    return tiff_->Open(fd, staging_, error);
  }

  int32_t format_;
  std::unique_ptr<Destination> to_;
  // Declared before pdf_, which holds a bare pointer to it, so that it is destroyed after pdf_.
  std::unique_ptr<dvdcaller::FdSink> sink_;
  std::unique_ptr<PdfWriter> pdf_;
  std::unique_ptr<TiffFile> tiff_;
  int fd_ = -1;
  std::string staging_;
  std::string name_;
  // The PDF goes straight to standard output, and staging_ stays empty.
  bool pdfStream_ = false;
  bool begun_ = false;
  bool finished_ = false;
  // Set when the document can take no more pages; later calls of AddPage then fail at once.
  bool broken_ = false;
  int pages_ = 0;
};

// ------------------------------------------------------------ PNG

}  // namespace

bool WritePng(int fd, const std::string& where, PageReader* page, double xDpi, double yDpi,
              uint64_t* bytes, std::string* error) {
  dvdcaller::FdSink sink(fd);
  return dvdcaller::WritePng(&sink, where, page, xDpi, yDpi, bytes, error);
}

// Writes a text header, then the rows without padding or compression of its own. *bytes is
// computed beforehand, so after a failure it is the planned size. A colour page of 100 by 50 with
// rows of 300 bytes has a header of 14 bytes and gives 14 + 300 * 50 = 15014.
bool WritePnm(int fd, const std::string& where, PageReader* page, uint64_t* bytes,
              std::string* error) {
  const PageLayout& l = page->Layout();
  const bool mono = l.bits == 1;
  // The line "255", the largest sample value, is left out for P4, whose format has none.
  const std::string header = std::string(mono              ? "P4"
                                         : l.channels == 3 ? "P6"
                                                           : "P5") +
                             "\n" + std::to_string(l.width) + " " + std::to_string(l.height) +
                             "\n" + (mono ? "" : "255\n");
  *bytes = header.size() + l.RowBytes() * l.height;
  if (!WriteAll(fd, header.data(), header.size())) {
    *error = Errno("cannot write " + where);
    return false;
  }
  std::vector<uint8_t> row(l.RowBytes());
  for (uint32_t y = 0; y < l.height; ++y) {
    if (!page->ReadRow(row.data(), error)) return false;
    // P4 codes black as a set bit.
    if (mono)
      for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
    if (!WriteAll(fd, row.data(), row.size())) {
      *error = Errno("cannot write " + where);
      return false;
    }
  }
  return true;
}

// multi matters only for TIFF, since a PDF is one document in any case. Formats that keep the page
// file as it is are refused with null and *error.
std::unique_ptr<PageOutput> OpenImageOutput(const OutputSpec& spec, std::unique_ptr<Destination> to,
                                            std::string* error) {
  switch (spec.format) {
    case kOutputPdf:
      return std::unique_ptr<PageOutput>(new DocumentOutput(spec.format, std::move(to)));
    case kOutputTiff:
      if (spec.multi)
        return std::unique_ptr<PageOutput>(new DocumentOutput(spec.format, std::move(to)));
      return std::unique_ptr<PageOutput>(new PerPageOutput(spec.format, std::move(to)));
    case kOutputPng:
    case kOutputPnm:
      return std::unique_ptr<PageOutput>(new PerPageOutput(spec.format, std::move(to)));
    default:
      *error = "an output format the tool does not know";
      return nullptr;
  }
}

}  // namespace dvdscan
