/*
 * Turns configuration text into a Config, and a colon-separated folder list into the folders to
 * search. ParseConfig works line by line: it strips the comment, splits off the key at the first
 * blank, and checks the rest by the rules of that key. A complaint lands in one string per line
 * and is reported at the end of the loop, so parsing carries on after a bad line. Nothing is kept
 * between calls, and no file is opened here.
 */
#include "sane/conf.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "dovaduvi/simulator.h"

namespace dvdsane {

namespace {

bool ParseCount(const std::string& text, unsigned long min, unsigned long max, uint32_t* out) {
  // Digits only: strtoul by itself would skip leading blanks and accept a sign, turning "-1" into
  // a huge number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would reject
  // a good number.
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  // Without this return, substr would be given npos as its start and throw.
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

const char* const kSidesExpected =
    "expected all, fronts, backs, none or side numbers and ranges (1,3-5)";

}  // namespace

// A key given twice takes its later value. A number out of range leaves its field as it was, at
// the default or at what an earlier line set.
Config ParseConfig(const std::string& text, std::vector<std::string>* problems) {
  Config c;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    // Counted before blank and comment lines are skipped, so reported numbers match those in the
    // file.
    ++number;
    const size_t hash = raw.find('#');
    // The first '#' cuts the line wherever it stands, so no value can contain one.
    const std::string line = Trim(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (line.empty()) continue;
    const size_t gap = line.find_first_of(" \t");
    const std::string key = line.substr(0, gap);
    // Only the first gap splits: "user  Ann Lee" gives the value "Ann Lee", inner blank kept.
    const std::string value = gap == std::string::npos ? "" : Trim(line.substr(gap));
    std::string bad;
    auto count = [&](unsigned long min, unsigned long max, uint32_t* out, const char* what) {
      if (!ParseCount(value, min, max, out))
        bad = "expected " + std::to_string(min) + " to " + std::to_string(max) + " " + what;
    };
    auto flag = [&](bool* out) {
      if (!value.empty()) bad = "takes no value";
      *out = true;
    };
    if (key == "usb") {
      if (value == "on" || value.empty())
        c.usb = true;
      else if (value == "off")
        c.usb = false;
      else
        bad = "expected on or off";
    } else if (key == "user") {
      c.user = value;
    } else if (key == "code") {
      c.code = value;
    } else if (key == "password-file") {
      if (value.empty()) bad = "expected a file name";
      c.passwordFile = value;
    } else if (key == "capture") {
      if (value.empty()) bad = "expected a file name";
      c.capture = value;
    } else if (key == "simulate") {
      flag(&c.sim.enabled);
    } else if (key == "sim-pages") {
      count(1, 10000, &c.sim.pages, "sheets");
    } else if (key == "sim-jam-at") {
      count(1, 10000, &c.sim.jamAt, "(a page number)");
    } else if (key == "sim-cover-open-at") {
      count(1, 10000, &c.sim.coverOpenAt, "(a page number)");
    } else if (key == "sim-panel-cancel-at") {
      count(1, 10000, &c.sim.panelCancelAt, "(a page number)");
    } else if (key == "sim-clear-after") {
      count(0, 600000, &c.sim.clearAfterMs, "ms");
    } else if (key == "sim-scan-time") {
      count(0, 600, &c.sim.scanSeconds, "seconds");
    } else if (key == "sim-refuse") {
      flag(&c.sim.refuse);
    } else if (key == "sim-pattern") {
      if (value != "sheets" && value != "classic")
        bad = "expected sheets or classic";
      else
        c.sim.classic = value == "classic";
    } else if (key == "sim-blank" || key == "sim-noise") {
      if (!DvdSimulatorSidesValid(value.c_str()))
        bad = kSidesExpected;
      else
        (key == "sim-blank" ? c.sim.blankSides : c.sim.noiseSides) = value;
    } else if (key == "sim-rotate") {
      // "1.5:1,3-5" gives 1500 millidegrees and the sides "1,3-5". Without a colon the sides
      // become empty, while "1.5:" is refused.
      const size_t colon = value.find(':');
      const std::string degrees = value.substr(0, colon);
      const std::string sides = colon == std::string::npos ? "" : value.substr(colon + 1);
      char* end = nullptr;
      const double d = std::strtod(degrees.c_str(), &end);
      // Written as a negated range so that "nan", which strtod accepts, fails too.
      if (degrees.empty() || *end != '\0' || !(d >= -45 && d <= 45))
        bad = "expected degrees from -45 to 45, then :SIDES if not every side";
      else if (colon != std::string::npos &&
               (sides.empty() || !DvdSimulatorSidesValid(sides.c_str())))
        bad = kSidesExpected;
      else {
        c.sim.rotateMilliDegrees = static_cast<int32_t>(std::lround(d * 1000));
        c.sim.rotateSides = sides;
      }
    } else if (key == "sim-size") {
      const size_t x = value.find('x');
      // Both numbers are parsed into locals first, so a bad height cannot leave a new width beside
      // the old height.
      uint32_t w = 0, h = 0;
      if (x == std::string::npos || !ParseCount(value.substr(0, x), 1, 20000, &w) ||
          !ParseCount(value.substr(x + 1), 1, 30000, &h))
        bad = "expected WxH, W 1 to 20000 and H 1 to 30000";
      else {
        c.sim.width = w;
        c.sim.height = h;
      }
    } else {
      bad = "unknown setting";
    }
    if (!bad.empty() && problems != nullptr)
      problems->push_back("line " + std::to_string(number) + ": " + line + ": " + bad);
  }
  return c;
}

std::vector<std::string> ConfigFolders(const char* saneConfigDir, const std::string& defaultDir) {
  std::vector<std::string> out;
  if (saneConfigDir == nullptr || *saneConfigDir == '\0') {
    out.push_back(defaultDir);
    return out;
  }
  std::string list = saneConfigDir;
  size_t from = 0;
  while (true) {
    const size_t colon = list.find(':', from);
    const std::string part =
        list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    out.push_back(part.empty() ? defaultDir : part);
    if (colon == std::string::npos) break;
    // After a trailing colon this equals the length, where substr still gives an empty part: "/a:"
    // yields "/a", then the default folder.
    from = colon + 1;
  }
  return out;
}

}  // namespace dvdsane
