// The open device: its connection, the pump that takes the job's events
// and streams the rows, and the front end's calls. One file of some 630
// lines: the three share the device's one lock and the job state under it,
// which only reads as a whole.
#include "sane/device.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "dovaduvi/simulator.h"
#include "sane/log.h"

namespace dvdsane {

namespace {

using dvdcaller::Event;
using dvdcaller::EventType;

// How long sane_start waits, beyond the library's own time-outs.
constexpr uint32_t kReadyWaitMs = 30000;                // for READY before a job
constexpr auto kEndingWait = std::chrono::seconds(60);  // for the end of a cancelled job
// At sane_close, for a job that ends by itself to end on the wire: the
// library makes at most seven job end requests, each within its 30 s
// time-out, 500 ms apart.
constexpr auto kJobEndWait = 7 * (std::chrono::seconds(30) + std::chrono::milliseconds(500));
// For a page, a jam or the end: the library polls a page some 32 times,
// each poll within its 10 s request time-out, before it reads it anyway.
constexpr auto kPageWait = std::chrono::seconds(600);
constexpr uint32_t kIdleTurnMs = 20;  // one turn of the pump
constexpr uint32_t kBusyTurnMs = 2;   // ... while rows wait for the pipe
constexpr size_t kChunk = 262144;     // bytes read and converted at a time
constexpr int kPipeSize = 1 << 20;    // bytes the pipe holds

SANE_Status JamStatus(int jam) {
  return jam == SCN_STATUS_COVER_OPEN ? SANE_STATUS_COVER_OPEN : SANE_STATUS_JAMMED;
}

// What the front end hears of a job that ended without the pages it waits
// for.
SANE_Status EndStatus(const Event& e) {
  switch (e.type) {
    case EventType::kUnplugged:
      return SANE_STATUS_IO_ERROR;
    case EventType::kCancelled:
      return e.byPanel ? SANE_STATUS_CANCELLED : SANE_STATUS_GOOD;
    case EventType::kFailed:
      if (e.status == SCN_STATUS_SCAN_REFUSED) return SANE_STATUS_INVAL;
      if (e.status == SCN_STATUS_DISK_LOW) return SANE_STATUS_NO_MEM;
      return SANE_STATUS_IO_ERROR;
    default:
      return SANE_STATUS_GOOD;
  }
}

}  // namespace

std::unique_ptr<Device> Device::Open(bool simulated, const Config& config, SANE_Status* status,
                                     MachineInfo* machine) {
  std::unique_ptr<Device> d(new Device);
  *status = SANE_STATUS_IO_ERROR;

  const dvdcaller::Logon logon{config.user, config.code, config.passwordFile};
  std::string password, error, warning;
  if (dvdcaller::ReadPassword(logon, &password, &error, &warning) != 0) {
    Log(1, "%s", error.c_str());
    *status = SANE_STATUS_ACCESS_DENIED;
    return nullptr;
  }
  if (!warning.empty()) Log(1, "%s", warning.c_str());

  if (simulated) {
    DvdSimulatorOptions o;
    DvdSimulatorInitOptions(&o);
    o.pages = config.sim.pages;
    o.width = config.sim.width;
    o.height = config.sim.height;
    o.jamAt = config.sim.jamAt;
    o.coverOpenAt = config.sim.coverOpenAt;
    o.panelCancelAt = config.sim.panelCancelAt;
    o.clearAfterMs = config.sim.clearAfterMs;
    o.scanSeconds = config.sim.scanSeconds;
    o.refuse = config.sim.refuse ? 1 : 0;
    o.pattern = config.sim.classic ? DVD_SIM_CLASSIC : DVD_SIM_SHEETS;
    auto sides = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    o.blankSides = sides(config.sim.blankSides);
    o.noiseSides = sides(config.sim.noiseSides);
    o.rotateMilliDegrees = config.sim.rotateMilliDegrees;
    o.rotateSides = sides(config.sim.rotateSides);
    d->driver_.reset(new dvdcaller::DriverSelection(o));
  } else {
    d->driver_.reset(new dvdcaller::DriverSelection());
  }
  d->driver_->SetCapture(config.capture);
  dvdcaller::DeviceEntry chosen;
  if (d->driver_->Status() != 0 || d->driver_->Select("", &chosen) != 0) {
    dvdcaller::WipeString(&password);
    Log(1, simulated ? "cannot set up the simulated scanner" : "no USB scanner");
    return nullptr;
  }

  // A page folder of this open's own.
  if (d->connection_.Open("dvdsane", d->driver_.get(), &error) != 0) {
    dvdcaller::WipeString(&password);
    Log(1, "%s", error.c_str());
    *status = SANE_STATUS_NO_MEM;
    return nullptr;
  }
  const dvdcaller::ConnectResult r = d->connection_.Connect(logon, &password, nullptr);
  if (r != dvdcaller::ConnectResult::kConnected) {
    Log(1, "the scanner did not connect (DoVadUviConnect: %d)", d->connection_.Code());
    *status =
        r == dvdcaller::ConnectResult::kInUse ? SANE_STATUS_DEVICE_BUSY : SANE_STATUS_IO_ERROR;
    return nullptr;
  }
  *machine = d->connection_.Machine();
  d->options_.reset(new OptionSet(*machine));
  d->pump_ = std::thread(&Device::Pump, d.get());
  *status = SANE_STATUS_GOOD;
  return d;
}

Device::~Device() {
  if (pump_.joinable()) {
    Cancel();
    // Let the pump carry out the cancel, then stop it.
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !cancelAsked_.load(); });
      // A job that the cancel left to end by itself (its pages are all
      // delivered) ends with its job end exchange before the disconnect.
      if (job_ && !ourCancel_) {
        Log(2, "waiting for the scanner to end the job");
        if (!cv_.wait_for(lock, kJobEndWait, [this] { return !job_; }))
          Log(1, "the job did not end in time; disconnecting");
      }
    }
    stop_ = true;
    pump_.join();
  }
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
  reader_.reset();
  waiting_.clear();
  // A job still under way is left to the disconnect, which ends it in the
  // library (a cancelled one may wait for a jam to be cleared); then the
  // library's threads end, and the page folder goes.
  if (job_) job_->Abandon();
  job_.reset();
  connection_.Close();
  driver_.reset();
}

