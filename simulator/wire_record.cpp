// The wire record: every driver call of the simulated scanner, appended when
// it returns, and the views of it that tests read; and the wire file, the
// same calls as text lines.
#include <chrono>
#include <cinttypes>
#include <utility>

#include "simulator/state.h"

namespace dvd {
namespace sim {

namespace {

// The calling thread's last error, as the driver contract has it.
thread_local uint32_t t_lastError = 0;

// The wire file's stamps: the system's monotonic clock in microseconds,
// real time in both builds (the test clock speed-up does not apply), so
// that a record can be set beside other clocks of the same run.
int64_t Micros() {
  // The steady clock's zero point is arbitrary, so these stamps serve only for differences until
  // they are tied to another clock.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Unlike the steady clock, this one can jump when the system time is set, which is why it is read
// once for the header and not for each call.
int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* CallName(Exchange::Kind kind) {
  switch (kind) {
    case Exchange::Kind::kEnumerate:
      return "enumerate";
    case Exchange::Kind::kOpen:
      return "open";
    case Exchange::Kind::kClose:
      return "close";
    case Exchange::Kind::kIoctl:
      return "ioctl";
    case Exchange::Kind::kRead:
      return "read";
    case Exchange::Kind::kWrite:
      return "write";
    case Exchange::Kind::kCancel:
      return "cancel";
  }
  // Reached only by a value outside the cases above, so that a line still has a word in its call
  // column.
  return "?";
}

}  // namespace

WireFile::~WireFile() {
  if (file_) std::fclose(file_);
}

bool WireFile::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) return false;
  // A whole page is thousands of reads: write in big blocks.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  // The two clocks are read back to back so that their difference places any stamp in real time:
  // with monotonic 1000 and realtime 5000000 in the header, a call stamped 1500 began at 5000500.
  const int64_t monotonic = Micros();
  const int64_t wall = WallMicros();
  std::fprintf(file_,
               "# dovaduvi-sim wire file\n"
               "# clock monotonic_us=%" PRId64 " realtime_us=%" PRId64
               "\n"
               "# start_us end_us thread call ok error pipe size bytes ioctl request head [path]\n",
               monotonic, wall);
  return true;
}

void WireFile::Write(const Exchange& x) {
  if (!file_) return;
  const bool ioctl = x.kind == Exchange::Kind::kIoctl;
  const std::vector<uint8_t>& data = x.kind == Exchange::Kind::kWrite ? x.out : x.in;
  // A read counts the bytes that came, not the size of its buffer; a write counts what was sent
  // and an ioctl what is in its input buffer. The other calls stay at 0.
  uint32_t bytes = 0;
  if (x.kind == Exchange::Kind::kRead) bytes = x.got;
  if (x.kind == Exchange::Kind::kWrite || ioctl) bytes = static_cast<uint32_t>(data.size());
  // Room for six bytes as two hex digits each, plus the terminator. Every pass overwrites the
  // terminator of the one before, so 1b 2a becomes "1b2a"; without data the dash stays and the
  // column is never blank.
  char head[13] = "-";
  const size_t n = data.size() < 6 ? data.size() : 6;
  for (size_t i = 0; i < n; ++i) std::snprintf(head + 2 * i, 3, "%02x", data[i]);
  char code[9] = "-";
  if (ioctl) std::snprintf(code, sizeof code, "%" PRIx32, x.ioctl);
  char request[3] = "-";
  // The request code is printed only when the block sent has exactly the extended layout;
  // otherwise the dash stays.
  if (ioctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST && x.out.size() == sizeof(DvdIoBlockEx))
    std::snprintf(request, sizeof request, "%02x", x.request);
  std::fprintf(file_,
               "%" PRId64 " %" PRId64 " %" PRIu32 " %s %d %" PRIu32 " %d %" PRIu32 " %" PRIu32
               " %s %s %s%s%s\n",
               x.startMicros, x.endMicros, x.threadId, CallName(x.kind), x.ok ? 1 : 0, x.error,
               x.pipe, x.size, bytes, code, request, head, x.path.empty() ? "" : " ",
               x.path.c_str());
}

void SetThreadError(uint32_t error) { t_lastError = error; }
uint32_t ThreadError() { return t_lastError; }

// Begins an exchange that the caller fills in and hands to Log. The end tick equals the start
// until then, and the finer clock is read only when a wire file is open.
Exchange Simulator::State::Start(Exchange::Kind kind) const {
  Exchange x;
  x.kind = kind;
  x.tick = x.endTick = Tick();
  x.threadId = ThreadNumber();
  x.timeoutSeconds = ReadTimeout();
  if (wire.IsOpen()) x.startMicros = Micros();
  return x;
}

// Completes the exchange and gives back 1 or 0 as the call's result. It takes no lock itself, so
// the caller must hold the mutex under which the views read the record. With a record kept, x may
// be moved from and must not be used afterwards.
uint32_t Simulator::State::Log(Exchange& x, bool ok, uint32_t error) {
  x.ok = ok;
  x.error = ok ? 0 : error;
  x.endTick = Tick();
  if (wire.IsOpen()) {
    x.endMicros = Micros();
    // Must come before the move into the record below, which empties the buffers of x.
    wire.Write(x);
  }
  if (opt.keepRecord) {
    // Makes room before appending: at a limit of 3 with 3 entries, the oldest goes and the new one
    // brings it back to 3. A limit of 0 empties the record and keeps nothing.
    while (!record.empty() && record.size() >= opt.recordLimit) {
      record.pop_front();
      ++recordDropped;
    }
    if (opt.recordLimit > 0) record.push_back(std::move(x));
  }
  // Success leaves the thread's earlier error as it was.
  if (!ok) SetThreadError(error);
  return ok ? 1 : 0;
}

std::vector<Exchange> Simulator::Record() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::vector<Exchange>(state_->record.begin(), state_->record.end());
}

uint64_t Simulator::RecordDropped() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->recordDropped;
}

// Starts all the views afresh, not the record alone; the wire file keeps its lines.
void Simulator::ClearRecord() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->record.clear();
  state_->recordDropped = 0;
  state_->requests.clear();
  state_->pages.clear();
  state_->pagesQueued = 0;
}

// Read from the record, so calls dropped at the limit are absent, while failed ones are included.
std::vector<uint8_t> Simulator::VendorRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<uint8_t> codes;
  for (const Exchange& x : state_->record)
    if (x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST &&
        x.out.size() == 24)
      codes.push_back(x.request);
  return codes;
}

// Failed writes are left out, and so are those the record has dropped.
std::vector<std::vector<uint8_t>> Simulator::Written() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::vector<uint8_t>> out;
  for (const Exchange& x : state_->record)
    if (x.kind == Exchange::Kind::kWrite && x.ok) out.push_back(x.out);
  return out;
}

std::vector<ScanRequest> Simulator::ScanRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::vector<PageRecord> Simulator::Pages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pages;
}

size_t Simulator::PageCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<size_t>(state_->pagesQueued);
}

}  // namespace sim
}  // namespace dvd
