#include "tools/scan/runner.h"

#include <limits.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "dovaduvi/window.h"
#include "tools/scan/output/output.h"
#include "tools/scan/pages.h"
#include "tools/scan/simulated.h"
#include "tools/scan/terminal.h"

namespace dvdscan {

namespace {

using Clock = std::chrono::steady_clock;

// How long the tool waits, beyond the library's own time-outs.
constexpr auto kReadyWait = std::chrono::seconds(15);      // for status 15 after connecting
constexpr auto kCancelWait = std::chrono::seconds(60);     // for the end of a cancelled job
constexpr auto kEndOfPagesWait = std::chrono::seconds(5);  // back in READY, for the last id
constexpr uint32_t kPumpMs = 100;                          // one turn of the message pump

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Fixed(double v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

void Wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

void WipeString(std::string* s) {
  if (!s->empty()) Wipe(&(*s)[0], s->size());
  s->clear();
}

std::string Absolute(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) != nullptr) return buffer;
  return path;
}

// ------------------------------------------------------------ devices

// The library opens the first interface whose path holds this text.
bool IsScannerPath(const std::string& path) { return path.find("usb#vid") != std::string::npos; }

// What a scanner's device path says of it: "USB 5a5a:0d0d, serial sim0001"
// from "...usb#vid_5a5a&pid_0d0d#sim0001#{...}".
std::string DescribeScanner(const std::string& path) {
  std::string lower;
  for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("usb#vid_");
  if (at == std::string::npos) return "USB device";
  std::string rest = lower.substr(at + 8);
  std::string vid = rest.substr(0, rest.find_first_of("&#"));
  std::string text = "USB device " + vid;
  const size_t pid = rest.find("pid_");
  if (pid != std::string::npos)
    text += ":" + rest.substr(pid + 4, rest.find_first_of("&#", pid) - pid - 4);
  const size_t mi = rest.find("&mi_");
  if (mi != std::string::npos && mi < rest.find('#'))
    text += ", interface " + rest.substr(mi + 4, rest.find_first_of("&#", mi + 4) - mi - 4);
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    // The part after the ids: the bus and hub ports ("3-1.4") where the
    // libusb driver names the device by where it is plugged in, otherwise
    // its serial, which keeps its own case.
    std::string serial = path.substr(at + 8 + hash + 1);
    serial = serial.substr(0, serial.find('#'));
    const bool port = !serial.empty() && serial.find('-') != std::string::npos &&
                      serial.find_first_not_of("0123456789-.") == std::string::npos;
    if (port) {
      text += ", on USB port " + serial;
    } else if (!serial.empty()) {
      text += ", serial " + serial;
    }
  }
  return text;
}

// The part of a scanner's device path after its ids: the bus and hub ports
// ("3-1.4") or a serial; "" when there is none.
std::string PathLocation(const std::string& path) {
  std::string lower;
  for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("usb#vid_");
  if (at == std::string::npos) return std::string();
  const size_t hash = path.find('#', at + 8);
  if (hash == std::string::npos) return std::string();
  return path.substr(hash + 1, path.find('#', hash + 1) - hash - 1);
}

// The name -d takes for a scanner: "sim" for the simulator's, otherwise
// "usb:" and the part of the path after its ids.
std::string DeviceName(const std::string& path, bool simulated) {
  if (simulated) return kSimulatorDevice;
  const std::string where = PathLocation(path);
  return where.empty() ? path : "usb:" + where;
}

// A USB id of a device path ("vid_" or "pid_"), lower-case hex; "" if none.
std::string PathId(const std::string& path, const char* key) {
  std::string lower;
  for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find(key);
  if (at == std::string::npos) return std::string();
  return lower.substr(at + 4, lower.find_first_of("&#", at + 4) - at - 4);
}

// One line of a sysfs attribute of the USB device on bus-ports `where`, or
// "" (no such device there, or no such string). Reading it opens nothing
// of the device: the system keeps the strings of its descriptors.
std::string UsbString(const std::string& where, const char* attribute) {
  if (where.empty() || where.find_first_not_of("0123456789-.") != std::string::npos) return "";
  std::ifstream in("/sys/bus/usb/devices/" + where + "/" + attribute);
  std::string line;
  if (!std::getline(in, line)) return "";
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  std::string clean;
  for (char c : line) clean += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return clean;
}

// "VENDOR MODEL TYPE" of -L's line for a scanner, told without connecting:
// the scanner's name comes with its USB descriptors, which the system has
// read; what it says of itself after a logon (the machine information)
// holds no name.
std::string DescribeDevice(const std::string& path, bool simulated) {
  if (simulated) return "dovaduvi simulator virtual device";
  const std::string where = PathLocation(path);
  std::string vendor = UsbString(where, "manufacturer");
  std::string model = UsbString(where, "product");
  if (vendor.empty()) vendor = "USB vendor " + PathId(path, "vid_");
  if (model.empty()) model = "product " + PathId(path, "pid_");
  return vendor + " " + model + " multi-function peripheral";
}

