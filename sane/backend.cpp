// The SANE entry points of the dovaduvi backend (libsane-dovaduvi.so.1),
// with the names that SANE's dll backend looks up: sane_dovaduvi_init and
// the others. The backend is a caller of the library's public interface;
// the library holds one connection per process, so one device is open at
// a time.
#include <sane/sane.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "caller/devices.h"
#include "dovaduvi/dovaduvi.h"
#include "sane/conf.h"
#include "sane/device.h"
#include "sane/log.h"

#ifndef DOVADUVI_SANE_CONFIG_DIR
#define DOVADUVI_SANE_CONFIG_DIR "/etc/sane.d"
#endif
#ifndef DOVADUVI_VERSION_BUILD
#define DOVADUVI_VERSION_BUILD 0
#endif

namespace dvdsane {

namespace {

constexpr const char* kSimName = "sim";
constexpr const char* kUsbName = "usb";

// device.name and device.model point into the name and model strings of the same entry, so an
// entry must stay at one address once described. The list therefore holds entries by unique_ptr,
// and growing the vector moves only the pointers.
struct Entry {
  std::string name;
  std::string base;   // what the device list alone tells
  std::string model;  // with what the machine information adds
  bool simulated = false;
  // While this is false, machine holds only zeros and the description is the base text alone.
  bool machineKnown = false;
  MachineInfo machine{};
  SANE_Device device{};
};

// The list borrows the address of each entry's device, so it has to be rebuilt whenever entries
// changes. The open device belongs to neither, so a new listing leaves it untouched.
struct Backend {
  bool initialised = false;
  Config config;
  std::vector<std::unique_ptr<Entry>> entries;
  std::vector<const SANE_Device*> list;
  std::unique_ptr<Device> open;
  std::string openName;
};

// Null before init and after exit; the entry points test for that before they use it. No lock
// guards it here.
Backend* g_backend = nullptr;

// The first folder with a readable dovaduvi.conf decides alone; files in later folders are not
// merged in. If no folder has one, the config stays as the caller passed it.
void ReadConfig(Config* config) {
  for (const std::string& dir :
       ConfigFolders(std::getenv("SANE_CONFIG_DIR"), DOVADUVI_SANE_CONFIG_DIR)) {
    std::ifstream in(dir + "/dovaduvi.conf");
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> problems;
    *config = ParseConfig(text.str(), &problems);
    for (const std::string& p : problems) Log(1, "%s/dovaduvi.conf: %s", dir.c_str(), p.c_str());
    Log(2, "configuration from %s/dovaduvi.conf", dir.c_str());
    return;
  }
  Log(2, "no dovaduvi.conf: the USB scanner only");
}

// The USB scanner the platform driver finds (the library opens the first
// one). Its model tells its ids.
bool FindUsbScanner(std::string* model) {
  const dvdcaller::DriverSelection platform;
  const std::vector<dvdcaller::DeviceEntry> scanners = platform.Scanners();
  if (scanners.empty()) return false;
  const std::string& path = scanners.front().path;
  std::string ids = dvdcaller::PathId(path, "vid_");
  const std::string product = dvdcaller::PathId(path, "pid_");
  // The colon comes with the product id, so a path without one gives the vendor part alone and no
  // trailing colon.
  if (!product.empty()) ids += ":" + product;
  *model = "USB scanner " + ids;
  return true;
}

// "USB scanner 5a5a:0d0d, duplex, up to 600 dpi" once the machine
// information is known.
void Describe(Entry* e) {
  e->device.name = e->name.c_str();
  e->device.vendor = "dovaduvi";
  e->device.type = "multi-function peripheral";
  std::string text = e->base;
  if (e->machineKnown) {
    text += e->machine.Dp != 0 ? ", duplex" : ", simplex";
    // A resolution of 0 is left out of the text: a duplex machine with RgbRes 0 ends at ",
    // duplex".
    if (e->machine.RgbRes > 0) text += ", up to " + std::to_string(e->machine.RgbRes) + " dpi";
  }
  e->model = text;
  // Taken only after the assignment above, which may move the string's buffer and leave an earlier
  // pointer dangling.
  e->device.model = e->model.c_str();
}

// The pointer is good until the next ListDevices, which replaces every entry.
Entry* FindEntry(const std::string& name) {
  for (auto& e : g_backend->entries)
    if (e->name == name) return e.get();
  return nullptr;
}

// probe: connect to each scanner whose machine information is not known
// yet, for its description.
void ListDevices(bool probe) {
  Backend& b = *g_backend;
  std::vector<std::unique_ptr<Entry>> old;
  // The old entries live on in this local until the function returns, so that their machine
  // information can be copied by name. They are freed then, and with them the SANE_Device records
  // of the previous list.
  old.swap(b.entries);
  auto add = [&](const std::string& name, const std::string& model, bool simulated) {
    std::unique_ptr<Entry> e(new Entry);
    e->name = name;
    e->base = model;
    e->simulated = simulated;
    for (auto& o : old)
      if (o->name == name && o->machineKnown) {
        e->machineKnown = true;
        e->machine = o->machine;
      }
    if (probe && !e->machineKnown && !b.open) {
      // What the scanner tells of itself when it connects, once per
      // process (the library holds one connection: not while one is open).
      SANE_Status status = SANE_STATUS_GOOD;
      MachineInfo machine;
      // Held only for this block: the connection is closed again before the next entry is added,
      // which leaves the one connection free for a later open.
      std::unique_ptr<Device> probe = Device::Open(simulated, b.config, &status, &machine);
      if (probe) {
        e->machineKnown = true;
        e->machine = machine;
      } else {
        // A failed probe does not drop the scanner: it stays listed under its base text, and the
        // next probing list tries again.
        Log(1, "%s: no machine information (status %d)", name.c_str(), static_cast<int>(status));
      }
    }
    Describe(e.get());
    b.entries.push_back(std::move(e));
  };
  std::string model;
  // USB goes in first, so it is what an empty name opens when both are listed; the simulated
  // scanner is the default only without it.
  if (b.config.usb && FindUsbScanner(&model)) add(kUsbName, model, false);
  if (b.config.sim.enabled) add(kSimName, "simulated scanner", true);
  b.list.clear();
  for (auto& e : b.entries) b.list.push_back(&e->device);
  // SANE callers walk the list up to a null pointer; with no scanner the list is that null alone.
  b.list.push_back(nullptr);
}

// Compares the handle with the open device before any use of it, so a handle that is null or
// already closed gives null and is never dereferenced.
Device* Handle(SANE_Handle h) {
  if (g_backend == nullptr || h == nullptr || h != g_backend->open.get()) return nullptr;
  return static_cast<Device*>(h);
}

}  // namespace

}  // namespace dvdsane

