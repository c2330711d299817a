#include "sane/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovaduvi/driver.h"
#include "dovaduvi/simulator.h"
#include "dovaduvi/window.h"
#include "sane/jpeg.h"
#include "sane/log.h"

namespace dvdsane {

namespace {

using Clock = std::chrono::steady_clock;

// How long sane_start waits, beyond the library's own time-outs.
constexpr auto kReadyWait = std::chrono::seconds(30);   // for READY before a job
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

// The temporary path the library writes under: $TMPDIR when it is an
// absolute path, otherwise /tmp.
std::string TempPath() {
  const char* env = std::getenv("TMPDIR");
  std::string t = env != nullptr && env[0] == '/' ? env : "/tmp";
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

void Wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The first line of a password file.
bool ReadPasswordFile(const std::string& path, std::string* password) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0)
    Log(1, "the password file %s can be read by others than its owner", path.c_str());
  char line[256];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (got) *password = line;
  Wipe(line, sizeof line);
  while (!password->empty() && (password->back() == '\n' || password->back() == '\r'))
    password->pop_back();
  return got;
}

bool IsPageName(const char* name) {
  if (*name == '-') ++name;
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

uint32_t IdOf(const std::string& name) {
  return static_cast<uint32_t>(std::strtol(name.c_str(), nullptr, 10));
}

// The size of the page in a page file, once its headers are there: a
// bitmap (colour, grey) or the scanner's TIFF data (black and white).
bool ReadHeader(int fd, PageGeometry* g) {
  uint8_t head[16384];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n <= 0) return false;
  return ParseBitmapHeader(head, static_cast<size_t>(n), g) ||
         ParseTiffHeader(head, static_cast<size_t>(n), g) ||
         ParseJpegHeader(head, static_cast<size_t>(n), g);
}

// Whether a JPEG page file holds the whole image.
bool JpegWhole(int fd, uint64_t size) {
  uint8_t tail[2];
  return size >= 2 && pread(fd, tail, 2, static_cast<off_t>(size - 2)) == 2 && JpegEnds(tail, 2);
}

}  // namespace

std::unique_ptr<Device> Device::Open(bool simulated, const Config& config, SANE_Status* status,
                                     MachineInfo* machine) {
  std::unique_ptr<Device> d(new Device);
  *status = SANE_STATUS_IO_ERROR;

  std::string password;
  if (const char* env = std::getenv("DOVADUVI_PASSWORD")) password = env;
  if (!config.passwordFile.empty() && !ReadPasswordFile(config.passwordFile, &password)) {
    Log(1, "cannot read the password file %s: %s", config.passwordFile.c_str(),
        std::strerror(errno));
    *status = SANE_STATUS_ACCESS_DENIED;
    return nullptr;
  }

  // A page folder of this open's own.
  std::string tmpl = TempPath() + "/dvdsane-XXXXXX";
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    Log(1, "cannot create a page folder under %s: %s", TempPath().c_str(), std::strerror(errno));
    *status = SANE_STATUS_NO_MEM;
    return nullptr;
  }
  d->folder_ = buffer.data();
  d->folderName_ = d->folder_.substr(d->folder_.rfind('/') + 1);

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
    d->sim_ = DvdSimulatorCreate(&o);
    if (d->sim_ == nullptr || DoVadUviSetDriver(DvdSimulatorDriver(d->sim_)) != 0) {
      Log(1, "cannot set up the simulated scanner");
      return nullptr;
    }
  }

  d->window_ = DvdWindowCreate();
  if (d->window_ == nullptr) {
    *status = SANE_STATUS_NO_MEM;
    return nullptr;
  }
  MachineInfo info;
  std::memset(&info, 0, sizeof info);
  CopyText(info.UserId, sizeof info.UserId, config.user);
  CopyText(info.Password, sizeof info.Password, password);
  CopyText(info.Code, sizeof info.Code, config.code);
  CopyText(info.FolderName, sizeof info.FolderName, d->folderName_);
  Wipe(&password[0], password.size());
  const int32_t rc = DoVadUviConnect(d->window_, &info);
  Wipe(info.Password, sizeof info.Password);
  d->connected_ = true;  // also after a failure: the disconnect ends the attempts
  if (rc != 0) {
    Log(1, "the scanner did not connect (DoVadUviConnect: %d)", rc);
    *status = rc == DOVADUVI_CONNECT_IN_USE ? SANE_STATUS_DEVICE_BUSY : SANE_STATUS_IO_ERROR;
    return nullptr;
  }
  *machine = info;
  d->options_.reset(new OptionSet(info));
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
      if (jobOpen_ && !ourCancel_) {
        Log(2, "waiting for the scanner to end the job");
        if (!cv_.wait_for(lock, kJobEndWait, [this] { return !jobOpen_; }))
          Log(1, "the job did not end in time; disconnecting");
      }
    }
    stop_ = true;
    pump_.join();
  }
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
  if (pageFd_ >= 0) close(pageFd_);
  Disconnect();
  if (window_ != nullptr) DvdWindowDestroy(window_);
  if (sim_ != nullptr) {
    DoVadUviSetDriver(nullptr);
    DvdSimulatorDestroy(sim_);
  }
  if (!folder_.empty()) {
    Sweep();
    rmdir(folder_.c_str());
  }
}

