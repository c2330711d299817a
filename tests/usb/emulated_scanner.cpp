/*
 * Presents a simulated scanner as a USB device that libusb can find, open and use, by way of
 * umockdev's testbed. The constructor publishes sysfs entries and a FIFO as device node; usbfs
 * ioctls on that node reach a handler that passes control and bulk-out transfers straight to the
 * simulator's driver. Other IN transfers queue for one reader thread, which reads the simulator's
 * pipe. Finished transfers wait in a second queue until the client reaps them, and the FIFO's fill
 * level shows a polling client whether there are any. One mutex guards the queues, counters and
 * fault settings.
 */
#include "tests/usb/emulated_scanner.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dvd {
namespace test {

// A substring match, since LD_PRELOAD may hold a full path or several libraries.
bool InMockEnvironment() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

namespace {

// The process's testbed: made once, before libusb starts, and kept.
UMockdevTestbed* Testbed() {
  // If the initialiser throws, the static stays unset, so a later call tries again and throws
  // again rather than returning null.
  static UMockdevTestbed* testbed = [] {
    if (!InMockEnvironment()) {
      throw std::runtime_error("not under umockdev's preload library (umockdev-wrapper)");
    }
    return umockdev_testbed_new();
  }();
  return testbed;
}

// Two lower-case digits a byte, high nibble first: 0x1D gives "1d". The "H:" lines of the device
// descriptions take this form.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// USB descriptors are little-endian: 512 (0x0200) is stored as 00 02.
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v & 0xFF));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void AddEndpoint(std::vector<uint8_t>* out, const EndpointSpec& e) {
  out->insert(out->end(), {7, 5, e.address, e.type});
  Put16(out, e.maxPacket);
  out->push_back(e.interval);
}

void AddInterface(std::vector<uint8_t>* out, uint8_t number, uint8_t cls,
                  const std::vector<EndpointSpec>& endpoints) {
  // The endpoint count comes from the list, so it agrees with the endpoint descriptors appended
  // below. Vendor class 0xFF also gets 0xFF as subclass and protocol; the other class used here,
  // 7, gets 1 and 2.
  out->insert(out->end(), {9, 4, number, 0, static_cast<uint8_t>(endpoints.size()), cls,
                           cls == 0xFF ? uint8_t{0xFF} : uint8_t{1},
                           cls == 0xFF ? uint8_t{0xFF} : uint8_t{2}, 0});
  for (const EndpointSpec& e : endpoints) AddEndpoint(out, e);
}

// Device and configuration descriptors: a printer interface (0), a status
// interface (1) and the scanner (2).
std::vector<uint8_t> Descriptors(const EmulatedOptions& o) {
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  Put16(&d, 0x7A5C);
  Put16(&d, o.product);
  Put16(&d, 0x0100);
  d.insert(d.end(), {0, 0, 0, 1});
  std::vector<uint8_t> config;
  AddInterface(&config, 0, 0x07, {{0x03, 2, 512, 0}, {0x84, 2, 512, 0}});
  AddInterface(&config, 1, 0xFF, {{0x85, 3, 8, 10}});
  AddInterface(&config, 2, 0xFF, o.scannerEndpoints);
  // The total covers the 9-byte configuration header as well as what follows it, so the interfaces
  // are built first. With two scanner endpoints that is 9 + 23 + 16 + 23 = 71.
  const uint16_t total = static_cast<uint16_t>(9 + config.size());
  d.insert(d.end(), {9, 2});
  Put16(&d, total);
  d.insert(d.end(), {3, 1, 0, 0xC0, 50});
  d.insert(d.end(), config.begin(), config.end());
  return d;
}

}  // namespace

// ------------------------------------------------------------ state

struct Urb {
  // A reference held from submit until Release; it also decides whose reap may collect the
  // transfer.
  UMockdevIoctlClient* client = nullptr;
  UMockdevIoctlData* arg = nullptr;  // the SUBMITURB argument (owns the copies)
  UMockdevIoctlData* urb = nullptr;  // the URB
  UMockdevIoctlData* buffer = nullptr;
  uint64_t address = 0;  // the URB's address in the client
  // Bit 0x80 of the endpoint marks an IN transfer, as in USB endpoint addresses.
  uint8_t type = 0, endpoint = 0;
  // The requested length; for a finished bulk-out transfer it is replaced by the count written.
  int length = 0;
};