// The device paths of the driver's still-image interfaces.
std::vector<std::string> ListInterfaces(const DvdDriver* driver) {
  std::vector<std::string> paths;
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

// A driver that shows the library one device of another driver: the one
// -d names. The library opens the first scanner it finds, so it then finds
// that one; everything else goes to the other driver as it is.
class OneDeviceDriver {
 public:
  OneDeviceDriver(const DvdDriver* base, std::string path) : base_(base), path_(std::move(path)) {
    table_ = *base;
    table_.context = this;
    table_.open_interface_set = [](void* c) -> void* {
      OneDeviceDriver* self = static_cast<OneDeviceDriver*>(c);
      return new std::string(self->path_);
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
      const DvdDriver* b = static_cast<OneDeviceDriver*>(c)->base_;
      return b->open(b->context, path, access, share);
    };
    table_.ioctl = [](void* c, DvdHandle h, uint32_t code, const void* in, uint32_t inSize,
                      void* out, uint32_t outSize, uint32_t* returned) {
      const DvdDriver* b = static_cast<OneDeviceDriver*>(c)->base_;
      return b->ioctl(b->context, h, code, in, inSize, out, outSize, returned);
    };
    table_.read = [](void* c, DvdHandle h, void* buffer, uint32_t size, uint32_t* got) {
      const DvdDriver* b = static_cast<OneDeviceDriver*>(c)->base_;
      return b->read(b->context, h, buffer, size, got);
    };
    table_.write = [](void* c, DvdHandle h, const void* data, uint32_t size, uint32_t* written) {
      const DvdDriver* b = static_cast<OneDeviceDriver*>(c)->base_;
      return b->write(b->context, h, data, size, written);
    };
    table_.close = [](void* c, DvdHandle h) {
      const DvdDriver* b = static_cast<OneDeviceDriver*>(c)->base_;
      return b->close(b->context, h);
    };
    table_.last_error = [](void* c) {
      const DvdDriver* b = static_cast<OneDeviceDriver*>(c)->base_;
      return b->last_error(b->context);
    };
    table_.cancel = [](void* c, DvdHandle h) {
      const DvdDriver* b = static_cast<OneDeviceDriver*>(c)->base_;
      return b->cancel != nullptr ? b->cancel(b->context, h) : 1;
    };
  }
  const DvdDriver* Table() const { return &table_; }

 private:
  const DvdDriver* base_;
  std::string path_;
  DvdDriver table_;
};

// The driver of this run: the simulator for --simulate (or -d sim),
// otherwise the platform's USB driver; with -d, only the device it names.
// Restores the default driver when it goes.
class DriverChoice {
 public:
  explicit DriverChoice(const Options& o) {
    driver_ = DoVadUviDefaultDriver();
    installed_ = true;
    if (o.sim.enabled) {
      sim_.reset(new SimulatedScanner(o.sim));
      driver_ = sim_->Driver();
      installed_ = DoVadUviSetDriver(driver_) == 0;
      set_ = true;
    }
  }
  ~DriverChoice() {
    if (set_) DoVadUviSetDriver(nullptr);
  }
  bool Installed() const { return installed_; }
  bool Simulated() const { return sim_ != nullptr; }
  const DvdDriver* Driver() const { return driver_; }

  // Finds the scanner that -d names (or, without it, the first scanner) and
  // lets the library see that one only. Returns false when there is none.
  bool Select(const std::string& device, std::string* name) {
    for (const std::string& p : ListInterfaces(driver_)) {
      if (!IsScannerPath(p)) continue;
      const std::string n = DeviceName(p, Simulated());
      if (!device.empty() && device != n && device != p) continue;
      *name = n;
      if (device.empty() || Simulated()) return true;
      one_.reset(new OneDeviceDriver(driver_, p));
      installed_ = DoVadUviSetDriver(one_->Table()) == 0;
      set_ = true;
      return true;
    }
    return false;
  }

 private:
  std::unique_ptr<SimulatedScanner> sim_;
  std::unique_ptr<OneDeviceDriver> one_;
  const DvdDriver* driver_ = nullptr;
  bool installed_ = false;
  bool set_ = false;
};

void NoScannerMessage(const Options& o) {
  if (!o.device.empty() && o.device != kSimulatorDevice)
    Display::Error("no device " + o.device + " is attached (-L lists the devices)");
  else if (o.sim.enabled)
    Display::Error("no scanner found (the simulator has no device attached)");
  else
    Display::Error(
        "no scanner found: no USB still-image device is attached. Connect the scanner and "
        "switch it on, or try --simulate to scan from the built-in simulator.");
}

// ------------------------------------------------------------ credentials

bool ReadPassword(const Options& o, std::string* password, std::string* error) {
  password->clear();
  if (o.passwordFile.empty()) {
    if (const char* env = std::getenv("DOVADUVI_PASSWORD")) *password = env;
  } else if (o.passwordFile == "-") {
    struct termios saved;
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
      struct termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
      std::fputs("Password: ", stdout);
      std::fflush(stdout);
    }
    char buffer[256];
    bool got = std::fgets(buffer, sizeof buffer, stdin) != nullptr;
    if (tty) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      std::fputs("\n", stdout);
    }
    if (got) *password = buffer;
    Wipe(buffer, sizeof buffer);
  } else {
    std::FILE* in = std::fopen(o.passwordFile.c_str(), "re");
    if (in == nullptr) {
      *error = "cannot read the password file " + o.passwordFile + ": " + std::strerror(errno);
      return false;
    }
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, in) != nullptr) *password = buffer;
    const bool failed = std::ferror(in) != 0;
    const int err = errno;
    Wipe(buffer, sizeof buffer);
    std::fclose(in);
    if (failed) {
      WipeString(password);
      *error = "cannot read the password file " + o.passwordFile + ": " + std::strerror(err);
      return false;
    }
  }
  while (!password->empty() && (password->back() == '\n' || password->back() == '\r'))
    password->pop_back();
  if (password->size() > sizeof(MachineInfo::Password) - 1) {
    WipeString(password);
    *error = "the password is longer than " + std::to_string(sizeof(MachineInfo::Password) - 1) +
             " characters";
    return false;
  }
  return true;
}

void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

std::string Resolution(int32_t dpi) {
  return dpi > 0 ? "up to " + std::to_string(dpi) + " dpi" : std::string("not reported");
}

