/*
 * Drives the library as a calling program would and records what comes back. A window pulls posted
 * messages into a growing list and a trace hook collects debugger texts; tests address both by
 * index, so a wait can resume where the last one stopped. The fixture puts a simulator, optionally
 * behind a pass-through driver, under the library, speeds up the clock, then connects, starts jobs
 * and disconnects. Waits and time-outs are in library milliseconds, which the clock scale shortens
 * in real time. Teardown has to disconnect before the driver, the window and the clock are taken
 * back.
 */
#include "tests/engine/harness.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "diag/trace.h"
#include "engine/threads.h"
#include "platform/platform.h"
#include "tests/support/worked_example.h"

namespace dvd {
namespace test {

// ------------------------------------------------------------ messages

std::string Describe(const Msg& m) {
  // Message 2253 with id 7 and lParam 1, received at tick 1200, prints as "2253(7,1)@1200".
  std::ostringstream os;
  os << m.message << "(" << m.wParam << "," << m.lParam << ")@" << m.tick;
  return os.str();
}

std::string Describe(const std::vector<Msg>& ms) {
  std::string out;
  for (const Msg& m : ms) out += Describe(m) + " ";
  return out;
}

std::ostream& operator<<(std::ostream& os, const Triple& t) {
  return os << t.message << "(" << t.wParam << "," << t.lParam << ")";
}

// Both numbers pass through uint32_t before they are widened to 64 bits, so a pageCount of -1 is
// held as 4294967295. It equals only a message whose lParam arrived without sign extension. FileId
// and PreviewId widen their lParam the same way.
Triple Status(int32_t code, int32_t pageCount) {
  return {VXSCN_SCAN_STATUS, static_cast<uint32_t>(code), static_cast<uint32_t>(pageCount)};
}
Triple FileId(uint32_t id, int32_t lParam) {
  return {VXSCN_SCANFILE_NUM, id, static_cast<uint32_t>(lParam)};
}
Triple PreviewId(uint32_t id, int32_t lParam) {
  return {VXSCN_PREVIEWFILE_NUM, id, static_cast<uint32_t>(lParam)};
}

std::vector<Triple> Triples(const std::vector<Msg>& ms) {
  std::vector<Triple> out;
  for (const Msg& m : ms) out.push_back({m.message, m.wParam, m.lParam});
  return out;
}

Window::Window() : handle_(DvdWindowCreate()) {}
Window::~Window() { DvdWindowDestroy(handle_); }

// The one place where messages enter all_. The tick is taken when the test picks the message up,
// so it can be later than the moment of posting.
bool Window::Receive(uint32_t timeoutMs) {
  DvdMessage m{};
  if (DvdWindowGetMessage(handle_, timeoutMs, &m) != 1) return false;
  all_.push_back({m.message, m.wParam, m.lParam, plat::GetTickCount()});
  return true;
}

// Looks through the messages already held first, then receives new ones. Messages that do not
// match stay in all_, so a later wait can still find them. With a timeoutMs of 0 only the held
// messages are looked at, and the queue is not touched.
int Window::WaitFor(const std::function<bool(const Msg&)>& match, size_t from, uint32_t timeoutMs) {
  for (size_t i = from; i < all_.size(); ++i) {
    if (match(all_[i])) return static_cast<int>(i);
  }
  const uint32_t start = plat::GetTickCount();
  for (;;) {
    // The unsigned difference stays right when the tick counter wraps past zero between the two
    // readings.
    const uint32_t spent = plat::GetTickCount() - start;
    if (spent >= timeoutMs) return -1;
    if (!Receive(timeoutMs - spent)) continue;
    // `from` may lie beyond the present end of the list, so a new message counts only once the
    // list has grown past that index.
    if (all_.size() > from && match(all_.back())) return static_cast<int>(all_.size() - 1);
  }
}

int Window::WaitStatus(int32_t status, size_t from, uint32_t timeoutMs) {
  return WaitFor(
      [status](const Msg& m) {
        return m.message == VXSCN_SCAN_STATUS && m.wParam == static_cast<uint32_t>(status);
      },
      from, timeoutMs);
}

int Window::WaitMessage(uint32_t message, size_t from, uint32_t timeoutMs) {
  return WaitFor([message](const Msg& m) { return m.message == message; }, from, timeoutMs);
}

// The time-out applies to the first message only; the rest are taken without waiting, and an empty
// queue ends the loop.
void Window::Drain(uint32_t timeoutMs) {
  if (!Receive(timeoutMs)) return;
  while (Receive(0)) {
  }
}

// Uses up the full time even when messages arrive, which lets a test show that nothing further was
// posted. WaitFor, by contrast, returns at its first match.
void Window::Collect(uint32_t timeoutMs) {
  const uint32_t start = plat::GetTickCount();
  for (;;) {
    const uint32_t spent = plat::GetTickCount() - start;
    if (spent >= timeoutMs) return;
    Receive(timeoutMs - spent);
  }
}

std::vector<Msg> Window::Since(size_t from) const { return Between(from, all_.size()); }

// `to` is exclusive and is cut to the list's end. An empty or reversed range, or a start past the
// end, gives an empty list.
std::vector<Msg> Window::Between(size_t from, size_t to) const {
  if (from >= to || from >= all_.size()) return {};
  return std::vector<Msg>(all_.begin() + from, all_.begin() + std::min(to, all_.size()));
}

std::vector<Msg> OnlyMessage(const std::vector<Msg>& ms, uint32_t message) {
  std::vector<Msg> out;
  for (const Msg& m : ms) {
    if (m.message == message) out.push_back(m);
  }
  return out;
}

std::vector<Msg> OnlyStatus(const std::vector<Msg>& ms, int32_t status) {
  std::vector<Msg> out;
  for (const Msg& m : ms) {
    if (m.message == VXSCN_SCAN_STATUS && m.wParam == static_cast<uint32_t>(status)) {
      out.push_back(m);
    }
  }
  return out;
}

// ------------------------------------------------------------ traces

TraceCapture::TraceCapture() {
  diag::SetFlagsWord(0x10);
  plat::SetDebugHook(&TraceCapture::Hook, this);
}

TraceCapture::~TraceCapture() {
  // The hook holds a raw pointer to this object, so it is taken off before the members are
  // destroyed.
  plat::SetDebugHook(nullptr, nullptr);
  diag::SetFlagsWord(0);
}

// A plain function pointer cannot carry an object, so `this` travels as the context. The lock lets
// a tracing thread append while the test thread searches.
void TraceCapture::Hook(void* context, const char* text) {
  auto* self = static_cast<TraceCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->texts_.emplace_back(text);
}

std::vector<std::string> TraceCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

// Compares whole texts, so a WriteLog message has to be given through Log(), which adds the line
// end. Contains is the one to use for a fragment.
int TraceCapture::Find(const std::string& text, size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = from; i < texts_.size(); ++i) {
    if (texts_[i] == text) return static_cast<int>(i);
  }
  return -1;
}

size_t TraceCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const std::string& t : texts_) n += t == text ? 1 : 0;
  return n;
}