// Shared by the ioctl handler, the reader thread and the test's own calls. The simulator pointer,
// options, paths and handles are set in the constructor before the reader starts; the queues,
// flags, counters and stats after that are touched only with the lock held.
struct EmulatedScanner::State {
  sim::Simulator* sim = nullptr;
  EmulatedOptions options;
  std::string syspath, devnode, nodeFile;
  std::vector<std::string> hubs;  // sysfs paths of the hubs between the root and the device
  UMockdevIoctlBase* handler = nullptr;
  int fifo = -1;
  DvdHandle simDevice = DVD_INVALID_HANDLE, simIn = DVD_INVALID_HANDLE, simOut = DVD_INVALID_HANDLE;

  mutable std::mutex lock;
  // Wakes the reader, which sleeps while there is no pending transfer, the endpoint is halted or
  // the device is gone. A change to any of those conditions, or to stop or removePending, has to
  // notify it.
  std::condition_variable changed;
  std::deque<Urb> pending;  // bulk-in transfers waiting for data
  std::deque<std::pair<Urb, std::pair<int, std::vector<uint8_t>>>> done;  // status, in data
  std::vector<uint8_t> leftover;  // delivered by the simulator after a discard
  // One flag for all IN endpoints: set by a stall, cleared by a clear-halt on any IN endpoint.
  bool halted = false;
  uint32_t delivered = 0;  // bulk-in transfers that got data
  // Stalls still to come, and the value of delivered from which they start.
  uint32_t stallIn = 0, stallFrom = 0;
  bool unplugArmed = false;
  uint32_t unplugFrom = 0;
  // Leaves the testbed removal to the reader thread, which can do it without holding the lock.
  bool removePending = false;
  bool stop = false;
  EmulatedStats stats;
  std::thread reader;

  const DvdDriver& Sim() const { return *sim->Driver(); }

  // Keep the FIFO full while nothing can be reaped (called under lock).
  void UpdateReadiness() {
    // Polling for a finished URB on usbfs means polling for writability. The FIFO is one page in
    // size, so a single byte leaves it without a free buffer and not writable; draining it signals
    // that a reap will succeed. The drain ends because the descriptor is non-blocking.
    uint8_t scratch[64];
    while (read(fifo, scratch, sizeof scratch) > 0) {
    }
    if (done.empty()) {
      const uint8_t one = 1;
      (void)!write(fifo, &one, 1);
    }
  }

  // Queues a result for ReapUrb and takes over the URB's references, so the caller must have it
  // out of pending, or drop it from there without releasing it. Needs the lock. The status is a
  // negative errno, as usbfs reports it, or 0.
  void Finish(const Urb& urb, int status, std::vector<uint8_t> data) {
    done.push_back({urb, {status, std::move(data)}});
    UpdateReadiness();
  }

  // Drops the two references taken at submit. The URB and buffer data belong to the argument, so
  // both pointers are dead after this. Clearing the fields makes a second call on the same object
  // harmless.
  void Release(Urb& urb) {
    if (urb.arg != nullptr) g_object_unref(urb.arg);
    if (urb.client != nullptr) g_object_unref(urb.client);
    urb.arg = nullptr;
    urb.client = nullptr;
  }

  // Called under lock.
  void UnplugLocked() {
    // Unplugging can be noticed by the test, a failed transfer and the reader, in any order; only
    // the first one acts, so the device is removed once.
    if (stats.unplugged) return;
    stats.unplugged = true;
    // Finish copies the URB, so clearing pending afterwards passes the references on instead of
    // losing them.
    for (Urb& urb : pending) Finish(urb, -ESHUTDOWN, {});
    pending.clear();
    removePending = true;
    changed.notify_all();
  }

