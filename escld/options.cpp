/*
 * Turns the command line into a ServerOptions and builds the help text, both from the table
 * kOptions. ParseOptions walks argv, finds each option's row, settles whether it has a value and
 * hands name and value to Take, which checks and stores it. The first error ends the walk with one
 * line in *error, and fields stored before it keep their new values. Checks across two options
 * wait until the walk is over, as options may come in any order. An option given again replaces
 * its earlier value, but listen and allow gather theirs.
 */
#include "escld/options.h"

#include <cmath>
#include <cstdlib>

#include "dovaduvi/simulator.h"

namespace dvdescl {

namespace {

enum class Arg { kNone, kValue };

// One row of the table. With Arg::kValue the value text must not be null, as ParseOptions puts it
// into the message for a missing value; HelpText shows it after the name and leaves it out when
// null.
struct Option {
  const char* name;
  Arg arg;
  const char* value;
  const char* help;
};

const char* const kSidesExpected =
    ": expected all, fronts, backs, none or side numbers and ranges (1,3-5)";

// HelpText lists the rows in this order. A new row needs its branch in Take as well: without one
// the option is accepted and changes nothing, because Take falls through to true. Defaults and
// ranges named in the texts are copies, to be kept in step with ServerOptions and the limits in
// Take.
const Option kOptions[] = {
    {"simulate", Arg::kNone, nullptr, "serve the built-in scanner simulator"},
    {"sim-pages", Arg::kValue, "N", "simulator: sheets in the feeder (default 3)"},
    {"sim-jam-at", Arg::kValue, "N", "simulator: paper jam at page N"},
    {"sim-cover-open-at", Arg::kValue, "N", "simulator: top cover opened at page N"},
    {"sim-panel-cancel-at", Arg::kValue, "N", "simulator: cancel pressed on the panel at page N"},
    {"sim-clear-after", Arg::kValue, "MS", "simulator: a jam or open cover clears after MS ms"},
    {"sim-size", Arg::kValue, "WxH", "simulator: every page WxH pixels"},
    {"sim-scan-time", Arg::kValue, "S", "simulator: each page takes about S seconds"},
    {"sim-pattern", Arg::kValue, "NAME",
     "simulator: what the pages show: sheets (the default) or classic (an abstract pattern)"},
    {"sim-blank", Arg::kValue, "SIDES",
     "simulator: blank sides: all, fronts, backs or side numbers (1,3-5)"},
    {"sim-noise", Arg::kValue, "SIDES", "simulator: light noise on these sides"},
    {"sim-rotate", Arg::kValue, "DEG[:SIDES]",
     "simulator: sides drawn turned counterclockwise by DEG degrees, -45 to 45"},
    {"sim-refuse", Arg::kNone, nullptr, "simulator: refuse every scan request"},
    {"sim-no-device", Arg::kNone, nullptr, "simulator: behave as if no scanner were attached"},
    {"sim-no-answer", Arg::kNone, nullptr, "simulator: never answer a connection request"},
    {"sim-empty-feeder", Arg::kNone, nullptr,
     "simulator: the feeder holds no sheet (the flatbed still scans)"},
    {"device", Arg::kValue, "NAME", "the scanner to serve (usb:3-1.4, sim; default the first)"},
    {"password-file", Arg::kValue, "FILE",
     "the logon password: the first line of FILE (default $DOVADUVI_PASSWORD)"},
    {"listen", Arg::kValue, "ADDR:PORT",
     "listen here (again for more; default 127.0.0.1:8090 and [::1]:8090; port 0: any)"},
    {"listen-network", Arg::kNone, nullptr, "listen on all addresses, IPv4 and IPv6"},
    {"port", Arg::kValue, "N", "the port of the default addresses and of --listen-network"},
    {"allow", Arg::kValue, "CIDR",
     "let clients from this block in (again for more; default loopback, with --listen-network "
     "the machine's own subnets)"},
    {"max-connections", Arg::kValue, "N", "connections at once (default 64)"},
    {"max-per-address", Arg::kValue, "N", "connections at once from one address (default 16)"},
    {"tls-cert", Arg::kValue, "FILE", "serve HTTPS with this PEM certificate (and --tls-key)"},
    {"tls-key", Arg::kValue, "FILE", "the certificate's PEM private key"},
    {"access-log", Arg::kValue, "FILE|-", "one line per request, Common Log Format"},
    {"hold", Arg::kValue, "SECONDS",
     "how long a request for the next page waits for it before 503 (default 20)"},
    {"job-idle", Arg::kValue, "SECONDS",
     "a job whose client asks nothing this long is ended (default 120)"},
    {"name", Arg::kValue, "TEXT", "the scanner's name on the network"},
    {"state-dir", Arg::kValue, "DIR",
     "where the scanner's UUID is kept (default $STATE_DIRECTORY or "
     "~/.local/state/dovaduvi-escld)"},
    {"no-mdns", Arg::kNone, nullptr, "do not announce the scanner on the network"},
    {"capture", Arg::kValue, "FILE",
     "record every transfer with the scanner in FILE, a pcapng capture that Wireshark reads "
     "(the logon password masked)"},
    {"skip-blank", Arg::kValue, "PERCENT",
     "leave out the pages with less ink than PERCENT of the page, 0 to 100, once specks are "
     "removed (0.1 suits blank backs); the client gets the next page instead"},
    {"deskew", Arg::kNone, nullptr, "straighten pages fed at an angle; a page keeps its size"},
    {"ocr", Arg::kValue, "LANG",
     "read each page's words with Tesseract in LANG (eng, eng+deu): a PDF page carries them "
     "as invisible text"},
    {"help", Arg::kNone, nullptr, "show this text"},
    {"version", Arg::kNone, nullptr, "show the version"},
};

// Reads a decimal number from lo to hi, both included, into *out. The entire text has to be used
// up: 12 passes, while 12a stops at the a and is refused. On failure *out keeps its value and
// *error names the option and the range.
bool Int(const std::string& name, const std::string& v, long lo, long hi, int* out,
         std::string* error) {
  char* end = nullptr;
  // strtol gives LONG_MAX or LONG_MIN for a number too big for long, which the range check then
  // refuses, so errno need not be read. Empty text skips the call and leaves end null, so the test
  // for it must come before *end below.
  const long n = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < lo || n > hi) {
    *error =
        "--" + name + " " + v + ": expected " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

// Stores one option that ParseOptions has found in kOptions, its leading dashes gone; v is empty
// for an option that takes no value. Returns false with *error set when the value is refused.
bool Take(const std::string& name, const std::string& v, ServerOptions* o, std::string* error) {
  SimChoice& s = o->sim;
  if (name == "simulate") {
    s.enabled = true;
  } else if (name == "sim-pages") {
    return Int(name, v, 1, 10000, &s.pages, error);
  } else if (name == "sim-jam-at") {
    return Int(name, v, 1, 10000, &s.jamAt, error);
  } else if (name == "sim-cover-open-at") {
    return Int(name, v, 1, 10000, &s.coverOpenAt, error);
  } else if (name == "sim-panel-cancel-at") {
    return Int(name, v, 1, 10000, &s.panelCancelAt, error);
  } else if (name == "sim-clear-after") {
    return Int(name, v, 0, 600000, &s.clearAfterMs, error);
  } else if (name == "sim-size") {
    const size_t x = v.find_first_of("xX");
    // 800x600 splits at the first x into 800 and 600; 1x2x3 fails, as 2x3 is not a number. The
    // message from Int is replaced by one that shows the form. The width may already be stored
    // when the height is refused.
    if (x == std::string::npos || !Int(name, v.substr(0, x), 1, 20000, &s.width, error) ||
        !Int(name, v.substr(x + 1), 1, 30000, &s.height, error)) {
      *error = "--sim-size " + v + ": expected WIDTHxHEIGHT in pixels";
      return false;
    }
  } else if (name == "sim-scan-time") {
    return Int(name, v, 0, 600, &s.scanSeconds, error);
  } else if (name == "sim-pattern") {
    if (v != "sheets" && v != "classic") {
      *error = "--sim-pattern " + v + ": expected sheets or classic";
      return false;
    }
    s.classic = v == "classic";
  } else if (name == "sim-blank" || name == "sim-noise") {
    if (!DvdSimulatorSidesValid(v.c_str())) {
      *error = "--" + name + " " + v + kSidesExpected;
      return false;
    }
    (name == "sim-blank" ? s.blankSides : s.noiseSides) = v;
  } else if (name == "sim-rotate") {
    const size_t colon = v.find(':');
    // Without a colon, substr(0, npos) is the entire text. -2.5:1,3 gives the degrees -2.5 and the
    // sides 1,3.
    const std::string degrees = v.substr(0, colon);
    const std::string sides = colon == std::string::npos ? "" : v.substr(colon + 1);
    char* end = nullptr;
    const double d = std::strtod(degrees.c_str(), &end);
    // The range is tested as a negated condition so that NaN, which strtod accepts, is refused
    // too: both comparisons with it are false.
    if (degrees.empty() || *end != '\0' || !(d >= -45 && d <= 45)) {
      *error = "--sim-rotate " + v + ": expected degrees from -45 to 45";
      return false;
    }
    // A colon promises sides, so "5:" is refused, while "5" alone passes with empty sides.
    if (colon != std::string::npos && (sides.empty() || !DvdSimulatorSidesValid(sides.c_str()))) {
      *error = "--sim-rotate " + v + kSidesExpected;
      return false;
    }
    // Rounds to the nearest thousandth of a degree: 1.2346 becomes 1234.6 and then 1235, where a
    // plain cast would give 1234.
    s.rotateMilliDegrees = static_cast<int>(std::lround(d * 1000));
    s.rotateSides = sides;
  } else if (name == "sim-refuse") {
    s.refuse = true;
  } else if (name == "sim-no-device") {
    s.noDevice = true;
  } else if (name == "sim-no-answer") {
    s.noAnswer = true;
  } else if (name == "sim-empty-feeder") {
    s.emptyFeeder = true;
  } else if (name == "device") {
    o->device = v;
  } else if (name == "password-file") {
    o->passwordFile = v;
  } else if (name == "listen") {
    o->listen.push_back(v);
  } else if (name == "listen-network") {
    o->listenNetwork = true;
  } else if (name == "port") {
    // Keeps --port 8090 apart from the default of the same value.
    o->portGiven = true;
    return Int(name, v, 0, 65535, &o->port, error);
  } else if (name == "allow") {
    o->allow.push_back(v);
  } else if (name == "max-connections") {
    return Int(name, v, 1, 100000, &o->maxConnections, error);
  } else if (name == "max-per-address") {
    return Int(name, v, 1, 100000, &o->maxPerAddress, error);
  } else if (name == "tls-cert") {
    o->tlsCert = v;
  } else if (name == "tls-key") {
    o->tlsKey = v;
  } else if (name == "access-log") {
    o->accessLog = v;
  } else if (name == "hold") {
    return Int(name, v, 0, 3600, &o->holdSeconds, error);
  } else if (name == "job-idle") {
    return Int(name, v, 1, 86400, &o->jobIdleSeconds, error);
  } else if (name == "name") {
    o->name = v;
  } else if (name == "state-dir") {
    o->stateDir = v;
  } else if (name == "capture") {
    if (v.empty()) {
      *error = "--capture needs a file name";
      return false;
    }
    o->capture = v;
  } else if (name == "no-mdns") {
    o->noMdns = true;
  } else if (name == "skip-blank") {
    char* end = nullptr;
    const double percent = v.empty() ? -1 : std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !(percent >= 0 && percent <= 100)) {
      *error = "--skip-blank " + v + ": expected the ink in percent of the page, 0 to 100";
      return false;
    }
    o->skipBlank = percent;
  } else if (name == "deskew") {
    o->deskew = true;
  } else if (name == "ocr") {
    if (v.empty()) {
      *error = "--ocr needs Tesseract's name of a language, such as eng";
      return false;
    }
    o->ocr = v;
  } else if (name == "help") {
    o->help = true;
  } else if (name == "version") {
    o->version = true;
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, ServerOptions* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.compare(0, 2, "--") != 0) {
      *error = "unknown argument " + a + " (--help lists the options)";
      return false;
    }
    std::string name = a.substr(2), value;
    // Splits at the first equals sign, so --name=a=b gives the value a=b.
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* opt = nullptr;
    for (const Option& x : kOptions)
      if (name == x.name) opt = &x;
    if (opt == nullptr) {
      *error = "unknown option --" + name + " (--help lists the options)";
      return false;
    }
    // An inline value may be empty (--name=), as it counts as given. Otherwise the next argument
    // is taken whatever it looks like: --name --simulate names the scanner "--simulate". The ++i
    // keeps the loop from reading it again as an option.
    if (opt->arg == Arg::kValue && !inlineValue) {
      if (i + 1 >= argc) {
        *error = "--" + name + " needs a value (" + opt->value + ")";
        return false;
      }
      value = argv[++i];
    } else if (opt->arg == Arg::kNone && inlineValue) {
      *error = "--" + name + " takes no value";
      return false;
    }
    if (!Take(name, value, o, error)) return false;
  }
  // Exactly one of the two being set is the error. An empty value, as from --tls-cert=, counts as
  // not set.
  if (o->tlsCert.empty() != o->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key come together";
    return false;
  }
  if (o->passwordFile == "-") {
    *error = "--password-file -: a server reads its password from a file";
    return false;
  }
  return true;
}

std::string HelpText() {
  std::string t =
      "Usage: dovaduvi-escld [OPTION]...\n"
      "Share the scanner with the network's clients as an eSCL (AirScan) scanner at\n"
      "http://ADDRESS:PORT/eSCL. Who may connect is decided by --allow alone: there is\n"
      "no HTTP authentication.\n\n";
  for (const Option& o : kOptions) {
    std::string left = std::string("  --") + o.name + (o.value ? std::string(" ") + o.value : "");
    // The help column starts after 28 characters. "  --simulate" has 12 and is padded with 16
    // blanks; a left part of 28 or more would touch the help, which then goes on the next line
    // behind 28 blanks.
    if (left.size() < 28)
      left.resize(28, ' ');
    else
      left += "\n" + std::string(28, ' ');
    t += left + o.help + "\n";
  }
  return t;
}

}  // namespace dvdescl
