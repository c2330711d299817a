#include "tools/scan/job_runner.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "caller/formats.h"
#include "tools/scan/output/writers.h"

namespace dvdscan {

std::string Fixed(double v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

namespace {

using dvdcaller::Event;
using dvdcaller::EventType;

constexpr uint32_t kTurnMs = 100;  // one turn of the loop
// After a Ctrl-C (or SIGTERM, SIGHUP): how long the job may take to end by
// itself once the scanner has been asked to cancel. The library's monitor
// thread sends the cancel request within its 500 ms cycle; a page that the
// scanner is sending then, or a jam that waits to be cleared, would hold
// the job much longer, so a job that goes on is ended by disconnecting.
constexpr auto kStopGrace = std::chrono::milliseconds(750);
// How long that disconnect may take to end the library's threads before
// the tool leaves without it.
constexpr auto kStopDisconnectWait = std::chrono::milliseconds(1500);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Absolute(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) != nullptr) return buffer;
  return path;
}

}  // namespace

JobRunner::JobRunner(const Options& o, const MachineInfo& machine,
                     dvdcaller::Connection* connection, PageOutput* output, Display* display)
    : o_(o), connection_(connection), output_(output), display_(display) {
  preview_ = o.action == Action::kPreview;
  interactive_ = StdinIsTerminal() && o.passwordFile != "-";
  expectedBytes_ = ExpectedPageBytes(o, machine);
}

