// A scan or a preview of dovaduvi-scan on the caller layer's job
// (caller/jobs.h): the terminal's story of it, the questions after a jam,
// Ctrl-C, and each stored page handed to the output; with --batch-prompt
// one job per Enter.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "caller/connection.h"
#include "caller/jobs.h"
#include "caller/processing.h"
#include "tools/scan/options.h"
#include "tools/scan/output/output.h"
#include "tools/scan/runner.h"
#include "tools/scan/terminal.h"

namespace dvdscan {

// v with `digits` digits after the point: "12.5".
std::string Fixed(double v, int digits);

class JobRunner {
 public:
  JobRunner(const Options& o, const MachineInfo& machine, dvdcaller::Connection* connection,
            PageOutput* output, Display* display);
  // Each stored page goes through the processor (blank pages, deskew,
  // OCR) before the output; null: straight to the output.
  void SetProcessor(dvdcaller::PageProcessor* processor) { processor_ = processor; }
  // The job, or with --batch-prompt one job per Enter. Returns the exit code.
  int Run();
  // A signal ended the job by disconnecting, and the disconnect still
  // waits for the library: the tool leaves without it
  // (Connection::Leave).
  bool LeaveWithoutDisconnect() const { return leave_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kStarting, kScanning, kJam, kJamCleared, kDone };

  void RunJob();
  bool WaitForEnter(int document);
  bool InterruptedBetweenJobs();
  // The pages this job may still give before it is ended on purpose: what
  // --batch-count leaves, and with --batch-prompt one sheet; 0: no limit.
  int JobLimit() const;
  bool CountReached() const { return o_.batch.count > 0 && saved_ >= o_.batch.count; }
  void OnEvent(const dvdcaller::Event& e);
  void OnStored(const dvdcaller::Event& e);
  // Hands a page to the output; number: its page of the job as it came.
  void Deliver(const DeliveredPage& page, int number);
  // The pages the processor has done: waiting at most timeoutMs for one.
  void TakeProcessed(uint32_t timeoutMs);
  // After the job: every page handed to the processor, unless a signal
  // stops the wait.
  void FinishProcessing();
  void OnProcessed(const dvdcaller::ProcessedPage& p);
  // A dropped blank page as a PNG file in --keep-blank-in's folder.
  bool KeepBlank(const dvdcaller::ProcessedPage& p, std::string* path, std::string* error);
  void OnLast(const dvdcaller::Event& e);
  void JamCleared();
  void Answer(const std::string& text);
  void Cancel(const std::string& why);
  void CheckInterrupts();
  void EndStoppedJob(bool got);
  void EndPrompt();
  void ShowPercent(bool pageDone);
  void ShowProgress();
  std::string PageLabel(int page) const;
  // The tool or the job has asked the scanner to end the job: a cancel,
  // or a job ended on purpose (a preview's page, --batch-count).
  bool Ending() const { return cancelled_ || (job_ && job_->Cancelling()); }
  int Result();

  const Options& o_;
  dvdcaller::Connection* connection_;
  dvdcaller::PageProcessor* processor_ = nullptr;
  std::vector<int> dropped_;  // the blank pages dropped, by their number as scanned
  int notProcessed_ = 0;      // pages still with the processor when a signal stopped the wait
  PageOutput* output_;
  Display* display_;
  std::unique_ptr<dvdcaller::Job> job_;
  bool preview_ = false;
  bool interactive_ = false;

  Phase phase_ = Phase::kStarting;
  Clock::time_point started_{};
  int begun_ = 0;      // the newest page under way
  int announced_ = 0;  // the last page said to be scanning
  uint32_t jamStatus_ = 0;
  bool prompting_ = false;
  int interrupts_ = 0;

  bool cancelled_ = false;    // asked for by the user (a signal or a jam answer)
  bool interrupted_ = false;  // a signal
  bool forced_ = false;       // stopped without waiting for the end of the job
  // A signal asked to stop: the job may end by itself until stopAt_, and
  // is then ended by disconnecting (disconnecting_ from then on).
  bool stopping_ = false;
  bool disconnecting_ = false;
  Clock::time_point stopAt_{};
  Clock::time_point disconnectBy_{};
  int64_t bytesAtDisconnect_ = -1;
  bool leave_ = false;  // the disconnect is not waited for
  bool panelCancel_ = false;
  bool refused_ = false;
  bool error_ = false;
  bool diskLow_ = false;
  bool retryLimit_ = false;
  bool deliverFailed_ = false;
  std::string deliverError_;

  int received_ = 0;            // pages of this job handed over by the library
  int jobSaved_ = 0;            // of them, stored in the output
  int jobBase_ = 0;             // pages stored by the jobs before this one
  int saved_ = 0;               // pages stored by every job
  int64_t expectedBytes_ = -1;  // a page file's size, when the settings tell it
  double percent_ = -1;
  int afterCancel_ = 0;  // of them, arrived after the cancel
  uint64_t bytes_ = 0;
};

}  // namespace dvdscan
