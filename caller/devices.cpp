#include "caller/devices.h"

#include <cctype>
#include <cstring>
#include <fstream>

namespace dvdcaller {

namespace {

std::string Lower(const std::string& s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsPortText(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789-.") == std::string::npos;
}

}  // namespace

std::string DeviceEntry::Description() const {
  if (simulated) return "dovaduvi simulator virtual device";
  return vendor + " " + model + " multi-function peripheral";
}

std::vector<std::string> ListInterfaces(const DvdDriver* driver) {
  std::vector<std::string> paths;
  if (driver == nullptr) return paths;
  void* set = driver->open_interface_set(driver->context);
  if (set == nullptr) return paths;
  for (uint32_t index = 0; index < 4096; ++index) {
    std::vector<char> buffer(512);
    uint32_t required = 0;
    int r = driver->enum_interface(driver->context, set, index, buffer.data(),
                                   static_cast<uint32_t>(buffer.size()), &required);
    if (r == DVD_ENUM_MORE_DATA && required > buffer.size() && required < (1u << 20)) {
      buffer.resize(required);
      r = driver->enum_interface(driver->context, set, index, buffer.data(),
                                 static_cast<uint32_t>(buffer.size()), &required);
    }
    if (r == DVD_ENUM_NO_MORE) break;
    if (r != DVD_ENUM_OK) continue;
    buffer.back() = '\0';
    paths.emplace_back(buffer.data());
  }
  driver->close_interface_set(driver->context, set);
  return paths;
}

bool IsScannerPath(const std::string& path) { return path.find("usb#vid") != std::string::npos; }

std::string PathLocation(const std::string& path) {
  const size_t at = Lower(path).find("usb#vid_");
  if (at == std::string::npos) return std::string();
  const size_t hash = path.find('#', at + 8);
  if (hash == std::string::npos) return std::string();
  return path.substr(hash + 1, path.find('#', hash + 1) - hash - 1);
}

std::string PathId(const std::string& path, const char* key) {
  const std::string lower = Lower(path);
  const size_t at = lower.find(key);
  if (at == std::string::npos) return std::string();
  return lower.substr(at + 4, lower.find_first_of("&#", at + 4) - at - 4);
}

std::string DescribePath(const std::string& path) {
  const std::string lower = Lower(path);
  const size_t at = lower.find("usb#vid_");
  if (at == std::string::npos) return "USB device";
  const std::string rest = lower.substr(at + 8);
  std::string text = "USB device " + rest.substr(0, rest.find_first_of("&#"));
  const size_t pid = rest.find("pid_");
  if (pid != std::string::npos)
    text += ":" + rest.substr(pid + 4, rest.find_first_of("&#", pid) - pid - 4);
  const size_t mi = rest.find("&mi_");
  if (mi != std::string::npos && mi < rest.find('#'))
    text += ", interface " + rest.substr(mi + 4, rest.find_first_of("&#", mi + 4) - mi - 4);
  // The part after the ids: the bus and hub ports ("3-1.4") where the
  // driver names the device by where it is plugged in, otherwise its
  // serial, which keeps its own case.
  const std::string where = PathLocation(path);
  if (IsPortText(where) && where.find('-') != std::string::npos)
    text += ", on USB port " + where;
  else if (!where.empty())
    text += ", serial " + where;
  return text;
}

std::string UsbString(const std::string& where, const char* attribute) {
  if (!IsPortText(where)) return "";
  std::ifstream in("/sys/bus/usb/devices/" + where + "/" + attribute);
  std::string line;
  if (!std::getline(in, line)) return "";
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  std::string clean;
  for (char c : line) clean += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return clean;
}

DeviceEntry EntryOf(const std::string& path, bool simulated) {
  DeviceEntry e;
  e.path = path;
  e.simulated = simulated;
  if (simulated) {
    e.name = kSimulatorName;
    e.vendor = "dovaduvi";
    e.model = "simulator";
    return e;
  }
  const std::string where = PathLocation(path);
  e.name = where.empty() ? path : "usb:" + where;
  // The scanner's name comes with its USB descriptors, which the system
  // has read; what it says of itself after a logon holds no name.
  e.vendor = UsbString(where, "manufacturer");
  e.model = UsbString(where, "product");
  if (e.vendor.empty()) e.vendor = "USB vendor " + PathId(path, "vid_");
  if (e.model.empty()) e.model = "product " + PathId(path, "pid_");
  return e;
}

// ------------------------------------------------------------ one device

// A driver that shows the library one device of another driver. The
// library opens the first scanner it finds, so it then finds that one;
// every other call goes to the other driver as it is.
class DriverSelection::OneDevice {
 public:
  OneDevice(const DvdDriver* base, std::string path) : base_(base), path_(std::move(path)) {
    // Every member is set below; a table of version 1 ends at last_error.
    std::memset(&table_, 0, sizeof table_);
    table_.version = DVD_DRIVER_VERSION;
    table_.context = this;
    table_.open_interface_set = [](void* c) -> void* {
      return new std::string(static_cast<OneDevice*>(c)->path_);
    };
    table_.enum_interface = [](void*, void* set, uint32_t index, char* path, uint32_t size,
                               uint32_t* required) -> int {
      const std::string& p = *static_cast<std::string*>(set);
      if (index > 0) return DVD_ENUM_NO_MORE;
      const uint32_t needed = static_cast<uint32_t>(p.size() + 1);
      if (required != nullptr) *required = needed;
      if (path == nullptr || size < needed) return DVD_ENUM_MORE_DATA;
      std::memcpy(path, p.c_str(), needed);
      return DVD_ENUM_OK;
    };
    table_.close_interface_set = [](void*, void* set) { delete static_cast<std::string*>(set); };
    table_.open = [](void* c, const char* path, uint32_t access, uint32_t share) {
      const DvdDriver* b = static_cast<OneDevice*>(c)->base_;
      return b->open(b->context, path, access, share);
    };
    table_.ioctl = [](void* c, DvdHandle h, uint32_t code, const void* in, uint32_t inSize,
                      void* out, uint32_t outSize, uint32_t* returned) {
      const DvdDriver* b = static_cast<OneDevice*>(c)->base_;
      return b->ioctl(b->context, h, code, in, inSize, out, outSize, returned);
    };
    table_.read = [](void* c, DvdHandle h, void* buffer, uint32_t size, uint32_t* got) {
      const DvdDriver* b = static_cast<OneDevice*>(c)->base_;
      return b->read(b->context, h, buffer, size, got);
    };
    table_.write = [](void* c, DvdHandle h, const void* data, uint32_t size, uint32_t* written) {
      const DvdDriver* b = static_cast<OneDevice*>(c)->base_;
      return b->write(b->context, h, data, size, written);
    };
    table_.close = [](void* c, DvdHandle h) {
      const DvdDriver* b = static_cast<OneDevice*>(c)->base_;
      return b->close(b->context, h);
    };
    table_.last_error = [](void* c) {
      const DvdDriver* b = static_cast<OneDevice*>(c)->base_;
      return b->last_error(b->context);
    };
    // A table of version 1 has no cancel: the library then waits for every
    // transfer to end by itself.
    table_.cancel = nullptr;
    if (base->version >= 2 && base->cancel != nullptr) {
      table_.cancel = [](void* c, DvdHandle h) {
        const DvdDriver* b = static_cast<OneDevice*>(c)->base_;
        return b->cancel(b->context, h);
      };
    }
  }
  const DvdDriver* Table() const { return &table_; }

