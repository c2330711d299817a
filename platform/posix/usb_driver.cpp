// The default still-image USB driver on Linux, on libusb-1.0.
//
// Devices. The scanner is interface 2 of a device with vendor 0x7A5C and
// product 0x1A01, 0x1A02 or 0x1A03. Each such device present is listed with
// the device path
//
//     usb#vid_7a5c&pid_1a01&mi_02#<bus>-<port>[.<port>...]
//
// ids in lower-case hex, then the bus number and the chain of hub ports as
// the kernel names the device in sysfs ("3-1.4": bus 3, port 4 of the hub on
// port 1). The path stays the same while the scanner stays on the same
// port, across replugs and reboots. "<device path>\<index>" names pipe
// <index> of the pipe configuration.
//
// Opening. Opening a device path, or a pipe path, opens the device (libusb)
// and claims interface 2 when no handle of that device is open yet; a kernel
// driver that holds the interface is detached first (with a debugger-output
// line) and attached again when the last handle closes. The device, each of
// its pipes, are separate names for the share modes, checked as Windows
// checks them: an open fails with ERROR_SHARING_VIOLATION (32) when its
// access is not shared by an open of the same name, or its share mode does
// not allow that open's access (so a second exclusive open of the bulk-out
// pipe fails). Another process that has claimed the interface gives 32 too.
// Every handle of a device shares its time-outs.
//
// I/O controls (on any handle of the device):
//   IOCTL_GET_PIPE_CONFIGURATION: the endpoints of interface 2 (alternate
//     setting 0) in descriptor order, at most eight, 68 bytes.
//   IOCTL_SET_TIMEOUT: the read, write and event time-outs in seconds. 0
//     waits without end, as the Windows driver has it; until the first
//     IOCTL_SET_TIMEOUT each time-out is 120 s, that driver's default.
//   IOCTL_SEND_USB_REQUEST: one control transfer as the IO_BLOCK_EX says:
//     bmRequestType and bRequest as given, wValue from uOffset, wIndex from
//     uIndex, wLength from uLength. Device to host (fTransferDirectionIn 1)
//     the data lands in the out buffer (at least uLength bytes) and the count
//     of bytes received is returned; host to device the uLength bytes at
//     pbyData are sent. It runs under the read time-out (device to host) or
//     the write time-out (host to device).
//
// Transfers. read and write move bytes on the bulk or interrupt pipe of the
// handle (the device handle stands for the first bulk-in and bulk-out pipe)
// under the device's read or write time-out (the event time-out for an
// interrupt-in pipe). A transfer cut short by the time-out after some bytes
// have moved succeeds with those bytes. A stalled endpoint is cleared before
// the call fails, so the next transfer works.
//
// Cancel ends every transfer waiting on the handle at that moment (a read,
// a write or a vendor request): it fails with 995 ERROR_OPERATION_ABORTED,
// or, like a time-out, succeeds with the bytes that had moved before. Later
// transfers are not affected.
//
// Errors (last_error, per thread), from libusb's results:
//   cancelled                      995 ERROR_OPERATION_ABORTED
//   time-out                       121 ERROR_SEM_TIMEOUT
//   stall                           31 ERROR_GEN_FAILURE (endpoint cleared)
//   device gone                   1167 ERROR_DEVICE_NOT_CONNECTED
//   no access to the device node,
//     a handle opened without it     5 ERROR_ACCESS_DENIED
//   share modes, or the interface
//     claimed by another process    32 ERROR_SHARING_VIOLATION
//   no such device or pipe           2 ERROR_FILE_NOT_FOUND
//   out of memory                    8 ERROR_NOT_ENOUGH_MEMORY
//   bad argument, wrong direction   87 ERROR_INVALID_PARAMETER
//   unknown I/O control code         1 ERROR_INVALID_FUNCTION
//   not an open handle               6 ERROR_INVALID_HANDLE
//   anything else                   31 ERROR_GEN_FAILURE
// Once libusb has reported the device gone, every later call on its handles
// fails with 1167 at once; closing them still releases everything.
//
// Waiting. Each transfer is submitted as libusb's asynchronous transfer and
// waited for as libusb's synchronous calls wait: the calling thread sleeps
// in libusb's event handling until the transfer completes, its time-out
// passes or a cancel ends it, with no polling loop. Both library threads may
// transfer on one device at once. Time-outs follow the test clock scale,
// like every wait of the platform layer.
//
// libusb itself is set up on first use and shut down when no interface set
// and no handle is left.
#include <libusb.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dovaduvi/driver.h"
#include "platform/platform.h"

