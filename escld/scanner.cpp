/*
 * Runs scan jobs on one thread and answers the clients' requests from others, with the job records
 * under m_ as the meeting point. Post checks and plans a request and leaves a job in current_; Run
 * takes it once, and RunJob feeds the caller layer's events to OnEvent, which updates the record.
 * Requests read that record, and where nothing is decided yet they return an answer with wait set,
 * to be asked for again after Wake. Cancelling goes the other way: a request or Housekeeping only
 * sets cancelAsked, and RunJob passes it to the layer. The wake and tick callbacks are called
 * without m_ held, since asking for an answer again takes that mutex.
 */
#include "escld/scanner.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "escld/documents.h"
#include "escld/scan_settings.h"

namespace dvdescl {

namespace {

constexpr int kTurnMs = 100;
constexpr int kReconnectMs = 2000;
constexpr uint32_t kReadyWaitMs = 15000;
constexpr int kHistory = 10;
// A page begun before a jam is stored after it: the jam is told once it
// is, or after this long.
constexpr auto kJamSettle = std::chrono::seconds(5);
// After the server is stopped: how long a cancelled job may take to end
// before the connection is closed under it.
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

Answer Text(int status, const std::string& text) {
  Answer a;
  a.status = status;
  a.body = text + "\n";
  return a;
}

Answer Xml(const std::string& body) {
  Answer a;
  a.body = body;
  return a;
}

}  // namespace

std::string NewUuid() {
  std::random_device rd;
  // Two draws of 32 bits make the 64-bit seed; the two outputs of the generator then fill the 16
  // bytes, lowest byte first.
  std::mt19937_64 g((static_cast<uint64_t>(rd()) << 32) ^ rd());
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = g();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // The top four bits of byte 6 become the version and the top two of byte 8 the variant: 0xA7
  // turns into 0x47, and 0xC5 into 0x85. The other bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// One job as the clients see it, guarded by m_ once Post has published it; only plan is read
// without the lock, as it no longer changes then. current_, history_ and RunJob share ownership,
// so a job pushed out of the history stays alive while it runs.
struct Scanner::Job {
  std::string uuid, owner;
  JobPlan plan;
  std::deque<std::unique_ptr<HeldPage>> pages;  // stored, not yet sent
  int begun = 0;                                // the last page begun
  int stored = 0;
  bool launched = false;  // the scanner thread has taken it
  int postStatus = 0;     // 0: not decided yet; 201, 409, 500, 503
  std::string postWhy;
  bool libraryOver = false;  // the caller layer's job has ended
  uint32_t jam = 0;          // 2 (paper jam) or 26 (cover open): the job stopped so
  Clock::time_point jamAt{};
  bool jamCleared = false;
  bool jamTold = false;      // the jam is what NextDocument answers now
  bool cancelAsked = false;  // by DELETE, or the client is gone
  // Keeps RunJob from passing the same cancel to the layer on every turn, as cancelAsked stays
  // set.
  bool cancelSent = false;
  bool deleted = false;
  bool failed = false;  // Aborted: NextDocument gives 500 after the pages
  std::string state = "Processing", reason;
  // touched is the client's last sign of life and starts the idle time; changed is the job's last
  // change, from which Status counts the age.
  Clock::time_point touched = Clock::now(), changed = Clock::now();
  // A request of the client waits for the job until then at the latest:
  // the client is there.
  Clock::time_point heldUntil{};
};

Scanner::Scanner(const ScannerConfig& config) : config_(config) {}

Scanner::~Scanner() {
  Stop();
  // Only after Stop has joined the thread, because Connect copies this password on every attempt.
  dvdcaller::WipeString(&config_.password);
}

void Scanner::SetWakers(std::function<void()> wake, std::function<void()> tick) {
  wake_ = std::move(wake);
  tick_ = std::move(tick);
}

bool Scanner::Start(std::string* error) {
  // A driver given by the caller wins over the simulate flag; the platform's driver is used when
  // neither is set.
  if (config_.driver != nullptr)
    selection_.reset(new dvdcaller::DriverSelection(config_.driver, true));
  else if (config_.simulate)
    selection_.reset(new dvdcaller::DriverSelection(config_.sim));
  else
    selection_.reset(new dvdcaller::DriverSelection());
  if (selection_->Status() != 0) {
    *error = "the simulator could not be installed as the driver";
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Scanner::Stop() {
  stop_.store(true);
  {
    // A waiter tests stop_ while holding m_. Taking the mutex before the notify means the waiter
    // has either seen the flag or is already asleep and gets woken; without it the wake could fall
    // between the two and be lost.
    std::lock_guard<std::mutex> lock(m_);
    cv_.notify_all();
  }
  // A second call, such as the destructor's after an explicit Stop, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void Scanner::Wake() {
  if (wake_) wake_();
}

// Sleeps up to ms, but ends early on a stop or when a job waits to be launched. The job counts
// only while connected: otherwise a waiting job would turn the reconnect delay into a busy loop.
bool Scanner::Pause(int ms) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] {
    return stop_.load() || (current_ && !current_->launched && connected_.load());
  });
  return !stop_.load();
}

void Scanner::Run() {
  while (!stop_.load()) {
    if (!connected_.load()) {
      // A failed attempt is followed by the delay, and the loop ends only if a stop came during
      // it. A successful one goes straight round to look for a job.
      if (!Connect() && !Pause(kReconnectMs)) break;
      continue;
    }
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (current_ && !current_->launched) {
        // Set under the same lock as the test, so the job is run once even though it remains
        // current_ until Housekeeping lets it go.
        current_->launched = true;
        job = current_;
      }
    }
    if (job) {
      RunJob(job);
      continue;
    }
    if (connection_->Unplugged() || !connection_->DevicePresent()) {
      Disconnect();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      Housekeeping();
    }
    if (tick_) tick_();
    Pause(kTurnMs);
  }
  if (connected_.load()) Disconnect();
}

