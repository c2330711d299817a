// A caller's whole session with dovaduvi.dll and the scanner simulator,
// through real window messages: connection, a three-page colour scan paged
// with DoVadUviNextPageReq, a grey preview, a jam and its resume, a cancel,
// and the disconnect. Every message is checked as the window receives it,
// and every page file in the Windows temporary folder byte for byte against
// the simulator's prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "simulator/simulator.h"
#include "tests/win32/caller.h"

namespace caller {
namespace {

using dvd::sim::Simulator;

// Drives the library through its exports and judges it by what reaches a real window, the
// simulator's records and the page files on disk. The Session fixture connects and waits for READY
// before each of its tests and disconnects afterwards, while the capture test builds its own
// objects because recording has to be set up before the connection. Tests change the simulator's
// job first, then start it, then walk the window's list of received messages with a mark that
// moves past what has been checked. Messages enter that list only while a test pumps, so every
// expectation about them follows a wait or a pump.
constexpr const char* kFolder = "VX_WINE";
constexpr uint32_t kWidth = 100;
constexpr uint32_t kHeight = 30;

std::string FolderPath() { return TempPath() + kFolder; }

// The page file of an id: the id as a signed decimal in the page folder.
std::string PagePath(uint32_t id) {
  // The cast matters for ids with the top bit set: 0xFFFFFFFE is the file "-2", not "4294967294".
  return FolderPath() + "\\" + std::to_string(static_cast<int32_t>(id));
}

// A missing folder and an empty one both give an empty set. Skipping directories also drops the
// "." and ".." entries that the search returns.
std::set<std::string> FilesInFolder() {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((FolderPath() + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(found.cFileName);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return names;
}

// Creating a folder that already exists simply fails, which is fine here. The names are collected
// and the search closed before the first delete. Files left from an earlier test would spoil the
// exact file counts and sets that the tests compare.
void EmptyFolder() {
  ::CreateDirectoryA(FolderPath().c_str(), nullptr);
  for (const std::string& name : FilesInFolder()) {
    ::DeleteFileA((FolderPath() + "\\" + name).c_str());
  }
}

ScanSettings GreySettings() {
  ScanSettings s = ColourSettings();
  s.nClrMode = 2;
  return s;
}

// The pattern is the page number counted from 1. Pass the settings as they stand after Start,
// because a preview changes nRez in the caller's record and the prediction depends on the
// settings. The ASSERT lines leave only this helper, so the calling test goes on after a failure.
void ExpectPageFile(const ScanSettings& settings, uint32_t pattern, uint32_t id) {
  std::vector<uint8_t> actual;
  ASSERT_TRUE(ReadWholeFile(PagePath(id), &actual)) << PagePath(id);
  const std::vector<uint8_t> expected =
      dvd::sim::ExpectedPageFile(settings, pattern, kWidth, kHeight);
  ASSERT_EQ(expected.size(), actual.size()) << PagePath(id);
  EXPECT_TRUE(expected == actual) << PagePath(id) << " differs from page " << pattern;
}

// Each test gets a fresh simulator, library load, window and connection, so the message list
// starts empty and holds at most that test's job.
class Session : public ::testing::Test {
 protected:
  // The three logon texts have to match those SetUp puts into info_. The function is static
  // because the constructor calls it to build sim_, before the other members exist.
  static dvd::sim::Options SimOptions() {
    dvd::sim::Options options;
    options.checkLogon = true;
    options.userId = "user1";
    options.password = "secret";
    options.code = "1234";
    options.job.width = kWidth;
    options.job.height = kHeight;
    return options;
  }

  Session() : sim_(SimOptions()) {}

  // The driver has to be set before Connect so that the connection talks to the simulator. Google
  // Test runs TearDown even when an ASSERT here fails, so connected_ and forDS_ record how far the
  // setup came.
  void SetUp() override {
    EmptyFolder();
    ASSERT_TRUE(dll_.Loaded());
    ASSERT_NE(nullptr, window_.Handle());
    ASSERT_EQ(0, dll_.SetDriver(sim_.Driver()));

    std::memset(&info_, 0, sizeof info_);
    std::strcpy(info_.UserId, "user1");
    std::strcpy(info_.Password, "secret");
    std::strcpy(info_.Code, "1234");
    std::strcpy(info_.FolderName, kFolder);
    ASSERT_EQ(0, dll_.Connect(window_.Handle(), &info_));
    // Set before the wait for READY, so that a connection which never becomes ready is still ended
    // by TearDown.
    connected_ = true;
    ASSERT_LE(0, window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, 0, 5000))
        << Describe(window_.Received());
    // Opened after the connection, as opening by name works only once the event exists.
    forDS_ = ::OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "ForDSEvent");
    ASSERT_NE(nullptr, forDS_);
  }

  // A test that disconnects by itself clears connected_ first, so that no second disconnect is
  // made here.
  void TearDown() override {
    if (forDS_ != nullptr) ::CloseHandle(forDS_);
    if (connected_) {
      EXPECT_EQ(0, dll_.DisConnect());
    }
  }

  // Start a job and wait for status 7.
  void StartJob(ScanSettings* settings, int32_t preview) {
    // The mark is taken before Start so that no message of the job can fall before it. It stays
    // there after status 7, so Next also sees whatever came before that status. Start reports
    // success with 1, where Connect and DisConnect use 0.
    mark_ = window_.Received().size();
    ASSERT_EQ(1, dll_.Start(settings, preview));
    ASSERT_LE(0, window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_STARTED, mark_, 5000))
        << Describe(window_.Received(), mark_);
  }

