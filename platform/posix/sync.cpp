// The handle table, the last error, events, waits and threads.
//
// All signal state (an event set or not, a thread ended or not) is guarded
// by one process-wide mutex. A waiting thread registers its own condition
// variable on each object it waits for; SetEvent and the end of a thread
// notify the waiters registered on that object, which then re-check every
// object of their wait under the mutex. So a wait on several objects needs
// no polling, and an auto-reset event is consumed by exactly one waiter: the
// first to see it set under the mutex.
#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "platform/posix/objects.h"

namespace dvd {
namespace plat {

namespace posix {

namespace {

// Handle value: generation in the high 32 bits, slot index + 1 in the low
// bits. Generation 0 is never used, so a small forged number is never live.
constexpr uint32_t kMaxSlots = 1u << 24;

struct Slot {
  uint32_t generation = 0;
  std::shared_ptr<Object> object;
};

struct Table {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<uint32_t> free;
};

Table& GetTable() {
  static Table* table = new Table;  // never destroyed: threads may outlive main
  return *table;
}

bool Decode(Handle handle, uint32_t* index, uint32_t* generation) {
  const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  const uint32_t low = static_cast<uint32_t>(value);
  const uint32_t high = static_cast<uint32_t>(value >> 32);
  if (low == 0 || low > kMaxSlots || high == 0) return false;
  *index = low - 1;
  *generation = high;
  return true;
}

// The slot of a live handle, or null. Caller holds the table mutex.
Slot* LiveSlot(Table& table, Handle handle) {
  uint32_t index = 0;
  uint32_t generation = 0;
  if (!Decode(handle, &index, &generation)) return nullptr;
  if (index >= table.slots.size()) return nullptr;
  Slot& slot = table.slots[index];
  if (slot.generation != generation || slot.object == nullptr) return nullptr;
  return &slot;
}

}  // namespace

std::mutex& SyncMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

Handle AddObject(std::shared_ptr<Object> object) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  uint32_t index;
  if (!table.free.empty()) {
    index = table.free.back();
    table.free.pop_back();
  } else {
    if (table.slots.size() >= kMaxSlots) {
      SetLastError(kErrorNotEnoughMemory);
      return nullptr;
    }
    index = static_cast<uint32_t>(table.slots.size());
    table.slots.emplace_back();
  }
  Slot& slot = table.slots[index];
  if (++slot.generation == 0) slot.generation = 1;
  slot.object = std::move(object);
  const uint64_t value = (static_cast<uint64_t>(slot.generation) << 32) | (index + 1u);
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
}

std::shared_ptr<Object> FindObject(Handle handle) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  Slot* slot = LiveSlot(table, handle);
  if (slot == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return slot->object;
}

std::shared_ptr<Object> RemoveObject(Handle handle, Kind kind) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  Slot* slot = LiveSlot(table, handle);
  if (slot == nullptr || slot->object->kind != kind) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  std::shared_ptr<Object> object = std::move(slot->object);
  slot->object.reset();
  table.free.push_back(static_cast<uint32_t>(slot - table.slots.data()));
  return object;
}

}  // namespace posix

using posix::Kind;
using posix::Object;
using posix::Waitable;
using posix::Waiter;

