// Test helper: writes the simulator's pixels of one page to stdout, so that
// the end-to-end tests of the front ends can hold a page file, decoded by an
// independent reader, against the page the simulator sent.
//
//   sim-pattern color|gray|mono PAGE WIDTH HEIGHT [OPTION ...]
//
// PAGE: the page's number in its job (its side: with --duplex side 2k - 1 is
// the front of sheet k, side 2k its back). What the scan asked for, as the
// scanner saw it:
//   --dpi N             resolution (300)
//   --paper NAME        paper of the request's R line (A4)
//   --area LEFT,TOP     the scan area's top left corner in millimetres
//   --duplex            both sides of each sheet
// and how the simulator was set up, as dovaduvi-scan's options say:
//   --sim-pattern sheets|classic   (sheets)
//   --sim-blank SIDES, --sim-noise SIDES, --sim-rotate DEG[:SIDES]
//
// color: 3 bytes per pixel in the order blue, green, red; gray: 1 byte per
// pixel; mono: packed rows, most significant bit first, 1 black; rows
// top-down, no padding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulator/simulator.h"

namespace {

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s color|gray|mono PAGE WIDTH HEIGHT [--dpi N] [--paper NAME] "
               "[--area LEFT,TOP] [--duplex] [--sim-pattern sheets|classic] [--sim-blank SIDES] "
               "[--sim-noise SIDES] [--sim-rotate DEG[:SIDES]]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage(argv[0]);
  const std::string mode = argv[1];
  const uint32_t page = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));

  dvd::sim::ScanRequest request;
  request.valid = true;
  request.R = "A4";
  request.S = "AUTO";
  request.E = "OFF";
  request.B = "SIMPLEX";
  request.dpi = 300;
  dvd::sim::PageLook look;
  for (int i = 5; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--duplex") {
      request.B = "DUPLEX";
      continue;
    }
    if (i + 1 >= argc) return Usage(argv[0]);
    const std::string value = argv[++i];
    if (option == "--dpi") {
      request.dpi = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--paper") {
      request.R = value;
    } else if (option == "--area") {
      request.E = "ON";
      if (std::sscanf(value.c_str(), "%d,%d", &request.A[0], &request.A[1]) != 2)
        return Usage(argv[0]);
    } else if (option == "--sim-pattern") {
      if (value == "classic")
        look.style = dvd::sim::PageLook::Style::kClassic;
      else if (value != "sheets")
        return Usage(argv[0]);
    } else if (option == "--sim-blank") {
      if (!dvd::sim::ParseSides(value, &look.blank)) return Usage(argv[0]);
    } else if (option == "--sim-noise") {
      if (!dvd::sim::ParseSides(value, &look.noise)) return Usage(argv[0]);
    } else if (option == "--sim-rotate") {
      const size_t colon = value.find(':');
      look.rotateDegrees = std::strtod(value.substr(0, colon).c_str(), nullptr);
      if (colon != std::string::npos &&
          !dvd::sim::ParseSides(value.substr(colon + 1), &look.rotate))
        return Usage(argv[0]);
    } else {
      return Usage(argv[0]);
    }
  }
  dvd::sim::PixelKind kind = dvd::sim::PixelKind::kColourBgr;
  if (mode == "gray")
    kind = dvd::sim::PixelKind::kGrey;
  else if (mode == "mono")
    kind = dvd::sim::PixelKind::kMonoBits;
  else if (mode != "color")
    return Usage(argv[0]);
  const std::vector<uint8_t> pixels =
      dvd::sim::PagePixels(request, look, page, width, height, kind);
  return std::fwrite(pixels.data(), 1, pixels.size(), stdout) == pixels.size() ? 0 : 1;
}