bool Scanner::Connect() {
  dvdcaller::DeviceEntry entry;
  if (selection_->Select(config_.device, &entry) != 0) return false;
  std::unique_ptr<dvdcaller::Connection> c(new dvdcaller::Connection);
  std::string error;
  if (c->Open("escld", selection_.get(), &error) != 0) {
    std::fprintf(stderr, "dovaduvi-escld: %s\n", error.c_str());
    return false;
  }
  // Serves as the layer's pause and its cancel test in one: it sleeps for ms unless stopped, and
  // returns 1 once the server is stopping, so a long wait for the scanner does not hold up Stop.
  auto interrupts = [this](uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    return stop_.load() ? 1 : 0;
  };
  // The layer gets a copy, which is wiped right after the call; the one in config_ must stay
  // intact for the next reconnect.
  std::string password = config_.password;
  const dvdcaller::ConnectResult r = c->Connect(config_.logon, &password, interrupts);
  dvdcaller::WipeString(&password);
  if (r == dvdcaller::ConnectResult::kCancelledBusy) {
    c->Leave();
    return false;
  }
  if (r != dvdcaller::ConnectResult::kConnected ||
      c->WaitReady(kReadyWaitMs, interrupts) != dvdcaller::ReadyResult::kReady) {
    c->Close();
    return false;
  }
  {
    // The offer, the machine's facts and connected_ change in one step, so that Post, which checks
    // connected_ under m_, never plans against a half-filled offer.
    std::lock_guard<std::mutex> lock(m_);
    machine_ = c->Machine();
    caps_ = c->Caps();
    offer_ = OfferOf(machine_, caps_);
    offer_.uuid = config_.uuid;
    offer_.makeAndModel = entry.vendor + " " + entry.model;
    // The part of the UUID before its first hyphen, eight characters, stands in as the serial
    // number.
    offer_.serial = config_.uuid.substr(0, 8);
    haveOffer_ = true;
    connection_ = std::move(c);
    connected_.store(true);
  }
  if (config_.announcer != nullptr) {
    Announcement a = config_.announcement;
    // Read without m_, which is fine here: only this function, on this thread, writes offer_.
    a.uuid = offer_.uuid;
    a.makeAndModel = offer_.makeAndModel;
    a.formats = offer_.formats;
    a.duplex = offer_.duplex;
    config_.announcer->Up(a);
  }
  Wake();
  return true;
}

