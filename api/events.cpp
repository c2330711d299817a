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
DVD_CONSTINIT std::atomic<plat::Handle> g_Events[EV_COUNT]{};

// The mark of a connection in the session's namespace of named objects: an
// event of its own that no one else creates, made before the twelve and
// closed with them. The twelve names are fixed, so a connection in another
// process uses the same events; such a connection holds this mark, and a
// mark that already exists when a connection begins therefore belongs to
// another process (this process's own earlier connection has been ended
// first, and closed its mark). The twelve events themselves may exist
// beforehand without that meaning anything: the caller may have created
// ForDSEvent before connecting, or kept handles on the events of an earlier
// connection.
constexpr const char* kConnectionMarkName = "DoVadUviConnectionEvent";
DVD_CONSTINIT std::atomic<plat::Handle> g_ConnectionMark{nullptr};

void CloseConnectionMark() {
  plat::Handle h = g_ConnectionMark.exchange(nullptr, std::memory_order_acq_rel);
  if (h != nullptr) plat::CloseHandle(h);
}

}  // namespace

plat::Handle Event(EventId id) { return g_Events[id].load(std::memory_order_acquire); }

bool EventsExist() { return Event(EV_CONNECT) != nullptr; }

bool CreateEvents(bool* otherProcess) {
  if (otherProcess != nullptr) *otherProcess = false;
  plat::SetLastError(plat::kErrorSuccess);
  plat::Handle mark = plat::CreateEvent(kConnectionMarkName, true, false);
  if (mark == nullptr) return false;
  if (plat::GetLastError() == plat::kErrorAlreadyExists) {
    // Leave the other connection's events alone: open none of them.
    plat::CloseHandle(mark);
    if (otherProcess != nullptr) *otherProcess = true;
    return false;
  }
  g_ConnectionMark.store(mark, std::memory_order_release);
  for (int i = 0; i < EV_COUNT; ++i) {
    plat::Handle h = plat::CreateEvent(kEventEntrys[i].name, kEventEntrys[i].manualReset, false);
    if (h == nullptr) {
      for (int j = 0; j < i; ++j) {
        plat::CloseHandle(g_Events[j].exchange(nullptr, std::memory_order_acq_rel));
      }
      CloseConnectionMark();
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
  CloseConnectionMark();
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
