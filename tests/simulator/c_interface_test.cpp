// The simulator's C interface (dovaduvi/simulator.h): each option scripts
// the scanner as it says, seen on the wire of the driver table it gives.
#include <gtest/gtest.h>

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
  // The fields are ORed together, so the result is 0 only if they are all 0.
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
  };
  // A row spoils one field of options that are otherwise accepted, so a refusal points to that
  // field.
  for (const auto& b : bad) {
    DvdSimulatorOptions x = Defaults();
    b.change(&x);
    EXPECT_EQ(DvdSimulatorCreate(&x), nullptr) << b.name;
  }
  // A null simulator is accepted by these calls: no driver table, no pages, nothing to destroy.
  EXPECT_EQ(DvdSimulatorDriver(nullptr), nullptr);
  EXPECT_EQ(DvdSimulatorPagesSent(nullptr), 0u);
  DvdSimulatorDestroy(nullptr);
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

}  // namespace
}  // namespace sim
}  // namespace dvd
