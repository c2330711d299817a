// The capture of the device link as a pcapng file (capture.h).
#include "device/capture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "diag/trace.h"
#include "platform/platform.h"

namespace dvd {

namespace {

// pcapng block types and options.
constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kBlockInterface = 0x00000001;
constexpr uint32_t kBlockEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kOptShbUserAppl = 4;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfDescription = 3;
constexpr uint16_t kOptIfTsResol = 9;
constexpr uint16_t kLinkTypeUsbLinuxMmapped = 220;

// usbmon transfer types.
constexpr uint8_t kXferControl = 2;
constexpr uint8_t kXferBulk = 3;

// What is kept in memory before it goes to the file.
constexpr size_t kBufferLimit = 64 * 1024;
// The byte that stands for every masked byte.
constexpr uint8_t kMaskByte = '*';

// The low byte goes first whatever the host's own order, as in Put32 and Put64. The byte order
// magic in the section header tells a reader so.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Pads the size of the whole vector, not of a block. The two agree because blocks begin at a
// multiple of four: EndBlock leaves one, and the buffer is cleared as a whole.
void Pad4(std::vector<uint8_t>& v) {
  while (v.size() % 4 != 0) v.push_back(0);
}
// The size field holds the length without the padding. The one-byte time resolution becomes 09 00
// 01 00, then 06 and three zero bytes.
void PutOption(std::vector<uint8_t>& v, uint16_t code, const void* data, size_t size) {
  Put16(v, code);
  Put16(v, static_cast<uint16_t>(size));
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  v.insert(v.end(), bytes, bytes + size);
  Pad4(v);
}
void PutOption(std::vector<uint8_t>& v, uint16_t code, const std::string& text) {
  PutOption(v, code, text.data(), text.size());
}
// Close a block begun at `start` (type and a placeholder length): the total
// length goes into the placeholder and after the body.
void EndBlock(std::vector<uint8_t>& v, size_t start) {
  Pad4(v);
  // The 4 counts the closing length itself. A packet with no data and the comment "ok=1" is 28 +
  // 64 + 8 + 4 + 4 = 108 bytes.
  const uint32_t total = static_cast<uint32_t>(v.size() - start + 4);
  Put32(v, total);
  for (int i = 0; i < 4; ++i) v[start + 4 + i] = static_cast<uint8_t>(total >> (8 * i));
}
size_t BeginBlock(std::vector<uint8_t>& v, uint32_t type) {
  const size_t start = v.size();
  Put32(v, type);
  Put32(v, 0);
  return start;
}

// usbmon records the outcome as a negated Linux errno, so the driver's error codes are mapped to
// one; the exact code stays in the packet's comment.
int32_t StatusOf(uint32_t error) {
  switch (error) {
    case DVD_ERROR_SEM_TIMEOUT:
      return -110;  // ETIMEDOUT
    case DVD_ERROR_OPERATION_ABORTED:
      return -2;  // ENOENT: an unlinked URB
    case DVD_ERROR_DEVICE_NOT_CONNECTED:
      return -19;  // ENODEV
    case DVD_ERROR_GEN_FAILURE:
      return -71;  // EPROTO
    default:
      return -5;  // EIO
  }
}

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The bytes [from, to) of a logon message that hold the password's value,
// or from == to when `data` is no logon message.
void PasswordRange(const uint8_t* data, uint32_t size, uint32_t* from, uint32_t* to) {
  *from = *to = 0;
  // Tells a logon message by three fixed bytes after the first four, then walks its lines to the
  // first that starts with H=. After the seven leading bytes, "A=1", a line feed, "H=abc" and a
  // line feed give from 13 and to 16. An empty value gives from == to, and nothing is masked.
  if (size < 7 || data[4] != 0x21 || data[5] != 0x81 || data[6] != 0x0A) return;
  uint32_t line = 7;
  while (line < size) {
    uint32_t end = line;
    while (end < size && data[end] != 0x0A) ++end;
    if (end - line >= 2 && data[line] == 'H' && data[line + 1] == '=') {
      *from = line + 2;
      *to = end;
      return;
    }
    line = end + 1;
  }
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end, and split into eras of 400
  // years or 146097 days. For 2000-03-01 the era is 5 and the day within it 0, so the result is 5
  // * 146097 - 719468 = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The local time now in microseconds since 1970.
uint64_t WallMicroseconds() {
  plat::LocalTime t;
  plat::GetLocalTime(&t);
  const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
  const int64_t seconds = days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
  return static_cast<uint64_t>(seconds) * 1000000u + uint64_t{t.wMilliseconds} * 1000u;
}

// The DvdDriver calls that reach a capture find it through the context.
Capture* Of(void* context) { return static_cast<Capture*>(context); }

std::mutex g_capturesMutex;
// These sets are created on first use and not deleted, so that the exit handler still finds them
// whatever static objects are gone by then.
std::set<Capture*>* g_captures = nullptr;         // under g_capturesMutex
std::set<std::string>* g_pathsWritten = nullptr;  // under g_capturesMutex
std::atomic<bool> g_atExitSet{false};

std::mutex g_setMutex;
std::string* g_setFile = nullptr;  // DoVadUviSetCapture; under g_setMutex

void CloseAllAtExit() { CloseAllCaptures(); }

}  // namespace

// Stands between the device code and the real driver: Table() is a DvdDriver whose calls land in
// the static functions here, go on to inner_, and are recorded as they pass. A transfer makes two
// packets, Submit before the inner call and Complete after it, joined by the URB id. Packets
// gather in buffer_ and reach the file through FlushLocked. mutex_ guards the recorded state and
// is not held during inner calls, so a blocked read does not hold up other threads. Recording,
// Packet, StartSectionLocked, FlushLocked and Fail expect the caller to hold it.
class Capture {
 public:
  Capture(const DvdDriver& inner, const std::string& path, bool append)
      : inner_(inner), path_(path), append_(append) {
    // Copied whole first, so the version and whatever else the capture does not replace stay the
    // driver's. The context has to become this object, since the static functions have no other
    // way to find it.
    table_ = inner;
    table_.context = this;
    table_.open_interface_set = &OpenSet;
    table_.enum_interface = &EnumInterface;
    table_.close_interface_set = &CloseSet;
    table_.open = &Open;
    table_.ioctl = &Ioctl;
    table_.read = &Read;
    table_.write = &Write;
    table_.close = &Close;
    table_.last_error = &LastError;
    if (inner.version >= 2 && inner.cancel != nullptr) table_.cancel = &Cancel;
    clockBase_ = plat::PauseClock();
    wallBase_ = WallMicroseconds();
    // Room for a full buffer and one more submission and completion of 4096 bytes each, because
    // the limit is checked only in Complete, after the pair is in: 65536 + 2 * 4288 = 74112 bytes.
    buffer_.reserve(kBufferLimit + 2 * (64 + 4096 + 128));
  }
  ~Capture() { Finish(); }

