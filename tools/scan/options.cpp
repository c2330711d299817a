// The command line of dovaduvi-scan. One file of about 1170 lines, as
// --help, the manual page and -A are made from the one option table here,
// next to the parser that reads it; the scanner's value tables are the
// caller layer's (caller/settings.h).
#include "tools/scan/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "caller/processing.h"
#include "dovaduvi/simulator.h"

namespace dvdscan {

namespace {

// The tail of an error message, put straight after the option and its value, which is why it opens
// with the colon. --sim-blank, --sim-noise and the sides part of --sim-rotate share it, so it
// names neither option.
const char* const kSidesExpected =
    ": expected all, fronts, backs, none or side numbers and ranges (1,3-5)";

// ------------------------------------------------------------ value tables
// The tables of the tool's own choices; those of the scanner's settings are
// the caller layer's (caller/settings.h). Extra spellings of the same code
// follow the first.

using dvdcaller::kPaperAuto;
using dvdcaller::kPaperCustom;
using dvdcaller::Normalise;

// The output formats.
const Choice kFormat[] = {
    {"pdf", kOutputPdf, "one PDF of all the pages of the run"},
    {"png", kOutputPng, "PNG files, one per page"},
    {"tiff", kOutputTiff, "TIFF files, one per page (all pages in one with --multi)"},
    {"tif", kOutputTiff, nullptr},
    {"pnm", kOutputPnm, "PNM files, one per page: P6 colour, P5 grey, P4 black and white"},
    {"bmp", kOutputBitmap, "the library's bitmap files (colour and grey, no compression)"},
    {"bitmap", kOutputBitmap, nullptr},
    {"jpeg", kOutputJpeg, "the scanner's JPEG data as it is"},
    {"jpg", kOutputJpeg, nullptr},
    {"raw", kOutputRaw,
     "the scanner's data as it is: .rgb (plain pixels, the default), .tif or .jpg by --transfer"},
    {"rgb", kOutputRaw, nullptr},
};

// What the scanner sends.
const Choice kTransfer[] = {
    {"bitmap", kFormatBitmap,
     "uncompressed colour or grey, which the library writes as bitmap files"},
    {"bmp", kFormatBitmap, nullptr},
    {"jpeg", kFormatJpeg, "JPEG data (at the rate of --compression)"},
    {"jpg", kFormatJpeg, nullptr},
    {"tiff", kFormatTiff, "TIFF data"},
    {"tif", kFormatTiff, nullptr},
    {"rgb", kFormatRgb, "plain pixels without a header (for --format raw)"},
};

// The codes are the OnJam values cast to the table's integer type, and Apply casts the code it
// finds back to OnJam. A new answer therefore needs an OnJam value as well as a row here.
const Choice kOnJam[] = {
    {"ask", static_cast<int32_t>(OnJam::kAsk), "ask on the terminal (cancel when not on one)"},
    {"resume", static_cast<int32_t>(OnJam::kResume), "go on once the jam is cleared"},
    {"cancel", static_cast<int32_t>(OnJam::kCancel), "end the job"},
};

using dvdcaller::AliasesOf;
using dvdcaller::ListNames;
using dvdcaller::MakeTable;

// Reads a whole decimal number within min..max, both ends included. The value is written only on
// success, so a caller's default survives a refusal. strtol skips blanks in front and takes a
// sign: " 5" and "+5" pass, while "5 ", "5x" and an empty text are refused.
bool ParseInt(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  // strtol sets errno when the number overflows but leaves it alone on success, so a value left by
  // an earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // Three refusals in one: a number too large for long, no digits at all (end still at the start),
  // and text left over after the digits.
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

// ------------------------------------------------------------ option table

enum class Arg { kNone, kRequired, kOptional };

// One row describes an option to the parser, to --help and to the manual page. The long name is
// also the key on which Apply picks its branch: a row without a branch there would be accepted and
// do nothing, since Apply ends by returning true. metavar must be set for an option that takes a
// value, as OptionLeft and ManPage print it without a null check.
struct Spec {
  const char* name;  // long name without "--"
  char shortName;    // 0: none
  Arg arg;
  const char* metavar;
  const char* help;
};

// The order here is the order printed by --help and the manual page. A short letter must be used
// by one row at most, as FindShort stops at the first match. The defaults and ranges in the help
// texts are plain words: they have to be kept in step by hand with DefaultOptions, Apply and
// Settle.
const Spec kSpecs[] = {
    {"mode", 'm', Arg::kRequired, "MODE", "colour mode: color, gray or mono (default color)"},
    {"resolution", 'r', Arg::kRequired, "DPI",
     "90, 200, 300, 400 or 600 (default 200), up to what the scanner reports (--info); the "
     "unit may follow, as -A shows it: 300dpi"},
    {"paper", 0, Arg::kRequired, "SIZE", "paper size of the original (default A4)"},
    {"output-paper", 0, Arg::kRequired, "SIZE", "paper size of the result (default: --paper)"},
    {"source", 's', Arg::kRequired, "SRC",
     "auto, adf or flatbed (default auto; flatbed for a preview)"},
    {"duplex", 0, Arg::kOptional, "EDGE",
     "scan both sides (feeder only); EDGE long (default) or short binding edge"},
    {"simplex", 0, Arg::kNone, nullptr, "scan one side (the default)"},
    {"density", 0, Arg::kRequired, "N", "density -3 (light) .. 3 (dark), default 0"},
    {"auto-density", 0, Arg::kNone, nullptr, "let the scanner choose the density"},
    {"image-type", 0, Arg::kRequired, "TYPE",
     "text, photo, text+photo or ocr (default text+photo)"},
    {"format", 'f', Arg::kRequired, "FMT",
     "output format: pdf, png, tiff (default for mono), pnm, bmp (default for colour and "
     "grey), jpeg or raw"},
    {"transfer", 0, Arg::kRequired, "DATA",
     "what the scanner sends: bitmap, jpeg, tiff or rgb (default: what --format needs; jpeg "
     "with --compression, tiff for mono)"},
    {"multi", 0, Arg::kNone, nullptr, "with --format tiff: all pages in one TIFF file"},
    {"compression", 'c', Arg::kRequired, "RATE",
     "none, low2, low1, high1 or high2 (default none; high1 for the scanner's JPEG, TIFF and "
     "RGB data in colour and grey); in colour and grey a rate makes pdf, png and pnm pages "
     "from JPEG data"},
    {"scan-mode", 0, Arg::kRequired, "MODE", "continuous (default) or step"},
    {"area", 'a', Arg::kRequired, "L,T,R,B",
     "scan only this area, in the units of the scanner's scan area (--info, millimetres); "
     "default the whole page"},
    {"left", 'l', Arg::kRequired, "MM",
     "the scan area's left edge, millimetres from the paper's left (default 0)"},
    {"top", 't', Arg::kRequired, "MM",
     "the scan area's top edge, millimetres from the paper's top (default 0)"},
    {"width", 'x', Arg::kRequired, "MM",
     "the scan area's width in millimetres (default: to the paper's right edge); -l, -t, -x "
     "and -y are rounded to whole millimetres and held against the paper, and the unit may "
     "follow, as -A shows it: 10mm"},
    {"height", 'y', Arg::kRequired, "MM",
     "the scan area's height in millimetres (default: to the paper's bottom edge)"},
    {"preview", 0, Arg::kNone, nullptr,
     "one quick page at 200 dpi, from the flatbed unless --source says otherwise"},
    {"output", 0, Arg::kRequired, "DIR",
     "folder for the page files (default ./scans); a missing folder is made when the first "
     "page comes, inside a folder that exists; '-': the "
     "image on standard output (one page, or the one document of pdf and tiff --multi; PNM "
     "unless --format says otherwise) and the tool's messages on stderr"},
    {"on-jam", 0, Arg::kRequired, "WHAT",
     "after a paper jam or an open cover: ask, resume or cancel (default ask)"},
    {"user", 'u', Arg::kRequired, "ID", "user id for the scanner's logon"},
    {"code", 0, Arg::kRequired, "CODE", "code for the scanner's logon"},
    {"password-file", 0, Arg::kRequired, "FILE",
     "read the logon password from FILE ('-': standard input); also $DOVADUVI_PASSWORD"},
    {"output-file", 'o', Arg::kRequired, "FILE",
     "write the page to FILE ('-': standard output, PNM unless --format says otherwise), or "
     "every page where the format holds them all (pdf, tiff --multi); without --format the "
     "name's extension tells the format. A file of one page ends the job after it, as "
     "--batch-count 1. An existing FILE is replaced only with --overwrite"},
    {"overwrite", 0, Arg::kNone, nullptr,
     "let -o replace a file of that name; without it the tool refuses an existing file "
     "before it connects"},
    {"batch", 'b', Arg::kOptional, "PATTERN",
     "one file per page, named by PATTERN, whose %d (or %03d) is the page's number (default "
     "out%d and the format's extension)"},
    {"batch-start", 0, Arg::kRequired, "N",
     "the number of the first page of --batch, 0 to 999999 (default 1; implies --batch)"},
    {"batch-increment", 0, Arg::kRequired, "N",
     "added to the number for each next page, 1 to 1000 (default 1; implies --batch)"},
    {"batch-double", 0, Arg::kNone, nullptr,
     "--batch-increment 2 (fronts on one run, backs on "
     "another)"},
    {"batch-count", 0, Arg::kRequired, "N",
     "stop after N pages, 1 to 10000: the job is ended there and the scanner left ready"},
    {"batch-prompt", 0, Arg::kNone, nullptr,
     "wait for Enter before each sheet and scan it as a job of its own (from the feeder the "
     "job ends after that sheet); Ctrl-D ends the run"},
    {"progress", 'p', Arg::kNone, nullptr,
     "show on stderr how much of the page has been received, in percent"},
    {"skip-blank", 0, Arg::kOptional, "PERCENT",
     "drop the blank pages: those with less ink than PERCENT of the page, 0 to 100, once "
     "specks are removed (default 0.1); each dropped page is named on the terminal"},
    {"keep-blank-in", 0, Arg::kRequired, "DIR",
     "with --skip-blank: keep the dropped pages as PNG files in DIR (made if missing) instead "
     "of removing them"},
    {"deskew", 0, Arg::kNone, nullptr,
     "straighten pages fed at an angle (up to 7 degrees); a page keeps its size and resolution"},
    {"ocr", 0, Arg::kRequired, "LANG",
     "with --format pdf: read each page's text with Tesseract in language LANG (eng, deu, "
     "eng+deu, ...; its data from tesseract-ocr-LANG) and put it over the image as invisible "
     "text, to search and copy"},
    {"quiet", 'q', Arg::kNone, nullptr, "print only errors and the page files"},
    {"device", 'd', Arg::kRequired, "DEV",
     "the device to scan from, by its name in -L: usb:BUS-PORT, or sim for the built-in "
     "simulator (also --device-name); default the first scanner found"},
    {"list-devices", 'L', Arg::kNone, nullptr,
     "list the devices by the names -d takes, with vendor, model and type, and exit"},
    {"list", 0, Arg::kNone, nullptr,
     "list the still-image devices with their paths and exit (exit status 3 when no scanner "
     "is found)"},
    {"info", 'i', Arg::kNone, nullptr, "connect, show the machine information and exit"},
    {"all-options", 'A', Arg::kNone, nullptr,
     "connect, list every setting with the values the scanner takes, and exit"},
    {"simulate", 0, Arg::kNone, nullptr, "use the built-in scanner simulator instead of USB"},
    {"capture", 0, Arg::kRequired, "FILE",
     "record every transfer with the scanner in FILE, a pcapng capture that Wireshark reads "
     "(the logon password masked)"},
    {"replay", 0, Arg::kRequired, "FILE",
     "answer from the capture FILE instead of a scanner, and stop at the first request that "
     "differs from it"},
    {"sim-pages", 0, Arg::kRequired, "N",
     "simulator: sheets in the feeder, 1 to 10000 (default 3)"},
    {"sim-jam-at", 0, Arg::kRequired, "N", "simulator: paper jam at page N"},
    {"sim-cover-open-at", 0, Arg::kRequired, "N", "simulator: top cover opened at page N"},
    {"sim-panel-cancel-at", 0, Arg::kRequired, "N",
     "simulator: cancel pressed on the panel at page N"},
    {"sim-clear-after", 0, Arg::kRequired, "MS",
     "simulator: a jam or open cover clears after MS ms, 0 to 600000 (default 3000)"},
    {"sim-size", 0, Arg::kRequired, "WxH",
     "simulator: page size in pixels, W 1 to 20000, H 1 to 30000 (default from the paper)"},
    {"sim-scan-time", 0, Arg::kRequired, "S",
     "simulator: each page takes about S seconds, 0 to 600 (default 0)"},
    {"sim-pattern", 0, Arg::kRequired, "NAME",
     "simulator: what the pages show: sheets (a ruler, an arrow to the top, the sheet and "
     "side, printed words; the default) or classic (an abstract pattern)"},
    {"sim-blank", 0, Arg::kRequired, "SIDES",
     "simulator: these sides are blank: all, fronts, backs or side numbers (1,3-5; with "
     "--duplex side 2 is the back of sheet 1)"},
    {"sim-noise", 0, Arg::kRequired, "SIDES", "simulator: light noise on these sides"},
    {"sim-rotate", 0, Arg::kRequired, "DEG[:SIDES]",
     "simulator: sides drawn turned counterclockwise by DEG degrees, -45 to 45 (every side, "
     "or SIDES)"},
    {"sim-refuse", 0, Arg::kNone, nullptr, "simulator: refuse every scan request"},
    {"sim-no-device", 0, Arg::kNone, nullptr, "simulator: behave as if no scanner were attached"},
    {"sim-no-answer", 0, Arg::kNone, nullptr,
     "simulator: never answer a connection request (times out after 25 s)"},
    {"sim-empty-feeder", 0, Arg::kNone, nullptr,
     "simulator: the feeder holds no sheet (the flatbed still scans)"},
    {"help", 'h', Arg::kNone, nullptr, "show this help"},
    {"version", 'V', Arg::kNone, nullptr, "show the version"},
};

// Matches the whole name exactly, so abbreviations such as --res are unknown options. The other
// spelling of --device is turned into the same row, and Apply then sees the name "device" for
// both.
const Spec* FindLong(const std::string& name) {
  // scanimage's spelling of --device.
  if (name == "device-name") return FindLong("device");
  for (const Spec& s : kSpecs)
    if (name == s.name) return &s;
  // Null tells ParseCommandLine that the option is unknown; it looks at the name once more there
  // to give --password a message of its own.
  return nullptr;
}

// Rows without a short letter hold 0 there. They cannot match, because the letter comes from
// inside an argv word, which ends at its first zero byte.
const Spec* FindShort(char c) {
  for (const Spec& s : kSpecs)
    if (s.shortName == c) return &s;
  return nullptr;
}

// Which settings the command line named, to check how they go together.
struct Given {
  // Set by --format, and also by ParseCommandLine once -o's name has told the format, so that
  // Settle does not put its default over it.
  bool format = false;
  // Keeps Settle from deriving the transfer from the format, and decides whether a refusal of
  // bitmap data speaks of --transfer or of --format.
  bool transfer = false;
  // Needed because the default rate is also "none": the settings alone cannot tell a typed
  // --compression none, which is refused with JPEG, TIFF or RGB data in colour and grey, from no
  // option at all.
  bool compression = false;
  // While false, the result's paper follows --paper.
  bool outputPaper = false;
  // While false, a preview is moved to the flatbed; it also chooses the wording when --duplex
  // meets the flatbed.
  bool source = false;
  // Kept apart from action so that --help can stand beside --info, --list and the like without a
  // conflict; Settle lets it override them.
  bool help = false;
  // Like help, but gives way to it when both are named.
  bool version = false;
  // The spelling that goes into the conflict message. It points at the string literals TakeAction
  // is called with, so nothing has to own or free it.
  const char* action = nullptr;  // "--list", "--info", "--preview", ...
  // Stays false for --area 0,0,0,0, which means the whole page and so may stand next to -l, -t, -x
  // and -y.
  bool area = false;             // --area
  // The output folder has a default, so its value cannot show whether the user named one; the
  // conflict with -o and --batch rests on this flag.
  bool output = false;           // --output
};

// Stores the message and returns false, so that a check can refuse in one statement: return
// Bad(error, ...). error must not be null.
bool Bad(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// Looks the value up in a table and, when it is not there, builds a message that lists the names
// the table has. Most options with a fixed set of values go through here, so they word their
// refusals alike.
bool TableValue(const Table& table, const std::string& option, const std::string& value,
                int32_t* code, std::string* error) {
  if (Lookup(table, value, code)) return true;
  // An empty value, as from --mode= with nothing after it, is shown as '' so that the message does
  // not have a hole in it.
  const std::string head = "--" + option + " " + (value.empty() ? "''" : value) + ": ";
  // The table is recognised by its address, which works because the caller passes the very
  // reference that CompressionTable() returns; a copy of the table would miss this branch.
  // "medium" and "m" get an explanation instead of the plain list of names.
  if (&table == &CompressionTable() && (Normalise(value) == "medium" || Normalise(value) == "m"))
    return Bad(error, head +
                          "the scanner cannot be asked for it (its request has one word, M, for "
                          "medium and for no compression, and it sends uncompressed data); "
                          "choose low1 or high1, or --format bmp for uncompressed pages");
  // The wording depends on whose choice it is: a scanner setting is something the scanner takes,
  // while one of the tool's own choices is something to choose.
  return Bad(error, head + (table.scanner ? "the scanner takes " : "choose ") + ListNames(table));
}

// Records an option that replaces the normal scan with another action. Two different ones are
// refused by name, as in "-L and --info cannot go together".
bool TakeAction(const char* option, Action action, Options* o, Given* given, std::string* error) {
  // The texts are compared, not the pointers, so repeating the same option is accepted.
  if (given->action != nullptr && std::strcmp(given->action, option) != 0)
    return Bad(error, std::string(given->action) + " and " + option +
                          " cannot go together: choose one of them");
  given->action = option;
  o->action = action;
  return true;
}

// The text without its unit: the unit -A prints after the number ("dpi",
// "mm"), in any case, may follow it.
std::string WithoutUnit(const std::string& text, const char* unit) {
  // The unit must be given in lower case, because only the text's side is lowered in the
  // comparison. "300DPI" with "dpi" gives "300"; a blank before the unit stays, so "300 dpi" gives
  // "300 " with the blank at its end.
  const size_t n = std::strlen(unit);
  // A text no longer than the unit has no number in front of it. It comes back unchanged, so "mm"
  // alone reaches the number check and is refused there.
  if (text.size() <= n) return text;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != unit[i]) return text;
  return text.substr(0, text.size() - n);
}

// Millimetres as a user types them ("10", "12.5", "10mm"), rounded to whole
// ones.
bool ParseMillimetres(const std::string& given, int* mm) {
  // The number is read by hand, digit by digit, so signs, exponents and blanks are refused, which
  // strtod would take. mm is written only on success.
  const std::string text = WithoutUnit(given, "mm");
  // Twelve characters at most bound the digits added up below, so that the sum fits a 64-bit long
  // before the real limit is checked.
  if (text.empty() || text.size() > 12) return false;
  // Only the first digit after the point decides the rounding: 12.5 has tenths 5 and becomes 13,
  // while 12.49 has tenths 4 and becomes 12.
  long whole = 0, tenths = 0;
  size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    whole = whole * 10 + (text[i] - '0');
  // At least one digit must stand before the point, so ".5" is refused, as is "-5".
  if (i == 0) return false;
  if (i < text.size()) {
    // After the digits only a point may follow, and it needs a digit behind it: "12." and "12,5"
    // are refused.
    if (text[i] != '.' || i + 1 == text.size()) return false;
    for (size_t j = i + 1; j < text.size(); ++j) {
      // The digits past the first do not change the result but are still checked, so "12.5x" is
      // refused and not read as 12.5.
      if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
      if (j == i + 1) tenths = text[j] - '0';
    }
  }
  // Keeps the result well inside an int. The paper's real limits are a matter for SettleGeometry.
  if (whole > 100000) return false;
  *mm = static_cast<int>(whole + (tenths >= 5 ? 1 : 0));
  return true;
}

// The shared range for page numbers and counts. Zero is refused here, which leaves 0 free to mean
// "not set" in the fields it fills, such as batch.count and the simulator's page numbers.
bool PositiveCount(const std::string& option, const std::string& value, int* out,
                   std::string* error) {
  long v = 0;
  if (!ParseInt(value, 1, 10000, &v))
    return Bad(error, "--" + option + " " + value + ": expected a number from 1 to 10000");
  *out = static_cast<int>(v);
  return true;
}

// Carries out one option. Each branch checks its value by itself and stores it; what depends on
// other options is left to Settle, because options may come in any order. When an option is
// repeated, the later one overwrites the earlier, except for the actions, which TakeAction guards.
// A value may be empty here for an option whose value is optional.
bool Apply(const Spec& spec, const std::string& value, Options* o, Given* given,
           std::string* error) {
  const std::string name = spec.name;
  ScanSettings& s = o->settings;
  int32_t code = 0;
  if (name == "mode") {
    // This pattern repeats below: TableValue has already written the message when it returns
    // false, so the branch just passes the failure on.
    if (!TableValue(ColourTable(), name, value, &code, error)) return false;
    s.nClrMode = code;
  } else if (name == "resolution") {
    // "300dpi" as -A shows it, or the number alone.
    if (!Lookup(ResolutionTable(), WithoutUnit(value, "dpi"), &code) &&
        !TableValue(ResolutionTable(), name, value, &code, error))
      return false;
    // The code of a resolution is the dpi number itself; AllOptionsText prints it and compares it
    // with the scanner's limits.
    s.nRez = code;
  } else if (name == "paper") {
    if (!TableValue(PaperTable(), name, value, &code, error)) return false;
    s.nImgSize = code;
  } else if (name == "output-paper") {
    if (!TableValue(PaperTable(), name, value, &code, error)) return false;
    s.nResizeImg = code;
    // Without this mark Settle would overwrite the size just stored with that of --paper.
    given->outputPaper = true;
  } else if (name == "source") {
    if (!TableValue(SourceTable(), name, value, &code, error)) return false;
    s.nImgPos = code;
    given->source = true;
  } else if (name == "duplex") {
    // Both fields are set before the value is looked at, so a plain --duplex gives the long edge,
    // even after an earlier --duplex=short.
    s.nDuplexMode = 1;
    s.nDuplexEdge = 0;
    if (!value.empty()) {
      if (!TableValue(DuplexEdgeTable(), name, value, &code, error)) return false;
      s.nDuplexEdge = code;
    }
  } else if (name == "simplex") {
    // Undoes an earlier --duplex on the same command line, the edge included.
    s.nDuplexMode = 0;
    s.nDuplexEdge = 0;
  } else if (name == "density") {
    long v = 0;
    if (!ParseInt(value, -3, 3, &v))
      return Bad(error, "--density " + value + ": the scanner takes -3, -2, -1, 0, 1, 2 or 3");
    s.nBright = static_cast<int32_t>(v);
  } else if (name == "auto-density") {
    s.nAutoBright = 1;
  } else if (name == "image-type") {
    if (!TableValue(ImageTypeTable(), name, value, &code, error)) return false;
    s.nImgType = code;
  } else if (name == "format") {
    if (!TableValue(FormatTable(), name, value, &code, error)) return false;
    o->format = code;
    // "rgb" keeps meaning the scanner's plain pixels.
    if (Normalise(value) == "rgb" && !given->transfer) o->transfer = kFormatRgb;
    // Marks the choice as the user's, so that Settle derives the transfer from it and not the
    // format from the mode.
    given->format = true;
  } else if (name == "transfer") {
    if (!TableValue(TransferTable(), name, value, &code, error)) return false;
    o->transfer = code;
    given->transfer = true;
  } else if (name == "multi") {
    o->multi = true;
  } else if (name == "compression") {
    if (!TableValue(CompressionTable(), name, value, &code, error)) return false;
    s.nJpegCompRate = code;
    // The mark makes "none" a choice of its own; see how Settle treats bitmap and other data.
    given->compression = true;
  } else if (name == "scan-mode") {
    if (!TableValue(ScanModeTable(), name, value, &code, error)) return false;
    s.nScanModed = code;
  } else if (name == "area") {
    long v[4] = {0, 0, 0, 0};
    std::stringstream in(value);
    std::string part;
    int n = 0;
    // Splits at the commas. An empty part, as in "1,,3,4", is refused by ParseInt.
    while (std::getline(in, part, ',')) {
      // The count is tested first: with four numbers already read, a fifth part must be refused
      // before v[4] would be written.
      if (n == 4 || !ParseInt(part, 0, INT32_MAX, &v[n]))
        return Bad(error, "--area " + value + ": expected four numbers L,T,R,B, 0 or more");
      ++n;
    }
    // getline gives no empty last part, so "1,2,3,4," also ends with n at 4; the comma at the end
    // has to be looked for separately.
    if (n != 4 || (!value.empty() && value.back() == ','))
      return Bad(error, "--area " + value + ": expected four numbers L,T,R,B, 0 or more");
    // Four zeros stand for the whole page, and so are exempt from the order checks below, which
    // would refuse them as an empty area.
    bool whole = v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0;
    // Equal edges are refused too: 10,10,10,50 would be an area without width.
    if (!whole && v[2] <= v[0])
      return Bad(error, "--area " + value + ": the right edge (" + std::to_string(v[2]) +
                            ") must lie right of the left edge (" + std::to_string(v[0]) + ")");
    if (!whole && v[3] <= v[1])
      return Bad(error, "--area " + value + ": the bottom edge (" + std::to_string(v[3]) +
                            ") must lie below the top edge (" + std::to_string(v[1]) + ")");
    // The casts lose nothing, as ParseInt has held each number to 0..INT32_MAX.
    s.rctScanArea = DvdRect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                            static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3])};
    given->area = !whole;
  } else if (name == "left" || name == "top" || name == "width" || name == "height") {
    // Messages name the short form, the one that the conflict messages and -A use for the
    // geometry.
    const std::string flag = std::string("-") + spec.shortName;
    int mm = 0;
    if (!ParseMillimetres(value, &mm))
      return Bad(error, flag + " " + value +
                            ": expected millimetres, 0 or more (such as 10, 12.5 or 10mm)");
    // An edge may be 0 but a size may not. The test is made after rounding: -x 0.4 becomes 0 and
    // is refused, while -x 0.5 becomes 1 and passes.
    const bool size = name == "width" || name == "height";
    if (size && mm == 0)
      return Bad(error, flag + " " + value + ": the scan area's " + name +
                            " must be at least 1 mm (the value is rounded to whole millimetres)");
    // Only noted here. The paper may be named later on the command line, so the scan area is
    // worked out in Settle, by SettleGeometry.
    Geometry& g = o->geometry;
    (name == "left" ? g.left : name == "top" ? g.top : name == "width" ? g.width : g.height) = mm;
  } else if (name == "output-file") {
    if (value.empty()) return Bad(error, "--output-file needs a file name, or '-'");
    o->outputFile = value;
  } else if (name == "overwrite") {
    o->overwrite = true;
  } else if (name == "batch") {
    // A plain --batch leaves the pattern as it was, which selects the default name.
    o->batch.enabled = true;
    if (!value.empty()) {
      // One number, %d or %0Nd; %% is a percent sign.
      int numbers = 0;
      // Set by anything after a percent sign other than the accepted forms, such as %s, %5d or a
      // percent sign at the very end.
      bool other = false;
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') continue;
        // j walks over one conversion. For "p%03d.png" it starts at the 0, steps to the 3, then to
        // the d, and counts one number. For "%5d" it stays at the 5, which is no d, so the pattern
        // is refused.
        size_t j = i + 1;
        // A doubled percent sign is a literal one; i moves to the second so that it does not start
        // a conversion of its own.
        if (j < value.size() && value[j] == '%') {
          i = j;
          continue;
        }
        if (j < value.size() && value[j] == '0') ++j;
        // A width is taken only after a 0 and has one digit, 1 to 9. "%010d" is refused, since
        // after the 1 comes a 0 and not the d.
        if (j < value.size() && value[j] >= '1' && value[j] <= '9' && value[j - 1] == '0') ++j;
        if (j < value.size() && value[j] == 'd')
          ++numbers;
        else
          other = true;
        // Goes on after the conversion. With a percent sign at the end j equals the size, and the
        // loop simply stops.
        i = j;
      }
      // Exactly one number: with none, every page would get the same name, and with two a single
      // page number would not fill the pattern.
      if (numbers != 1 || other)
        return Bad(error, "--batch=" + value +
                              ": the pattern needs one %d (or %03d and the like) for the page's "
                              "number, and %% for a percent sign");
      o->batch.pattern = value;
    }
  } else if (name == "batch-start") {
    long v = 0;
    if (!ParseInt(value, 0, 999999, &v))
      return Bad(error, "--batch-start " + value + ": expected a number from 0 to 999999");
    o->batch.start = static_cast<int>(v);
    // Naming a start number turns --batch on by itself, as the increment options below do.
    o->batch.enabled = true;
  } else if (name == "batch-increment") {
    long v = 0;
    if (!ParseInt(value, 1, 1000, &v))
      return Bad(error, "--batch-increment " + value + ": expected a number from 1 to 1000");
    o->batch.increment = static_cast<int>(v);
    o->batch.enabled = true;
  } else if (name == "batch-double") {
    // The same field as --batch-increment, so the later of the two wins. With --batch-start 1 the
    // fronts get 1, 3, 5, and a second run with --batch-start 2 gives the backs 2, 4, 6.
    o->batch.increment = 2;
    o->batch.enabled = true;
  } else if (name == "batch-count") {
    if (!PositiveCount(name, value, &o->batch.count, error)) return false;
  } else if (name == "batch-prompt") {
    o->batch.prompt = true;
  } else if (name == "progress") {
    o->progress = true;
  } else if (name == "skip-blank") {
    // The default goes in first and is kept for a plain --skip-blank. Since a negative value means
    // the option is off, storing any value from 0 up turns it on.
    o->skipBlank = dvdcaller::kDefaultBlankPercent;
    if (!value.empty()) {
      std::string v = value;
      // One percent sign at the end is allowed, so "0.5%" equals "0.5".
      if (v.back() == '%') v.pop_back();
      char* end = nullptr;
      // For a lone "%" nothing is left to read, and strtod is not called, so end stays null. The
      // test of v.empty() below must therefore come before *end is read.
      const double percent = v.empty() ? -1 : std::strtod(v.c_str(), &end);
      // Written as "not within 0..100" because a NaN, which strtod accepts as text, fails both
      // comparisons and is refused that way.
      if (v.empty() || *end != '\0' || !(percent >= 0 && percent <= 100))
        return Bad(error, "--skip-blank=" + value +
                              ": expected the ink in percent of the page, 0 to 100 (such as 0.1)");
      o->skipBlank = percent;
    }
  } else if (name == "keep-blank-in") {
    if (value.empty()) return Bad(error, "--keep-blank-in needs a folder name");
    o->keepBlankIn = value;
  } else if (name == "deskew") {
    o->deskew = true;
  } else if (name == "ocr") {
    // Letters, digits, '_', '+' and '-' cover names such as eng+deu or chi_sim. Anything else,
    // such as '/', '.' or a blank, is refused before the name gets to Tesseract.
    bool plain = !value.empty();
    for (char c : value)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-')
        plain = false;
    if (!plain)
      return Bad(error, "--ocr " + (value.empty() ? std::string("''") : value) +
                            ": expected Tesseract's name of a language, such as eng or eng+deu");
    o->ocr = value;
  } else if (name == "device") {
    if (value.empty()) return Bad(error, "--device needs a device name (see -L)");
    // The name is stored as typed; Settle recognises the simulator's name and turns the simulator
    // on.
    o->device = value;
  } else if (name == "list-devices") {
    if (!TakeAction("-L", Action::kListDevices, o, given, error)) return false;
  } else if (name == "all-options") {
    if (!TakeAction("-A", Action::kAllOptions, o, given, error)) return false;
  } else if (name == "preview") {
    if (!TakeAction("--preview", Action::kPreview, o, given, error)) return false;
  } else if (name == "output") {
    if (value.empty()) return Bad(error, "--output needs a folder name");
    o->output = value;
    given->output = true;
  } else if (name == "on-jam") {
    if (!TableValue(OnJamTable(), name, value, &code, error)) return false;
    o->onJam = static_cast<OnJam>(code);
  } else if (name == "user") {
    // One less than the size of the field in MachineInfo, which leaves room for the terminating
    // zero. A longer id is refused here and not cut.
    if (value.size() > sizeof(MachineInfo::UserId) - 1)
      return Bad(error, "--user: at most " + std::to_string(sizeof(MachineInfo::UserId) - 1) +
                            " characters");
    o->userId = value;
  } else if (name == "code") {
    if (value.size() > sizeof(MachineInfo::Code) - 1)
      return Bad(error, "--code: at most " + std::to_string(sizeof(MachineInfo::Code) - 1) +
                            " characters");
    o->code = value;
  } else if (name == "password-file") {
    if (value.empty()) return Bad(error, "--password-file needs a file name or '-'");
    // '-' makes the password come from standard input, which Settle refuses together with
    // --batch-prompt.
    o->passwordFile = value;
  } else if (name == "quiet") {
    o->quiet = true;
  } else if (name == "list") {
    if (!TakeAction("--list", Action::kList, o, given, error)) return false;
  } else if (name == "info") {
    if (!TakeAction("--info", Action::kInfo, o, given, error)) return false;
  } else if (name == "simulate") {
    o->sim.enabled = true;
  } else if (name == "capture") {
    if (value.empty()) return Bad(error, "--capture needs a file name");
    o->capture = value;
  } else if (name == "replay") {
    if (value.empty()) return Bad(error, "--replay needs a file name");
    o->replay = value;
  } else if (name == "sim-pages") {
    if (!PositiveCount(name, value, &o->sim.pages, error)) return false;
  } else if (name == "sim-jam-at") {
    if (!PositiveCount(name, value, &o->sim.jamAt, error)) return false;
  } else if (name == "sim-cover-open-at") {
    if (!PositiveCount(name, value, &o->sim.coverOpenAt, error)) return false;
  } else if (name == "sim-panel-cancel-at") {
    if (!PositiveCount(name, value, &o->sim.panelCancelAt, error)) return false;
  } else if (name == "sim-clear-after") {
    long v = 0;
    if (!ParseInt(value, 0, 600000, &v))
      return Bad(error, "--sim-clear-after " + value + ": expected 0 to 600000 ms");
    o->sim.clearAfterMs = static_cast<int>(v);
  } else if (name == "sim-size") {
    // Splits at the first x of either case: "1654x2339" gives 1654 and 2339. A second x stays in
    // the height's part, where ParseInt refuses it.
    size_t x = value.find_first_of("xX");
    long w = 0, h = 0;
    if (x == std::string::npos || !ParseInt(value.substr(0, x), 1, 20000, &w) ||
        !ParseInt(value.substr(x + 1), 1, 30000, &h))
      return Bad(error, "--sim-size " + value +
                            ": expected WIDTHxHEIGHT in pixels, width 1 to 20000 and height 1 to "
                            "30000");
    o->sim.width = static_cast<int>(w);
    o->sim.height = static_cast<int>(h);
  } else if (name == "sim-scan-time") {
    long v = 0;
    if (!ParseInt(value, 0, 600, &v))
      return Bad(error, "--sim-scan-time " + value + ": expected 0 to 600 seconds");
    o->sim.scanSeconds = static_cast<int>(v);
  } else if (name == "sim-pattern") {
    if (value != "sheets" && value != "classic")
      return Bad(error, "--sim-pattern " + value + ": expected sheets or classic");
    o->sim.classic = value == "classic";
  } else if (name == "sim-blank" || name == "sim-noise") {
    if (!DvdSimulatorSidesValid(value.c_str()))
      return Bad(error, "--" + name + " " + value + kSidesExpected);
    (name == "sim-blank" ? o->sim.blankSides : o->sim.noiseSides) = value;
  } else if (name == "sim-rotate") {
    // Without a colon substr takes the whole value as the degrees, and the sides stay empty, which
    // stands for every side.
    const size_t colon = value.find(':');
    const std::string degrees = value.substr(0, colon);
    const std::string sides = colon == std::string::npos ? "" : value.substr(colon + 1);
    char* end = nullptr;
    const double d = std::strtod(degrees.c_str(), &end);
    // The range is tested in the negated form so that a NaN is refused as well. An empty text is
    // caught first, and text after the number by *end.
    if (degrees.empty() || *end != '\0' || !(d >= -45 && d <= 45))
      return Bad(error, "--sim-rotate " + value + ": expected degrees from -45 to 45");
    // A colon promises sides, so "5:" is refused instead of being read as "5".
    if (colon != std::string::npos && (sides.empty() || !DvdSimulatorSidesValid(sides.c_str())))
      return Bad(error, "--sim-rotate " + value + kSidesExpected);
    // Kept as whole thousandths of a degree: 1.5 becomes 1500 and -0.25 becomes -250. lround is
    // needed because a plain cast would cut off a product that falls just short of the whole
    // number.
    o->sim.rotateMilliDegrees = static_cast<int>(std::lround(d * 1000));
    o->sim.rotateSides = sides;
  } else if (name == "sim-refuse") {
    o->sim.refuse = true;
  } else if (name == "sim-no-device") {
    o->sim.noDevice = true;
  } else if (name == "sim-no-answer") {
    o->sim.noAnswer = true;
  } else if (name == "sim-empty-feeder") {
    o->sim.emptyFeeder = true;
  } else if (name == "help") {
    // Parsing goes on after this, so a bad option later on the line is still reported instead of
    // the help.
    given->help = true;
  } else if (name == "version") {
    given->version = true;
  }
  // Also reached when no branch matched the name, so a new row in kSpecs without a branch here
  // goes unnoticed.
  return true;
}

