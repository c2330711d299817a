// The simulator's C interface (dovaduvi/simulator.h): each option scripts
// the scanner as it says, seen on the wire of the driver table it gives.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dovaduvi/simulator.h"
#include "tests/simulator/wire.h"

namespace dvd {
namespace sim {
namespace {

using test::Bytes;
using test::kJobEnd;
using test::kNotYet;
using test::kPageEnd;
using test::kReady;
using test::Reply;
using test::Wire;

// Drives the simulator through its C functions: options go into DvdSimulatorCreate, and the
// outcome is read from the driver table and the count of pages sent. Scripted owns one simulator
// and the Wire on its driver table; a test opens it, sends the scan request, polls until the
// scanner is ready and reads blocks up to the page or job end. Open has to succeed before Scan,
// Poll, ReadToEnd or wire(), since they dereference the Wire it makes. The options here ask for a
// small 70 by 9 page, which a test then changes in the fields it is about.
DvdSimulatorOptions Defaults() {
  DvdSimulatorOptions o;
  DvdSimulatorInitOptions(&o);
  o.width = 70;
  o.height = 9;
  return o;
}

// One simulator made from options, and the host side of its wire.
class Scripted {
 public:
  // Refused options leave sim_ null; Open reports that as false.
  explicit Scripted(const DvdSimulatorOptions& o) : sim_(DvdSimulatorCreate(&o)) {}
  ~Scripted() {
    // The Wire closes its handles through the simulator's driver table, so it has to go before the
    // simulator does.
    wire_.reset();
    DvdSimulatorDestroy(sim_);
  }
  bool Open() {
    if (!sim_) return false;
    wire_.reset(new Wire(DvdSimulatorDriver(sim_)));
    // With a time-out of one second, a read that finds nothing queued fails soon.
    return wire_->OpenAll() && wire_->SetTimeout(1);
  }
  // The scan request's acknowledgement status.
  int Scan() {
    Bytes ack;
    // -1 lies outside the range of a status byte, so a failed exchange can't pass for an answer.
    if (!wire_->Write(test::WorkedExample()) || !wire_->Read(&ack, 6) || ack.size() != 6) return -1;
    return ack[5];
  }
  // Poll until the scanner has something other than "not yet"; the polls
  // answered "not yet" in *notYet.
  Reply Poll(int* notYet = nullptr) {
    Reply r;
    // The limit of 50 ends the polling of a scanner that never gets ready; the caller then sees
    // kNotYet itself.
    int n = 0;
    while ((r = wire_->Ask(0x82)) == kNotYet && n < 50) ++n;
    if (notYet) *notYet = n;
    return r;
  }
  // The blocks up to the end of the page or of the job.
  Bytes ReadToEnd() {
    Bytes last, block;
    // A failed read ends the loop too, and the last block read, or an empty one, then fails the
    // caller's comparison.
    while (wire_->Read(&block)) {
      last = block;
      if (block == kPageEnd || block == kJobEnd) break;
    }
    return last;
  }
  Wire& wire() { return *wire_; }
  DvdSimulator* sim() { return sim_; }

