// The caller's side for the end-to-end tests: a window that collects the
// posted messages, the scanner simulator installed as the driver, the test
// clock speed-up, a capture of every trace line, and the page folder under a
// temporary path of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "dovaduvi/window.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {

// The clock speed-up of these tests: 500 ms cycles take 10 ms.
constexpr uint32_t kScale = 50;
// Generous bounds (library milliseconds) for waits that end on an event;
// they only matter when something is wrong.
constexpr uint32_t kLong = 120000;

// One posted message, with the tick (library milliseconds) of its arrival.
struct Msg {
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  uint32_t tick = 0;
};
std::string Describe(const Msg& m);
std::string Describe(const std::vector<Msg>& ms);

// (message, wParam, lParam) without the tick, for sequence assertions.
struct Triple {
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
  bool operator==(const Triple& o) const {
    return message == o.message && wParam == o.wParam && lParam == o.lParam;
  }
};
std::ostream& operator<<(std::ostream& os, const Triple& t);
Triple Status(int32_t code, int32_t pageCount);
Triple FileId(uint32_t id, int32_t lParam);
Triple PreviewId(uint32_t id, int32_t lParam);
std::vector<Triple> Triples(const std::vector<Msg>& ms);

// The caller's window and every message it has received.
class Window {
 public:
  Window();
  ~Window();
  void* handle() const { return handle_; }

  // Take messages off the queue until one from index `from` on matches
  // (checked also against those already received). Return its index, or -1
  // when timeoutMs (library milliseconds) ran out.
  int WaitFor(const std::function<bool(const Msg&)>& match, size_t from = 0,
              uint32_t timeoutMs = kLong);
  int WaitStatus(int32_t status, size_t from = 0, uint32_t timeoutMs = kLong);
  int WaitMessage(uint32_t message, size_t from = 0, uint32_t timeoutMs = kLong);
  // Take whatever has arrived, waiting up to timeoutMs for the first one.
  void Drain(uint32_t timeoutMs = 0);
  // Keep receiving for timeoutMs.
  void Collect(uint32_t timeoutMs);
  // Forget the messages received so far.
  void Clear() {
    all_.clear();
    all_.shrink_to_fit();
  }

  size_t size() const { return all_.size(); }
  const std::vector<Msg>& all() const { return all_; }
  std::vector<Msg> Since(size_t from) const;
  std::vector<Msg> Between(size_t from, size_t to) const;

 private:
  bool Receive(uint32_t timeoutMs);
  void* handle_ = nullptr;
  std::vector<Msg> all_;
};

// Only the messages of one number, or the statuses without the idle ones.
std::vector<Msg> OnlyMessage(const std::vector<Msg>& ms, uint32_t message);
std::vector<Msg> OnlyStatus(const std::vector<Msg>& ms, int32_t status);

// Every text that reaches the debugger output, in order. WriteLog lines reach
// it with the flags word's bit 4 set: a timestamp, then the message followed
// by "\r\n".
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::vector<std::string> Lines() const;
  // Index of the first text from `from` on that equals `text`, or -1.
  int Find(const std::string& text, size_t from = 0) const;
  bool Has(const std::string& text) const { return Find(text) >= 0; }
  size_t Count(const std::string& text) const;
  // True when any text contains `part`.
  bool Contains(const std::string& part) const;
  // Wait until `text` has been traced at an index from `from` on (library
  // milliseconds); its index or -1.
  int WaitFor(const std::string& text, size_t from = 0, uint32_t timeoutMs = kLong) const;
  size_t size() const;
  // The texts that begin with `prefix`.
  std::vector<std::string> StartingWith(const std::string& prefix) const;
  // WriteLog's form of a message.
  static std::string Log(const std::string& message) { return message + "\r\n"; }
  void Clear();

 private:
  static void Hook(void* context, const char* text);
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The temporary path of this test process (a fresh folder, set as TMPDIR)
// and page folders under it.
std::string TempPath();
// Create a folder under the temporary path; return its full path.
std::string MakeFolder(const std::string& name);
// The full name of a page file, as the library names it.
std::string PagePath(const std::string& folder, uint32_t id);
bool FileExists(const std::string& path);
std::vector<uint8_t> ReadFile(const std::string& path);
// Page files in a folder.
size_t CountFiles(const std::string& folder);
void RemoveFiles(const std::string& folder);

// The free space that IsDiskSpaceLow sees while a test sets it.
void SetFreeSpace(uint64_t bytes);
// The free-space query fails (it reports 0 bytes and false).
void FailFreeSpaceQuery();
void RestoreFreeSpace();

