#include "caller/connection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "caller/devices.h"
#include "caller/jobs.h"

namespace dvdcaller {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTurnMs = 20;  // one turn of the message thread
// How long a cancelled connection attempt may take to end cleanly.
constexpr auto kAbandonWait = std::chrono::milliseconds(700);
// The library's full page file name has to fit in 260 characters: the
// temporary path, a separator, the folder, a separator, up to 11 of id.
constexpr size_t kMaxPath = 260;

void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The first line of a file, or of the terminal's answer without echo.
bool ReadLine(std::FILE* in, bool quiet, std::string* line) {
  struct termios saved;
  const bool tty = quiet && isatty(fileno(in)) && tcgetattr(fileno(in), &saved) == 0;
  if (tty) {
    struct termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(in), TCSAFLUSH, &silent);
    std::fputs("Password: ", stdout);
    std::fflush(stdout);
  }
  char buffer[256];
  const bool got = std::fgets(buffer, sizeof buffer, in) != nullptr;
  if (tty) {
    tcsetattr(fileno(in), TCSAFLUSH, &saved);
    std::fputs("\n", stdout);
  }
  if (got) *line = buffer;
  Wipe(buffer, sizeof buffer);
  return got;
}

}  // namespace

void Wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

void WipeString(std::string* s) {
  if (!s->empty()) Wipe(&(*s)[0], s->size());
  s->clear();
}

int ReadPassword(const Logon& logon, std::string* password, std::string* error,
                 std::string* warning) {
  password->clear();
  warning->clear();
  if (logon.passwordFile.empty()) {
    if (const char* env = std::getenv("DOVADUVI_PASSWORD")) *password = env;
  } else if (logon.passwordFile == "-") {
    ReadLine(stdin, true, password);
  } else {
    std::FILE* in = std::fopen(logon.passwordFile.c_str(), "re");
    if (in == nullptr) {
      *error = "cannot read the password file " + logon.passwordFile + ": " + std::strerror(errno);
      return -1;
    }
    struct stat st;
    if (fstat(fileno(in), &st) == 0 && (st.st_mode & 077) != 0)
      *warning = "the password file " + logon.passwordFile +
                 " can be read by others than its owner (chmod 600 it)";
    ReadLine(in, false, password);
    const bool failed = std::ferror(in) != 0;
    const int err = errno;
    std::fclose(in);
    if (failed) {
      WipeString(password);
      *error = "cannot read the password file " + logon.passwordFile + ": " + std::strerror(err);
      return -1;
    }
  }
  while (!password->empty() && (password->back() == '\n' || password->back() == '\r'))
    password->pop_back();
  if (password->size() > sizeof(MachineInfo::Password) - 1) {
    WipeString(password);
    *error = "the password is longer than " + std::to_string(sizeof(MachineInfo::Password) - 1) +
             " characters";
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ the connection

Connection::Connection() = default;

Connection::~Connection() { Close(); }

int Connection::Open(const std::string& prefix, const DriverSelection* driver, std::string* error) {
  driver_ = driver;
  const std::string temp = TempPath();
  std::string name = temp + "/" + prefix + "-XXXXXX";
  if (name.size() + 2 + 11 >= kMaxPath ||
      name.size() - temp.size() - 1 >= sizeof(MachineInfo::FolderName)) {
    *error = "the temporary path " + temp + "/ is too long for the page file names";
    return -1;
  }
  if (mkdtemp(&name[0]) == nullptr) {
    *error = "cannot create a work folder in " + temp + "/: " + std::strerror(errno);
    return -1;
  }
  folder_ = name;
  folderName_ = name.substr(temp.size() + 1);
  window_ = DvdWindowCreate();
  if (window_ == nullptr) {
    *error = "cannot create the message window";
    return -1;
  }
  stop_ = false;
  pump_ = std::thread(&Connection::Pump, this);
  return 0;
}

namespace {

// What the calls on threads of their own share with the connection; it
// outlives the connection when the calls are left running.
struct Attempt {
  void* window = nullptr;
  MachineInfo info{};
  int32_t rc = 0;
  std::atomic<bool> connected{false};
  std::atomic<bool> disconnected{false};
};

}  // namespace

ConnectResult Connection::Connect(const Logon& logon, std::string* password,
                                  const Interrupts& interrupts) {
  std::shared_ptr<Attempt> a = std::make_shared<Attempt>();
  a->window = window_;
  CopyText(a->info.UserId, sizeof a->info.UserId, logon.user);
  CopyText(a->info.Password, sizeof a->info.Password, *password);
  CopyText(a->info.Code, sizeof a->info.Code, logon.code);
  CopyText(a->info.FolderName, sizeof a->info.FolderName, folderName_);
  WipeString(password);
  connected_ = true;  // also after a failure: the disconnect ends the attempts
  if (!interrupts) {
    a->rc = DoVadUviConnect(a->window, &a->info);
    a->connected = true;
  } else {
    // DoVadUviConnect blocks for up to 25 s; the front end answers its
    // interrupts meanwhile.
    std::thread connect([a] {
      a->rc = DoVadUviConnect(a->window, &a->info);
      a->connected.store(true, std::memory_order_release);
    });
    const int before = interrupts(0);
    bool interrupted = false;
    while (!a->connected.load(std::memory_order_acquire))
      if (interrupts(50) != before) {
        interrupted = true;
        break;
      }
    if (!interrupted) {
      connect.join();
    } else {
      // The disconnect ends the attempt; wait for both calls a little.
      const int second = interrupts(0);
      std::thread disconnect([a] {
        DoVadUviDisConnect();
        a->disconnected.store(true, std::memory_order_release);
      });
      const auto deadline = Clock::now() + kAbandonWait;
      bool stopNow = false;
      while (Clock::now() < deadline && !stopNow) {
        if (a->connected.load(std::memory_order_acquire) &&
            a->disconnected.load(std::memory_order_acquire)) {
          connect.join();
          disconnect.join();
          // A connection completed before the disconnect could see it (the
          // disconnect came before the connect had set anything up): end it.
          DoVadUviDisConnect();
          connected_ = false;
          Wipe(a->info.Password, sizeof a->info.Password);
          return ConnectResult::kCancelled;
        }
        stopNow = interrupts(20) != second;
      }
      // The library still works on the attempt: its calls are left to it.
      connect.detach();
      disconnect.detach();
      abandoned_ = true;
      connected_ = false;
      return ConnectResult::kCancelledBusy;
    }
  }
  Wipe(a->info.Password, sizeof a->info.Password);
  code_ = a->rc;
  if (code_ == 0) {
    machine_ = a->info;
    caps_ = CapabilitiesOf(machine_);
    return ConnectResult::kConnected;
  }
  if (code_ == DOVADUVI_CONNECT_TIMEOUT) return ConnectResult::kTimedOut;
  if (code_ == DOVADUVI_CONNECT_IN_USE) return ConnectResult::kInUse;
  return ConnectResult::kFailed;
}

ReadyResult Connection::WaitReady(uint32_t timeoutMs, const Interrupts& interrupts) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int before = interrupts ? interrupts(0) : 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_);
      if (!interrupts) cv_.wait_for(lock, std::chrono::milliseconds(kTurnMs));
      if (ready_) return diskLow_ ? ReadyResult::kDiskLow : ReadyResult::kReady;
      if (unplugged_) return ReadyResult::kUnplugged;
    }
    if (Clock::now() > deadline) return ReadyResult::kTimedOut;
    if (interrupts && interrupts(kTurnMs) != before) return ReadyResult::kCancelled;
  }
}