namespace dvd {
namespace plat {

namespace {

constexpr uint16_t kVendor = 0x7A5C;
constexpr uint16_t kProducts[] = {0x1A01, 0x1A02, 0x1A03};
constexpr uint8_t kScannerInterface = 2;
constexpr uint32_t kDefaultTimeoutSeconds = 120;

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorOperationAborted = DVD_ERROR_OPERATION_ABORTED;

thread_local uint32_t t_lastError = 0;

int Fail(uint32_t error) {
  t_lastError = error;
  return 0;
}

DvdHandle FailOpen(uint32_t error) {
  Fail(error);
  return DVD_INVALID_HANDLE;
}

uint32_t MapResult(int result) {
  switch (result) {
    case LIBUSB_ERROR_TIMEOUT:
      return kErrorSemTimeout;
    case LIBUSB_ERROR_PIPE:
      return kErrorGenFailure;
    case LIBUSB_ERROR_NO_DEVICE:
      return kErrorDeviceNotConnected;
    case LIBUSB_ERROR_ACCESS:
      return kErrorAccessDenied;
    case LIBUSB_ERROR_BUSY:
      return kErrorSharingViolation;
    case LIBUSB_ERROR_NOT_FOUND:
      return kErrorFileNotFound;
    case LIBUSB_ERROR_NO_MEM:
      return kErrorNotEnoughMemory;
    case LIBUSB_ERROR_INVALID_PARAM:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

void Trace(const std::string& text) { OutputDebugString(("dovaduvi usb: " + text).c_str()); }

// ------------------------------------------------------------ libusb context

std::mutex g_contextLock;
libusb_context* g_context = nullptr;
int g_contextUsers = 0;

libusb_context* AcquireContext() {
  std::lock_guard<std::mutex> lock(g_contextLock);
  if (g_contextUsers == 0) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return nullptr;
    g_context = context;
  }
  ++g_contextUsers;
  return g_context;
}

void ReleaseContext() {
  std::lock_guard<std::mutex> lock(g_contextLock);
  if (--g_contextUsers == 0) {
    libusb_exit(g_context);
    g_context = nullptr;
  }
}

// ------------------------------------------------------------ device paths

bool IsScanner(const libusb_device_descriptor& d) {
  if (d.idVendor != kVendor) return false;
  for (uint16_t product : kProducts) {
    if (d.idProduct == product) return true;
  }
  return false;
}

// "<bus>-<port>.<port>..." of a device, or "" when libusb does not know its
// ports.
std::string Location(libusb_device* device) {
  uint8_t ports[8];
  const int count = libusb_get_port_numbers(device, ports, sizeof ports);
  if (count <= 0) return std::string();
  std::string text = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ".";
    text += std::to_string(ports[i]);
  }
  return text;
}

std::string DevicePath(const libusb_device_descriptor& d, libusb_device* device) {
  const std::string location = Location(device);
  if (location.empty()) return std::string();
  char ids[64];
  std::snprintf(ids, sizeof ids, "usb#vid_%04x&pid_%04x&mi_%02x#", d.idVendor, d.idProduct,
                kScannerInterface);
  return ids + location;
}

bool HasScannerInterface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
  bool found = false;
  for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.num_altsetting > 0 &&
        interface.altsetting[0].bInterfaceNumber == kScannerInterface) {
      found = true;
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

// Split "<device path>\<index>" into the device path and the index; a path
// without a numeric last component is a device path (pipe -1).
bool SplitPipe(const std::string& path, std::string* device, int* pipe) {
  *device = path;
  *pipe = -1;
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return true;
  const std::string tail = path.substr(slash + 1);
  if (tail.empty() || tail.size() > 3 ||
      tail.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *device = path.substr(0, slash);
  *pipe = std::stoi(tail);
  return true;
}

// ------------------------------------------------------------ open devices

struct Endpoint {
  uint8_t address = 0;
  uint8_t type = 0;  // USB transfer type: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
};

struct OpenName {
  int pipe = -1;  // -1: the device itself
  uint32_t access = 0;
  uint32_t share = 0;
  uint64_t id = 0;
};

// One opened scanner, shared by all its handles; released with the last.
struct Device {
  std::string path;
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  bool reattach = false;  // a kernel driver was detached from the interface
  bool claimed = false;
  std::vector<Endpoint> endpoints;
  std::vector<OpenName> names;  // under g_lock
  std::atomic<uint32_t> readTimeout{kDefaultTimeoutSeconds};
  std::atomic<uint32_t> writeTimeout{kDefaultTimeoutSeconds};
  std::atomic<uint32_t> eventTimeout{kDefaultTimeoutSeconds};
  std::atomic<bool> gone{false};

  ~Device() {
    if (handle != nullptr) {
      if (claimed) libusb_release_interface(handle, kScannerInterface);
      if (reattach && !gone.load()) {
        Trace("attaching the kernel driver of " + path + " again\n");
        libusb_attach_kernel_driver(handle, kScannerInterface);
      }
      libusb_close(handle);
    }
    ReleaseContext();
  }

  const Endpoint* First(uint8_t direction) const {
    for (const Endpoint& e : endpoints) {
      if (e.type == LIBUSB_TRANSFER_TYPE_BULK && (e.address & 0x80) == direction) return &e;
    }
    return nullptr;
  }
};

// A transfer under way, as its waiting thread and cancel see it.
struct Pending {
  libusb_transfer* transfer = nullptr;
  int completed = 0;       // set by the completion callback
  bool cancelled = false;  // cancel has asked libusb to end it (under Handle::pendingLock)
};

struct Handle {
  std::shared_ptr<Device> device;
  int pipe = -1;
  uint32_t access = 0;
  // The transfers under way on this handle, for cancel.
  std::mutex pendingLock;
  std::vector<Pending*> pending;
};

// The open handles and devices, under g_lock. Never destroyed: a library
// thread may still use them while the process exits.
std::mutex g_lock;
// Made at first use, never destroyed (a thread may still close a handle
// while the process exits), and with no initialiser that runs at load.
std::map<uint64_t, std::shared_ptr<Handle>>& Handles() {
  static auto* handles = new std::map<uint64_t, std::shared_ptr<Handle>>;
  return *handles;
}
std::map<std::string, std::weak_ptr<Device>>& Devices() {
  static auto* devices = new std::map<std::string, std::weak_ptr<Device>>;
  return *devices;
}
uint64_t g_nextId = 0x100;

std::shared_ptr<Handle> Find(DvdHandle value) {
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = Handles().find(id);
  return it != Handles().end() ? it->second : nullptr;
}

std::vector<Endpoint> ReadEndpoints(libusb_device* device) {
  std::vector<Endpoint> out;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0) return out;
  for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.num_altsetting <= 0) continue;
    const libusb_interface_descriptor& setting = interface.altsetting[0];
    if (setting.bInterfaceNumber != kScannerInterface) continue;
    for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& d = setting.endpoint[e];
      Endpoint endpoint;
      endpoint.address = d.bEndpointAddress;
      endpoint.type = d.bmAttributes & 0x03;
      endpoint.maxPacket = d.wMaxPacketSize;
      endpoint.interval = d.bInterval;
      out.push_back(endpoint);
    }
  }
  libusb_free_config_descriptor(config);
  return out;
}

