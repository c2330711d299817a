/*
 * Copies a front end's choices for the simulated scanner into the simulator's option record,
 * turning counts below zero into 0 and empty side lists into null.
 */
#include "caller/simulated.h"

#include <cstdint>

namespace dvdcaller {

DvdSimulatorOptions SimulatorOptions(const SimulatorChoice& choice) {
  DvdSimulatorOptions o;
  // Has to run before the assignments: it fills the whole record, so a field not set below keeps
  // the simulator's own default.
  DvdSimulatorInitOptions(&o);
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
  o.emptyFeeder = choice.emptyFeeder;
  o.pattern = choice.classic ? DVD_SIM_CLASSIC : DVD_SIM_SHEETS;
  auto sides = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  o.blankSides = sides(choice.blankSides);
  o.noiseSides = sides(choice.noiseSides);
  o.rotateMilliDegrees = choice.rotateMilliDegrees;
  o.rotateSides = sides(choice.rotateSides);
  return o;
}

}  // namespace dvdcaller