using namespace dvdsane;

extern "C" {

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_init(SANE_Int* version,
                                                                      SANE_Auth_Callback) {
  InitLog();
  // The macro puts the major number in the top byte, the minor in the next and the build in the
  // low 16 bits: 1.0 build 0 gives 0x01000000.
  if (version != nullptr) *version = SANE_VERSION_CODE(1, 0, DOVADUVI_VERSION_BUILD);
  // A second init without an exit keeps the backend, with its open device and the machine
  // information already learned; the configuration is read afresh.
  if (g_backend == nullptr) g_backend = new Backend;
  g_backend->initialised = true;
  g_backend->config = Config();
  ReadConfig(&g_backend->config);
  // No probing here: init connects to no scanner, and descriptions stay short until a list or an
  // open asks the machine.
  ListDevices(false);
  return SANE_STATUS_GOOD;
}

__attribute__((visibility("default"))) void sane_dovaduvi_exit(void) {
  if (g_backend == nullptr) return;
  // Closing the device disconnects: the library's threads end here.
  g_backend->open.reset();
  delete g_backend;
  g_backend = nullptr;
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_get_devices(
    const SANE_Device*** list, SANE_Bool) {
  if (g_backend == nullptr || list == nullptr) return SANE_STATUS_INVAL;
  // The records handed out stay the backend's and last until the next listing or exit. SANE's
  // local-only flag is ignored.
  ListDevices(true);
  *list = g_backend->list.data();
  return SANE_STATUS_GOOD;
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_open(SANE_String_Const name,
                                                                      SANE_Handle* handle) {
  if (g_backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
  Backend& b = *g_backend;
  // Looks again when nothing was listed, so a scanner plugged in after init can be opened without
  // a get_devices call.
  if (b.entries.empty()) ListDevices(false);
  std::string wanted = name != nullptr ? name : "";
  if (wanted.empty() && !b.entries.empty()) wanted = b.entries.front()->name;
  Entry* e = FindEntry(wanted);
  if (e == nullptr) return SANE_STATUS_INVAL;
  // Tested after the name, so an unknown name is invalid even while a device is open; opening the
  // same device twice is busy too.
  if (b.open) return SANE_STATUS_DEVICE_BUSY;  // one connection per process
  SANE_Status status = SANE_STATUS_IO_ERROR;
  MachineInfo machine;
  std::unique_ptr<Device> d = Device::Open(e->simulated, b.config, &status, &machine);
  if (!d) return status;
  // An open also learns the machine information, which spares later listings the probe.
  if (!e->machineKnown) {
    e->machineKnown = true;
    e->machine = machine;
    Describe(e);
  }
  // The backend keeps ownership; the caller's handle is a bare pointer that Handle accepts from
  // here until close or exit.
  b.open = std::move(d);
  b.openName = e->name;
  *handle = b.open.get();
  return SANE_STATUS_GOOD;
}

__attribute__((visibility("default"))) void sane_dovaduvi_close(SANE_Handle h) {
  // A second close of the same handle ends here and does nothing.
  if (Handle(h) == nullptr) return;
  g_backend->open.reset();
  g_backend->openName.clear();
}

__attribute__((visibility("default"))) const SANE_Option_Descriptor*
sane_dovaduvi_get_option_descriptor(SANE_Handle h, SANE_Int option) {
  Device* d = Handle(h);
  return d != nullptr ? d->Options().Descriptor(option) : nullptr;
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_control_option(
    SANE_Handle h, SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
  Device* d = Handle(h);
  if (d == nullptr) return SANE_STATUS_INVAL;
  return d->Options().Control(option, action, value, info);
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_get_parameters(
    SANE_Handle h, SANE_Parameters* p) {
  Device* d = Handle(h);
  if (d == nullptr || p == nullptr) return SANE_STATUS_INVAL;
  return d->GetParameters(p);
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_start(SANE_Handle h) {
  Device* d = Handle(h);
  return d != nullptr ? d->Start() : SANE_STATUS_INVAL;
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_read(SANE_Handle h,
                                                                      SANE_Byte* data, SANE_Int max,
                                                                      SANE_Int* length) {
  // Cleared before the checks, so a refused call reports no bytes.
  if (length != nullptr) *length = 0;
  Device* d = Handle(h);
  if (d == nullptr || data == nullptr || length == nullptr || max <= 0) return SANE_STATUS_INVAL;
  return d->Read(data, max, length);
}

__attribute__((visibility("default"))) void sane_dovaduvi_cancel(SANE_Handle h) {
  Device* d = Handle(h);
  if (d != nullptr) d->Cancel();
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_set_io_mode(SANE_Handle h,
                                                                             SANE_Bool m) {
  Device* d = Handle(h);
  return d != nullptr ? d->SetIoMode(m) : SANE_STATUS_INVAL;
}

__attribute__((visibility("default"))) SANE_Status sane_dovaduvi_get_select_fd(SANE_Handle h,
                                                                               SANE_Int* fd) {
  Device* d = Handle(h);
  if (d == nullptr || fd == nullptr) return SANE_STATUS_INVAL;
  return d->GetSelectFd(fd);
}

}  // extern "C"