// ------------------------------------------------------------ the pump

void Device::Pump() {
  bool progress = false;
  while (!stop_) {
    dvdcaller::Job* job;
    bool streaming;
    {
      std::lock_guard<std::mutex> lock(m_);
      job = job_.get();
      streaming = pageOpen_;
    }
    // While rows go out, only look at the events; otherwise wait a turn
    // for them (the page file's growth tells nothing by itself).
    const uint32_t wait = progress ? 0 : streaming ? kBusyTurnMs : kIdleTurnMs;
    Event e;
    bool got = false;
    if (job != nullptr)
      got = job->Next(&e, wait);
    else if (wait > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    std::lock_guard<std::mutex> lock(m_);
    while (got) {
      Take(e);
      got = job_ && job_->Next(&e, 0);
    }
    if (cancelAsked_.load()) {
      CarryOutCancel();
      cancelAsked_ = false;
    }
    TakeProcessed();
    for (Waiting& w : waiting_)
      if (!w.reader && !w.bad) OpenReader(&w);
    if (wantPage_ && !pageOpen_) TryOpenPage();
    progress = pageOpen_ && Stream();
    cv_.notify_all();
  }
}

Device::Waiting* Device::Find(int page) {
  for (Waiting& w : waiting_)
    if (w.page == page) return &w;
  return nullptr;
}

// Opens a waiting page's file while it grows: the layer removes every page
// file when the job is over, so each is held open from its first bytes.
void Device::OpenReader(Waiting* w) {
  std::string error;
  w->reader = dvdcaller::PageReader::OpenGrowing(w->path, &error);
  if (w->reader) {
    if (w->stored) w->reader->MarkComplete();
    return;
  }
  // Its headers are not all there yet, unless the file is whole.
  if (!error.empty() || w->stored) {
    Log(1, "page file %s is no page the backend can read%s%s", w->path.c_str(),
        error.empty() ? "" : ": ", error.c_str());
    w->bad = true;
    unlink(w->path.c_str());
  }
}

void Device::Take(const Event& e) {
  Log(3, "event %d of page %d", static_cast<int>(e.type), e.page);
  if (e.Last()) {
    EndOfJob(e);
    return;
  }
  const bool ours = phase_ == Phase::kRunning;
  if (ours && process_ && (e.type == EventType::kPageBegun || e.type == EventType::kPageStored)) {
    // A page to process is read once it is whole and processed.
    if (e.type == EventType::kPageBegun || Process(e)) return;
  }
  switch (e.type) {
    case EventType::kPageBegun: {
      if (!ours) {
        job_->Done(e);  // a page of a job given up
        break;
      }
      if (e.again && pageOpen_ && page_ == e.page) {
        // The page came out of step and is sent again into a new file: its
        // rows go on from there.
        std::string error;
        Log(2, "page %d is sent again as %s", e.page, e.path.c_str());
        if (!reader_->SwitchTo(e.path, &error)) {
          Log(1, "%s", error.c_str());
          pageStatus_ = SANE_STATUS_IO_ERROR;
          ClosePage(false);
        }
      } else if (Waiting* w = e.again ? Find(e.page) : nullptr) {
        std::string error;
        if (w->reader && !w->reader->SwitchTo(e.path, &error)) w->reader.reset();
        w->path = e.path;
      } else if (e.again) {
        job_->Done(e);  // its rows were all delivered from the first file
      } else {
        Waiting w;
        w.page = e.page;
        w.path = e.path;
        waiting_.push_back(std::move(w));
        OpenReader(&waiting_.back());
      }
      break;
    }
    case EventType::kPageStored:
      if (!ours) {
        job_->Done(e);
      } else if (pageOpen_ && page_ == e.page) {
        reader_->MarkComplete();
      } else if (Waiting* w = Find(e.page)) {
        w->stored = true;
        if (w->path != e.path) {
          w->path = e.path;
          w->reader.reset();
        }
        if (w->reader)
          w->reader->MarkComplete();
        else if (!w->bad)
          OpenReader(w);
      } else if (e.page > static_cast<int>(pagesBegun_)) {
        Waiting w;
        w.page = e.page;
        w.path = e.path;
        w.stored = true;
        waiting_.push_back(std::move(w));
        OpenReader(&waiting_.back());
      } else {
        job_->Done(e);
      }
      break;
    case EventType::kJam:
      jam_ = static_cast<int>(e.status);
      jamCleared_ = false;
      break;
    case EventType::kJamCleared:
      if (ours) {
        jamCleared_ = true;
      } else {
        job_->GiveUp();
      }
      break;
    default:
      break;
  }
}

// The last event of the job: no page follows.
void Device::EndOfJob(const Event& e) {
  // A page whose file never became whole is lost (a request failed, the
  // library deleted it).
  const SANE_Status why = EndStatus(e);
  if (pageOpen_ && !reader_->Complete()) {
    pageStatus_ = why != SANE_STATUS_GOOD ? why : SANE_STATUS_IO_ERROR;
    ClosePage(false);
  }
  for (auto it = waiting_.begin(); it != waiting_.end();)
    it = it->stored && phase_ == Phase::kRunning ? it + 1 : waiting_.erase(it);
  if (e.unfinished) Log(1, "the job did not end in time; going on");
  if (phase_ == Phase::kRunning) {
    phase_ = Phase::kFinished;
    if (failure_ == SANE_STATUS_GOOD && !ourCancel_) failure_ = why;
  } else if (phase_ == Phase::kEnding) {
    phase_ = Phase::kIdle;
  }
  jam_ = 0;
  jamCleared_ = false;
  job_.reset();
  // The next job begins once the scan thread says READY again.
  connection_.ClearReady();
}

void Device::StartProcessing() {
  process_ = false;
#if DOVADUVI_SANE_PROCESSING
  dvdcaller::ProcessingOptions o;
  o.blankPercent = options_->SkipBlankPercent();
  o.deskew = options_->Deskew();
  // The page files wait in the processor's folder, out of the job's, whose
  // files go when the job is over; what waits in memory is their names.
  o.queueDepth = 100000;
  if (preview_ || !o.Any()) return;
  if (!processor_ || processorOptions_.blankPercent != o.blankPercent ||
      processorOptions_.deskew != o.deskew) {
    processor_.reset(new dvdcaller::PageProcessor(o));
    stale_ = 0;
    std::string error;
    if (!processor_->Start(&error)) {
      Log(1, "the pages are not processed: %s", error.c_str());
      processor_.reset();
      return;
    }
    processorOptions_ = o;
  }
  process_ = true;
#endif
}

// Hands a stored page to the processor. False: it could not be, and is read
// as it came.
bool Device::Process(const dvdcaller::Event& e) {
#if DOVADUVI_SANE_PROCESSING
  unsigned char head[4] = {0, 0, 0, 0};
  const int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? pread(fd, head, sizeof head, 0) : -1;
  if (fd >= 0) close(fd);
  const char* ext = nullptr;
  for (const char* kind : {"bmp", "tif", "jpg"})
    if (n == 4 && !dvdcaller::PageContentMismatch(head, 4, kind)) ext = kind;
  if (ext == nullptr) return false;
  std::string error;
  if (!processor_->Submit({e.page, e.path, ext, jobDpi_}, 0, &error)) {
    Log(1, "page %d is not processed: %s", e.page,
        error.empty() ? "the queue is full" : error.c_str());
    return false;
  }
  ++processing_;
  return true;
#else
  (void)e;
  return false;
#endif
}

void Device::TakeProcessed() {
#if DOVADUVI_SANE_PROCESSING
  if (!processor_) return;
  dvdcaller::ProcessedPage p;
  while (processor_->Next(&p, 0)) {
    if (stale_ > 0) {
      --stale_;
      unlink(p.path.c_str());
      continue;
    }
    --processing_;
    if (!p.error.empty()) Log(1, "page %d: %s", p.page, p.error.c_str());
    if (p.blank) {
      Log(1, "page %d is blank (ink %.3f%% of the page): it is left out", p.page, p.ink);
      unlink(p.path.c_str());
      continue;
    }
    if (p.deskewed) Log(2, "page %d straightened: turned %.2f degrees clockwise", p.page, p.angle);
    Waiting w;
    w.page = p.page;
    w.path = p.path;
    w.stored = true;
    std::string error;
    w.reader = dvdcaller::PageReader::Open(p.path, p.ext.c_str(), &error);
    if (!w.reader) {
      Log(1, "page file %s is no page the backend can read: %s", p.path.c_str(), error.c_str());
      w.bad = true;
    }
    waiting_.push_back(std::move(w));
  }
#endif
}

void Device::DropWaiting() {
  for (Waiting& w : waiting_) unlink(w.path.c_str());
  waiting_.clear();
}

void Device::CarryOutCancel() {
  if (pageOpen_) ClosePage(false);
  cancelled_ = started_;
  pageKnown_ = false;
  startCancelled_ = wantPage_;  // a sane_start waiting for its page
  wantPage_ = false;
  DropWaiting();
  stale_ += processing_;
  processing_ = 0;
  if (phase_ == Phase::kRunning) {
    // The job's one page is delivered: the job ends by itself, and a cancel
    // would only reach the scanner while it ends the job, or after.
    if (!((flatbed_ || preview_) && pagesRead_ > 0)) {
      ourCancel_ = true;
      job_->Cancel();
    }
    phase_ = Phase::kEnding;
  } else if (phase_ == Phase::kFinished) {
    phase_ = Phase::kIdle;
  }
  failure_ = SANE_STATUS_GOOD;
}

// Begins the page sane_start waits for: the oldest waiting page, once its
// headers are there.
void Device::TryOpenPage() {
  if (waiting_.empty()) return;
  Waiting& w = waiting_.front();
  if (w.bad) {
    waiting_.pop_front();
    wantPage_ = false;
    failure_ = SANE_STATUS_IO_ERROR;
    return;
  }
  if (!w.reader) return;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    wantPage_ = false;
    failure_ = SANE_STATUS_NO_MEM;
    return;
  }
  fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeSize);  // fewer turns; the default size where refused
  fcntl(pipeFds[1], F_SETFL, fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
  if (nonBlocking_) fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
  reader_ = std::move(w.reader);
  page_ = w.page;
  waiting_.pop_front();
  const dvdcaller::PageLayout& l = reader_->Layout();
  lineart_ = l.bits == 1;
  shortTold_ = false;
  pageOpen_ = true;
  pending_.clear();
  pendingAt_ = 0;
  writeFd_ = pipeFds[1];
  readFd_ = pipeFds[0];
  readLayout_ = l;
  readLeft_ = static_cast<uint64_t>(l.RowBytes()) * l.height;
  pageStatus_ = SANE_STATUS_EOF;
  wantPage_ = false;
  pageForStart_ = true;
  ++pagesBegun_;
  Log(2, "page %d: %ux%u %s", page_, l.width, l.height,
      l.channels == 3 ? "colour"
      : lineart_      ? "black and white"
                      : "grey");
}