// Open and claim the scanner of a device path; null with the last error
// set. Called under g_lock.
std::shared_ptr<Device> OpenDevice(const std::string& path) {
  libusb_context* context = AcquireContext();
  if (context == nullptr) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  auto device = std::make_shared<Device>();  // releases the context when it goes
  device->path = path;
  device->context = context;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0 || !IsScanner(d)) continue;
    if (DevicePath(d, list[i]) == path) found = list[i];
  }
  int result = LIBUSB_ERROR_NOT_FOUND;
  if (found != nullptr) {
    result = libusb_open(found, &device->handle);
    if (result == 0) device->endpoints = ReadEndpoints(found);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  if (result != 0) {
    device->handle = nullptr;
    Fail(MapResult(result));
    return nullptr;
  }
  if (libusb_kernel_driver_active(device->handle, kScannerInterface) == 1) {
    Trace("interface 2 of " + path + " is held by a kernel driver: detaching it\n");
    result = libusb_detach_kernel_driver(device->handle, kScannerInterface);
    if (result == 0) {
      device->reattach = true;
    } else {
      Trace("detaching the kernel driver failed: " + std::string(libusb_error_name(result)) + "\n");
    }
  }
  result = libusb_claim_interface(device->handle, kScannerInterface);
  if (result != 0) {
    Fail(MapResult(result));
    return nullptr;
  }
  device->claimed = true;
  return device;
}

