// The still-image driver table of the simulated scanner: discovery, opens
// and closes of the device and its pipes, the I/O controls, and the bulk
// reads and writes, each checked and recorded as the system would.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "simulator/state.h"

namespace dvd {
namespace sim {

// The checks run in a fixed order, so a foreign handle gives the general failure even while the
// scanner is unplugged. *obj is set only on success and points into the handle table, so it holds
// no longer than the entry does. The table is shared, so the calls here come with the state's
// mutex held.
uint32_t Simulator::State::Usable(DvdHandle handle, HandleObj** obj) {
  auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == handles.end()) return DVD_ERROR_INVALID_HANDLE;
  if (it->second.type == HandleObj::kForeign) return DVD_ERROR_GEN_FAILURE;
  // A handle keeps the epoch it was opened in. Once the state's epoch differs, the handle stays
  // dead even if unplugged is false again, and the caller has to open a new one.
  if (unplugged || it->second.epoch != epoch) return DVD_ERROR_DEVICE_NOT_CONNECTED;
  *obj = &it->second;
  return 0;
}

// Adds the direction to what Usable checks. The pipe number goes into the exchange before the
// direction and access are tested, so the record of a refused call still names its pipe.
uint32_t Simulator::State::UsableFor(bool in, DvdHandle handle, Exchange& x, HandleObj** obj) {
  if (uint32_t error = Usable(handle, obj)) return error;
  x.pipe = (*obj)->pipe;
  if ((*obj)->type == HandleObj::kPipe && (*obj)->in != in) return kErrorAccessDenied;
  // The handle must have been opened with the access this direction needs: an IN pipe opened for
  // writing only is still refused for a read.
  if (!((*obj)->access & (in ? DVD_GENERIC_READ : DVD_GENERIC_WRITE))) return kErrorAccessDenied;
  return 0;
}

// Puts the call on the state's list of waiters, where Wake and Cancel find it. The list holds a
// bare pointer to a member of this object, so construct it with the mutex held and keep it in
// place while the call lasts.
WaitingCall::WaitingCall(Simulator::State& state, DvdHandle handle) : state_(state) {
  waiter_.handle = reinterpret_cast<uintptr_t>(handle);
  state_.waiters.push_back(&waiter_);
}

// Takes the pointer off the list before the waiter itself is gone. This changes the shared list,
// so the mutex must be held here too; Read gets that by declaring its WaitingCall after its lock,
// which makes it go first.
WaitingCall::~WaitingCall() {
  std::vector<Waiter*>& list = state_.waiters;
  list.erase(std::remove(list.begin(), list.end(), &waiter_), list.end());
}

// Sets each signal but marks no call as cancelled: a woken call looks at the state again and goes
// back to sleep if nothing has changed for it. Needs the mutex, as the list is shared.
void Simulator::State::Wake() {
  for (Waiter* w : waiters) w->signal.Set();
}

// Waits with the mutex released and returns with it held again. It does not say whether it was
// woken or ran out of time, so the caller must check its conditions and its deadline afresh.
void Simulator::State::Sleep(std::unique_lock<std::mutex>& lock, Waiter& w, uint32_t ms) {
  // Reset under the lock: whatever wakes the call from now on sets it
  // under the lock too, so no wake-up is lost.
  w.signal.Reset();
  // From here other calls can run and change the handle table, so a HandleObj pointer from before
  // the sleep must not be used after it.
  lock.unlock();
  w.signal.Wait(ms);
  lock.lock();
}

namespace {

Simulator::State* S(void* context) { return static_cast<Simulator::State*>(context); }

// The functions behind the driver table. Those that touch the state take its mutex, begin an
// Exchange with Start and return what Log returns for it, so refused calls are logged as well as
// successful ones.
struct DriverCalls {
  static void* OpenSet(void* context) {
    Simulator::State* s = S(context);
    std::lock_guard<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kEnumerate);
    if (s->opt.noInterfaceSet) {
      s->Log(x, false, DVD_ERROR_GEN_FAILURE);
      return nullptr;
    }
    // The set is a copy of the interfaces as they are now: a later unplug does not change it. It
    // belongs to the caller until CloseSet deletes it.
    auto* set = new std::vector<Interface>();
    for (const Interface& i : s->opt.interfaces)
      if (!(i.scanner && s->unplugged)) set->push_back(i);
    s->Log(x, true);
    return set;
  }

