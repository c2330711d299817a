// A whole scan job at real speed, as a caller runs it, against the shared
// library and the simulator library (libdovaduvi.so, libdovaduvi-sim.so),
// beside the pauses that the protocol makes the job wait; and the CPU time
// of a connection that stays idle.
//
//   dvd_job_bench job PAGES DPI [jpeg]   one colour A4 job of PAGES sheets
//                                  (bitmap pages; jpeg: JPEG pages)
//   dvd_job_bench idle SECONDS     connected and idle for SECONDS
//
// `job` prints one line of key=value pairs:
//   wall      DoVadUviStart to the message that no page follows (2253, id 0)
//   pauses    the scan thread's pauses on that path, counted from the wire
//             (below), up to the answer of JobEndReq
//   monitor   the answer of JobEndReq to the message: the monitor thread's
//             cycle (500 ms) that the end of the pages waits for, counted as
//             mandated whatever it was
//   ratio     wall / (pauses + monitor)
//   cpu       the process's CPU time meanwhile (library, simulator, caller)
//   margin    the least time by which a bulk-in read came later than the
//             pause before it demands (negative: a pause was cut short)
//
// The pauses, from the wire as a pass-through driver sees it (a microsecond
// stamp as each call comes and as it returns):
//   a read after a bulk-out write (the scan request's acknowledgement):
//     1500 ms + 30 ms (the reply reads pass no byte count);
//   the first read after a page data request: 1 ms + 30 ms; every read
//     after a read that delivered data: 1 ms; after an empty read: 31 ms;
//   each page data request: the 200 ms jam test before it, and 1000 ms more
//     after an answer "not yet".
// A read's pause counts from the end of the exchange before its try on the
// wire to the start of the try: the IOCTL_SET_TIMEOUT that each transfer
// sends right before itself belongs to the try.
// Each page file is deleted as soon as it is handed over.
#include <dovaduvi/dovaduvi.h>
#include <dovaduvi/driver.h>
#include <dovaduvi/simulator.h>
#include <dovaduvi/window.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

int64_t NowMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// ------------------------------------------------------------ the wire

struct Call {
  enum Kind : uint8_t { kRead, kWrite, kRequest, kTimeout, kOther } kind;
  uint8_t request = 0;  // kRequest: the vendor request code
  uint8_t replyCode = 0;
  uint32_t bytes = 0;  // kRead: bytes delivered
  int64_t start = 0, end = 0;
};

constexpr uint8_t kPageDataReq = 0x82;
constexpr uint8_t kJobEndReq = 0x83;

// The pauses on the way from the start to JobEndReq's answer, counted call
// by call as the calls come (nothing of the wire is kept, so the process's
// memory is the library's and the simulator's).
struct Tally {
  int64_t pauses = 0, jobEnd = 0, previousEnd = 0, margin = INT64_MAX;
  int64_t tryStart = 0;  // the start of the time-out before the next transfer
  uint64_t reads = 0;
  int64_t excess = 0, inRead = 0;
  bool replyRead = false, firstOfPage = false, lastEmpty = false;

  void Take(const Call& x) {
    if (x.kind == Call::kTimeout) {
      if (tryStart == 0) tryStart = x.start;
      return;
    }
    const int64_t start = tryStart != 0 ? tryStart : x.start;
    tryStart = 0;
    switch (x.kind) {
      case Call::kWrite:
        replyRead = true;
        break;
      case Call::kRequest:
        if (x.request == kPageDataReq) {
          pauses += 200000 + (x.replyCode == kPageDataReq ? 0 : 1000000);
          replyRead = false;
          firstOfPage = true;
        }
        if (x.request == kJobEndReq && jobEnd == 0) jobEnd = x.end;
        break;
      case Call::kRead: {
        int64_t pause;
        if (replyRead) {
          pause = 1530000;
        } else {
          pause = firstOfPage || lastEmpty ? 31000 : 1000;
          ++reads;
        }
        firstOfPage = false;
        lastEmpty = x.bytes == 0;
        if (jobEnd == 0) pauses += pause;
        margin = std::min(margin, start - previousEnd - pause);
        if (!replyRead && jobEnd == 0) {
          excess += start - previousEnd - pause;
          inRead += x.end - x.start;
        }
        break;
      }
      case Call::kTimeout:
      case Call::kOther:
        break;
    }
    previousEnd = x.end;
  }
};