  const DvdDriver* Table() const { return &table_; }

  // Write the buffer and close the file; later records are dropped.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A device that was opened but saw no transfer still gets a file with its section and
    // interface. This has to come before the flush, which writes those headers out.
    if (!finished_ && !failed_ && opened_) StartSectionLocked();
    FlushLocked();
    if (plat::IsValid(file_)) plat::CloseHandle(file_);
    file_ = plat::InvalidHandle();
    // From here on Recording returns false, while the table keeps passing calls to the driver. A
    // second Finish finds an empty buffer and no file, so the exit handler and the destructor may
    // both run it.
    finished_ = true;
  }

 private:
  // ------------------------------------------------------ the driver calls
  static void* OpenSet(void* context) {
    Capture* c = Of(context);
    return c->inner_.open_interface_set(c->inner_.context);
  }
  static int EnumInterface(void* context, void* set, uint32_t index, char* path, uint32_t size,
                           uint32_t* required) {
    Capture* c = Of(context);
    return c->inner_.enum_interface(c->inner_.context, set, index, path, size, required);
  }
  static void CloseSet(void* context, void* set) {
    Capture* c = Of(context);
    c->inner_.close_interface_set(c->inner_.context, set);
  }
  static DvdHandle Open(void* context, const char* path, uint32_t access, uint32_t share) {
    Capture* c = Of(context);
    DvdHandle handle = c->inner_.open(c->inner_.context, path, access, share);
    if (handle != DVD_INVALID_HANDLE) c->Opened(path, handle);
    return handle;
  }

