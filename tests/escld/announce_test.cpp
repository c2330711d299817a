// The server's announcer hook as the scanner's thread calls it: Up once the
// scanner is connected, with what the scanner offers; Down when it is
// unplugged; Up again once it is back; Down when the server stops. The
// mDNS announcement rides on exactly these calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "escld/scanner.h"
#include "platform/platform.h"
#include "simulator/simulator.h"

namespace {

using dvdescl::Announcement;

class Recorder : public dvdescl::Announcer {
 public:
  void Up(const Announcement& what) override {
    std::lock_guard<std::mutex> hold(m_);
    calls_.push_back("up");
    last_ = what;
    cv_.notify_all();
  }
  void Down() override {
    std::lock_guard<std::mutex> hold(m_);
    calls_.push_back("down");
    cv_.notify_all();
  }
  // Waits (at most 30 s) for the n-th call; returns the calls so far.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait_for(hold, std::chrono::seconds(30), [&] { return calls_.size() >= n; });
    return calls_;
  }
  Announcement Last() {
    std::lock_guard<std::mutex> hold(m_);
    return last_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  Announcement last_;
};

class AnnounceHookTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dvd-escl-hook-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    setenv("TMPDIR", tmp_.c_str(), 1);
    dvd::plat::SetClockScale(20);
  }
  void TearDown() override {
    dvd::plat::SetClockScale(1);
    EXPECT_EQ(std::system(("rm -rf '" + tmp_ + "'").c_str()), 0);
  }
  std::string tmp_;
};

TEST_F(AnnounceHookTest, UpWhileConnectedDownWhileUnpluggedUpOnceBack) {
  dvd::sim::Options o;
  o.job.pages = 2;
  o.job.width = 100;
  o.job.height = 60;
  dvd::sim::Simulator sim(o);
  Recorder rec;
  dvdescl::ScannerConfig sc;
  sc.simulate = true;
  DvdSimulatorInitOptions(&sc.sim);
  sc.driver = sim.Driver();
  sc.uuid = "0c9f6d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  sc.announcer = &rec;
  sc.announcement.name = "Office";
  sc.announcement.port = 8090;
  {
    dvdescl::Scanner scanner(sc);
    scanner.SetWakers([] {}, [] {});
    std::string error;
    ASSERT_TRUE(scanner.Start(&error)) << error;
    ASSERT_EQ(rec.WaitFor(1), std::vector<std::string>({"up"}));
    const Announcement a = rec.Last();
    EXPECT_EQ(a.name, "Office");
    EXPECT_EQ(a.port, 8090);
    EXPECT_EQ(a.uuid, sc.uuid);
    EXPECT_FALSE(a.makeAndModel.empty());
    EXPECT_NE(std::find(a.formats.begin(), a.formats.end(), "image/png"), a.formats.end());
    sim.Unplug();
    ASSERT_EQ(rec.WaitFor(2), std::vector<std::string>({"up", "down"}));
    sim.Replug();
    ASSERT_EQ(rec.WaitFor(3), std::vector<std::string>({"up", "down", "up"}));
  }
  // The server's end withdraws it too.
  EXPECT_EQ(rec.WaitFor(4), std::vector<std::string>({"up", "down", "up", "down"}));
}

}  // namespace