void Scanner::Disconnect() {
  if (config_.announcer != nullptr) config_.announcer->Down();
  {
    std::lock_guard<std::mutex> lock(m_);
    // Cleared under m_ before the connection is closed, so a Post that comes later is refused with
    // 503 instead of queuing a job for a closing connection.
    connected_.store(false);
  }
  connection_->Close();
  connection_.reset();
  Wake();
}

// Drives one job to its end on the scanner thread. Each turn waits up to kTurnMs for an event,
// then looks at the record for a cancel, a jam to tell or a stop. What is decided under m_ is
// carried out after the lock is released.
void Scanner::RunJob(const std::shared_ptr<Job>& job) {
  dvdcaller::JobOptions options;
  options.preview = job->plan.preview;
  bool unplugged = false;
  Clock::time_point stopAt{};
  // The layer's job ends before the connection may be closed.
  std::unique_ptr<dvdcaller::Job> owned(
      new dvdcaller::Job(connection_.get(), job->plan.settings, options));
  dvdcaller::Job& lj = *owned;
  for (;;) {
    dvdcaller::Event e;
    if (lj.Next(&e, kTurnMs)) {
      OnEvent(job, &lj, e);
      if (e.Last()) {
        unplugged = e.type == dvdcaller::EventType::kUnplugged || e.unfinished;
        break;
      }
    }
    bool cancel = false, giveUp = false, wake = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      Housekeeping();
      if (stop_.load()) job->cancelAsked = true;
      // With begun 3 and stored 2, page 3 is still on its way, so the jam is held back until
      // stored reaches 3 or kJamSettle has passed. Until then Next keeps the client waiting.
      if (job->jam != 0 && !job->jamTold &&
          (job->stored >= job->begun || Clock::now() - job->jamAt >= kJamSettle)) {
        job->jamTold = true;
        wake = true;
      }
      if (job->cancelAsked && !job->cancelSent) {
        // After a jam was cleared the job is given up instead of cancelled; either way this
        // happens once per job.
        job->cancelSent = true;
        (job->jamCleared ? giveUp : cancel) = true;
      }
    }
    if (giveUp) lj.GiveUp();
    if (cancel) lj.Cancel();
    if (wake) Wake();
    if (tick_) tick_();
    if (stop_.load()) {
      // The zero time point means no deadline is set yet. The first turn that sees the stop sets
      // it 2 s ahead, and the cancel asked for above has that long to bring the last event.
      if (stopAt == Clock::time_point{}) stopAt = Clock::now() + kStopGrace;
      if (Clock::now() > stopAt) {
        lj.Abandon();
        unplugged = true;
        break;
      }
    }
  }
  owned.reset();
  Wake();
  // A job that ended in an orderly way keeps the connection for the next one; otherwise Run finds
  // connected_ false and reconnects.
  if (unplugged || connection_->Unplugged()) Disconnect();
}

