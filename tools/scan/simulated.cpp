#include "tools/scan/simulated.h"

#include <cstdint>

#include "simulator/simulator.h"

namespace dvdscan {

struct SimulatedScanner::Impl {
  std::unique_ptr<dvd::sim::Simulator> sim;
};

namespace {

void AddCondition(dvd::sim::Job* job, dvd::sim::Condition::Kind kind, int page, int clearAfterMs) {
  if (page <= 0) return;
  dvd::sim::Condition c;
  c.kind = kind;
  c.trigger = dvd::sim::Condition::Trigger::kPageDataReq;
  c.page = static_cast<uint32_t>(page);
  c.poll = 1;
  // 0 would mean "never by itself": keep at least a tick.
  c.clearAfterMs = clearAfterMs > 0 ? static_cast<uint32_t>(clearAfterMs) : 1;
  job->conditions.push_back(c);
}

}  // namespace

SimulatedScanner::SimulatedScanner(const SimulatorChoice& choice) : impl_(new Impl) {
  dvd::sim::Options o;
  // A long run of big pages: no page bytes and no wire record kept.
  o.keepData = false;
  o.keepRecord = false;
  if (choice.noDevice) o.interfaces.clear();
  dvd::sim::Job& job = o.job;
  job.pages = static_cast<uint32_t>(choice.pages);
  job.width = static_cast<uint32_t>(choice.width);
  job.height = static_cast<uint32_t>(choice.height);
  job.notYet = static_cast<uint32_t>(choice.scanSeconds);  // one poll a second
  if (choice.refuse) job.ackStatus = 0x82;
  AddCondition(&job, dvd::sim::Condition::Kind::kJam, choice.jamAt, choice.clearAfterMs);
  AddCondition(&job, dvd::sim::Condition::Kind::kCoverOpen, choice.coverOpenAt,
               choice.clearAfterMs);
  AddCondition(&job, dvd::sim::Condition::Kind::kPanelCancel, choice.panelCancelAt, 0);
  impl_->sim.reset(new dvd::sim::Simulator(o));
  if (choice.noAnswer) {
    // Every connection request times out on the control pipe.
    impl_->sim->AddFault(dvd::sim::Fault::Fail(dvd::sim::Fault::Call::kVendorRequest, 1, UINT32_MAX,
                                               0x41, DVD_ERROR_SEM_TIMEOUT));
  }
}

SimulatedScanner::~SimulatedScanner() = default;

const DvdDriver* SimulatedScanner::Driver() const { return impl_->sim->Driver(); }

}  // namespace dvdscan