void Device::Disconnect() {
  if (!connected_) return;
  // The library's threads end here; no page file is written after it.
  DoVadUviDisConnect();
  connected_ = false;
}

void Device::DeleteFile(const std::string& name) {
  seen_.insert(name);
  unlink((folder_ + "/" + name).c_str());
}

// Removes every file of the page folder.
void Device::Sweep() {
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(dir);
  for (const std::string& n : names) unlink((folder_ + "/" + n).c_str());
}

// Removes the page files that are neither waiting in complete_ nor open.
void Device::DropStrays() {
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (!IsPageName(e->d_name)) continue;
    const std::string n = e->d_name;
    if (pageOpen_ && n == pageName_) continue;
    if (std::find(complete_.begin(), complete_.end(), IdOf(n)) != complete_.end()) continue;
    names.push_back(n);
  }
  closedir(dir);
  for (const std::string& n : names) DeleteFile(n);
}

// The next page file after `than` (or after the last page begun): the
// oldest one that is no page begun, dropped or waiting. The library may
// have begun the page after it already.
bool Device::NextFile(const std::string& than, std::string* name) {
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  uint32_t best = 0;
  while (dirent* e = readdir(dir)) {
    if (!IsPageName(e->d_name)) continue;
    const std::string n = e->d_name;
    if (n == than || seen_.count(n) != 0) continue;
    const uint32_t id = IdOf(n);
    if (std::find(complete_.begin(), complete_.end(), id) != complete_.end()) continue;
    // Files older than the last page begun are earlier attempts of pages.
    if (haveLast_ && id <= lastId_) continue;
    if (!than.empty() && id <= IdOf(than)) continue;
    if (!found || id < best) {
      best = id;
      *name = n;
      found = true;
    }
  }
  closedir(dir);
  return found;
}

// ------------------------------------------------------------ the pump

void Device::Pump() {
  bool progress = false;
  while (!stop_) {
    bool streaming = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      streaming = pageOpen_;
    }
    // While rows go out, only look at the messages; otherwise wait a turn
    // for them (the page file's growth tells nothing by itself).
    const uint32_t wait = progress ? 0 : streaming ? kBusyTurnMs : kIdleTurnMs;
    DvdMessage msg;
    int32_t got = DvdWindowGetMessage(window_, wait, &msg);
    std::lock_guard<std::mutex> lock(m_);
    while (got == 1) {
      Handle(msg.message, msg.wParam);
      got = DvdWindowGetMessage(window_, 0, &msg);
    }
    if (cancelAsked_.load()) {
      CarryOutCancel();
      cancelAsked_ = false;
    }
    // A cancelled job cannot end while its jam stands: the wait for its end
    // begins once the jam is cleared.
    if (job_ == Job::kEnding && JamStands()) endingDeadline_ = Clock::now() + kEndingWait;
    if (job_ == Job::kEnding && Clock::now() > endingDeadline_) {
      Log(1, "the cancelled job did not end in time; going on");
      job_ = Job::kIdle;
      Sweep();
    }
    if (wantPage_ && !pageOpen_) TryOpenPage();
    progress = pageOpen_ && Stream();
    cv_.notify_all();
  }
}