void Scanner::OnEvent(const std::shared_ptr<Job>& job, dvdcaller::Job* lj,
                      const dvdcaller::Event& e) {
  using dvdcaller::EventType;
  // The page is taken over before m_ is locked, so requests are not held up meanwhile. A null page
  // after kPageStored means that HoldPage failed, with the cause in error.
  std::unique_ptr<HeldPage> page;
  std::string error;
  if (e.type == EventType::kPageStored) {
    const char* ext = dvdcaller::PageExtension(job->plan.settings);
    page = HoldPage(e.path, ext, e.page, job->plan.scannerJpeg, &error);
    lj->Done(e);
  }
  std::unique_lock<std::mutex> lock(m_);
  job->changed = Clock::now();
  // The client's POST is answered now: its time to ask for the pages
  // begins.
  if (job->postStatus == 0) job->touched = job->changed;
  switch (e.type) {
    case EventType::kPageBegun:
      if (job->postStatus == 0) job->postStatus = 201;
      // begun only grows; RunJob compares it with stored to tell whether a page is still to come.
      if (e.page > job->begun) job->begun = e.page;
      break;
    case EventType::kPageStored:
      if (job->postStatus == 0) job->postStatus = 201;
      if (!page) {
        // A page that cannot be read ends the job; the pages before it stay.
        job->failed = true;
        job->reason = "PageUnreadable";
        job->cancelAsked = true;
        std::fprintf(stderr, "dovaduvi-escld: page %d: %s\n", e.page, error.c_str());
        break;
      }
      ++job->stored;
      // A deleted job still counts the page in stored but drops it, as no client may fetch it any
      // more.
      if (!job->deleted) job->pages.push_back(std::move(page));
      break;
    case EventType::kJam:
      if (job->postStatus == 0) job->postStatus = 201;
      job->jam = e.status;
      job->jamAt = Clock::now();
      job->jamCleared = false;
      break;
    case EventType::kJamCleared:
      // The job waits for the client's DELETE, or for --job-idle.
      job->jamCleared = true;
      break;
    default:
      // From here on the layer sends nothing more for this job, and Busy depends only on the pages
      // left to fetch.
      job->libraryOver = true;
      if (e.type == EventType::kEnded) {
        if (!job->failed) {
          job->state = job->deleted ? "Canceled" : "Completed";
          if (!job->deleted) job->reason = "JobCompletedSuccessfully";
        }
      } else if (e.type == EventType::kCancelled) {
        job->state = job->failed ? "Aborted" : "Canceled";
        // An idle timeout set by Housekeeping survives, because the layer reports that cancel like
        // one from the client.
        if (!job->failed && job->reason != "JobIdleTimeout")
          job->reason = e.byPanel ? "JobCanceledAtDevice" : "JobCanceledByUser";
      } else {
        job->state = "Aborted";
        job->failed = true;
        job->reason = e.type == EventType::kUnplugged       ? "ScannerUnplugged"
                      : e.status == SCN_STATUS_SCAN_REFUSED ? "ScanRefused"
                      : e.status == SCN_STATUS_DISK_LOW     ? "DiskSpaceLow"
                      : e.status == SCN_STATUS_RETRY_LIMIT  ? "RetryLimitReached"
                                                            : "DeviceError";
      }
      // A feeder job that ends normally has used up its paper. The flag lasts until Post accepts
      // the next job.
      if (job->plan.feeder && e.type == EventType::kEnded) adfEmpty_ = true;
      if (job->postStatus == 0) {
        // Nothing came: the POST is refused, and no DELETE follows.
        if (job->plan.feeder && e.type == EventType::kEnded) {
          job->postStatus = 409;
          job->postWhy = "the feeder is empty";
        } else if (e.type == EventType::kUnplugged) {
          job->postStatus = 503;
          job->postWhy = "the scanner is gone";
        } else {
          job->postStatus = 500;
          job->postWhy = "the scan did not start: " + job->reason;
        }
      }
      break;
  }
  cv_.notify_all();
  // Released first, so that a waker which asks for answers at once does not block on m_.
  lock.unlock();
  Wake();
}

// Tells whether a new job must be refused. A job whose scan is over still blocks while it has
// unsent pages, for jobIdleSeconds after the client's last request: with 300, it does at 299 s and
// no longer at 300 s.
bool Scanner::Busy() const {
  if (!current_) return false;
  const Job& j = *current_;
  if (!j.libraryOver) return true;
  if (j.deleted || j.pages.empty()) return false;
  return Clock::now() - j.touched < std::chrono::seconds(config_.jobIdleSeconds);
}

