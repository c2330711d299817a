/*
 * Turns the counts and flags of a SimulatorChoice into simulator options, creates the simulator
 * from them and hands out its driver. The simulator lives exactly as long as the SimulatedScanner,
 * so the driver is to be used only within that time.
 */
#include "tools/scan/simulated.h"

#include <cstdint>

#include "dovaduvi/simulator.h"

namespace dvdscan {

struct SimulatedScanner::Impl {
  DvdSimulator* sim = nullptr;
};

SimulatedScanner::SimulatedScanner(const SimulatorChoice& choice) : impl_(new Impl) {
  DvdSimulatorOptions o;
  DvdSimulatorInitOptions(&o);
  // The simulator's counts are unsigned: -1 becomes 0 here instead of wrapping round to
  // 4294967295.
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
  // The --sim-* limits of the options lie within the simulator's, so it is
  // always made.
  impl_->sim = DvdSimulatorCreate(&o);
}

SimulatedScanner::~SimulatedScanner() { DvdSimulatorDestroy(impl_->sim); }

const DvdDriver* SimulatedScanner::Driver() const { return DvdSimulatorDriver(impl_->sim); }

}  // namespace dvdscan
