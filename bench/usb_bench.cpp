// The libusb driver's cost: a 300 dpi A4 colour page read in 4096-byte
// transfers through the libusb driver from the scanner emulated on USB
// (tests/usb/emulated_scanner.h), beside the same page read from the
// simulator's driver plugged in directly; and the CPU time of a read that
// waits 1 s for nothing.
//
//   umockdev-wrapper build/bench/dvd_usb_bench [repetitions]
//
// The emulated device needs umockdev's preload library. Each figure is the
// median of the repetitions (default 3). CPU times are the whole process's
// (the emulation's threads included) and the reading thread's own.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dovaduvi/driver.h"
#include "simulator/simulator.h"
#include "tests/support/worked_example.h"
#include "tests/usb/emulated_scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, so work in the emulation's threads counts too. Only
// differences between two calls are used.
double ProcessCpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of the calling thread alone, so both readings of a span must be taken on the thread
// that does the reads.
double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: of 4 samples, index 2. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The device and its pipes on one driver.
struct Link {
  // Borrowed, not owned: the driver must outlive the link, whose destructor still calls it.
  const DvdDriver* d;
  DvdHandle device, in, out;

  Link(const DvdDriver* driver, const std::string& path) : d(driver) {
    device = d->open(d->context, path.c_str(), DVD_GENERIC_READ | DVD_GENERIC_WRITE,
                     DVD_FILE_SHARE_READ);
    in = d->open(d->context, (path + "\\0").c_str(), DVD_GENERIC_READ, DVD_FILE_SHARE_READ);
    out = d->open(d->context, (path + "\\1").c_str(), DVD_GENERIC_WRITE, 0);
    if (device == DVD_INVALID_HANDLE || in == DVD_INVALID_HANDLE || out == DVD_INVALID_HANDLE) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      std::exit(1);
    }
  }
  // Closes both pipes before the device they were opened beside.
  ~Link() {
    d->close(d->context, in);
    d->close(d->context, out);
    d->close(d->context, device);
  }
  // Sets all three time-outs to the same number of seconds. They stay in force on the device until
  // the next call.
  void Timeout(uint32_t seconds) {
    DvdTimeouts t{seconds, seconds, seconds};
    uint32_t returned = 0;
    d->ioctl(d->context, device, DVD_IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &returned);
  }
  // Sends one vendor request to the device (0xC0: device to host, vendor type, device as
  // recipient) and returns the reply cut to the bytes that arrived. A failed request gives an
  // empty vector, so callers check the size before they index.
  std::vector<uint8_t> Request(uint8_t code) {
    std::vector<uint8_t> reply(255);
    DvdIoBlockEx block{};
    block.uLength = 255;
    block.pbyData = reinterpret_cast<uintptr_t>(reply.data());
    block.bRequest = code;
    block.bmRequestType = 0xC0;
    block.fTransferDirectionIn = 1;
    uint32_t returned = 0;
    if (!d->ioctl(d->context, device, DVD_IOCTL_SEND_USB_REQUEST, &block, sizeof block,
                  reply.data(), 255, &returned)) {
      // Drops whatever count a failed call may have left, so that no bytes are taken for a reply.
      returned = 0;
    }
    reply.resize(returned);
    return reply;
  }
  // Returns 0 both for a failed read and for one that delivered nothing. IdleRead needs to tell
  // these apart and therefore calls the driver itself.
  uint32_t Read(uint8_t* buffer, uint32_t size) {
    uint32_t got = 0;
    return d->read(d->context, in, buffer, size, &got) ? got : 0;
  }
};

// The figures of one page. Both transfers and bytes include the closing 6-byte frame.
struct PageRun {
  double ms = 0, processCpuMs = 0, threadCpuMs = 0;
  uint32_t transfers = 0;
  uint64_t bytes = 0;
};

// One job of one page: the scan request, the page polled for, then its
// blocks read until the end-of-page frame.
PageRun ReadPage(Link& link) {
  link.Timeout(30);
  link.Request(0x41);
  const std::vector<uint8_t> request = dvd::sim::EncodeScanRequest(dvd::test::ExampleSettings());
  uint32_t written = 0;
  link.d->write(link.d->context, link.out, request.data(), static_cast<uint32_t>(request.size()),
                &written);
  std::vector<uint8_t> block(4096);
  link.Read(block.data(), 128);  // the acknowledgement
  for (int poll = 0; poll < 100; ++poll) {
    const std::vector<uint8_t> reply = link.Request(0x82);
    // The size test comes first because a failed request returns an empty reply.
    if (reply.size() >= 6 && reply[4] == 0x82 && reply[5] == 0x80) break;
  }
  PageRun run;
  // Measuring starts only here, so the scan request, its acknowledgement and the polling are left
  // out of the figures.
  const double cpu0 = ProcessCpuMs(), thread0 = ThreadCpuMs();
  const Clock::time_point start = Clock::now();
  for (;;) {
    const uint32_t got = link.Read(block.data(), 4096);
    if (got == 0) {
      std::fprintf(stderr, "the page ended early\n");
      std::exit(1);
    }
    ++run.transfers;
    run.bytes += got;
    static const uint8_t kPageEnd[6] = {0, 0, 0, 2, 0x82, 0x82};
    // The page ends with a transfer of exactly these 6 bytes. The length test keeps a longer block
    // that merely begins with them from ending the page.
    if (got == 6 && std::memcmp(block.data(), kPageEnd, 6) == 0) break;
  }
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.processCpuMs = ProcessCpuMs() - cpu0;
  run.threadCpuMs = ThreadCpuMs() - thread0;
  // These two requests come after the clocks are read, so they don't count towards the page.
  link.Request(0x90);
  link.Request(0x83);
  return run;
}