void Scanner::Housekeeping() {
  if (!current_) return;
  Job& j = *current_;
  // A held request counts as presence until it would expire. With a hold of 25 s and an idle limit
  // of 300 s, a client last seen in a waiting NextDocument loses its job after 325 s, not 300.
  const bool idle = Clock::now() - std::max(j.touched, j.heldUntil) >=
                    std::chrono::seconds(config_.jobIdleSeconds);
  // A client that vanished loses its job; so does one that leaves a jam.
  // One whose POST still waits for the job's first page is there.
  if (!j.libraryOver && idle && !j.cancelAsked && j.postStatus != 0) {
    j.cancelAsked = true;
    j.reason = "JobIdleTimeout";
  }
  if (j.libraryOver && !Busy()) {
    // Only the pages and the current_ slot are given up; the record stays in history_, where
    // Status and Find still reach it.
    j.pages.clear();
    current_.reset();
  }
}

std::shared_ptr<Scanner::Job> Scanner::Find(const std::string& uuid) const {
  for (const std::shared_ptr<Job>& j : history_)
    if (j->uuid == uuid) return j;
  return nullptr;
}

Answer Scanner::Capabilities() {
  std::lock_guard<std::mutex> lock(m_);
  // haveOffer_ is not reset on a disconnect, so the last known capabilities are still served while
  // the scanner is down.
  if (!haveOffer_) return Text(503, "no scanner is connected yet");
  return Xml(CapabilitiesXml(offer_));
}

Answer Scanner::Status() {
  std::lock_guard<std::mutex> lock(m_);
  StatusView v;
  const Job* cur = current_.get();
  // jam keeps its value after the jam is cleared, so the state stays Stopped until the layer's job
  // has ended.
  const bool stopped = cur != nullptr && cur->jam != 0 && !cur->libraryOver;
  if (!connected_.load())
    v.state = "Down";
  else if (stopped)
    v.state = "Stopped";
  else if (Busy())
    v.state = "Processing";
  if (stopped)
    v.adfState = cur->jam == SCN_STATUS_COVER_OPEN ? "ScannerAdfDoorOpen" : "ScannerAdfJam";
  else if (adfEmpty_)
    v.adfState = "ScannerAdfEmpty";
  else
    v.adfState = "ScannerAdfLoaded";
  const Clock::time_point now = Clock::now();
  for (const std::shared_ptr<Job>& j : history_) {
    JobInfo info;
    info.uuid = j->uuid;
    info.state = j->state;
    info.reason = j->reason;
    info.imagesCompleted = j->stored;
    // Pages held now, not yet handed out; imagesCompleted beside it counts all that were stored.
    info.imagesToTransfer = static_cast<int>(j->pages.size());
    info.age = std::chrono::duration_cast<std::chrono::seconds>(now - j->changed).count();
    v.jobs.push_back(info);
  }
  return Xml(StatusXml(v));
}

// Accepts a job without waiting for the scanner. The settings are parsed before the lock; a
// request refused under it leaves no trace, since the job is published only after PlanJob
// succeeds. The client's real answer comes from PostResult.
Answer Scanner::Post(const std::string& owner, const std::string& body) {
  ScanRequest request;
  std::string why;
  if (!ParseScanSettings(body.data(), body.size(), &request, &why)) return Text(400, why);
  std::shared_ptr<Job> job(new Job);
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!connected_.load()) return Text(503, "the scanner is not connected");
    Housekeeping();
    if (Busy()) return Text(503, "a job is running");
    if (!PlanJob(request, offer_, machine_, caps_, &job->plan, &why)) return Text(409, why);
    job->uuid = NewUuid();
    job->owner = owner;
    current_ = job;
    history_.push_front(job);
    if (history_.size() > kHistory) history_.pop_back();
    adfEmpty_ = false;
    // Ends Pause early, so the scanner thread takes the job at once instead of at its next turn.
    cv_.notify_all();
  }
  Answer a;
  a.wait = true;
  a.job = job->uuid;
  return a;
}

