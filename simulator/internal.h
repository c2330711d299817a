// Shared inside the simulator library only.
#pragma once

#include <cstdint>
#include <vector>

#include "simulator/simulator.h"

namespace dvd {
namespace sim {

enum class StreamKind { kColour, kGrey, kRaw };

struct BuiltPage {
  StreamKind kind = StreamKind::kRaw;
  std::vector<std::vector<uint8_t>> blocks;
  // Colour: the stream offset (over all blocks) where each received row
  // begins, and the received row's size.
  std::vector<size_t> rowStarts;
  size_t rowBytes = 0;
};

StreamKind KindOf(const ScanRequest& request);
BuiltPage BuildPage(const ScanRequest& request, uint32_t pattern, uint32_t width, uint32_t height,
                    const Cut& cut, bool broken);

}  // namespace sim
}  // namespace dvd