void Device::ClosePage(bool delivered) {
  if (writeFd_ >= 0) close(writeFd_);
  writeFd_ = -1;
  pageOpen_ = false;
  // The page's file goes once its rows are delivered (or dropped).
  if (reader_) unlink(reader_->Path().c_str());
  reader_.reset();
  if (!delivered && pageStatus_ == SANE_STATUS_EOF) pageStatus_ = SANE_STATUS_CANCELLED;
}

// Moves the page's final rows into the pipe, as far as the pipe takes them.
// Returns true when it got on (bytes into the pipe, or the page's end).
bool Device::Stream() {
  bool progress = false;
  while (pageOpen_) {
    // Rows converted earlier and not yet in the pipe.
    while (pendingAt_ < pending_.size()) {
      const ssize_t w = write(writeFd_, pending_.data() + pendingAt_, pending_.size() - pendingAt_);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) return progress;
        // The front end closed its end.
        ClosePage(false);
        return true;
      }
      pendingAt_ += static_cast<size_t>(w);
      progress = true;
    }
    pending_.clear();
    pendingAt_ = 0;
    const dvdcaller::PageLayout& l = reader_->Layout();
    if (reader_->RowsRead() >= l.height) {
      ClosePage(true);
      return true;
    }
    const uint32_t ready = reader_->RowsReady();
    if (reader_->RowsRead() >= ready) return progress;
    // The next rows, read in one go as SANE's rows: black and white with a
    // set bit black.
    const size_t rowBytes = l.RowBytes();
    const uint32_t rows = std::min<uint32_t>(
        ready - reader_->RowsRead(),
        static_cast<uint32_t>(std::max<size_t>(1, kChunk / std::max<size_t>(1, rowBytes))));
    pending_.resize(rows * rowBytes);
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* row = pending_.data() + r * rowBytes;
      std::string error;
      if (!reader_->ReadRow(row, &error)) {
        Log(1, "%s", error.c_str());
        pageStatus_ = SANE_STATUS_IO_ERROR;
        ClosePage(false);
        return true;
      }
      if (lineart_)
        for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    }
    if (reader_->ShortPage() && !shortTold_) {
      // A page that ended short: the rows that never came are white.
      shortTold_ = true;
      Log(1, "page %d ends before its %u rows", page_, l.height);
    }
    progress = true;
  }
  return progress;
}

