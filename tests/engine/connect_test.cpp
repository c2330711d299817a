// Connecting and disconnecting through the exports, with the simulator as
// the scanner: the statuses of the connection, the caller's record, the
// retries, the teardown and what the exports do around a connection.
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "api/session.h"
#include "engine/threads.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

using Connection = EndToEnd;

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

void ExpectEmptyTexts(const MachineInfo& m) {
  EXPECT_TRUE(AllZero(m.UserId, sizeof m.UserId));
  EXPECT_TRUE(AllZero(m.Password, sizeof m.Password));
  EXPECT_TRUE(AllZero(m.Code, sizeof m.Code));
  EXPECT_TRUE(AllZero(m.FolderName, sizeof m.FolderName));
}

void ExpectDefaults(const MachineInfo& m) {
  EXPECT_EQ(m.Dp, 0);
  EXPECT_EQ(m.JpegRes, 200);
  EXPECT_EQ(m.RgbRes, 200);
  EXPECT_EQ(m.ExtMem, 32);
  EXPECT_EQ(m.CustomSize[0], 0);
  EXPECT_EQ(m.CustomSize[1], 0);
  for (int v : m.ScanArea) EXPECT_EQ(v, 0);
  ExpectEmptyTexts(m);
}

bool NoEventLeft() {
  for (const EventEntry& e : kEventEntrys) {
    plat::Handle h = plat::OpenEvent(e.name);
    if (h != nullptr) {
      plat::CloseHandle(h);
      return false;
    }
  }
  return true;
}

// The mean distance in ticks between the messages.
double MeanInterval(const std::vector<Msg>& ms) {
  if (ms.size() < 2) return 0;
  return double(ms.back().tick - ms.front().tick) / double(ms.size() - 1);
}

TEST_F(Connection, SucceedsAtOnceWithTheMachinesValues) {
  sim::Options o = SimOptions();
  o.machine.C = "100,200";
  o.machine.E = "600X600";
  o.machine.F = "1,2,3,4";
  o.machine.G = "300X300";
  o.machine.M = "128";
  o.machine.T = "ON";
  Install(o);
  MachineInfo record = CallerRecord();
  ConnectOk(&record);

  EXPECT_EQ(record.Dp, 1);
  EXPECT_EQ(record.JpegRes, 600);
  EXPECT_EQ(record.RgbRes, 300);
  EXPECT_EQ(record.ExtMem, 128);
  EXPECT_EQ(record.CustomSize[0], 100);
  EXPECT_EQ(record.CustomSize[1], 200);
  EXPECT_EQ(record.ScanArea[0], 1);
  EXPECT_EQ(record.ScanArea[3], 4);
  ExpectEmptyTexts(record);

  // Status 16 at thread start and before ConnectReq, then 15 each idle pass.
  window_->Collect(3000);
  const std::vector<Msg> statuses = OnlyMessage(window_->all(), VXSCN_SCAN_STATUS);
  ASSERT_GE(statuses.size(), 5u) << Describe(statuses);
  EXPECT_EQ(Triples({statuses[0], statuses[1]}),
            (std::vector<Triple>{Status(16, 0), Status(16, 0)}));
  const std::vector<Msg> ready(statuses.begin() + 2, statuses.end());
  for (const Msg& m : ready) EXPECT_EQ(Triples({m}), std::vector<Triple>{Status(15, 0)});
  EXPECT_GT(MeanInterval(ready), 400);
  EXPECT_LT(MeanInterval(ready), 1000);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== ConnectEvent is signaled\n")));
  // The password of the logon is never traced in clear.
  EXPECT_FALSE(traces_->Contains("secret"));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== Dp=1, JpegRes=600, RgbRes=300, ExtMem=128")));
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== CustomSize={100,200}, ScanArea={1,2,3,4}")));
}

