/*
 * Builds a simulated scanner, a driver selection and a connection on top of each other for a test,
 * and takes them down in the opposite order. A test describes the scanner's job with Pages, brings
 * the stack up with Connect, then starts a job and lets Run collect its events. Story turns those
 * events into text to compare, and Sent counts requests in the simulator's own record. Each test
 * has its own temporary folder, which must be empty again once the connection is closed.
 */
#include "tests/caller/caller_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace dvdcaller {
namespace test {

// A folder that cannot be opened gives the same empty list as an empty one. The names come in the
// order of the directory, unsorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out.push_back(e->d_name);
  closedir(d);
  return out;
}

void CallerTest::SetUp() {
  // Must be a writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/dvd-caller-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  tmp_ = tmpl;
  setenv("TMPDIR", tmp_.c_str(), 1);
  dvd::plat::SetClockScale(kScale);
}

void CallerTest::TearDown() {
  // Closing comes before the check on the folder, and the object is null in a test that never
  // connected.
  if (connection_) connection_->Close();
  // Nothing of the layer stays in the temporary folder.
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
  // The connection was opened with a plain pointer to the driver selection, which in turn uses the
  // simulator's driver, so the users go before what they use.
  connection_.reset();
  driver_.reset();
  sim_.reset();
  dvd::plat::SetClockScale(1);
  std::string cmd = "rm -rf '" + tmp_ + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

dvd::sim::Options CallerTest::Pages(uint32_t pages) {
  dvd::sim::Options o;
  o.job.pages = pages;
  o.job.width = 64;
  o.job.height = 40;
  return o;
}

ScanSettings CallerTest::Settings(int32_t source) const {
  ScanSettings s;
  // Fields not set below are zero.
  std::memset(&s, 0, sizeof s);
  s.nFileFormat = kFileRgb;
  s.nImgSize = kPaperA4;
  s.nResizeImg = kPaperA4;
  s.nImgPos = source;
  s.nRez = 200;
  s.nClrMode = kModeColor;
  s.nImgType = 3;
  s.nScanModed = 1;
  return s;
}

// A failed assertion returns from this function only; the test itself goes on.
void CallerTest::Connect(const dvd::sim::Options& options) {
  sim_.reset(new dvd::sim::Simulator(options));
  driver_.reset(new DriverSelection(sim_->Driver(), true));
  ASSERT_EQ(driver_->Status(), 0);
  DeviceEntry chosen;
  ASSERT_EQ(driver_->Select("", &chosen), 0);
  connection_.reset(new Connection);
  std::string error;
  ASSERT_EQ(connection_->Open("dvdcaller", driver_.get(), &error), 0) << error;
  std::string password;
  ASSERT_EQ(connection_->Connect(Logon(), &password, nullptr), ConnectResult::kConnected);
  ASSERT_EQ(connection_->WaitReady(10000, nullptr), ReadyResult::kReady);
}

std::vector<Event> CallerTest::Run(Job* job, const std::function<void(const Event&)>& react,
                                   int seconds) {
  std::vector<Event> events;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    Event e;
    // The short wait lets the deadline be checked even when no event comes.
    if (!job->Next(&e, 50)) continue;
    if (react) react(e);
    events.push_back(e);
    if (e.Last()) return events;
  }
  // Does not stop the test: the caller still gets the events taken so far.
  ADD_FAILURE() << "the job did not end: " << Story(events);
  return events;
}

size_t CallerTest::Sent(uint8_t code) const {
  size_t n = 0;
  // The comparison adds 1 for each match.
  for (uint8_t r : sim_->VendorRequests()) n += r == code;
  return n;
}

std::string Story(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += ", ";
    switch (e.type) {
      case EventType::kPageBegun:
        out += (e.again ? "again " : "begun ") + std::to_string(e.page);
        break;
      case EventType::kPageStored:
        out += "stored " + std::to_string(e.page);
        break;
      case EventType::kJam:
        out += "jam " + std::to_string(e.status);
        break;
      case EventType::kJamCleared:
        out += "cleared";
        break;
      case EventType::kEnded:
        out += "ended";
        break;
      case EventType::kCancelled:
        out += e.byPanel ? "cancelled on the panel" : "cancelled";
        break;
      case EventType::kUnplugged:
        out += "unplugged";
        break;
      case EventType::kFailed:
        out += "failed " + std::to_string(e.status);
        break;
    }
  }
  return out;
}

}  // namespace test
}  // namespace dvdcaller
