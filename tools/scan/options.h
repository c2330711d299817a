// Command line of dovaduvi-scan: the value tables of the scan settings and
// the option parser that turns a command line into a ScanSettings record and
// the tool's own choices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caller/settings.h"
#include "caller/simulated.h"
#include "dovaduvi/dovaduvi.h"
#include "tools/scan/output/output.h"

namespace dvdscan {

// The value tables of the scanner's settings are the caller layer's
// (caller/settings.h); the tool adds those of its own choices.
using dvdcaller::Choice;
using dvdcaller::ColourTable;
using dvdcaller::CompressionTable;
using dvdcaller::DuplexEdgeTable;
using dvdcaller::ImageTypeTable;
using dvdcaller::Lookup;
using dvdcaller::NameOf;
using dvdcaller::PaperTable;
using dvdcaller::PaperTenths;
using dvdcaller::ResolutionTable;
using dvdcaller::ScanModeTable;
using dvdcaller::SourceTable;
using dvdcaller::Table;

// The output format (--format), what the scanner sends (--transfer) and
// the answer after a jam (--on-jam), in the order --help lists them after
// the scanner's.
const Table& FormatTable();
const Table& TransferTable();
const Table& OnJamTable();

// What the scanner sends (--transfer). kFormatBitmap stands for "the
// library's bitmap page files": the scan request then names RGB and no
// compression. The output formats (--format) are OutputFormat
// (tools/scan/output/output.h).
constexpr int32_t kFormatTiff = 0;
constexpr int32_t kFormatJpeg = 1;
constexpr int32_t kFormatRgb = 2;
constexpr int32_t kFormatBitmap = 100;

using dvdcaller::kCompressionMedium;
using dvdcaller::kCompressionNone;
// The rate of the scanner's JPEG, TIFF and RGB data when --compression is
// not given.
constexpr int32_t kCompressionRawDefault = 4;

using dvdcaller::kModeColor;
using dvdcaller::kModeGray;
using dvdcaller::kModeMono;
using dvdcaller::kSourceAuto;
using dvdcaller::kSourceFeeder;
using dvdcaller::kSourceFlatbed;

enum class Action {
  kScan,
  kPreview,
  kList,         // --list: the still-image devices with their paths
  kListDevices,  // -L: the devices by the names -d takes
  kInfo,
  kAllOptions,  // -A: every setting with the values the scanner takes
  kHelp,
  kVersion
};
enum class OnJam { kAsk, kResume, kCancel };

// What the simulator does, for --simulate.
using SimulatorChoice = dvdcaller::SimulatorChoice;

// The device name of the built-in simulator (-d sim, or --simulate).
constexpr const char* kSimulatorDevice = "sim";

// The scan area from -l, -t, -x and -y: whole millimetres from the paper's
// top left corner; -1 where the option was not given.
using Geometry = dvdcaller::Millimetres;

// --batch and the options that go with it, and --batch-count and
// --batch-prompt, which also work without it.
struct BatchChoice {
  bool enabled = false;  // --batch: one file per page, named by the pattern
  std::string pattern;   // "" the format's default
  int start = 1;         // the number of the first page
  int increment = 1;     // added for each next page
  int count = 0;         // 0: every page the scanner has; n: stop after n pages
  bool prompt = false;   // wait for Enter before each job (one sheet each)
};

struct Options {
  Action action = Action::kScan;
  std::string device;  // -d: "" the first scanner found (the simulator with --simulate)
  ScanSettings settings{};
  int32_t format = kOutputBitmap;    // the output format: OutputFormat
  int32_t transfer = kFormatBitmap;  // what the scanner sends: kFormat*
  bool multi = false;                // --multi: all pages in one TIFF
  std::string output = "scans";      // the output folder, or "-" for standard output
  std::string outputFile;            // -o: one file (or "-"); "" none
  bool overwrite = false;            // --overwrite: -o may replace a file
  OnJam onJam = OnJam::kAsk;
  bool quiet = false;
  std::string userId;
  std::string code;
  std::string passwordFile;  // "" none, "-" standard input
  SimulatorChoice sim;
  std::string capture;  // --capture: the pcapng file of the device link; "" none
  std::string replay;   // --replay: the capture the scanner's answers come from; "" none
  Geometry geometry;
  bool progress = false;  // -p: the page's percentage on stderr
  BatchChoice batch;
  // What is done to each page before it is kept (caller/processing.h).
  double skipBlank = -1;    // --skip-blank[=PERCENT]: less ink drops the page; < 0: off
  std::string keepBlankIn;  // --keep-blank-in DIR: the dropped pages go there
  bool deskew = false;      // --deskew
  std::string ocr;          // --ocr LANG: "" off
  bool Processing() const { return skipBlank >= 0 || deskew || !ocr.empty(); }
};

// Whether the tool was built with the page processing (Leptonica and
// Tesseract).
bool ProcessingBuiltIn();

// The defaults: colour, 200 dpi, A4 (output A4), automatic source, simplex,
// text and photo, density 0, bitmap page files.
Options DefaultOptions();

// Parses argv[1..argc-1] into *options (which starts from DefaultOptions()).
// Returns true, or false with a one-line message in *error.
bool ParseCommandLine(int argc, const char* const* argv, Options* options, std::string* error);

// Holds the settings against what the scanner reported when it connected
// (its resolutions for JPEG and RGB data, whether it scans both sides, its
// scan area). Returns true, or false with a one-line message in *error.
bool CheckAgainstMachine(const Options& options, const MachineInfo& machine, std::string* error);

// Turns -l, -t, -x and -y into the scan area of the settings, held against
// the paper (and, with the machine information, the paper sizes that only
// the scanner knows). Returns true (also when there is nothing to turn, or
// the paper's size is not known yet), or false with a one-line message.
bool SettleGeometry(Options* options, const MachineInfo* machine, std::string* error);

// The text of -A: every setting, with the values the scanner takes by its
// machine information and, in brackets, the value this command line gives.
std::string AllOptionsText(const Options& options, const MachineInfo& machine,
                           const std::string& device);

// The resolution the job scans at: a preview's is always 200 dpi.
int32_t EffectiveResolution(const Options& options);

// The --help text.
std::string HelpText(const char* program);
// The manual page (roff, section 1), from the same option table as --help.
std::string ManPage(const char* version);

// The size of a page file that these settings give, computed as the
// scanner sizes its pages (the area or the paper, made to the output paper,
// at the resolution); -1 when the size is not known before the page is
// there (data the scanner compresses, or a size only the scanner knows).
int64_t ExpectedPageBytes(const Options& options, const MachineInfo& machine);

// The file name extension of a page that these settings give ("bmp",
// "jpg", "tif", "rgb" or "raw").
const char* PageExtension(const Options& options);

}  // namespace dvdscan