  static int Ioctl(void* context, DvdHandle handle, uint32_t code, const void* in, uint32_t inSize,
                   void* out, uint32_t outSize, uint32_t* returned) {
    Capture* c = Of(context);
    if (code == DVD_IOCTL_SEND_USB_REQUEST && in != nullptr && inSize >= sizeof(DvdIoBlockEx)) {
      DvdIoBlockEx block;
      std::memcpy(&block, in, sizeof block);
      const uint64_t id = c->Submit(kXferControl, 0x80 | (block.bmRequestType & 0x80), &block,
                                    block.uLength, nullptr, 0);
      const int ok =
          c->inner_.ioctl(c->inner_.context, handle, code, in, inSize, out, outSize, returned);
      const uint32_t count = ok != 0 && returned != nullptr ? *returned : 0;
      const uint32_t error = ok == 0 || count == 0 ? c->inner_.last_error(c->inner_.context) : 0;
      c->Complete(id, kXferControl, 0x80 | (block.bmRequestType & 0x80), ok, error, count,
                  static_cast<const uint8_t*>(out), count < outSize ? count : outSize,
                  ok == 0 || count == 0);
      // After these requests the buffer does not wait for the 64 KiB limit: what was recorded so
      // far goes to the file at once and is there if the process ends early.
      if (block.bRequest == 0x90 || block.bRequest == 0x91 || block.bRequest == 0x83 ||
          block.bRequest == 0x42) {
        c->Flush();
      }
      return ok;
    }
    const int ok =
        c->inner_.ioctl(c->inner_.context, handle, code, in, inSize, out, outSize, returned);
    if (code == DVD_IOCTL_SET_TIMEOUT && in != nullptr && inSize >= sizeof(DvdTimeouts)) {
      DvdTimeouts timeouts;
      std::memcpy(&timeouts, in, sizeof timeouts);
      c->timeoutSeconds_.store(timeouts.TimeoutRead, std::memory_order_relaxed);
    } else if (code == DVD_IOCTL_GET_PIPE_CONFIGURATION && ok != 0 && out != nullptr &&
               returned != nullptr) {
      c->PipeConfiguration(static_cast<const uint8_t*>(out),
                           *returned < outSize ? *returned : outSize);
    }
    return ok;
  }

  static int Read(void* context, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got) {
    Capture* c = Of(context);
    // Endpoint and Submit each take the mutex, which is not recursive, so neither may be called
    // with it held.
    const uint8_t endpoint = c->Endpoint(handle, true);
    const uint64_t id = c->Submit(kXferBulk, endpoint, nullptr, size, nullptr, 0);
    const int ok = c->inner_.read(c->inner_.context, handle, buffer, size, got);
    // Held to size, so that Complete does not copy beyond the caller's buffer if the driver
    // reports more.
    const uint32_t count = ok != 0 && got != nullptr ? (*got < size ? *got : size) : 0;
    const uint32_t error = ok == 0 ? c->inner_.last_error(c->inner_.context) : 0;
    c->Complete(id, kXferBulk, endpoint, ok, error, count, static_cast<const uint8_t*>(buffer),
                count, ok == 0);
    return ok;
  }