bool TraceCapture::Contains(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& t : texts_) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

size_t TraceCapture::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_.size();
}

// Polls Find, which takes the mutex itself; holding it here as well would deadlock, since
// std::mutex is not recursive. The search comes before the clock check, so a time-out of 0 still
// looks once.
int TraceCapture::WaitFor(const std::string& text, size_t from, uint32_t timeoutMs) const {
  const uint32_t start = plat::GetTickCount();
  for (;;) {
    const int at = Find(text, from);
    if (at >= 0 || plat::GetTickCount() - start >= timeoutMs) return at;
    plat::Sleep(20);
  }
}

std::vector<std::string> TraceCapture::StartingWith(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& t : texts_) {
    // A text shorter than the prefix compares unequal, so it needs no length check of its own.
    if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
  }
  return out;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.clear();
}

// ------------------------------------------------------------ files

namespace {
// The folder that TempPath made, removed with all it holds when the process
// ends.
char g_madeTemp[64] = {};
// Runs from atexit. The name is kept in a plain array, which has no destructor and so is still
// readable then, and the error_code overload keeps a failed removal from throwing.
void RemoveMadeTemp() {
  std::error_code ignored;
  if (g_madeTemp[0] != '\0') std::filesystem::remove_all(g_madeTemp, ignored);
}
}  // namespace

// The lambda runs once per process, on the first call; later calls return the same path with its
// trailing slash. If mkdtemp fails, the path is /tmp/ itself, and no removal is registered, so the
// shared folder is left alone.
std::string TempPath() {
  static const std::string path = [] {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/dvd-engine-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) {
      std::snprintf(g_madeTemp, sizeof g_madeTemp, "%s", made);
      std::atexit(RemoveMadeTemp);
    }
    std::string dir = made != nullptr ? made : "/tmp";
    setenv("TMPDIR", dir.c_str(), 1);
    return dir + "/";
  }();
  return path;
}