  // Wait for the next message `number` after the mark and move the mark
  // past it.
  Message Next(UINT number, uint32_t timeoutMs = 60000) {
    // With the mark at 5 and the wanted message at index 8, the mark becomes 9 and messages 5 to 7
    // are passed over. On a timeout the test is marked failed, the mark stays and an all-zero
    // message comes back, whose wParam 0 equals the id that ends the pages.
    const int i = window_.WaitForAny(number, mark_, timeoutMs);
    EXPECT_LE(0, i) << "no message " << number << " after: " << Describe(window_.Received(), mark_);
    if (i < 0) return Message{0, 0, 0, 0, 0};
    mark_ = static_cast<size_t>(i) + 1;
    return window_.Received()[static_cast<size_t>(i)];
  }

  // The ForDSEvent that the library sets after each scan page it posts.
  bool ForDSWasSet() { return ::WaitForSingleObject(forDS_, 2000) == WAIT_OBJECT_0; }

  // Members are destroyed in reverse order: the window goes first, then the library is unloaded,
  // and the simulator whose driver it used goes last. Keep sim_ declared ahead of dll_.
  Simulator sim_;
  Library dll_;
  Window window_;
  MachineInfo info_;
  bool connected_ = false;
  HANDLE forDS_ = nullptr;
  // Index in the window's list of the first message not yet checked.
  size_t mark_ = 0;
};

// The capture of the device link on Windows: a connection recorded in a
// pcapng file, the logon's password masked.
TEST(Capture, AConnectionIsRecordedWithThePasswordMasked) {
  Library dll;
  ASSERT_TRUE(dll.Loaded());
  dvd::sim::Options options;
  options.job.width = kWidth;
  options.job.height = kHeight;
  Simulator sim(options);
  Window window;
  ASSERT_EQ(0, dll.SetDriver(sim.Driver()));
  const std::string file = TempPath() + "dovaduvi-link.pcapng";
  ::DeleteFileA(file.c_str());
  // Named before Connect, so that the logon exchange falls inside the recording.
  ASSERT_EQ(0, dll.SetCapture(file.c_str()));
  MachineInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.UserId, "user1");
  std::strcpy(info.Password, "secret");
  std::strcpy(info.FolderName, kFolder);
  ASSERT_EQ(0, dll.Connect(window.Handle(), &info));
  EXPECT_LE(0, window.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, 0, 5000));
  EXPECT_EQ(0, dll.DisConnect());
  dll.SetCapture(nullptr);
  // Here sim is declared after dll and is therefore destroyed first, so the library is taken off
  // its driver before that happens.
  dll.SetDriver(nullptr);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadWholeFile(file, &bytes)) << file;
  const std::string text(bytes.begin(), bytes.end());
  ASSERT_GE(text.size(), 4u);
  // These four bytes are the block type that opens a pcapng file, and they read the same in either
  // byte order.
  EXPECT_EQ(text.compare(0, 4, std::string("\x0a\x0d\x0d\x0a", 4)), 0);
  // The expected mask has six stars, as many as "secret" has letters. The next check searches the
  // whole file, so the password may not show up in another record either.
  EXPECT_NE(text.find("G=user1\nH=******\n"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  ::DeleteFileA(file.c_str());
}

TEST_F(Session, ConnectHandsBackTheMachinesValuesAndEmptyTexts) {
  // Connect has overwritten the record that SetUp passed in; these numbers are the simulator's
  // defaults, as SimOptions sets none of them.
  EXPECT_EQ(1, info_.Dp);
  EXPECT_EQ(300, info_.JpegRes);
  EXPECT_EQ(600, info_.RgbRes);
  EXPECT_EQ(64, info_.ExtMem);
  EXPECT_EQ(210, info_.CustomSize[0]);
  EXPECT_EQ(297, info_.CustomSize[1]);
  const int32_t area[4] = {0, 0, 210, 297};
  EXPECT_EQ(0, std::memcmp(area, info_.ScanArea, sizeof area));
  // The comparison runs from UserId to the end of the record, so the logon texts and folder name
  // that SetUp filled in must have been cleared by Connect.
  const MachineInfo empty = {};
  EXPECT_EQ(0,
            std::memcmp(empty.UserId, info_.UserId, sizeof info_ - offsetof(MachineInfo, UserId)));

  // Status 16 at the thread's start and before ConnectReq, then 15 about
  // every half second.
  const auto& got = window_.Received();
  // got refers to the window's own list, so the messages pumped in below appear in it without
  // another call.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(WPARAM{SCN_STATUS_CONNECTING}, got[0].wParam);
  EXPECT_EQ(WPARAM{SCN_STATUS_CONNECTING}, got[1].wParam);
  window_.PumpFor(2600);
  size_t ready = 0;
  for (size_t i = 2; i < got.size(); ++i) {
    EXPECT_EQ(static_cast<UINT>(VXSCN_SCAN_STATUS), got[i].message);
    EXPECT_EQ(WPARAM{SCN_STATUS_READY}, got[i].wParam) << Describe(got);
    EXPECT_EQ(0, got[i].lParam);
    ++ready;
  }
  // One READY from SetUp plus 2600 / 500, about five more, makes six; the bounds allow two either
  // way for timing.
  EXPECT_GE(ready, 4u) << Describe(got);
  EXPECT_LE(ready, 8u) << Describe(got);

  MachineInfo again;
  // The filler makes a byte that the call leaves unwritten show up in the comparison.
  std::memset(&again, 0x5A, sizeof again);
  EXPECT_EQ(0, dll_.MachineInfoOf(&again));
  EXPECT_EQ(0, std::memcmp(&info_, &again, sizeof again));
  EXPECT_EQ(0, dll_.Logon());

  // The twelve events are openable by name while connected.
  for (const char* name : kEventNames) {
    HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name);
    EXPECT_NE(nullptr, event) << name;
    if (event != nullptr) ::CloseHandle(event);
  }
}

