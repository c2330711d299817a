// Endurance against the scanner simulator, with the clock sped up: a long
// feeder job whose pages all reach the caller byte for byte and in order
// while the process's memory stays flat, and connection after connection
// that leave no descriptor, thread or heap block behind.
//
// Sizes: DOVADUVI_SOAK_PAGES and DOVADUVI_SOAK_CYCLES (see CMakeLists.txt).
#include <dirent.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/session.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVD_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVD_SOAK_SANITIZED 1
#endif
#endif
#ifdef DVD_SOAK_SANITIZED
// The sanitizer runtimes' count of the bytes allocated and not yet freed
// (declared here: not every compiler installs its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace dvd {
namespace test {
namespace {

#ifndef DVD_SOAK_SANITIZED
// Every thread allocates from the main arena, which mallinfo2 reports: the
// library's threads included.
const int kOneArena = mallopt(M_ARENA_MAX, 1);
#endif

// Bytes of heap in use, over all threads.
size_t HeapInUse() {
#ifdef DVD_SOAK_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  (void)kOneArena;
  return mallinfo2().uordblks;
#endif
}

size_t Entries(const char* folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

size_t OpenDescriptors() { return Entries("/proc/self/fd"); }
size_t Threads() { return Entries("/proc/self/task"); }
// The threads before any connection: after a first thread has come and
// gone, as ThreadSanitizer's runtime starts a thread of its own with the
// process's first one.
size_t ThreadsBefore() {
  std::thread([] {}).join();
  return Threads();
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
size_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

uint32_t SizeFromEnvironment(const char* name, uint32_t full) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return full;
  return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}

// The memory of the process at one moment.
struct Memory {
  size_t heap;  // bytes
  size_t rss;   // KiB
  size_t peak;  // KiB (VmHWM)
};
Memory Measure() { return {HeapInUse(), StatusKiB("VmRSS"), StatusKiB("VmHWM")}; }

void Report(const char* what, const Memory& m) {
  std::printf("%s: heap %zu bytes, RSS %zu KiB, peak RSS %zu KiB\n", what, m.heap, m.rss, m.peak);
}

// A soak keeps no trace lines and no wire record: only what the library
// itself holds grows or not.
class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    TempPath();
    MakeFolder(folder_);
    RemoveFiles(folder_);
    plat::SetClockScale(kScale);
    window_ = std::make_unique<Window>();
  }
  void TearDown() override {
    if (connected_) DoVadUviDisConnect();
    DoVadUviSetDriver(nullptr);
    window_.reset();
    sim_.reset();
    plat::SetClockScale(1);
    RemoveFiles(folder_);
  }
  void Install(sim::Options o) {
    o.keepData = false;
    o.keepRecord = false;
    sim_ = std::make_unique<sim::Simulator>(o);
    ASSERT_EQ(DoVadUviSetDriver(sim_->Driver()), 0);
  }
  int32_t Connect() {
    MachineInfo record = CallerRecord(folder_.c_str());
    const int32_t result = DoVadUviConnect(window_->handle(), &record);
    connected_ = result == 0;
    return result;
  }
  int32_t Disconnect() {
    connected_ = false;
    return DoVadUviDisConnect();
  }
  // Take every message that has come and forget them all.
  void Forget() {
    window_->Drain();
    window_->Clear();
  }
  // Wait until the process has no more threads than `threads` (the library's
  // threads may still be on their way out after their end was awaited), at
  // most `ms` library milliseconds.
  size_t ThreadsAfter(size_t threads, uint32_t ms) {
    const uint32_t start = plat::GetTickCount();
    while (Threads() > threads && plat::GetTickCount() - start < ms) plat::Sleep(20);
    return Threads();
  }