// The pages a simulated job gives: one from the flatbed (and one for a
// preview), the feeder's sheets otherwise, front and back with --duplex.
int SimulatedPages(const Options& o) {
  // The order matters little for the count but follows the messages of CheckSimulatedPage: a
  // preview gives one page even with --source adf.
  if (o.action == Action::kPreview) return 1;
  if (o.settings.nImgPos == kSourceFlatbed) return 1;
  // With --sim-pages 3 this is 3 pages, or 6 with --duplex, as each side is a page of its own.
  return o.sim.pages * (o.settings.nDuplexMode == 1 ? 2 : 1);
}

// Refuses a simulated event on a page that the job would not reach. With three sheets on one side,
// --sim-jam-at 4 is refused; with --duplex there are six pages and it passes.
bool CheckSimulatedPage(const char* option, int page, const Options& o, std::string* error) {
  const int pages = SimulatedPages(o);
  // An event that was not asked for has page 0 and passes here.
  if (page <= pages) return true;
  std::string why;
  if (o.action == Action::kPreview)
    why = "a preview scans one page";
  else if (o.settings.nImgPos == kSourceFlatbed)
    why = "the flatbed scans one page";
  else
    why = "the simulated job has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
          " (--sim-pages " + std::to_string(o.sim.pages) +
          (o.settings.nDuplexMode == 1 ? ", both sides" : "") + ")";
  return Bad(error, std::string(option) + " " + std::to_string(page) + ": " + why +
                        ", so it would never happen");
}

