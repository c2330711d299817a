// The Simulator object: one simulated scanner, its options and its driver
// table. What it does lies in the files that state.h lists.
#include "simulator/simulator.h"

#include "simulator/state.h"

namespace dvd {
namespace sim {

const char* const kScannerPath =
    "\\\\?\\usb#vid_5a5a&pid_0d0d#sim0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

Simulator::Simulator(Options options) : state_(new State) {
  state_->opt = std::move(options);
  if (!state_->opt.wireFile.empty()) state_->wire.Open(state_->opt.wireFile);
  FillDriverTable(state_.get());
}

Simulator::~Simulator() = default;

const DvdDriver* Simulator::Driver() const { return &state_->table; }

void Simulator::Update(const std::function<void(Options&)>& change) {
  std::lock_guard<std::mutex> lock(state_->mu);
  change(state_->opt);
}

Options Simulator::GetOptions() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->opt;
}

size_t Simulator::OpenHandles() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->handles.size();
}

}  // namespace sim
}  // namespace dvd