  // Works on the caller's own copy of the list, hence no lock. A null path or a small buffer is a
  // size query: a path of 10 characters needs 11 bytes with its end mark, so a size of 10 gives
  // DVD_ENUM_MORE_DATA and *required 11. An entry marked failDetail gives DVD_ENUM_FAILED, which
  // differs from the end of the list, so a caller can go on to the next index.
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
    // Faults come before the path is looked up, so they strike whatever path is opened. Other than
    // an unplug, each action simply fails the open with the fault's error.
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
          // An interface that is no scanner opens normally; it is Usable that then refuses its
          // handle for I/O.
          obj.type = i.scanner ? HandleObj::kDevice : HandleObj::kForeign;
        }
        break;
      }
      // "<scanner path>\<pipe index>"
      if (i.scanner && x.path.size() > i.path.size() + 1 &&
          x.path.compare(0, i.path.size(), i.path) == 0 && x.path[i.path.size()] == '\\') {
        const std::string digits = x.path.substr(i.path.size() + 1);
        // Only one to three decimal digits count as a pipe index: "\2" after the scanner's path is
        // pipe 2, while "\2x" and "\0002" match nothing here and leave the error at file not
        // found.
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
          // The top bit of a USB endpoint address is its direction: 0x81 is an IN pipe, which can
          // be read, and 0x02 an OUT pipe, which can be written.
          obj.in = (s->opt.pipes[index].endpoint & 0x80) != 0;
        }
        break;
      }
    }
    if (error == 0) {
      // Share modes as the system applies them to opens of one path.
      for (const auto& h : s->handles) {
        const HandleObj& o = h.second;
        // Handles of an earlier epoch do not count, so ones left open across an unplug cannot
        // block a new open of the same path.
        if (o.path != obj.path || o.epoch != obj.epoch) continue;
        // Checked both ways: the new access against what each open handle shares, and the access
        // of that handle against what the new open shares. If the first open shares reading only,
        // a second one asking for read and write clashes, however much it shares itself.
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
    // Numbers go up by 4 and are not given out again on close, so a closed handle is found to be
    // invalid rather than taken for a newer one.
    const uintptr_t id = s->nextHandle;
    s->nextHandle += 4;
    s->handles[id] = obj;
    x.pipe = obj.pipe;
    s->Log(x, true);
    return reinterpret_cast<DvdHandle>(id);
  }

  // Looks the handle up directly and not through Usable, so foreign handles and those of an
  // unplugged device can still be closed.
  static int Close(void* context, DvdHandle handle) {
    Simulator::State* s = S(context);
    std::lock_guard<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kClose);
    auto it = s->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s->handles.end()) return s->Log(x, false, DVD_ERROR_INVALID_HANDLE);
    x.pipe = it->second.pipe;
    x.path = it->second.path;
    Fault f;
    // Only kFail has an effect on a close, and it leaves the handle open. With another action the
    // close goes ahead.
    if (s->Hit(Fault::Call::kClose, 0, &f) && f.action == Fault::Action::kFail)
      return s->Log(x, false, f.error);
    s->handles.erase(it);
    // A read asleep on this handle has to wake to find the handle gone; otherwise it would sit
    // until its timeout. The entry is erased first, and the reader cannot look before the mutex is
    // released.
    s->Wake();
    return s->Log(x, true);
  }

  // Holds a unique_lock because a vendor request may have to wait, and the helpers for that are
  // handed the lock. *returned is zeroed first, so it is 0 on each failure that returns before a
  // reply is written.
  static int Ioctl(void* context, DvdHandle handle, uint32_t code, const void* in, uint32_t inSize,
                   void* out, uint32_t outSize, uint32_t* returned) {
    Simulator::State* s = S(context);
    std::unique_lock<std::mutex> lock(s->mu);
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
    // The controls belong to the device handle; a pipe handle is refused, though its number is
    // already in the record.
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
        // Kept in the state and not in the handle, so a timeout set through the device handle
        // serves reads on a pipe handle. The unit is seconds.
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
          // Success with *returned at 0 and the caller's buffer untouched.
          if (f.action == Fault::Action::kNoBytes) return s->Log(x, true);
          if (f.action == Fault::Action::kFail) return s->Log(x, false, f.error);
        }
        DvdPipeConfiguration conf;
        std::memset(&conf, 0, sizeof conf);
        // At most eight pipes are reported: with 10 configured the count is 8, and with 3 the
        // other entries stay zero from the memset.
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
        return Vendor(s, lock, x, handle, in, inSize, out, outSize, returned);
      default:
        return s->Log(x, false, kErrorInvalidFunction);
    }
  }

  // Answers with six bytes, of which only the last two carry anything: the code at 4 and the
  // status at 5. The block must ask for 255 bytes and point at the very buffer passed as out,
  // which must hold that many, even though the reply is shorter.
  static int Vendor(Simulator::State* s, std::unique_lock<std::mutex>& lock, Exchange& x,
                    DvdHandle handle, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                    uint32_t* returned) {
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
          // A scripted reply takes the place of the scanner's: Answer is not called for this
          // request.
          reply[4] = f.code;
          reply[5] = f.status;
          break;
        case Fault::Action::kShort:
          s->Answer(block.bRequest, &reply[4], &reply[5]);
          // The scanner does answer, but the caller gets only the start: with f.bytes 5 the status
          // byte is missing, and with 9 the length stays 6. Bytes of out beyond the length are not
          // written.
          length = std::min<uint32_t>(6, f.bytes);
          break;
        case Fault::Action::kTimeOut:
          return s->Log(x, false, s->TimeOut(lock, x, handle));
        case Fault::Action::kDelay:
          // An error during the delay ends the call before Answer is reached.
          if (uint32_t error = s->Delay(lock, x, handle, f.ms)) return s->Log(x, false, error);
          s->Answer(block.bRequest, &reply[4], &reply[5]);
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

  // Tries to take data, and sleeps between tries until data, an error, a cancel or the deadline
  // ends the call. A fault is asked for once, before the loop, so waking up does not use up
  // another.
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
        case Fault::Action::kTimeOut:
          return s->Log(x, false, s->TimeOut(lock, x, handle));
        case Fault::Action::kDelay:
          if (uint32_t error = s->Delay(lock, x, handle, f.ms)) return s->Log(x, false, error);
          break;
      }
    }
    WaitingCall call(*s, handle);
    const uint32_t timeout = s->ReadTimeout();
    // This sum may wrap at 2^32, as Tick does.
    const uint32_t deadline = x.tick + timeout * 1000u;
    for (;;) {
      // A cancelled read takes nothing: what is queued stays for the next.
      if (call.waiter().cancelled) return s->Log(x, false, DVD_ERROR_OPERATION_ABORTED);
      uint32_t error = 0;
      bool pageData = false;
      // Take gives 0 for a failure with its error, 1 for a finished read with *got set, and
      // otherwise there is nothing yet and the call waits. It comes before the deadline check, so
      // data already queued is delivered even when no time is left.
      const int taken = s->Take(static_cast<uint8_t*>(buffer), size, limit, got, &error, &pageData);
      if (taken == 0) return s->Log(x, false, error);
      if (taken == 1) {
        x.got = *got;
        // The count is recorded in any case, but page bytes only with keepData, so that a long job
        // does not pile up its pages in the record.
        if (s->opt.keepData || !pageData)
          x.in.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + *got);
        return s->Log(x, true);
      }
      // The signed difference stays right across the wrap: a start at 4294967000 with a timeout of
      // 1 second gives a deadline of 704, and at tick 4294967200 the result is 800. Past the
      // deadline it is negative.
      const int32_t remaining = static_cast<int32_t>(deadline - Tick());
      if (remaining <= 0) return s->Log(x, false, DVD_ERROR_SEM_TIMEOUT);
      s->Sleep(lock, call.waiter(), static_cast<uint32_t>(remaining));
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
    std::unique_lock<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kWrite);
    x.size = size;
    HandleObj* obj = nullptr;
    if (uint32_t error = s->UsableFor(false, handle, x, &obj)) return s->Log(x, false, error);
    // A write of no bytes may come with a null pointer.
    if (size > 0 && !data) return s->Log(x, false, DVD_ERROR_INVALID_PARAMETER);
    uint32_t n = size;
    Fault f;
    if (s->Hit(Fault::Call::kWrite, 0, &f)) {
      if (f.action == Fault::Action::kUnplug) return s->UnplugAt(x);
      if (f.action == Fault::Action::kTimeOut) return s->Log(x, false, s->TimeOut(lock, x, handle));
      if (f.action == Fault::Action::kShort) {
        // A short write succeeds with fewer bytes: of 31 bytes with f.bytes 10, ten are recorded,
        // reported in *written and passed to the scanner, and the rest is dropped.
        n = std::min(size, f.bytes);
      } else if (f.action == Fault::Action::kDelay) {
        if (uint32_t error = s->Delay(lock, x, handle, f.ms)) return s->Log(x, false, error);
      } else {
        return s->Log(x, false, f.error);
      }
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    x.out.assign(bytes, bytes + n);
    *written = n;
    s->Received(bytes, n);
    return s->Log(x, true);
  }

  static uint32_t LastError(void*) { return ThreadError(); }

  // Stops the calls now waiting on this handle. The mark sits on the waiter, which lives for one
  // call, so a read begun later is not affected. With nothing waiting it still succeeds.
  static int Cancel(void* context, DvdHandle handle) {
    Simulator::State* s = S(context);
    std::lock_guard<std::mutex> lock(s->mu);
    Exchange x = s->Start(Exchange::Kind::kCancel);
    auto it = s->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s->handles.end()) return s->Log(x, false, DVD_ERROR_INVALID_HANDLE);
    x.pipe = it->second.pipe;
    for (Waiter* w : s->waiters) {
      if (w->handle != reinterpret_cast<uintptr_t>(handle)) continue;
      w->cancelled = true;
      w->signal.Set();
      // For a cancel, the record's size is the number of calls it stopped.
      ++x.size;
    }
    return s->Log(x, true);
  }
};

}  // namespace

// The table's context is the state's own address, which S turns back in each call, so the state
// must stay where it is and outlive the use of the table.
void FillDriverTable(Simulator::State* state) {
  DvdDriver& t = state->table;
  t.version = DVD_DRIVER_VERSION;
  t.context = state;
  t.open_interface_set = &DriverCalls::OpenSet;
  t.enum_interface = &DriverCalls::Enum;
  t.close_interface_set = &DriverCalls::CloseSet;
  t.open = &DriverCalls::Open;
  t.ioctl = &DriverCalls::Ioctl;
  t.read = &DriverCalls::Read;
  t.write = &DriverCalls::Write;
  t.close = &DriverCalls::Close;
  t.last_error = &DriverCalls::LastError;
  t.cancel = &DriverCalls::Cancel;
}

}  // namespace sim
}  // namespace dvd