// Settles the format, the compression, the source and the output paper once
// every option is known, and refuses what cannot go together.
bool Settle(Options* o, const Given& given, std::string* error) {
  // The steps below build on each other: first the action, then the source, the format, the
  // transfer and last the compression, each read by the next. Moving one up would make it decide
  // on a value that is not settled yet.
  ScanSettings& s = o->settings;
  // Overrides an action such as --preview, so the preview rules further down do not apply to it.
  if (given.help) o->action = Action::kHelp;
  if (given.version && !given.help) o->action = Action::kVersion;
  // Done after all the options are read, so that --paper has the same effect wherever it stands on
  // the line.
  if (!given.outputPaper) s.nResizeImg = s.nImgSize;
  // A preview is one page: the one on the glass, unless the user chose.
  if (o->action == Action::kPreview && !given.source) s.nImgPos = kSourceFlatbed;
  // Comes after the preview's move to the flatbed, so --preview --duplex is caught too. In that
  // case the user did not name the flatbed, hence the second wording.
  if (s.nDuplexMode == 1 && s.nImgPos == kSourceFlatbed)
    return Bad(error, given.source ? "--duplex with --source flatbed: the flatbed scans one side; "
                                     "both sides need the feeder (--source adf or auto)"
                                   : "--duplex with --preview: a preview scans from the flatbed, "
                                     "which scans one side; add --source adf for the feeder");
  const bool bitmapMode = s.nClrMode == kModeColor || s.nClrMode == kModeGray;
  // True for a real rate alone; a typed "none" counts as uncompressed.
  const bool compressed = given.compression && s.nJpegCompRate != kCompressionNone;
  // Without --format and -o the format follows the other settings: PNM for --output -, TIFF for
  // mono, JPEG with a compression rate, and bitmap files for the rest.
  if (!given.format) {
    if (o->output == "-")  // an image on standard output: PNM, as other scanner tools
      o->format = kOutputPnm;
    else if (s.nClrMode == kModeMono)
      o->format = kOutputTiff;
    else if (compressed)
      o->format = kOutputJpeg;
    else
      o->format = kOutputBitmap;
  }
  if (!given.transfer) {
    // Picks the data that the format can be made from. JPEG, TIFF, bitmap and raw output each have
    // their own kind; the others are converted from whatever suits the mode.
    switch (o->format) {
      case kOutputBitmap:
        o->transfer = kFormatBitmap;
        break;
      case kOutputJpeg:
        o->transfer = kFormatJpeg;
        break;
      case kOutputTiff:
        o->transfer = kFormatTiff;
        break;
      case kOutputRaw:
        o->transfer = kFormatRgb;
        break;
      default:
        // PDF, PNG and PNM: mono comes as TIFF, colour and grey as JPEG when a rate was given and
        // as bitmap otherwise. So --format png --compression low1 reads JPEG data, and --format
        // png alone reads bitmaps.
        o->transfer = !bitmapMode ? kFormatTiff : compressed ? kFormatJpeg : kFormatBitmap;
        break;
    }
  }
  const std::string formatName = NameOf(FormatTable(), o->format);
  // These refusals can be met only when --transfer was typed, as the switch above pairs both
  // formats with their own data.
  if (o->format == kOutputBitmap && o->transfer != kFormatBitmap)
    return Bad(error, "--format bmp keeps the library's bitmap files: it takes --transfer bitmap");
  if (o->format == kOutputJpeg && o->transfer != kFormatJpeg)
    return Bad(error, "--format jpeg keeps the scanner's JPEG data: it takes --transfer jpeg");
  if (o->transfer == kFormatRgb && o->format != kOutputRaw)
    return Bad(error,
               "--transfer rgb: plain pixels carry no size, so only --format raw keeps them");
  if (o->multi && o->format != kOutputTiff)
    return Bad(error, "--multi: only --format tiff puts the pages in one file");
  // Bitmap transfer is one of the tool's own choices: the request asks the scanner for RGB with no
  // compression. The block therefore checks the mode and the rate first, and stores kFormatRgb.
  if (o->transfer == kFormatBitmap) {
    if (!bitmapMode)
      return Bad(error, std::string(given.transfer ? "--transfer bitmap" : "--format bmp") +
                            ": bitmap files come in colour and grey only; for --mode mono "
                            "choose --format tiff or rgb");
    // The default rate is none, so a rate here was typed by the user, as in --format bmp
    // --compression low1.
    if (s.nJpegCompRate != kCompressionNone)
      return Bad(error, "--compression " +
                            std::string(NameOf(CompressionTable(), s.nJpegCompRate)) +
                            ": bitmap files are not compressed; choose --format jpeg, tiff or rgb");
    // The setting becomes the same as for --transfer rgb; the two requests still differ in the
    // compression rate, which is none here and a real rate there in colour and grey.
    s.nFileFormat = kFormatRgb;
  } else {
    s.nFileFormat = o->transfer;
    if (bitmapMode) {
      // In colour and grey, RGB data without compression is what gives bitmap files, so "none"
      // would contradict the format or transfer chosen.
      if (given.compression && s.nJpegCompRate == kCompressionNone)
        return Bad(error,
                   "--compression none: in colour and grey that gives bitmap files; use "
                   "--format bmp, or a compression rate with --format " +
                       formatName);
      // Fills in a rate for JPEG, TIFF and RGB data in colour and grey, where "none" is not
      // possible. Mono is left out of this and keeps the rate it has.
      if (!given.compression) s.nJpegCompRate = kCompressionRawDefault;
    }
  }
  // -d sim with --simulate is no conflict, as both name the same device.
  if (!o->device.empty() && o->device != kSimulatorDevice && o->sim.enabled)
    return Bad(error, "-d " + o->device +
                          " and --simulate cannot go together: the simulator is the device " +
                          kSimulatorDevice);
  // Must come before the --replay check, so that -d sim is refused there just like --simulate.
  if (o->device == kSimulatorDevice) o->sim.enabled = true;
  if (!o->replay.empty() && o->sim.enabled)
    return Bad(error, "--replay and --simulate cannot go together: the capture is the scanner");
  if (given.area && o->geometry.Given())
    return Bad(error, "--area and -l/-t/-x/-y cannot go together: choose one of them");
  // There is no machine information while the command line is parsed, hence the null. Both forms
  // of the area must have been told apart before this, since it works on the same settings that
  // --area fills.
  if (!SettleGeometry(o, nullptr, error)) return false;
  // The password would be read from the input that the prompt waits on for Enter.
  if (o->batch.prompt && o->passwordFile == "-")
    return Bad(error,
               "--batch-prompt and --password-file - cannot go together: both read standard "
               "input");
  if (o->batch.prompt && o->action == Action::kPreview)
    return Bad(error, "--batch-prompt and --preview cannot go together: a preview is one page");
  // A file (or standard output) that holds one page in its format takes the
  // first page, as scanimage's -o: the job ends after it, as with
  // --batch-count 1, and the feeder keeps the sheets after it.
  const bool onePageOutput = (!o->outputFile.empty() || o->output == "-") && !o->batch.enabled &&
                             o->format != kOutputPdf && !(o->format == kOutputTiff && o->multi);
  if (onePageOutput) {
    // A typed count of 1 agrees with the limit set below and passes; a larger one asks for pages
    // the file cannot hold.
    if (o->batch.count > 1) {
      const std::string target =
          o->outputFile.empty() || o->outputFile == "-" ? "standard output" : "-o " + o->outputFile;
      return Bad(error,
                 "--batch-count " + std::to_string(o->batch.count) + ": " + target + " holds one " +
                     formatName +
                     " page; name a file for each page with --batch=PATTERN, or choose --format "
                     "pdf or --format tiff --multi");
    }
    // From here on the limit works just as if it had been typed, so the job runner needs no
    // special case for such a file.
    o->batch.count = 1;
  }
  // A negative skipBlank means that --skip-blank was not given. 0 is a value the user can type, so
  // the test must not treat it as off.
  if (!o->keepBlankIn.empty() && o->skipBlank < 0)
    return Bad(error,
               "--keep-blank-in: it keeps the pages that --skip-blank drops; add --skip-blank");
  if (!o->ocr.empty() && o->format != kOutputPdf)
    return Bad(error,
               "--ocr: the text is put into a PDF over the page's image; choose --format pdf "
               "(--format " +
                   formatName + " keeps the image alone)");
  if (o->Processing()) {
    // Names just one of the options for the messages, in the order blank, deskew, OCR, even when
    // several were given.
    const std::string which = o->skipBlank >= 0 ? "--skip-blank" : o->deskew ? "--deskew" : "--ocr";
    if (!ProcessingBuiltIn())
      return Bad(error, which +
                            ": this dovaduvi-scan was built without Leptonica and Tesseract "
                            "(libleptonica-dev, libtesseract-dev)");
    if (o->transfer == kFormatRgb)
      return Bad(error, which +
                            ": plain pixels (--transfer rgb) carry no page size to read them "
                            "by; choose --transfer bitmap, tiff or jpeg");
    if (o->action == Action::kPreview)
      return Bad(error, which + " and --preview cannot go together: a preview is kept as it comes");
  }
  // Checked last, because the number of pages depends on the settled action, source and duplex
  // mode.
  if (!CheckSimulatedPage("--sim-jam-at", o->sim.jamAt, *o, error) ||
      !CheckSimulatedPage("--sim-cover-open-at", o->sim.coverOpenAt, *o, error) ||
      !CheckSimulatedPage("--sim-panel-cancel-at", o->sim.panelCancelAt, *o, error))
    return false;
  return true;
}

}  // namespace