void Device::Handle(uint32_t message, uint64_t wParam) {
  const bool inJob = job_ == Job::kRunning || job_ == Job::kEnding;
  if (message == VXSCN_SCAN_STATUS) {
    const uint32_t code = static_cast<uint32_t>(wParam);
    Log(3, "status %u", code);
    switch (code) {
      case SCN_STATUS_READY:
      case SCN_STATUS_DISK_LOW:
        if (jam_ != 0 && inJob) {
          jamCleared_ = true;
          if (job_ == Job::kEnding) DoVadUviCancelAfterJam();
        } else if (!inJob) {
          ready_ = true;
          jobOpen_ = false;  // the scan thread is back from the job
        }
        if (code == SCN_STATUS_DISK_LOW && job_ == Job::kRunning) failure_ = SANE_STATUS_NO_MEM;
        break;
      case SCN_STATUS_JOB_END:
        // The scanner has answered the job end request.
        if (inJob) jobOpen_ = false;
        break;
      case SCN_STATUS_SCANNING:
        sawScanning_ = true;
        if (cancelBeforeScanning_) {
          // The cancel came before the scanner had a job to cancel.
          cancelBeforeScanning_ = false;
          DoVadUviCancel();
        }
        break;
      case SCN_STATUS_JAM:
      case SCN_STATUS_COVER_OPEN:
        if (!inJob) break;
        jam_ = static_cast<int>(code);
        jamCleared_ = false;
        if (job_ == Job::kEnding) DoVadUviCancelAfterJam();
        break;
      case SCN_STATUS_SCAN_REFUSED:
        // No end of the pages follows a refused request, and no job end
        // request: the scan thread goes back to READY.
        if (inJob) jobOpen_ = false;
        if (job_ == Job::kRunning) failure_ = SANE_STATUS_INVAL;
        if (inJob) job_ = job_ == Job::kEnding ? Job::kIdle : Job::kFinished;
        break;
      case SCN_STATUS_ERROR:
      case SCN_STATUS_RETRY_LIMIT:
        if (job_ == Job::kRunning) failure_ = SANE_STATUS_IO_ERROR;
        break;
      case SCN_STATUS_CANCELED:
        if (job_ == Job::kRunning && !ourCancel_ && failure_ == SANE_STATUS_GOOD)
          failure_ = SANE_STATUS_CANCELLED;
        break;
      default:
        break;
    }
    return;
  }
  if (message != VXSCN_SCANFILE_NUM && message != VXSCN_PREVIEWFILE_NUM) return;
  const uint32_t id = static_cast<uint32_t>(wParam);
  Log(3, "page %d", static_cast<int32_t>(id));
  if (id == 0) {
    // The end of the job's pages. A page whose id never came is lost: its
    // file stops short (a request failed, the library deleted it).
    if (pageOpen_ && !pageComplete_) {
      pageStatus_ = failure_ != SANE_STATUS_GOOD ? failure_ : SANE_STATUS_IO_ERROR;
      ClosePage(false);
    }
    if (job_ == Job::kRunning) {
      job_ = Job::kFinished;
      // What else lies in the folder now is no page of the job: the file of
      // an attempt that came out of step and was sent again.
      DropStrays();
    }
    if (job_ == Job::kEnding) {
      job_ = Job::kIdle;
      Sweep();
    }
    jam_ = 0;
    ready_ = false;  // until the scan thread says READY again
    return;
  }
  const std::string name = std::to_string(static_cast<int32_t>(id));
  if (job_ != Job::kRunning || seen_.count(name) != 0) {
    // A page of a cancelled job, or a preview's later page.
    if (!(pageOpen_ && pageName_ == name)) DeleteFile(name);
    if (pageOpen_ && pageName_ == name) pageComplete_ = true;
  } else {
    complete_.push_back(id);
  }
  if (message == VXSCN_SCANFILE_NUM) {
    DoVadUviNextPageReq();
  } else if (job_ == Job::kRunning && !flatbed_) {
    // A preview is one page; the feeder would go on with every sheet.
    ourCancel_ = true;
    DoVadUviCancel();
  }
}

