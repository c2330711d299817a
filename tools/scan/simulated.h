// The built-in scanner of --simulate: the scanner simulator of
// libdovaduvi-sim (dovaduvi/simulator.h) set up from the --sim-* options.
#pragma once

#include <memory>

#include "dovaduvi/driver.h"
#include "tools/scan/options.h"

namespace dvdscan {

class SimulatedScanner {
 public:
  explicit SimulatedScanner(const SimulatorChoice& choice);
  ~SimulatedScanner();
  SimulatedScanner(const SimulatedScanner&) = delete;
  SimulatedScanner& operator=(const SimulatedScanner&) = delete;
  const DvdDriver* Driver() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvdscan
