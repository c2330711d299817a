// The simulated scanner unit behind the still-image driver table.
#include "simulator/simulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/platform.h"
#include "simulator/internal.h"

namespace dvd {
namespace sim {

const char* const kScannerPath =
    "\\\\?\\usb#vid_5a5a&pid_0d0d#sim0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

namespace {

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
thread_local uint32_t t_lastError = 0;

enum class ItemKind { kReply, kPage, kJobEnd };

// One bulk-in read's worth.
struct Item {
  std::vector<uint8_t> bytes;
  ItemKind kind = ItemKind::kReply;
  uint32_t page = 0;   // kPage: 1-based page of the job
  uint32_t block = 0;  // kPage: 1-based block of the page
  bool last = false;   // kPage: the page's last block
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

struct FailureSlot {
  ReadFailure failure;
  bool used = false;
};

bool ParseCustom(const std::string& text, int32_t custom[2]) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  custom[0] = std::atoi(text.substr(0, comma).c_str());
  custom[1] = std::atoi(text.substr(comma + 1).c_str());
  return custom[0] > 0 && custom[1] > 0;
}

}  // namespace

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
  plat::Handle dataEvent = nullptr;  // manual reset: set when a reader should look again

  std::vector<Exchange> record;
  std::vector<ScanRequest> requests;
  std::vector<PageRecord> pages;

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
  std::vector<std::vector<uint8_t>> inflight;
  uint32_t inflightPage = 0;
  uint32_t failReadsLeft = 0;
  uint32_t failError = 0;

  // The machine's jam state.
  bool standing = false;
  Condition::Kind standingKind = Condition::Kind::kJam;
  uint32_t raisedTick = 0, clearAfter = 0;
  bool panelPending = false;

  // ---------------------------------------------------------- helpers

  uint32_t ReadTimeout() const { return timeoutSet ? readTimeout : opt.defaultTimeoutSeconds; }

  void Wake() { plat::SetEvent(dataEvent); }

  Exchange Start(Exchange::Kind kind) const {
    Exchange x;
    x.kind = kind;
    x.tick = x.endTick = plat::GetTickCount();
    x.threadId = plat::GetCurrentThreadId();
    x.timeoutSeconds = ReadTimeout();
    return x;
  }

  uint32_t Log(Exchange& x, bool ok, uint32_t error = 0) {
    x.ok = ok;
    x.error = ok ? 0 : error;
    x.endTick = plat::GetTickCount();
    record.push_back(x);
    if (!ok) t_lastError = error;
    return ok ? 1 : 0;
  }

  // The first fault that this call hits; every matching fault counts it.
  bool Hit(Fault::Call call, uint8_t request, Fault* hit) {
    bool found = false;
    for (FaultSlot& slot : faults) {
      const Fault& f = slot.fault;
      if (f.call != call) continue;
      if (call == Fault::Call::kVendorRequest && f.request != 0 && f.request != request) continue;
      ++slot.seen;
      if (!found && slot.seen >= f.nth && slot.seen - f.nth < f.count) {
        *hit = f;
        found = true;
      }
    }
    return found;
  }

  void DoUnplug() {
    unplugged = true;
    ++epoch;
    CloseJob();
    queue.clear();
    Wake();
  }

  // A call that unplugs the device fails as every later call does.
  uint32_t UnplugAt(Exchange& x) {
    DoUnplug();
    return Log(x, false, DVD_ERROR_DEVICE_NOT_CONNECTED);
  }

  // A handle of the simulated device that may be used now, or an error.
  uint32_t Usable(DvdHandle handle, HandleObj** obj) {
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles.end()) return DVD_ERROR_INVALID_HANDLE;
    if (it->second.type == HandleObj::kForeign) return DVD_ERROR_GEN_FAILURE;
    if (unplugged || it->second.epoch != epoch) return DVD_ERROR_DEVICE_NOT_CONNECTED;
    *obj = &it->second;
    return 0;
  }

  // The checks a read (in) or a write starts with: a usable handle, whose
  // pipe goes into x, of the device or a pipe of that direction, opened for
  // that access. 0, with the handle's object in *obj, or the error.
  uint32_t UsableFor(bool in, DvdHandle handle, Exchange& x, HandleObj** obj) {
    if (uint32_t error = Usable(handle, obj)) return error;
    x.pipe = (*obj)->pipe;
    if ((*obj)->type == HandleObj::kPipe && (*obj)->in != in) return kErrorAccessDenied;
    if (!((*obj)->access & (in ? DVD_GENERIC_READ : DVD_GENERIC_WRITE))) return kErrorAccessDenied;
    return 0;
  }

  void Push(Item item) {
    queue.push_back(std::move(item));
    Wake();
  }
  void PushReply(std::vector<uint8_t> bytes) {
    Item item;
    item.bytes = std::move(bytes);
    Push(std::move(item));
  }
  void DropStream() {
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [](const Item& i) { return i.kind != ItemKind::kReply; }),
                queue.end());
  }
  bool Queued(ItemKind kind) const {
    for (const Item& i : queue)
      if (i.kind == kind) return true;
    return false;
  }

  // ---------------------------------------------------------- jobs

  void CloseJob() {
    jobOpen = false;
    DropStream();
    failReadsLeft = 0;
    inflight.clear();
  }

  void OpenJob(const Job& script, const ScanRequest& req) {
    jobOpen = true;
    job = script;
    request = req;
    ++jobNumber;
    jobPages = req.F == "TABLE" ? 1 : script.pages;
    width = script.width;
    height = script.height;
    if (width == 0 || height == 0) {
      int32_t custom[2] = {0, 0};
      ParseCustom(opt.machine.C, custom);
      PaperPixels(req.R, req.dpi, custom, &width, &height);
    }
    nextPage = 1;
    lastSent = 0;
    cancelled = false;
    pollTarget = targetPolls = notYetGiven = 0;
    jamChecks = 0;
    brokenLeft.clear();
    for (uint32_t p : script.brokenPages) ++brokenLeft[p];
    conditions.clear();
    for (const Condition& c : script.conditions) conditions.push_back({c, false});
    failures.clear();
    for (const ReadFailure& f : script.readFailures) failures.push_back({f, false});
    inflight.clear();
    inflightPage = 0;
    failReadsLeft = 0;
  }

  void QueuePage(uint32_t page) {
    bool broken = false;
    auto b = brokenLeft.find(page);
    if (b != brokenLeft.end() && b->second > 0) {
      broken = true;
      --b->second;
    }
    const uint32_t pattern = job.firstPage + page - 1;
    BuiltPage built = BuildPage(request, pattern, width, height, job.cut, broken);
    PageRecord rec;
    rec.job = jobNumber;
    rec.page = page;
    rec.pattern = pattern;
    rec.width = width;
    rec.height = height;
    rec.colour = built.kind == StreamKind::kColour;
    rec.grey = built.kind == StreamKind::kGrey;
    rec.raw = built.kind == StreamKind::kRaw;
    rec.broken = broken;
    if (opt.keepData) rec.blocks = built.blocks;
    pages.push_back(std::move(rec));
    inflight = std::move(built.blocks);
    inflightPage = page;
    QueueInflight(false);
  }

  // Queue the page in flight whole, at the back or at the front.
  void QueueInflight(bool front) {
    std::vector<Item> items;
    for (size_t i = 0; i < inflight.size(); ++i) {
      Item item;
      item.bytes = inflight[i];
      item.kind = ItemKind::kPage;
      item.page = inflightPage;
      item.block = static_cast<uint32_t>(i + 1);
      item.last = i + 1 == inflight.size();
      items.push_back(std::move(item));
    }
    if (front)
      queue.insert(queue.begin(), items.begin(), items.end());
    else
      queue.insert(queue.end(), items.begin(), items.end());
    Wake();
  }

  void Raise(Condition::Kind kind, uint32_t clearAfterMs) {
    if (kind == Condition::Kind::kPanelCancel) {
      panelPending = true;
      return;
    }
    standing = true;
    standingKind = kind;
    raisedTick = plat::GetTickCount();
    clearAfter = clearAfterMs;
  }

  void Expire() {
    if (standing && clearAfter != 0 && plat::GetTickCount() - raisedTick >= clearAfter)
      standing = false;
  }

  void Trigger(Condition::Trigger trigger, uint32_t page, uint32_t poll) {
    for (ConditionSlot& slot : conditions) {
      const Condition& c = slot.condition;
      if (slot.used || c.trigger != trigger || c.poll != poll) continue;
      if (trigger == Condition::Trigger::kPageDataReq && c.page != page) continue;
      slot.used = true;
      Raise(c.kind, c.clearAfterMs);
    }
  }

  // The jam state as 0xE0 <status>, or false when there is nothing to tell.
  bool JamState(uint8_t* status) {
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

  void PageData(uint8_t* code, uint8_t* status) {
    *code = 0xE0;
    *status = 0x80;
    if (!jobOpen) return;
    Expire();
    const uint32_t target = cancelled ? jobPages + 1 : nextPage;
    if (target != pollTarget) {
      pollTarget = target;
      targetPolls = notYetGiven = 0;
    }
    ++targetPolls;
    Trigger(Condition::Trigger::kPageDataReq, target, targetPolls);
    if (JamState(status)) return;
    if (notYetGiven < job.notYet) {
      ++notYetGiven;
      return;
    }
    *code = 0x82;
    *status = 0x80;
    if (Queued(ItemKind::kPage) || failReadsLeft > 0) return;
    if (!cancelled && nextPage <= jobPages) {
      QueuePage(nextPage);
      return;
    }
    if (!Queued(ItemKind::kJobEnd)) {
      Item item;
      item.bytes = Message(0x82, 0x83);
      item.kind = ItemKind::kJobEnd;
      Push(std::move(item));
    }
  }

  void Retry() {
    if (!jobOpen) return;
    const bool inFlight = Queued(ItemKind::kPage) || failReadsLeft > 0;
    DropStream();
    failReadsLeft = 0;
    if (inFlight)
      nextPage = inflightPage;
    else if (lastSent > 0)
      nextPage = lastSent;
  }

  void EndJob(uint8_t* code, uint8_t* status) {
    *code = 0x83;
    *status = 0x80;
    if (!jobOpen) return;
    sim::JobEnd end = job.jobEnd;
    if (end == JobEnd::kAuto) end = cancelled ? JobEnd::kCancelled : JobEnd::kEnded;
    if (end == JobEnd::kCancelled) *code = 0xC0;
    if (end == JobEnd::kJammed) *code = 0xC1;
    CloseJob();
  }

  void JamCheck(uint8_t* code, uint8_t* status) {
    *code = 0xE0;
    *status = 0x80;
    Expire();
    if (jobOpen) Trigger(Condition::Trigger::kJamCheckReq, 0, ++jamChecks);
    JamState(status);
  }

  void Answer(uint8_t request, uint8_t* code, uint8_t* status) {
    *code = request;
    *status = 0x80;
    switch (request) {
      case kReqConnect:
        CloseJob();
        queue.clear();
        break;
      case kReqDisconnect:
        CloseJob();
        break;
      case kReqPageData:
        PageData(code, status);
        break;
      case kReqPageDataOk:
        break;
      case kReqPageDataRetry:
        *code = 0x90;
        Retry();
        break;
      case kReqJobEnd:
        EndJob(code, status);
        break;
      case kReqCancel:
        if (jobOpen) cancelled = true;
        break;
      case kReqJamCheck:
        JamCheck(code, status);
        break;
      default:
        *status = 0x81;
        break;
    }
  }

  // ---------------------------------------------------------- messages

  void Logon(const uint8_t* data, uint32_t size) {
    bool ok =
        size >= 7 && BigEndian32(data) == size - 4 && data[6] == 0x0A && data[size - 1] == 0x0A;
    std::vector<std::string> lines;
    if (ok) lines = Lines(data + 7, size - 7);
    ok = ok && lines.size() == 3;
    static const char kKeys[] = "GHC";
    for (size_t i = 0; ok && i < lines.size(); ++i)
      ok = lines[i].size() >= 2 && lines[i][0] == kKeys[i] && lines[i][1] == '=';
    if (ok && opt.checkLogon)
      ok = lines[0].substr(2) == opt.userId && lines[1].substr(2) == opt.password &&
           lines[2].substr(2) == opt.code;
    switch (opt.logonReply) {
      case LogonReply::kAnswer:
        PushReply(Message(0x81, ok ? 0x83 : 0x84));
        break;
      case LogonReply::kShort:
        PushReply({0, 0, 0, 2});
        break;
      case LogonReply::kNone:
        break;
    }
  }

  void MachineInformation() {
    const MachineLines& m = opt.machine;
    if (m.silent) return;
    if (!m.raw.empty()) {
      PushReply(m.raw);
      return;
    }
    PushReply(Message(m.cls, m.code,
                      "\nC=" + m.C + "\nE=" + m.E + "\nF=" + m.F + "\nG=" + m.G + "\nM=" + m.M +
                          "\nT=" + m.T + "\n"));
  }

  void Scan(const uint8_t* data, uint32_t size) {
    ScanRequest req = ParseScanRequest(data, size);
    requests.push_back(req);
    DropStream();
    if (!req.valid) {
      PushReply(Message(0x81, 0x82));
      return;
    }
    Job script = opt.job;
    if (!queuedJobs.empty()) {
      script = queuedJobs.front();
      queuedJobs.pop_front();
    }
    jobOpen = false;
    if (!script.ackSilent) PushReply(Message(0x81, script.ackStatus));
    const uint8_t st = script.ackStatus;
    if (!script.ackSilent && (st == 0x80 || st == 0x8A || st == 0x8B)) OpenJob(script, req);
  }

  void Received(const uint8_t* data, uint32_t size) {
    if (size < 6) return;
    const uint8_t cls = data[4], code = data[5];
    if (cls == 0x21 && code == 0x81) {
      Logon(data, size);
    } else if (cls == 0x21 && code == 0x00) {
      static const uint8_t kRequest[6] = {0, 0, 0, 2, 0x21, 0x00};
      if (size == 6 && std::memcmp(data, kRequest, 6) == 0) MachineInformation();
    } else if (cls == 0x81 && code == 0x00) {
      Scan(data, size);
    }
  }

  // ---------------------------------------------------------- reads

  // Take what one read delivers, under the lock. Return 1 with *got bytes,
  // 0 with an error in *error, or -1 when nothing is queued.
  int Take(uint8_t* buffer, uint32_t size, uint32_t limit, uint32_t* got, uint32_t* error,
           bool* pageData) {
    if (failReadsLeft > 0) {
      *error = failError;
      if (--failReadsLeft == 0) QueueInflight(true);
      return 0;
    }
    if (queue.empty()) return -1;
    Item& front = queue.front();
    if (front.kind == ItemKind::kPage) {
      for (FailureSlot& slot : failures) {
        const ReadFailure& f = slot.failure;
        if (slot.used || f.page != front.page || f.block != front.block) continue;
        slot.used = true;
        const uint32_t page = front.page;
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [page](const Item& i) {
                                     return i.kind == ItemKind::kPage && i.page == page;
                                   }),
                    queue.end());
        failError = f.error;
        *error = f.error;
        failReadsLeft = f.reads > 0 ? f.reads - 1 : 0;
        if (failReadsLeft == 0) QueueInflight(true);
        return 0;
      }
    }
    *pageData = front.kind == ItemKind::kPage;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>({size, limit, front.bytes.size()}));
    if (n > 0) std::memcpy(buffer, front.bytes.data(), n);
    *got = n;
    if (n < front.bytes.size()) {
      front.bytes.erase(front.bytes.begin(), front.bytes.begin() + n);
      return 1;
    }
    const bool pageDone = front.kind == ItemKind::kPage && front.last;
    const uint32_t page = front.page;
    queue.pop_front();
    if (pageDone && jobOpen) {
      lastSent = page;
      if (!cancelled) nextPage = page + 1;
      inflight.clear();
    }
    return 1;
  }
};