#ifndef DOVADUVI_SCAN_PROCESSING
// The build sets this to 1 when the page processing is compiled in; without a definition the tool
// refuses the options that need it.
#define DOVADUVI_SCAN_PROCESSING 0
#endif
// A function, so that other code can ask without knowing the macro, which has its value in this
// file.
bool ProcessingBuiltIn() { return DOVADUVI_SCAN_PROCESSING != 0; }

// The table is made on the first call and lives until the program ends, so the reference, and
// pointers to it as in ValueTables, stay good.
const Table& FormatTable() {
  static const Table t = MakeTable("output format", kFormat, false);
  return t;
}
const Table& TransferTable() {
  static const Table t = MakeTable("scanner's data", kTransfer);
  return t;
}
const Table& OnJamTable() {
  static const Table t = MakeTable("answer after a jam", kOnJam, false);
  return t;
}

// The state before the command line is read, and what ParseCommandLine expects to find in its
// options. These values meet the rules of Settle as they stand: A4 in and out, 200 dpi, colour,
// one side, uncompressed. A change here also needs the defaults named in the kSpecs help texts
// changed.
Options DefaultOptions() {
  Options o;
  ScanSettings& s = o.settings;
  s.nFileFormat = kFormatRgb;
  s.nImgSize = 4;  // A4
  s.nImgPos = 1;   // automatic source
  // Equal to nImgSize, so that the result is not scaled.
  s.nResizeImg = 4;
  s.nRez = 200;
  s.nClrMode = kModeColor;
  s.nImgType = 3;  // text and photo
  s.nBright = 0;
  s.nAutoBright = 0;
  s.nJpegCompRate = kCompressionNone;
  s.nScanModed = 1;  // continuous
  // All zeros mean the whole page.
  s.rctScanArea = DvdRect{0, 0, 0, 0};
  s.nDuplexMode = 0;
  s.nDuplexEdge = 0;
  return o;
}

