#include <atomic>

#include "api/session.h"

namespace dvd {

const EventEntry kEventEntrys[EV_COUNT] = {
    {"ConnectEvent", true},           {"ScanStartEvent", true},
    {"ScanStartAfterJamEvent", true}, {"ScanCancelAfterJamEvent", true},
    {"ScanCancelEvent", true},        {"ScanDisconnectEvent", true},
    {"ScanNextPageReqEvent", true},   {"FirstPageEvent", true},
    {"EndPageEvent", true},           {"ForDSEvent", false},
    {"JamCheckEvent", true},          {"JamEvent", true},
};

namespace {

// Read by both library threads and the exports; written only by
// DoVadUviConnect and DoVadUviDisConnect.
std::atomic<plat::Handle> g_Events[EV_COUNT];

}  // namespace

plat::Handle Event(EventId id) { return g_Events[id].load(std::memory_order_acquire); }

bool EventsExist() { return Event(EV_CONNECT) != nullptr; }

bool CreateEvents() {
  for (int i = 0; i < EV_COUNT; ++i) {
    plat::Handle h = plat::CreateEvent(kEventEntrys[i].name, kEventEntrys[i].manualReset, false);
    if (h == nullptr) {
      for (int j = 0; j < i; ++j) {
        plat::CloseHandle(g_Events[j].exchange(nullptr, std::memory_order_acq_rel));
      }
      return false;
    }
    g_Events[i].store(h, std::memory_order_release);
  }
  return true;
}

void CloseEvents() {
  for (int i = 0; i < EV_COUNT; ++i) {
    plat::Handle h = g_Events[i].exchange(nullptr, std::memory_order_acq_rel);
    if (h != nullptr) plat::CloseHandle(h);
  }
}

bool SetEv(EventId id) {
  plat::Handle h = Event(id);
  return h != nullptr && plat::SetEvent(h);
}

bool ResetEv(EventId id) {
  plat::Handle h = Event(id);
  return h != nullptr && plat::ResetEvent(h);
}

bool TestEv(EventId id) { return WaitEv(id, 0); }

bool WaitEv(EventId id, uint32_t timeoutMs) {
  plat::Handle h = Event(id);
  return h != nullptr && plat::WaitForSingleObject(h, timeoutMs) == plat::kWaitObject0;
}

}  // namespace dvd