// Scan settings of the tests: the worked example of the scan request (A4,
// 300 dpi, colour, TIFF, bitmap page files), source AUTO.
ScanSettings ColourSettings();
ScanSettings GreySettings();
// JPEG compression: a raw page file.
ScanSettings RawJpegSettings();

// Simulator options of the tests: small pages (so that page files stay
// small), credentials accepted as given.
sim::Options SimOptions(uint32_t pages = 1);

// A paper jam raised by the first PageDataReq of the job's first page; it
// clears by itself after clearAfterMs (0: only ClearCondition clears it).
sim::Condition PollJam(uint32_t clearAfterMs);

// A caller record with credentials and a folder name.
MachineInfo CallerRecord(const char* folder = "pages");

// A driver between the library and a simulator that passes every call on,
// except that chosen vendor requests are delayed or never answered (the
// call fails with DVD_ERROR_SEM_TIMEOUT after the time-out in force, as a
// silent scanner's does), and that bulk-in reads can fall silent from a
// chosen read on. Install it with DoVadUviSetDriver(pass.Driver()); it must
// outlive the connection. A cancel reaches the inner driver; the delays and
// silences of the pass-through itself are not cut short by it.
class PassThrough {
 public:
  explicit PassThrough(const DvdDriver* inner);
  const DvdDriver* Driver() const { return &table_; }

  // Vendor request `code` is passed on after ms library milliseconds.
  void Delay(uint8_t code, uint32_t ms);
  // Vendor request `code` is never answered.
  void Silence(uint8_t code);
  // From the read after the first one whose delivered bytes match, every
  // bulk-in read delivers nothing: it waits for the read time-out in force
  // and fails.
  void SilenceReadsAfter(std::function<bool(const uint8_t*, uint32_t)> match);
  // The read time-outs (seconds) of the silent reads so far.
  std::vector<uint32_t> SilentReadTimeouts() const;

 private:
  static int Ioctl(void* context, DvdHandle handle, uint32_t code, const void* in, uint32_t inSize,
                   void* out, uint32_t outSize, uint32_t* returned);
  static int Read(void* context, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got);
  static uint32_t LastError(void* context);
  // Wait as a silent scanner makes the caller wait, then fail.
  int TimeOut(uint32_t seconds) const;

  const DvdDriver* inner_;
  DvdDriver table_;
  mutable std::mutex mutex_;
  uint32_t delayMs_[256] = {};
  bool silent_[256] = {};
  std::function<bool(const uint8_t*, uint32_t)> readMatch_;
  bool readsSilent_ = false;
  std::vector<uint32_t> silentReads_;
  std::atomic<uint32_t> timeoutSeconds_{30};
};

// The base of the end-to-end tests: the clock speed-up, the trace capture,
// the window and the simulator; TearDown disconnects and restores the
// driver, the clock and the free-space query.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Create the simulator with these options and install it.
  sim::Simulator& Install(const sim::Options& options = SimOptions());
  // The same simulator behind a pass-through driver (pass_), installed.
  void InstallPassThrough(const sim::Options& options);
  // Install the simulator (when not done), connect with `record` (or the
  // default one) and expect 0.
  void ConnectOk(MachineInfo* record = nullptr);
  // Wait for the next READY status after `from`.
  int WaitReady(size_t from);
  // Start a job on a connection that is idle (after a fresh status 15);
  // return the window index from which the job's messages come.
  size_t Start(ScanSettings settings, int32_t preview = 0);
  // DoVadUviDisConnect, expecting 0.
  void Disconnect();

  // The message received at `index`.
  const Msg& At(int index) const { return window_->all()[static_cast<size_t>(index)]; }
  // The statuses (code, PageCount) received from `from` on, up to `to`.
  std::vector<Triple> Statuses(size_t from, size_t to) const;
  std::vector<Triple> Statuses(size_t from) const { return Statuses(from, window_->size()); }
  // The end of a job as the caller sees it: file id 0 with the last-page
  // flag (from ABORTING, or on request after a job end). Its index, or -1.
  int WaitNoMorePages(size_t from, uint32_t timeoutMs = kLong);
  // How many vendor requests with this code the simulator has received.
  size_t CountRequests(uint8_t code) const;
  // The ids posted with 2253 from `from` on, in order.
  std::vector<uint32_t> PostedIds(size_t from) const;

  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<PassThrough> pass_;
  std::unique_ptr<TraceCapture> traces_;
  std::unique_ptr<Window> window_;
  std::string folder_ = "pages";
  bool connected_ = false;
};

}  // namespace test
}  // namespace dvd
