// A program that captures a connection and leaves the process without
// disconnecting: the capture must still reach its file.
//   capture_exit_connected FILE
#include <cstdio>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "platform/platform.h"
#include "simulator/simulator.h"
#include "tests/engine/harness.h"

// The library's threads go on until the process ends: what they use is
// never destroyed.
dvd::sim::Simulator* g_sim = nullptr;
dvd::test::Window* g_window = nullptr;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dvd::plat::SetClockScale(dvd::test::kScale);
  g_sim = new dvd::sim::Simulator(dvd::test::SimOptions());
  DoVadUviSetDriver(g_sim->Driver());
  DoVadUviSetCapture(argv[1]);
  g_window = new dvd::test::Window();
  MachineInfo record = dvd::test::CallerRecord("exit");
  if (DoVadUviConnect(g_window->handle(), &record) != 0) return 1;
  if (g_window->WaitStatus(SCN_STATUS_READY) < 0) return 1;
  std::printf("connected\n");
  std::fflush(stdout);
  return 0;  // no DoVadUviDisConnect
}
