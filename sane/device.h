// One open dovaduvi SANE device on the caller layer (caller/): the driver
// chosen, the connection with its logon, and the job of the pages being
// scanned; and the pump thread that takes the job's events and streams
// each page's rows into a pipe, from which sane_read takes them.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caller/connection.h"
#include "caller/devices.h"
#include "caller/jobs.h"
#include "caller/pages.h"
#include "caller/processing.h"
#include "dovaduvi/dovaduvi.h"
#include "sane/conf.h"
#include "sane/options.h"

namespace dvdsane {

class Device {
 public:
  // Connects to the scanner (simulated: a simulator made from config.sim)
  // and starts the pump. *status tells why it did not work.
  static std::unique_ptr<Device> Open(bool simulated, const Config& config, SANE_Status* status,
                                      MachineInfo* machine);
  ~Device();  // cancels, disconnects, removes the page folder
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  OptionSet& Options() { return *options_; }
  SANE_Status Start();
  SANE_Status GetParameters(SANE_Parameters* p);
  SANE_Status Read(SANE_Byte* data, SANE_Int max, SANE_Int* length);
  // Safe from a signal handler: only marks the cancel, which the pump
  // carries out at once.
  void Cancel();
  SANE_Status SetIoMode(SANE_Bool nonBlocking);
  SANE_Status GetSelectFd(SANE_Int* fd);

 private:
  // The job as the front end sees it: none, its pages being read, ending
  // (given up, or left to end by itself), or over with its end not told
  // yet.
  enum class Phase { kIdle, kRunning, kEnding, kFinished };

  // A page of the job that the front end has not begun to read.
  struct Waiting {
    int page = 0;
    std::string path;
    bool stored = false;  // its file is whole
    bool bad = false;     // its file holds no page that can be read
    std::unique_ptr<dvdcaller::PageReader> reader;
  };

  Device() = default;
  void Pump();
  void Take(const dvdcaller::Event& e);
  void EndOfJob(const dvdcaller::Event& e);
  void CarryOutCancel();
  void OpenReader(Waiting* w);
  Waiting* Find(int page);
  void TryOpenPage();
  bool Stream();
  void ClosePage(bool delivered);
  void DropWaiting();
  bool JamStands() const { return job_ != nullptr && job_->JamStands(); }
  // The job's pages go through the processor (skip-blank, deskew): each is
  // handed over once whole and comes back as a waiting page, or is left out.
  void StartProcessing();
  bool Process(const dvdcaller::Event& e);
  void TakeProcessed();
  // Pages of this job with the processor.
  bool Processing() const { return processing_ > 0; }

  std::unique_ptr<dvdcaller::DriverSelection> driver_;
  dvdcaller::Connection connection_;
  std::unique_ptr<OptionSet> options_;
  std::thread pump_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelAsked_{false};

  std::mutex m_;
  std::condition_variable cv_;
  // The job: made by sane_start, ended by the pump once its last event is
  // taken (only the pump destroys it while the pump runs).
  std::unique_ptr<dvdcaller::Job> job_;
  Phase phase_ = Phase::kIdle;
  bool preview_ = false;
  bool flatbed_ = false;
  int jam_ = 0;  // SCN_STATUS_JAM or SCN_STATUS_COVER_OPEN while the job waits for one
  bool jamCleared_ = false;
  bool ourCancel_ = false;                  // the job's cancel was sent
  unsigned pagesRead_ = 0;                  // pages of the job read to their last byte
  unsigned pagesBegun_ = 0;                 // pages of the job the front end began
  SANE_Status failure_ = SANE_STATUS_GOOD;  // told at the next sane_start
  std::deque<Waiting> waiting_;
  // The page processing of the job: off for a preview and unless asked.
  std::unique_ptr<dvdcaller::PageProcessor> processor_;
  dvdcaller::ProcessingOptions processorOptions_;
  bool process_ = false;
  int processing_ = 0;  // pages of this job handed over and not yet back
  int stale_ = 0;       // pages of a cancelled job still with it: dropped when back
  double jobDpi_ = 0;

  // The page being streamed.
  bool wantPage_ = false;      // sane_start waits for a page
  bool pageForStart_ = false;  // ... and here it is
  bool pageOpen_ = false;
  int page_ = 0;
  std::unique_ptr<dvdcaller::PageReader> reader_;
  bool lineart_ = false;
  bool shortTold_ = false;
  std::vector<uint8_t> pending_;  // rows not yet in the pipe
  size_t pendingAt_ = 0;
  int writeFd_ = -1;

  // The front end's side of the page (sane_start, sane_read).
  bool started_ = false;  // a page is being read
  // The page's own parameters hold from its sane_start until the next
  // sane_start or sane_cancel, also once it has been read to its end: a
  // front end (saned reading ahead of its client) may ask after the end.
  bool pageKnown_ = false;
  bool cancelled_ = false;
  bool startCancelled_ = false;  // the cancel came while sane_start waited
  dvdcaller::PageLayout readLayout_;
  int readFd_ = -1;
  uint64_t readLeft_ = 0;  // bytes of the page the front end has not read yet
  bool nonBlocking_ = false;
  SANE_Status pageStatus_ = SANE_STATUS_EOF;  // what the end of the pipe means
};

}  // namespace dvdsane
