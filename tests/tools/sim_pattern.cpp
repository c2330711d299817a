// Test helper: writes the simulator's pixels of one page to stdout, so that
// the end-to-end tests of dovaduvi-scan can hold a page file, decoded by an
// independent reader, against the pattern the simulator sent.
//
//   sim-pattern color|gray PATTERN WIDTH HEIGHT
//
// color: 3 bytes per pixel in the order blue, green, red; gray: 1 byte per
// pixel; rows top-down, no padding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simulator/simulator.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s color|gray PATTERN WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const uint32_t pattern = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  std::vector<uint8_t> pixels;
  if (std::strcmp(argv[1], "color") == 0)
    pixels = dvd::sim::ColourPagePixels(pattern, width, height);
  else if (std::strcmp(argv[1], "gray") == 0)
    pixels = dvd::sim::GreyPagePixels(pattern, width, height);
  else
    return 2;
  return std::fwrite(pixels.data(), 1, pixels.size(), stdout) == pixels.size() ? 0 : 1;
}