void PrintMachineInfo(const MachineInfo& m) {
  std::printf("Machine information\n");
  std::printf("  both sides (Dp):        %s\n", m.Dp ? "yes" : "no");
  std::printf("  JPEG resolution:        %s\n", Resolution(m.JpegRes).c_str());
  std::printf("  RGB resolution:         %s\n", Resolution(m.RgbRes).c_str());
  std::printf("  extended memory:        %d MB\n", m.ExtMem);
  std::printf("  custom size:            %d x %d mm\n", m.CustomSize[0], m.CustomSize[1]);
  std::printf("  scan area:              %d,%d,%d,%d mm (left, top, right, bottom)\n",
              m.ScanArea[0], m.ScanArea[1], m.ScanArea[2], m.ScanArea[3]);
  std::fflush(stdout);
}

// ------------------------------------------------------------ the job

enum class Phase {
  kStarting,     // DoVadUviStart called; statuses of READY may still come
  kScanning,     // the job runs
  kJam,          // a jam or an open cover stands
  kJamCleared,   // cleared; the library waits for resume or cancel
  kBackInReady,  // the job is over; the end of the pages is on its way
  kDone,
};

class JobRunner {
 public:
  JobRunner(const Options& o, const MachineInfo& machine, void* window, PageStore* store,
            PageOutput* output, Display* display)
      : o_(o), window_(window), store_(store), output_(output), display_(display) {
    preview_ = o.action == Action::kPreview;
    interactive_ = StdinIsTerminal() && o.passwordFile != "-";
    expectedBytes_ = ExpectedPageBytes(o, machine);
  }

  // The job, or with --batch-prompt one job per Enter.
  int Run();

 private:
  void RunJob();
  bool WaitForEnter(int document);
  bool WaitForReadyAgain();
  void NoteIdle(const DvdMessage& m);
  bool InterruptedBetweenJobs();
  bool readyAgain_ = false;  // status 15 came since the last job ended
  // The pages this job may still give before it is ended on purpose: what
  // --batch-count leaves, and with --batch-prompt one sheet; 0: no limit.
  int JobLimit() const;
  bool CountReached() const { return o_.batch.count > 0 && saved_ >= o_.batch.count; }
  void ShowPercent(bool pageDone);
  void OnStatus(uint32_t code, int64_t pageCount);
  void OnPage(uint32_t id, bool previewMessage);
  void JamCleared();
  void Answer(const std::string& text);
  void Cancel(const std::string& why);
  void CheckInterrupts();
  void EndPrompt();
  void ShowProgress();
  std::string PageLabel(int page) const;
  // The tool has asked the scanner to end the job: a cancel, or a preview
  // whose page is here.
  bool Ending() const { return cancelled_ || endingOnPurpose_; }
  int Result();

  const Options& o_;
  void* window_;
  PageStore* store_;
  PageOutput* output_;
  Display* display_;
  bool preview_ = false;
  bool interactive_ = false;

  Phase phase_ = Phase::kStarting;
  Clock::time_point started_{};
  Clock::time_point backInReady_{};
  Clock::time_point cancelDeadline_{};
  bool nudged_ = false;
  int page_ = 0;       // the page the scanner is asked for, 1-based
  int announced_ = 0;  // the last page said to be scanning
  int jamStatus_ = 0;
  bool prompting_ = false;
  int interrupts_ = 0;

  bool cancelled_ = false;        // asked for by the user (a signal or a jam answer)
  bool interrupted_ = false;      // a signal
  bool cancelBeforeJob_ = false;  // asked for before the job had begun
  // The preview page is here, or the job has given the pages it may: the
  // job is ended on purpose.
  bool endingOnPurpose_ = false;
  bool forced_ = false;  // stopped without waiting for the end of the job
  bool panelCancel_ = false;
  bool refused_ = false;
  bool error_ = false;
  bool diskLow_ = false;
  bool retryLimit_ = false;
  bool deliverFailed_ = false;
  std::string deliverError_;

  int received_ = 0;            // pages of this job handed over by the library
  int jobSaved_ = 0;            // of them, stored in the output folder
  int jobBase_ = 0;             // pages stored by the jobs before this one
  int jobLimit_ = 0;            // JobLimit() when the job began
  int saved_ = 0;               // pages stored by every job
  int64_t expectedBytes_ = -1;  // a page file's size, when the settings tell it
  double percent_ = -1;
  int afterCancel_ = 0;  // of them, arrived after the cancel
  uint64_t bytes_ = 0;
};

int JobRunner::Run() {
  started_ = Clock::now();
  for (int document = 1;; ++document) {
    if (o_.batch.prompt && !WaitForEnter(document)) break;
    // The library takes a new job only once it is back in READY: the end
    // of a job's pages may come before it gets there.
    if (document > 1 && !WaitForReadyAgain()) break;
    RunJob();
    // Another job only after one that ended as it should.
    if (!o_.batch.prompt || CountReached() || cancelled_ || panelCancel_ || refused_ ||
        deliverFailed_ || diskLow_ || retryLimit_ || error_ || forced_)
      break;
  }
  display_->EndProgress();
  return Result();
}

int JobRunner::JobLimit() const {
  int limit = 0;
  if (o_.batch.count > 0) limit = o_.batch.count - saved_;
  if (o_.batch.prompt) {
    const int sheet = o_.settings.nDuplexMode == 1 ? 2 : 1;
    if (limit == 0 || sheet < limit) limit = sheet;
  }
  return limit;
}

// scanimage's prompt, on stderr (standard output may carry the image).
// Returns false at the end of the input (Ctrl-D) or on a signal.
bool JobRunner::WaitForEnter(int document) {
  display_->EndProgress();
  std::fprintf(stderr,
               "Place document no. %d on the scanner.\nPress <RETURN> to continue.\nPress Ctrl + D "
               "to terminate.\n",
               document);
  std::fflush(stderr);
  for (;;) {
    std::string line;
    const int r = PollAnswer(&line);
    if (r > 0) return true;
    if (r < 0) return false;
    if (InterruptedBetweenJobs()) return false;
    // Keep the window's queue short while the user is away: the idle
    // statuses of the library come twice a second.
    DvdMessage m;
    const int32_t got = DvdWindowGetMessage(window_, kPumpMs, &m);
    if (got < 0) return false;
    if (got == 1) NoteIdle(m);
  }
}

