/*
 * Copies the command line's simulator settings into the simulator library's own options struct,
 * raising negative numbers to 0.
 */
#include "tools/scan/simulated.h"

#include <cstdint>

namespace dvdscan {

DvdSimulatorOptions SimulatorOptions(const SimulatorChoice& choice) {
  DvdSimulatorOptions o;
  // Comes before the assignments, so the values from choice win.
  DvdSimulatorInitOptions(&o);
  // Without the test, the cast would turn -1 into 4294967295.
  auto count = [](int v) { return v > 0 ? static_cast<uint32_t>(v) : 0u; };
  o.pages = count(choice.pages);
  o.width = count(choice.width);
  o.height = count(choice.height);
  o.scanSeconds = count(choice.scanSeconds);
  o.jamAt = count(choice.jamAt);
  o.coverOpenAt = count(choice.coverOpenAt);
  o.panelCancelAt = count(choice.panelCancelAt);
  o.clearAfterMs = count(choice.clearAfterMs);
  o.refuse = choice.refuse;
  o.noDevice = choice.noDevice;
  o.noAnswer = choice.noAnswer;
  return o;
}

}  // namespace dvdscan