struct Wire {
  const DvdDriver* inner = nullptr;
  DvdDriver table{};
  std::mutex mutex;
  Tally tally;
  bool on = false;

  void Add(const Call& c) {
    std::lock_guard<std::mutex> lock(mutex);
    if (on) tally.Take(c);
  }
};

Wire g_wire;

void* OpenSet(void*) { return g_wire.inner->open_interface_set(g_wire.inner->context); }
int EnumInterface(void*, void* set, uint32_t index, char* path, uint32_t size, uint32_t* req) {
  return g_wire.inner->enum_interface(g_wire.inner->context, set, index, path, size, req);
}
void CloseSet(void*, void* set) { g_wire.inner->close_interface_set(g_wire.inner->context, set); }
DvdHandle Open(void*, const char* path, uint32_t access, uint32_t share) {
  return g_wire.inner->open(g_wire.inner->context, path, access, share);
}
int Ioctl(void*, DvdHandle h, uint32_t code, const void* in, uint32_t inSize, void* out,
          uint32_t outSize, uint32_t* returned) {
  Call c{Call::kOther};
  c.start = NowMicros();
  const int ok =
      g_wire.inner->ioctl(g_wire.inner->context, h, code, in, inSize, out, outSize, returned);
  c.end = NowMicros();
  if (code == DVD_IOCTL_SET_TIMEOUT) c.kind = Call::kTimeout;
  if (code == DVD_IOCTL_SEND_USB_REQUEST && inSize >= sizeof(DvdIoBlockEx)) {
    c.kind = Call::kRequest;
    c.request = static_cast<const DvdIoBlockEx*>(in)->bRequest;
    if (ok && *returned >= 6) c.replyCode = static_cast<const uint8_t*>(out)[4];
  }
  g_wire.Add(c);
  return ok;
}
int Read(void*, DvdHandle h, void* buffer, uint32_t size, uint32_t* got) {
  Call c{Call::kRead};
  c.start = NowMicros();
  const int ok = g_wire.inner->read(g_wire.inner->context, h, buffer, size, got);
  c.end = NowMicros();
  c.bytes = ok ? *got : 0;
  g_wire.Add(c);
  return ok;
}
int Write(void*, DvdHandle h, const void* data, uint32_t size, uint32_t* written) {
  Call c{Call::kWrite};
  c.start = NowMicros();
  const int ok = g_wire.inner->write(g_wire.inner->context, h, data, size, written);
  c.end = NowMicros();
  g_wire.Add(c);
  return ok;
}
int Close(void*, DvdHandle h) { return g_wire.inner->close(g_wire.inner->context, h); }
uint32_t LastError(void*) { return g_wire.inner->last_error(g_wire.inner->context); }
int Cancel(void*, DvdHandle h) {
  return g_wire.inner->cancel != nullptr ? g_wire.inner->cancel(g_wire.inner->context, h) : 1;
}

const DvdDriver* WireDriver(const DvdDriver* inner) {
  g_wire.inner = inner;
  DvdDriver& t = g_wire.table;
  t.version = DVD_DRIVER_VERSION;
  t.context = &g_wire;
  t.open_interface_set = OpenSet;
  t.enum_interface = EnumInterface;
  t.close_interface_set = CloseSet;
  t.open = Open;
  t.ioctl = Ioctl;
  t.read = Read;
  t.write = Write;
  t.close = Close;
  t.last_error = LastError;
  t.cancel = Cancel;
  return &t;
}

// ------------------------------------------------------------ the caller

struct Connection {
  DvdSimulator* sim = nullptr;
  void* window = nullptr;
  std::string folder;  // under /tmp
};

bool Connect(Connection* c, uint32_t pages) {
  DvdSimulatorOptions o;
  DvdSimulatorInitOptions(&o);
  o.pages = pages;
  c->sim = DvdSimulatorCreate(&o);
  if (c->sim == nullptr) return false;
  DoVadUviSetDriver(WireDriver(DvdSimulatorDriver(c->sim)));
  c->window = DvdWindowCreate();
  MachineInfo info;
  std::memset(&info, 0, sizeof info);
  c->folder = "dvd-job-bench-" + std::to_string(getpid());
  std::snprintf(info.FolderName, sizeof info.FolderName, "%s", c->folder.c_str());
  mkdir(("/tmp/" + c->folder).c_str(), 0700);
  if (DoVadUviConnect(c->window, &info) != 0) return false;
  DvdMessage m;
  do {
    if (DvdWindowGetMessage(c->window, 30000, &m) != 1) return false;
  } while (!(m.message == VXSCN_SCAN_STATUS && m.wParam == SCN_STATUS_READY));
  return true;
}

