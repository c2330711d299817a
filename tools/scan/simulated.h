// The built-in scanner of --simulate: the scanner simulator of
// libdovaduvi-sim (dovaduvi/simulator.h) set up from the --sim-* options.
#pragma once

#include "dovaduvi/simulator.h"
#include "tools/scan/options.h"

namespace dvdscan {

// The simulator's options from the --sim-* options. Their limits lie
// within the simulator's, so it is always made. The lists of sides point
// into `choice`.
DvdSimulatorOptions SimulatorOptions(const SimulatorChoice& choice);

}  // namespace dvdscan
