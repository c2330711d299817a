// The wire record: every driver call of the simulated scanner, appended when
// it returns, and the views of it that tests read.
#include <utility>

#include "simulator/state.h"

namespace dvd {
namespace sim {

namespace {

// The calling thread's last error, as the driver contract has it.
thread_local uint32_t t_lastError = 0;

}  // namespace

void SetThreadError(uint32_t error) { t_lastError = error; }
uint32_t ThreadError() { return t_lastError; }

Exchange Simulator::State::Start(Exchange::Kind kind) const {
  Exchange x;
  x.kind = kind;
  // Equal until Log moves endTick on, so the two ticks span the whole call with its waits.
  x.tick = x.endTick = Tick();
  x.threadId = ThreadNumber();
  x.timeoutSeconds = ReadTimeout();
  return x;
}

// The entry is moved into the record, so a caller must read nothing from x afterwards and uses
// only the returned 1 or 0.
uint32_t Simulator::State::Log(Exchange& x, bool ok, uint32_t error) {
  x.ok = ok;
  x.error = ok ? 0 : error;
  x.endTick = Tick();
  if (opt.keepRecord) {
    // The oldest entries make room: with a limit of 3 and 3 entries held, one goes, recordDropped
    // becomes 1 and the new entry makes 3 again. With a limit of 0 nothing is kept and
    // recordDropped doesn't count it.
    while (!record.empty() && record.size() >= opt.recordLimit) {
      record.pop_front();
      ++recordDropped;
    }
    if (opt.recordLimit > 0) record.push_back(std::move(x));
  }
  // Set on failure only: a call that succeeds leaves the thread's earlier error in place.
  if (!ok) SetThreadError(error);
  return ok ? 1 : 0;
}

std::vector<Exchange> Simulator::Record() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::vector<Exchange>(state_->record.begin(), state_->record.end());
}

uint64_t Simulator::RecordDropped() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->recordDropped;
}

// Clears the history alone. The open job, the bulk-in queue and the handles stay, so a test can
// call it in the middle of a session.
void Simulator::ClearRecord() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->record.clear();
  state_->recordDropped = 0;
  state_->requests.clear();
  state_->pages.clear();
  state_->pagesQueued = 0;
}

// Failed requests are listed too, since x.ok isn't tested here, while Written leaves failed writes
// out.
std::vector<uint8_t> Simulator::VendorRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<uint8_t> codes;
  for (const Exchange& x : state_->record)
    if (x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST &&
        x.out.size() == 24)
      codes.push_back(x.request);
  return codes;
}

std::vector<std::vector<uint8_t>> Simulator::Written() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::vector<uint8_t>> out;
  for (const Exchange& x : state_->record)
    if (x.kind == Exchange::Kind::kWrite && x.ok) out.push_back(x.out);
  return out;
}

std::vector<ScanRequest> Simulator::ScanRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::vector<PageRecord> Simulator::Pages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pages;
}

// Reads the counter and not pages.size(), because pages stays empty without Options::keepRecord.
size_t Simulator::PageCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<size_t>(state_->pagesQueued);
}

}  // namespace sim
}  // namespace dvd