TEST_F(Session, ThreePageColourScanPagedByNextPageReq) {
  // SetUp has already connected, so job options are changed on the running simulator and must be
  // in place before StartJob.
  sim_.Update([](dvd::sim::Options& o) { o.job.pages = 3; });
  ScanSettings settings = ColourSettings();
  StartJob(&settings, 0);

  // DpScan is 1 (acknowledgement 0x80): pages come with lParam 2, the end
  // of the pages with 3.
  std::vector<uint32_t> ids;
  // The first page comes unasked; each later one, and the end of the pages, comes after a
  // NextPageReq.
  Message page = Next(VXSCN_SCANFILE_NUM);
  EXPECT_NE(WPARAM{0}, page.wParam);
  EXPECT_EQ(LPARAM{2}, page.lParam);
  EXPECT_TRUE(ForDSWasSet());
  ids.push_back(static_cast<uint32_t>(page.wParam));
  for (int i = 2; i <= 3; ++i) {
    EXPECT_EQ(0, dll_.NextPageReq());
    page = Next(VXSCN_SCANFILE_NUM);
    EXPECT_NE(WPARAM{0}, page.wParam);
    EXPECT_EQ(LPARAM{2}, page.lParam);
    EXPECT_TRUE(ForDSWasSet());
    ids.push_back(static_cast<uint32_t>(page.wParam));
  }
  const size_t afterPages = mark_;
  EXPECT_EQ(0, dll_.NextPageReq());
  const Message end = Next(VXSCN_SCANFILE_NUM);
  EXPECT_EQ(WPARAM{0}, end.wParam);
  EXPECT_EQ(LPARAM{3}, end.lParam);
  EXPECT_TRUE(ForDSWasSet());

  // Status 8 at the job end, with PageCount 3 pages + 1.
  const int jobEnd = window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_JOB_END, 0, 10000);
  // The search began at index 0 because the device may finish the job while the caller is still
  // paging, which puts status 8 before the last page message.
  ASSERT_LE(0, jobEnd) << Describe(window_.Received());
  EXPECT_EQ(LPARAM{4}, window_.Received()[static_cast<size_t>(jobEnd)].lParam);
  // Counting from afterPages keeps the READY messages received before the job from satisfying
  // this.
  EXPECT_LE(0, window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, afterPages, 10000));

  ASSERT_EQ(3u, ids.size());
  EXPECT_EQ(3u, std::set<uint32_t>(ids.begin(), ids.end()).size()) << "distinct ids";
  for (uint32_t n = 0; n < 3; ++n) ExpectPageFile(settings, n + 1, ids[n]);
  EXPECT_EQ(3u, FilesInFolder().size());
  // Paging must not start new jobs: three pages belong to one scan request.
  EXPECT_EQ(1u, sim_.ScanRequests().size());
  EXPECT_TRUE(sim_.ScanRequests()[0].valid) << sim_.ScanRequests()[0].error;
}