void Connection::Pump() {
  while (!stop_.load()) {
    DvdMessage m;
    int32_t got = DvdWindowGetMessage(window_, kTurnMs, &m);
    if (got < 0) break;
    std::lock_guard<std::mutex> lock(m_);
    // Every message queued now, in order, before the turn looks around.
    while (got == 1) {
      Note(m);
      if (sink_ != nullptr) sink_->OnMessage(m.message, m.wParam, m.lParam);
      got = DvdWindowGetMessage(window_, 0, &m);
    }
    if (sink_ != nullptr) sink_->OnTurn();
    cv_.notify_all();
  }
}

void Connection::Note(const DvdMessage& m) {
  if (m.message != VXSCN_SCAN_STATUS) return;
  if (m.wParam == SCN_STATUS_READY || m.wParam == SCN_STATUS_DISK_LOW) {
    // The first idle status after the last ClearReady tells.
    if (!ready_) diskLow_ = m.wParam == SCN_STATUS_DISK_LOW;
    ready_ = true;
  } else if (m.wParam == SCN_STATUS_ERROR && sink_ == nullptr) {
    // Outside a job only an unplugged scanner is told with status 13.
    unplugged_ = true;
  }
}

void Connection::Attach(JobSink* sink) {
  std::lock_guard<std::mutex> lock(m_);
  sink_ = sink;
}

void Connection::MarkUnplugged() { unplugged_ = true; }

bool Connection::DevicePresent() const { return driver_ == nullptr || driver_->ChosenPresent(); }

bool Connection::SawReady() {
  std::lock_guard<std::mutex> lock(m_);
  return ready_;
}

void Connection::ClearReady() {
  std::lock_guard<std::mutex> lock(m_);
  ready_ = false;
  diskLow_ = false;
}

void Connection::BeginDisconnect() {
  if (!connected_ || abandoned_ || disconnect_.joinable()) return;
  // The flag outlives the connection when Leave lets the call run on.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  disconnected_ = done;
  disconnect_ = std::thread([done] {
    DoVadUviDisConnect();
    done->store(true, std::memory_order_release);
  });
}

bool Connection::Disconnected() const {
  if (disconnected_) return disconnected_->load(std::memory_order_acquire);
  return !connected_;
}

void Connection::Leave() {
  if (disconnect_.joinable() && !Disconnected()) {
    disconnect_.detach();
    abandoned_ = true;
  }
  Close();
}

void Connection::Close() {
  // The library's threads end here; no page file is written after it.
  if (disconnect_.joinable())
    disconnect_.join();
  else if (connected_ && !abandoned_ && !disconnected_)
    DoVadUviDisConnect();
  connected_ = false;
  stop_ = true;
  if (pump_.joinable()) pump_.join();
  if (window_ != nullptr) DvdWindowDestroy(window_);
  window_ = nullptr;
  if (!folder_.empty()) {
    EmptyFolder(folder_);
    rmdir(folder_.c_str());
    folder_.clear();
  }
}

}  // namespace dvdcaller