  std::string folder_ = "soak";
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<Window> window_;
  bool connected_ = false;
};

TEST_F(Soak, LongFeederJobKeepsEveryPageInOrderWithFlatMemory) {
  const uint32_t pages = SizeFromEnvironment("DOVADUVI_SOAK_PAGES", 1000);
  ASSERT_GT(pages, 10u) << "the memory is measured after page 10";
  sim::Options o = SimOptions(pages);
  o.job.width = 40;
  o.job.height = 8;
  Install(o);
  ASSERT_EQ(Connect(), 0);
  const ScanSettings settings = ColourSettings();  // source AUTO: the feeder
  Forget();
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_READY), 0);
  ScanSettings start = settings;
  ASSERT_EQ(DoVadUviStart(&start, 0), 1);

  Memory atTen{};
  uint32_t lastId = 0;
  uint32_t page = 1;
  for (;; ++page) {
    const int got = window_->WaitMessage(VXSCN_SCANFILE_NUM);
    ASSERT_GE(got, 0) << "page " << page;
    const Msg m = window_->all()[static_cast<size_t>(got)];
    window_->Clear();
    if (m.wParam == 0) {
      EXPECT_EQ(m.lParam, 3) << "the end of the pages, with DpScan 1";
      break;
    }
    ASSERT_LE(page, pages) << "more pages than the feeder held";
    const uint32_t id = static_cast<uint32_t>(m.wParam);
    ASSERT_GT(id, lastId) << "page " << page << ": a new page file";
    lastId = id;
    const std::string path = PagePath(folder_, id);
    ASSERT_EQ(ReadFile(path),
              sim::ExpectedPageFile(settings, page, o.job.width, o.job.height, o.job.cut))
        << "page " << page;
    plat::DeleteFile(path.c_str());
    if (page == 10) atTen = Measure();
    DoVadUviNextPageReq();
  }
  EXPECT_EQ(page - 1, pages) << "every page, once";
  ASSERT_GE(window_->WaitStatus(SCN_STATUS_READY), 0);
  const Memory atEnd = Measure();
  Report("after page 10", atTen);
  Report("after the last page", atEnd);
  EXPECT_EQ(CountFiles(folder_), 0u) << "no page file beyond those handed over";

  // Flat: what the job holds does not grow with its pages. Slack for the
  // page id queue and the allocator's own caches.
  EXPECT_LE(atEnd.heap, atTen.heap + 256 * 1024);
#ifndef DVD_SOAK_SANITIZED
  // (A sanitizer's quarantine and shadow memory grow RSS by themselves.)
  EXPECT_LE(atEnd.peak, atTen.peak + 4 * 1024);
  EXPECT_LE(atEnd.rss, atTen.rss + 4 * 1024);
#endif
  ASSERT_EQ(Disconnect(), 0);
  EXPECT_EQ(sim_->OpenHandles(), 0u);
}

TEST_F(Soak, ConnectionsLeaveNoDescriptorThreadOrHeapBehind) {
  const uint32_t cycles = SizeFromEnvironment("DOVADUVI_SOAK_CYCLES", 200);
  Install(SimOptions(1));
  const size_t threads = ThreadsBefore();
  // The first connection makes what lives for the process (the session's
  // device object storage, the window's queue).
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(Disconnect(), 0);
  ASSERT_EQ(ThreadsAfter(threads, 2000), threads);
  Forget();
  const size_t descriptors = OpenDescriptors();
  const Memory before = Measure();

  for (uint32_t i = 0; i < cycles; ++i) {
    ASSERT_EQ(Connect(), 0) << "connection " << i;
    ASSERT_EQ(Disconnect(), 0) << "connection " << i;
    ASSERT_EQ(sim_->OpenHandles(), 0u) << "connection " << i;
    ASSERT_FALSE(EventsExist()) << "connection " << i;
    // The window's queue holds this connection's statuses until taken.
    Forget();
  }

  EXPECT_EQ(ThreadsAfter(threads, 2000), threads);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  Forget();
  const Memory after = Measure();
  Report("after the first connection", before);
  Report("after the last connection", after);
  // Slack for the allocator's caches; under AddressSanitizer, LeakSanitizer
  // finds any block left unreachable at the end of the process.
  EXPECT_LE(after.heap, before.heap + 16 * 1024);
}

}  // namespace
}  // namespace test
}  // namespace dvd