// A Ctrl-C (or SIGTERM) while no job runs ends the scans.
bool JobRunner::InterruptedBetweenJobs() {
  if (InterruptCount() == interrupts_) return false;
  interrupts_ = InterruptCount();
  interrupted_ = true;
  cancelled_ = true;
  display_->Line(InterruptName() + ": ending the scans");
  return true;
}

void JobRunner::NoteIdle(const DvdMessage& m) {
  if (m.message == VXSCN_SCAN_STATUS &&
      (m.wParam == SCN_STATUS_READY || m.wParam == SCN_STATUS_DISK_LOW))
    readyAgain_ = true;
}

bool JobRunner::WaitForReadyAgain() {
  const auto deadline = Clock::now() + kReadyWait;
  while (!readyAgain_) {
    if (Clock::now() > deadline) {
      error_ = true;
      deliverError_ = "the scanner did not become ready for the next job";
      return false;
    }
    if (InterruptedBetweenJobs()) return false;
    DvdMessage m;
    const int32_t got = DvdWindowGetMessage(window_, kPumpMs, &m);
    if (got < 0) return false;
    if (got == 1) NoteIdle(m);
  }
  return true;
}

void JobRunner::RunJob() {
  phase_ = Phase::kStarting;
  page_ = announced_ = received_ = jobSaved_ = 0;
  jobBase_ = saved_;
  jobLimit_ = JobLimit();
  nudged_ = false;
  endingOnPurpose_ = false;
  readyAgain_ = false;
  percent_ = -1;
  ScanSettings settings = o_.settings;
  DoVadUviStart(&settings, preview_ ? 1 : 0);
  display_->Progress(preview_ ? "preview: starting" : "starting the scan", "");

  while (phase_ != Phase::kDone) {
    DvdMessage m;
    int32_t got = DvdWindowGetMessage(window_, kPumpMs, &m);
    if (got < 0) {
      error_ = true;
      deliverError_ = "the message window went away";
      break;
    }
    if (got == 1) {
      if (m.message == VXSCN_SCAN_STATUS)
        OnStatus(static_cast<uint32_t>(m.wParam), m.lParam);
      else if (m.message == VXSCN_SCANFILE_NUM)
        OnPage(static_cast<uint32_t>(m.wParam), false);
      else if (m.message == VXSCN_PREVIEWFILE_NUM)
        OnPage(static_cast<uint32_t>(m.wParam), true);
    }
    CheckInterrupts();
    if (prompting_) {
      std::string answer;
      int r = PollAnswer(&answer);
      if (r != 0) Answer(r < 0 ? std::string("cancel") : answer);
    }
    const auto now = Clock::now();
    if (phase_ == Phase::kBackInReady && now - backInReady_ > kEndOfPagesWait) {
      // The job has ended but its last page request went unanswered: ask
      // once more, then give up waiting.
      if (!nudged_ && !preview_) {
        nudged_ = true;
        backInReady_ = now;
        DoVadUviNextPageReq();
      } else {
        phase_ = Phase::kDone;
      }
    }
    if (Ending() && phase_ != Phase::kDone && now > cancelDeadline_) {
      display_->Line("the scanner did not end the job; disconnecting");
      forced_ = true;
      phase_ = Phase::kDone;
    }
    if (phase_ != Phase::kDone) ShowProgress();
  }
}

void JobRunner::ShowPercent(bool pageDone) {
  if (!o_.progress) return;
  if (pageDone) {
    display_->Percent(100);
    percent_ = -1;
    return;
  }
  // The size of data the scanner compresses is known only once it is all
  // here: until then its page shows 0%.
  const int64_t bytes = store_->CurrentPageBytes();
  double value = 0;
  if (expectedBytes_ > 0 && bytes > 0) value = 100.0 * static_cast<double>(bytes) / expectedBytes_;
  if (value > 99.9) value = 99.9;  // 100% is the page stored
  if (value < percent_) value = percent_;
  percent_ = value;
  display_->Percent(value);
}

std::string JobRunner::PageLabel(int page) const {
  return preview_ ? std::string("preview") : "page " + std::to_string(jobBase_ + page);
}

// One story per run. Off a terminal only the milestones print, each once:
// the start, each page that the scanner really sends (its data has begun
// to arrive, or it is here), the pages stored, the end. Waiting between
// pages, for the end of the job or for a jam to be cleared is shown on a
// terminal only, as the passing state it is.
void JobRunner::ShowProgress() {
  const std::string elapsed = Fixed(Seconds(Clock::now() - started_), 1) + " s";
  switch (phase_) {
    case Phase::kStarting:
      display_->Progress(preview_ ? "preview: starting" : "starting the scan", elapsed);
      break;
    case Phase::kScanning: {
      if (Ending()) {
        display_->Progress(cancelled_ ? "cancelling: waiting for the scanner to end the job"
                           : preview_ ? "preview: ending the job"
                                      : "ending the job after " + PageLabel(jobSaved_),
                           elapsed, false);
        break;
      }
      const int64_t bytes = store_->CurrentPageBytes();
      // The first page is under way from the start of the job; a later one
      // only once its data comes (the scanner may have no more pages).
      // The pages are told in order: a page's start after the one before it
      // has been stored.
      if (page_ > announced_ && (page_ == 1 || (bytes > 0 && received_ >= page_ - 1)))
        announced_ = page_;
      if (page_ == announced_) {
        ShowPercent(false);
        std::string detail;
        if (display_->Terminal() && bytes >= 0)
          detail = HumanBytes(static_cast<uint64_t>(bytes)) + "  ";
        display_->Progress(PageLabel(page_) + ": scanning", detail + elapsed);
      } else {
        display_->Progress("waiting for the scanner", elapsed, false);
      }
      break;
    }
    case Phase::kJam:
      display_->Progress(jamStatus_ == SCN_STATUS_COVER_OPEN ? "waiting for the cover to be closed"
                                                             : "waiting for the jam to be cleared",
                         elapsed, false);
      break;
    case Phase::kJamCleared:  // the question or the answer says it all
      break;
    case Phase::kBackInReady:
      display_->Progress(Ending() ? "cancelling: waiting for the last message" : "finishing",
                         elapsed, false);
      break;
    case Phase::kDone:
      break;
  }
}

