#include "caller/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "caller/connection.h"
#include "caller/settings.h"

namespace dvdcaller {

namespace {

// How long a job waits beyond the library's own time-outs.
constexpr auto kCancelWait = std::chrono::seconds(60);     // for the end of a cancelled job
constexpr auto kEndOfPagesWait = std::chrono::seconds(5);  // back in READY, for the last id
// After status 13 and the end of the pages: a scanner still there is idle
// again (status 15) within a few 500 ms cycles; one that is gone is told by
// its driver's list, or by the silence.
constexpr auto kUnplugWait = std::chrono::seconds(5);
constexpr auto kPresenceEvery = std::chrono::milliseconds(100);

// The layout of a whole page file, when it can be read.
bool LayoutOf(const std::string& path, PageLayout* layout) {
  std::string error;
  std::unique_ptr<PageReader> r = PageReader::OpenGrowing(path, &error);
  if (!r) return false;
  *layout = r->Layout();
  return true;
}

uint32_t IdOf(const std::string& name) {
  return static_cast<uint32_t>(std::strtol(name.c_str(), nullptr, 10));
}

}  // namespace

Job::Job(Connection* connection, const ScanSettings& settings, const JobOptions& options)
    : connection_(connection), options_(options), source_(settings.nImgPos) {
  if (options_.preview) options_.maxPages = 1;
  connection_->Attach(this);
  ScanSettings copy = settings;
  DoVadUviStart(&copy, options_.preview ? 1 : 0);
}

Job::~Job() {
  {
    std::unique_lock<std::mutex> lock(m_);
    if (phase_ != Phase::kOver) {
      closing_ = true;
      if (cancelSent_) cancelDeadline_ = std::min(cancelDeadline_, Clock::now() + kCancelWait);
      cancelAsked_ = true;
      // The message thread carries the cancel out and ends the job at the
      // latest when its wait runs out.
      cv_.wait(lock, [this] { return phase_ == Phase::kOver; });
    }
  }
  connection_->Attach(nullptr);
  EmptyFolder(connection_->Folder());
}

// ------------------------------------------------------------ the front end's side

bool Job::Next(Event* event, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_);
  if (lastTaken_) return false;
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this] { return !events_.empty(); }))
    return false;
  *event = events_.front();
  events_.pop_front();
  for (const std::string& name : toRemove_) unlink((connection_->Folder() + "/" + name).c_str());
  toRemove_.clear();
  if (event->Last()) {
    lastTaken_ = true;
    // The job is over: whatever lies in the page folder is no page for the
    // front end any more.
    EmptyFolder(connection_->Folder());
  }
  return true;
}

void Job::Done(const Event& page) {
  if (!page.path.empty()) unlink(page.path.c_str());
}

void Job::Cancel() { cancelAsked_.store(true, std::memory_order_relaxed); }

bool Job::Resume() {
  std::lock_guard<std::mutex> lock(m_);
  if (phase_ != Phase::kJamCleared || cancelled_ || onPurpose_) return false;
  DoVadUviStartAfterJam();
  phase_ = Phase::kRunning;
  return true;
}

bool Job::GiveUp() {
  std::lock_guard<std::mutex> lock(m_);
  if (phase_ != Phase::kJamCleared) return false;
  cancelled_ = true;
  SendCancel();
  return true;
}

void Job::Abandon() {
  std::lock_guard<std::mutex> lock(m_);
  if (phase_ == Phase::kOver) return;
  if (cancelAsked_.load(std::memory_order_relaxed) && !cancelled_) {
    cancelled_ = true;
    SendCancel();
  }
  unfinished_ = true;
  Finish(false);
}