void Device::CarryOutCancel() {
  if (pageOpen_) ClosePage(false);
  cancelled_ = started_;
  pageKnown_ = false;
  startCancelled_ = wantPage_;  // a sane_start waiting for its page
  wantPage_ = false;
  for (uint32_t id : complete_) DeleteFile(std::to_string(static_cast<int32_t>(id)));
  complete_.clear();
  if (job_ == Job::kRunning && (flatbed_ || preview_) && pagesRead_ > 0) {
    // The job's one page is delivered: the job ends by itself, and a cancel
    // would only reach the scanner while it ends the job, or after.
    job_ = Job::kEnding;
    endingDeadline_ = Clock::now() + kEndingWait;
  } else if (job_ == Job::kRunning) {
    // One cancel per job: the library keeps a second one, asked for while
    // the job ends, for the job after it (a preview from the feeder has
    // already been cancelled by the backend itself).
    if (!ourCancel_) {
      ourCancel_ = true;
      DoVadUviCancel();
      if (!sawScanning_) cancelBeforeScanning_ = true;
    }
    if (jam_ != 0) DoVadUviCancelAfterJam();
    job_ = Job::kEnding;
    endingDeadline_ = Clock::now() + kEndingWait;
  } else if (job_ == Job::kFinished) {
    job_ = Job::kIdle;
  }
  failure_ = SANE_STATUS_GOOD;
}

// Finds the page sane_start waits for: the oldest handed-over page, or
// else the one the library is writing now, once its headers are there.
void Device::TryOpenPage() {
  std::string name;
  bool complete = false;
  if (!complete_.empty()) {
    name = std::to_string(static_cast<int32_t>(complete_.front()));
    complete = true;
  } else if (!NextFile("", &name)) {
    return;
  }
  const int fd = open((folder_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (complete) {
      complete_.pop_front();
      EndPage(SANE_STATUS_IO_ERROR);
    }
    return;
  }
  PageGeometry g;
  if (!ReadHeader(fd, &g)) {
    close(fd);
    if (complete) {
      // A complete page that is no bitmap the backend can read.
      Log(1, "page file %s is no bitmap page", name.c_str());
      complete_.pop_front();
      DeleteFile(name);
      EndPage(SANE_STATUS_IO_ERROR);
    }
    return;
  }
  if (complete) complete_.pop_front();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    close(fd);
    EndPage(SANE_STATUS_NO_MEM);
    return;
  }
  fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeSize);  // fewer turns; the default size where refused
  fcntl(pipeFds[1], F_SETFL, fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
  if (nonBlocking_) fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
  seen_.insert(name);
  lastId_ = std::max(lastId_, IdOf(name));
  haveLast_ = true;
  pageOpen_ = true;
  pageComplete_ = complete;
  pageName_ = name;
  pageFd_ = fd;
  geo_ = g;
  rowsSent_ = 0;
  pending_.clear();
  pendingAt_ = 0;
  writeFd_ = pipeFds[1];
  readFd_ = pipeFds[0];
  readGeo_ = g;
  readLeft_ = static_cast<uint64_t>(g.kept) * g.height;
  pageStatus_ = SANE_STATUS_EOF;
  wantPage_ = false;
  pageForStart_ = true;
  ++pagesBegun_;
  Log(2, "page %s: %ux%u %s", name.c_str(), g.width, g.height,
      g.colour    ? "colour"
      : g.lineart ? "black and white"
                  : "grey");
}