// ------------------------------------------------------------ driver calls

namespace {

Simulator::State* S(void* context) { return static_cast<Simulator::State*>(context); }

}  // namespace

struct DriverCalls {
  static void* OpenSet(void* context) {
    Simulator::State* s = S(context);
    std::lock_guard<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kEnumerate);
    if (s->opt.noInterfaceSet) {
      s->Log(x, false, DVD_ERROR_GEN_FAILURE);
      return nullptr;
    }
    auto* set = new std::vector<Interface>();
    for (const Interface& i : s->opt.interfaces)
      if (!(i.scanner && s->unplugged)) set->push_back(i);
    s->Log(x, true);
    return set;
  }

  static int Enum(void*, void* set, uint32_t index, char* path, uint32_t size, uint32_t* required) {
    auto* list = static_cast<std::vector<Interface>*>(set);
    if (!list) return DVD_ENUM_FAILED;
    if (index >= list->size()) return DVD_ENUM_NO_MORE;
    const Interface& i = (*list)[index];
    if (i.failDetail) return DVD_ENUM_FAILED;
    const uint32_t need = static_cast<uint32_t>(i.path.size() + 1);
    if (required) *required = need;
    if (!path || size < need) return DVD_ENUM_MORE_DATA;
    std::memcpy(path, i.path.c_str(), need);
    return DVD_ENUM_OK;
  }

  static void CloseSet(void*, void* set) { delete static_cast<std::vector<Interface>*>(set); }

  static DvdHandle Open(void* context, const char* path, uint32_t access, uint32_t share) {
    Simulator::State* s = S(context);
    std::lock_guard<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kOpen);
    x.path = path ? path : "";
    x.access = access;
    x.share = share;
    Fault f;
    if (s->Hit(Fault::Call::kOpen, 0, &f)) {
      if (f.action == Fault::Action::kUnplug)
        s->UnplugAt(x);
      else
        s->Log(x, false, f.error);
      return DVD_INVALID_HANDLE;
    }
    HandleObj obj;
    obj.path = x.path;
    obj.access = access;
    obj.share = share;
    obj.epoch = s->epoch;
    uint32_t error = DVD_ERROR_FILE_NOT_FOUND;
    for (const Interface& i : s->opt.interfaces) {
      if (x.path == i.path) {
        if (i.scanner && s->unplugged)
          error = DVD_ERROR_FILE_NOT_FOUND;
        else if (i.failOpen)
          error = kErrorAccessDenied;
        else {
          error = 0;
          obj.type = i.scanner ? HandleObj::kDevice : HandleObj::kForeign;
        }
        break;
      }
      // "<scanner path>\<pipe index>"
      if (i.scanner && x.path.size() > i.path.size() + 1 &&
          x.path.compare(0, i.path.size(), i.path) == 0 && x.path[i.path.size()] == '\\') {
        const std::string digits = x.path.substr(i.path.size() + 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 3)
          continue;
        const size_t index = std::strtoul(digits.c_str(), nullptr, 10);
        if (s->unplugged || index >= s->opt.pipes.size())
          error = DVD_ERROR_FILE_NOT_FOUND;
        else if (s->opt.pipes[index].failOpen)
          error = DVD_ERROR_GEN_FAILURE;
        else {
          error = 0;
          obj.type = HandleObj::kPipe;
          obj.pipe = static_cast<int>(index);
          obj.in = (s->opt.pipes[index].endpoint & 0x80) != 0;
        }
        break;
      }
    }
    if (error == 0) {
      // Share modes as the system applies them to opens of one path.
      for (const auto& h : s->handles) {
        const HandleObj& o = h.second;
        if (o.path != obj.path || o.epoch != obj.epoch) continue;
        const bool clash = ((access & DVD_GENERIC_READ) && !(o.share & DVD_FILE_SHARE_READ)) ||
                           ((access & DVD_GENERIC_WRITE) && !(o.share & DVD_FILE_SHARE_WRITE)) ||
                           ((o.access & DVD_GENERIC_READ) && !(share & DVD_FILE_SHARE_READ)) ||
                           ((o.access & DVD_GENERIC_WRITE) && !(share & DVD_FILE_SHARE_WRITE));
        if (clash) error = kErrorSharingViolation;
      }
    }
    if (error != 0) {
      s->Log(x, false, error);
      return DVD_INVALID_HANDLE;
    }
    const uintptr_t id = s->nextHandle;
    s->nextHandle += 4;
    s->handles[id] = obj;
    x.pipe = obj.pipe;
    s->Log(x, true);
    return reinterpret_cast<DvdHandle>(id);
  }

  static int Close(void* context, DvdHandle handle) {
    Simulator::State* s = S(context);
    std::lock_guard<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kClose);
    auto it = s->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s->handles.end()) return s->Log(x, false, DVD_ERROR_INVALID_HANDLE);
    x.pipe = it->second.pipe;
    x.path = it->second.path;
    Fault f;
    if (s->Hit(Fault::Call::kClose, 0, &f) && f.action == Fault::Action::kFail)
      return s->Log(x, false, f.error);
    s->handles.erase(it);
    s->Wake();
    return s->Log(x, true);
  }

  static int Ioctl(void* context, DvdHandle handle, uint32_t code, const void* in, uint32_t inSize,
                   void* out, uint32_t outSize, uint32_t* returned) {
    Simulator::State* s = S(context);
    std::lock_guard<std::mutex> lock(s->mu);
    uint32_t dummy = 0;
    if (!returned) returned = &dummy;
    *returned = 0;
    Exchange x = s->Start(Exchange::Kind::kIoctl);
    x.ioctl = code;
    x.size = outSize;
    if (in && inSize)
      x.out.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
    HandleObj* obj = nullptr;
    if (uint32_t error = s->Usable(handle, &obj)) return s->Log(x, false, error);
    x.pipe = obj->pipe;
    if (obj->type != HandleObj::kDevice) return s->Log(x, false, DVD_ERROR_INVALID_PARAMETER);

    Fault f;
    switch (code) {
      case DVD_IOCTL_SET_TIMEOUT: {
        if (!in || inSize != sizeof(DvdTimeouts))
          return s->Log(x, false, DVD_ERROR_INVALID_PARAMETER);
        if (s->Hit(Fault::Call::kSetTimeout, 0, &f)) {
          if (f.action == Fault::Action::kUnplug) return s->UnplugAt(x);
          if (f.action == Fault::Action::kFail) return s->Log(x, false, f.error);
        }
        DvdTimeouts t;
        std::memcpy(&t, in, sizeof t);
        s->readTimeout = t.TimeoutRead;
        s->timeoutSet = true;
        x.timeoutSeconds = t.TimeoutRead;
        return s->Log(x, true);
      }
      case DVD_IOCTL_GET_PIPE_CONFIGURATION: {
        if (!out || outSize < sizeof(DvdPipeConfiguration))
          return s->Log(x, false, DVD_ERROR_INVALID_PARAMETER);
        if (s->Hit(Fault::Call::kPipeConfiguration, 0, &f)) {
          if (f.action == Fault::Action::kUnplug) return s->UnplugAt(x);
          if (f.action == Fault::Action::kNoBytes) return s->Log(x, true);
          if (f.action == Fault::Action::kFail) return s->Log(x, false, f.error);
        }
        DvdPipeConfiguration conf;
        std::memset(&conf, 0, sizeof conf);
        const size_t n = std::min<size_t>(8, s->opt.pipes.size());
        conf.NumberOfPipes = static_cast<uint32_t>(n);
        for (size_t i = 0; i < n; ++i) {
          const Pipe& p = s->opt.pipes[i];
          conf.PipeInfo[i].MaximumPacketSize = p.maxPacket;
          conf.PipeInfo[i].EndpointAddress = p.endpoint;
          conf.PipeInfo[i].Interval = p.interval;
          conf.PipeInfo[i].PipeType = p.type;
        }
        std::memcpy(out, &conf, sizeof conf);
        *returned = sizeof conf;
        x.in.assign(reinterpret_cast<uint8_t*>(&conf),
                    reinterpret_cast<uint8_t*>(&conf) + sizeof conf);
        return s->Log(x, true);
      }
      case DVD_IOCTL_SEND_USB_REQUEST:
        return Vendor(s, x, in, inSize, out, outSize, returned);
      default:
        return s->Log(x, false, kErrorInvalidFunction);
    }
  }

  static int Vendor(Simulator::State* s, Exchange& x, const void* in, uint32_t inSize, void* out,
                    uint32_t outSize, uint32_t* returned) {
    if (!in || inSize != sizeof(DvdIoBlockEx)) return s->Log(x, false, DVD_ERROR_INVALID_PARAMETER);
    DvdIoBlockEx block;
    std::memcpy(&block, in, sizeof block);
    x.request = block.bRequest;
    if (block.uOffset != 0 || block.uLength != 255 || block.uIndex != 0 ||
        block.bmRequestType != 0xC0 || block.fTransferDirectionIn != 1 || !out ||
        outSize < block.uLength || block.pbyData != reinterpret_cast<uintptr_t>(out))
      return s->Log(x, false, DVD_ERROR_INVALID_PARAMETER);
    Fault f;
    uint8_t reply[6] = {0, 0, 0, 0, 0, 0};
    uint32_t length = 6;
    if (s->Hit(Fault::Call::kVendorRequest, block.bRequest, &f)) {
      switch (f.action) {
        case Fault::Action::kFail:
          return s->Log(x, false, f.error);
        case Fault::Action::kUnplug:
          return s->UnplugAt(x);
        case Fault::Action::kNoBytes:
          return s->Log(x, true);
        case Fault::Action::kReply:
          reply[4] = f.code;
          reply[5] = f.status;
          break;
        case Fault::Action::kShort:
          s->Answer(block.bRequest, &reply[4], &reply[5]);
          length = std::min<uint32_t>(6, f.bytes);
          break;
      }
    } else {
      s->Answer(block.bRequest, &reply[4], &reply[5]);
    }
    std::memcpy(out, reply, length);
    *returned = length;
    x.in.assign(reply, reply + length);
    return s->Log(x, true);
  }

  static int Read(void* context, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got) {
    Simulator::State* s = S(context);
    uint32_t dummy = 0;
    if (!got) got = &dummy;
    *got = 0;
    std::unique_lock<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kRead);
    x.size = size;
    HandleObj* obj = nullptr;
    if (uint32_t error = s->UsableFor(true, handle, x, &obj)) return s->Log(x, false, error);
    uint32_t limit = size;
    Fault f;
    if (s->Hit(Fault::Call::kRead, 0, &f)) {
      switch (f.action) {
        case Fault::Action::kFail:
        case Fault::Action::kReply:
          return s->Log(x, false, f.error);
        case Fault::Action::kUnplug:
          return s->UnplugAt(x);
        case Fault::Action::kNoBytes:
          return s->Log(x, true);
        case Fault::Action::kShort:
          limit = f.bytes;
          break;
      }
    }
    const uint32_t timeout = s->ReadTimeout();
    const uint32_t deadline = x.tick + timeout * 1000u;
    for (;;) {
      uint32_t error = 0;
      bool pageData = false;
      const int taken = s->Take(static_cast<uint8_t*>(buffer), size, limit, got, &error, &pageData);
      if (taken == 0) return s->Log(x, false, error);
      if (taken == 1) {
        if (s->opt.keepData || !pageData)
          x.in.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + *got);
        return s->Log(x, true);
      }
      const int32_t remaining = static_cast<int32_t>(deadline - plat::GetTickCount());
      if (remaining <= 0) return s->Log(x, false, DVD_ERROR_SEM_TIMEOUT);
      plat::ResetEvent(s->dataEvent);
      lock.unlock();
      plat::WaitForSingleObject(s->dataEvent, static_cast<uint32_t>(remaining));
      lock.lock();
      // The handle may have been closed or the device unplugged meanwhile.
      error = s->UsableFor(true, handle, x, &obj);
      if (error) return s->Log(x, false, error);
    }
  }

  static int Write(void* context, DvdHandle handle, const void* data, uint32_t size,
                   uint32_t* written) {
    Simulator::State* s = S(context);
    uint32_t dummy = 0;
    if (!written) written = &dummy;
    *written = 0;
    std::lock_guard<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kWrite);
    x.size = size;
    HandleObj* obj = nullptr;
    if (uint32_t error = s->UsableFor(false, handle, x, &obj)) return s->Log(x, false, error);
    if (size > 0 && !data) return s->Log(x, false, DVD_ERROR_INVALID_PARAMETER);
    uint32_t n = size;
    Fault f;
    if (s->Hit(Fault::Call::kWrite, 0, &f)) {
      if (f.action == Fault::Action::kUnplug) return s->UnplugAt(x);
      if (f.action == Fault::Action::kShort)
        n = std::min(size, f.bytes);
      else
        return s->Log(x, false, f.error);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    x.out.assign(bytes, bytes + n);
    *written = n;
    s->Received(bytes, n);
    return s->Log(x, true);
  }

  static uint32_t LastError(void*) { return t_lastError; }
};