  static int Write(void* context, DvdHandle handle, const void* data, uint32_t size,
                   uint32_t* written) {
    Capture* c = Of(context);
    const uint8_t endpoint = c->Endpoint(handle, false);
    const uint64_t id =
        c->Submit(kXferBulk, endpoint, nullptr, size, static_cast<const uint8_t*>(data), size);
    const int ok = c->inner_.write(c->inner_.context, handle, data, size, written);
    const uint32_t count = ok != 0 && written != nullptr ? *written : 0;
    const uint32_t error = ok == 0 ? c->inner_.last_error(c->inner_.context) : 0;
    c->Complete(id, kXferBulk, endpoint, ok, error, count, nullptr, 0, ok == 0);
    return ok;
  }

  static int Close(void* context, DvdHandle handle) {
    Capture* c = Of(context);
    {
      std::lock_guard<std::mutex> lock(c->mutex_);
      c->endpoints_.erase(handle);
    }
    return c->inner_.close(c->inner_.context, handle);
  }

  static uint32_t LastError(void* context) {
    Capture* c = Of(context);
    return c->inner_.last_error(c->inner_.context);
  }

  static int Cancel(void* context, DvdHandle handle) {
    // Not recorded itself. The transfer it ends shows up through its own Complete, with status -2
    // when the driver reports the operation as aborted.
    Capture* c = Of(context);
    return c->inner_.cancel(c->inner_.context, handle);
  }

  // ------------------------------------------------------ what is recorded
  void Opened(const char* path, DvdHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = path;
    // The first path opened names the device and becomes the interface name in the file. Later
    // paths are compared with it: after "dev", opening "dev\2" marks the handle as pipe 2.
    if (!opened_) {
      devicePath_ = name;
      opened_ = true;
    }
    // "<device path>\<index>": a pipe of the configuration.
    if (name.size() > devicePath_.size() + 1 &&
        name.compare(0, devicePath_.size(), devicePath_) == 0 && name[devicePath_.size()] == '\\') {
      const int index = std::atoi(name.c_str() + devicePath_.size() + 1);
      if (index >= 0 && index < 8) pipeOf_[handle] = index;
      endpoints_.erase(handle);
    }
  }

  void PipeConfiguration(const uint8_t* record, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    pipes_.assign(record, record + size);
    // Endpoints worked out before this record may rest on the defaults or on an older record, so
    // they are looked up again.
    endpoints_.clear();
  }