  // A transfer the simulator failed (called under lock): with the scanner
  // gone it ends as a disconnect and the device is unplugged, else the
  // endpoint stalls.
  void FailTransfer(const Urb& urb) {
    // The driver's last error must still be that of the failed call, so nothing may call the
    // driver in between.
    if (Sim().last_error(Sim().context) == DVD_ERROR_DEVICE_NOT_CONNECTED) {
      // Finished before the unplug so that this transfer is reaped ahead of those still pending.
      Finish(urb, -ESHUTDOWN, {});
      UnplugLocked();
    } else {
      Finish(urb, -EPIPE, {});
    }
  }

  bool HandleIoctl(UMockdevIoctlClient* client);
  void SubmitUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void ReapUrb(UMockdevIoctlClient* client);
  void ReaderLoop();
};

namespace {

// The user data is the State passed to g_signal_connect. HandleIoctl answers all requests itself,
// unknown ones with ENOTTY, and so returns true on every path.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<EmulatedScanner::State*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

// Gets the client memory behind a pointer stored at the given offset. The error text is dropped;
// callers test for null and mostly answer EFAULT.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error != nullptr) g_error_free(error);
  return child;
}

}  // namespace

bool EmulatedScanner::State::HandleIoctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Held for the whole request, including simulator calls made by SubmitUrb, so a reap or discard
  // can't see a half-finished submit.
  std::unique_lock<std::mutex> guard(lock);
  const bool gone = stats.unplugged;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(uint32_t));
      // No optional usbfs features are offered, so libusb must do without such things as
      // zero-packet flags and bulk continuation.
      const uint32_t value = 0;
      if (caps != nullptr) umockdev_ioctl_data_update(caps, 0, (guint8*)&value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_SUBMITURB:
      if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
      }
      SubmitUrb(client, arg);
      return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      // Not refused after an unplug: the client still has to collect the transfers that ended with
      // ESHUTDOWN.
      ReapUrb(client);
      return true;
    case USBDEVFS_DISCARDURB: {
      uint64_t address = 0;
      // For this request the argument itself is the URB's address in the client, so it is compared
      // with the address saved at submit and not followed.
      std::memcpy(&address, arg->data, sizeof address);
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->address == address) {
          Urb urb = *it;
          pending.erase(it);
          ++stats.discards;
          // A discarded transfer still has to be reaped, with -ENOENT as its status. If the reader
          // is in the middle of a read for it, the data goes to leftover.
          Finish(urb, -ENOENT, {});
          umockdev_ioctl_client_complete(client, 0, 0);
          return true;
        }
      }
      // Already finished or unknown. The client gets a finished one through the normal reap.
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* number = Resolve(arg, 0, sizeof(unsigned int));
      unsigned int interface = 0;
      if (number != nullptr) std::memcpy(&interface, number->data, sizeof interface);
      if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
      } else if (request == USBDEVFS_CLAIMINTERFACE) {
        // Only interface 2, the scanner, can be busy or is counted; claims of the printer and
        // status interfaces just succeed.
        if (interface == 2 && options.claimedElsewhere) {
          umockdev_ioctl_client_complete(client, -1, EBUSY);
        } else if (interface == 2 && stats.kernelDriver) {
          umockdev_ioctl_client_complete(client, -1, EBUSY);
        } else {
          if (interface == 2) {
            ++stats.claims;
            stats.claimed = true;
          }
          umockdev_ioctl_client_complete(client, 0, 0);
        }
      } else {
        if (interface == 2) {
          ++stats.releases;
          stats.claimed = false;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
      }
      return true;
    }
    case USBDEVFS_CLEAR_HALT: {
      UMockdevIoctlData* number = Resolve(arg, 0, sizeof(unsigned int));
      unsigned int endpoint = 0;
      if (number != nullptr) std::memcpy(&endpoint, number->data, sizeof endpoint);
      if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
      }
      ++stats.clearHalts;
      // Lets the reader go on with pending transfers, which is why the notify below is needed. An
      // OUT endpoint is counted but has no halt state here.
      if (endpoint & 0x80) halted = false;
      umockdev_ioctl_client_complete(client, 0, 0);
      changed.notify_all();
      return true;
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
      if (d == nullptr || gone) {
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EFAULT);
        return true;
      }
      auto* info = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      // A kernel driver on the scanner's interface, or usbfs once claimed.
      const char* driver = info->interface != 2 ? nullptr
                           : stats.kernelDriver ? "usbtest"
                           : stats.claimed      ? "usbfs"
                                                : nullptr;
      if (driver != nullptr) {
        // The reply starts as a copy of the request so that the interface number survives when the
        // whole structure is written back.
        usbdevfs_getdriver answer = *info;
        std::snprintf(answer.driver, sizeof answer.driver, "%s", driver);
        umockdev_ioctl_data_update(d, 0, (guint8*)&answer, sizeof answer);
        umockdev_ioctl_client_complete(client, 0, 0);
      } else {
        // ENODATA is how usbfs says that no driver is bound, as distinct from ENODEV for a missing
        // device.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
      }
      return true;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
      if (d == nullptr || gone) {
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EFAULT);
        return true;
      }
      const auto* command = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
      if (command->ifno == 2 && command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        // Detaching twice fails the second time, so detaches counts real changes only.
        if (!stats.kernelDriver) {
          umockdev_ioctl_client_complete(client, -1, ENODATA);
          return true;
        }
        stats.kernelDriver = false;
        ++stats.detaches;
      } else if (command->ifno == 2 && command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        stats.kernelDriver = true;
        ++stats.attaches;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_RESET:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
      return true;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

void EmulatedScanner::State::SubmitUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (data == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  const auto* header = reinterpret_cast<const usbdevfs_urb*>(data->data);
  Urb urb;
  urb.type = header->type;
  urb.endpoint = header->endpoint;
  urb.length = header->buffer_length;
  urb.address = data->client_addr;
  urb.urb = data;
  urb.buffer = urb.length > 0
                   ? Resolve(data, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb.length))
                   : nullptr;
  // The transfer outlives this ioctl, so both objects need references of their own until Release.
  urb.arg = static_cast<UMockdevIoctlData*>(g_object_ref(arg));
  urb.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  // The submit is answered before the transfer runs. From here on a failure can reach the client
  // only as a URB status through a reap, so each path below must call Finish or queue the URB in
  // pending.
  umockdev_ioctl_client_complete(client, 0, 0);

  const uint8_t* bytes = urb.buffer != nullptr ? urb.buffer->data : nullptr;
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    // A control buffer starts with the 8-byte setup packet, followed by room for the data.
    if (urb.length < 8 || bytes == nullptr) {
      Finish(urb, -EINVAL, {});
      return;
    }
    EmulatedStats::Setup setup;
    setup.bmRequestType = bytes[0];
    setup.bRequest = bytes[1];
    // Setup fields are little-endian: bytes 34 12 make 0x1234.
    setup.wValue = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    setup.wIndex = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    setup.wLength = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    stats.setups.push_back(setup);
    if ((setup.bmRequestType & 0x80) == 0) {
      Finish(urb, -EPIPE, {});  // the scanner takes no host-to-device requests
      return;
    }
    // At least 255 bytes even for a short request; whatever exceeds wLength is cut off below.
    std::vector<uint8_t> reply(setup.wLength > 255 ? setup.wLength : 255);
    DvdIoBlockEx block{};
    block.uOffset = setup.wValue;
    block.uLength = setup.wLength;
    block.pbyData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reply.data()));
    block.uIndex = setup.wIndex;
    block.bRequest = setup.bRequest;
    block.bmRequestType = setup.bmRequestType;
    block.fTransferDirectionIn = 1;
    uint32_t returned = 0;
    const DvdDriver& d = Sim();
    const int ok = d.ioctl(d.context, simDevice, DVD_IOCTL_SEND_USB_REQUEST, &block, sizeof block,
                           reply.data(), static_cast<uint32_t>(reply.size()), &returned);
    if (!ok) {
      FailTransfer(urb);
      return;
    }
    const size_t n = std::min<size_t>(returned, setup.wLength);
    // The setup packet is put back in front because ReapUrb writes the data from the start of the
    // client's buffer. Without it the reply would land 8 bytes too early.
    std::vector<uint8_t> in(8 + n);
    std::memcpy(in.data(), bytes, 8);
    std::memcpy(in.data() + 8, reply.data(), n);
    Finish(urb, 0, std::move(in));
    return;
  }
  if ((urb.endpoint & 0x80) == 0) {
    ++stats.bulkOut;
    uint32_t written = 0;
    const DvdDriver& d = Sim();
    const int ok = d.write(d.context, simOut, bytes, static_cast<uint32_t>(urb.length), &written);
    if (!ok) {
      FailTransfer(urb);
      return;
    }
    // An OUT transfer's count travels in actual_length; no data goes back.
    urb.length = static_cast<int>(written);
    Finish(urb, 0, {});
    return;
  }
  ++stats.bulkIn;
  // As on a real halted endpoint, new transfers fail at once until the halt is cleared.
  if (halted) {
    Finish(urb, -EPIPE, {});
    return;
  }
  // Reaches here for every IN transfer that isn't a control one, whatever its endpoint number, so
  // they are all served in order from one pipe.
  pending.push_back(urb);
  changed.notify_all();
}