// Ends the page sane_start waits for with a failure.
void Device::EndPage(SANE_Status why) {
  wantPage_ = false;
  failure_ = why;
}

void Device::ClosePage(bool delivered) {
  if (writeFd_ >= 0) close(writeFd_);
  writeFd_ = -1;
  if (pageFd_ >= 0) close(pageFd_);
  pageFd_ = -1;
  pageOpen_ = false;
  // The page's file goes once its rows are delivered (or dropped).
  DeleteFile(pageName_);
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
    if (rowsSent_ >= geo_.height) {
      ClosePage(true);
      return true;
    }

    if (!pageComplete_) {
      auto it = std::find(complete_.begin(), complete_.end(), IdOf(pageName_));
      if (it != complete_.end()) {
        complete_.erase(it);
        pageComplete_ = true;
      }
    }
    struct stat st;
    if (fstat(pageFd_, &st) != 0) {
      pageStatus_ = SANE_STATUS_IO_ERROR;
      ClosePage(false);
      return true;
    }
    if (geo_.jpeg) {
      // Decoded in one go once the whole page is there.
      if (!pageComplete_) {
        if (!JpegWhole(pageFd_, static_cast<uint64_t>(st.st_size)))
          Resent(static_cast<uint64_t>(st.st_size));
        return progress;
      }
      std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
      if (pread(pageFd_, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) ||
          !DecodeJpeg(data, geo_, &pending_)) {
        Log(1, "page %s: the JPEG data does not decode", pageName_.c_str());
        pageStatus_ = SANE_STATUS_IO_ERROR;
        ClosePage(false);
        return true;
      }
      pendingAt_ = 0;
      rowsSent_ = geo_.height;
      progress = true;
      continue;
    }
    const uint32_t ready = RowsReady(geo_, static_cast<uint64_t>(st.st_size), pageComplete_);
    if (pageComplete_ && ready < geo_.height && rowsSent_ == ready)
      // A page that ended short: the rows that never came are white.
      Log(1, "page %s ends after %u of %u rows", pageName_.c_str(), ready, geo_.height);
    const uint32_t limit = pageComplete_ ? geo_.height : ready;
    if (rowsSent_ >= limit) {
      if (!pageComplete_) Resent(static_cast<uint64_t>(st.st_size));
      return progress;
    }
    // The next rows, read in one go and turned into SANE's rows.
    const uint32_t rows =
        std::min<uint32_t>(limit - rowsSent_, std::max<uint32_t>(1, kChunk / geo_.stride));
    const uint32_t present = rowsSent_ < ready ? std::min(rows, ready - rowsSent_) : 0;
    block_.resize(static_cast<size_t>(rows) * geo_.stride);
    pending_.resize(static_cast<size_t>(rows) * geo_.kept);
    size_t got = 0;
    if (present > 0) {
      const off_t at =
          static_cast<off_t>(geo_.dataOffset) + static_cast<off_t>(rowsSent_) * geo_.stride;
      const size_t want = static_cast<size_t>(present - 1) * geo_.stride + geo_.kept;
      const ssize_t n = pread(pageFd_, block_.data(), want, at);
      got = n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* out = pending_.data() + static_cast<size_t>(r) * geo_.kept;
      const size_t from = static_cast<size_t>(r) * geo_.stride;
      if (r < present && from + geo_.kept <= got)
        ConvertRow(geo_, block_.data() + from, out);
      else
        std::memset(out, geo_.lineart ? 0x00 : 0xFF, geo_.kept);  // white
    }
    rowsSent_ += rows;
    pendingAt_ = 0;
    progress = true;
  }
  return progress;
}