TEST_F(Connection, WithoutScannerTimesOutAndGoesOnTrying) {
  sim::Options o = SimOptions();
  o.interfaces.clear();
  Install(o);
  MachineInfo record = CallerRecord();
  record.Dp = 7;
  const uint32_t before = plat::GetTickCount();
  ASSERT_EQ(DoVadUviConnect(window_->handle(), &record), -11);
  connected_ = true;
  const uint32_t spent = plat::GetTickCount() - before;
  EXPECT_GE(spent, 24000u);
  EXPECT_LT(spent, 40000u);
  ExpectDefaults(record);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== ConnectEvent is timeout\n")));

  // Status 14 keeps coming, about every 3 s; no ConnectReq is ever sent.
  window_->Drain();
  const size_t returned = window_->size();
  window_->Collect(12000);
  const std::vector<Msg> statuses = OnlyMessage(window_->all(), VXSCN_SCAN_STATUS);
  ASSERT_GE(statuses.size(), 10u);
  EXPECT_EQ(Triples({statuses[0]}), std::vector<Triple>{Status(16, 0)});
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_EQ(Triples({statuses[i]}), std::vector<Triple>{Status(14, 0)});
  }
  // The interval, from the statuses that arrived while the test listened.
  const std::vector<Msg> failed = OnlyMessage(window_->Since(returned), VXSCN_SCAN_STATUS);
  ASSERT_GE(failed.size(), 3u);
  EXPECT_GT(MeanInterval(failed), 2800);
  EXPECT_LT(MeanInterval(failed), 4500);
  EXPECT_TRUE(sim_->VendorRequests().empty());
  EXPECT_EQ(GetMachineInfo(&record), 0);
  ExpectDefaults(record);

  // DisConnect while connecting: DisconnectReq is still tried, no monitor
  // thread is waited for.
  Disconnect();
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  DisconnectReq is send [-1]")));
  EXPECT_FALSE(
      traces_->Has(TraceCapture::Log("DoVadUviSubThread  :  DoVadUviSubThread is started\n")));
  EXPECT_TRUE(traces_->Has(
      TraceCapture::Log("DoVadUviThread  :  ScanThread will be finished after this message.\n")));
  EXPECT_TRUE(NoEventLeft());
}

TEST_F(Connection, RefusedLogonRetriesUntilTheScannerAccepts) {
  sim::Options o = SimOptions();
  o.checkLogon = true;
  o.userId = "someone else";
  Install(o);
  MachineInfo record = CallerRecord();
  ASSERT_EQ(DoVadUviConnect(window_->handle(), &record), -11);
  connected_ = true;
  ExpectDefaults(record);

  // Each failed attempt: 16 before ConnectReq, 14 after the refused logon.
  window_->Drain();
  const std::vector<Msg> statuses = OnlyMessage(window_->all(), VXSCN_SCAN_STATUS);
  ASSERT_GE(statuses.size(), 7u);
  for (size_t i = 1; i + 1 < statuses.size(); i += 2) {
    EXPECT_EQ(Triples({statuses[i], statuses[i + 1]}),
              (std::vector<Triple>{Status(16, 0), Status(14, 0)}))
        << i;
  }

  // Once the scanner takes the credentials, status 15 shows the connection.
  sim_->Update([](sim::Options& options) {
    options.userId = "scanuser";
    options.password = "secret";
    options.code = "1234";
  });
  const size_t from = window_->size();
  ASSERT_GE(WaitReady(from), 0);
  EXPECT_EQ(GetMachineInfo(&record), 0);
  EXPECT_EQ(record.Dp, 1);
  EXPECT_EQ(record.JpegRes, 300);
  EXPECT_EQ(DoVadUviLogon(), 0);
}

TEST_F(Connection, DisconnectWhileConnectReqIsRefused) {
  Install();
  sim_->AddFault(sim::Fault::Reply(0x41, 0x41, 0x81, 1000000));
  MachineInfo record = CallerRecord();
  ASSERT_EQ(DoVadUviConnect(window_->handle(), &record), -11);
  connected_ = true;
  // The running step (up to twenty refused requests) ends first.
  const uint32_t before = plat::GetTickCount();
  Disconnect();
  EXPECT_LT(plat::GetTickCount() - before, 30000u);
  const std::vector<uint8_t> requests = sim_->VendorRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), 0x42);
  EXPECT_EQ(sim_->OpenHandles(), 0u);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  DisconnectReq is send [0]")));
  EXPECT_FALSE(
      traces_->Has(TraceCapture::Log("DoVadUviSubThread  :  DoVadUviSubThread is started\n")));
  EXPECT_TRUE(NoEventLeft());
}