void EmulatedScanner::State::ReapUrb(UMockdevIoctlClient* client) {
  for (auto it = done.begin(); it != done.end(); ++it) {
    // Results of other clients are skipped and stay queued. A client's own come out in the order
    // they finished.
    if (it->first.client != client) continue;
    Urb urb = it->first;
    int status = it->second.first;
    const std::vector<uint8_t> data = std::move(it->second.second);
    done.erase(it);
    // Must follow the erase: taking the last result fills the FIFO again, so that the client stops
    // polling it as ready.
    UpdateReadiness();

    const bool isOut = urb.type != USBDEVFS_URB_TYPE_CONTROL && (urb.endpoint & 0x80) == 0;
    int actual = 0;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
      // actual_length leaves out the setup packet: 26 bytes of data count as 18.
      actual = data.size() > 8 ? static_cast<int>(data.size() - 8) : 0;
    } else if (isOut) {
      actual = status == 0 ? urb.length : 0;
    } else {
      actual = static_cast<int>(data.size());
    }
    if (!data.empty() && urb.buffer != nullptr) {
      umockdev_ioctl_data_update(urb.buffer, 0, const_cast<guint8*>(data.data()),
                                 static_cast<gint>(data.size()));
    }
    umockdev_ioctl_data_update(urb.urb, offsetof(usbdevfs_urb, status), (guint8*)&status,
                               sizeof status);
    umockdev_ioctl_data_update(urb.urb, offsetof(usbdevfs_urb, actual_length), (guint8*)&actual,
                               sizeof actual);
    // The argument points to libusb's URB pointer: make that point to the URB.
    UMockdevIoctlData* pointer = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
    if (pointer == nullptr) {
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      Release(urb);
      return;
    }
    // The client recognises the finished transfer by its own URB address, so status, count and
    // data are written before this pointer is handed over.
    umockdev_ioctl_data_set_ptr(pointer, 0, urb.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    Release(urb);
    return;
  }
  // Neither kind of reap blocks here. ENODEV comes only after the client's last result is gone, so
  // no transfer is lost in an unplug.
  umockdev_ioctl_client_complete(client, -1, stats.unplugged ? ENODEV : EAGAIN);
}