namespace {

// The output format that -o's name tells, as scanimage guesses it; PNM for
// standard output.
bool FormatOfName(Options* o, std::string* error) {
  const std::string& name = o->outputFile;
  if (name == "-") {
    o->format = kOutputPnm;
    return true;
  }
  const size_t dot = name.rfind('.');
  // A point counts only after the last slash: "scans.d/page" has no extension, while
  // "scans.d/page.TIF" gives "tif".
  const size_t slash = name.rfind('/');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    for (char c : name.substr(dot + 1))
      ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Known {
    const char* ext;
    int32_t format;
  };
  // The scanner's raw data has no entry, since .tif and .jpg already mean the other formats and
  // .rgb is not guessed; raw output to a named file needs --format raw.
  static const Known kKnown[] = {
      {"pdf", kOutputPdf},  {"png", kOutputPng},   {"tif", kOutputTiff},   {"tiff", kOutputTiff},
      {"pnm", kOutputPnm},  {"ppm", kOutputPnm},   {"pgm", kOutputPnm},    {"pbm", kOutputPnm},
      {"jpg", kOutputJpeg}, {"jpeg", kOutputJpeg}, {"bmp", kOutputBitmap},
  };
  for (const Known& k : kKnown) {
    if (ext == k.ext) {
      o->format = k.format;
      return true;
    }
  }
  return Bad(error, "-o " + name +
                        ": its name does not tell the format (.pdf, .png, .tif, .pnm, .jpg or "
                        ".bmp); add --format");
}

}  // namespace

