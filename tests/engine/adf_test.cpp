// A long document feeder job: 200 pages, each handed over in order on its
// own request, each page file byte for byte, and nothing left behind.
#include <dirent.h>

#include <mutex>
#include <vector>

#include "api/session.h"
#include "platform/platform.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {
namespace {

using Adf = EndToEnd;

// Counts the directory stream's own descriptor too; it is in both counts the test compares, so it
// cancels out. Gives 0 if the directory can't be opened.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

TEST_F(Adf, TwoHundredPagesReachTheCallerInOrder) {
  constexpr uint32_t kPages = 200;
  sim::Options o = SimOptions(kPages);
  o.job.width = 24;
  o.job.height = 6;
  Install(o);
  ConnectOk();
  const ScanSettings settings = GreySettings();
  // Taken once connected, so descriptors the connection holds are in the baseline as well.
  const size_t descriptors = OpenDescriptors();
  const size_t from = Start(settings);

  std::vector<uint32_t> ids;
  size_t at = from;
  // One pass more than there are pages: pass 201 expects the closing message, with id 0 and lParam
  // 3 instead of 2.
  for (uint32_t page = 1; page <= kPages + 1; ++page) {
    const int got = window_->WaitMessage(VXSCN_SCANFILE_NUM, at);
    ASSERT_GE(got, 0) << "page " << page;
    // Step past this message, or the next wait would find it again.
    at = static_cast<size_t>(got) + 1;
    const Msg m = window_->all()[static_cast<size_t>(got)];
    if (page == kPages + 1) {
      EXPECT_EQ(Triples({m}), std::vector<Triple>{FileId(0, 3)});
      break;
    }
    ASSERT_NE(m.wParam, 0u) << "page " << page;
    EXPECT_EQ(m.lParam, 2);
    const uint32_t id = static_cast<uint32_t>(m.wParam);
    // Ids must rise strictly but may have gaps.
    if (!ids.empty()) {
      EXPECT_LT(ids.back(), id) << "page " << page;
    }
    ids.push_back(id);
    EXPECT_EQ(ReadFile(PagePath(folder_, id)),
              sim::ExpectedPageFile(settings, page, o.job.width, o.job.height, o.job.cut))
        << "page " << page;
    // Asked for only after the page's file has been compared, and not after the closing message.
    DoVadUviNextPageReq();
  }
  ASSERT_EQ(ids.size(), kPages);
  ASSERT_GE(WaitReady(at), 0);
  EXPECT_EQ(sim_->Pages().size(), kPages);
  EXPECT_EQ(CountFiles(folder_), kPages);
  // Every page file was closed.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  {
    // The connection is still up here, so the list is read under its mutex.
    std::lock_guard<std::mutex> lock(Session().PageIds.mutex);
    EXPECT_TRUE(Session().PageIds.ids.empty());
  }
  Disconnect();
  EXPECT_EQ(sim_->OpenHandles(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace dvd
