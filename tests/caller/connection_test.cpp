// The devices by name, the logon, a connect that times out or is
// cancelled, and a disconnect that the front end need not wait for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "tests/caller/caller_fixture.h"

namespace dvdcaller {
namespace test {
namespace {

struct PathCase {
  const char* path;
  const char* name;
  const char* described;
};
const PathCase kPathCases[] = {
    {"\\\\?\\usb#vid_5a5a&pid_0d0d#3-1.4#{6bdd1fc6}", "usb:3-1.4",
     "USB device 5a5a:0d0d, on USB port 3-1.4"},
    {"\\\\?\\USB#VID_5A5A&PID_0D0D&MI_00#Sim0001#{6bdd1fc6}", "usb:Sim0001",
     "USB device 5a5a:0d0d, interface 00, serial Sim0001"},
    {"\\\\?\\usb#vid_5a5a&pid_0d0d", "\\\\?\\usb#vid_5a5a&pid_0d0d", "USB device 5a5a:0d0d"},
};

TEST(DeviceNames, AScannerIsNamedByWhereItIsPluggedIn) {
  for (const PathCase& c : kPathCases) {
    const DeviceEntry e = EntryOf(c.path, false);
    EXPECT_EQ(e.name, c.name) << c.path;
    EXPECT_EQ(DescribePath(c.path), c.described) << c.path;
    // No such device in sysfs: the USB ids stand for the strings.
    EXPECT_EQ(e.Description(), "USB vendor 5a5a product 0d0d multi-function peripheral");
  }
  EXPECT_EQ(EntryOf("anything", true).name, "sim");
  EXPECT_EQ(EntryOf("anything", true).Description(), "dovaduvi simulator virtual device");
}

class SelectionTest : public CallerTest {
 protected:
  void Silent();
};

TEST_F(SelectionTest, TheLibraryOpensTheScannerChosenByName) {
  dvd::sim::Options o = Pages(1);
  const std::string second = "\\\\?\\usb#vid_5a5a&pid_0d0d#2-3#{6bdd1fc6}";
  o.interfaces = {{"\\\\?\\other#device", false},
                  {"\\\\?\\usb#vid_5a5a&pid_0d0d#1-1#{6bdd1fc6}", false},
                  {second, true}};
  sim_.reset(new dvd::sim::Simulator(o));
  // As the platform's driver, not the simulator: names by their ports.
  driver_.reset(new DriverSelection(sim_->Driver(), false));
  std::vector<DeviceEntry> scanners = driver_->Scanners();
  ASSERT_EQ(scanners.size(), 2u);
  EXPECT_EQ(scanners[0].name, "usb:1-1");
  EXPECT_EQ(scanners[1].name, "usb:2-3");
  DeviceEntry chosen;
  EXPECT_EQ(driver_->Select("usb:9-9", &chosen), -1);
  ASSERT_EQ(driver_->Select("usb:2-3", &chosen), 0);
  EXPECT_EQ(chosen.path, second);
  // The library finds only the chosen one (the first is no scanner of its
  // own), and connects to it.
  connection_.reset(new Connection);
  std::string error, password;
  ASSERT_EQ(connection_->Open("dvdcaller", driver_.get(), &error), 0) << error;
  EXPECT_EQ(connection_->Connect(Logon(), &password, nullptr), ConnectResult::kConnected);
  EXPECT_TRUE(driver_->ChosenPresent());
  sim_->Unplug();
  EXPECT_FALSE(driver_->ChosenPresent());
}

// A scanner that never answers a connection request, chosen and opened.
void SelectionTest::Silent() {
  sim_.reset(new dvd::sim::Simulator(Pages(1)));
  sim_->AddFault(dvd::sim::Fault::Fail(dvd::sim::Fault::Call::kVendorRequest, 1, UINT32_MAX, 0x41,
                                       DVD_ERROR_SEM_TIMEOUT));
  driver_.reset(new DriverSelection(sim_->Driver(), true));
  DeviceEntry chosen;
  ASSERT_EQ(driver_->Select("", &chosen), 0);
  connection_.reset(new Connection);
  std::string error;
  ASSERT_EQ(connection_->Open("dvdcaller", driver_.get(), &error), 0) << error;
}

TEST_F(SelectionTest, NoAnswerTimesOutAfterTheLibrarysWait) {
  Silent();
  std::string password;
  EXPECT_EQ(connection_->Connect(Logon(), &password, nullptr), ConnectResult::kTimedOut);
  EXPECT_EQ(connection_->Code(), DOVADUVI_CONNECT_TIMEOUT);
}

TEST_F(SelectionTest, AnInterruptEndsTheConnectionAttempt) {
  Silent();
  std::string password = "secret";
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  auto interrupts = [&](uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ++calls > 4 ? 1 : 0;  // an interrupt after about 200 ms
  };
  const ConnectResult r = connection_->Connect(Logon(), &password, interrupts);
  EXPECT_EQ(r, ConnectResult::kCancelled);
  EXPECT_TRUE(password.empty());
  // Long before the library's 25 s (1.25 s at this clock) run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

// A disconnect on a thread of its own: the front end goes on taking the
// job's events meanwhile, and may leave without waiting for it.
constexpr uint8_t kDisconnectReq = 0x42;

using DisconnectTest = CallerTest;

bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(DisconnectTest, EndsAJobThatAJamHoldsWhileTheEventsGoOn) {
  dvd::sim::Options o = Pages(3);
  dvd::sim::Condition jam;
  jam.page = 2;
  jam.clearAfterMs = 600000;  // never within the test
  o.job.conditions.push_back(jam);
  Connect(o);
  EXPECT_FALSE(connection_->Disconnected());
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<Event> events;
  Event e;
  bool jammed = false, stored = false;
  while (!jammed || !stored) {
    ASSERT_TRUE(job.Next(&e, 10000)) << Story(events);
    events.push_back(e);
    jammed = jammed || e.type == EventType::kJam;
    stored = stored || e.type == EventType::kPageStored;
  }
  // The cancel reaches the scanner, but the jam holds the job.
  job.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return Sent(kCancelReq) == 1; }, 10000));
  connection_->BeginDisconnect();
  connection_->BeginDisconnect();  // once
  // The job's messages are still taken while the library lets go.
  EXPECT_TRUE(WaitUntil(
      [&] {
        while (job.Next(&e, 0)) events.push_back(e);
        return connection_->Disconnected();
      },
      10000));
  EXPECT_FALSE(events.back().Last()) << Story(events);
  job.Abandon();
  ASSERT_TRUE(job.Next(&e, 1000));
  EXPECT_EQ(e.type, EventType::kCancelled);
  EXPECT_TRUE(e.unfinished);
  EXPECT_EQ(e.pages, 1);
  // Close waits for the disconnect begun, and makes no other.
  connection_->Close();
  EXPECT_EQ(Sent(kDisconnectReq), 1u);
  EXPECT_EQ(Sent(kCancelReq), 1u);
  EXPECT_TRUE(connection_->Disconnected());
}

TEST_F(DisconnectTest, LeaveDoesNotWaitForADisconnectTheScannerHoldsUp) {
  Connect(Pages(1));
  // The scanner does not answer the disconnect request: the library waits
  // for its 10 s time-out, here 2.5 s.
  sim_->AddFault(
      dvd::sim::Fault::TimeOut(dvd::sim::Fault::Call::kVendorRequest, 1, 1, kDisconnectReq));
  dvd::plat::SetClockScale(4);
  const std::string folder = connection_->Folder();
  connection_->BeginDisconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request is under way
  const auto start = std::chrono::steady_clock::now();
  connection_->Leave();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(connection_->Disconnected());
  EXPECT_EQ(Sent(kDisconnectReq), 0u);  // not answered yet
  // The page folder went all the same.
  EXPECT_NE(access(folder.c_str(), F_OK), 0);
  // The library lets go once its wait is over (the process would have ended
  // by then).
  EXPECT_TRUE(WaitUntil([&] { return connection_->Disconnected(); }, 30000));
  EXPECT_EQ(Sent(kDisconnectReq), 1u);
}

TEST_F(DisconnectTest, CloseWithoutOneBegunDisconnectsOnce) {
  Connect(Pages(1));
  connection_->Leave();  // nothing under way: as Close
  EXPECT_EQ(Sent(kDisconnectReq), 1u);
  EXPECT_TRUE(connection_->Disconnected());
  connection_->Close();
  EXPECT_EQ(Sent(kDisconnectReq), 1u);
}

class PasswordTest : public CallerTest {
 protected:
  std::string File(const std::string& text, mode_t mode) {
    const std::string path = tmp_ + "/password";
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  void TearDown() override {
    unlink((tmp_ + "/password").c_str());
    unsetenv("DOVADUVI_PASSWORD");
    CallerTest::TearDown();
  }
};

TEST_F(PasswordTest, TheFirstLineOfTheFileWithAWarningWhenOthersCanReadIt) {
  static const std::string kLong(65, 'x');
  struct Case {
    const char* text;
    mode_t mode;
    int result;
    const char* password;
    bool warned;
  } cases[] = {
      {"secret\nsecond line\n", 0600, 0, "secret", false},
      {"secret\r\n", 0640, 0, "secret", true},
      {"", 0600, 0, "", false},
      {kLong.c_str(), 0600, -1, "", false},
  };
  for (const Case& c : cases) {
    Logon logon;
    logon.passwordFile = File(c.text, c.mode);
    std::string password = "old", error, warning;
    EXPECT_EQ(ReadPassword(logon, &password, &error, &warning), c.result) << c.text;
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
    if (c.result != 0) {
      EXPECT_NE(error.find("longer than 64"), std::string::npos) << error;
    }
  }
}

TEST_F(PasswordTest, TheEnvironmentWithoutAFileAndAnErrorForAFileThatCannotBeRead) {
  setenv("DOVADUVI_PASSWORD", "from-env", 1);
  std::string password, error, warning;
  EXPECT_EQ(ReadPassword(Logon(), &password, &error, &warning), 0);
  EXPECT_EQ(password, "from-env");
  Logon logon;
  logon.passwordFile = tmp_ + "/none";
  EXPECT_EQ(ReadPassword(logon, &password, &error, &warning), -1);
  EXPECT_NE(error.find("cannot read the password file"), std::string::npos) << error;
  EXPECT_TRUE(password.empty());
}

}  // namespace
}  // namespace test
}  // namespace dvdcaller
