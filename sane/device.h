// One open dovaduvi SANE device: the connection to the scanner through the
// library's exports and the caller's window, and the pump thread that takes
// the library's messages and streams each page's rows into a pipe, from
// which sane_read takes them.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "sane/conf.h"
#include "sane/options.h"
#include "sane/page.h"

struct DvdSimulator;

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
  enum class Job { kIdle, kRunning, kEnding, kFinished };

  Device() = default;
  void Pump();
  void Handle(uint32_t message, uint64_t wParam);
  void CarryOutCancel();
  void TryOpenPage();
  bool Stream();
  void Resent(uint64_t size);
  void ClosePage(bool delivered);
  void EndPage(SANE_Status why);
  void DeleteFile(const std::string& name);
  void Sweep();
  void DropStrays();
  bool NextFile(const std::string& than, std::string* name);
  bool JamStands() const { return jam_ != 0 && !jamCleared_; }
  void Disconnect();

  // Fixed while open.
  std::string folder_;      // the page folder: the temporary path and FolderName
  std::string folderName_;  // FolderName
  void* window_ = nullptr;
  DvdSimulator* sim_ = nullptr;
  bool connected_ = false;
  std::unique_ptr<OptionSet> options_;
  std::thread pump_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelAsked_{false};

  std::mutex m_;
  std::condition_variable cv_;
  // The job, as the messages tell it.
  Job job_ = Job::kIdle;
  bool preview_ = false;
  bool flatbed_ = false;
  bool ready_ = false;  // READY reported since the last job ended
  bool sawScanning_ = false;
  bool cancelBeforeScanning_ = false;
  int jam_ = 0;  // SCN_STATUS_JAM or SCN_STATUS_COVER_OPEN while the job waits for one
  bool jamCleared_ = false;
  bool ourCancel_ = false;
  // The library is in the job: from its start until the scanner has
  // answered the job end request or the scan thread is back in READY.
  bool jobOpen_ = false;
  unsigned pagesRead_ = 0;                  // pages of the job read to their last byte
  SANE_Status failure_ = SANE_STATUS_GOOD;  // told at the next sane_start
  std::deque<uint32_t> complete_;           // handed-over pages not yet begun
  std::set<std::string> seen_;              // page files begun or dropped
  unsigned pagesBegun_ = 0;
  uint32_t lastId_ = 0;  // the newest page file begun
  bool haveLast_ = false;
  std::chrono::steady_clock::time_point endingDeadline_;

  // The page being streamed.
  bool wantPage_ = false;      // sane_start waits for a page
  bool pageForStart_ = false;  // ... and here it is
  bool pageOpen_ = false;
  bool pageComplete_ = false;
  std::string pageName_;
  int pageFd_ = -1;
  PageGeometry geo_;
  uint32_t rowsSent_ = 0;
  std::vector<uint8_t> block_;  // rows as the file holds them
  std::vector<uint8_t> pending_;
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
  PageGeometry readGeo_;
  int readFd_ = -1;
  uint64_t readLeft_ = 0;  // bytes of the page the front end has not read yet
  bool nonBlocking_ = false;
  SANE_Status pageStatus_ = SANE_STATUS_EOF;  // what the end of the pipe means
};

}  // namespace dvdsane
