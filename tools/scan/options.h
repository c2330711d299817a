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

enum class Action { kScan, kPreview, kList, kInfo, kHelp, kVersion };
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

struct Options {
  Action action = Action::kScan;
  ScanSettings settings{};
  int32_t format = kOutputBitmap;    // the output format: OutputFormat
  int32_t transfer = kFormatBitmap;  // what the scanner sends: kFormat*
  bool multi = false;                // --multi: all pages in one TIFF
  std::string output = "scans";      // the output folder, or "-" for standard output
  OnJam onJam = OnJam::kAsk;
  bool quiet = false;
  std::string userId;
  std::string code;
  std::string passwordFile;  // "" none, "-" standard input
  SimulatorChoice sim;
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

// The resolution the job scans at: a preview's is always 200 dpi.
int32_t EffectiveResolution(const Options& options);

// The --help text.
std::string HelpText(const char* program);
// The manual page (roff, section 1), from the same option table as --help.
std::string ManPage(const char* version);

// The file name extension of a page that these settings give ("bmp",
// "jpg", "tif", "rgb" or "raw").
const char* PageExtension(const Options& options);

}  // namespace dvdscan
