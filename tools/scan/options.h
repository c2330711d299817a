// Command line of dovaduvi-scan: the value tables of the scan settings and
// the option parser that turns a command line into a ScanSettings record and
// the tool's own choices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "tools/scan/output/output.h"

namespace dvdscan {

// One accepted value of a setting: the name a user types (matched without
// regard to case, blanks, '-', '_' and '#'), the code the scan request
// carries, and a few words for --help.
struct Choice {
  const char* name;
  int32_t code;
  const char* help;
};

struct Table {
  const char* what;  // "paper size", "colour mode", ...
  const Choice* rows;
  size_t count;  // rows without help only add another spelling of a code
  // True for the settings the scanner is asked for, false for the tool's
  // own choices (the file format of the page files, what to do after a
  // jam): an error message says which.
  bool scanner;
};

// The tables, in the order --help lists them.
const Table& PaperTable();
const Table& ColourTable();
const Table& ResolutionTable();
const Table& ImageTypeTable();
const Table& SourceTable();
const Table& ScanModeTable();
const Table& DuplexEdgeTable();
const Table& FormatTable();
const Table& TransferTable();
const Table& CompressionTable();
const Table& OnJamTable();

// Looks a user's text up in a table. Returns true and the code.
bool Lookup(const Table& table, const std::string& text, int32_t* code);
// The first name of a code, or "?".
const char* NameOf(const Table& table, int32_t code);

// What the scanner sends (--transfer). kFormatBitmap stands for "the
// library's bitmap page files": the scan request then names RGB and no
// compression. The output formats (--format) are OutputFormat
// (tools/scan/output/output.h).
constexpr int32_t kFormatTiff = 0;
constexpr int32_t kFormatJpeg = 1;
constexpr int32_t kFormatRgb = 2;
constexpr int32_t kFormatBitmap = 100;

constexpr int32_t kCompressionNone = 0;
// The rate code 3 goes out as the same word as no compression: the scanner
// cannot tell the two apart, so the tool never sends it.
constexpr int32_t kCompressionMedium = 3;
// The rate of the scanner's JPEG, TIFF and RGB data when --compression is
// not given.
constexpr int32_t kCompressionRawDefault = 4;

constexpr int32_t kModeMono = 1;
constexpr int32_t kModeGray = 2;
constexpr int32_t kModeColor = 3;

constexpr int32_t kSourceAuto = 1;
constexpr int32_t kSourceFeeder = 2;
constexpr int32_t kSourceFlatbed = 3;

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
struct SimulatorChoice {
  bool enabled = false;
  int pages = 3;            // sheets in the feeder (ADF); the flatbed always gives one
  int jamAt = 0;            // 0: never; n: a paper jam at page n
  int coverOpenAt = 0;      // 0: never; n: the top cover opens at page n
  int panelCancelAt = 0;    // 0: never; n: cancel pressed on the panel at page n
  int clearAfterMs = 3000;  // a jam or an open cover is cleared after this long
  int width = 0;            // 0: the page size follows the paper and the resolution
  int height = 0;
  int scanSeconds = 0;    // each page takes about this long to come (polls answered "not yet")
  bool refuse = false;    // the scanner refuses every scan request
  bool noDevice = false;  // no scanner attached
  bool noAnswer = false;  // the scanner never answers a connection request
};

// The device name of the built-in simulator (-d sim, or --simulate).
constexpr const char* kSimulatorDevice = "sim";

// The scan area from -l, -t, -x and -y: whole millimetres from the paper's
// top left corner; -1 where the option was not given.
struct Geometry {
  int left = -1;
  int top = -1;
  int width = -1;
  int height = -1;
  bool Given() const { return left >= 0 || top >= 0 || width >= 0 || height >= 0; }
};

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
  Geometry geometry;
  bool progress = false;  // -p: the page's percentage on stderr
  BatchChoice batch;
};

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

// The size of a paper code in tenths of a millimetre. The automatic size is
// the scanner's scan area and the custom size its custom size (both from
// the machine information: false without one, or when it reports none).
bool PaperTenths(int32_t code, const MachineInfo* machine, int* width10, int* height10);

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