// A folder that already exists is kept with its contents, which is why SetUp empties it
// afterwards.
std::string MakeFolder(const std::string& name) {
  const std::string path = TempPath() + name;
  mkdir(path.c_str(), 0700);
  return path;
}

// The id is printed as a signed number: 4294967295 gives a file named "-1".
std::string PagePath(const std::string& folder, uint32_t id) {
  return TempPath() + folder + "/" + std::to_string(static_cast<int32_t>(id));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; FileExists tells
// the two apart.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

size_t CountFiles(const std::string& folder) {
  size_t n = 0;
  // Names that begin with a dot are skipped, which covers the "." and ".." entries. A folder that
  // cannot be opened counts as 0 files.
  if (DIR* dir = opendir((TempPath() + folder).c_str())) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

// Empties the folder but keeps it, along with subfolders and dot files.
void RemoveFiles(const std::string& folder) {
  const std::string base = TempPath() + folder + "/";
  if (DIR* dir = opendir(base.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') unlink((base + e->d_name).c_str());
    }
    closedir(dir);
  }
}

namespace {
std::atomic<uint64_t> g_FreeBytes{0};
bool FakeFreeSpace(const char*, uint64_t* bytes) {
  *bytes = g_FreeBytes.load();
  return true;
}
}  // namespace

void SetFreeSpace(uint64_t bytes) {
  // The value is stored before the query is installed, so the first query already sees it. It
  // stays in force until RestoreFreeSpace, which TearDown calls.
  g_FreeBytes.store(bytes);
  SetFreeSpaceQueryForTest(&FakeFreeSpace);
}

void FailFreeSpaceQuery() {
  SetFreeSpaceQueryForTest([](const char*, uint64_t* bytes) {
    *bytes = 0;
    return false;
  });
}

void RestoreFreeSpace() { SetFreeSpaceQueryForTest(nullptr); }

// ------------------------------------------------------------ settings

ScanSettings ColourSettings() { return ExampleSettings(); }

ScanSettings GreySettings() {
  ScanSettings s = ColourSettings();
  s.nClrMode = 2;
  return s;
}

ScanSettings RawJpegSettings() {
  ScanSettings s = ColourSettings();
  s.nFileFormat = 1;
  s.nJpegCompRate = 3;
  return s;
}

sim::Condition PollJam(uint32_t clearAfterMs) {
  sim::Condition jam;
  jam.kind = sim::Condition::Kind::kJam;
  jam.trigger = sim::Condition::Trigger::kPageDataReq;
  jam.clearAfterMs = clearAfterMs;
  return jam;
}

sim::Options SimOptions(uint32_t pages) {
  sim::Options o;
  o.job.pages = pages;
  o.job.width = 70;
  o.job.height = 20;
  return o;
}

MachineInfo CallerRecord(const char* folder) {
  // The record starts zeroed, and snprintf cuts a string that is too long and still terminates it,
  // so the fields are valid C strings for any folder name.
  MachineInfo m{};
  std::snprintf(m.UserId, sizeof m.UserId, "%s", "scanuser");
  std::snprintf(m.Password, sizeof m.Password, "%s", "secret");
  std::snprintf(m.Code, sizeof m.Code, "%s", "1234");
  std::snprintf(m.FolderName, sizeof m.FolderName, "%s", folder);
  return m;
}

// ------------------------------------------------------------ pass-through driver

namespace {
// The error of this thread's last call that the pass-through failed itself;
// 0 when the inner driver's last error holds.
thread_local uint32_t t_ownError = 0;
}  // namespace

// The table begins as a copy of the inner one, but its context becomes this object. An entry that
// is copied and not replaced would hand the inner function the wrong context, so a driver function
// added to the table needs a wrapper here that passes d->context.
PassThrough::PassThrough(const DvdDriver* inner) : inner_(inner), table_(*inner) {
  table_.context = this;
  table_.open_interface_set = [](void* c) {
    const DvdDriver* d = static_cast<PassThrough*>(c)->inner_;
    // Forgets an earlier time-out of the pass-through's own, so that LastError reports the inner
    // driver's error for this call.
    t_ownError = 0;
    return d->open_interface_set(d->context);
  };
  table_.enum_interface = [](void* c, void* set, uint32_t index, char* path, uint32_t size,
                             uint32_t* required) {
    const DvdDriver* d = static_cast<PassThrough*>(c)->inner_;
    t_ownError = 0;
    return d->enum_interface(d->context, set, index, path, size, required);
  };
  table_.close_interface_set = [](void* c, void* set) {
    const DvdDriver* d = static_cast<PassThrough*>(c)->inner_;
    d->close_interface_set(d->context, set);
  };
  table_.open = [](void* c, const char* path, uint32_t access, uint32_t share) {
    const DvdDriver* d = static_cast<PassThrough*>(c)->inner_;
    t_ownError = 0;
    return d->open(d->context, path, access, share);
  };
  table_.ioctl = &PassThrough::Ioctl;
  table_.read = &PassThrough::Read;
  table_.write = [](void* c, DvdHandle h, const void* data, uint32_t size, uint32_t* written) {
    const DvdDriver* d = static_cast<PassThrough*>(c)->inner_;
    t_ownError = 0;
    return d->write(d->context, h, data, size, written);
  };
  table_.close = [](void* c, DvdHandle h) {
    const DvdDriver* d = static_cast<PassThrough*>(c)->inner_;
    t_ownError = 0;
    return d->close(d->context, h);
  };
  table_.last_error = &PassThrough::LastError;
  // The inner driver's waits end; the pass-through's own (Delay, Silence)
  // run to their end.
  table_.cancel = [](void* c, DvdHandle h) {
    const DvdDriver* d = static_cast<PassThrough*>(c)->inner_;
    // The inner driver may have no cancel function; the answer is then 1 without a call.
    return d->cancel != nullptr ? d->cancel(d->context, h) : 1;
  };
}

void PassThrough::Delay(uint8_t code, uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayMs_[code] = ms;
}

void PassThrough::Silence(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_[code] = true;
}

// The match function runs while mutex_ is held, so it must not call back into this object. Once
// reads have fallen silent, setting a new match does not wake them.
void PassThrough::SilenceReadsAfter(std::function<bool(const uint8_t*, uint32_t)> match) {
  std::lock_guard<std::mutex> lock(mutex_);
  readMatch_ = std::move(match);
}

std::vector<uint32_t> PassThrough::SilentReadTimeouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return silentReads_;
}

// The wait is in library time: the initial 30 seconds are 30000 library milliseconds, about 600 ms
// real at a scale of 50. The error is kept per thread, so it must be asked for on the thread whose
// call failed.
int PassThrough::TimeOut(uint32_t seconds) const {
  plat::Sleep(seconds * 1000);
  t_ownError = DVD_ERROR_SEM_TIMEOUT;
  return 0;
}

int PassThrough::Ioctl(void* context, DvdHandle handle, uint32_t code, const void* in,
                       uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
  PassThrough* self = static_cast<PassThrough*>(context);
  const DvdDriver* d = self->inner_;
  t_ownError = 0;
  // Notes the read time-out that the library sets, for use by later silent calls. The request
  // itself still goes on to the inner driver.
  if (code == DVD_IOCTL_SET_TIMEOUT && in != nullptr && inSize >= sizeof(DvdTimeouts)) {
    DvdTimeouts t;
    std::memcpy(&t, in, sizeof t);
    self->timeoutSeconds_.store(t.TimeoutRead);
  }
  if (code == DVD_IOCTL_SEND_USB_REQUEST && in != nullptr && inSize >= sizeof(DvdIoBlockEx)) {
    DvdIoBlockEx block;
    std::memcpy(&block, in, sizeof block);
    uint32_t delay = 0;
    bool silent = false;
    {
      // The lock covers only the table lookup. Held through the waits below, it would block other
      // threads' requests and reads.
      std::lock_guard<std::mutex> lock(self->mutex_);
      delay = self->delayMs_[block.bRequest];
      silent = self->silent_[block.bRequest];
    }
    // Silence wins over a delay set for the same code, and the request never reaches the inner
    // driver.
    if (silent) {
      *returned = 0;
      return self->TimeOut(self->timeoutSeconds_.load());
    }
    if (delay != 0) plat::Sleep(delay);
  }
  return d->ioctl(d->context, handle, code, in, inSize, out, outSize, returned);
}

// The silence check comes before the inner read and the match after it, so the read that matches
// is still delivered and the following one is the first to fail.
int PassThrough::Read(void* context, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got) {
  PassThrough* self = static_cast<PassThrough*>(context);
  const DvdDriver* d = self->inner_;
  t_ownError = 0;
  const uint32_t seconds = self->timeoutSeconds_.load();
  bool silent = false;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    silent = self->readsSilent_;
    if (silent) self->silentReads_.push_back(seconds);
  }
  if (silent) {
    *got = 0;
    return self->TimeOut(seconds);
  }
  const int ok = d->read(d->context, handle, buffer, size, got);
  // Taken only after the inner read has returned, since that read may block for its whole
  // time-out.
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (ok && *got > 0 && self->readMatch_ &&
      self->readMatch_(static_cast<const uint8_t*>(buffer), *got)) {
    self->readsSilent_ = true;
  }
  return ok;
}