void Disconnect(Connection* c) {
  DoVadUviDisConnect();
  DvdWindowDestroy(c->window);
  DoVadUviSetDriver(nullptr);
  DvdSimulatorDestroy(c->sim);
  rmdir(("/tmp/" + c->folder).c_str());
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Job(uint32_t pages, int32_t dpi, bool jpeg) {
  Connection c;
  if (!Connect(&c, pages)) {
    std::fprintf(stderr, "dvd_job_bench: no connection\n");
    return 1;
  }
  ScanSettings s;
  std::memset(&s, 0, sizeof s);
  s.nFileFormat = 2;
  s.nImgSize = 4;  // A4
  s.nResizeImg = 4;
  s.nImgPos = 1;  // the feeder when it holds paper
  s.nRez = dpi;
  s.nClrMode = 3;  // colour bitmap pages
  s.nImgType = 3;
  s.nScanModed = 1;
  if (jpeg) {
    s.nFileFormat = 1;
    s.nJpegCompRate = 4;
  }

  const double cpuStart = CpuSeconds();
  const int64_t start = NowMicros();
  {
    std::lock_guard<std::mutex> lock(g_wire.mutex);
    g_wire.tally = Tally();
    g_wire.tally.previousEnd = start;
    g_wire.on = true;
  }
  DoVadUviStart(&s, 0);
  int64_t end = 0;
  uint32_t received = 0;
  DvdMessage m;
  while (DvdWindowGetMessage(c.window, 120000, &m) == 1) {
    if (m.message != VXSCN_SCANFILE_NUM) continue;
    if (m.wParam == 0) {
      end = NowMicros();
      break;
    }
    ++received;
    unlink(("/tmp/" + c.folder + "/" + std::to_string(static_cast<int32_t>(m.wParam))).c_str());
    DoVadUviNextPageReq();
  }
  const double cpu = CpuSeconds() - cpuStart;
  {
    std::lock_guard<std::mutex> lock(g_wire.mutex);
    g_wire.on = false;
  }
  Disconnect(&c);
  if (end == 0 || received != pages) {
    std::fprintf(stderr, "dvd_job_bench: %u of %u pages, %s\n", received, pages,
                 end == 0 ? "no end" : "ended");
    return 1;
  }

  Tally t;
  {
    std::lock_guard<std::mutex> lock(g_wire.mutex);
    t = g_wire.tally;
  }
  const double wall = (end - start) / 1e6;
  const double monitor = (end - t.jobEnd) / 1e6;
  std::printf(
      "pages=%u dpi=%d reads=%llu wall=%.3f pauses=%.3f monitor=%.3f ratio=%.4f margin=%lld "
      "cpu=%.2f\n",
      pages, dpi, static_cast<unsigned long long>(t.reads), wall, t.pauses / 1e6, monitor,
      wall / (t.pauses / 1e6 + monitor), static_cast<long long>(t.margin), cpu);
  if (std::getenv("DVD_JOB_BENCH_DETAIL"))
    std::printf("per page read: %.1f us past its pause, %.1f us in the read\n",
                t.excess / static_cast<double>(t.reads), t.inRead / static_cast<double>(t.reads));
  return 0;
}

int Idle(uint32_t seconds) {
  Connection c;
  if (!Connect(&c, 1)) {
    std::fprintf(stderr, "dvd_job_bench: no connection\n");
    return 1;
  }
  // The status messages of the idle state pile up in the window meanwhile.
  const double cpu0 = CpuSeconds();
  const int64_t t0 = NowMicros();
  sleep(seconds);
  const double cpu = CpuSeconds() - cpu0;
  const double wall = (NowMicros() - t0) / 1e6;
  Disconnect(&c);
  std::printf("seconds=%.1f cpu=%.4f share=%.4f\n", wall, cpu, 100.0 * cpu / wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "jpeg") == 0)) &&
      std::strcmp(argv[1], "job") == 0)
    return Job(static_cast<uint32_t>(std::atoi(argv[2])), std::atoi(argv[3]), argc == 5);
  if (argc == 3 && std::strcmp(argv[1], "idle") == 0)
    return Idle(static_cast<uint32_t>(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: dvd_job_bench job PAGES DPI [jpeg] | idle SECONDS\n");
  return 2;
}