Answer Scanner::PostResult(const std::string& uuid, bool expired) {
  std::lock_guard<std::mutex> lock(m_);
  std::shared_ptr<Job> j = Find(uuid);
  if (!j) return Text(500, "the job is gone");
  j->touched = Clock::now();
  if (j->postStatus == 0 && !expired) {
    Answer a;
    a.wait = true;
    a.job = uuid;
    return a;
  }
  // A POST that expires undecided gets 201 as well. Should the scan fail later, the client learns
  // it from NextDocument.
  if (j->postStatus == 0 || j->postStatus == 201) {
    Answer a;
    a.status = 201;
    a.location = "/eSCL/ScanJobs/" + uuid;
    return a;
  }
  return Text(j->postStatus, j->postWhy);
}

Answer Scanner::Next(const std::string& owner, const std::string& uuid, bool expired) {
  std::lock_guard<std::mutex> lock(m_);
  std::shared_ptr<Job> j = Find(uuid);
  if (!j || j->deleted) return Text(404, "no such job");
  if (j->owner != owner) return Text(403, "the job belongs to another client");
  j->touched = Clock::now();
  // Pages come before any bad news: those stored before a jam, a failure or the end are still
  // delivered, and the tests below matter only once the queue is empty.
  if (!j->pages.empty()) {
    // The page leaves the queue here and belongs to the stream, so asking again brings the
    // following page, not this one.
    std::unique_ptr<HeldPage> page = std::move(j->pages.front());
    j->pages.pop_front();
    j->changed = Clock::now();
    Answer a;
    a.page.reset(new PageStream(std::move(page), j->plan));
    return a;
  }
  // Waits even when expired; RunJob bounds this by setting jamTold after kJamSettle at the latest.
  if (j->jam != 0 && !j->jamTold && !j->libraryOver) {
    Answer a;
    a.wait = true;
    return a;
  }
  if (j->jam != 0)
    return Text(409, j->jam == SCN_STATUS_COVER_OPEN ? "the cover is open" : "paper jam");
  // A failed job also has cancelAsked set, but is left out here so that it ends with the 500 below
  // once the layer is done.
  if (j->cancelAsked && !j->failed) return Text(404, "the job is being cancelled");
  if (j->libraryOver) {
    if (j->failed) return Text(500, "the job was aborted: " + j->reason);
    return Text(404, "no page follows");
  }
  if (expired) return Text(503, "the next page is not there yet");
  // Tells Housekeeping that the client is waiting, so the idle time does not run during the hold.
  j->heldUntil = Clock::now() + std::chrono::seconds(config_.holdSeconds);
  Answer a;
  a.wait = true;
  return a;
}

Answer Scanner::ImageInfo(const std::string& owner, const std::string& uuid) {
  std::lock_guard<std::mutex> lock(m_);
  std::shared_ptr<Job> j = Find(uuid);
  if (!j || j->deleted) return Text(404, "no such job");
  if (j->owner != owner) return Text(403, "the job belongs to another client");
  return Xml(ImageInfoXml(uuid, j->plan));
}

Answer Scanner::Delete(const std::string& owner, const std::string& uuid) {
  {
    std::lock_guard<std::mutex> lock(m_);
    std::shared_ptr<Job> j = Find(uuid);
    if (!j) return Text(404, "no such job");
    if (j->owner != owner) return Text(403, "the job belongs to another client");
    j->touched = j->changed = Clock::now();
    // A repeated DELETE changes no state and is answered with 200 again.
    if (!j->deleted) {
      j->deleted = true;
      j->pages.clear();
      if (!j->libraryOver) {
        // The record stays current_ until the layer reports the end, so a new POST gets 503 until
        // then.
        j->cancelAsked = true;
        j->state = "Canceled";
        j->reason = j->jam != 0 ? "JobCanceledAfterJam" : "JobCanceledByUser";
      }
    }
    // Frees the slot at once if the scan was already over, as a deleted job no longer counts as
    // busy.
    Housekeeping();
    cv_.notify_all();
  }
  Wake();
  return Text(200, "deleted");
}

}  // namespace dvdescl
