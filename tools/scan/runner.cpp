#include "tools/scan/runner.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "caller/connection.h"
#include "caller/devices.h"
#include "caller/simulated.h"
#include "tools/scan/job_runner.h"
#include "tools/scan/output/output.h"
#include "tools/scan/terminal.h"

namespace dvdscan {

namespace {

using dvdcaller::Connection;
using dvdcaller::ConnectResult;
using dvdcaller::DeviceEntry;
using dvdcaller::DriverSelection;
using dvdcaller::ReadyResult;

constexpr uint32_t kReadyWaitMs = 15000;  // for status 15 after connecting

// The driver of this run: the simulator for --simulate (or -d sim),
// otherwise the platform's USB driver.
// --replay: the replay of a capture. --capture records the connections made
// with any of them.
std::unique_ptr<DriverSelection> DriverFor(const Options& o) {
  std::unique_ptr<DriverSelection> choice;
  if (!o.replay.empty())
    choice.reset(new DriverSelection(dvdcaller::ReplayFile{o.replay}));
  else if (o.sim.enabled)
    choice.reset(new DriverSelection(dvdcaller::SimulatorOptions(o.sim)));
  else
    choice.reset(new DriverSelection());
  if (!choice->ReplayError().empty())
    Display::Error("--replay " + o.replay + ": " + choice->ReplayError());
  choice->SetCapture(o.capture);
  return choice;
}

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
  spec.overwrite = o.overwrite;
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

// The connect's interrupts: Ctrl-C and the like, and the progress shown
// meanwhile. The first interrupt is said; a second one stops at once.
class ConnectWatch {
 public:
  explicit ConnectWatch(Display* display) : display_(display), start_(InterruptCount()) {}
  int operator()(uint32_t ms) {
    const int n = WaitForInterrupt(static_cast<int>(ms));
    if (n > start_ && !said_) {
      said_ = true;
      display_->EndProgress();
      display_->Line(InterruptName() + ": cancelling the connection" +
                     (InterruptIsCtrlC() ? " (Ctrl-C again stops at once)" : ""));
    }
    if (n > start_ + 1) second_ = true;
    if (!said_ && ms > 0)
      display_->Progress(
          "connecting to the scanner",
          Fixed(std::chrono::duration<double>(Clock::now() - begin_).count(), 1) + " s");
    return n;
  }
  bool Second() const { return second_; }