void JobRunner::OnStatus(uint32_t code, int64_t pageCount) {
  switch (code) {
    case SCN_STATUS_STARTED:
      if (phase_ == Phase::kStarting) {
        phase_ = Phase::kScanning;
        page_ = 1;
      }
      break;
    case SCN_STATUS_SCANNING:
      if (phase_ == Phase::kStarting || phase_ == Phase::kJam || phase_ == Phase::kJamCleared) {
        EndPrompt();
        phase_ = Phase::kScanning;
      }
      if (cancelBeforeJob_) {
        // The first cancel came before the scanner had a job to cancel.
        cancelBeforeJob_ = false;
        DoVadUviCancel();
      }
      // Polling for a page begins: the page files there now are earlier
      // pages'.
      if (static_cast<int>(pageCount) + 1 != page_ || announced_ < page_) store_->MarkPagesSoFar();
      page_ = static_cast<int>(pageCount) + 1;
      break;
    case SCN_STATUS_JAM:
    case SCN_STATUS_COVER_OPEN:
      if (phase_ == Phase::kDone) break;
      if (phase_ != Phase::kJam || jamStatus_ != static_cast<int>(code)) {
        EndPrompt();
        display_->Line(code == SCN_STATUS_COVER_OPEN
                           ? "The scanner's top cover is open: close it to go on."
                           : "Paper jam: clear the paper path of the scanner to go on.");
        if (Ending()) DoVadUviCancelAfterJam();
      }
      phase_ = Phase::kJam;
      jamStatus_ = static_cast<int>(code);
      break;
    case SCN_STATUS_READY:
    case SCN_STATUS_DISK_LOW:
      if (code == SCN_STATUS_DISK_LOW && !diskLow_ && phase_ != Phase::kStarting) {
        diskLow_ = true;
        display_->Line(
            "less than 500 MiB free on the temporary folder's volume: the job is "
            "cancelled");
      }
      if (phase_ == Phase::kJam) {
        phase_ = Phase::kJamCleared;
        JamCleared();
      } else if (phase_ == Phase::kScanning && code == SCN_STATUS_READY) {
        phase_ = Phase::kBackInReady;
        backInReady_ = Clock::now();
      }
      break;
    case SCN_STATUS_JOB_END:  // the end of the pages follows
      break;
    case SCN_STATUS_CANCELED:
      if (!Ending() && !retryLimit_ && !diskLow_ && !panelCancel_) {
        panelCancel_ = true;
        display_->Line("The job was cancelled on the scanner.");
      }
      break;
    case SCN_STATUS_SCAN_REFUSED:
      refused_ = true;
      phase_ = Phase::kDone;
      break;
    case SCN_STATUS_ERROR:
      if (!error_) display_->Line("a request to the scanner failed: the job is abandoned");
      error_ = true;
      break;
    case SCN_STATUS_RETRY_LIMIT:
      if (!retryLimit_) display_->Line("the page data kept arriving damaged: the job is cancelled");
      retryLimit_ = true;
      break;
    default:  // 14, 16: connection statuses; nothing for a job
      break;
  }
}

void JobRunner::OnPage(uint32_t id, bool previewMessage) {
  if (phase_ == Phase::kDone) return;
  if (id == 0) {
    phase_ = Phase::kDone;
    return;
  }
  if (phase_ == Phase::kBackInReady) backInReady_ = Clock::now();
  ++received_;
  if (deliverFailed_) {
    // The job is being cancelled because a page could not be stored.
    store_->Discard(id);
  } else {
    if (endingOnPurpose_ && !preview_) {
      // Beyond what this job may give: the sheet was already under way
      // when the job was ended.
      store_->Discard(id);
      DoVadUviNextPageReq();
      return;
    }
    // A whole page is kept, also one that comes after a cancel.
    if (received_ > announced_) {
      announced_ = received_;
      display_->Progress(PageLabel(received_) + ": scanning", "");
    }
    std::string path, error;
    uint64_t size = 0;
    DeliveredPage page;
    page.path = store_->PagePath(id);
    page.ext = PageExtension(o_);
    page.colourMode = o_.settings.nClrMode;
    page.dpi = EffectiveResolution(o_);
    if (output_->AddPage(page, &path, &size, &error)) {
      ++saved_;
      ++jobSaved_;
      if (cancelled_) ++afterCancel_;
      bytes_ += size;
      ShowPercent(true);
      display_->Always(PageLabel(jobSaved_) + ": " + path + " (" + HumanBytes(size) + ")");
    } else {
      store_->Discard(id);
      deliverFailed_ = true;
      deliverError_ = PageLabel(received_) + ": " + error;
      Display::Error(deliverError_);
      Cancel("");
    }
  }
  if (preview_ || previewMessage) {
    // A preview is one page. From the feeder the scanner would go on with
    // every sheet: end the job now that the page is here.
    if (!Ending() && o_.settings.nImgPos != kSourceFlatbed) {
      endingOnPurpose_ = true;
      cancelDeadline_ = Clock::now() + kCancelWait;
      DoVadUviCancel();
    }
    return;  // the end of a preview's pages comes by itself
  }
  if (!Ending() && !deliverFailed_ && jobLimit_ > 0 && jobSaved_ >= jobLimit_ &&
      o_.settings.nImgPos != kSourceFlatbed) {
    // The pages asked for are here: the job is ended on the scanner, which
    // then keeps the rest of the feeder's sheets and is ready for the next
    // job. The flatbed's job ends after its one page by itself.
    endingOnPurpose_ = true;
    cancelDeadline_ = Clock::now() + kCancelWait;
    DoVadUviCancel();
  }
  DoVadUviNextPageReq();
}