void EmulatedScanner::State::ReaderLoop() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    // Checked before stop, so that an unplug made by the destructor still removes the device
    // before the thread ends.
    if (removePending) {
      removePending = false;
      // The testbed calls run without the lock, so ioctls that arrive meanwhile can be answered.
      // The state may have changed after relocking, hence the continue.
      guard.unlock();
      UMockdevTestbed* testbed = Testbed();
      umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
      umockdev_testbed_remove_device(testbed, syspath.c_str());
      guard.lock();
      continue;
    }
    if (stop) return;
    if (pending.empty() || stats.unplugged || halted) {
      changed.wait(guard);
      continue;
    }
    if (stallIn > 0 && delivered >= stallFrom) {
      --stallIn;
      // Each stall halts the endpoint, so a count of 2 shows as two failures with a clear-halt
      // between them.
      halted = true;
      Urb urb = pending.front();
      pending.pop_front();
      Finish(urb, -EPIPE, {});
      continue;
    }
    // Older bytes go out before anything new is read, or the stream would be out of order. With
    // 700 bytes left and a 512-byte transfer, 512 are delivered and 188 stay. This also comes
    // ahead of an armed unplug.
    if (!leftover.empty()) {
      Urb urb = pending.front();
      pending.pop_front();
      const size_t n = std::min<size_t>(leftover.size(), static_cast<size_t>(urb.length));
      std::vector<uint8_t> data(leftover.begin(), leftover.begin() + static_cast<long>(n));
      leftover.erase(leftover.begin(), leftover.begin() + static_cast<long>(n));
      ++delivered;
      Finish(urb, 0, std::move(data));
      continue;
    }
    if (unplugArmed && delivered >= unplugFrom) {
      // Disarmed first, so the unplug happens once. The simulator is called without the lock, as
      // in EmulatedScanner::Unplug.
      unplugArmed = false;
      guard.unlock();
      sim->Unplug();
      guard.lock();
      UnplugLocked();
      continue;
    }
    const int length = pending.front().length;
    // The address is remembered rather than an iterator, since submits and discards can change the
    // queue during the unlocked read.
    const uint64_t address = pending.front().address;
    // The read may wait for its full time-out. Holding the lock through it would block submits,
    // reaps and discards.
    guard.unlock();
    std::vector<uint8_t> data(static_cast<size_t>(length));
    uint32_t got = 0;
    const DvdDriver& d = Sim();
    const int ok = d.read(d.context, simIn, data.data(), static_cast<uint32_t>(length), &got);
    const uint32_t error = ok ? 0 : d.last_error(d.context);
    guard.lock();
    if (ok) data.resize(got);
    // The transfer it was read for, if libusb has not discarded it.
    auto it = pending.begin();
    while (it != pending.end() && it->address != address) ++it;
    if (ok) {
      if (it != pending.end() && leftover.empty()) {
        Urb urb = *it;
        pending.erase(it);
        ++delivered;
        Finish(urb, 0, std::move(data));
      } else {
        // The transfer was discarded or the device unplugged during the read. The bytes have
        // already left the simulator, so they are kept for the next transfer.
        leftover.insert(leftover.end(), data.begin(), data.end());
      }
    } else if (error == DVD_ERROR_SEM_TIMEOUT) {
      // Nothing to deliver yet: the transfer stays pending.
    } else if (error == DVD_ERROR_DEVICE_NOT_CONNECTED) {
      UnplugLocked();
    } else if (!stop) {
      halted = true;
      if (it != pending.end()) {
        Urb urb = *it;
        pending.erase(it);
        Finish(urb, -EPIPE, {});
      }
    }
  }
}

