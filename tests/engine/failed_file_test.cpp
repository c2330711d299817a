// A page whose file could not be written (no folder, a full disk in the
// middle of the page) is never confirmed to the scanner nor handed over: the
// job ends as after a failed read, and the incomplete file is removed.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/engine/harness.h"
#include "tests/support/file_size_limit.h"

namespace dvd {
namespace test {
namespace {

class FailedFile : public EndToEnd {};

enum class Spoil {
  kMissingFolder,  // the page folder does not exist: no file can be made
  kFullDisk,       // the file takes half of the page, then the disk is full
};

struct FailedFileCase {
  const char* name;
  ScanSettings (*settings)();
  Spoil spoil;
};

void PrintTo(const FailedFileCase& c, std::ostream* os) { *os << c.name; }

class FailedPageFile : public FailedFile, public ::testing::WithParamInterface<FailedFileCase> {};

TEST_P(FailedPageFile, EndsTheJobAsAFailedReadWithoutConfirmingThePage) {
  const FailedFileCase& c = GetParam();
  const sim::Options o = SimOptions(1);
  Install(o);
  const ScanSettings settings = c.settings();
  const size_t whole =
      sim::ExpectedPageFile(settings, 1, o.job.width, o.job.height, o.job.cut).size();
  MachineInfo record =
      CallerRecord(c.spoil == Spoil::kMissingFolder ? "missing-folder" : folder_.c_str());
  ConnectOk(&record);
  std::unique_ptr<FileSizeLimit> limit;
  if (c.spoil == Spoil::kFullDisk) {
    limit = std::make_unique<FileSizeLimit>(whole / 2);
    ASSERT_TRUE(limit->ok());
  }
  const size_t from = Start(settings);
  const int none = WaitNoMorePages(from);
  ASSERT_GE(none, 0);
  const int ready = WaitReady(static_cast<size_t>(none));
  ASSERT_GE(ready, 0);
  limit.reset();
  window_->Collect(1500);

  EXPECT_EQ(Triples(OnlyMessage(window_->Since(from), VXSCN_SCANFILE_NUM)),
            std::vector<Triple>{FileId(0, 3)});
  const std::vector<Triple> statuses = Statuses(from, static_cast<size_t>(ready) + 1);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status(13, 0)), statuses.end())
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(std::find(statuses.begin(), statuses.end(), Status(8, 2)), statuses.end());
  EXPECT_EQ(CountRequests(0x90), 0u) << "PageDataOK sent for a page without its file";
  EXPECT_EQ(CountFiles(folder_), 0u) << "the incomplete file is removed";
  EXPECT_FALSE(FileExists(TempPath() + "missing-folder"));
}

const FailedFileCase kFailedFiles[] = {
    {"colour_missing_folder", ColourSettings, Spoil::kMissingFolder},
    {"grey_missing_folder", GreySettings, Spoil::kMissingFolder},
    {"raw_missing_folder", RawJpegSettings, Spoil::kMissingFolder},
    {"colour_full_disk", ColourSettings, Spoil::kFullDisk},
    {"grey_full_disk", GreySettings, Spoil::kFullDisk},
    {"raw_full_disk", RawJpegSettings, Spoil::kFullDisk},
};

INSTANTIATE_TEST_SUITE_P(Spoilt, FailedPageFile, ::testing::ValuesIn(kFailedFiles),
                         [](const ::testing::TestParamInfo<FailedFileCase>& info) {
                           return std::string(info.param.name);
                         });

// The folder goes away after the first page has been handed over: the
// second page fails, and the first stays as it was.
TEST_F(FailedFile, PagesHandedOverBeforeAFailedPageStayUntouched) {
  sim::Options o = SimOptions(2);
  o.job.notYet = 5;
  Install(o);
  ConnectOk();
  const ScanSettings settings = GreySettings();
  const size_t from = Start(settings);
  const int first = window_->WaitMessage(VXSCN_SCANFILE_NUM, from);
  ASSERT_GE(first, 0);
  const uint32_t id = static_cast<uint32_t>(At(first).wParam);
  ASSERT_NE(id, 0u);
  const std::string moved = TempPath() + "moved";
  ASSERT_EQ(rename((TempPath() + folder_).c_str(), moved.c_str()), 0);
  DoVadUviNextPageReq();
  const int none = WaitNoMorePages(static_cast<size_t>(first) + 1);
  ASSERT_GE(none, 0);
  ASSERT_GE(WaitReady(static_cast<size_t>(none)), 0);
  const std::vector<Triple> statuses = Statuses(from);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status(13, 1)), statuses.end())
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(PostedIds(from), (std::vector<uint32_t>{id, 0}));
  EXPECT_EQ(CountRequests(0x90), 1u);
  EXPECT_EQ(ReadFile(moved + "/" + std::to_string(static_cast<int32_t>(id))),
            sim::ExpectedPageFile(settings, 1, o.job.width, o.job.height, o.job.cut));
  ASSERT_EQ(rename(moved.c_str(), (TempPath() + folder_).c_str()), 0);
}

}  // namespace
}  // namespace test
}  // namespace dvd