// ------------------------------------------------------------ Simulator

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

Simulator::Simulator(Options options) : state_(new State) {
  state_->opt = std::move(options);
  state_->dataEvent = plat::CreateEvent(nullptr, true, false);
  DvdDriver& t = state_->table;
  t.version = DVD_DRIVER_VERSION;
  t.context = state_.get();
  t.open_interface_set = &DriverCalls::OpenSet;
  t.enum_interface = &DriverCalls::Enum;
  t.close_interface_set = &DriverCalls::CloseSet;
  t.open = &DriverCalls::Open;
  t.ioctl = &DriverCalls::Ioctl;
  t.read = &DriverCalls::Read;
  t.write = &DriverCalls::Write;
  t.close = &DriverCalls::Close;
  t.last_error = &DriverCalls::LastError;
}

Simulator::~Simulator() {
  if (state_->dataEvent) plat::CloseHandle(state_->dataEvent);
}

const DvdDriver* Simulator::Driver() const { return &state_->table; }

void Simulator::Update(const std::function<void(Options&)>& change) {
  std::lock_guard<std::mutex> lock(state_->mu);
  change(state_->opt);
}

Options Simulator::GetOptions() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->opt;
}

void Simulator::QueueJob(const Job& job) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queuedJobs.push_back(job);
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

void Simulator::Replug() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->unplugged = false;
}

std::vector<Exchange> Simulator::Record() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->record;
}

void Simulator::ClearRecord() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->record.clear();
  state_->requests.clear();
  state_->pages.clear();
}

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

bool Simulator::JobOpen() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->jobOpen;
}

size_t Simulator::OpenHandles() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->handles.size();
}

}  // namespace sim
}  // namespace dvd
