/*
 * Gives device tests their surroundings and takes them away again: byte helpers, a capture of
 * debugger output, fixtures that install a driver under a faster clock, and a folder for page
 * files. The driver, clock scale, debug hook and flags word are shared by the whole process, so
 * what a constructor or SetUp changes, the matching destructor or TearDown sets back. A simulator
 * test calls Open first, then works through com_ and checks what sim_ recorded.
 */
#include "device_test_support.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "diag/trace.h"
#include "pagefile/scan_file.h"

namespace dvd {
namespace test {

// Characters that aren't hex digits are skipped and don't end a pair, so "0C 21" and "0C21" both
// give 12 and 33. For "0C", high holds 0 and then 0 * 16 + 12 is pushed. An odd digit at the end
// is dropped.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Two digits, a space and the terminating null.
  char pair[4];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X ", b);
    text += pair;
  }
  return text;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

sim::Fault EmptyReads(uint32_t count, uint32_t nth) {
  sim::Fault fault;
  fault.call = sim::Fault::Call::kRead;
  fault.nth = nth;
  fault.count = count;
  fault.action = sim::Fault::Action::kNoBytes;
  return fault;
}

// ------------------------------------------------------------ trace capture

namespace {

// A '9' in shape stands for any digit, other characters for themselves. Only the start of text has
// to match. A text that is too short fails at its null, so nothing beyond it is read.
bool Digits(const char* text, const char* shape) {
  for (; *shape != '\0'; ++shape, ++text) {
    if (*shape == '9') {
      if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    } else if (*text != *shape) {
      return false;
    }
  }
  return true;
}

// "MM/DD/YYYY hh:mm:ss:mmm " before a DebugTrace message.
const char kDebugStamp[] = "99/99/9999 99:99:99:999 ";
// The whole first write of a WriteLog line.
const char kLogStamp[] = "9999/99/99 99:99:99:999  ";

}  // namespace

// The flags word is saved before it is overwritten. The destructor clears the hook instead of
// putting an earlier one back, so two captures must not overlap.
TraceCapture::TraceCapture() : savedFlags_(diag::FlagsWord()) {
  diag::SetFlagsWord(diag::kFlagDebugger);
  plat::SetDebugHook(&TraceCapture::Hook, this);
}

TraceCapture::~TraceCapture() {
  plat::SetDebugHook(nullptr, nullptr);
  diag::SetFlagsWord(savedFlags_);
}

void TraceCapture::Hook(void* context, const char* text) {
  auto* self = static_cast<TraceCapture*>(context);
  std::string line(text);
  // The length must be exact here: a line that goes on after this stamp carries a message and is
  // kept.
  if (line.size() == sizeof kLogStamp - 1 && Digits(text, kLogStamp)) return;
  if (line.size() >= sizeof kDebugStamp - 1 && Digits(text, kDebugStamp)) {
    line.erase(0, sizeof kDebugStamp - 1);
  }
  std::lock_guard<std::mutex> lock(self->lock_);
  self->lines_.push_back(line);
}

std::vector<std::string> TraceCapture::Lines() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lines_;
}

size_t TraceCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(lock_);
  size_t n = 0;
  for (const std::string& line : lines_) n += line == text ? 1 : 0;
  return n;
}

bool TraceCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  lines_.clear();
}

// ------------------------------------------------------------ fixture

void DeviceTest::SetUp() { plat::SetClockScale(kClockScale); }

void DeviceTest::TearDown() {
  DoVadUviSetDriver(nullptr);
  plat::SetClockScale(1);
}

// ASSERT_EQ leaves only this function when it fails; the calling test runs on.
void DeviceTest::Install(const DvdDriver* driver) { ASSERT_EQ(0, DoVadUviSetDriver(driver)); }

void SimDeviceTest::Open(const sim::Options& options) {
  sim_.reset(new sim::Simulator(options));
  Install(sim_->Driver());
  // The device object copies the driver table when it is made, so the simulator's driver has to be
  // installed before this line.
  com_.reset(new CDoVadUviCom);
  ASSERT_EQ(0, com_->InitVxUscScn());
  // Drops the calls made by opening, so that a test's record starts with its own.
  sim_->ClearRecord();
}

void SimDeviceTest::TearDown() {
  // The device object goes first because its copied table still leads into the simulator.
  com_.reset();
  sim_.reset();
  DeviceTest::TearDown();
}

// ------------------------------------------------------------ page folder

PageFolder::PageFolder() {
  static std::atomic<int> counter{0};
  // The process id keeps test programs running side by side apart, the counter the folders within
  // one.
  name_ = "dvd-device-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  char temp[plat::kMaxPath + 1];
  const uint32_t n = plat::GetTempPath(sizeof temp, temp);
  path_ = std::string(temp, n) + name_;
  std::filesystem::create_directories(path_);
}

PageFolder::~PageFolder() {
  // With an error code remove_all reports a failure without throwing, which a destructor must not
  // do.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

// Returns an empty string when PageFileName fails; Exists then gives false and Read no bytes.
std::string PageFolder::FileName(uint32_t fileId) const {
  char name[plat::kMaxPath + 1];
  if (!PageFileName(name_.c_str(), fileId, name, sizeof name)) return std::string();
  return name;
}

bool PageFolder::Exists(uint32_t fileId) const { return std::filesystem::exists(FileName(fileId)); }

// A missing file and an empty one both give an empty vector; Exists tells them apart.
std::vector<uint8_t> PageFolder::Read(uint32_t fileId) const {
  std::ifstream file(FileName(fileId), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>());
}

// Counts whatever lies directly in the folder, so a stray file shows up as well as the expected
// pages.
size_t PageFolder::FileCount() const {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace test
}  // namespace dvd
