// The output of dovaduvi-scan: what becomes of each complete page file that
// the library has written into the work folder. One writer per output
// format sits behind PageOutput; OpenPageOutput chooses it and where its
// files go (numbered files in a folder, one named file, a batch pattern, or
// standard output).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dvdcaller {
struct PdfWord;  // caller/formats.h
}

namespace dvdscan {

using dvdcaller::PdfWord;

// Output formats (--format).
enum OutputFormat : int32_t {
  kOutputPdf = 0,  // one PDF of all the pages of the run
  kOutputPng,      // one PNG per page
  kOutputTiff,     // one TIFF per page, or all pages in one with multi
  kOutputJpeg,     // the scanner's JPEG data as it is
  kOutputBitmap,   // the library's bitmap page files as they are
  kOutputPnm,      // one PNM (P6 colour, P5 grey, P4 mono) per page
  kOutputRaw,      // the scanner's data as it is, named by its kind
};

// The file name extension of an output format's files; for the formats
// that keep the page file as it is (jpeg, bmp, raw), the page's own.
const char* OutputExtension(int32_t format, const char* pageExt);

// Where the pages go.
struct OutputSpec {
  int32_t format = kOutputBitmap;
  bool multi = false;  // tiff: all pages in one file
  // "-": standard output (one page, or the one document of pdf and multi
  // tiff); a file name; a pattern with one %d (a batch: one file per page
  // numbered start, start + increment, ...); empty: numbered files
  // "<prefix>-NNN.<ext>" in folder, after the highest number already there.
  std::string path;
  // Made when the first page comes (inside a folder that exists), as is the
  // folder of a file name.
  std::string folder = "scans";
  bool overwrite = false;  // a named file may replace one of that name
  std::string prefix = "page";
  int start = 1;
  int increment = 1;
};

// One complete page file of the library.
struct DeliveredPage {
  std::string path;        // in the work folder; AddPage consumes it (moved or removed)
  const char* ext = "";    // what it holds: "bmp", "jpg", "tif" or "rgb"
  int32_t colourMode = 0;  // kModeColor, kModeGray or kModeMono of the scan request
  int32_t dpi = 0;         // the resolution the page was scanned at
  // The page's words read by OCR: pdf puts them over the image as
  // invisible text; the other formats keep the image alone.
  const std::vector<PdfWord>* text = nullptr;
};

class PageOutput {
 public:
  virtual ~PageOutput() = default;
  // Writes one page. *writtenPath is the file that holds it ("-" for
  // standard output), *bytes what the page added to it.
  virtual bool AddPage(const DeliveredPage& page, std::string* writtenPath, uint64_t* bytes,
                       std::string* error) = 0;
  // Ends the output after the last page, and on every way out after a
  // failure too: a document gets the pages so far and stays valid. Without
  // a page nothing is left behind.
  virtual bool Finish(std::string* error) = 0;
  // The folder or file the pages went to, for the closing line.
  virtual std::string Where() const = 0;
};

// Checks the target (a folder that can be written, or made inside one that
// exists; a named file that does not exist yet, unless it may be replaced)
// and opens the output. "-" takes standard output over for the
// image: from then on the tool's own messages on stdout go to stderr.
std::unique_ptr<PageOutput> OpenPageOutput(const OutputSpec& spec, std::string* error);

}  // namespace dvdscan