TEST_F(Connection, DisconnectWhileReadyTearsDownInOrder) {
  ConnectOk();
  ASSERT_GE(WaitReady(0), 0);
  Disconnect();

  // The teardown's steps, then the export's last line.
  const std::vector<std::string> order = {
      "DoVadUviThread  :  DisconnectReq is send [0]",
      "DoVadUviThread  :  ScanDisconnectEvent is signaled\n",
      "DoVadUviThread  :  Wait for ScanSubThread\n",
      "DoVadUviThread  :  ScanSubThread is finished\n",
      "DoVadUviThread  :  Close Device Handle [0]",
      "DoVadUviThread  :  ScanThread will be finished after this message.\n",
      "=== ScanThreadEvent is signaled. ScanThread is finished\n",
  };
  int at = 0;
  for (const std::string& line : order) {
    const int found = traces_->Find(TraceCapture::Log(line), at);
    ASSERT_GE(found, 0) << line;
    at = found;
  }
  // The monitor thread ended before the scan thread went on.
  const int monitorEnd =
      traces_->Find(TraceCapture::Log("DoVadUviSubThread  :  ScanDisconnectEvent is signaled\n"));
  ASSERT_GE(monitorEnd, 0);
  EXPECT_LT(monitorEnd,
            traces_->Find(TraceCapture::Log("DoVadUviThread  :  ScanSubThread is finished\n")));

  EXPECT_EQ(sim_->VendorRequests().back(), 0x42);
  EXPECT_EQ(sim_->OpenHandles(), 0u);
  EXPECT_TRUE(NoEventLeft());
  // A second DisConnect finds nothing to end.
  EXPECT_EQ(DoVadUviDisConnect(), 0);
}

TEST_F(Connection, ConnectReturnsTheExitCodeOfAThreadThatHasEnded) {
  sim::Options o = SimOptions();
  o.interfaces.clear();
  Install(o);
  // Another component of the caller's process ends the scan thread through
  // the named events while DoVadUviConnect still waits.
  std::thread other([] {
    plat::Handle disconnect = nullptr;
    while ((disconnect = plat::OpenEvent("ScanDisconnectEvent")) == nullptr) plat::Sleep(10);
    plat::SetEvent(disconnect);
    // The teardown resets the event at its end.
    while (plat::WaitForSingleObject(disconnect, 0) == plat::kWaitObject0) plat::Sleep(10);
    plat::Sleep(1000);
    plat::Handle connect = plat::OpenEvent("ConnectEvent");
    plat::SetEvent(connect);
    plat::CloseHandle(connect);
    plat::CloseHandle(disconnect);
  });
  MachineInfo record = CallerRecord();
  EXPECT_EQ(DoVadUviConnect(window_->handle(), &record), 17185);
  other.join();
  connected_ = true;
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== DoVadUviThread is Non-ACTIVE\n")));
}

TEST_F(Connection, MonitorThreadEndsOnDisconnectWithItsExitCode) {
  ASSERT_TRUE(CreateEvents());
  SetEv(EV_SCAN_DISCONNECT);
  SetEv(EV_SCAN_CANCEL);
  const uint32_t before = plat::GetTickCount();
  EXPECT_EQ(DoVadUviSubThread(&Session()), 12850u);
  const uint32_t spent = plat::GetTickCount() - before;
  CloseEvents();
  // One cycle: the 500 ms sleep, then the disconnect test, before the cancel.
  EXPECT_GE(spent, 450u);
  EXPECT_LT(spent, 5000u);
  EXPECT_TRUE(
      traces_->Has(TraceCapture::Log("DoVadUviSubThread  :  ScanDisconnectEvent is signaled\n")));
  EXPECT_FALSE(
      traces_->Has(TraceCapture::Log("DoVadUviSubThread  :  ScanCancelEvent is signaled\n")));
}

