// The simulator's C interface (dovaduvi/simulator.h): a scripted scanner
// made from a DvdSimulatorOptions record.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dovaduvi/simulator.h"
#include "simulator/simulator.h"

struct DvdSimulator {
  explicit DvdSimulator(const dvd::sim::Options& options) : sim(options) {}
  dvd::sim::Simulator sim;
};

namespace {

void AddCondition(dvd::sim::Job* job, dvd::sim::Condition::Kind kind, uint32_t page,
                  uint32_t clearAfterMs) {
  if (page == 0) return;
  dvd::sim::Condition c;
  c.kind = kind;
  c.trigger = dvd::sim::Condition::Trigger::kPageDataReq;
  c.page = page;
  c.poll = 1;
  // 0 would mean "never by itself": keep at least a tick.
  c.clearAfterMs = clearAfterMs > 0 ? clearAfterMs : 1;
  job->conditions.push_back(c);
}

}  // namespace

extern "C" {

void DvdSimulatorInitOptions(DvdSimulatorOptions* options) {
  if (!options) return;
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->pages = 1;
  options->clearAfterMs = 3000;
}

DvdSimulator* DvdSimulatorCreate(const DvdSimulatorOptions* options) {
  DvdSimulatorOptions o;
  DvdSimulatorInitOptions(&o);
  if (options) {
    // The record as this version knows it, or as an earlier one did: up to
    // noAnswer or up to rotateSides, the rest left at the defaults.
    if (options->size != sizeof o && options->size != offsetof(DvdSimulatorOptions, pattern) &&
        options->size != offsetof(DvdSimulatorOptions, emptyFeeder))
      return nullptr;
    std::memcpy(&o, options, options->size);
  }
  if (o.pages == 0 || o.pages > 100000 || o.width > 65535 || o.height > 65535) return nullptr;
  dvd::sim::PageLook look;
  if (o.pattern == DVD_SIM_CLASSIC)
    look.style = dvd::sim::PageLook::Style::kClassic;
  else if (o.pattern != DVD_SIM_SHEETS)
    return nullptr;
  auto sides = [](const char* text, dvd::sim::SideSet* set) {
    return !text || dvd::sim::ParseSides(text, set);
  };
  if (!sides(o.blankSides, &look.blank) || !sides(o.noiseSides, &look.noise) ||
      !sides(o.rotateSides, &look.rotate) || o.rotateMilliDegrees < -45000 ||
      o.rotateMilliDegrees > 45000)
    return nullptr;
  look.rotateDegrees = o.rotateMilliDegrees / 1000.0;

  dvd::sim::Options s;
  // A caller's job may be long and its pages big: no page bytes and no wire
  // record are kept.
  s.keepData = false;
  s.keepRecord = false;
  // The run's wire as a file, for whoever wants to see it exchange by
  // exchange (a benchmark of a whole run of a tool, say).
  if (const char* wire = std::getenv("DOVADUVI_SIM_WIRE")) s.wireFile = wire;
  if (o.noDevice) s.interfaces.clear();
  dvd::sim::Job& job = s.job;
  job.pages = o.emptyFeeder ? 0 : o.pages;
  job.look = look;
  job.width = o.width;
  job.height = o.height;
  job.notYet = o.scanSeconds;  // the library polls once a second
  if (o.refuse) job.ackStatus = 0x82;
  AddCondition(&job, dvd::sim::Condition::Kind::kJam, o.jamAt, o.clearAfterMs);
  AddCondition(&job, dvd::sim::Condition::Kind::kCoverOpen, o.coverOpenAt, o.clearAfterMs);
  AddCondition(&job, dvd::sim::Condition::Kind::kPanelCancel, o.panelCancelAt, 0);

  DvdSimulator* simulator = new (std::nothrow) DvdSimulator(s);
  if (!simulator) return nullptr;
  if (o.noAnswer) {
    // Every connection request fails on the control pipe as one that times out.
    simulator->sim.AddFault(dvd::sim::Fault::Fail(dvd::sim::Fault::Call::kVendorRequest, 1,
                                                  UINT32_MAX, 0x41, DVD_ERROR_SEM_TIMEOUT));
  }
  return simulator;
}

const DvdDriver* DvdSimulatorDriver(const DvdSimulator* simulator) {
  return simulator ? simulator->sim.Driver() : nullptr;
}

uint32_t DvdSimulatorPagesSent(const DvdSimulator* simulator) {
  return simulator ? static_cast<uint32_t>(simulator->sim.PageCount()) : 0;
}

int DvdSimulatorSidesValid(const char* sides) {
  dvd::sim::SideSet set;
  return !sides || dvd::sim::ParseSides(sides, &set) ? 1 : 0;
}

void DvdSimulatorDestroy(DvdSimulator* simulator) { delete simulator; }

}  // extern "C"
