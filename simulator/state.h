// The simulated scanner's state, shared by the files of the simulator that
// each handle one concern of it:
//   driver_table.cpp  the DvdDriver calls: handles, I/O controls, reads, writes
//   connection.cpp    the vendor requests' answers, logon, machine information
//   jobs.cpp          scan requests, the open job, the bulk-in queue of pages
//   faults.cpp        scripted faults and the machine's jam states
//   wire_record.cpp   the record of every exchange
//   simulator.cpp     the Simulator object that tests and tools hold
// and, without state of their own:
//   request.cpp       the scan request: checker, encoder, page sizes
//   pages.cpp         page streams, made one read at a time
//   images.cpp        the test patterns, JPEG and TIFF
//   expected_page.cpp the page file the library is to make of a page
//   c_interface.cpp   the C interface (dovaduvi/simulator.h)
//   clock_*.cpp       time and waits (clock.h)
// Every member runs under State::mu unless it says otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/clock.h"
#include "simulator/internal.h"

namespace dvd {
namespace sim {

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorSharingViolation = 32;

constexpr uint8_t kReqConnect = 0x41;
constexpr uint8_t kReqDisconnect = 0x42;
constexpr uint8_t kReqPageData = 0x82;
constexpr uint8_t kReqJobEnd = 0x83;
constexpr uint8_t kReqPageDataOk = 0x90;
constexpr uint8_t kReqPageDataRetry = 0x91;
constexpr uint8_t kReqCancel = 0xC0;
constexpr uint8_t kReqJamCheck = 0xE0;

// The calling thread's last error, as the driver contract has it.
void SetThreadError(uint32_t error);
uint32_t ThreadError();

enum class ItemKind { kReply, kPage, kJobEnd };

// One item of the bulk-in queue: a reply or the end-of-job frame (one
// read's worth), or a page in flight, whose blocks its stream makes one at
// a time as they are read.
struct Item {
  std::vector<uint8_t> bytes;  // what the next read takes (the rest of it)
  ItemKind kind = ItemKind::kReply;
  uint32_t page = 0;   // kPage: 1-based page of the job
  uint32_t block = 0;  // kPage: 1-based block of the page in `bytes`; 0: none made yet
  bool last = false;   // kPage: `bytes` is the page's last block
  std::unique_ptr<PageStream> stream;  // kPage
};

struct HandleObj {
  enum Type { kDevice, kPipe, kForeign } type = kDevice;
  int pipe = -1;
  bool in = false;  // kPipe: an IN pipe
  std::string path;
  uint32_t access = 0, share = 0;
  uint32_t epoch = 0;  // plug-in epoch it was opened in
};

struct FaultSlot {
  Fault fault;
  uint32_t seen = 0;
};

struct ConditionSlot {
  Condition condition;
  bool used = false;
};

// The wire file of Options::wireFile: one line per exchange (simulator.h
// tells the columns).
class WireFile {
 public:
  WireFile() = default;
  ~WireFile();
  WireFile(const WireFile&) = delete;
  WireFile& operator=(const WireFile&) = delete;
  // Makes the file anew and writes its head lines; false when it cannot be
  // made (nothing is written then).
  bool Open(const std::string& path);
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const Exchange& x);

 private:
  std::FILE* file_ = nullptr;
};

struct FailureSlot {
  ReadFailure failure;
  bool used = false;
};

// A driver call that waits: for data (a read), for its time-out or for its
// delay (Fault::Action::kTimeOut, kDelay). Queued data, an unplug, a close
// and a cancel of its handle wake it.
struct Waiter {
  uintptr_t handle = 0;
  bool cancelled = false;  // cancel(handle) came while it waited
  Signal signal;
};

struct Simulator::State {
  DvdDriver table{};
  mutable std::mutex mu;
  Options opt;
  std::deque<Job> queuedJobs;
  std::vector<FaultSlot> faults;

  std::map<uintptr_t, HandleObj> handles;
  uintptr_t nextHandle = 0x5100;
  uint32_t epoch = 1;
  bool unplugged = false;
  uint32_t readTimeout = 0;  // seconds, once timeoutSet
  bool timeoutSet = false;

  std::deque<Item> queue;
  std::vector<Waiter*> waiters;  // the calls waiting now

  std::deque<Exchange> record;
  uint64_t recordDropped = 0;
  WireFile wire;
  std::vector<ScanRequest> requests;
  std::vector<PageRecord> pages;  // none without Options::keepRecord
  uint64_t pagesQueued = 0;       // pages queued since the last ClearRecord

  // The open job.
  bool jobOpen = false;
  Job job;
  ScanRequest request;
  uint32_t jobNumber = 0;
  uint32_t jobPages = 0;
  uint32_t width = 0, height = 0;
  uint32_t nextPage = 1;  // the page the next ready poll brings
  uint32_t lastSent = 0;  // the page whose last block was read last
  bool cancelled = false;
  uint32_t pollTarget = 0, targetPolls = 0, notYetGiven = 0;
  uint32_t jamChecks = 0;
  std::map<uint32_t, uint32_t> brokenLeft;
  std::vector<ConditionSlot> conditions;
  std::vector<FailureSlot> failures;
  // The page in flight, for sending it again after scripted read failures.
  bool inflight = false;
  uint32_t inflightPage = 0;
  bool inflightBroken = false;
  uint32_t failReadsLeft = 0;
  uint32_t failError = 0;