TEST_F(Session, GreyPreviewHandsOverItsFirstPageOnly) {
  sim_.Update([](dvd::sim::Options& o) { o.job.pages = 2; });
  ScanSettings settings = GreySettings();
  // The settings already hold 200, so 600 is put in to make the change by Start visible.
  settings.nRez = 600;
  StartJob(&settings, 1);
  EXPECT_EQ(200, settings.nRez) << "a preview scans at 200 dpi";

  const Message preview = Next(VXSCN_PREVIEWFILE_NUM);
  EXPECT_NE(WPARAM{0}, preview.wParam);
  EXPECT_EQ(LPARAM{3}, preview.lParam);
  const int jobEnd = window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_JOB_END, mark_, 30000);
  ASSERT_LE(0, jobEnd) << Describe(window_.Received());
  // The job end of a preview asks for the end of the pages by itself, also
  // when it comes while the monitor thread has yet to delete the second
  // page: the end of the pages arrives exactly once, unasked.
  window_.PumpFor(3000);
  std::vector<Message> ends;
  // The mark still stands just after the first page's message, so this counts every later preview
  // message, whether it came before or after the job end.
  for (size_t i = mark_; i < window_.Received().size(); ++i) {
    if (window_.Received()[i].message == VXSCN_PREVIEWFILE_NUM)
      ends.push_back(window_.Received()[i]);
  }
  ASSERT_EQ(1u, ends.size()) << Describe(window_.Received(), mark_);
  EXPECT_EQ(WPARAM{0}, ends[0].wParam);
  EXPECT_EQ(LPARAM{3}, ends[0].lParam);

  ExpectPageFile(settings, 1, static_cast<uint32_t>(preview.wParam));
  const std::set<std::string> files = FilesInFolder();
  EXPECT_EQ(std::set<std::string>{std::to_string(static_cast<int32_t>(preview.wParam))}, files)
      << "the second page's file is deleted";
  for (const Message& m : window_.Received()) {
    EXPECT_NE(static_cast<UINT>(VXSCN_SCANFILE_NUM), m.message) << Describe(m);
  }
  // The device must have been asked for 200 as well, not only the caller's record changed.
  EXPECT_EQ("X=200X200", sim_.ScanRequests().back().lines.at(2));
}

