// ScanFile life cycle: the page file name, creation, deletion, closing, and
// the safe open on a shared temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "page_test_support.h"
#include "platform/platform.h"

namespace dvd {
namespace pftest {
namespace {

using teststream::DataHeader;
using teststream::EndOfPage;

// Make GetTickCount read about `target` from now on; 0 restores the clock.
class TickAt {
 public:
  // The offset is cleared first so that the clock is read without an earlier shift. With the clock
  // at 5000, a target of 3000000000 gives an offset of 2999995000. The clock runs on from there,
  // so later readings may lie past the target.
  explicit TickAt(uint32_t target) {
    plat::SetTickOffset(0);
    plat::SetTickOffset(target - plat::GetTickCount());
  }
  // The offset outlives this object unless it is reset, and later tests would then get shifted
  // ids.
  ~TickAt() { plat::SetTickOffset(0); }
};

// How many ids past the aimed tick count the planting tests cover: a loaded
// machine may take a while between aiming and creating.
constexpr uint32_t kIdWindow = 5000;

// A complete page: the raw writer must leave exactly the bytes 1 to 5 and end with FRAME_PAGE_END.
const Bytes kSmallPage = Cat({DataHeader(5), {1, 2, 3, 4, 5}, EndOfPage()});

class PageFileNameTest : public PageFileTest {};

// Ids from 2147483648 up print as the id minus 4294967296, so 3000000000 becomes -1294967296. The
// cases include both sides of that change.
TEST_F(PageFileNameTest, IdPrintedAsSigned32Bit) {
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1234, "1234"},
      {2147483647u, "2147483647"},
      {2147483648u, "-2147483648"},
      {3000000000u, "-1294967296"},
      {4294967295u, "-1"},
  };
  for (const auto& c : cases) {
    char name[plat::kMaxPath];
    ASSERT_TRUE(PageFileName(kFolder, c.id, name, sizeof name)) << c.id;
    // The temporary path ends with a separator; the name adds one more.
    EXPECT_EQ(std::string(name), TempDir() + "//" + kFolder + "/" + c.text);
  }
}

// The longest name accepted has kMaxPath - 1 characters, which leaves room for the terminating
// zero.
TEST_F(PageFileNameTest, MustFitInMaxPath) {
  // temp + "/" + "/" + folder + "/" + "1" is 4 + temp + folder characters.
  const size_t fixed = TempDir().size() + 4;
  // Larger than kMaxPath, so the longer name is refused because of the limit and not for want of
  // room in the buffer.
  char name[plat::kMaxPath + 50];
  const std::string fits(plat::kMaxPath - 1 - fixed, 'f');
  const std::string tooLong(plat::kMaxPath - fixed, 'f');
  EXPECT_TRUE(PageFileName(fits.c_str(), 1, name, sizeof name));
  EXPECT_EQ(std::strlen(name), plat::kMaxPath - 1);
  EXPECT_FALSE(PageFileName(tooLong.c_str(), 1, name, sizeof name));
  EXPECT_STREQ(name, "");
  // A smaller buffer than the name also fails.
  char small[16];
  // The temporary folder's path alone is longer than 15 characters, so no name fits here.
  EXPECT_FALSE(PageFileName(kFolder, 1, small, sizeof small));
}

class ScanFileLifeTest : public PageFileTest {};

// The state before CreateScanFile: no file is open, yet nStatus is already FRAME_DATA, which Feed
// requires before it hands over the first block.
TEST_F(ScanFileLifeTest, InitialValues) {
  ScanFile file;
  EXPECT_EQ(file.dwFileId, 0u);
  EXPECT_EQ(file.hFile, plat::InvalidHandle());
  EXPECT_EQ(file.nStatus, FRAME_DATA);
  EXPECT_EQ(file.nRawLeft, 0u);
  EXPECT_EQ(file.nColorLeft, 0u);
  EXPECT_EQ(file.nGrayLeft, 0u);
  EXPECT_EQ(file.nState, ST_FIRST_HEADER);
  EXPECT_EQ(file.nRowLeft, 0u);
  EXPECT_EQ(file.nRowWidth, 0);
  EXPECT_EQ(file.nHeight, 0);
  EXPECT_EQ(file.nGrayStride, 0);
  EXPECT_EQ(file.nDpi, 200);
}

// The target lies above 2147483647, so the name has to begin with a minus sign. The id is checked
// against a range because time passes between setting the clock and creating the file.
TEST_F(ScanFileLifeTest, TickCountNamesTheFile) {
  uint32_t id;
  std::string path;
  {
    TickAt tick(3000000000u);
    ScanFile file;
    id = file.CreateScanFile(300, kFolder);
    EXPECT_EQ(id, file.dwFileId);
    EXPECT_EQ(file.nDpi, 300);
    ASSERT_GE(id, 3000000000u);
    ASSERT_LT(id, 3000000000u + kIdWindow);
    path = PathOf(id);
    EXPECT_EQ(path[path.rfind('/') + 1], '-');
    EXPECT_TRUE(plat::IsValid(file.hFile));
    EXPECT_TRUE(Exists(path));
    struct stat info;
    // Masking with 0777 drops the file type bits and leaves the permissions.
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "page files are for their owner only";
    FeedBlock(file, Writer::kRaw, kSmallPage.data(), static_cast<uint32_t>(kSmallPage.size()));
    EXPECT_EQ(file.nStatus, FRAME_PAGE_END);
  }
  // Read after the scope has ended, when the destructor has written out the buffer.
  EXPECT_EQ(ReadAll(path), (Bytes{1, 2, 3, 4, 5}));
}

// The exact id cannot be known beforehand, so an old file is put at each name in the window. The
// new page is shorter than the old text, so a file that was not emptied would show the old text's
// end behind the five bytes.
TEST_F(ScanFileLifeTest, ExistingFileOfThePageIsEmptied) {
  TickAt tick(100000000u);
  for (uint32_t id = 100000000u; id < 100000000u + kIdWindow; ++id) {
    std::ofstream(PathOf(id)) << "an older page that was much longer";
  }
  uint32_t id;
  {
    ScanFile file;
    id = file.CreateScanFile(200, kFolder);
    // The subtraction is unsigned: an id below the start wraps to a huge number, so this one
    // comparison checks both ends of the window.
    ASSERT_LT(id - 100000000u, kIdWindow);
    FeedBlock(file, Writer::kRaw, kSmallPage.data(), static_cast<uint32_t>(kSmallPage.size()));
  }
  EXPECT_EQ(ReadAll(PathOf(id)), (Bytes{1, 2, 3, 4, 5}));
}

// The header announces 100 payload bytes and only 40 arrive, so the page is still open when the
// ScanFile goes. Those 40 bytes must reach the file all the same.
TEST_F(ScanFileLifeTest, DestructionFlushesAndClosesAnUnfinishedPage) {
  plat::Handle handle;
  uint32_t id;
  {
    ScanFile file;
    id = file.CreateScanFile(200, kFolder);
    handle = file.hFile;
    const Bytes block = Cat({DataHeader(100), teststream::PatternBytes(40, 1)});
    FeedBlock(file, Writer::kRaw, block.data(), static_cast<uint32_t>(block.size()));
    EXPECT_EQ(file.nStatus, FRAME_DATA);
  }
  EXPECT_EQ(ReadAll(PathOf(id)), teststream::PatternBytes(40, 1));
  // A second close has to fail, which shows that the destructor closed the handle and did not just
  // forget it.
  EXPECT_FALSE(plat::CloseHandle(handle)) << "the handle is closed already";
}

// The handle is copied first because DeleteScanFile resets hFile, and the copy is needed to show
// that the handle was really closed.
TEST_F(ScanFileLifeTest, DeleteScanFileClosesAndDeletes) {
  ScanFile file;
  const uint32_t id = file.CreateScanFile(200, kFolder);
  const plat::Handle handle = file.hFile;
  const Bytes block = Cat({DataHeader(100), teststream::PatternBytes(40, 1)});
  FeedBlock(file, Writer::kRaw, block.data(), static_cast<uint32_t>(block.size()));
  ASSERT_TRUE(Exists(PathOf(id)));
  file.DeleteScanFile(kFolder);
  EXPECT_EQ(file.hFile, plat::InvalidHandle());
  EXPECT_FALSE(Exists(PathOf(id)));
  EXPECT_FALSE(plat::CloseHandle(handle));
  // Nothing buffered comes back later.
  FeedBlock(file, Writer::kRaw, block.data(), 10);
  EXPECT_FALSE(Exists(PathOf(id)));
}

// A failed creation still returns an id and stores it, so the failure shows in hFile and
// WriteFailed, not in the return value. Frames must still be followed to the page end, and
// deleting a file that was never made must do no harm.
TEST_F(ScanFileLifeTest, MissingFolderIsAFailedCreation) {
  ScanFile file;
  const uint32_t id = file.CreateScanFile(200, "no-such-folder");
  EXPECT_EQ(id, file.dwFileId);
  EXPECT_EQ(file.hFile, plat::InvalidHandle());
  EXPECT_TRUE(file.WriteFailed());
  FeedBlock(file, Writer::kRaw, kSmallPage.data(), static_cast<uint32_t>(kSmallPage.size()));
  EXPECT_EQ(file.nStatus, FRAME_PAGE_END) << "the page is read as usual";
  file.DeleteScanFile("no-such-folder");
  EXPECT_EQ(file.hFile, plat::InvalidHandle());
}

// The folder name alone already has kMaxPath characters, so no path can be built and nothing is
// opened. Reading the page and calling DeleteScanFile must still work.
TEST_F(ScanFileLifeTest, NameTooLongIsAFailedCreation) {
  const std::string folder(plat::kMaxPath, 'x');
  ScanFile file;
  file.CreateScanFile(200, folder.c_str());
  EXPECT_EQ(file.hFile, plat::InvalidHandle());
  FeedBlock(file, Writer::kRaw, kSmallPage.data(), static_cast<uint32_t>(kSmallPage.size()));
  EXPECT_EQ(file.nStatus, FRAME_PAGE_END);
  file.DeleteScanFile(folder.c_str());
}

// What lies at the predicted names of a tick window before CreateScanFile.
enum class Planted { kSymlinkToFile, kDanglingSymlink, kFifo };

void PrintTo(Planted p, std::ostream* os) { *os << static_cast<int>(p); }

class PlantedNameTest : public PageFileTest, public ::testing::WithParamInterface<Planted> {};

// Each name in the window is occupied before creation, so whichever id comes up meets a planted
// entry. CreateScanFile must refuse it, and the page must still be read to its end.
TEST_P(PlantedNameTest, IsNeitherFollowedNorWritten) {
  const std::string target = TempDir() + "/victim";
  const Bytes victim = {'k', 'e', 'e', 'p'};
  // The target is made for this case only. Its absence is what leaves the links dangling in the
  // second case, and in the FIFO case nothing refers to it.
  if (GetParam() == Planted::kSymlinkToFile) {
    std::ofstream(target, std::ios::binary).write("keep", 4);
  }
  TickAt tick(200000000u);
  for (uint32_t id = 200000000u; id < 200000000u + kIdWindow; ++id) {
    const std::string path = PathOf(id);
    if (GetParam() == Planted::kFifo) {
      // An ordinary open for writing waits until a FIFO has a reader, and there is none here, so a
      // creation that did not guard against this would hang the test.
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
  }
  ScanFile file;
  const uint32_t id = file.CreateScanFile(200, kFolder);
  ASSERT_LT(id - 200000000u, kIdWindow);
  EXPECT_EQ(file.hFile, plat::InvalidHandle());
  FeedBlock(file, Writer::kRaw, kSmallPage.data(), static_cast<uint32_t>(kSmallPage.size()));
  EXPECT_EQ(file.nStatus, FRAME_PAGE_END);
  if (GetParam() == Planted::kSymlinkToFile) {
    EXPECT_EQ(ReadAll(target), victim) << "the link's target is untouched";
  } else {
    EXPECT_FALSE(Exists(target)) << "nothing was created through the link";
  }
  // DeleteScanFile after the failed creation still removes the name (the
  // link itself, never its target).
  ASSERT_TRUE(Exists(PathOf(id)));
  // hFile is invalid here, so the removal has to work from the id and the folder name alone.
  file.DeleteScanFile(kFolder);
  EXPECT_FALSE(Exists(PathOf(id)));
  if (GetParam() == Planted::kSymlinkToFile) {
    EXPECT_EQ(ReadAll(target), victim);
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedNameTest,
                         ::testing::Values(Planted::kSymlinkToFile, Planted::kDanglingSymlink,
                                           Planted::kFifo),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                           // GoogleTest needs names that are unique, not empty and made of letters
                           // and digits; without this function the cases would only be numbered.
                           switch (info.param) {
                             case Planted::kSymlinkToFile:
                               return "SymlinkToFile";
                             case Planted::kDanglingSymlink:
                               return "DanglingSymlink";
                             case Planted::kFifo:
                               return "Fifo";
                           }
                           return "";
                         });

// Giving a file to another user takes root, so the test is skipped for other accounts.
TEST_F(ScanFileLifeTest, AnotherUsersFileIsNotWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  TickAt tick(300000000u);
  for (uint32_t id = 300000000u; id < 300000000u + kIdWindow; ++id) {
    const std::string path = PathOf(id);
    std::ofstream(path, std::ios::binary).write("theirs", 6);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // Everyone may write to the file, so its permissions would not stop the writer; the refusal
    // has to come from who owns it.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  }
  uint32_t id;
  {
    ScanFile file;
    id = file.CreateScanFile(200, kFolder);
    ASSERT_LT(id - 300000000u, kIdWindow);
    FeedBlock(file, Writer::kRaw, kSmallPage.data(), static_cast<uint32_t>(kSmallPage.size()));
  }
  // The old text must be whole: the file may be neither emptied on opening nor overwritten by the
  // five page bytes.
  EXPECT_EQ(ReadAll(PathOf(id)), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
}

}  // namespace
}  // namespace pftest
}  // namespace dvd