  // The endpoint of a handle: its pipe's, or for the device handle the
  // first bulk pipe of the direction (0x81 or 0x02 without one).
  uint8_t Endpoint(DvdHandle handle, bool in) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = endpoints_.find(handle);
    if (known != endpoints_.end()) return known->second;
    DvdPipeConfiguration config;
    std::memset(&config, 0, sizeof config);
    std::memcpy(&config, pipes_.data(),
                pipes_.size() < sizeof config ? pipes_.size() : sizeof config);
    const uint32_t count = config.NumberOfPipes < 8 ? config.NumberOfPipes : 8;
    uint8_t endpoint = in ? 0x81 : 0x02;
    auto pipe = pipeOf_.find(handle);
    if (pipe != pipeOf_.end() && static_cast<uint32_t>(pipe->second) < count) {
      endpoint = config.PipeInfo[pipe->second].EndpointAddress;
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        const DvdPipeInformation& p = config.PipeInfo[i];
        if (p.PipeType == 2 && ((p.EndpointAddress & 0x80) != 0) == in) {
          endpoint = p.EndpointAddress;
          break;
        }
      }
    }
    endpoints_[handle] = endpoint;
    return endpoint;
  }

  // The submission of a transfer; its URB id.
  uint64_t Submit(uint8_t type, uint8_t endpoint, const DvdIoBlockEx* setup, uint32_t length,
                  const uint8_t* data, uint32_t dataSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = ++urbId_;
    if (!Recording()) return id;
    char comment[48];
    std::snprintf(comment, sizeof comment, "timeout=%u s",
                  timeoutSeconds_.load(std::memory_order_relaxed));
    uint8_t setupBytes[8] = {};
    if (setup != nullptr) {
      setupBytes[0] = setup->bmRequestType;
      setupBytes[1] = setup->bRequest;
      setupBytes[2] = static_cast<uint8_t>(setup->uOffset);
      setupBytes[3] = static_cast<uint8_t>(setup->uOffset >> 8);
      setupBytes[4] = static_cast<uint8_t>(setup->uIndex);
      setupBytes[5] = static_cast<uint8_t>(setup->uIndex >> 8);
      setupBytes[6] = static_cast<uint8_t>(setup->uLength);
      setupBytes[7] = static_cast<uint8_t>(setup->uLength >> 8);
    }
    uint32_t maskFrom = 0, maskTo = 0;
    // Data comes here only from Write. The masked bytes are replaced one for one, which leaves
    // sizes and offsets as they were sent.
    if (data != nullptr) PasswordRange(data, dataSize, &maskFrom, &maskTo);
    Packet(id, 'S', type, endpoint, setup != nullptr ? setupBytes : nullptr, 0, length, data,
           dataSize, maskFrom, maskTo, comment);
    return id;
  }

  void Complete(uint64_t id, uint8_t type, uint8_t endpoint, int ok, uint32_t error,
                uint32_t length, const uint8_t* data, uint32_t dataSize, bool withError) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Recording()) return;
    char comment[48];
    if (withError) {
      std::snprintf(comment, sizeof comment, "ok=%d lasterror=%u", ok != 0 ? 1 : 0, error);
    } else {
      std::snprintf(comment, sizeof comment, "ok=1");
    }
    Packet(id, 'C', type, endpoint, nullptr, ok != 0 ? 0 : StatusOf(error), length, data, dataSize,
           0, 0, comment);
    // Checked after a completion rather than a submission, so that a thread does not write the
    // file between recording a submission and making its call.
    if (buffer_.size() >= kBufferLimit) FlushLocked();
  }

  bool Recording() {
    if (finished_ || failed_) return false;
    if (!sectionStarted_) StartSectionLocked();
    return !failed_;
  }

  void Packet(uint64_t id, char kind, uint8_t type, uint8_t endpoint, const uint8_t* setup,
              int32_t status, uint32_t length, const uint8_t* data, uint32_t dataSize,
              uint32_t maskFrom, uint32_t maskTo, const char* comment) {
    // The start time plus the microseconds PauseClock has advanced since. The wall clock is read
    // once per capture and gives only milliseconds, so it could not separate packets that follow
    // each other closely.
    const uint64_t micros = wallBase_ + static_cast<uint64_t>(plat::PauseClock() - clockBase_);
    std::vector<uint8_t>& v = buffer_;
    const size_t start = BeginBlock(v, kBlockEnhancedPacket);
    Put32(v, 0);  // interface 0
    Put32(v, static_cast<uint32_t>(micros >> 32));
    Put32(v, static_cast<uint32_t>(micros));
    const uint32_t packetSize = 64 + dataSize;
    Put32(v, packetSize);
    Put32(v, packetSize);
    // The usbmon header.
    Put64(v, id);
    v.push_back(static_cast<uint8_t>(kind));
    v.push_back(type);
    v.push_back(endpoint);
    v.push_back(1);  // device number
    Put16(v, 1);     // bus number
    // Zero says that setup bytes are there, and '-' that they are not. The next byte does the same
    // for data, with '<' or '>' for the direction when there is none.
    v.push_back(setup != nullptr ? 0 : '-');
    v.push_back(dataSize != 0 ? 0 : ((endpoint & 0x80) != 0 ? '<' : '>'));
    Put64(v, micros / 1000000u);
    Put32(v, static_cast<uint32_t>(micros % 1000000u));
    Put32(v, static_cast<uint32_t>(status));
    Put32(v, length);
    Put32(v, dataSize);
    for (int i = 0; i < 8; ++i) v.push_back(setup != nullptr ? setup[i] : 0);
    Put32(v, 0);  // interval
    Put32(v, 0);  // start frame
    Put32(v, 0);  // transfer flags
    Put32(v, 0);  // iso descriptors
    if (dataSize != 0) {
      const size_t at = v.size();
      v.insert(v.end(), data, data + dataSize);
      // The mask goes on the copy in the buffer; the driver gets the caller's bytes unchanged.
      for (uint32_t i = maskFrom; i < maskTo && i < dataSize; ++i) v[at + i] = kMaskByte;
    }
    Pad4(v);
    PutOption(v, kOptComment, std::string(comment));
    Put16(v, kOptEnd);
    Put16(v, 0);
    EndBlock(v, start);
  }

  // The section header and the interface, before the section's first
  // packet. The file is made here, so that a connection that never opened
  // a device leaves no file behind.
  void StartSectionLocked() {
    if (sectionStarted_ || failed_) return;
    // Set before the file is opened, so a failure is not tried again with every packet.
    sectionStarted_ = true;
    file_ = plat::CreateFile(path_.c_str(), plat::kGenericWrite, plat::kFileShareRead,
                             append_ ? plat::kOpenAlways : plat::kCreateAlways,
                             plat::kFileAttributeNormal);
    // In append mode the new section follows the earlier ones, which pcapng allows, so the
    // position has to be moved to the end first.
    if (!plat::IsValid(file_) ||
        (append_ && !plat::SetFilePointer(file_, 0, plat::kFileEnd, nullptr))) {
      Fail();
      return;
    }
    std::vector<uint8_t>& v = buffer_;
    size_t start = BeginBlock(v, kBlockSectionHeader);
    Put32(v, kByteOrderMagic);
    Put16(v, 1);
    Put16(v, 0);
    Put64(v, ~uint64_t{0});  // section length not given
    PutOption(v, kOptShbUserAppl, std::string("dovaduvi"));
    Put16(v, kOptEnd);
    Put16(v, 0);
    EndBlock(v, start);

    start = BeginBlock(v, kBlockInterface);
    Put16(v, kLinkTypeUsbLinuxMmapped);
    Put16(v, 0);
    Put32(v, 0);  // no snapshot limit
    PutOption(v, kOptIfName, devicePath_);
    PutOption(v, kOptIfDescription, std::string("dovaduvi scanner link"));
    const uint8_t microseconds = 6;
    PutOption(v, kOptIfTsResol, &microseconds, 1);
    PutOption(v, kOptComment, "pipes=" + Hex(pipes_.data(), pipes_.size()));
    Put16(v, kOptEnd);
    Put16(v, 0);
    EndBlock(v, start);
  }

  void FlushLocked() {
    if (buffer_.empty()) return;
    if (!failed_ && plat::IsValid(file_)) {
      uint32_t written = 0;
      // A short write counts as a failure too, since a file that ends inside a block could not be
      // continued.
      if (!plat::WriteFile(file_, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                           &written) ||
          written != buffer_.size()) {
        Fail();
      }
    }
    buffer_.clear();
    if (buffer_.capacity() > 2 * kBufferLimit) buffer_.shrink_to_fit();
  }

  // Stops the recording for good but not the scan: Recording now returns false and the driver
  // calls go on. The trace appears once.
  void Fail() {
    if (!failed_)
      DebugTrace("Capture: cannot write [%s], the scan goes on without it\n", path_.c_str());
    failed_ = true;
    buffer_.clear();
  }

  void Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked();
  }

  DvdDriver inner_;
  DvdDriver table_;
  std::string path_;
  bool append_;
  std::mutex mutex_;
  plat::Handle file_ = plat::InvalidHandle();
  std::vector<uint8_t> buffer_;
  bool opened_ = false;
  bool sectionStarted_ = false;
  bool failed_ = false;
  bool finished_ = false;
  std::string devicePath_;
  std::vector<uint8_t> pipes_;
  std::map<DvdHandle, int> pipeOf_;
  std::map<DvdHandle, uint8_t> endpoints_;
  std::atomic<uint32_t> timeoutSeconds_{0};
  uint64_t urbId_ = 0;
  int64_t clockBase_ = 0;
  uint64_t wallBase_ = 0;
};