 private:
  const DvdDriver* base_;
  std::string path_;
  DvdDriver table_;
};

DriverSelection::DriverSelection() : driver_(DoVadUviDefaultDriver()) {}

DriverSelection::DriverSelection(const DvdSimulatorOptions& options) : simulated_(true) {
  sim_ = DvdSimulatorCreate(&options);
  driver_ = DvdSimulatorDriver(sim_);
  if (sim_ == nullptr || DoVadUviSetDriver(driver_) != 0) status_ = -1;
  installed_ = sim_ != nullptr;
}

DriverSelection::DriverSelection(const DvdDriver* driver, bool simulated)
    : driver_(driver), simulated_(simulated) {
  if (driver_ == nullptr || DoVadUviSetDriver(driver_) != 0) status_ = -1;
  installed_ = true;
}

DriverSelection::DriverSelection(const ReplayFile& replay) {
  char error[256] = {};
  replay_ = DvdReplayOpen(replay.path.c_str(), error, sizeof error);
  if (replay_ == nullptr) {
    replayError_ = error;
    status_ = -1;
    return;
  }
  driver_ = DvdReplayDriver(replay_);
  if (DoVadUviSetDriver(driver_) != 0) status_ = -1;
  installed_ = true;
}

DriverSelection::~DriverSelection() {
  if (installed_) DoVadUviSetDriver(nullptr);
  if (captureSet_) DoVadUviSetCapture(nullptr);
  DvdSimulatorDestroy(sim_);
  DvdReplayClose(replay_);
}

std::string DriverSelection::ReplayReport() const {
  return replay_ != nullptr ? DvdReplayReport(replay_) : std::string();
}

void DriverSelection::SetCapture(const std::string& file) {
  if (file.empty()) return;
  DoVadUviSetCapture(file.c_str());
  captureSet_ = true;
}

std::vector<DeviceEntry> DriverSelection::Scanners() const {
  std::vector<DeviceEntry> out;
  for (const std::string& p : ListInterfaces(driver_))
    if (IsScannerPath(p)) out.push_back(EntryOf(p, simulated_));
  return out;
}

int DriverSelection::Select(const std::string& name, DeviceEntry* chosen) {
  if (status_ != 0) return -2;
  for (const DeviceEntry& e : Scanners()) {
    if (!name.empty() && name != e.name && name != e.path) continue;
    *chosen = e;
    chosenPath_ = e.path;
    // The first scanner is the one the library opens by itself.
    if (name.empty() || simulated_) return 0;
    one_.reset(new OneDevice(driver_, e.path));
    installed_ = true;
    if (DoVadUviSetDriver(one_->Table()) != 0) {
      status_ = -1;
      return -2;
    }
    return 0;
  }
  return -1;
}

bool DriverSelection::ChosenPresent() const {
  if (chosenPath_.empty()) return true;
  for (const std::string& p : ListInterfaces(driver_))
    if (p == chosenPath_) return true;
  return false;
}

}  // namespace dvdcaller