bool SharingAllows(const OpenName& old, uint32_t access, uint32_t share) {
  if ((access & kGenericRead) != 0 && (old.share & kFileShareRead) == 0) return false;
  if ((access & kGenericWrite) != 0 && (old.share & kFileShareWrite) == 0) return false;
  if ((old.access & kGenericRead) != 0 && (share & kFileShareRead) == 0) return false;
  if ((old.access & kGenericWrite) != 0 && (share & kFileShareWrite) == 0) return false;
  return true;
}

uint32_t Milliseconds(uint32_t seconds) {
  if (seconds == 0) return 0;  // no end
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000 / ClockScale();
  return ms == 0 ? 1 : static_cast<uint32_t>(ms < UINT_MAX ? ms : UINT_MAX);
}

// The outcome of a failed libusb call on a device.
int FailOn(Device& device, int result) {
  if (result == LIBUSB_ERROR_NO_DEVICE) device.gone.store(true);
  return Fail(MapResult(result));
}

// ------------------------------------------------------------ the driver

struct InterfaceSet {
  std::vector<std::string> paths;
};

void* OpenInterfaceSet(void*) {
  libusb_context* context = AcquireContext();
  if (context == nullptr) return nullptr;
  auto* set = new InterfaceSet;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0 || !IsScanner(d)) continue;
    if (!HasScannerInterface(list[i])) continue;
    const std::string path = DevicePath(d, list[i]);
    if (!path.empty()) set->paths.push_back(path);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  ReleaseContext();
  return set;
}

int EnumInterface(void*, void* opaque, uint32_t index, char* path, uint32_t size,
                  uint32_t* required) {
  const auto* set = static_cast<const InterfaceSet*>(opaque);
  if (set == nullptr || index >= set->paths.size()) return DVD_ENUM_NO_MORE;
  const std::string& p = set->paths[index];
  const uint32_t needed = static_cast<uint32_t>(p.size() + 1);
  if (path == nullptr || size < needed) {
    if (required != nullptr) *required = needed;
    return DVD_ENUM_MORE_DATA;
  }
  std::memcpy(path, p.c_str(), needed);
  if (required != nullptr) *required = needed;
  return DVD_ENUM_OK;
}

void CloseInterfaceSet(void*, void* set) { delete static_cast<InterfaceSet*>(set); }

DvdHandle Open(void*, const char* path, uint32_t access, uint32_t share) {
  if (path == nullptr) return FailOpen(kErrorInvalidParameter);
  std::string devicePath;
  int pipe = -1;
  if (!SplitPipe(path, &devicePath, &pipe) || devicePath.compare(0, 8, "usb#vid_") != 0) {
    return FailOpen(kErrorFileNotFound);
  }
  std::shared_ptr<Device> device;
  std::lock_guard<std::mutex> lock(g_lock);
  auto known = Devices().find(devicePath);
  if (known != Devices().end()) device = known->second.lock();
  if (device && device->gone.load()) return FailOpen(kErrorDeviceNotConnected);
  if (!device) {
    device = OpenDevice(devicePath);
    if (!device) return DVD_INVALID_HANDLE;
    Devices()[devicePath] = device;
  }
  // A device opened here for a name that fails goes with `device`.
  if (pipe >= 0 && static_cast<size_t>(pipe) >= device->endpoints.size()) {
    if (device->names.empty()) Devices().erase(devicePath);
    return FailOpen(kErrorFileNotFound);
  }
  for (const OpenName& old : device->names) {
    if (old.pipe == pipe && !SharingAllows(old, access, share)) {
      return FailOpen(kErrorSharingViolation);
    }
  }
  const uint64_t id = g_nextId++;
  device->names.push_back(OpenName{pipe, access, share, id});
  auto handle = std::make_shared<Handle>();
  handle->device = device;
  handle->pipe = pipe;
  handle->access = access;
  Handles()[id] = handle;
  return reinterpret_cast<DvdHandle>(static_cast<uintptr_t>(id));
}