uint32_t PassThrough::LastError(void* context) {
  const DvdDriver* d = static_cast<PassThrough*>(context)->inner_;
  // An error of the pass-through's own hides the inner one until the next wrapped call on this
  // thread clears it.
  return t_ownError != 0 ? t_ownError : d->last_error(d->context);
}

// ------------------------------------------------------------ the fixture

void EndToEnd::SetUp() {
  // Comes first because it also sets TMPDIR, which has to point to the test's folder before the
  // library is used.
  TempPath();
  MakeFolder(folder_);
  RemoveFiles(folder_);
  plat::SetClockScale(kScale);
  traces_ = std::make_unique<TraceCapture>();
  window_ = std::make_unique<Window>();
}

void EndToEnd::TearDown() {
  // Disconnecting needs the driver and the window still in place, so it precedes their removal.
  // After a failed connect, or a Disconnect by the test itself, connected_ is false and this is
  // skipped.
  if (connected_) Disconnect();
  DoVadUviSetDriver(nullptr);
  RestoreFreeSpace();
  window_.reset();
  traces_.reset();
  plat::SetClockScale(1);
  RemoveFiles(folder_);
}

sim::Simulator& EndToEnd::Install(const sim::Options& options) {
  sim_ = std::make_unique<sim::Simulator>(options);
  EXPECT_EQ(DoVadUviSetDriver(sim_->Driver()), 0);
  return *sim_;
}