// ------------------------------------------------------------ the device

EmulatedScanner::EmulatedScanner(sim::Simulator& simulator, EmulatedOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.sim = &simulator;
  s.options = options;
  s.stats.kernelDriver = options.kernelDriver;
  UMockdevTestbed* testbed = Testbed();

  // The simulator's side: its device and its two pipes.
  const DvdDriver& d = s.Sim();
  // The "\0" and "\1" endings, a backslash and a digit, select the bulk-in and bulk-out pipes.
  const std::string path = sim::kScannerPath;
  s.simDevice =
      d.open(d.context, path.c_str(), DVD_GENERIC_READ | DVD_GENERIC_WRITE, DVD_FILE_SHARE_READ);
  s.simIn = d.open(d.context, (path + "\\0").c_str(), DVD_GENERIC_READ, DVD_FILE_SHARE_READ);
  s.simOut = d.open(d.context, (path + "\\1").c_str(), DVD_GENERIC_WRITE, 0);
  // A long read time-out: an idle read wakes only when data comes.
  DvdTimeouts timeouts{600, 600, 600};
  uint32_t returned = 0;
  d.ioctl(d.context, s.simDevice, DVD_IOCTL_SET_TIMEOUT, &timeouts, sizeof timeouts, nullptr, 0,
          &returned);

  char bus[8], address[8];
  std::snprintf(bus, sizeof bus, "%03u", options.bus);
  std::snprintf(address, sizeof address, "%03u", options.address);
  // For bus 3, address 7 and ports "1.4" the name is "3-1.4" and the node /dev/bus/usb/003/007,
  // below the testbed's root directory.
  const std::string name = std::to_string(options.bus) + "-" + options.ports;
  s.devnode = std::string("/dev/bus/usb/") + bus + "/" + address;
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  s.nodeFile = std::string(root) + s.devnode;
  g_free(root);
  const std::string folder = s.nodeFile.substr(0, s.nodeFile.rfind('/'));
  // Makes each parent folder in turn. Results are ignored because most of them may exist; a folder
  // that is really missing shows up as a mkfifo failure.
  for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) {
    mkdir(folder.substr(0, at).c_str(), 0755);
  }
  mkdir(folder.c_str(), 0755);
  // mkfifo fails on an existing path, so a node left by an earlier device with the same address
  // has to go first.
  unlink(s.nodeFile.c_str());
  if (mkfifo(s.nodeFile.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + s.nodeFile);
  // Opened for both reading and writing: the open needs no peer, and the drain in UpdateReadiness
  // never meets an end of file.
  s.fifo = open(s.nodeFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // One page, the size that UpdateReadiness relies on to fill the FIFO with one byte.
  fcntl(s.fifo, F_SETPIPE_SZ, 4096);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.UpdateReadiness();
  }

  s.handler = umockdev_ioctl_base_new();
  // The handler keeps a plain pointer to the State, so the destructor detaches it before the State
  // goes.
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(OnIoctl), &s);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, s.devnode.c_str(), s.handler, &error)) {
    const std::string why = error != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("attach_ioctl: " + why);
  }

  // The hubs on the way ("3-1" for "3-1.4"), so that libusb knows every port.
  std::string parent = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(options.bus);
  // Hubs get addresses from 2 upwards: ports "1.4.2" on bus 3 makes hubs 3-1 (2) and 3-1.4 (3).
  // The scanner's own address must differ from these, or two devices would share a node name.
  uint8_t hubAddress = 2;
  for (size_t dot = options.ports.find('.'); dot != std::string::npos;
       dot = options.ports.find('.', dot + 1)) {
    const std::string hub = std::to_string(options.bus) + "-" + options.ports.substr(0, dot);
    parent += "/" + hub;
    std::vector<uint8_t> hubDescriptors = {18,   1,    0x00, 0x02, 9, 0,    1, 64, 0x6B, 0x1D, 0x02,
                                           0x00, 0x00, 0x01, 0,    0, 0,    1, 9,  2,    25,   0,
                                           1,    1,    0,    0xE0, 0, 9,    4, 0,  0,    1,    9,
                                           0,    0,    0,    7,    5, 0x81, 3, 1,  0,    12};
    char hubNumber[8];
    std::snprintf(hubNumber, sizeof hubNumber, "%03u", hubAddress);
    const std::string text =
        "P: " + parent.substr(4) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
        "E: DEVNAME=/dev/bus/usb/" + bus + "/" + hubNumber + "\n" +
        "A: busnum=" + std::to_string(options.bus) + "\\n\n" +
        "A: devnum=" + std::to_string(hubAddress) + "\\n\n" + "A: bConfigurationValue=1\\n\n" +
        "H: descriptors=" + Hex(hubDescriptors) + "\n";
    ++hubAddress;
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
      const std::string why = error != nullptr ? error->message : "?";
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error("add_from_string: " + why);
    }
    s.hubs.push_back(parent);
  }
  s.syspath = parent + "/" + name;
  const std::string description =
      "P: " + s.syspath.substr(4) + "\n" + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
      "E: DEVNAME=" + s.devnode + "\n" + "E: BUSNUM=" + bus + "\nE: DEVNUM=" + address + "\n" +
      "A: busnum=" + std::to_string(options.bus) + "\\n\n" +
      "A: devnum=" + std::to_string(options.address) + "\\n\n" + "A: speed=480\\n\n" +
      "A: bConfigurationValue=1\\n\n" +
      (options.manufacturer.empty() ? "" : "A: manufacturer=" + options.manufacturer + "\\n\n") +
      (options.productName.empty() ? "" : "A: product=" + options.productName + "\\n\n") +
      "H: descriptors=" + Hex(Descriptors(options)) + "\n";
  // Added after the FIFO and the ioctl handler are in place, so a client that finds the device can
  // use it at once.
  if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
    const std::string why = error != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("add_from_string: " + why);
  }
  // Started last, when all the fields it reads are set. The captured shared pointer keeps the
  // State alive as long as the thread's function.
  s.reader = std::thread([state = state_] { state->ReaderLoop(); });
}