TEST_F(Session, JamIsReportedAndTheJobResumesAfterStartAfterJam) {
  sim_.Update([](dvd::sim::Options& o) {
    o.job.pages = 2;
    dvd::sim::Condition jam;
    jam.kind = dvd::sim::Condition::Kind::kJam;
    jam.trigger = dvd::sim::Condition::Trigger::kPageDataReq;
    jam.page = 2;
    jam.poll = 1;
    jam.clearAfterMs = 4000;
    o.job.conditions = {jam};
  });
  ScanSettings settings = ColourSettings();
  StartJob(&settings, 0);
  const Message first = Next(VXSCN_SCANFILE_NUM);
  EXPECT_NE(WPARAM{0}, first.wParam);

  const int jam = window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_JAM, mark_, 30000);
  ASSERT_LE(0, jam) << Describe(window_.Received(), mark_);
  // Page 1 was handed over before the jam, which the simulator raises on page 2.
  EXPECT_EQ(LPARAM{1}, window_.Received()[static_cast<size_t>(jam)].lParam) << "one page done";
  // Status 15 once the jam has cleared; then the caller resumes.
  const int cleared = window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, jam + 1, 30000);
  ASSERT_LE(0, cleared) << Describe(window_.Received(), mark_);
  // The jam lasts 4000 ms. The 1000 ms of slack covers the coarse message times: at a clock scale
  // of 25 it is only 40 ms of real time.
  EXPECT_GE(PostedGap(window_.Received()[jam], window_.Received()[cleared]), 3000u);
  for (int i = jam + 1; i < cleared; ++i) {
    EXPECT_NE(static_cast<UINT>(VXSCN_SCANFILE_NUM), window_.Received()[i].message);
  }
  window_.PumpFor(1500);
  // Everything up to here came without a decision by the caller, so a SCANNING status found from
  // this index on is the answer to StartAfterJam.
  const size_t beforeResume = window_.Received().size();
  for (size_t i = cleared + 1; i < beforeResume; ++i) {
    EXPECT_NE(WPARAM{SCN_STATUS_SCANNING}, window_.Received()[i].wParam)
        << "the job waits for the caller's decision";
  }
  EXPECT_EQ(1, dll_.StartAfterJam());
  EXPECT_LE(0, window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_SCANNING, beforeResume, 5000));

  mark_ = beforeResume;
  // Resuming does not hand over page 2 by itself in this sequence; the caller asks for it as
  // usual.
  EXPECT_EQ(0, dll_.NextPageReq());
  const Message second = Next(VXSCN_SCANFILE_NUM);
  EXPECT_NE(WPARAM{0}, second.wParam);
  EXPECT_EQ(LPARAM{2}, second.lParam);
  EXPECT_EQ(0, dll_.NextPageReq());
  const Message end = Next(VXSCN_SCANFILE_NUM);
  EXPECT_EQ(WPARAM{0}, end.wParam);
  EXPECT_EQ(LPARAM{3}, end.lParam);

  ExpectPageFile(settings, 1, static_cast<uint32_t>(first.wParam));
  ExpectPageFile(settings, 2, static_cast<uint32_t>(second.wParam));
}