namespace {

thread_local uint32_t t_lastError = 0;
thread_local uint32_t t_threadId = 0;
std::atomic<uint32_t> g_nextThreadId{1};

uint32_t NewThreadId() {
  uint32_t id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

struct EventObject : Waitable {
  EventObject(bool manual, std::string n) : Waitable(Kind::kEvent), manualReset(manual), name(n) {}
  const bool manualReset;
  const std::string name;  // empty: unnamed
  uint32_t handles = 0;    // open handles of a named event; guarded by the names mutex
};

struct ThreadObject : Waitable {
  ThreadObject() : Waitable(Kind::kThread) {}
  uint32_t exitCode = kStillActive;  // guarded by SyncMutex()
  uint32_t id = 0;
  ThreadProc proc = nullptr;
  void* arg = nullptr;
  // Written by CreateThread before the handle is handed out.
  pthread_t tid{};
  bool started = false;
};

// Named events by name. An entry lives while a handle to its event is open;
// waiters keep an event alive but not its name.
struct Names {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EventObject>> events;
};

Names& GetNames() {
  static Names* names = new Names;
  return *names;
}

// A handle to a named event. Caller holds the names mutex.
Handle AddNamedHandle(const std::shared_ptr<EventObject>& event) {
  Handle handle = posix::AddObject(event);
  if (handle != nullptr) ++event->handles;
  return handle;
}

bool IsWaitable(const Object& object) {
  return object.kind == Kind::kEvent || object.kind == Kind::kThread;
}

void* ThreadMain(void* raw) {
  std::shared_ptr<ThreadObject>* holder = static_cast<std::shared_ptr<ThreadObject>*>(raw);
  std::shared_ptr<ThreadObject> self = std::move(*holder);
  delete holder;
  t_threadId = self->id;
#ifdef __linux__
  // The library's threads keep the pace of the scanner's protocol, a pause
  // of 1 ms before each page read among it: their sleeps and waits end when
  // they are due, not up to the default 50 us later (the kernel's slack for
  // grouping wake-ups).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  const uint32_t code = self->proc(self->arg);
  {
    std::lock_guard<std::mutex> lock(posix::SyncMutex());
    self->exitCode = code;
    self->signalled = true;
    self->NotifyAll();
  }
  return nullptr;
}

}  // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

Handle CreateEvent(const char* name, bool manualReset, bool initialState) {
  if (name == nullptr || name[0] == '\0') {
    auto event = std::make_shared<EventObject>(manualReset, std::string());
    event->signalled = initialState;
    Handle handle = posix::AddObject(event);
    if (handle != nullptr) SetLastError(kErrorSuccess);
    return handle;
  }
  Names& names = GetNames();
  std::lock_guard<std::mutex> lock(names.mutex);
  auto found = names.events.find(name);
  if (found != names.events.end()) {
    Handle handle = AddNamedHandle(found->second);
    if (handle != nullptr) SetLastError(kErrorAlreadyExists);
    return handle;
  }
  auto event = std::make_shared<EventObject>(manualReset, std::string(name));
  event->signalled = initialState;
  Handle handle = AddNamedHandle(event);
  if (handle == nullptr) return nullptr;
  names.events.emplace(event->name, event);
  SetLastError(kErrorSuccess);
  return handle;
}

Handle OpenEvent(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  Names& names = GetNames();
  std::lock_guard<std::mutex> lock(names.mutex);
  auto found = names.events.find(name);
  if (found == names.events.end()) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  return AddNamedHandle(found->second);
}

bool SetEvent(Handle handle) {
  auto event = posix::Find<EventObject>(handle, Kind::kEvent);
  if (event == nullptr) return false;
  std::lock_guard<std::mutex> lock(posix::SyncMutex());
  event->signalled = true;
  event->NotifyAll();
  return true;
}

bool ResetEvent(Handle handle) {
  auto event = posix::Find<EventObject>(handle, Kind::kEvent);
  if (event == nullptr) return false;
  std::lock_guard<std::mutex> lock(posix::SyncMutex());
  event->signalled = false;
  return true;
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, uint32_t timeoutMs) {
  if (count == 0 || count > kMaximumWaitObjects || handles == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  std::shared_ptr<Waitable> objects[kMaximumWaitObjects];
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<Object> object = posix::FindObject(handles[i]);
    if (object == nullptr || !IsWaitable(*object)) {
      SetLastError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    objects[i] = std::static_pointer_cast<Waitable>(object);
  }

  const posix::Deadline deadline(timeoutMs);
  Waiter waiter;
  bool registered = false;
  std::unique_lock<std::mutex> lock(posix::SyncMutex());
  uint32_t result = kWaitTimeout;
  for (;;) {
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
      Waitable& object = *objects[i];
      if (!object.signalled) continue;
      if (object.kind == Kind::kEvent && !static_cast<EventObject&>(object).manualReset) {
        object.signalled = false;
      }
      result = kWaitObject0 + i;
      found = true;
      break;
    }
    if (found || deadline.Passed()) break;
    if (!registered) {
      for (uint32_t i = 0; i < count; ++i) objects[i]->waiters.push_back(&waiter);
      registered = true;
    }
    deadline.Wait(waiter.cv, lock);
  }
  if (registered) {
    for (uint32_t i = 0; i < count; ++i) {
      auto& list = objects[i]->waiters;
      auto at = std::find(list.begin(), list.end(), &waiter);
      if (at != list.end()) list.erase(at);
    }
  }
  return result;
}

uint32_t WaitForSingleObject(Handle object, uint32_t timeoutMs) {
  return WaitForMultipleObjects(1, &object, timeoutMs);
}

namespace {

// The last handle of a thread is closed. A thread whose routine has returned
// is joined, so that nothing of it outlives its handle (it only has its last
// steps left); a running thread is detached and ends on its own.
void ReleaseThread(ThreadObject& thread) {
  if (!thread.started) return;
  bool ended;
  {
    std::lock_guard<std::mutex> lock(posix::SyncMutex());
    ended = thread.signalled;
  }
  if (ended) {
    pthread_join(thread.tid, nullptr);
  } else {
    pthread_detach(thread.tid);
  }
}

}  // namespace

bool CloseHandle(Handle handle) {
  std::shared_ptr<Object> object = posix::FindObject(handle);
  if (object == nullptr || !(IsWaitable(*object) || object->kind == Kind::kFile)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Fails when another thread has closed the handle in the meantime.
  object = posix::RemoveObject(handle, object->kind);
  if (object == nullptr) return false;
  if (object->kind == Kind::kThread) ReleaseThread(static_cast<ThreadObject&>(*object));
  if (object->kind == Kind::kEvent) {
    auto& event = static_cast<EventObject&>(*object);
    if (!event.name.empty()) {
      Names& names = GetNames();
      std::lock_guard<std::mutex> lock(names.mutex);
      if (--event.handles == 0) names.events.erase(event.name);
    }
  }
  return true;
}

Handle CreateThread(ThreadProc proc, void* arg, uint32_t* threadId) {
  if (proc == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
  thread->id = NewThreadId();
  thread->proc = proc;
  thread->arg = arg;
  Handle handle = posix::AddObject(thread);
  if (handle == nullptr) return nullptr;

  auto* holder = new std::shared_ptr<ThreadObject>(thread);
  pthread_t tid;
  if (pthread_create(&tid, nullptr, ThreadMain, holder) != 0) {
    delete holder;
    CloseHandle(handle);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  thread->tid = tid;
  thread->started = true;
  if (threadId != nullptr) *threadId = thread->id;
  return handle;
}

bool GetExitCodeThread(Handle handle, uint32_t* exitCode) {
  auto thread = posix::Find<ThreadObject>(handle, Kind::kThread);
  if (thread == nullptr) return false;
  std::lock_guard<std::mutex> lock(posix::SyncMutex());
  if (exitCode != nullptr) *exitCode = thread->exitCode;
  return true;
}

uint32_t GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = NewThreadId();
  return t_threadId;
}

}  // namespace plat
}  // namespace dvd