// ------------------------------------------------------------ the front end's side

SANE_Status Device::Start() {
  std::unique_lock<std::mutex> lock(m_);
  if (cancelAsked_.load()) cv_.wait_for(lock, kEndingWait, [this] { return !cancelAsked_.load(); });
  if (started_) {
    // sane_start without reading the page to its end: drop the rest.
    if (pageOpen_) ClosePage(false);
    if (readFd_ >= 0) close(readFd_);
    readFd_ = -1;
    started_ = false;
  }
  pageKnown_ = false;
  cancelled_ = false;
  startCancelled_ = false;
  nonBlocking_ = false;  // each page starts in blocking mode
  // A cancelled job ends only once its jam is cleared: until then, say so.
  if (phase_ == Phase::kEnding && JamStands()) return JamStatus(jam_);
  if (!cv_.wait_for(lock, kEndingWait, [this] { return phase_ != Phase::kEnding; }))
    return SANE_STATUS_DEVICE_BUSY;
  if (phase_ == Phase::kFinished && waiting_.empty() && !Processing()) {
    const SANE_Status f = failure_;
    failure_ = SANE_STATUS_GOOD;
    return f != SANE_STATUS_GOOD ? f : SANE_STATUS_NO_DOCS;
  }
  if (phase_ == Phase::kIdle) {
    if (connection_.Unplugged()) return SANE_STATUS_IO_ERROR;
    if (!connection_.SawReady()) {
      lock.unlock();
      const dvdcaller::ReadyResult r = connection_.WaitReady(kReadyWaitMs, nullptr);
      lock.lock();
      if (r != dvdcaller::ReadyResult::kReady && r != dvdcaller::ReadyResult::kDiskLow)
        return SANE_STATUS_IO_ERROR;
      if (cancelAsked_.load()) return SANE_STATUS_CANCELLED;
    }
    ScanSettings s = options_->Settings();
    preview_ = options_->Preview();
    flatbed_ = s.nImgPos == dvdcaller::kSourceFlatbed;
    phase_ = Phase::kRunning;
    pagesRead_ = 0;
    pagesBegun_ = 0;
    jam_ = 0;
    jamCleared_ = false;
    ourCancel_ = false;
    failure_ = SANE_STATUS_GOOD;
    DropWaiting();
    jobDpi_ = s.nRez;
    StartProcessing();
    Log(2, "starting a %s at %d dpi", preview_ ? "preview" : "scan", s.nRez);
    dvdcaller::JobOptions o;
    o.preview = preview_;
    job_.reset(new dvdcaller::Job(&connection_, s, o));
  } else if (phase_ == Phase::kRunning && jam_ != 0) {
    // A page scanned before the jam comes first.
    wantPage_ = true;
    pageForStart_ = false;
    if (!pageOpen_) TryOpenPage();
    if (pageForStart_) {
      pageForStart_ = false;
      started_ = true;
      pageKnown_ = true;
      return SANE_STATUS_GOOD;
    }
    wantPage_ = false;
    if (!jamCleared_) return JamStatus(jam_);
    // The user has cleared it: the job goes on.
    jam_ = 0;
    jamCleared_ = false;
    job_->Resume();
  }
  if (preview_ && pagesBegun_ > 0) {
    // A preview is one page.
    return SANE_STATUS_NO_DOCS;
  }
  wantPage_ = true;
  pageForStart_ = false;
  const bool got = cv_.wait_for(lock, kPageWait, [this] {
    return pageForStart_ || !wantPage_ ||
           (phase_ != Phase::kRunning && waiting_.empty() && !Processing()) || jam_ != 0 ||
           failure_ != SANE_STATUS_GOOD || cancelAsked_.load();
  });
  if (pageForStart_ && readFd_ >= 0) {
    pageForStart_ = false;
    wantPage_ = false;
    started_ = true;
    pageKnown_ = true;
    return SANE_STATUS_GOOD;
  }
  wantPage_ = false;
  if (!got) return SANE_STATUS_IO_ERROR;
  if (cancelAsked_.load() || startCancelled_) {
    startCancelled_ = false;
    return SANE_STATUS_CANCELLED;
  }
  if (jam_ != 0) return JamStatus(jam_);
  if (failure_ != SANE_STATUS_GOOD) {
    const SANE_Status f = failure_;
    failure_ = SANE_STATUS_GOOD;
    return f;
  }
  return SANE_STATUS_NO_DOCS;  // the job ended without another page
}

