// The built-in scanner of a front end's simulated mode: what the --sim-*
// options (or the SANE backend's sim-* lines) choose, and the scanner
// simulator's options (dovaduvi/simulator.h) made from it.
#pragma once

#include <string>

#include "dovaduvi/simulator.h"

namespace dvdcaller {

// What the simulator does.
struct SimulatorChoice {
  bool enabled = false;
  int pages = 3;            // sheets in the feeder (ADF); the flatbed always gives one
  int jamAt = 0;            // 0: never; n: a paper jam at page n
  int coverOpenAt = 0;      // 0: never; n: the top cover opens at page n
  int panelCancelAt = 0;    // 0: never; n: cancel pressed on the panel at page n
  int clearAfterMs = 3000;  // a jam or an open cover is cleared after this long
  int width = 0;            // 0: the page size follows the paper and the resolution
  int height = 0;
  int scanSeconds = 0;         // each page takes about this long to come (polls answered "not yet")
  bool refuse = false;         // the scanner refuses every scan request
  bool noDevice = false;       // no scanner attached
  bool noAnswer = false;       // the scanner never answers a connection request
  bool emptyFeeder = false;    // the feeder holds no sheet
  bool classic = false;        // the abstract test pattern instead of readable sheets
  std::string blankSides;      // sides that show only the background ("" none)
  std::string noiseSides;      // sides with light noise
  int rotateMilliDegrees = 0;  // sides drawn turned counterclockwise
  std::string rotateSides;     // ... these ("" every side)
};

// The simulator's options from the choice. The front ends hold their values
// within the simulator's limits, so it is always made. The lists of sides
// point into `choice`, which must outlive the simulator's creation.
DvdSimulatorOptions SimulatorOptions(const SimulatorChoice& choice);

}  // namespace dvdcaller