// Reads the words one by one through Apply, then checks what concerns the whole line and hands
// over to Settle. It stops at the first refusal, with the message in error; options may then be
// partly changed and should not be used. What the line does not name keeps the value options came
// with, so they must be filled beforehand, as by DefaultOptions.
bool ParseCommandLine(int argc, const char* const* argv, Options* options, std::string* error) {
  Given given;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const Spec* spec = nullptr;
    std::string value;
    bool hasValue = false;
    // A bare "--" is too short for this branch and a bare "-" for the next, so both end as
    // unexpected arguments.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2);
      // Splits at the first '=', so a value may hold more of them: --batch=a=%d.png has the value
      // "a=%d.png". "--output=" counts as having a value, an empty one, which Apply then judges.
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }
      spec = FindLong(name);
      // Has to come before the general refusal, which would call it an unknown option and not say
      // where the password is read from instead.
      if (spec == nullptr && name == "password")
        return Bad(error,
                   "--password: the password is never taken on the command line, where others "
                   "can read it; use --password-file FILE ('-' asks on the terminal) or "
                   "$DOVADUVI_PASSWORD");
      if (spec == nullptr) return Bad(error, "unknown option --" + name + " (see --help)");
      if (spec->arg == Arg::kNone && hasValue) return Bad(error, "--" + name + " takes no value");
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      spec = FindShort(arg[1]);
      if (spec == nullptr)
        return Bad(error, "unknown option " + arg.substr(0, 2) + " (see --help)");
      // What follows the letter is the value, as in -r300. Short options cannot be bundled: -pq is
      // refused, because -p takes no value.
      if (arg.size() > 2) {
        if (spec->arg == Arg::kNone)
          return Bad(error, "-" + std::string(1, arg[1]) + " takes no value");
        value = arg.substr(2);
        hasValue = true;
      }
    } else {
      return Bad(error, "unexpected argument '" + arg + "' (see --help)");
    }
    // The next word is taken whatever it looks like. That is what lets --density -3 and -o - work,
    // but it also means that a forgotten value swallows the option after it.
    if (spec->arg == Arg::kRequired && !hasValue) {
      if (i + 1 >= argc) return Bad(error, "--" + std::string(spec->name) + " needs a value");
      value = argv[++i];
      hasValue = true;
    }
    // Options with an optional value take it after '=' or, in the short form, right after the
    // letter. --duplex alone also looks at the next word; after --batch or --skip-blank a separate
    // word is an unexpected argument.
    if (spec->arg == Arg::kOptional && !hasValue && i + 1 < argc &&
        std::strcmp(spec->name, "duplex") == 0) {
      // "--duplex short": the next word is taken when it names an edge.
      int32_t code = 0;
      // A word that names no edge stays where it is and is parsed as the next argument, so
      // --duplex --quiet works.
      if (Lookup(DuplexEdgeTable(), argv[i + 1], &code)) value = argv[++i];
    }
    if (!Apply(*spec, value, options, &given, error)) return false;
  }
  // Made after the loop, since either option may come first. batch.enabled is also set by
  // --batch-start, --batch-increment and --batch-double, so these conflict with -o as well.
  if (!options->outputFile.empty() && options->batch.enabled)
    return Bad(error, "-o and --batch cannot go together: --batch names a file for each page");
  if (given.output && (!options->outputFile.empty() || options->batch.enabled))
    return Bad(error, std::string("--output and ") + (options->batch.enabled ? "--batch" : "-o") +
                          " cannot go together: put the folder into the file name");
  // A typed --format wins, and the name is then not looked at: -o page.dat --format png is
  // accepted.
  if (!options->outputFile.empty() && !given.format && !FormatOfName(options, error)) return false;
  // Must follow the line above, which reads the flag as the user left it. Without it Settle would
  // replace the format taken from the name by its default.
  given.format = given.format || !options->outputFile.empty();
  return Settle(options, given, error);
}