TEST_F(Session, CancelEndsTheJobWithStatusNineAndNoFurtherPage) {
  sim_.Update([](dvd::sim::Options& o) {
    // Six pages leave plenty to cancel after the first one, which the page count at the end relies
    // on.
    o.job.pages = 6;
    o.job.notYet = 2;
  });
  ScanSettings settings = ColourSettings();
  StartJob(&settings, 0);
  const Message first = Next(VXSCN_SCANFILE_NUM);
  EXPECT_NE(WPARAM{0}, first.wParam);
  const size_t cancelAt = mark_;
  EXPECT_EQ(0, dll_.Cancel());

  const int cancelled = window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_CANCELED, cancelAt, 30000);
  ASSERT_LE(0, cancelled) << Describe(window_.Received(), cancelAt);
  // No page follows: id 0 with the last-page flag, then the idle state.
  mark_ = static_cast<size_t>(cancelled);
  // The mark was set to status 9 itself, so the end of the pages counts only when it comes after
  // that status. The loop below starts at the cancel call and so also covers the messages in
  // between.
  const Message none = Next(VXSCN_SCANFILE_NUM, 10000);
  EXPECT_EQ(WPARAM{0}, none.wParam);
  EXPECT_EQ(LPARAM{3}, none.lParam);
  EXPECT_LE(0, window_.WaitFor(VXSCN_SCAN_STATUS, SCN_STATUS_READY, mark_, 5000));
  for (size_t i = cancelAt; i < window_.Received().size(); ++i) {
    const Message& m = window_.Received()[i];
    EXPECT_FALSE(m.message == VXSCN_SCANFILE_NUM && m.wParam != 0) << Describe(m);
    if (m.message == VXSCN_SCAN_STATUS) {
      EXPECT_NE(WPARAM{SCN_STATUS_ERROR}, m.wParam) << "a cancel is no failure";
    }
  }

  const std::vector<uint8_t> requests = sim_.VendorRequests();
  EXPECT_NE(requests.end(), std::find(requests.begin(), requests.end(), uint8_t{0xC0}))
      << "CancelReq was sent";
  // The device must have stopped too, not just the messages. The page handed over before the
  // cancel keeps its complete file.
  EXPECT_LT(sim_.Pages().size(), 6u);
  ExpectPageFile(settings, 1, static_cast<uint32_t>(first.wParam));
}

TEST_F(Session, DisconnectEndsTheSessionAndClosesTheEvents) {
  ScanSettings settings = ColourSettings();
  StartJob(&settings, 0);
  const Message first = Next(VXSCN_SCANFILE_NUM);
  EXPECT_NE(WPARAM{0}, first.wParam);
  window_.PumpFor(1000);

  // Cleared before the call, so that TearDown makes no second disconnect even if a check below
  // fails.
  connected_ = false;
  EXPECT_EQ(0, dll_.DisConnect());
  const std::vector<uint8_t> requests = sim_.VendorRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(0x42, requests.back()) << "DisconnectReq last";
  bool deviceClosed = false;
  for (const dvd::sim::Exchange& x : sim_.Record()) {
    if (x.kind == dvd::sim::Exchange::Kind::kClose && x.pipe == -1 && x.ok) deviceClosed = true;
  }
  EXPECT_TRUE(deviceClosed) << "the device handle is closed";
  // ForDSEvent could not be used for this check: a named event lives until its last handle is
  // closed, and the fixture still holds forDS_.
  HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, "ScanStartEvent");
  EXPECT_EQ(nullptr, event);
  if (event != nullptr) ::CloseHandle(event);

  // The session's device object stays: its machine information remains.
  MachineInfo after;
  EXPECT_EQ(0, dll_.MachineInfoOf(&after));
  EXPECT_EQ(64, after.ExtMem);
  // What the threads posted before they ended may still wait in the queue;
  // after that, nothing more comes.
  window_.PumpFor(0);
  // PumpFor(0) empties the queue once before it looks at the time, so the mark lies behind all
  // leftovers. A live connection would add about four READY messages in the 2000 ms that follow.
  const size_t mark = window_.Received().size();
  window_.PumpFor(2000);
  EXPECT_EQ(mark, window_.Received().size()) << Describe(window_.Received(), mark);
}

}  // namespace
}  // namespace caller