int Close(void*, DvdHandle value) {
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  std::shared_ptr<Handle> handle;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Handles().find(id);
    if (it == Handles().end()) return Fail(kErrorInvalidHandle);
    handle = it->second;
    Handles().erase(it);
    std::vector<OpenName>& names = handle->device->names;
    for (auto n = names.begin(); n != names.end(); ++n) {
      if (n->id == id) {
        names.erase(n);
        break;
      }
    }
    if (names.empty()) Devices().erase(handle->device->path);
  }
  // The last reference releases the interface and closes the device (after
  // a transfer still under way on another thread has returned).
  handle.reset();
  return 1;
}

void LIBUSB_CALL TransferDone(libusb_transfer* transfer) {
  static_cast<Pending*>(transfer->user_data)->completed = 1;
}

// Submit a filled transfer on `handle` and wait for its end, as libusb's
// synchronous calls do; cancel may end it meanwhile. 0 when it completed,
// or the libusb error of its end; *cancelled tells a cancel's end.
int RunTransfer(Handle& handle, Pending& pending, bool* cancelled) {
  Device& device = *handle.device;
  libusb_transfer* transfer = pending.transfer;
  transfer->user_data = &pending;
  transfer->callback = TransferDone;
  {
    std::lock_guard<std::mutex> lock(handle.pendingLock);
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != 0) return submitted;
    handle.pending.push_back(&pending);
  }
  while (pending.completed == 0) {
    const int r = libusb_handle_events_completed(device.context, &pending.completed);
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
      // Event handling failed: end the transfer, and wait for its end.
      libusb_cancel_transfer(transfer);
    }
  }
  {
    std::lock_guard<std::mutex> lock(handle.pendingLock);
    std::vector<Pending*>& list = handle.pending;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == &pending) {
        list.erase(it);
        break;
      }
    }
    *cancelled = pending.cancelled;
  }
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    default:  // LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_CANCELLED
      return LIBUSB_ERROR_IO;
  }
}

// A libusb transfer that frees itself (and a buffer of ours) at the end of
// the scope.
struct OwnedTransfer {
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  std::vector<unsigned char> buffer;
  ~OwnedTransfer() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }
};

int PipeConfiguration(const Device& device, void* out, uint32_t outSize, uint32_t* returned) {
  if (out == nullptr || outSize < sizeof(DvdPipeConfiguration)) {
    return Fail(kErrorInvalidParameter);
  }
  DvdPipeConfiguration config;
  std::memset(&config, 0, sizeof config);
  for (const Endpoint& e : device.endpoints) {
    if (config.NumberOfPipes == 8) break;
    DvdPipeInformation& info = config.PipeInfo[config.NumberOfPipes++];
    info.MaximumPacketSize = e.maxPacket;
    info.EndpointAddress = e.address;
    info.Interval = e.interval;
    info.PipeType = e.type;
  }
  std::memcpy(out, &config, sizeof config);
  *returned = sizeof config;
  return 1;
}

