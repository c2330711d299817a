// The scanner as a USB device, emulated in user space with umockdev, its
// behaviour the scanner simulator's.
//
// libusb finds the device through the emulated sysfs and udev (a device
// with three interfaces; interface 2 has the scanner's endpoints) and talks
// usbfs to its device node; the preload library of umockdev hands every
// usbfs ioctl to this object, which answers it:
//   * a control transfer (device to host) is the simulator's
//     IOCTL_SEND_USB_REQUEST with wValue as uOffset, wIndex as uIndex and
//     wLength as uLength; a request the simulator refuses stalls;
//   * a bulk-out transfer is one write on the simulator's bulk-out pipe;
//   * a bulk-in transfer waits (without holding up any ioctl) until the
//     simulator delivers a read, which completes it; one simulator read is
//     one transfer. A transfer that libusb discards on its time-out gets
//     nothing; what the simulator delivers after that goes to the next one.
//     A failed simulator read stalls the endpoint until it is cleared; the
//     simulator unplugged unplugs the USB device.
// The device node is a FIFO that is kept full while nothing can be reaped
// and empty while something can, so that libusb's poll() sleeps until a
// transfer completes.
//
// Run under umockdev's preload library (umockdev-wrapper, or LD_PRELOAD with
// AddressSanitizer's runtime first). One Testbed per process, made before
// anything starts libusb.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator/simulator.h"

namespace dvd {
namespace test {

// True when the process runs under umockdev's preload library.
bool InMockEnvironment();

// One endpoint descriptor.
struct EndpointSpec {
  uint8_t address = 0x81;
  uint8_t type = 2;  // 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacket = 512;
  uint8_t interval = 0;
};

struct EmulatedOptions {
  uint16_t product = 0x1A01;
  uint8_t bus = 3;
  std::string ports = "2";  // sysfs name "<bus>-<ports>"
  uint8_t address = 5;
  // The endpoints of interface 2, in descriptor order; the first bulk-in
  // and bulk-out ones carry the simulator's pipes.
  std::vector<EndpointSpec> scannerEndpoints = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}};
  bool kernelDriver = false;      // a kernel driver holds interface 2 until detached
  bool claimedElsewhere = false;  // claiming interface 2 fails: another process has it
  // The strings of the device descriptor as sysfs shows them; "" none.
  std::string manufacturer;
  std::string productName;
};

// What the device has seen.
struct EmulatedStats {
  struct Setup {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
  };
  std::vector<Setup> setups;
  uint32_t bulkIn = 0;    // bulk-in transfers submitted
  uint32_t bulkOut = 0;   // bulk-out transfers submitted
  uint32_t discards = 0;  // transfers discarded (time-outs)
  uint32_t clearHalts = 0;
  uint32_t claims = 0, releases = 0;
  uint32_t detaches = 0, attaches = 0;
  bool claimed = false;
  bool kernelDriver = false;
  bool unplugged = false;
};

class EmulatedScanner {
 public:
  // Plug the device in; the simulator answers its traffic (and must outlive
  // this object).
  EmulatedScanner(sim::Simulator& simulator, EmulatedOptions options = {});
  // Unplugs the device; the simulator stays as it is.
  ~EmulatedScanner();
  EmulatedScanner(const EmulatedScanner&) = delete;
  EmulatedScanner& operator=(const EmulatedScanner&) = delete;

  // The device path that the driver lists for this device.
  std::string DevicePath() const;

  // Unplug now (the simulator too): transfers under way end with "device
  // gone", later ones fail.
  void Unplug();
  // Once `after` more bulk-in transfers have got their data, the next
  // `count` ones stall (each halts the endpoint until a CLEAR_HALT).
  void StallIn(uint32_t count, uint32_t after = 0);
  // Unplug once `after` more bulk-in transfers have got their data.
  void UnplugAfterIn(uint32_t after);

  EmulatedStats Stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test
}  // namespace dvd