std::string CaptureFileName() {
  {
    std::lock_guard<std::mutex> lock(g_setMutex);
    // A name set through DoVadUviSetCapture wins over the environment, and that over the registry.
    // An empty name set there is returned as it is, and StartCapture then makes no capture
    // whatever the other two say.
    if (g_setFile != nullptr) return *g_setFile;
  }
  const char* env = std::getenv("DOVADUVI_CAPTURE");
  if (env != nullptr && env[0] != '\0') return env;
  plat::RegKey key = nullptr;
  if (plat::RegOpenKey("System\\CurrentControlSet\\Services\\DOVADUVI\\Parameters", plat::kKeyRead,
                       &key) != plat::kErrorSuccess) {
    return std::string();
  }
  char value[plat::kMaxPath + 1] = {};
  uint32_t size = plat::kMaxPath;
  uint32_t type = 0;
  std::string name;
  if (plat::RegQueryValue(key, "CaptureFile", &type, value, &size) == plat::kErrorSuccess &&
      type == plat::kRegSz) {
    name.assign(value, strnlen(value, size));
  }
  plat::RegCloseKey(key);
  return name;
}

Capture* StartCapture(const DvdDriver& inner, const std::string& path) {
  if (path.empty()) return nullptr;
  bool append = false;
  Capture* capture = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_capturesMutex);
    if (g_captures == nullptr) g_captures = new std::set<Capture*>();
    if (g_pathsWritten == nullptr) g_pathsWritten = new std::set<std::string>();
    // insert reports false when this process has captured to the path before. The first capture
    // replaces an old file, and the next adds its section to the new one.
    append = !g_pathsWritten->insert(path).second;
    capture = new Capture(inner, path, append);
    g_captures->insert(capture);
  }
  if (!g_atExitSet.exchange(true)) std::atexit(&CloseAllAtExit);
  return capture;
}