int UsbRequest(Handle& handle, const void* in, uint32_t inSize, void* out, uint32_t outSize,
               uint32_t* returned) {
  Device& device = *handle.device;
  if (in == nullptr || inSize < sizeof(DvdIoBlockEx)) return Fail(kErrorInvalidParameter);
  DvdIoBlockEx block;
  std::memcpy(&block, in, sizeof block);
  const bool deviceToHost = block.fTransferDirectionIn != 0;
  if (block.uOffset > 0xFFFF || block.uIndex > 0xFFFF || block.uLength > 0xFFFF ||
      ((block.bmRequestType & 0x80) != 0) != deviceToHost) {
    return Fail(kErrorInvalidParameter);
  }
  unsigned char* data = nullptr;
  if (deviceToHost) {
    if (block.uLength > 0 && (out == nullptr || outSize < block.uLength)) {
      return Fail(kErrorInvalidParameter);
    }
    data = static_cast<unsigned char*>(out);
  } else {
    data = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(block.pbyData));
    if (block.uLength > 0 && data == nullptr) return Fail(kErrorInvalidParameter);
  }
  const uint32_t seconds = deviceToHost ? device.readTimeout.load() : device.writeTimeout.load();
  const uint16_t length = static_cast<uint16_t>(block.uLength);
  OwnedTransfer owned;
  if (owned.transfer == nullptr) return Fail(kErrorNotEnoughMemory);
  owned.buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + length, 0);
  libusb_fill_control_setup(owned.buffer.data(), block.bmRequestType, block.bRequest,
                            static_cast<uint16_t>(block.uOffset),
                            static_cast<uint16_t>(block.uIndex), length);
  if (!deviceToHost && length > 0) {
    std::memcpy(owned.buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  }
  libusb_fill_control_transfer(owned.transfer, device.handle, owned.buffer.data(), nullptr, nullptr,
                               Milliseconds(seconds));
  Pending pending;
  pending.transfer = owned.transfer;
  bool cancelled = false;
  const int result = RunTransfer(handle, pending, &cancelled);
  if (result != 0) return cancelled ? Fail(kErrorOperationAborted) : FailOn(device, result);
  const int received = owned.transfer->actual_length;
  if (deviceToHost && received > 0) {
    std::memcpy(data, libusb_control_transfer_get_data(owned.transfer),
                static_cast<size_t>(received));
  }
  *returned = deviceToHost ? static_cast<uint32_t>(received) : 0;
  return 1;
}

int Ioctl(void*, DvdHandle value, uint32_t code, const void* in, uint32_t inSize, void* out,
          uint32_t outSize, uint32_t* returned) {
  uint32_t ignored = 0;
  if (returned == nullptr) returned = &ignored;
  *returned = 0;
  const std::shared_ptr<Handle> handle = Find(value);
  if (!handle) return Fail(kErrorInvalidHandle);
  Device& device = *handle->device;
  if (device.gone.load()) return Fail(kErrorDeviceNotConnected);
  switch (code) {
    case DVD_IOCTL_SET_TIMEOUT: {
      if (in == nullptr || inSize < sizeof(DvdTimeouts)) return Fail(kErrorInvalidParameter);
      DvdTimeouts timeouts;
      std::memcpy(&timeouts, in, sizeof timeouts);
      device.readTimeout.store(timeouts.TimeoutRead);
      device.writeTimeout.store(timeouts.TimeoutWrite);
      device.eventTimeout.store(timeouts.TimeoutEvent);
      return 1;
    }
    case DVD_IOCTL_GET_PIPE_CONFIGURATION:
      return PipeConfiguration(device, out, outSize, returned);
    case DVD_IOCTL_SEND_USB_REQUEST:
      return UsbRequest(*handle, in, inSize, out, outSize, returned);
    default:
      return Fail(kErrorInvalidFunction);
  }
}

// The endpoint a transfer of this direction uses on a handle, or null.
const Endpoint* TransferEndpoint(const Handle& handle, uint8_t direction) {
  const Device& device = *handle.device;
  if (handle.pipe < 0) return device.First(direction);
  const Endpoint& e = device.endpoints[static_cast<size_t>(handle.pipe)];
  if ((e.address & 0x80) != direction) return nullptr;
  if (e.type != LIBUSB_TRANSFER_TYPE_BULK && e.type != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
    return nullptr;
  }
  return &e;
}