 private:
  using Clock = std::chrono::steady_clock;
  Display* display_;
  int start_;
  bool said_ = false;
  bool second_ = false;
  Clock::time_point begin_ = Clock::now();
};

}  // namespace

int RunList(const Options& o) {
  std::unique_ptr<DriverSelection> choice = DriverFor(o);
  if (choice->Status() != 0) {
    Display::Error("the simulator could not be installed as the driver");
    return kExitFailed;
  }
  int scanners = 0;
  for (const std::string& p : dvdcaller::ListInterfaces(choice->Driver())) {
    if (dvdcaller::IsScannerPath(p)) {
      ++scanners;
      std::printf("scanner %d: %s%s%s\n    %s\n", scanners, dvdcaller::DescribePath(p).c_str(),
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

int RunListDevices(const Options& o) {
  // The scanners of the platform's driver, and the simulator, which is
  // always there; with --simulate (or -d sim) the simulator alone.
  int listed = 0;
  {
    std::unique_ptr<DriverSelection> choice = DriverFor(o);
    if (choice->Status() != 0) {
      Display::Error("the simulator could not be installed as the driver");
      return kExitFailed;
    }
    for (const DeviceEntry& e : choice->Scanners()) {
      ++listed;
      std::printf("device `%s' is a %s\n", e.name.c_str(), e.Description().c_str());
    }
  }
  if (!o.sim.enabled) {
    if (listed == 0)
      Display::Error("no USB scanner found; -d sim scans from the built-in simulator");
    const DeviceEntry sim = dvdcaller::EntryOf("", true);
    std::printf("device `%s' is a %s\n", sim.name.c_str(), sim.Description().c_str());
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
  // The page processing, its OCR language loaded, before the scanner is
  // asked for anything.
  std::unique_ptr<dvdcaller::PageProcessor> processor;
#if DOVADUVI_SCAN_PROCESSING
  if (job && o.Processing()) {
    dvdcaller::ProcessingOptions p;
    p.blankPercent = o.skipBlank;
    p.deskew = o.deskew;
    p.ocrLanguage = o.ocr;
    processor.reset(new dvdcaller::PageProcessor(p));
    if (!processor->Start(&error)) {
      Display::Error(error);
      return kExitFailed;
    }
  }
#endif
  // With -p on a terminal the percentage is the line drawn in place; the
  // rest of the story then goes line by line.
  const bool percentInPlace = o.progress && StderrIsTerminal();
  Display display(StdoutIsTerminal() && !percentInPlace, o.quiet);
  if (o.progress) display.EnablePercent(percentInPlace);
  std::unique_ptr<DriverSelection> choice = DriverFor(o);
  // A replay that went off the capture says where, whatever came of it.
  struct ReplayReportAtEnd {
    const DriverSelection* choice;
    ~ReplayReportAtEnd() {
      const std::string report = choice->ReplayReport();
      if (!report.empty()) Display::Error(report);
    }
  } replayReport{choice.get()};
  // The library would look for a scanner for 25 s; say at once that there
  // is none.
  DeviceEntry device;
  const int selected = choice->Status() != 0 ? -2 : choice->Select(o.device, &device);
  if (selected == -2) {
    Display::Error("the driver of the device could not be installed");
    return kExitFailed;
  }
  if (selected != 0) {
    NoScannerMessage(o);
    return kExitNoScanner;
  }

  dvdcaller::Logon logon;
  logon.user = o.userId;
  logon.code = o.code;
  logon.passwordFile = o.passwordFile;
  std::string password, warning;
  if (dvdcaller::ReadPassword(logon, &password, &error, &warning) != 0) {
    Display::Error(error);
    return kExitUsage;
  }
  if (!warning.empty()) Display::Error(warning);

  Connection connection;
  if (connection.Open("dvdscan-" + std::to_string(getpid()), choice.get(), &error) != 0) {
    dvdcaller::WipeString(&password);
    Display::Error(error);
    return kExitFailed;
  }

  display.Progress("connecting to the scanner", "");
  ConnectWatch watch(&display);
  const ConnectResult rc =
      connection.Connect(logon, &password, [&watch](uint32_t ms) { return watch(ms); });
  display.EndProgress();
  if (rc == ConnectResult::kCancelledBusy) {
    // The library is still busy with the attempt: leave it to the end of
    // the process. Nothing was scanned, so nothing is lost.
    Display::Error(std::string("cancelled while connecting to the scanner") +
                   (watch.Second() ? " (stopped at once)" : " (stopped without waiting for it)"));
    connection.Close();
    std::fflush(nullptr);
    _exit(kExitCancelled);
  }
  if (rc == ConnectResult::kCancelled) {
    connection.Close();
    Display::Error("cancelled while connecting to the scanner");
    return kExitCancelled;
  }

  int result = kExitOk;
  bool leave = false;  // a stopped job's disconnect is not waited for
  const auto interrupts = [](uint32_t ms) { return WaitForInterrupt(static_cast<int>(ms)); };
  if (rc == ConnectResult::kTimedOut) {
    Display::Error(
        "the scanner did not answer within 25 s (connection timed out); check that it "
        "is switched on and that the user id and password are right");
    result = kExitTimeout;
  } else if (rc != ConnectResult::kConnected) {
    Display::Error("could not connect to the scanner (result " + std::to_string(connection.Code()) +
                   ")");
    result = kExitFailed;
  } else if (InterruptCount() > 0) {
    Display::Error("cancelled (" + InterruptName() + ") before the scan began");
    result = kExitCancelled;
  } else {
    display.Line(std::string("connected") + (o.sim.enabled ? " to the simulator" : ""));
    MachineInfo machine = connection.Machine();
    if (o.action == Action::kInfo) {
      PrintMachineInfo(machine);
    } else if (o.action == Action::kAllOptions) {
      if (!SettleGeometry(&o, &machine, &error)) {
        Display::Error(error);
        result = kExitUsage;
      } else {
        const std::string text = AllOptionsText(o, machine, device.name);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }
    } else if (!SettleGeometry(&o, &machine, &error) || !CheckAgainstMachine(o, machine, &error)) {
      Display::Error(error);
      result = kExitUsage;
    } else {
      switch (connection.WaitReady(kReadyWaitMs, interrupts)) {
        case ReadyResult::kReady: {
          JobRunner runner(o, machine, &connection, output.get(), &display);
          runner.SetProcessor(processor.get());
          result = runner.Run();
          leave = runner.LeaveWithoutDisconnect();
          break;
        }
        case ReadyResult::kDiskLow:
          Display::Error(
              "less than 500 MiB free on the volume of the temporary folder: free some space, or "
              "point TMPDIR at a roomier volume");
          result = kExitFailed;
          break;
        case ReadyResult::kCancelled:
          Display::Error("cancelled (" + InterruptName() + ") before the scan began");
          result = kExitCancelled;
          break;
        default:
          Display::Error("the scanner did not become ready");
          result = kExitFailed;
          break;
      }
    }
  }

  // The disconnect: the library's threads end and no page file is written
  // after it; the page folder goes. A job stopped by a signal may have
  // begun it already and given up waiting for it; a signal ends the wait
  // here too. The tool then leaves without it: the end of the process ends
  // the library's threads.
  connection.BeginDisconnect();
  const int before = InterruptCount();
  while (!leave && !connection.Disconnected() && WaitForInterrupt(50) == before) {
  }
  if (!connection.Disconnected()) {
    connection.Leave();
    if (output && !output->Finish(&error)) {
      Display::Error("the output could not be completed: " + error);
      if (result == kExitOk) result = kExitFailed;
    }
    std::fflush(nullptr);
    _exit(result);
  }
  connection.Close();
  // A document ends with the pages it has, also after a failure.
  if (output && !output->Finish(&error)) {
    Display::Error("the output could not be completed: " + error);
    if (result == kExitOk) result = kExitFailed;
  }
  return result;
}

}  // namespace dvdscan
