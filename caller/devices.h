// The scanners a caller can choose from: the still-image interfaces of the
// platform's driver (or of the simulator, or of a driver a test brings),
// each with a stable name ("usb:BUS-PORTS", "sim") and the strings of its
// USB descriptors as the system keeps them, and the one-device driver that
// makes the library open the scanner chosen. Everything goes through the
// public driver interface (dovaduvi/driver.h, dovaduvi/simulator.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dovaduvi/driver.h"
#include "dovaduvi/replay.h"
#include "dovaduvi/simulator.h"

namespace dvdcaller {

// The name of the simulator's device.
constexpr const char* kSimulatorName = "sim";

struct DeviceEntry {
  std::string name;        // "usb:3-1.4" (bus and hub ports), "sim", or the path itself
  std::string path;        // the driver's device path
  bool simulated = false;  // the simulator's scanner
  std::string vendor;      // the USB manufacturer string, or "USB vendor 7a5c"
  std::string model;       // the USB product string, or "product 1a01"
  // "VENDOR MODEL multi-function peripheral", or for the simulator
  // "dovaduvi simulator virtual device".
  std::string Description() const;
};

// The device paths of a driver's still-image interfaces, in its order
// (scanners and others). Empty when it has none or no set can be had.
std::vector<std::string> ListInterfaces(const DvdDriver* driver);
// Whether a path is a scanner's: the library opens the first interface
// whose path holds "usb#vid".
bool IsScannerPath(const std::string& path);
// The part of a scanner's path after its ids: the bus and hub ports
// ("3-1.4") where the driver names a device by where it is plugged in,
// otherwise a serial; "" when there is none.
std::string PathLocation(const std::string& path);
// A USB id of a path, key "vid_" or "pid_": lower-case hex, "" when none.
std::string PathId(const std::string& path, const char* key);
// What a scanner's path tells of it: "USB device 5a5a:0d0d, serial sim0001"
// or "USB device 5a5a:0d0d, on USB port 3-1.4".
std::string DescribePath(const std::string& path);
// One line of a sysfs attribute ("manufacturer", "product") of the USB
// device on bus-ports `where`; "" when there is none. Opens nothing of the
// device: the system keeps the strings of its descriptors.
std::string UsbString(const std::string& where, const char* attribute);
// The entry of a scanner path.
DeviceEntry EntryOf(const std::string& path, bool simulated);

// A capture of the device link to replay (dovaduvi/replay.h).
struct ReplayFile {
  std::string path;
};

// The driver of one connection: the platform's default driver, a simulator
// made from options, the replay of a capture, or a driver the caller brings. Select installs, for
// the connections made after it, a driver that lists the one scanner chosen
// (the library opens the first it finds); the destructor puts the default
// driver back when anything was installed, and ends the simulator. Keep it
// until the connection made with it is closed.
class DriverSelection {
 public:
  // The platform's default driver.
  DriverSelection();
  // A simulator made from options (DvdSimulatorInitOptions and changes).
  explicit DriverSelection(const DvdSimulatorOptions& options);
  // A driver the caller owns, which outlives this object; it counts as
  // simulated when `simulated` says so.
  DriverSelection(const DvdDriver* driver, bool simulated);
  // The replay of a capture; Status() -1 and ReplayError() tell when it
  // cannot be read.
  explicit DriverSelection(const ReplayFile& replay);
  ~DriverSelection();
  DriverSelection(const DriverSelection&) = delete;
  DriverSelection& operator=(const DriverSelection&) = delete;

  // 0, or -1 when the simulator could not be made or installed.
  int Status() const { return status_; }
  // Why the replay's capture could not be read; "" when it was.
  const std::string& ReplayError() const { return replayError_; }
  // The replay's report of the first transfer that did not match the
  // capture; "" while all did (and for every other driver).
  std::string ReplayReport() const;

  // Capture the device link of the connections made from now on to `file`
  // (a pcapng file, DoVadUviSetCapture); "" leaves the choice to the
  // environment (DOVADUVI_CAPTURE). Every front end turns capture on here.
  // The destructor turns it off again.
  void SetCapture(const std::string& file);
  bool Simulated() const { return simulated_; }
  const DvdDriver* Driver() const { return driver_; }
  // The scanners the driver lists now.
  std::vector<DeviceEntry> Scanners() const;

  // Makes the library open the scanner `name` names (its name or its path;
  // "" the first scanner) in the connections made from now on. Return 0
  // with *chosen filled in, -1 when no such scanner is listed, or -2 when
  // the driver could not be installed.
  int Select(const std::string& name, DeviceEntry* chosen);
  // Whether the scanner chosen is still listed by the driver (false after
  // it was unplugged; true before any Select).
  bool ChosenPresent() const;

 private:
  class OneDevice;
  const DvdDriver* driver_ = nullptr;
  DvdSimulator* sim_ = nullptr;
  DvdReplay* replay_ = nullptr;
  std::string replayError_;
  bool captureSet_ = false;
  std::unique_ptr<OneDevice> one_;
  std::string chosenPath_;
  bool simulated_ = false;
  bool installed_ = false;  // something other than the default is installed
  int status_ = 0;
};

}  // namespace dvdcaller