int Transfer(DvdHandle value, uint8_t direction, unsigned char* data, uint32_t size,
             uint32_t* moved) {
  uint32_t ignored = 0;
  if (moved == nullptr) moved = &ignored;
  *moved = 0;
  const std::shared_ptr<Handle> handle = Find(value);
  if (!handle) return Fail(kErrorInvalidHandle);
  const uint32_t needed = direction == LIBUSB_ENDPOINT_IN ? kGenericRead : kGenericWrite;
  if ((handle->access & needed) == 0) return Fail(kErrorAccessDenied);
  Device& device = *handle->device;
  if (device.gone.load()) return Fail(kErrorDeviceNotConnected);
  const Endpoint* endpoint = TransferEndpoint(*handle, direction);
  if (endpoint == nullptr || (size > 0 && data == nullptr)) return Fail(kErrorInvalidParameter);
  if (size == 0) return 1;
  const int length = static_cast<int>(size < (1u << 30) ? size : (1u << 30));
  // An interrupt-in pipe waits for an event: the event time-out.
  const uint32_t seconds = direction != LIBUSB_ENDPOINT_IN ? device.writeTimeout.load()
                           : endpoint->type == LIBUSB_TRANSFER_TYPE_INTERRUPT
                               ? device.eventTimeout.load()
                               : device.readTimeout.load();
  OwnedTransfer owned;
  if (owned.transfer == nullptr) return Fail(kErrorNotEnoughMemory);
  if (endpoint->type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
    libusb_fill_interrupt_transfer(owned.transfer, device.handle, endpoint->address, data, length,
                                   nullptr, nullptr, Milliseconds(seconds));
  } else {
    libusb_fill_bulk_transfer(owned.transfer, device.handle, endpoint->address, data, length,
                              nullptr, nullptr, Milliseconds(seconds));
  }
  Pending pending;
  pending.transfer = owned.transfer;
  bool cancelled = false;
  const int result = RunTransfer(*handle, pending, &cancelled);
  const int transferred = owned.transfer->actual_length;
  // Cut short by the time-out or a cancel after some bytes have moved:
  // those bytes.
  if (result == 0 || ((result == LIBUSB_ERROR_TIMEOUT || cancelled) && transferred > 0)) {
    *moved = static_cast<uint32_t>(transferred);
    return 1;
  }
  if (cancelled) return Fail(kErrorOperationAborted);
  if (result == LIBUSB_ERROR_PIPE) libusb_clear_halt(device.handle, endpoint->address);
  return FailOn(device, result);
}

int Read(void*, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got) {
  return Transfer(handle, LIBUSB_ENDPOINT_IN, static_cast<unsigned char*>(buffer), size, got);
}

int Write(void*, DvdHandle handle, const void* data, uint32_t size, uint32_t* written) {
  // libusb takes a non-const buffer; an OUT transfer only reads it.
  return Transfer(handle, LIBUSB_ENDPOINT_OUT,
                  const_cast<unsigned char*>(static_cast<const unsigned char*>(data)), size,
                  written);
}

uint32_t LastError(void*) { return t_lastError; }

int Cancel(void*, DvdHandle value) {
  const std::shared_ptr<Handle> handle = Find(value);
  if (!handle) return Fail(kErrorInvalidHandle);
  std::lock_guard<std::mutex> lock(handle->pendingLock);
  for (Pending* pending : handle->pending) {
    // A transfer that has completed meanwhile is not found: nothing to end.
    if (libusb_cancel_transfer(pending->transfer) == 0) pending->cancelled = true;
  }
  return 1;
}

const DvdDriver kLibusbDriver = {
    DVD_DRIVER_VERSION,
    nullptr,
    OpenInterfaceSet,
    EnumInterface,
    CloseInterfaceSet,
    Open,
    Ioctl,
    Read,
    Write,
    Close,
    LastError,
    Cancel,
};

}  // namespace

const DvdDriver* DefaultUsbDriver() { return &kLibusbDriver; }

// The driver's per-thread last error is a thread_local, which the shared
// library's own TLS block holds: nothing to take or to give back.
void OnLibraryLoad() {}
void OnLibraryUnload() {}

}  // namespace plat
}  // namespace dvd
