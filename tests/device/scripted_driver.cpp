/*
 * Stands in for the device behind a table of C callbacks, so that bulk reads return exactly what a
 * test queued. Each callback that needs state gets the object back through the table's context
 * pointer. Reads take entries from the front of the script, while time-outs and the read count are
 * recorded for the test to query. One mutex guards these three, since calls may come from several
 * threads. A failing call returns zero or an invalid handle and leaves its reason for LastError.
 */
#include "scripted_driver.h"

#include <cstring>
#include <string>

namespace dvd {
namespace test {

namespace {

const char kPath[] = "\\\\?\\usb#vid_0000&pid_0000#scripted";
// Handles: 1 the device, 2 the bulk-in pipe, 3 the bulk-out pipe.
DvdHandle HandleOf(intptr_t n) { return reinterpret_cast<DvdHandle>(n); }
// Kept per thread, so a failure on one thread can't change the error another is about to fetch.
// Successful calls leave the old value in place.
thread_local uint32_t t_lastError = 0;

ScriptedDriver* Self(void* context) { return static_cast<ScriptedDriver*>(context); }

}  // namespace

ScriptedDriver::ScriptedDriver()
    : table_{DVD_DRIVER_VERSION, this,  OpenSet, Enum,      CloseSet, Open, Ioctl,
             ReadCall,           Write, Close,   LastError, nullptr} {}

void ScriptedDriver::Queue(const Read& read) {
  std::lock_guard<std::mutex> lock(lock_);
  script_.push_back(read);
}

size_t ScriptedDriver::Left() const {
  std::lock_guard<std::mutex> lock(lock_);
  return script_.size();
}

size_t ScriptedDriver::Reads() const {
  std::lock_guard<std::mutex> lock(lock_);
  return reads_;
}

std::vector<uint32_t> ScriptedDriver::Timeouts() const {
  std::lock_guard<std::mutex> lock(lock_);
  return timeouts_;
}

void* ScriptedDriver::OpenSet(void* context) { return context; }

int ScriptedDriver::Enum(void*, void*, uint32_t index, char* path, uint32_t size,
                         uint32_t* required) {
  if (index > 0) return DVD_ENUM_NO_MORE;
  // The size counts the terminating zero, so a caller can allocate exactly what is reported and
  // call again with the same index.
  if (path == nullptr || size < sizeof kPath) {
    *required = sizeof kPath;
    return DVD_ENUM_MORE_DATA;
  }
  std::memcpy(path, kPath, sizeof kPath);
  return DVD_ENUM_OK;
}

void ScriptedDriver::CloseSet(void*, void*) {}

DvdHandle ScriptedDriver::Open(void*, const char* path, uint32_t, uint32_t) {
  const std::string name(path);
  if (name == kPath) return HandleOf(1);
  if (name == std::string(kPath) + "\\0") return HandleOf(2);
  if (name == std::string(kPath) + "\\1") return HandleOf(3);
  t_lastError = DVD_ERROR_FILE_NOT_FOUND;
  return DVD_INVALID_HANDLE;
}

int ScriptedDriver::Ioctl(void* context, DvdHandle handle, uint32_t code, const void* in,
                          uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
  *returned = 0;
  if (handle != HandleOf(1)) {
    t_lastError = DVD_ERROR_INVALID_HANDLE;
    return 0;
  }
  switch (code) {
    case DVD_IOCTL_SET_TIMEOUT: {
      DvdTimeouts timeouts;
      // A wrong size leaves the switch and ends in the shared DVD_ERROR_INVALID_PARAMETER failure
      // below; nothing is recorded.
      if (inSize != sizeof timeouts) break;
      std::memcpy(&timeouts, in, sizeof timeouts);
      std::lock_guard<std::mutex> lock(Self(context)->lock_);
      // Only noted, not applied: reads return at once whatever time-out is set.
      Self(context)->timeouts_.push_back(timeouts.TimeoutRead);
      return 1;
    }
    case DVD_IOCTL_GET_PIPE_CONFIGURATION: {
      DvdPipeConfiguration config;
      std::memset(&config, 0, sizeof config);
      config.NumberOfPipes = 2;
      // The order must match the names Open accepts: entry 0 is the pipe opened with suffix \0,
      // entry 1 the one with \1.
      config.PipeInfo[0] = DvdPipeInformation{512, 0x81, 0, 2};
      config.PipeInfo[1] = DvdPipeInformation{512, 0x02, 0, 2};
      if (outSize < sizeof config) break;
      std::memcpy(out, &config, sizeof config);
      *returned = sizeof config;
      return 1;
    }
    case DVD_IOCTL_SEND_USB_REQUEST: {
      DvdIoBlockEx block;
      if (inSize != sizeof block || outSize < 6) break;
      std::memcpy(&block, in, sizeof block);
      uint8_t* reply = static_cast<uint8_t*>(out);
      std::memset(reply, 0, 6);
      // Request 0xE0, for example, is answered 00 00 00 00 E0 80.
      reply[4] = block.bRequest;
      reply[5] = 0x80;
      *returned = 6;
      return 1;
    }
    default:
      break;
  }
  t_lastError = DVD_ERROR_INVALID_PARAMETER;
  return 0;
}

int ScriptedDriver::ReadCall(void* context, DvdHandle handle, void* buffer, uint32_t size,
                             uint32_t* got) {
  *got = 0;
  ScriptedDriver* self = Self(context);
  std::lock_guard<std::mutex> lock(self->lock_);
  // Counted before any check, so failed tries and reads past the script's end count too: one
  // queued block and 18 tries after it give 19.
  ++self->reads_;
  if (handle != HandleOf(2) || self->script_.empty()) {
    t_lastError = handle != HandleOf(2) ? DVD_ERROR_INVALID_HANDLE : DVD_ERROR_SEM_TIMEOUT;
    return 0;
  }
  Read read = std::move(self->script_.front());
  self->script_.pop_front();
  if (!read.ok) {
    t_lastError = DVD_ERROR_GEN_FAILURE;
    return 0;
  }
  // The entry is already off the script, so bytes beyond the caller's buffer are dropped, not kept
  // for the next read.
  const uint32_t n = read.bytes.size() < size ? static_cast<uint32_t>(read.bytes.size()) : size;
  if (n != 0) std::memcpy(buffer, read.bytes.data(), n);
  *got = n;
  return 1;
}

int ScriptedDriver::Write(void*, DvdHandle handle, const void*, uint32_t size, uint32_t* written) {
  *written = 0;
  if (handle != HandleOf(3)) {
    t_lastError = DVD_ERROR_INVALID_HANDLE;
    return 0;
  }
  *written = size;
  return 1;
}

int ScriptedDriver::Close(void*, DvdHandle handle) {
  const intptr_t n = reinterpret_cast<intptr_t>(handle);
  // Only the range is checked; open handles aren't tracked, so closing one twice succeeds.
  if (n < 1 || n > 3) {
    t_lastError = DVD_ERROR_INVALID_HANDLE;
    return 0;
  }
  return 1;
}

uint32_t ScriptedDriver::LastError(void*) { return t_lastError; }

}  // namespace test
}  // namespace dvd
