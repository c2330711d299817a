// The CPU time of a connection that stays idle, through the shared library
// and the simulator library (libdovaduvi-sim.so): connected, in READY, for
// SECONDS, with the scan thread's and the monitor thread's 500 ms cycles
// running and nothing else.
//
//   dvd_idle_bench SECONDS
//
// prints one line of key=value pairs: seconds (the wall time measured),
// cpu (the process's CPU time meanwhile) and share (cpu over seconds, in
// percent of one core). Whole jobs are timed by bench/scan_bench.py.
#include <dovaduvi/dovaduvi.h>
#include <dovaduvi/simulator.h>
#include <dovaduvi/window.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int64_t NowMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Idle(uint32_t seconds) {
  DvdSimulator* sim = DvdSimulatorCreate(nullptr);
  if (sim == nullptr) return 1;
  DoVadUviSetDriver(DvdSimulatorDriver(sim));
  void* window = DvdWindowCreate();
  MachineInfo info;
  std::memset(&info, 0, sizeof info);
  const std::string folder = "dvd-idle-bench-" + std::to_string(getpid());
  std::snprintf(info.FolderName, sizeof info.FolderName, "%s", folder.c_str());
  mkdir(("/tmp/" + folder).c_str(), 0700);
  int result = 1;
  if (DoVadUviConnect(window, &info) == 0) {
    DvdMessage m;
    bool ready = false;
    while (!ready && DvdWindowGetMessage(window, 30000, &m) == 1)
      ready = m.message == VXSCN_SCAN_STATUS && m.wParam == SCN_STATUS_READY;
    if (ready) {
      // The status messages of the idle state pile up in the window meanwhile.
      const double cpu0 = CpuSeconds();
      const int64_t t0 = NowMicros();
      sleep(seconds);
      const double cpu = CpuSeconds() - cpu0;
      const double wall = (NowMicros() - t0) / 1e6;
      std::printf("seconds=%.1f cpu=%.4f share=%.4f\n", wall, cpu, 100.0 * cpu / wall);
      result = 0;
    }
  }
  if (result != 0) std::fprintf(stderr, "dvd_idle_bench: no connection\n");
  DoVadUviDisConnect();
  DvdWindowDestroy(window);
  DoVadUviSetDriver(nullptr);
  DvdSimulatorDestroy(sim);
  rmdir(("/tmp/" + folder).c_str());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::atoi(argv[1]) > 0) return Idle(static_cast<uint32_t>(std::atoi(argv[1])));
  std::fprintf(stderr, "usage: dvd_idle_bench SECONDS\n");
  return 2;
}