void JobRunner::JamCleared() {
  if (Ending()) return;  // the cancel after the jam is set already
  const std::string cleared =
      jamStatus_ == SCN_STATUS_COVER_OPEN ? "The cover is closed" : "The jam is cleared";
  switch (o_.onJam) {
    case OnJam::kResume:
      display_->Line(cleared + ": resuming.");
      DoVadUviStartAfterJam();
      break;
    case OnJam::kCancel:
      Cancel(cleared + ": cancelling the scan (--on-jam cancel).");
      break;
    case OnJam::kAsk:
      if (interactive_) {
        prompting_ = true;
        display_->Ask(cleared + ". Resume the scan? [Y/n] ");
      } else {
        Cancel(cleared +
               ": cancelling the scan, as no one is at a terminal to ask (--on-jam resume goes "
               "on instead).");
      }
      break;
  }
}

void JobRunner::Answer(const std::string& text) {
  if (phase_ != Phase::kJamCleared) {
    prompting_ = false;
    return;
  }
  std::string a;
  for (char c : text)
    if (c != ' ' && c != '\t') a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a.empty() || a == "y" || a == "yes" || a == "r" || a == "resume") {
    prompting_ = false;
    display_->Line("resuming");
    DoVadUviStartAfterJam();
  } else if (a == "n" || a == "no" || a == "c" || a == "cancel") {
    prompting_ = false;
    Cancel("cancelling the scan");
  } else {
    display_->Ask("Please answer y (resume) or n (cancel): ");
  }
}

// The one place a cancel is asked for and said: why is the event line.
void JobRunner::Cancel(const std::string& why) {
  if (cancelled_) return;
  cancelled_ = true;
  cancelDeadline_ = Clock::now() + kCancelWait;
  if (!why.empty()) display_->Line(why);
  DoVadUviCancel();
  if (phase_ == Phase::kJam || phase_ == Phase::kJamCleared) DoVadUviCancelAfterJam();
  if (phase_ == Phase::kStarting) cancelBeforeJob_ = true;
}

void JobRunner::CheckInterrupts() {
  int n = InterruptCount();
  if (n == interrupts_) return;
  interrupts_ = n;
  EndPrompt();
  // The first signal cancels; another one, or one after a cancel, stops.
  const bool stop = interrupted_ || cancelled_;
  interrupted_ = true;
  if (!stop) {
    Cancel(InterruptName() + ": cancelling the scan" +
           (InterruptIsCtrlC() ? " (Ctrl-C again stops at once)" : ""));
    return;
  }
  display_->Line(InterruptName() + (InterruptIsCtrlC() ? " again" : "") + ": stopping at once");
  forced_ = true;
  phase_ = Phase::kDone;
}

// Leave the line of an open question.
void JobRunner::EndPrompt() {
  if (!prompting_) return;
  prompting_ = false;
  display_->Always("");
}

int JobRunner::Result() {
  const double secs = Seconds(Clock::now() - started_);
  const std::string where =
      output_->Where() == "standard output" ? output_->Where() : Absolute(output_->Where());
  if (saved_ > 0 && !preview_) {
    display_->Line(std::to_string(saved_) + (saved_ == 1 ? " page, " : " pages, ") +
                   HumanBytes(bytes_) + " (" + std::to_string(bytes_) + " bytes) in " +
                   Fixed(secs, 1) + " s, saved in " + where);
  }
  std::string kept = std::to_string(saved_) + (saved_ == 1 ? " page" : " pages") + " kept";
  if (saved_ > 0) kept += " in " + where;
  if (afterCancel_ > 0)
    kept += " (" + std::to_string(afterCancel_) + " of them arrived after the cancel)";
  if (refused_) {
    Display::Error("the scanner refused the scan request (it does not take these settings now)");
    return kExitRefused;
  }
  if (deliverFailed_) {
    Display::Error("scan failed: could not store a page; " + kept);
    return kExitFailed;
  }
  if (cancelled_ || panelCancel_) {
    std::string how = interrupted_                  ? "scan cancelled (" + InterruptName() + ")"
                      : panelCancel_ && !cancelled_ ? "scan cancelled on the scanner's panel"
                                                    : "scan cancelled after the jam";
    if (forced_) how += ", disconnected before the scanner ended the job";
    Display::Error(how + "; " + kept);
    return kExitCancelled;
  }
  if (diskLow_) {
    Display::Error("scan failed: less than 500 MiB free on the volume of the temporary folder; " +
                   kept);
    return kExitFailed;
  }
  if (retryLimit_) {
    Display::Error("scan failed: the page data kept arriving damaged; " + kept);
    return kExitFailed;
  }
  if (error_) {
    Display::Error(
        "scan failed: " +
        (deliverError_.empty() ? std::string("a request to the scanner failed") : deliverError_) +
        "; " + kept);
    return kExitFailed;
  }
  if (saved_ == 0) {
    Display::Error(preview_
                       ? "the scanner delivered no preview page"
                       : "no page was scanned (is there paper in the feeder or on the glass?)");
    return kExitFailed;
  }
  return kExitOk;
}