void EndToEnd::InstallPassThrough(const sim::Options& options) {
  Install(options);
  // The pass-through points into the simulator's driver. pass_ is declared after sim_ in the
  // fixture and so is destroyed before it.
  pass_ = std::make_unique<PassThrough>(sim_->Driver());
  ASSERT_EQ(DoVadUviSetDriver(pass_->Driver()), 0);
}

void EndToEnd::ConnectOk(MachineInfo* record) {
  if (!sim_) Install();
  MachineInfo own = CallerRecord(folder_.c_str());
  // A failed assertion leaves only this function, not the test body, and connected_ then stays
  // false.
  ASSERT_EQ(DoVadUviConnect(window_->handle(), record != nullptr ? record : &own), 0);
  connected_ = true;
}

int EndToEnd::WaitReady(size_t from) { return window_->WaitStatus(SCN_STATUS_READY, from); }

size_t EndToEnd::Start(ScanSettings settings, int32_t preview) {
  // Start only while the scan thread is idle: after a status 15.
  window_->Drain();
  // Taken after the drain, so a READY that was already waiting in the queue lies before this index
  // and cannot pass for a fresh one.
  const size_t now = window_->size();
  EXPECT_GE(WaitReady(now), 0);
  // Lies just past the fresh READY, so a WaitReady from here finds a later one. For example, with
  // 5 messages drained and READY arriving as index 5, `from` is 6.
  const size_t from = window_->size();
  EXPECT_EQ(DoVadUviStart(&settings, preview), 1);
  return from;
}

void EndToEnd::Disconnect() {
  EXPECT_EQ(DoVadUviDisConnect(), 0);
  // Keeps TearDown from disconnecting a second time.
  connected_ = false;
}

std::vector<Triple> EndToEnd::Statuses(size_t from, size_t to) const {
  return Triples(OnlyMessage(window_->Between(from, to), VXSCN_SCAN_STATUS));
}

int EndToEnd::WaitNoMorePages(size_t from, uint32_t timeoutMs) {
  return window_->WaitFor(
      [](const Msg& m) { return m.message == VXSCN_SCANFILE_NUM && m.wParam == 0; }, from,
      timeoutMs);
}

// Counts what arrived at the simulator: a request silenced by pass_ is missing, and a delayed one
// appears only after its delay. A simulator must be installed first.
size_t EndToEnd::CountRequests(uint8_t code) const {
  const std::vector<uint8_t> r = sim_->VendorRequests();
  return static_cast<size_t>(std::count(r.begin(), r.end(), code));
}

// The closing id 0 is part of the list, so a job of three pages whose end was told once gives four
// entries.
std::vector<uint32_t> EndToEnd::PostedIds(size_t from) const {
  std::vector<uint32_t> ids;
  for (const Msg& m : OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM)) {
    ids.push_back(static_cast<uint32_t>(m.wParam));
  }
  return ids;
}

}  // namespace test
}  // namespace dvd
