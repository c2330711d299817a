// The simulator's time and waits from the platform layer: the test clock
// speed-up (plat::SetClockScale) applies to them.
#include "platform/platform.h"
#include "simulator/clock.h"

namespace dvd {
namespace sim {

uint32_t Tick() { return plat::GetTickCount(); }

uint32_t ThreadNumber() { return plat::GetCurrentThreadId(); }

struct Signal::Impl {
  plat::Handle event = nullptr;
};

Signal::Signal() : impl_(new Impl) { impl_->event = plat::CreateEvent(nullptr, true, false); }

Signal::~Signal() {
  if (impl_->event) plat::CloseHandle(impl_->event);
}

void Signal::Set() { plat::SetEvent(impl_->event); }

void Signal::Reset() { plat::ResetEvent(impl_->event); }

void Signal::Wait(uint32_t ms) { plat::WaitForSingleObject(impl_->event, ms); }

}  // namespace sim
}  // namespace dvd