// Waits until the scan thread reports READY (15) after connecting.
// Returns 0, or an exit code.
int WaitForReady(void* window) {
  const auto deadline = Clock::now() + kReadyWait;
  while (Clock::now() < deadline) {
    if (InterruptCount() > 0) {
      Display::Error("cancelled (" + InterruptName() + ") before the scan began");
      return kExitCancelled;
    }
    DvdMessage m;
    int32_t got = DvdWindowGetMessage(window, kPumpMs, &m);
    if (got < 0) break;
    if (got == 0 || m.message != VXSCN_SCAN_STATUS) continue;
    if (m.wParam == SCN_STATUS_READY) return 0;
    if (m.wParam == SCN_STATUS_DISK_LOW) {
      Display::Error(
          "less than 500 MiB free on the volume of the temporary folder: free some space, or "
          "point TMPDIR at a roomier volume");
      return kExitFailed;
    }
  }
  Display::Error("the scanner did not become ready");
  return kExitFailed;
}

// DoVadUviConnect on a thread of its own: it blocks for up to 25 s, and the
// tool must answer Ctrl-C meanwhile.
class Connection {
 public:
  Connection(void* window, MachineInfo* info) : window_(window), info_(info) {}
  // Returns true with the export's result in *rc, or false when a signal
  // came first (the attempt is then ended, see Abandon).
  bool Connect(Display* display, int32_t* rc) {
    connect_ = std::thread([this] {
      rc_ = DoVadUviConnect(window_, info_);
      connected_.store(true, std::memory_order_release);
    });
    const int before = InterruptCount();
    const auto start = Clock::now();
    while (!connected_.load(std::memory_order_acquire)) {
      if (WaitForInterrupt(50) != before) return false;
      display->Progress("connecting to the scanner",
                        Fixed(Seconds(Clock::now() - start), 1) + " s");
    }
    connect_.join();
    *rc = rc_;
    return true;
  }

  // After a signal while connecting: disconnect, which ends the attempt,
  // and wait for both calls a little. Returns true when both have returned
  // (the library is idle again), false when they still run or a second
  // signal asked to stop at once.
  bool Abandon(bool* second) {
    const int before = InterruptCount();
    disconnect_ = std::thread([this] {
      DoVadUviDisConnect();
      disconnected_.store(true, std::memory_order_release);
    });
    const auto deadline = Clock::now() + kAbandonWait;
    *second = false;
    while (Clock::now() < deadline) {
      if (connected_.load(std::memory_order_acquire) &&
          disconnected_.load(std::memory_order_acquire)) {
        connect_.join();
        disconnect_.join();
        // A connection completed before the disconnect could see it (the
        // disconnect came before the connect had set anything up): end it.
        DoVadUviDisConnect();
        return true;
      }
      if (WaitForInterrupt(20) != before) {
        *second = true;
        return false;
      }
    }
    return false;
  }

  // Lets the calls that still run go: the process ends without them.
  void Leave() {
    if (connect_.joinable()) connect_.detach();
    if (disconnect_.joinable()) disconnect_.detach();
  }

 private:
  // How long a cancelled connection attempt may take to end cleanly.
  static constexpr auto kAbandonWait = std::chrono::milliseconds(700);
  void* window_;
  MachineInfo* info_;
  std::thread connect_;
  std::thread disconnect_;
  int32_t rc_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> disconnected_{false};
};

}  // namespace

int RunList(const Options& o) {
  DriverChoice choice(o);
  if (!choice.Installed()) {
    Display::Error("the simulator could not be installed as the driver");
    return kExitFailed;
  }
  std::vector<std::string> paths = ListInterfaces(choice.Driver());
  int scanners = 0;
  for (const std::string& p : paths) {
    if (IsScannerPath(p)) {
      ++scanners;
      std::printf("scanner %d: %s%s%s\n    %s\n", scanners, DescribeScanner(p).c_str(),
                  o.sim.enabled ? " (the built-in simulator)" : "",
                  scanners == 1 ? ", the one a scan uses" : "", p.c_str());
    } else {
      std::printf("other still-image device (not a scanner of this kind):\n    %s\n", p.c_str());
    }
  }
  std::fflush(stdout);
  if (scanners == 0) {
    NoScannerMessage(o);
    return kExitNoScanner;
  }
  return kExitOk;
}

// Where the pages of a job go.
OutputSpec OutputSpecFor(const Options& o) {
  OutputSpec spec;
  spec.format = o.format;
  spec.multi = o.multi;
  if (o.output == "-")
    spec.path = "-";
  else
    spec.folder = o.output;
  if (!o.outputFile.empty()) spec.path = o.outputFile;
  if (o.batch.enabled) {
    // scanimage's default names: out1.pnm, out2.pnm, ... by the format.
    spec.path = o.batch.pattern.empty()
                    ? std::string("out%d.") + OutputExtension(o.format, PageExtension(o))
                    : o.batch.pattern;
    spec.start = o.batch.start;
    spec.increment = o.batch.increment;
  }
  spec.prefix = o.action == Action::kPreview ? "preview" : "page";
  return spec;
}

int RunListDevices(const Options& o) {
  // The scanners of the platform's driver, and the simulator, which is
  // always there; with --simulate (or -d sim) the simulator alone.
  int listed = 0;
  {
    DriverChoice choice(o);
    if (!choice.Installed()) {
      Display::Error("the simulator could not be installed as the driver");
      return kExitFailed;
    }
    for (const std::string& p : ListInterfaces(choice.Driver())) {
      if (!IsScannerPath(p)) continue;
      ++listed;
      std::printf("device `%s' is a %s\n", DeviceName(p, choice.Simulated()).c_str(),
                  DescribeDevice(p, choice.Simulated()).c_str());
    }
  }
  if (!o.sim.enabled) {
    if (listed == 0)
      Display::Error("no USB scanner found; -d sim scans from the built-in simulator");
    std::printf("device `%s' is a %s\n", kSimulatorDevice, DescribeDevice("", true).c_str());
    ++listed;
  }
  std::fflush(stdout);
  if (listed == 0) {
    NoScannerMessage(o);
    return kExitNoScanner;
  }
  return kExitOk;
}