 private:
  DvdSimulator* sim_;
  std::unique_ptr<Wire> wire_;
};

TEST(CInterface, DefaultsAndRefusedOptions) {
  DvdSimulatorOptions o;
  DvdSimulatorInitOptions(&o);
  EXPECT_EQ(o.size, sizeof o);
  EXPECT_EQ(o.pages, 1u);
  EXPECT_EQ(o.clearAfterMs, 3000u);
  EXPECT_EQ(o.width | o.height | o.jamAt | o.coverOpenAt | o.panelCancelAt, 0u);
  EXPECT_EQ(o.refuse | o.noDevice | o.noAnswer, 0);

  DvdSimulator* plain = DvdSimulatorCreate(nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(DvdSimulatorDriver(plain), nullptr);
  EXPECT_EQ(DvdSimulatorDriver(plain)->version, DVD_DRIVER_VERSION);
  EXPECT_EQ(DvdSimulatorPagesSent(plain), 0u);
  DvdSimulatorDestroy(plain);

  const struct {
    const char* name;
    void (*change)(DvdSimulatorOptions*);
  } bad[] = {
      {"size of another record", [](DvdSimulatorOptions* x) { x->size = 8; }},
      {"no sheet", [](DvdSimulatorOptions* x) { x->pages = 0; }},
      {"too many sheets", [](DvdSimulatorOptions* x) { x->pages = 100001; }},
      {"too wide", [](DvdSimulatorOptions* x) { x->width = 65536; }},
      {"unknown pattern", [](DvdSimulatorOptions* x) { x->pattern = 2; }},
      {"blank sides unreadable", [](DvdSimulatorOptions* x) { x->blankSides = "backs,2"; }},
      {"noise sides unreadable", [](DvdSimulatorOptions* x) { x->noiseSides = "0"; }},
      {"rotated sides unreadable", [](DvdSimulatorOptions* x) { x->rotateSides = "3-1"; }},
      {"turned too far", [](DvdSimulatorOptions* x) { x->rotateMilliDegrees = 45001; }},
  };
  for (const auto& b : bad) {
    DvdSimulatorOptions x = Defaults();
    b.change(&x);
    EXPECT_EQ(DvdSimulatorCreate(&x), nullptr) << b.name;
  }
  EXPECT_EQ(DvdSimulatorDriver(nullptr), nullptr);
  EXPECT_EQ(DvdSimulatorPagesSent(nullptr), 0u);
  DvdSimulatorDestroy(nullptr);
}

// A record of the size of an earlier version (before the page options, or
// before the empty feeder) is taken, with the later fields at their
// defaults; a size between two versions is not.
TEST(CInterface, RecordOfAnEarlierSizeIsTaken) {
  DvdSimulatorOptions o = Defaults();
  o.size = offsetof(DvdSimulatorOptions, pattern);
  o.pattern = 77;  // beyond the record: not read
  o.blankSides = "not read either";
  DvdSimulator* sim = DvdSimulatorCreate(&o);
  EXPECT_NE(sim, nullptr);
  DvdSimulatorDestroy(sim);

  o = Defaults();
  o.size = offsetof(DvdSimulatorOptions, emptyFeeder);
  sim = DvdSimulatorCreate(&o);
  EXPECT_NE(sim, nullptr);
  DvdSimulatorDestroy(sim);

  o.size = offsetof(DvdSimulatorOptions, blankSides);
  EXPECT_EQ(DvdSimulatorCreate(&o), nullptr);
}

TEST(CInterface, SidesValid) {
  EXPECT_EQ(DvdSimulatorSidesValid(nullptr), 1);
  EXPECT_EQ(DvdSimulatorSidesValid("backs"), 1);
  EXPECT_EQ(DvdSimulatorSidesValid("1,3-5"), 1);
  EXPECT_EQ(DvdSimulatorSidesValid("back"), 0);
  EXPECT_EQ(DvdSimulatorSidesValid("1,,2"), 0);
}

TEST(CInterface, SheetsScanTimeAndPageSize) {
  DvdSimulatorOptions o = Defaults();
  o.pages = 3;
  o.scanSeconds = 2;
  Scripted s(o);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(s.Scan(), 0x80);
  for (int page = 1; page <= 3; ++page) {
    int notYet = 0;
    ASSERT_EQ(s.Poll(&notYet), kReady) << page;
    // Two scan seconds show up as two "not yet" answers before the page is ready.
    EXPECT_EQ(notYet, 2) << page;
    Bytes header, size;
    ASSERT_TRUE(s.wire().Read(&header));
    ASSERT_TRUE(s.wire().Read(&size));
    EXPECT_EQ(size, (Bytes{0, 70, 0, 9})) << page;  // the size record: 70 x 9
    EXPECT_EQ(s.ReadToEnd(), kPageEnd) << page;
  }
  // After the third page the scanner reports ready once more, but what follows is the job end and
  // no page.
  ASSERT_EQ(s.Poll(), kReady);
  EXPECT_EQ(s.ReadToEnd(), kJobEnd);
  EXPECT_EQ(DvdSimulatorPagesSent(s.sim()), 3u);
}

TEST(CInterface, JamCoverAndPanelCancelAtTheirPage) {
  const struct {
    const char* name;
    void (*set)(DvdSimulatorOptions*);
    Reply atPage2;
  } cases[] = {
      {"jam", [](DvdSimulatorOptions* x) { x->jamAt = 2; }, {0xE0, 0x81}},
      {"cover open", [](DvdSimulatorOptions* x) { x->coverOpenAt = 2; }, {0xE0, 0x83}},
      {"cancel on the panel", [](DvdSimulatorOptions* x) { x->panelCancelAt = 2; }, {0xE0, 0x82}},
  };
  for (const auto& c : cases) {
    DvdSimulatorOptions o = Defaults();
    o.pages = 3;
    c.set(&o);
    Scripted s(o);
    ASSERT_TRUE(s.Open()) << c.name;
    ASSERT_EQ(s.Scan(), 0x80) << c.name;
    ASSERT_EQ(s.Poll(), kReady) << c.name;
    EXPECT_EQ(s.ReadToEnd(), kPageEnd) << c.name;
    // Page 1 came through whole; the scripted event replaces "ready" at the second page, and Poll
    // returns it because it isn't "not yet".
    EXPECT_EQ(s.Poll(), c.atPage2) << c.name;
  }
}

TEST(CInterface, RefusalNoDeviceAndNoAnswer) {
  {
    DvdSimulatorOptions o = Defaults();
    o.refuse = 1;
    Scripted s(o);
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.Scan(), 0x82);
  }
  {
    DvdSimulatorOptions o = Defaults();
    o.noDevice = 1;
    Scripted s(o);
    // The driver table is called directly because there is no scanner for Open to find: the set
    // opens, but index 0 is already past its end.
    const DvdDriver* d = DvdSimulatorDriver(s.sim());
    void* set = d->open_interface_set(d->context);
    ASSERT_NE(set, nullptr);
    uint32_t need = 0;
    EXPECT_EQ(d->enum_interface(d->context, set, 0, nullptr, 0, &need), DVD_ENUM_NO_MORE);
    d->close_interface_set(d->context, set);
  }
  {
    DvdSimulatorOptions o = Defaults();
    o.noAnswer = 1;
    Scripted s(o);
    ASSERT_TRUE(s.Open());
    // Asking three times shows that the silence lasts and isn't a single lost reply.
    for (int i = 0; i < 3; ++i) {
      uint32_t error = 0;
      EXPECT_FALSE(s.wire().Vendor(0x41, nullptr, &error));
      EXPECT_EQ(error, DVD_ERROR_SEM_TIMEOUT);
    }
    EXPECT_EQ(s.wire().Ask(0x42), Reply(0x42, 0x80));  // only the connection goes unanswered
  }
}

// The wire file that DOVADUVI_SIM_WIRE names, read back: its head lines and
// its call lines split at the blanks.
struct WireFile {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> calls;
};

WireFile ReadWireFile(const std::string& path) {
  WireFile f;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      f.head.push_back(line);
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string w;
    while (words >> w) fields.push_back(w);
    f.calls.push_back(fields);
  }
  return f;
}

std::string Hex(const Bytes& b, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n && i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

// Set an environment variable, or remove it (value null).
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// The simulator made with DOVADUVI_SIM_WIRE set to path.
DvdSimulator* CreateWithWireFile(const DvdSimulatorOptions& o, const std::string& path) {
  SetEnvironment("DOVADUVI_SIM_WIRE", path.c_str());
  DvdSimulator* sim = DvdSimulatorCreate(&o);
  SetEnvironment("DOVADUVI_SIM_WIRE", nullptr);
  return sim;
}

TEST(CInterface, WireFileHoldsEveryCallWithItsTimes) {
  const std::string path =
      ::testing::TempDir() + "dvd_sim_wire_" + std::to_string(getpid()) + ".txt";
  size_t pageReads = 0;
  std::vector<uint32_t> pageBytes;
  {
    DvdSimulator* sim = CreateWithWireFile(Defaults(), path);
    ASSERT_NE(sim, nullptr);
    {
      Wire w(DvdSimulatorDriver(sim));
      ASSERT_TRUE(w.OpenAll());
      ASSERT_TRUE(w.SetTimeout(1));
      ASSERT_TRUE(w.Write(test::WorkedExample()));
      Bytes ack;
      ASSERT_TRUE(w.Read(&ack, 6));
      ASSERT_EQ(w.Ask(0x82), kReady);
      Bytes block;
      while (w.Read(&block)) {
        ++pageReads;
        pageBytes.push_back(static_cast<uint32_t>(block.size()));
        if (block == kPageEnd) break;
      }
      // Nothing queued: the read waits for the 1 s time-out and fails.
      uint32_t error = 0;
      EXPECT_FALSE(w.Read(&block, 4096, &error));
      EXPECT_EQ(error, DVD_ERROR_SEM_TIMEOUT);
    }
    DvdSimulatorDestroy(sim);
  }
  const WireFile f = ReadWireFile(path);
  std::remove(path.c_str());

  ASSERT_EQ(f.head.size(), 3u);
  long long monotonic = 0, realtime = 0;
  ASSERT_EQ(std::sscanf(f.head[1].c_str(), "# clock monotonic_us=%lld realtime_us=%lld", &monotonic,
                        &realtime),
            2);
  EXPECT_GT(realtime, 1500000000LL * 1000000);  // microseconds since 1970
  // 3 opens, the time-out, the scan request and its answer, the poll, the
  // page's reads, the read that timed out, 3 closes.
  ASSERT_EQ(f.calls.size(), 3 + 1 + 2 + 1 + pageReads + 1 + 3);
  long long previous = monotonic;
  for (const auto& c : f.calls) {
    ASSERT_GE(c.size(), 12u);
    const long long start = std::stoll(c[0]), end = std::stoll(c[1]);
    EXPECT_GE(start, previous) << c[3];  // one thread: in order, after the clock line
    EXPECT_GE(end, start) << c[3];
    previous = start;
  }
  const auto line = [&](size_t i) {
    std::string s;
    for (size_t k = 3; k < f.calls[i].size(); ++k) s += (k > 3 ? " " : "") + f.calls[i][k];
    return s;
  };
  EXPECT_EQ(line(0), std::string("open 1 0 -1 0 0 - - - ") + kScannerPath);
  EXPECT_EQ(line(2), std::string("open 1 0 1 0 0 - - - ") + kScannerPath + "\\1");
  EXPECT_EQ(line(3), "ioctl 1 0 -1 0 0 8000202c - -");
  const Bytes request = test::WorkedExample();
  EXPECT_EQ(line(4), "write 1 0 1 " + std::to_string(request.size()) + " " +
                         std::to_string(request.size()) + " - - " + Hex(request, 6));
  EXPECT_EQ(line(5), "read 1 0 0 6 6 - - 000000028180");
  EXPECT_EQ(line(6), "ioctl 1 0 -1 255 6 80002024 82 000000008280");
  // Page data is not kept: its reads tell their size and no bytes.
  for (size_t i = 0; i < pageReads; ++i)
    EXPECT_EQ(line(7 + i), "read 1 0 0 4096 " + std::to_string(pageBytes[i]) + " - - -") << i;
  const auto& timedOut = f.calls[7 + pageReads];
  EXPECT_EQ(line(7 + pageReads), "read 0 121 0 4096 0 - - -");
  EXPECT_GE(std::stoll(timedOut[1]) - std::stoll(timedOut[0]), 900000);  // its wait
  EXPECT_EQ(f.calls.back()[3], "close");
}

TEST(CInterface, WireFileThatCannotBeMadeIsLeftOut) {
  DvdSimulator* sim = CreateWithWireFile(Defaults(), "/nonexistent-dvd-folder/wire.txt");
  ASSERT_NE(sim, nullptr);
  {
    Wire w(DvdSimulatorDriver(sim));
    ASSERT_TRUE(w.OpenAll());
    ASSERT_TRUE(w.SetTimeout(1));
    EXPECT_EQ(w.Ask(0x82), Reply(0xE0, 0x80));  // outside a job, as ever
  }
  DvdSimulatorDestroy(sim);
}

}  // namespace
}  // namespace sim
}  // namespace dvd
