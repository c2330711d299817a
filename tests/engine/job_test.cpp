// Scan jobs end to end: the statuses of a job, the page hand-over one page
// per request, the page files byte for byte, the end of the pages, previews.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

class Job : public EndToEnd {
 protected:
  // Wait for the next page message (2253 or 2254) from `from` on; its index.
  int NextFileMessage(size_t from, uint32_t timeoutMs = kLong) {
    return window_->WaitFor(
        [](const Msg& m) {
          return m.message == VXSCN_SCANFILE_NUM || m.message == VXSCN_PREVIEWFILE_NUM;
        },
        from, timeoutMs);
  }

  // A preview of `pages` pages: only the first is handed over, the others
  // are deleted, and the end of the pages comes unasked, exactly once.
  void PreviewJob(size_t pages) {
    Install(SimOptions(static_cast<int>(pages)));
    ConnectOk();
    ScanSettings settings = GreySettings();
    settings.nRez = 600;
    window_->Drain();
    ASSERT_GE(WaitReady(window_->size()), 0);
    const size_t from = window_->size();
    EXPECT_EQ(DoVadUviStart(&settings, 1), 1);
    EXPECT_EQ(settings.nRez, 200);

    const int first = NextFileMessage(from);
    ASSERT_GE(first, 0);
    EXPECT_EQ(At(first).message, static_cast<uint32_t>(VXSCN_PREVIEWFILE_NUM));
    EXPECT_EQ(At(first).lParam, 3);
    const uint32_t id = static_cast<uint32_t>(At(first).wParam);
    ExpectPageFile(id, settings, 1, folder_);
    ASSERT_GE(window_->WaitStatus(SCN_STATUS_JOB_END, from), 0);

    // The end of a preview's pages is preview id 0, and it comes unasked, also
    // when the scan thread's request after the last page and the one at job
    // end meet in one monitor cycle.
    const int end = NextFileMessage(static_cast<size_t>(first) + 1);
    ASSERT_GE(end, 0);
    EXPECT_EQ(Triples({At(end)}), std::vector<Triple>{PreviewId(0, 3)});
    // The later pages' files were deleted, and nothing was posted for them.
    EXPECT_EQ(sim_->Pages().size(), pages);
    EXPECT_EQ(CountFiles(folder_), 1u);
    EXPECT_TRUE(FileExists(PagePath(folder_, id)));
    EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviSubThread  :  This page will delete.\n")));
    const std::vector<sim::ScanRequest> requests = sim_->ScanRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].X, "200X200");
  }

  void ExpectPageFile(uint32_t id, const ScanSettings& settings, uint32_t pattern,
                      const std::string& folder) {
    const sim::Options o = sim_->GetOptions();
    const std::vector<uint8_t> expected =
        sim::ExpectedPageFile(settings, pattern, o.job.width, o.job.height, o.job.cut);
    const std::vector<uint8_t> actual = ReadFile(PagePath(folder, id));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(actual.size(), expected.size()) << "page " << pattern;
    EXPECT_TRUE(actual == expected) << "page " << pattern;
  }

  // The scan thread's statuses of the job: from status 7 to the first
  // status 15 after `end` (status 8, 9 ...).
  std::vector<Triple> JobStatuses(size_t from, int32_t endStatus) {
    const int started = window_->WaitStatus(SCN_STATUS_STARTED, from);
    const int ended = window_->WaitStatus(endStatus, from);
    const int ready = WaitReady(static_cast<size_t>(ended));
    EXPECT_GE(started, 0);
    EXPECT_GE(ready, 0);
    return Triples(
        OnlyMessage(window_->Between(static_cast<size_t>(started), ready + 1), VXSCN_SCAN_STATUS));
  }

  static bool ForDsSet(plat::Handle forDs) {
    return plat::WaitForSingleObject(forDs, 2000) == plat::kWaitObject0;
  }
};

TEST_F(Job, OnePageJobPostsItsStatusesInOrder) {
  Install(SimOptions(1));
  ConnectOk();
  const ScanSettings settings = ColourSettings();
  const size_t from = Start(settings);

  EXPECT_EQ(JobStatuses(from, SCN_STATUS_JOB_END),
            (std::vector<Triple>{Status(7, 0), Status(1, 0), Status(1, 0), Status(1, 1),
                                 Status(8, 2), Status(15, 0)}));
  // READY follows the job end by 500 ms.
  const int end = window_->WaitStatus(SCN_STATUS_JOB_END, from);
  const int ready = WaitReady(static_cast<size_t>(end));
  ASSERT_GE(ready, 0);
  EXPECT_GE(At(ready).tick - At(end).tick, 400u);

  // The first page came unasked (the acknowledgement 0x80 gives DpScan 1).
  const std::vector<Msg> files = OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].lParam, 2);
  ExpectPageFile(static_cast<uint32_t>(files[0].wParam), settings, 1, folder_);

  // The end of the pages comes only on request.
  window_->Collect(2000);
  EXPECT_EQ(OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM).size(), 1u);
  const size_t asked = window_->size();
  DoVadUviNextPageReq();
  const int last = NextFileMessage(asked);
  ASSERT_GE(last, 0);
  EXPECT_EQ(Triples({At(last)}), std::vector<Triple>{FileId(0, 3)});
}