const DvdDriver* CaptureTable(Capture* capture) { return capture->Table(); }

void EndCapture(Capture* capture) {
  if (capture == nullptr) return;
  {
    // Taken off the list before the delete, under the lock that CloseAllCaptures holds while it
    // walks the list, so that it does not meet a deleted object. Calls through the table must have
    // ended by now, since its context is this object.
    std::lock_guard<std::mutex> lock(g_capturesMutex);
    if (g_captures != nullptr) g_captures->erase(capture);
  }
  delete capture;
}

void CloseAllCaptures() {
  std::lock_guard<std::mutex> lock(g_capturesMutex);
  if (g_captures == nullptr) return;
  // Finishes them without deleting: their owners may still make calls through the tables and later
  // call EndCapture.
  for (Capture* capture : *g_captures) capture->Finish();
}

}  // namespace dvd

extern "C" {

DOVADUVI_API int32_t DoVadUviSetCapture(const char* file) {
  // The text is copied and read when CaptureFileName is next called, so a running capture keeps
  // its file. Null goes back to the environment and the registry.
  std::lock_guard<std::mutex> lock(dvd::g_setMutex);
  if (file == nullptr) {
    delete dvd::g_setFile;
    dvd::g_setFile = nullptr;
  } else {
    if (dvd::g_setFile == nullptr) dvd::g_setFile = new std::string();
    *dvd::g_setFile = file;
  }
  return 0;
}

}  // extern "C"
