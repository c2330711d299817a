// Scripted faults on driver calls, unplugging, and the machine's jam
// states: jams, open covers and cancels on the panel.
#include "simulator/state.h"

namespace dvd {
namespace sim {

Fault Fault::Reply(uint8_t request, uint8_t code, uint8_t status, uint32_t count, uint32_t nth) {
  Fault f;
  f.call = Call::kVendorRequest;
  f.request = request;
  f.action = Action::kReply;
  f.code = code;
  f.status = status;
  f.count = count;
  f.nth = nth;
  return f;
}

Fault Fault::Fail(Call call, uint32_t nth, uint32_t count, uint8_t request, uint32_t error) {
  Fault f;
  f.call = call;
  f.nth = nth;
  f.count = count;
  f.request = request;
  f.error = error;
  f.action = Action::kFail;
  return f;
}

// Built on Fail for the shared fields; the action must be set afterwards, because Fail sets its
// own.
Fault Fault::TimeOut(Call call, uint32_t nth, uint32_t count, uint8_t request) {
  Fault f = Fail(call, nth, count, request, DVD_ERROR_SEM_TIMEOUT);
  f.action = Action::kTimeOut;
  return f;
}

Fault Fault::Delay(Call call, uint32_t ms, uint32_t nth, uint32_t count, uint8_t request) {
  Fault f = Fail(call, nth, count, request, 0);
  f.action = Action::kDelay;
  f.ms = ms;
  return f;
}

// Holds the call until the read timeout, counted from the exchange's tick, has run out. Sleep may
// return early, so unplugging, cancelling and the time left are checked again on each round.
uint32_t Simulator::State::TimeOut(std::unique_lock<std::mutex>& lock, const Exchange& x,
                                   DvdHandle handle) {
  WaitingCall call(*this, handle);
  const uint32_t deadline = x.tick + ReadTimeout() * 1000u;
  for (;;) {
    if (unplugged) return DVD_ERROR_DEVICE_NOT_CONNECTED;
    if (call.waiter().cancelled) return DVD_ERROR_OPERATION_ABORTED;
    // The signed difference stays right when the tick counter wraps: deadline 0x10 at tick
    // 0xFFFFFFF0 leaves 32.
    const int32_t remaining = static_cast<int32_t>(deadline - Tick());
    if (remaining <= 0) return DVD_ERROR_SEM_TIMEOUT;
    Sleep(lock, call.waiter(), static_cast<uint32_t>(remaining));
  }
}

// Returns 0 once the delay has passed, so the call can go on. The handle is looked up again after
// each sleep, since it may have become unusable meanwhile.
uint32_t Simulator::State::Delay(std::unique_lock<std::mutex>& lock, const Exchange& x,
                                 DvdHandle handle, uint32_t ms) {
  WaitingCall call(*this, handle);
  const uint32_t deadline = x.tick + ms;
  for (;;) {
    HandleObj* obj = nullptr;
    if (uint32_t error = Usable(handle, &obj)) return error;
    if (call.waiter().cancelled) return DVD_ERROR_OPERATION_ABORTED;
    const int32_t remaining = static_cast<int32_t>(deadline - Tick());
    if (remaining <= 0) return 0;
    Sleep(lock, call.waiter(), static_cast<uint32_t>(remaining));
  }
}

// The first matching fault in the list wins, but the loop runs on so that the other matching slots
// count this call too. A vendor request fault with request 0 matches any request.
bool Simulator::State::Hit(Fault::Call call, uint8_t request, Fault* hit) {
  bool found = false;
  for (FaultSlot& slot : faults) {
    const Fault& f = slot.fault;
    if (f.call != call) continue;
    if (call == Fault::Call::kVendorRequest && f.request != 0 && f.request != request) continue;
    ++slot.seen;
    // With nth 2 and count 3 the calls seen as 2, 3 and 4 are hit. Subtracting instead of adding
    // nth + count avoids overflow for a huge count.
    if (!found && slot.seen >= f.nth && slot.seen - f.nth < f.count) {
      *hit = f;
      found = true;
    }
  }
  return found;
}

// CloseJob leaves replies in the queue, so the queue is cleared as well. Wake comes last, so that
// sleeping calls find the final state. The caller holds the mutex.
void Simulator::State::DoUnplug() {
  unplugged = true;
  ++epoch;
  CloseJob();
  queue.clear();
  Wake();
}

uint32_t Simulator::State::UnplugAt(Exchange& x) {
  DoUnplug();
  return Log(x, false, DVD_ERROR_DEVICE_NOT_CONNECTED);
}

// A panel cancel is kept apart and can wait beside a standing condition. Any other kind replaces
// the standing one and restarts its clock; a clearAfterMs of 0 means it does not expire by itself.
void Simulator::State::Raise(Condition::Kind kind, uint32_t clearAfterMs) {
  if (kind == Condition::Kind::kPanelCancel) {
    panelPending = true;
    return;
  }
  standing = true;
  standingKind = kind;
  raisedTick = Tick();
  clearAfter = clearAfterMs;
}

void Simulator::State::Expire() {
  if (standing && clearAfter != 0 && Tick() - raisedTick >= clearAfter) standing = false;
}

// A slot fires once, on the poll whose number matches exactly. The page matters for page data
// requests alone.
void Simulator::State::Trigger(Condition::Trigger trigger, uint32_t page, uint32_t poll) {
  for (ConditionSlot& slot : conditions) {
    const Condition& c = slot.condition;
    if (slot.used || c.trigger != trigger || c.poll != poll) continue;
    if (trigger == Condition::Trigger::kPageDataReq && c.page != page) continue;
    slot.used = true;
    Raise(c.kind, c.clearAfterMs);
  }
}

// A standing condition is reported until it is cleared or expires, and hides a pending panel
// cancel. The cancel is used up by being reported, which is also when an open job becomes
// cancelled. On false the status is left as the caller set it.
bool Simulator::State::JamState(uint8_t* status) {
  if (standing) {
    *status = standingKind == Condition::Kind::kCoverOpen ? 0x83 : 0x81;
    return true;
  }
  if (panelPending) {
    panelPending = false;
    if (jobOpen) cancelled = true;
    *status = 0x82;
    return true;
  }
  return false;
}

void Simulator::State::JamCheck(uint8_t* code, uint8_t* status) {
  *code = 0xE0;
  *status = 0x80;
  Expire();
  if (jobOpen) Trigger(Condition::Trigger::kJamCheckReq, 0, ++jamChecks);
  JamState(status);
}

void Simulator::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults.push_back({fault, 0});
}

void Simulator::RaiseCondition(Condition::Kind kind, uint32_t clearAfterMs) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Raise(kind, clearAfterMs);
}

void Simulator::ClearCondition() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->standing = false;
  state_->panelPending = false;
}

void Simulator::Unplug() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->DoUnplug();
}

// The job and queue dropped by unplugging do not come back, while scripted faults and a standing
// condition are still in force.
void Simulator::Replug() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->unplugged = false;
}

}  // namespace sim
}  // namespace dvd
