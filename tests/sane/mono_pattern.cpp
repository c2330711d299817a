// Test helper: writes the simulator's black-and-white page to stdout, for
// the scanimage tests: packed rows of 1-bit pixels, most significant bit
// first, 1 black, each row a whole number of bytes.
//
//   sane-mono-pattern PATTERN WIDTH HEIGHT
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "simulator/simulator.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATTERN WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const auto number = [](const char* s) {
    return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  };
  const std::vector<uint8_t> bits =
      dvd::sim::MonoPageBits(number(argv[1]), number(argv[2]), number(argv[3]));
  return std::fwrite(bits.data(), 1, bits.size(), stdout) == bits.size() ? 0 : 1;
}