// While the page's file stops short of its size: a newer file means that
// the page came out of step and is being sent again into a new file. Its
// rows go on from there.
void Device::Resent(uint64_t size) {
  // (A JPEG page's length is its own; the caller has seen it unfinished.)
  const uint64_t full = geo_.jpeg
                            ? size + 1
                            : static_cast<uint64_t>(geo_.dataOffset) +
                                  static_cast<uint64_t>(geo_.height - 1) * geo_.stride + geo_.kept;
  std::string newer;
  if (size >= full || !NextFile(pageName_, &newer)) return;
  const int fd = open((folder_ + "/" + newer).c_str(), O_RDONLY | O_CLOEXEC);
  PageGeometry g;
  if (fd < 0) return;
  if (!ReadHeader(fd, &g)) {
    close(fd);
    return;
  }
  if (g.width != geo_.width || g.height != geo_.height || g.colour != geo_.colour ||
      g.lineart != geo_.lineart || g.jpeg != geo_.jpeg) {
    close(fd);
    pageStatus_ = SANE_STATUS_IO_ERROR;
    ClosePage(false);
    return;
  }
  Log(2, "page %s is sent again as %s", pageName_.c_str(), newer.c_str());
  close(pageFd_);
  DeleteFile(pageName_);
  seen_.insert(newer);
  lastId_ = std::max(lastId_, IdOf(newer));
  pageFd_ = fd;
  pageName_ = newer;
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
  if (job_ == Job::kEnding && JamStands())
    return jam_ == SCN_STATUS_COVER_OPEN ? SANE_STATUS_COVER_OPEN : SANE_STATUS_JAMMED;
  if (!cv_.wait_for(lock, kEndingWait, [this] { return job_ != Job::kEnding; }))
    return SANE_STATUS_DEVICE_BUSY;
  if (job_ == Job::kFinished) {
    const SANE_Status f = failure_;
    failure_ = SANE_STATUS_GOOD;
    return f != SANE_STATUS_GOOD ? f : SANE_STATUS_NO_DOCS;
  }
  if (job_ == Job::kIdle) {
    if (!cv_.wait_for(lock, kReadyWait, [this] { return ready_; })) return SANE_STATUS_IO_ERROR;
    ScanSettings s = options_->Settings();
    preview_ = options_->Preview();
    flatbed_ = s.nImgPos == 3;
    job_ = Job::kRunning;
    ready_ = false;
    jobOpen_ = true;
    pagesRead_ = 0;
    sawScanning_ = cancelBeforeScanning_ = false;
    jam_ = 0;
    jamCleared_ = false;
    ourCancel_ = false;
    failure_ = SANE_STATUS_GOOD;
    pagesBegun_ = 0;
    complete_.clear();
    Log(2, "starting a %s at %d dpi", preview_ ? "preview" : "scan", s.nRez);
    DoVadUviStart(&s, preview_ ? 1 : 0);
  } else if (jam_ != 0) {
    // A page scanned before the jam comes first; its id may still be on
    // its way.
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
    if (!jamCleared_)
      return jam_ == SCN_STATUS_COVER_OPEN ? SANE_STATUS_COVER_OPEN : SANE_STATUS_JAMMED;
    // The user has cleared it: the job goes on.
    jam_ = 0;
    jamCleared_ = false;
    DoVadUviStartAfterJam();
  }
  if (preview_ && pagesBegun_ > 0) {
    // A preview is one page.
    return SANE_STATUS_NO_DOCS;
  }
  wantPage_ = true;
  pageForStart_ = false;
  const bool got = cv_.wait_for(lock, kPageWait, [this] {
    return pageForStart_ || !wantPage_ || job_ != Job::kRunning || jam_ != 0 ||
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
  if (jam_ != 0) return jam_ == SCN_STATUS_COVER_OPEN ? SANE_STATUS_COVER_OPEN : SANE_STATUS_JAMMED;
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
    p->format = readGeo_.colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p->last_frame = SANE_TRUE;
    p->depth = readGeo_.lineart ? 1 : 8;
    p->pixels_per_line = static_cast<SANE_Int>(readGeo_.width);
    p->lines = static_cast<SANE_Int>(readGeo_.height);
    p->bytes_per_line = static_cast<SANE_Int>(readGeo_.kept);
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
