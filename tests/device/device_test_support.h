// Helpers of the device object's tests: the clock speed-up, the installed
// driver, the captured trace lines and byte strings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/com.h"
#include "dovaduvi/driver.h"
#include "platform/platform.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {

// The clock runs this many times faster in every device test.
constexpr uint32_t kClockScale = 100;

// Bytes from a text of hex pairs ("00 00 00 0C 21 81").
std::vector<uint8_t> Hex(const std::string& text);
// Bytes of a text.
std::vector<uint8_t> Bytes(const std::string& text);
// a followed by b.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b);
// Hex pairs of bytes, for failure messages.
std::string ToHex(const std::vector<uint8_t>& bytes);

// A simulator fault: count reads in a row, from the nth read on, that succeed
// with no bytes.
sim::Fault EmptyReads(uint32_t count, uint32_t nth = 1);

// Every debugger output text while it lives, with the time stamps taken off:
// a DebugTrace line loses its leading "MM/DD/YYYY hh:mm:ss:mmm ", and the
// time stamp that WriteLog emits on its own is dropped. WriteLog lines reach
// the debugger output too (the flags word is 0x10 while it lives).
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::vector<std::string> Lines() const;
  // The lines equal to text.
  size_t Count(const std::string& text) const;
  bool Has(const std::string& text) const { return Count(text) != 0; }
  // Whether any line contains text.
  bool Contains(const std::string& text) const;
  void Clear();

 private:
  static void Hook(void* context, const char* text);
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  uint32_t savedFlags_;
};

// The clock speed-up and an installed driver for one test; the platform's
// default driver and the normal clock afterwards.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Install(const DvdDriver* driver);
};

// A device object opened on a fresh scanner simulator: Open installs the
// simulator's driver, opens the device and clears the simulator's record;
// both are gone before the driver is taken back.
class SimDeviceTest : public DeviceTest {
 protected:
  void Open(const sim::Options& options = sim::Options());
  void TearDown() override;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<CDoVadUviCom> com_;
};

// A folder of its own under the temporary path for page files (the name
// given to ReadData), removed with everything in it at the end.
class PageFolder {
 public:
  PageFolder();
  ~PageFolder();
  const char* name() const { return name_.c_str(); }
  // The full name of the page file with this id.
  std::string FileName(uint32_t fileId) const;
  bool Exists(uint32_t fileId) const;
  std::vector<uint8_t> Read(uint32_t fileId) const;
  size_t FileCount() const;

 private:
  std::string name_;
  std::string path_;
};

}  // namespace test
}  // namespace dvd