EmulatedScanner::~EmulatedScanner() {
  State& s = *state_;
  const DvdDriver& d = s.Sim();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Ends pending transfers and asks the reader to remove the device; does nothing if it was
    // unplugged before.
    s.UnplugLocked();
    s.stop = true;
    s.changed.notify_all();
  }
  // Closing the simulator's bulk-in pipe wakes a read under way; the reader
  // removes the device (removePending), then stops.
  d.close(d.context, s.simIn);
  // The lock must be free here, since the reader needs it to finish.
  s.reader.join();
  UMockdevTestbed* testbed = Testbed();
  // Deepest hub first, so that no parent is removed while its child is still there.
  for (auto hub = s.hubs.rbegin(); hub != s.hubs.rend(); ++hub) {
    umockdev_testbed_remove_device(testbed, hub->c_str());
  }
  umockdev_testbed_detach_ioctl(testbed, s.devnode.c_str(), nullptr);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Results that were never reaped still hold references to their client and argument.
    for (auto& item : s.done) s.Release(item.first);
    s.done.clear();
    for (Urb& urb : s.pending) s.Release(urb);
    s.pending.clear();
  }
  g_object_unref(s.handler);
  d.close(d.context, s.simOut);
  d.close(d.context, s.simDevice);
  close(s.fifo);
  unlink(s.nodeFile.c_str());
}