TEST_F(Connection, ExportsAfterDisconnectKeepTheLastMachineInformation) {
  sim::Options o = SimOptions();
  o.machine.M = "96";
  Install(o);
  ConnectOk();
  Disconnect();

  MachineInfo record = CallerRecord();
  EXPECT_EQ(GetMachineInfo(&record), 0);
  EXPECT_EQ(record.ExtMem, 96);
  ExpectEmptyTexts(record);
  EXPECT_EQ(DoVadUviLogon(), 0);
  EXPECT_EQ(GetMachineInfo(nullptr), -1);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("===  -> GetMachineInfo() FAILED\n")));

  // Without events the other exports do nothing but trace.
  ScanSettings settings = ColourSettings();
  settings.nRez = 600;
  EXPECT_EQ(DoVadUviStart(&settings, 1), 1);
  EXPECT_EQ(settings.nRez, 600);
  EXPECT_EQ(DoVadUviCancel(), 0);
  EXPECT_EQ(DoVadUviNextPageReq(), 0);
  EXPECT_EQ(DoVadUviStartAfterJam(), 1);
  EXPECT_EQ(DoVadUviCancelAfterJam(), 1);
  EXPECT_EQ(DoVadUviDisConnect(), 0);
  EXPECT_TRUE(NoEventLeft());
}

TEST_F(Connection, CallersWindowGoneMidConnection) {
  ConnectOk();
  ASSERT_GE(WaitReady(0), 0);
  window_.reset();
  // Statuses go on being posted to a window that is no more.
  plat::Sleep(2000);
  Disconnect();
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== SendUSBScanStatus [15] send")));
  EXPECT_TRUE(NoEventLeft());
  window_ = std::make_unique<Window>();
}

TEST_F(Connection, WithoutRecordFailsAndLeavesNothingBehind) {
  Install();
  EXPECT_EQ(DoVadUviConnect(window_->handle(), nullptr), -1);
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("=== DoVadUviConnect returns FAIL\n")));
  EXPECT_TRUE(NoEventLeft());
  EXPECT_EQ(window_->WaitMessage(VXSCN_SCAN_STATUS, 0, 2000), -1);
}

TEST_F(Connection, LongCallerTextsAreCutToTheirFields) {
  sim::Options o = SimOptions();
  o.checkLogon = true;
  o.userId = std::string(512, 'u');
  o.password = std::string(64, 'p');
  o.code = std::string(8, 'c');
  Install(o);
  MachineInfo record{};
  std::memset(record.UserId, 'u', sizeof record.UserId);
  std::memset(record.Password, 'p', sizeof record.Password);
  std::memset(record.Code, 'c', sizeof record.Code);
  std::memcpy(record.FolderName, "pages", 6);
  ConnectOk(&record);
  EXPECT_EQ(std::string(Session().UserId), o.userId);
  EXPECT_EQ(std::string(Session().Password), o.password);
  EXPECT_EQ(std::string(Session().Code), o.code);
}

// The threads of this process once those that have ended are gone: an
// ended thread leaves the task list a moment after its handle is signalled.
size_t SettledThreads() {
  size_t least = CountEntries("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    least = std::min(least, CountEntries("/proc/self/task"));
  }
  return least;
}

// The numbers of threads and descriptors of this process, and the heap in
// use (not measurable under the sanitizers, whose allocator keeps its own
// books).
struct Footprint {
  size_t threads = SettledThreads();
  size_t fds = CountEntries("/proc/self/fd");
  size_t heap = mallinfo2().uordblks;
};

TEST_F(Connection, FiftyCyclesLeaveNoThreadHandleOrByte) {
  Install();
  auto cycle = [&] {
    MachineInfo record = CallerRecord();
    ASSERT_EQ(DoVadUviConnect(window_->handle(), &record), 0);
    ASSERT_EQ(DoVadUviDisConnect(), 0);
    window_->Drain();
    window_->Clear();
    sim_->ClearRecord();
    traces_->Clear();
  };
  // The first cycles settle what is made once (tables, queues).
  for (int i = 0; i < 3; ++i) cycle();
  const Footprint before;
  for (int i = 0; i < 50; ++i) cycle();
  const Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(sim_->OpenHandles(), 0u);
  EXPECT_TRUE(NoEventLeft());
  if (before.heap != 0) {
    EXPECT_LT(after.heap, before.heap + 16 * 1024);
  }
}

}  // namespace
}  // namespace test
}  // namespace dvd
