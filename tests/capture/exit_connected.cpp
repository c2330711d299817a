// A program that captures a connection and leaves the process without
// disconnecting: the capture must still reach its file.
//   capture_exit_connected FILE
#include <cstdio>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "platform/platform.h"
#include "simulator/simulator.h"
#include "tests/engine/harness.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dvd::plat::SetClockScale(dvd::test::kScale);
  static dvd::sim::Simulator sim(dvd::test::SimOptions());
  DoVadUviSetDriver(sim.Driver());
  DoVadUviSetCapture(argv[1]);
  static dvd::test::Window window;
  MachineInfo record = dvd::test::CallerRecord("exit");
  if (DoVadUviConnect(window.handle(), &record) != 0) return 1;
  if (window.WaitStatus(SCN_STATUS_READY) < 0) return 1;
  std::printf("connected\n");
  std::fflush(stdout);
  return 0;  // no DoVadUviDisConnect
}