namespace {

// Text shared by --help and the manual page.
const char* const kSummary = "Scan pages from the scanner into a folder, one file per page.";

// One entry is one paragraph, wrapped by HelpText and put after .PP by ManPage. Neighbouring
// literals join into one string, so the comma after a paragraph is what ends it.
const char* const kPageNames[] = {
    "Page files are named page-001.bmp, page-002.bmp, ... and a preview preview-001.bmp, "
    "preview-002.bmp, ...; numbering goes on after the pages already in the folder, and no "
    "file is ever replaced.",
    "Colour and grey pages are bitmap files (.bmp) unless a compression or another format is "
    "chosen; mono pages are TIFF files (.tif) by default. --format jpeg and raw keep the "
    "data the scanner sends as it is: .jpg, .tif or .rgb (plain pixels). A page is checked "
    "to be what its name says before it gets the name.",
    "--format pdf writes one PDF of all the pages of the run (page-001.pdf), page by page as "
    "they come, bitmap pages Flate-compressed and JPEG pages (with --compression) as the "
    "scanner sent them; it gets its name when the run ends, also after a failure, and then "
    "holds the pages so far. png, pnm and tiff write one lossless file per page (tiff "
    "--multi: one file of all the pages), grey as 8-bit grey and black and white as 1 bit. "
    "--transfer names what the scanner sends when it must be other than what the format "
    "asks for.",
    ("Names are matched without regard to case, '-', '_' and '#' (ENVELOPE#10 works too); the "
     "names in brackets are other spellings of the same value."),
};

// The short options that changed their meaning.
const char* const kShortOptions =
    "Short options mean what they mean in scanimage: -d is --device, -L --list-devices, -A "
    "--all-options, -l -t -x -y the scan area in millimetres, -p --progress, -o --output-file "
    "and -b --batch. Density, image type, paper size, --list and the output folder, which "
    "had -d, -t, -p, -l and -o before, have their long options only.";

// An exit code and its meaning, as printed. The rows only describe the codes: a change in what the
// tool returns has to be entered here by hand.
struct ExitRow {
  int code;
  const char* text;
};
const ExitRow kExitRows[] = {
    {0, "the pages were scanned"},
    {1, "the scan failed"},
    {2, "a bad option or value, or one the scanner does not take"},
    {3, "no scanner found (also for --list)"},
    {4, "the scanner did not answer (connection timed out)"},
    {5, "the scanner refused the scan request"},
    {6, "the scan was cancelled (Ctrl-C, a jam answered with cancel, the panel)"},
};

// The tables --help and the manual page list value by value.
std::vector<const Table*> ValueTables() {
  // Listed in the order they are printed. The resolutions are not among them; the help text of
  // --resolution names them already.
  return {&ColourTable(),      &PaperTable(),      &ImageTypeTable(), &SourceTable(),
          &ScanModeTable(),    &DuplexEdgeTable(), &FormatTable(),    &TransferTable(),
          &CompressionTable(), &OnJamTable()};
}

// Gives "-r, --resolution DPI", "    --paper SIZE" or "    --duplex[=EDGE]". The four blanks are
// as wide as "-r, ", so the long names line up.
std::string OptionLeft(const Spec& s) {
  std::string left = s.shortName ? std::string("-") + s.shortName + ", " : std::string("    ");
  left += "--";
  left += s.name;
  if (s.arg == Arg::kRequired) left += std::string(" ") + s.metavar;
  if (s.arg == Arg::kOptional) left += std::string("[=") + s.metavar + "]";
  return left;
}

// A value's name with its other spellings: "color (colour)".
std::string NameWithAliases(const Table& t, size_t i) {
  // i must be the row of a value's main name. The callers skip the rows without help, which hold
  // the other spellings, and those appear here in the brackets.
  std::string name = t.rows[i].name;
  std::vector<std::string> aliases = AliasesOf(t, i);
  if (!aliases.empty()) {
    name += " (";
    for (size_t k = 0; k < aliases.size(); ++k) name += (k ? ", " : "") + aliases[k];
    name += ")";
  }
  return name;
}

// Writes left padded to indent, then text wrapped to width with every
// further line indented.
void Wrap(std::ostringstream& out, std::string left, const std::string& text, size_t indent,
          size_t width) {
  // A left part that reaches the text column gets a line to itself. In HelpText's option list
  // "--sim-rotate DEG[:SIDES]" comes to exactly 30 characters with its margin and is such a case.
  // With indent 0 the test would hold for an empty left part too and print an empty line, hence
  // the first condition.
  if (indent > 0 && left.size() >= indent) {
    out << left << "\n";
    left.clear();
  }
  // Pads the left part to the text column, or makes the whole margin when it was printed above.
  left.resize(indent, ' ');
  std::istringstream words(text);
  std::string word, line;
  while (words >> word) {
    // The 1 is the blank before the word. A line may fill the width exactly, and a word too long
    // for any line is put on one of its own and not broken.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out << left << line << "\n";
      left.assign(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line has not been written by the loop. It is written for an empty text too, so the
  // left part is not lost.
  out << left << line << "\n";
}

// Text for roff: backslashes and hyphens escaped, no line starting with a
// control character.
std::string Roff(const std::string& text) {
  // Escaping the hyphens keeps them plain minus signs, so that options can be copied from the
  // page. The control character check looks at the start of the text alone, so a text passed here
  // must not hold a line break. Text that already contains roff commands must not go through here,
  // as its backslashes would be printed.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

}  // namespace

// Builds the whole --help text from the tables. Lines are held to 79 columns by Wrap, apart from
// the usage line, the summary and the exit rows, which are written as they are.
std::string HelpText(const char* program) {
  std::ostringstream out;
  out << "Usage: " << program << " [OPTION]...\n" << kSummary << "\n\nOptions:\n";
  // The two blanks in front belong to the left part and count towards the 30 columns.
  for (const Spec& s : kSpecs) Wrap(out, "  " + OptionLeft(s), s.help, 30, 79);
  out << "\n";
  Wrap(out, "", kShortOptions, 0, 79);
  for (const Table* t : ValueTables()) {
    out << "\nValues of the " << t->what << ":\n";
    for (size_t i = 0; i < t->count; ++i)
      if (t->rows[i].help != nullptr)
        Wrap(out, "  " + NameWithAliases(*t, i), t->rows[i].help, 26, 79);
  }
  for (const char* p : kPageNames) {
    out << "\n";
    Wrap(out, "", p, 0, 79);
  }
  out << "\nExit status:\n";
  for (const ExitRow& r : kExitRows) out << "  " << r.code << "  " << r.text << "\n";
  return out.str();
}

// Builds the page from the same tables as HelpText. Fixed text is written with its roff escapes in
// place, while whatever comes from the tables goes through Roff first. Each macro such as .TP must
// start a line, so every piece written before one has to end with a line break.
std::string ManPage(const char* version) {
  std::ostringstream out;
  out << ".TH DOVADUVI\\-SCAN 1 \"\" \"dovaduvi " << Roff(version) << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << "dovaduvi\\-scan \\- scan pages from the scanner into a folder\n"
      << ".SH SYNOPSIS\n"
      << ".B dovaduvi\\-scan\n"
      << "[\\fIOPTION\\fR]...\n"
      << ".SH DESCRIPTION\n"
      << Roff(kSummary) << "\n"
      << "It is a caller of the dovaduvi library: it connects to the scanner, sends the scan "
         "request that the options describe, and moves every finished page into the output "
         "folder. On a terminal the progress is one line updated in place. After a paper jam or "
         "an open cover it asks whether to resume. Ctrl\\-C cancels the job or the connection "
         "attempt; a second Ctrl\\-C stops at once.\n"
      << ".SH OPTIONS\n";
  for (const Spec& s : kSpecs) {
    // .TP takes the next line as the tag and the one after it as its text, so the option must stay
    // on one line, with its help on the next.
    out << ".TP\n";
    if (s.shortName) out << "\\fB\\-" << s.shortName << "\\fR, ";
    out << "\\fB\\-\\-" << Roff(s.name) << "\\fR";
    if (s.arg == Arg::kRequired) out << " \\fI" << Roff(s.metavar) << "\\fR";
    if (s.arg == Arg::kOptional) out << "[=\\fI" << Roff(s.metavar) << "\\fR]";
    out << "\n" << Roff(s.help) << "\n";
  }
  out << ".PP\n" << Roff(kShortOptions) << "\n";
  out << ".SH VALUES\n";
  for (const Table* t : ValueTables()) {
    // Upper-cases the first letter of the table's description for the heading: "output format"
    // becomes "Output format". The description must not be empty.
    out << ".SS \""
        << Roff(std::string(1, static_cast<char>(std::toupper(t->what[0]))) + (t->what + 1))
        << "\"\n";
    for (size_t i = 0; i < t->count; ++i) {
      // Rows without help are other spellings, already shown in brackets by NameWithAliases.
      if (t->rows[i].help == nullptr) continue;
      out << ".TP\n\\fB" << Roff(NameWithAliases(*t, i)) << "\\fR\n"
          << Roff(t->rows[i].help) << "\n";
    }
  }
  out << ".SH FILES\n";
  for (const char* p : kPageNames) out << ".PP\n" << Roff(p) << "\n";
  out << ".PP\nThe library writes each page first into a private folder under $TMPDIR (or "
         "/tmp), which the tool removes when it ends.\n"
      << ".SH ENVIRONMENT\n"
      << ".TP\n.B DOVADUVI_PASSWORD\nthe logon password, when \\fB\\-\\-password\\-file\\fR "
         "is not given\n"
      << ".TP\n.B TMPDIR\nthe temporary folder of the library's page files\n"
      << ".SH EXIT STATUS\n";
  for (const ExitRow& r : kExitRows) out << ".TP\n.B " << r.code << "\n" << Roff(r.text) << "\n";
  return out.str();
}

// Hands the -l, -t, -x and -y values to the caller layer, which works out the area for the
// settings. m may be null, as when the command line is settled before a scanner is connected. The
// caller layer reports success as 0, which becomes true here.
bool SettleGeometry(Options* o, const MachineInfo* m, std::string* error) {
  // The names under which the options appear in messages, so that the shared code can speak in
  // this tool's spelling.
  dvdcaller::AreaWords words;
  words.left = "-l";
  words.top = "-t";
  words.width = "-x";
  words.height = "-y";
  words.all = "-l/-t/-x/-y";
  words.paper = "--paper";
  words.info = " (--info)";
  return dvdcaller::SettleArea(o->geometry, m, &o->settings, words, error) == 0;
}

// A preview is scanned at 200 dpi whatever --resolution says, while settings.nRez keeps the typed
// value. Checks and size estimates must therefore ask here and not read nRez.
int32_t EffectiveResolution(const Options& o) {
  return o.action == Action::kPreview ? 200 : o.settings.nRez;
}

// Holds the settled options against what the connected scanner reports, and turns a refusal from
// the caller layer into a message that names the option to change. A preview passes with
// --resolution 600 on a scanner that stops at 400, as 200 is what gets checked.
bool CheckAgainstMachine(const Options& o, const MachineInfo& m, std::string* error) {
  const int32_t dpi = EffectiveResolution(o);
  dvdcaller::Refusal why;
  if (dvdcaller::CheckSettings(o.settings, dpi, dvdcaller::CapabilitiesOf(m), &why)) return true;
  const std::string limit = std::to_string(why.limit);
  // The kind tells which option is at fault. The resolution message also offers the limit as a
  // value to type, and another format when the limit is that of JPEG data.
  switch (why.kind) {
    case dvdcaller::Refusal::kResolution:
      return Bad(error, "--resolution " + std::to_string(dpi) + ": " + why.text +
                            " (--info); choose --resolution " + limit + " or less" +
                            (why.jpeg ? ", or another --format" : ""));
    case dvdcaller::Refusal::kDuplex:
      return Bad(error, "--duplex: " + why.text + " (--info)");
    default:
      // The area may come from --area or from the four edge options, so the message starts with
      // the form the user typed.
      return Bad(error, (o.geometry.Given() ? "-l/-t/-x/-y give the area " : "--area ") +
                            dvdcaller::Corners(o.settings.rctScanArea) + ": " + why.text +
                            " (--info); choose an area inside it");
  }
}

namespace {

// The distinct names of a table joined by '|', from the rows that keep(code).
std::string Alternatives(const Table& t, const std::function<bool(int32_t)>& keep) {
  // Rows without help are other spellings and are left out, so the output formats read
  // pdf|png|tiff|pnm|bmp|jpeg|raw.
  std::string out;
  for (size_t i = 0; i < t.count; ++i) {
    if (t.rows[i].help == nullptr || !keep(t.rows[i].code)) continue;
    out += (out.empty() ? "" : "|") + std::string(t.rows[i].name);
  }
  return out;
}

// The option stands 4 columns in and its help 8. The option's line is not wrapped, however many
// values it lists, so it stays in one piece for a program that reads the list.
void OptionEntry(std::ostringstream& out, const std::string& left, const std::string& help) {
  out << "    " << left << "\n";
  if (!help.empty()) Wrap(out, "", help, 8, 79);
}

}  // namespace

// The text of -A: each setting with the values it may take and, in square brackets, the value it
// has now. o must be settled, as the file format chosen by Settle decides which resolution limit
// applies. Where the scanner reported limits in m, the lists and ranges are narrowed to them.
std::string AllOptionsText(const Options& o, const MachineInfo& m, const std::string& device) {
  const ScanSettings& s = o.settings;
  auto all = [](int32_t) { return true; };
  std::ostringstream out;
  out << "All options specific to device `" << device << "':\n";

  out << "  Scan mode:\n";
  OptionEntry(
      out,
      "--mode " + Alternatives(ColourTable(), all) + " [" + NameOf(ColourTable(), s.nClrMode) + "]",
      "Colour mode.");
  // The resolutions the scanner takes for the data these settings ask for:
  // RGB behind bitmap and RGB pages, JPEG for JPEG pages; 0 is a limit it
  // did not report.
  const int32_t limit = s.nFileFormat == kFormatJpeg  ? m.JpegRes
                        : s.nFileFormat == kFormatRgb ? m.RgbRes
                                                      : 0;
  std::string rez;
  for (size_t i = 0; i < ResolutionTable().count; ++i) {
    const int32_t dpi = ResolutionTable().rows[i].code;
    // With a limit of 300 the entries 400 and 600 drop out; with 0 every resolution is listed.
    if (limit > 0 && dpi > limit) continue;
    rez += (rez.empty() ? "" : "|") + std::to_string(dpi);
  }
  std::string rezHelp = "Resolution; the scanner takes";
  rezHelp += m.RgbRes > 0 ? " up to " + std::to_string(m.RgbRes) + " dpi" : " any";
  rezHelp += " for bitmap and RGB data and";
  rezHelp += m.JpegRes > 0 ? " up to " + std::to_string(m.JpegRes) + " dpi" : " any";
  rezHelp += " for JPEG data; a preview scans at 200 dpi.";
  OptionEntry(out, "--resolution " + rez + "dpi [" + std::to_string(s.nRez) + "]", rezHelp);
  OptionEntry(out,
              "--source " + Alternatives(SourceTable(), all) + " [" +
                  NameOf(SourceTable(), s.nImgPos) + "]",
              "Where the paper is: the feeder, the glass, or the feeder when it holds paper.");
  // Left out altogether when the scanner reports no two-sided scanning, so that the list offers
  // what the machine can do.
  if (m.Dp != 0)
    OptionEntry(out,
                "--duplex[=" + Alternatives(DuplexEdgeTable(), all) + "] [" +
                    (s.nDuplexMode == 1 ? NameOf(DuplexEdgeTable(), s.nDuplexEdge) : "no") + "]",
                "Scan both sides of each sheet from the feeder, bound on the long or the short "
                "edge.");
  OptionEntry(out,
              "--image-type " + Alternatives(ImageTypeTable(), all) + " [" +
                  NameOf(ImageTypeTable(), s.nImgType) + "]",
              "What the original holds.");
  OptionEntry(out, "--density -3..3 [" + std::to_string(s.nBright) + "]",
              "Density, light to dark.");
  OptionEntry(out, std::string("--auto-density [") + (s.nAutoBright ? "yes" : "no") + "]",
              "Let the scanner choose the density.");
  OptionEntry(out,
              "--scan-mode " + Alternatives(ScanModeTable(), all) + " [" +
                  NameOf(ScanModeTable(), s.nScanModed) + "]",
              "Feed the pages one after another, or stop after each.");

  out << "  Paper:\n";
  std::string papers;
  for (size_t i = 0; i < PaperTable().count; ++i) {
    const Choice& c = PaperTable().rows[i];
    // Other spellings of a paper size have no help text and are not listed.
    if (c.help == nullptr) continue;
    int w10 = 0, h10 = 0;
    // The custom size is the scanner's: offered when it reports one.
    if (c.code == kPaperCustom && !PaperTenths(c.code, &m, &w10, &h10)) continue;
    papers += (papers.empty() ? "" : "|") + std::string(c.name);
  }
  std::string paperHelp = "Paper size of the original.";
  int cw = 0, ch = 0;
  if (PaperTenths(kPaperCustom, &m, &cw, &ch))
    paperHelp += " The scanner's custom size is " + dvdcaller::Tenths(cw) + " x " +
                 dvdcaller::Tenths(ch) + " mm.";
  OptionEntry(out, "--paper " + papers + " [" + NameOf(PaperTable(), s.nImgSize) + "]", paperHelp);
  OptionEntry(out, "--output-paper " + papers + " [" + NameOf(PaperTable(), s.nResizeImg) + "]",
              "Paper size of the result; the scan is scaled to it.");

  // The geometry: within the paper, or the scanner's scan area where the
  // paper is the automatic size, and never beyond the scan area.
  out << "  Geometry:\n";
  int w10 = 0, h10 = 0;
  // A size that is not known counts as 0, which the lines below read as "no limit from the paper".
  // The reset makes that hold whatever the failed call left in the two variables.
  if (!PaperTenths(s.nImgSize, &m, &w10, &h10)) {
    w10 = 0;
    h10 = 0;
  }
  // Tenths of a millimetre rounded up to whole ones: 2100 gives 210, and 2159 gives 216, so the
  // last part of a millimetre can still be covered.
  int maxW = (w10 + 9) / 10, maxH = (h10 + 9) / 10;
  // ScanArea holds left, top, right and bottom, in that order; the differences are its width and
  // height.
  const int areaW = m.ScanArea[2] - m.ScanArea[0], areaH = m.ScanArea[3] - m.ScanArea[1];
  // The smaller of paper and scan area wins. A paper 210 wide on an area 216 wide keeps 210;
  // without a paper size the area's 216 is taken; an area of 0 or less is ignored.
  if (areaW > 0 && (maxW == 0 || areaW < maxW)) maxW = areaW;
  if (areaH > 0 && (maxH == 0 || areaH < maxH)) maxH = areaH;
  const DvdRect& a = s.rctScanArea;
  // With the whole page selected the edges are shown as 0 and the sizes as their maximum, not as
  // the zeros stored. An area 10,20,110,170 is shown as -l 10, -t 20, -x 100 and -y 150.
  const bool whole = a.left == 0 && a.top == 0 && a.right == 0 && a.bottom == 0;
  const std::string wide = std::to_string(maxW), high = std::to_string(maxH);
  OptionEntry(out, "-l 0.." + wide + "mm [" + std::to_string(whole ? 0 : a.left) + "]",
              "Top-left x position of the scan area.");
  OptionEntry(out, "-t 0.." + high + "mm [" + std::to_string(whole ? 0 : a.top) + "]",
              "Top-left y position of the scan area.");
  OptionEntry(out,
              "-x 1.." + wide + "mm [" + (whole ? wide : std::to_string(a.right - a.left)) + "]",
              "Width of the scan area.");
  OptionEntry(out,
              "-y 1.." + high + "mm [" + (whole ? high : std::to_string(a.bottom - a.top)) + "]",
              "Height of the scan area.");

  out << "  Data:\n";
  OptionEntry(
      out,
      "--format " + Alternatives(FormatTable(), all) + " [" + NameOf(FormatTable(), o.format) + "]",
      "Output format.");
  OptionEntry(out,
              "--transfer " + Alternatives(TransferTable(), all) + " [" +
                  NameOf(TransferTable(), o.transfer) + "]",
              "What the scanner sends.");
  OptionEntry(out,
              "--compression " + Alternatives(CompressionTable(), all) + " [" +
                  NameOf(CompressionTable(), s.nJpegCompRate) + "]",
              "Compression rate of JPEG and TIFF data.");
  return out.str();
}

// Takes the resolution the page is really scanned at, so the estimate is also right for a preview
// with another --resolution.
int64_t ExpectedPageBytes(const Options& o, const MachineInfo& m) {
  return dvdcaller::ExpectedBitmapBytes(o.settings, EffectiveResolution(o), m);
}

// Depends on the scanner's settings alone: o.format has no say here except through the file format
// and rate that Settle stored in them.
const char* PageExtension(const Options& options) {
  return dvdcaller::PageExtension(options.settings);
}

}  // namespace dvdscan