int JobRunner::Run() {
  started_ = Clock::now();
  for (int document = 1;; ++document) {
    if (o_.batch.prompt && !WaitForEnter(document)) break;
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
    WaitForInterrupt(kTurnMs);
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

void JobRunner::RunJob() {
  phase_ = Phase::kStarting;
  begun_ = announced_ = received_ = jobSaved_ = 0;
  jobBase_ = saved_;
  percent_ = -1;
  dvdcaller::JobOptions options;
  options.preview = preview_;
  options.maxPages = JobLimit();
  job_.reset(new dvdcaller::Job(connection_, o_.settings, options));
  display_->Progress(preview_ ? "preview: starting" : "starting the scan", "");
  while (phase_ != Phase::kDone) {
    Event e;
    const bool got = job_->Next(&e, kTurnMs);
    if (got) OnEvent(e);
    TakeProcessed(0);
    CheckInterrupts();
    EndStoppedJob(got);
    if (prompting_) {
      std::string answer;
      const int r = PollAnswer(&answer);
      if (r != 0) Answer(r < 0 ? std::string("cancel") : answer);
    }
    if (phase_ != Phase::kDone) ShowProgress();
  }
  // Stopped at once: the disconnect ends the job in the library.
  if (forced_) job_->Abandon();
  FinishProcessing();
  job_.reset();
}

void JobRunner::OnEvent(const Event& e) {
  switch (e.type) {
    case EventType::kPageBegun:
      if (phase_ == Phase::kStarting) phase_ = Phase::kScanning;
      begun_ = e.page;
      break;
    case EventType::kPageStored:
      if (phase_ == Phase::kStarting) phase_ = Phase::kScanning;
      OnStored(e);
      break;
    case EventType::kJam:
      EndPrompt();
      display_->Line(e.status == SCN_STATUS_COVER_OPEN
                         ? "The scanner's top cover is open: close it to go on."
                         : "Paper jam: clear the paper path of the scanner to go on.");
      phase_ = Phase::kJam;
      jamStatus_ = e.status;
      break;
    case EventType::kJamCleared:
      phase_ = Phase::kJamCleared;
      JamCleared();
      break;
    default:
      OnLast(e);
      break;
  }
}

// How the job ended.
void JobRunner::OnLast(const Event& e) {
  phase_ = Phase::kDone;
  EndPrompt();
  if (e.unfinished && !forced_) {
    display_->Line("the scanner did not end the job; disconnecting");
    forced_ = true;
  }
  switch (e.type) {
    case EventType::kCancelled:
      if (e.byPanel && !cancelled_) {
        panelCancel_ = true;
        display_->Line("The job was cancelled on the scanner.");
      }
      break;
    case EventType::kUnplugged:
      display_->Line("the scanner is gone (unplugged): the job is abandoned");
      error_ = true;
      if (deliverError_.empty()) deliverError_ = "the scanner was unplugged";
      break;
    case EventType::kFailed:
      if (e.status == SCN_STATUS_SCAN_REFUSED) {
        refused_ = true;
      } else if (e.status == SCN_STATUS_DISK_LOW) {
        diskLow_ = true;
        display_->Line(
            "less than 500 MiB free on the temporary folder's volume: the job is cancelled");
      } else if (e.status == SCN_STATUS_RETRY_LIMIT) {
        retryLimit_ = true;
        display_->Line("the page data kept arriving damaged: the job is cancelled");
      } else {
        error_ = true;
        display_->Line("a request to the scanner failed: the job is abandoned");
      }
      break;
    default:
      break;
  }
}

void JobRunner::OnStored(const Event& e) {
  ++received_;
  if (deliverFailed_) {
    // The job is being cancelled because a page could not be stored.
    job_->Done(e);
    return;
  }
  // A whole page is kept, also one that comes after a cancel.
  if (received_ > announced_) {
    announced_ = received_;
    display_->Progress(PageLabel(received_) + ": scanning", "");
  }
  DeliveredPage page;
  page.path = e.path;
  page.ext = PageExtension(o_);
  page.colourMode = o_.settings.nClrMode;
  page.dpi = EffectiveResolution(o_);
#if DOVADUVI_SCAN_PROCESSING
  if (processor_) {
    // The page file becomes the processor's; the scan goes on meanwhile.
    // While its queue is full the pages it has done go to the output.
    dvdcaller::PageToProcess in{received_, e.path, page.ext, static_cast<double>(page.dpi)};
    std::string error;
    for (;;) {
      if (processor_->Submit(in, kTurnMs, &error)) {
        ShowPercent(true);
        if (cancelled_) ++afterCancel_;
        job_->Done(e);
        return;
      }
      if (!error.empty()) break;
      TakeProcessed(0);
      CheckInterrupts();
      if (forced_) {
        // Stopped at once: the page is not kept.
        ++notProcessed_;
        job_->Done(e);
        return;
      }
    }
    display_->Line(PageLabel(received_) + ": " + error + "; the page is kept as it came");
  }
#endif
  Deliver(page, received_);
  job_->Done(e);
}

void JobRunner::Deliver(const DeliveredPage& page, int number) {
  if (deliverFailed_) {
    unlink(page.path.c_str());
    return;
  }
  std::string path, error;
  uint64_t size = 0;
  if (output_->AddPage(page, &path, &size, &error)) {
    ++saved_;
    ++jobSaved_;
    if (cancelled_ && !processor_) ++afterCancel_;
    bytes_ += size;
    ShowPercent(true);
    display_->Always(PageLabel(jobSaved_) + ": " + path + " (" + HumanBytes(size) + ")");
  } else {
    deliverFailed_ = true;
    deliverError_ = PageLabel(number) + ": " + error;
    Display::Error(deliverError_);
    Cancel("");
  }
}

void JobRunner::TakeProcessed(uint32_t timeoutMs) {
#if DOVADUVI_SCAN_PROCESSING
  if (!processor_) return;
  dvdcaller::ProcessedPage p;
  while (processor_->Next(&p, timeoutMs)) {
    OnProcessed(p);
    timeoutMs = 0;
  }
#else
  (void)timeoutMs;
#endif
}

void JobRunner::FinishProcessing() {
#if DOVADUVI_SCAN_PROCESSING
  if (!processor_) return;
  while (processor_->Pending() > 0) {
    if (InterruptCount() != interrupts_ || forced_) {
      // A signal: the pages not done yet are not kept.
      interrupts_ = InterruptCount();
      notProcessed_ += processor_->Pending();
      display_->Line(InterruptName() + ": " + std::to_string(processor_->Pending()) +
                     " scanned pages still being processed are not kept");
      return;
    }
    display_->Progress("processing the pages", std::to_string(processor_->Pending()) + " to go");
    TakeProcessed(kTurnMs);
  }
#endif
}

void JobRunner::OnProcessed(const dvdcaller::ProcessedPage& p) {
#if DOVADUVI_SCAN_PROCESSING
  const std::string label = PageLabel(p.page);
  if (!p.error.empty()) display_->Line(label + ": " + p.error + " (the page is kept as it is)");
  if (p.blank) {
    dropped_.push_back(jobBase_ + p.page);
    std::string text =
        "scanned " + label + ": blank (ink " + Fixed(p.ink, 3) + "% of the page), dropped";
    if (!o_.keepBlankIn.empty()) {
      std::string kept, error;
      if (KeepBlank(p, &kept, &error))
        text += "; kept in " + kept;
      else
        text += "; it could not be kept: " + error;
    }
    display_->Always(text);
    unlink(p.path.c_str());
    return;
  }
  if (p.deskewed)
    display_->Line(label + ": straightened, turned " + Fixed(std::fabs(p.angle), 2) +
                   (p.angle > 0 ? " degrees clockwise" : " degrees counterclockwise"));
  std::vector<PdfWord> words;
  const double height = p.layout.height;
  for (const dvdcaller::OcrWord& w : p.words) {
    PdfWord word;
    word.left = w.left;
    word.right = w.right;
    word.baseline = w.baseline;
    word.size = w.lineHeight > 0 ? w.lineHeight : w.bottom - w.top;
    word.text = w.text;
    if (word.baseline > height) word.baseline = height;
    words.push_back(std::move(word));
  }
  DeliveredPage page;
  page.path = p.path;
  page.ext = p.ext.c_str();
  page.colourMode = o_.settings.nClrMode;
  page.dpi = EffectiveResolution(o_);
  page.text = words.empty() ? nullptr : &words;
  Deliver(page, p.page);
#else
  (void)p;
#endif
}

bool JobRunner::KeepBlank(const dvdcaller::ProcessedPage& p, std::string* path,
                          std::string* error) {
  const std::string& dir = o_.keepBlankIn;
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<PageReader> reader = PageReader::Open(p.path, p.ext.c_str(), error);
  if (!reader) return false;
  const int number = jobBase_ + p.page;
  char name[32];
  int fd = -1;
  for (int copy = 1; fd < 0; ++copy) {
    if (copy == 1)
      std::snprintf(name, sizeof name, "blank-%03d.png", number);
    else
      std::snprintf(name, sizeof name, "blank-%03d-%d.png", number, copy);
    *path = dir + "/" + name;
    fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      *error = *path + ": " + std::strerror(errno);
      return false;
    }
  }
  const double dpi = reader->Layout().xDpi > 0 ? reader->Layout().xDpi : EffectiveResolution(o_);
  uint64_t bytes = 0;
  const bool ok = WritePng(fd, *path, reader.get(), dpi, dpi, &bytes, error);
  if (close(fd) != 0 && ok) {
    *error = *path + ": " + std::strerror(errno);
    return false;
  }
  if (!ok) unlink(path->c_str());
  return ok;
}

void JobRunner::JamCleared() {
  if (Ending()) return;
  const std::string cleared =
      jamStatus_ == SCN_STATUS_COVER_OPEN ? "The cover is closed" : "The jam is cleared";
  switch (o_.onJam) {
    case OnJam::kResume:
      display_->Line(cleared + ": resuming.");
      job_->Resume();
      phase_ = Phase::kScanning;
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
    job_->Resume();
    phase_ = Phase::kScanning;
  } else if (a == "n" || a == "no" || a == "c" || a == "cancel") {
    prompting_ = false;
    Cancel("cancelling the scan");
  } else {
    display_->Ask("Please answer y (resume) or n (cancel): ");
  }
}

// The one place a cancel is asked for and said: why is the event line. The
// job sends its one cancel, and gives up a cleared jam.
void JobRunner::Cancel(const std::string& why) {
  if (cancelled_) return;
  cancelled_ = true;
  if (!why.empty()) display_->Line(why);
  if (phase_ != Phase::kJamCleared || !job_->GiveUp()) job_->Cancel();
}

void JobRunner::CheckInterrupts() {
  const int n = InterruptCount();
  if (n == interrupts_) return;
  interrupts_ = n;
  EndPrompt();
  // The first signal cancels; another one, or one after a cancel, stops.
  const bool stop = interrupted_ || cancelled_;
  interrupted_ = true;
  if (!stop) {
    Cancel(InterruptName() + ": cancelling the scan" +
           (InterruptIsCtrlC() ? " (Ctrl-C again stops at once)" : ""));
    stopping_ = true;
    stopAt_ = Clock::now() + kStopGrace;
    return;
  }
  display_->Line(InterruptName() + (InterruptIsCtrlC() ? " again" : "") + ": stopping at once");
  forced_ = true;
  connection_->BeginDisconnect();
  leave_ = true;
  phase_ = Phase::kDone;
}

// After a signal: a job that has not ended within the grace is ended by
// disconnecting, on a thread of its own, while the job's events go on:
// pages that the library still hands over meanwhile are kept. The job is
// over for the tool once the library has let go (and its last messages are
// taken), or when the disconnect keeps it waiting: beyond
// kStopDisconnectWait, or while a page's data still comes (its file grows).
// The page under way is not kept.
void JobRunner::EndStoppedJob(bool got) {
  if (!stopping_ || phase_ == Phase::kDone) return;
  const auto now = Clock::now();
  if (!disconnecting_) {
    if (now < stopAt_) return;
    forced_ = true;
    disconnecting_ = true;
    connection_->BeginDisconnect();
    disconnectBy_ = now + kStopDisconnectWait;
    bytesAtDisconnect_ = job_->CurrentPageBytes();
  }
  if (connection_->Disconnected()) {
    if (!got) phase_ = Phase::kDone;
  } else if (job_->CurrentPageBytes() > bytesAtDisconnect_ || now > disconnectBy_) {
    leave_ = true;
    phase_ = Phase::kDone;
  }
  if (phase_ == Phase::kDone) EndPrompt();
}

// Leave the line of an open question.
void JobRunner::EndPrompt() {
  if (!prompting_) return;
  prompting_ = false;
  display_->Always("");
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
  const int64_t bytes = job_->CurrentPageBytes();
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
      // The page awaited: the one under way, or the one after the last
      // handed over. It is told once its data comes, after the page before
      // it has been stored.
      const int next = std::max(begun_, received_ + 1);
      if (next > announced_ && begun_ >= next && received_ >= next - 1) announced_ = next;
      if (next == announced_) {
        ShowPercent(false);
        const int64_t bytes = job_->CurrentPageBytes();
        std::string detail;
        if (display_->Terminal() && bytes >= 0)
          detail = HumanBytes(static_cast<uint64_t>(bytes)) + "  ";
        display_->Progress(PageLabel(next) + ": scanning", detail + elapsed);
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
    case Phase::kDone:
      break;
  }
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
  if (!dropped_.empty()) {
    std::string list;
    for (int n : dropped_) list += (list.empty() ? "" : ", ") + std::to_string(n);
    display_->Always(std::to_string(dropped_.size()) +
                     (dropped_.size() == 1 ? " blank page dropped" : " blank pages dropped") +
                     " (scanned page" + (dropped_.size() == 1 ? " " : "s ") + list + ")" +
                     (o_.keepBlankIn.empty() ? "" : ", kept in " + o_.keepBlankIn));
  }
  std::string kept = std::to_string(saved_) + (saved_ == 1 ? " page" : " pages") + " kept";
  if (notProcessed_ > 0)
    kept += "; " + std::to_string(notProcessed_) + " scanned pages still being processed are not";
  if (saved_ > 0) kept += " in " + where;
  if (afterCancel_ > 0)
    kept += " (" + std::to_string(afterCancel_) + " of them arrived after the cancel)";
  // A job ended without waiting for it: a page begun and not handed over.
  if ((stopping_ || forced_) && begun_ > received_) kept += "; the page under way is not kept";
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
  if (saved_ == 0 && !dropped_.empty()) {
    Display::Error("every page scanned was blank: nothing is kept in " + where);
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

}  // namespace dvdscan