// For product 0x1234 on bus 3, ports "1.4", this gives usb#vid_7a5c&pid_1234&mi_02#3-1.4. The
// vendor and interface numbers must match those in Descriptors. No lock is needed, as the options
// don't change after construction.
std::string EmulatedScanner::DevicePath() const {
  char ids[64];
  std::snprintf(ids, sizeof ids, "usb#vid_7a5c&pid_%04x&mi_02#", state_->options.product);
  return ids + std::to_string(state_->options.bus) + "-" + state_->options.ports;
}

void EmulatedScanner::Unplug() {
  // The simulator goes first, without the lock. If the reader notices the loss before the lock is
  // taken here, it does the unplug itself and the call below has no effect.
  state_->sim->Unplug();
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->UnplugLocked();
}

// Counts from now: with 2 transfers delivered, StallIn(1, 3) sets stallFrom to 5, so three more
// get data and the next one stalls. A new call replaces the earlier setting.
void EmulatedScanner::StallIn(uint32_t count, uint32_t after) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->stallIn = count;
  state_->stallFrom = state_->delivered + after;
  state_->changed.notify_all();
}

// Takes effect when the reader next has a transfer to serve, so with after at 0 the next pending
// transfer ends in a disconnect, unless leftover data or a stall is served first.
void EmulatedScanner::UnplugAfterIn(uint32_t after) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->unplugArmed = true;
  state_->unplugFrom = state_->delivered + after;
  state_->changed.notify_all();
}

// Returns a copy made under the lock, so the counters and the setup list belong to the same
// moment.
EmulatedStats EmulatedScanner::Stats() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->stats;
}

}  // namespace test
}  // namespace dvd