int RunSession(const Options& given) {
  Options o = given;
  const bool job = o.action == Action::kScan || o.action == Action::kPreview;
  std::string error;
  // First of all, as "-" gives standard output to the image.
  std::unique_ptr<PageOutput> output;
  if (job) {
    output = OpenPageOutput(OutputSpecFor(o), &error);
    if (!output) {
      Display::Error(error);
      return kExitFailed;
    }
  }
  // With -p on a terminal the percentage is the line drawn in place; the
  // rest of the story then goes line by line.
  const bool percentInPlace = o.progress && StderrIsTerminal();
  Display display(StdoutIsTerminal() && !percentInPlace, o.quiet);
  if (o.progress) display.EnablePercent(percentInPlace);
  DriverChoice choice(o);
  // The library would look for a scanner for 25 s; say at once that there
  // is none.
  std::string deviceName;
  if (!choice.Installed() || !choice.Select(o.device, &deviceName)) {
    if (!choice.Installed()) {
      Display::Error("the driver of the device could not be installed");
      return kExitFailed;
    }
    NoScannerMessage(o);
    return kExitNoScanner;
  }
  if (!choice.Installed()) {
    Display::Error("the driver of the device could not be installed");
    return kExitFailed;
  }

  std::string password;
  if (!ReadPassword(o, &password, &error)) {
    Display::Error(error);
    return kExitUsage;
  }

  PageStore store;
  if (job) {
    if (!store.CreateWorkFolder(&error)) {
      WipeString(&password);
      Display::Error(error);
      return kExitFailed;
    }
  }

  void* window = DvdWindowCreate();
  if (window == nullptr) {
    WipeString(&password);
    Display::Error("cannot create the message window");
    return kExitFailed;
  }

  MachineInfo info;
  std::memset(&info, 0, sizeof info);
  CopyText(info.UserId, sizeof info.UserId, o.userId);
  CopyText(info.Password, sizeof info.Password, password);
  CopyText(info.Code, sizeof info.Code, o.code);
  if (job) CopyText(info.FolderName, sizeof info.FolderName, store.FolderName());
  WipeString(&password);

  display.Progress("connecting to the scanner", "");
  int32_t rc = 0;
  std::unique_ptr<Connection> connection(new Connection(window, &info));
  if (!connection->Connect(&display, &rc)) {
    // info stays the connect call's until it has returned.
    display.EndProgress();
    display.Line(InterruptName() + ": cancelling the connection" +
                 (InterruptIsCtrlC() ? " (Ctrl-C again stops at once)" : ""));
    bool second = false;
    if (!connection->Abandon(&second)) {
      // The library is still busy with the attempt: leave it to the end of
      // the process. Nothing was scanned, so nothing is lost.
      Display::Error(std::string("cancelled while connecting to the scanner") +
                     (second ? " (stopped at once)" : " (stopped without waiting for it)"));
      store.RemoveWorkFolder();
      connection->Leave();
      std::fflush(nullptr);
      _exit(kExitCancelled);
    }
    Wipe(info.Password, sizeof info.Password);
    DvdWindowDestroy(window);
    store.RemoveWorkFolder();
    Display::Error("cancelled while connecting to the scanner");
    return kExitCancelled;
  }
  Wipe(info.Password, sizeof info.Password);
  display.EndProgress();

  int result = kExitOk;
  if (rc == DOVADUVI_CONNECT_TIMEOUT) {
    Display::Error(
        "the scanner did not answer within 25 s (connection timed out); check that it "
        "is switched on and that the user id and password are right");
    result = kExitTimeout;
  } else if (rc != 0) {
    Display::Error("could not connect to the scanner (result " + std::to_string(rc) + ")");
    result = kExitFailed;
  } else if (InterruptCount() > 0) {
    Display::Error("cancelled (" + InterruptName() + ") before the scan began");
    result = kExitCancelled;
  } else {
    display.Line(std::string("connected") + (o.sim.enabled ? " to the simulator" : ""));
    if (o.action == Action::kInfo || o.action == Action::kAllOptions) {
      MachineInfo now;
      std::memset(&now, 0, sizeof now);
      if (GetMachineInfo(&now) != 0) {
        Display::Error("the machine information is not available");
        result = kExitFailed;
      } else if (o.action == Action::kInfo) {
        PrintMachineInfo(now);
      } else if (!SettleGeometry(&o, &now, &error)) {
        Display::Error(error);
        result = kExitUsage;
      } else {
        const std::string text = AllOptionsText(o, now, deviceName);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }
    } else if (!SettleGeometry(&o, &info, &error) || !CheckAgainstMachine(o, info, &error)) {
      Display::Error(error);
      result = kExitUsage;
    } else {
      result = WaitForReady(window);
      if (result == kExitOk) {
        JobRunner runner(o, info, window, &store, output.get(), &display);
        result = runner.Run();
      }
    }
  }

  // DoVadUviCancel, the end of the pages, and now the disconnect: the
  // library's threads end and no page file is written after this.
  DoVadUviDisConnect();
  DvdWindowDestroy(window);
  store.RemoveWorkFolder();
  // A document ends with the pages it has, also after a failure.
  if (output && !output->Finish(&error)) {
    Display::Error("the output could not be completed: " + error);
    if (result == kExitOk) result = kExitFailed;
  }
  return result;
}

}  // namespace dvdscan