SANE_Status Device::GetParameters(SANE_Parameters* p) {
  std::lock_guard<std::mutex> lock(m_);
  if (pageKnown_) {
    p->format = readLayout_.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p->last_frame = SANE_TRUE;
    p->depth = readLayout_.bits;
    p->pixels_per_line = static_cast<SANE_Int>(readLayout_.width);
    p->lines = static_cast<SANE_Int>(readLayout_.height);
    p->bytes_per_line = static_cast<SANE_Int>(readLayout_.RowBytes());
  } else {
    *p = options_->Promised();
  }
  return SANE_STATUS_GOOD;
}

SANE_Status Device::Read(SANE_Byte* data, SANE_Int max, SANE_Int* length) {
  *length = 0;
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelAsked_.load() || cancelled_) return SANE_STATUS_CANCELLED;
    if (!started_) return SANE_STATUS_INVAL;
    fd = readFd_;
  }
  if (fd < 0) {
    // The page was read to its last byte.
    std::lock_guard<std::mutex> lock(m_);
    started_ = false;
    return SANE_STATUS_EOF;
  }
  ssize_t n;
  do {
    n = read(fd, data, static_cast<size_t>(max));
    if (n < 0 && errno == EINTR && cancelAsked_.load()) return SANE_STATUS_CANCELLED;
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *length = static_cast<SANE_Int>(n);
    std::lock_guard<std::mutex> lock(m_);
    readLeft_ -= std::min<uint64_t>(readLeft_, static_cast<uint64_t>(n));
    if (readLeft_ == 0) {
      // The page's last byte: the next read gives the end, so the select
      // descriptor goes now, and a front end waiting on it sees the end.
      close(readFd_);
      readFd_ = -1;
      ++pagesRead_;
    }
    return SANE_STATUS_GOOD;
  }
  if (n < 0 && errno == EAGAIN) return SANE_STATUS_GOOD;
  std::lock_guard<std::mutex> lock(m_);
  if (cancelAsked_.load() || cancelled_) return SANE_STATUS_CANCELLED;
  // The end of the pipe: the page is delivered, or it failed.
  SANE_Status s = n < 0 ? SANE_STATUS_IO_ERROR : pageStatus_;
  if (pageOpen_ && pageStatus_ == SANE_STATUS_EOF) s = SANE_STATUS_IO_ERROR;
  close(readFd_);
  readFd_ = -1;
  started_ = false;
  return s;
}

void Device::Cancel() { cancelAsked_ = true; }

SANE_Status Device::SetIoMode(SANE_Bool nonBlocking) {
  std::lock_guard<std::mutex> lock(m_);
  if (!started_) return SANE_STATUS_INVAL;
  nonBlocking_ = nonBlocking != SANE_FALSE;
  if (readFd_ >= 0) {
    const int flags = fcntl(readFd_, F_GETFL);
    fcntl(readFd_, F_SETFL, nonBlocking_ ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  }
  return SANE_STATUS_GOOD;
}

SANE_Status Device::GetSelectFd(SANE_Int* fd) {
  std::lock_guard<std::mutex> lock(m_);
  if (!started_ || readFd_ < 0) return SANE_STATUS_INVAL;
  *fd = readFd_;
  return SANE_STATUS_GOOD;
}

}  // namespace dvdsane