  // The machine's jam state.
  bool standing = false;
  Condition::Kind standingKind = Condition::Kind::kJam;
  uint32_t raisedTick = 0, clearAfter = 0;
  bool panelPending = false;

  // ------------------------------------------- wire record (wire_record.cpp)
  uint32_t ReadTimeout() const { return timeoutSet ? readTimeout : opt.defaultTimeoutSeconds; }
  // A record entry for a call that comes now.
  Exchange Start(Exchange::Kind kind) const;
  // Finish the call's entry and record it (the record takes x's contents:
  // the call ends with it); the driver result (1 ok, 0 failed, with the
  // thread's last error set).
  uint32_t Log(Exchange& x, bool ok, uint32_t error = 0);

  // ------------------------------------------------------ faults (faults.cpp)
  // The first fault that this call hits; every matching fault counts it.
  bool Hit(Fault::Call call, uint8_t request, Fault* hit);
  // The wait of a call on `handle` hit by Fault::Action::kTimeOut, with the
  // lock given up meanwhile; the error it fails with.
  uint32_t TimeOut(std::unique_lock<std::mutex>& lock, const Exchange& x, DvdHandle handle);
  // The wait of a call hit by Fault::Action::kDelay: 0 when the delay has
  // passed, or the error that ended it (an unplug, a cancel, a close).
  uint32_t Delay(std::unique_lock<std::mutex>& lock, const Exchange& x, DvdHandle handle,
                 uint32_t ms);
  void DoUnplug();
  // A call that unplugs the device fails as every later call does.
  uint32_t UnplugAt(Exchange& x);
  void Raise(Condition::Kind kind, uint32_t clearAfterMs);
  // A jam or open cover that clears by itself after its time.
  void Expire();
  // Raise the scripted conditions that this poll triggers.
  void Trigger(Condition::Trigger trigger, uint32_t page, uint32_t poll);
  // The jam state as 0xE0 <status>, or false when there is nothing to tell.
  bool JamState(uint8_t* status);
  void JamCheck(uint8_t* code, uint8_t* status);

  // ---------------------------------------- driver handles (driver_table.cpp)
  // A handle of the simulated device that may be used now, or an error.
  uint32_t Usable(DvdHandle handle, HandleObj** obj);
  // The checks a read (in) or a write starts with: a usable handle, whose
  // pipe goes into x, of the device or a pipe of that direction, opened for
  // that access. 0, with the handle's object in *obj, or the error.
  uint32_t UsableFor(bool in, DvdHandle handle, Exchange& x, HandleObj** obj);

  // ----------------------------------------------- connection (connection.cpp)
  // The answer to vendor request `request`.
  void Answer(uint8_t request, uint8_t* code, uint8_t* status);
  // A bulk-out message.
  void Received(const uint8_t* data, uint32_t size);
  void Logon(const uint8_t* data, uint32_t size);
  void MachineInformation();

  // ------------------------------------------------------------ jobs (jobs.cpp)
  // Make every waiting call look again.
  void Wake();
  // Give up the lock until `w` is woken or `ms` milliseconds have passed.
  void Sleep(std::unique_lock<std::mutex>& lock, Waiter& w, uint32_t ms);
  void Push(Item item);
  void PushReply(std::vector<uint8_t> bytes);
  // Drop every queued page block and end-of-job frame.
  void DropStream();
  bool Queued(ItemKind kind) const;
  void Scan(const uint8_t* data, uint32_t size);
  void OpenJob(const Job& script, const ScanRequest& req);
  void CloseJob();
  void QueuePage(uint32_t page);
  // Queue the page in flight whole, at the back or at the front.
  void QueueInflight(bool front);
  // Make the front page item's next block; false after its last.
  bool NextBlock(Item& item);
  void PageData(uint8_t* code, uint8_t* status);
  void Retry();
  void EndJob(uint8_t* code, uint8_t* status);
  // Take what one read delivers. 1 with *got bytes, 0 with an error in
  // *error, or -1 when nothing is queued.
  int Take(uint8_t* buffer, uint32_t size, uint32_t limit, uint32_t* got, uint32_t* error,
           bool* pageData);
};

// A waiting call's Waiter, listed in State::waiters for the scope of the
// call. Made and destroyed under State::mu.
class WaitingCall {
 public:
  WaitingCall(Simulator::State& state, DvdHandle handle);
  ~WaitingCall();
  WaitingCall(const WaitingCall&) = delete;
  WaitingCall& operator=(const WaitingCall&) = delete;
  Waiter& waiter() { return waiter_; }

 private:
  Simulator::State& state_;
  Waiter waiter_;
};

// The driver table's functions (driver_table.cpp).
void FillDriverTable(Simulator::State* state);

}  // namespace sim
}  // namespace dvd