struct IdleRun {
  double ms = 0, processCpuMs = 0, threadCpuMs = 0;
  uint32_t error = 0, got = 0;
};

// One read with no scan requested, so nothing is due to arrive and the call waits out its 1 s
// time-out. The CPU figures then show what the waiting itself costs.
IdleRun IdleRead(Link& link) {
  link.Timeout(1);
  std::vector<uint8_t> block(4096);
  IdleRun run;
  const double process0 = ProcessCpuMs(), thread0 = ThreadCpuMs();
  const Clock::time_point start = Clock::now();
  uint32_t got = 0;
  const int ok = link.d->read(link.d->context, link.in, block.data(), 4096, &got);
  // Fetched directly after the read, before another driver call can replace it; 0 stands for a
  // read that succeeded.
  run.error = ok ? 0 : link.d->last_error(link.d->context);
  run.got = got;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.processCpuMs = ProcessCpuMs() - process0;
  run.threadCpuMs = ThreadCpuMs() - thread0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (!dvd::test::InMockEnvironment()) {
    std::fprintf(stderr, "run under umockdev-wrapper\n");
    return 2;
  }
  // Text that is not a number becomes 0 and is raised to 1, so the medians always have a sample.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  dvd::sim::Options options;
  options.keepData = false;  // a 26 MB page: keep no copy
  // Serves both paths in every repetition, and is declared first so that it outlives the links and
  // emulated scanners using it.
  dvd::sim::Simulator simulator(options);

  std::vector<double> simMs, usbMs, usbCpu, simCpu, usbThread;
  PageRun page;
  for (int i = 0; i < repetitions; ++i) {
    {
      // The inner block closes this link before the emulated scanner takes over the same
      // simulator.
      Link direct(simulator.Driver(), dvd::sim::kScannerPath);
      const PageRun r = ReadPage(direct);
      simMs.push_back(r.ms);
      simCpu.push_back(r.processCpuMs);
    }
    {
      dvd::test::EmulatedScanner scanner(simulator);
      // Declared after the scanner, so it is destroyed first and closes its handles while the
      // device still exists.
      Link usb(DoVadUviDefaultDriver(), scanner.DevicePath());
      page = ReadPage(usb);
      usbMs.push_back(page.ms);
      usbCpu.push_back(page.processCpuMs);
      usbThread.push_back(page.threadCpuMs);
    }
  }
  // Taken from the last USB run and used as the divisor for both paths. Milliseconds times 1e3
  // over n gives microseconds per transfer: 650 ms over 6500 transfers is 100 us.
  const double n = page.transfers;
  std::printf("300 dpi A4 colour page: %u transfers, %llu bytes (median of %d)\n", page.transfers,
              static_cast<unsigned long long>(page.bytes), repetitions);
  std::printf("  simulator plugged in:   %8.1f ms  %6.2f us/transfer  cpu %8.1f ms\n",
              Median(simMs), Median(simMs) * 1e3 / n, Median(simCpu));
  std::printf("  libusb, emulated USB:   %8.1f ms  %6.2f us/transfer  cpu %8.1f ms\n",
              Median(usbMs), Median(usbMs) * 1e3 / n, Median(usbCpu));
  // A difference of two medians, not a median of differences; the CPU part includes the
  // emulation's own threads.
  std::printf("  cost of the USB path:   %6.2f us per 4 KiB transfer (cpu %6.2f us)\n",
              (Median(usbMs) - Median(simMs)) * 1e3 / n,
              (Median(usbCpu) - Median(simCpu)) * 1e3 / n);

  std::printf("  of which the reading thread (driver, libusb, the ioctl calls): %6.2f us cpu\n",
              Median(usbThread) * 1e3 / n);

  std::vector<double> idleMs, idleProcess, idleThread;
  for (int i = 0; i < repetitions; ++i) {
    {
      dvd::test::EmulatedScanner scanner(simulator);
      Link usb(DoVadUviDefaultDriver(), scanner.DevicePath());
      const IdleRun r = IdleRead(usb);
      // Any other outcome is only reported; its times still enter the medians.
      if (r.error != DVD_ERROR_SEM_TIMEOUT) {
        std::fprintf(stderr, "idle read: got %u, error %u\n", r.got, r.error);
      }
      idleMs.push_back(r.ms);
      idleProcess.push_back(r.processCpuMs);
      idleThread.push_back(r.threadCpuMs);
    }
  }
  std::printf("idle read, 1 s time-out: %.0f ms; cpu %.2f ms (process), %.2f ms (reading thread)\n",
              Median(idleMs), Median(idleProcess), Median(idleThread));
  return 0;
}