int64_t Job::CurrentPageBytes() const {
  std::lock_guard<std::mutex> lock(m_);
  if (current_.empty()) return -1;
  struct stat st;
  if (stat((connection_->Folder() + "/" + current_).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool Job::Over() const {
  std::lock_guard<std::mutex> lock(m_);
  return phase_ == Phase::kOver;
}

bool Job::JamStands() const {
  std::lock_guard<std::mutex> lock(m_);
  return phase_ == Phase::kJam;
}

bool Job::Cancelling() const {
  std::lock_guard<std::mutex> lock(m_);
  return cancelled_ || onPurpose_ || cancelAsked_.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------ the message thread's side

void Job::OnMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
  std::lock_guard<std::mutex> lock(m_);
  if (phase_ != Phase::kOver) {
    if (message == VXSCN_SCAN_STATUS)
      OnStatus(static_cast<uint32_t>(wParam), lParam);
    else if (message == VXSCN_SCANFILE_NUM || message == VXSCN_PREVIEWFILE_NUM)
      OnPage(static_cast<uint32_t>(wParam), message == VXSCN_PREVIEWFILE_NUM);
  }
  cv_.notify_all();
}

void Job::OnTurn() {
  std::lock_guard<std::mutex> lock(m_);
  if (phase_ == Phase::kOver) return;
  if (cancelAsked_.load(std::memory_order_relaxed) && !cancelled_) {
    cancelled_ = true;
    SendCancel();
  }
  Scan();
  const auto now = Clock::now();
  if (phase_ == Phase::kBackInReady && now - backInReady_ > kEndOfPagesWait) {
    // The job has ended but its last page request went unanswered: ask
    // once more, then give up waiting.
    if (!nudged_ && !options_.preview) {
      nudged_ = true;
      backInReady_ = now;
      DoVadUviNextPageReq();
    } else {
      Finish(false);
    }
  } else if (phase_ == Phase::kEndSeen) {
    // Status 13 and the end of the pages: is the scanner still there?
    if (now - lastPresence_ > kPresenceEvery) {
      lastPresence_ = now;
      if (!connection_->DevicePresent()) Unplugged();
    }
    if (phase_ != Phase::kOver && now - endSeen_ > kUnplugWait) Unplugged();
  }
  // A cancelled job cannot end while its jam stands: the wait for its end
  // begins once the jam is cleared (from the job's destruction on, it is
  // the 60 s wait of the destructor).
  if (cancelSent_ && phase_ == Phase::kJam && !closing_) cancelDeadline_ = now + kCancelWait;
  if (phase_ != Phase::kOver && cancelSent_ && now > cancelDeadline_) {
    unfinished_ = true;
    Finish(false);
  }
  cv_.notify_all();
}

void Job::OnStatus(uint32_t code, int64_t pageCount) {
  switch (code) {
    case SCN_STATUS_STARTED:
      if (phase_ == Phase::kStarting) phase_ = Phase::kRunning;
      break;
    case SCN_STATUS_SCANNING:
      if (phase_ == Phase::kStarting || phase_ == Phase::kJam || phase_ == Phase::kJamCleared)
        phase_ = Phase::kRunning;
      // Polling for a page begins: the next new file is that page's.
      pollingPage_ = static_cast<int>(pageCount) + 1;
      break;
    case SCN_STATUS_JAM:
    case SCN_STATUS_COVER_OPEN:
      if (phase_ != Phase::kJam || jamStatus_ != code) {
        Event e;
        e.type = EventType::kJam;
        e.status = code;
        Push(e);
        jamCancelSent_ = false;
      }
      phase_ = Phase::kJam;
      jamStatus_ = code;
      if (Ending()) SendCancel();  // the cancel after the jam
      break;
    case SCN_STATUS_READY:
    case SCN_STATUS_DISK_LOW:
      if (code == SCN_STATUS_DISK_LOW && phase_ == Phase::kRunning && failure_ == 0)
        failure_ = SCN_STATUS_DISK_LOW;  // the library cancels the job
      if (phase_ == Phase::kJam) {
        phase_ = Phase::kJamCleared;
        if (Ending()) {
          SendCancel();
        } else {
          Event e;
          e.type = EventType::kJamCleared;
          e.status = jamStatus_;
          Push(e);
        }
      } else if (phase_ == Phase::kRunning && code == SCN_STATUS_READY) {
        phase_ = Phase::kBackInReady;
        backInReady_ = Clock::now();
      } else if (phase_ == Phase::kEndSeen) {
        Finish(false);  // idle again: the scanner is there, a request failed
      }
      break;
    case SCN_STATUS_JOB_END:  // the end of the pages follows
      jobEnded_ = true;
      break;
    case SCN_STATUS_CANCELED:
      if (!Ending() && failure_ == 0) panel_ = true;
      break;
    case SCN_STATUS_SCAN_REFUSED:
      failure_ = SCN_STATUS_SCAN_REFUSED;
      Finish(false);
      break;
    case SCN_STATUS_ERROR:
      failure_ = SCN_STATUS_ERROR;
      break;
    case SCN_STATUS_RETRY_LIMIT:
      if (failure_ == 0) failure_ = SCN_STATUS_RETRY_LIMIT;
      break;
    default:  // 14, 16: connection statuses; nothing for a job
      break;
  }
}

void Job::OnPage(uint32_t id, bool previewMessage) {
  if (id == 0) {
    if (failure_ == SCN_STATUS_ERROR) {
      // A failed request, or the scanner went away: told by what follows.
      phase_ = Phase::kEndSeen;
      endSeen_ = lastPresence_ = Clock::now();
      if (!connection_->DevicePresent()) Unplugged();
    } else {
      Finish(false);
    }
    return;
  }
  Scan();  // so that the page's file is known with its page
  const std::string name = std::to_string(static_cast<int32_t>(id));
  const std::string path = PagePath(connection_->Folder(), id);
  if (phase_ == Phase::kBackInReady) backInReady_ = Clock::now();
  if (name == current_) current_.clear();
  known_.insert(name);
  if (options_.maxPages > 0 && stored_ >= options_.maxPages) {
    // Beyond what this job may give: the sheet was already under way when
    // the job was ended, or a preview's later page.
    Drop(name);
    if (!previewMessage && !options_.preview) DoVadUviNextPageReq();
    return;
  }
  auto it = pageOfId_.find(id);
  const int page = it != pageOfId_.end() ? it->second : stored_ + 1;
  begun_ = std::max(begun_, page);
  ++stored_;
  Event e;
  e.type = EventType::kPageStored;
  e.page = page;
  e.path = path;
  e.id = id;
  e.haveLayout = LayoutOf(path, &e.layout);
  e.afterCancel = cancelled_;
  Push(e);
  if (options_.preview || previewMessage) {
    // A preview is one page. From the feeder the scanner would go on with
    // every sheet: the job is ended now that the page is here; the end of
    // a preview's pages comes by itself.
    if (!Ending() && source_ != kSourceFlatbed) {
      onPurpose_ = true;
      SendCancel();
    }
    return;
  }
  if (!Ending() && options_.maxPages > 0 && stored_ >= options_.maxPages &&
      source_ != kSourceFlatbed) {
    // The pages asked for are here: the job is ended on the scanner, which
    // keeps the rest of the feeder's sheets and is ready for the next job.
    // The flatbed's job ends after its one page by itself.
    onPurpose_ = true;
    SendCancel();
  }
  DoVadUviNextPageReq();
}

// Looks for page files that the library has begun since the last look.
void Job::Scan() {
  if (phase_ == Phase::kOver) return;
  const std::string& folder = connection_->Folder();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<uint32_t, std::string>> fresh;
  while (dirent* d = readdir(dir)) {
    if (!IsPageName(d->d_name) || known_.count(d->d_name) != 0) continue;
    // A page is under way once its data comes: the library also makes and
    // deletes a file for the end of a job.
    struct stat st;
    if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0) continue;
    fresh.emplace_back(IdOf(d->d_name), d->d_name);
  }
  closedir(dir);
  std::sort(fresh.begin(), fresh.end());
  for (const auto& f : fresh) {
    known_.insert(f.second);
    const bool again = begun_ >= pollingPage_ && begun_ > 0;
    const int page = again ? begun_ : begun_ + 1;
    if (options_.maxPages > 0 && page > options_.maxPages) {
      Drop(f.second);
      continue;
    }
    // A page sent again: the file of its earlier attempt goes with the
    // event that names the new one.
    if (again && !current_.empty()) toRemove_.insert(current_);
    begun_ = page;
    current_ = f.second;
    pageOfId_[f.first] = page;
    Event e;
    e.type = EventType::kPageBegun;
    e.page = page;
    e.path = folder + "/" + f.second;
    e.id = f.first;
    e.again = again;
    Push(e);
  }
}

void Job::SendCancel() {
  if (phase_ == Phase::kOver) return;
  // One cancel per job, and none once the scanner has ended it.
  if (!cancelSent_ && !jobEnded_ && phase_ != Phase::kEndSeen) {
    cancelSent_ = true;
    cancelDeadline_ = Clock::now() + kCancelWait;
    DoVadUviCancel();
  }
  if ((phase_ == Phase::kJam || phase_ == Phase::kJamCleared) && !jamCancelSent_) {
    jamCancelSent_ = true;
    DoVadUviCancelAfterJam();
  }
}

void Job::Unplugged() {
  connection_->MarkUnplugged();
  Finish(true);
}

void Job::Finish(bool unplugged) {
  Event e;
  e.pages = stored_;
  e.unfinished = unfinished_;
  if (unplugged) {
    e.type = EventType::kUnplugged;
  } else if (failure_ == SCN_STATUS_SCAN_REFUSED) {
    e.type = EventType::kFailed;
  } else if (cancelled_ || panel_) {
    e.type = EventType::kCancelled;
    e.byPanel = panel_ && !cancelled_;
  } else if (failure_ != 0) {
    e.type = EventType::kFailed;
  } else {
    e.type = EventType::kEnded;
  }
  e.status = e.type == EventType::kFailed ? failure_ : 0;
  Push(e);
  phase_ = Phase::kOver;
  current_.clear();
}

void Job::Push(const Event& e) {
  events_.push_back(e);
  cv_.notify_all();
}

void Job::Drop(const std::string& name) {
  known_.insert(name);
  unlink((connection_->Folder() + "/" + name).c_str());
}

}  // namespace dvdcaller