struct ThreePages {
  const char* name;
  ScanSettings settings;
  uint8_t ackStatus;  // 0x80: DpScan 1; 0x8A: DpScan 0
  int32_t pageLParam;
  int32_t lastLParam;
};

class ThreePageJob : public Job, public ::testing::WithParamInterface<ThreePages> {};

TEST_P(ThreePageJob, HandsOverOnePagePerRequestByteExact) {
  const ThreePages& p = GetParam();
  sim::Options o = SimOptions(3);
  o.job.ackStatus = p.ackStatus;
  Install(o);
  ConnectOk();
  plat::Handle forDs = plat::OpenEvent("ForDSEvent");
  ASSERT_NE(forDs, nullptr);
  const size_t from = Start(p.settings);

  std::vector<uint32_t> ids;
  size_t at = from;
  for (uint32_t page = 1; page <= 4; ++page) {
    if (page > 1) {
      // Nothing comes without a request.
      window_->Collect(1500);
      EXPECT_EQ(NextFileMessage(at, 0), -1) << "page " << page;
      DoVadUviNextPageReq();
    }
    const int got = NextFileMessage(at);
    ASSERT_GE(got, 0) << "page " << page;
    at = static_cast<size_t>(got) + 1;
    const Msg m = At(got);
    EXPECT_EQ(m.message, static_cast<uint32_t>(VXSCN_SCANFILE_NUM));
    EXPECT_TRUE(ForDsSet(forDs)) << "page " << page;
    if (page == 4) {
      EXPECT_EQ(Triples({m}), std::vector<Triple>{FileId(0, p.lastLParam)});
      break;
    }
    EXPECT_EQ(m.lParam, p.pageLParam);
    ids.push_back(static_cast<uint32_t>(m.wParam));
    ExpectPageFile(ids.back(), p.settings, page, folder_);
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  EXPECT_EQ(CountFiles(folder_), 3u);
  plat::CloseHandle(forDs);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ThreePageJob,
    ::testing::Values(ThreePages{"colour", ColourSettings(), 0x80, 2, 3},
                      ThreePages{"grey", GreySettings(), 0x80, 2, 3},
                      ThreePages{"raw_jpeg", RawJpegSettings(), 0x80, 2, 3},
                      ThreePages{"grey_single_sided", GreySettings(), 0x8A, 0, 1}),
    [](const ::testing::TestParamInfo<ThreePages>& info) { return std::string(info.param.name); });

TEST_F(Job, FirstReadEndingTheJobTellsTheEndUnasked) {
  Install(SimOptions(0));
  ConnectOk();
  const size_t from = Start(ColourSettings());
  EXPECT_EQ(
      JobStatuses(from, SCN_STATUS_JOB_END),
      (std::vector<Triple>{Status(7, 0), Status(1, 0), Status(1, 0), Status(8, 1), Status(15, 0)}));
  const int end = NextFileMessage(from);
  ASSERT_GE(end, 0);
  EXPECT_EQ(Triples({At(end)}), std::vector<Triple>{FileId(0, 3)});
  EXPECT_TRUE(traces_->Has(TraceCapture::Log("DoVadUviThread  :  SetEvent(g_hFirstPageEvent)\n")));
  // The page file of the end-of-job read is gone.
  EXPECT_EQ(CountFiles(folder_), 0u);
}

TEST_F(Job, PreviewHandsOverItsFirstPageOnly) { PreviewJob(2); }

// Four pages make the scan thread's requests meet in one monitor cycle.
TEST_F(Job, PreviewOfFourPagesTellsItsEndUnasked) { PreviewJob(4); }

TEST_F(Job, EmptyFolderNameSendsPagesToVxTwain) {
  MakeFolder("VX_TWAIN");
  RemoveFiles("VX_TWAIN");
  Install(SimOptions(1));
  MachineInfo record = CallerRecord("");
  ConnectOk(&record);
  const ScanSettings settings = ColourSettings();
  const size_t from = Start(settings);
  const int page = NextFileMessage(from);
  ASSERT_GE(page, 0);
  ExpectPageFile(static_cast<uint32_t>(At(page).wParam), settings, 1, "VX_TWAIN");
  RemoveFiles("VX_TWAIN");
}

TEST_F(Job, SecondJobOnTheSameConnection) {
  Install(SimOptions(1));
  ConnectOk();
  const ScanSettings settings = GreySettings();
  for (uint32_t job = 1; job <= 2; ++job) {
    const size_t from = Start(settings);
    const int page = NextFileMessage(from);
    ASSERT_GE(page, 0);
    ExpectPageFile(static_cast<uint32_t>(At(page).wParam), settings, 1, folder_);
    ASSERT_GE(window_->WaitStatus(SCN_STATUS_JOB_END, from), 0);
    DoVadUviNextPageReq();
    const int end = NextFileMessage(static_cast<size_t>(page) + 1);
    ASSERT_GE(end, 0);
    EXPECT_EQ(At(end).wParam, 0u);
  }
  // One handshake per connection.
  size_t connects = 0;
  for (uint8_t r : sim_->VendorRequests()) connects += r == 0x41 ? 1 : 0;
  EXPECT_EQ(connects, 1u);
}

}  // namespace
}  // namespace test
}  // namespace dvd
