// Files and disk: page files and the log file depend on these.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"
#include "tests/support/param_name.h"

namespace dvd {
namespace {

using plat::Handle;
using test::ReadAll;
using test::WriteAll;

// Exercises the file, temp-path and free-space calls of the platform layer on the real file
// system. The Files fixture gives each test its own folder, Open and Write reduce the calls to
// what varies, and content is read back once the handle is closed. Some tests change state of the
// whole process, such as the umask, the file size limit or a signal action, and must put it back
// before they end, or later tests in the process would run under it.
constexpr uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;
constexpr uint32_t kShare = plat::kFileShareRead | plat::kFileShareWrite;

// The caller owns the returned handle. Failure comes back as the invalid-handle value and not as
// null, so test it with IsValid.
Handle Open(const std::string& path, uint32_t disposition, uint32_t access = kReadWrite) {
  return plat::CreateFile(path.c_str(), access, kShare, disposition, plat::kFileAttributeNormal);
}

// Treats a short write as a failure: WriteFile can return true with fewer bytes written than
// asked, so the count is compared too.
bool Write(Handle file, const std::string& text) {
  uint32_t written = 0;
  return plat::WriteFile(file, text.data(), static_cast<uint32_t>(text.size()), &written) &&
         written == text.size();
}

class Files : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

struct DispositionCase {
  const char* name;
  uint32_t disposition;
  std::string after;  // content after reopening "hello" and writing "XY"
};

// Files is already a test class, so the table row comes from WithParamInterface; TestWithParam
// would bring in a second test base.
class Disposition : public Files, public ::testing::WithParamInterface<DispositionCase> {};

// Opens one path twice with the same disposition. The first open creates the file; the second
// finds the five bytes of "hello". create_always empties them, so "XY" is all that remains, while
// open_always keeps them, so "XY" replaces the first two and leaves "XYllo".
TEST_P(Disposition, ExistingFileIsEmptiedOrKept) {
  const std::string path = dir_.File("page");
  Handle h = Open(path, GetParam().disposition);
  ASSERT_TRUE(plat::IsValid(h));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);  // created
  ASSERT_TRUE(Write(h, "hello"));
  ASSERT_TRUE(plat::CloseHandle(h));

  h = Open(path, GetParam().disposition);
  ASSERT_TRUE(plat::IsValid(h));
  // The open succeeds and still sets an error code, which is how a caller learns that the file was
  // already there.
  EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
  ASSERT_TRUE(Write(h, "XY"));  // written at the start of the file
  ASSERT_TRUE(plat::CloseHandle(h));
  EXPECT_EQ(ReadAll(path), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Disposition,
    ::testing::Values(DispositionCase{"create_always", plat::kCreateAlways, "XY"},
                      DispositionCase{"open_always", plat::kOpenAlways, "XYllo"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Files, NewFileIsForItsOwnerOnly) {
  // With a umask of 0 the mode seen is exactly the one asked for. Under 077, a file created with
  // 0666 would also show 0600 and pass.
  const mode_t old = umask(0);
  const std::string path = dir_.File("private");
  Handle h = Open(path, plat::kCreateAlways);
  // Put back before the first check that can leave the test early.
  umask(old);
  ASSERT_TRUE(plat::IsValid(h));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  plat::CloseHandle(h);
}

// A symbolic link as the last component is never followed: neither to an
// existing file (which would be emptied) nor to a missing one (which would be
// created elsewhere).
TEST_F(Files, SymbolicLinkIsNotFollowed) {
  const std::string target = dir_.File("target");
  WriteAll(target, "keep me");
  const std::string link = dir_.File("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir_.File("dangling");
  const std::string elsewhere = dir_.File("elsewhere");
  ASSERT_EQ(symlink(elsewhere.c_str(), dangling.c_str()), 0);

  for (uint32_t disposition : {plat::kCreateAlways, plat::kOpenAlways}) {
    EXPECT_FALSE(plat::IsValid(Open(link, disposition)));
    EXPECT_NE(plat::GetLastError(), plat::kErrorSuccess);
    EXPECT_FALSE(plat::IsValid(Open(dangling, disposition)));
  }
  // The refusal must have no side effect either: the target keeps its text and no file appears
  // where the dangling link points.
  EXPECT_EQ(ReadAll(target), "keep me");
  EXPECT_NE(access(elsewhere.c_str(), F_OK), 0);
}

// Only regular files: a FIFO is refused at once (the open does not block
// waiting for a writer), so is a folder.
TEST_F(Files, NonRegularFilesAreRefused) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_.path()}) {
    // On POSIX a read-only open of a FIFO waits for a writer and a write-only open waits for a
    // reader, so each access mode needs its own try.
    for (uint32_t access : {plat::kGenericRead, plat::kGenericWrite, kReadWrite}) {
      test::Stopwatch watch;
      Handle h = Open(path, plat::kOpenAlways, access);
      EXPECT_FALSE(plat::IsValid(h)) << path;
      EXPECT_LT(watch.Ms(), 2000);
      EXPECT_NE(plat::GetLastError(), plat::kErrorSuccess);
    }
  }
}

// The disposition may create a missing file but not its folder, and the error tells the two cases
// apart: path not found here, not file not found.
TEST_F(Files, MissingFolderFailsWithPathError) {
  Handle h = Open(dir_.File("no-such-folder/page"), plat::kOpenAlways);
  EXPECT_EQ(h, plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorPathNotFound);
}

// Uses all three origins on ten bytes: the end gives 10, begin plus 2 gives 2, current plus 3
// gives 5. "ab" written at 5 then replaces the digits 5 and 6.
TEST_F(Files, SetFilePointerMovesAndReports) {
  Handle h = Open(dir_.File("seek"), plat::kCreateAlways);
  ASSERT_TRUE(Write(h, "0123456789"));
  uint64_t position = 99;
  ASSERT_TRUE(plat::SetFilePointer(h, 0, plat::kFileEnd, &position));
  EXPECT_EQ(position, 10u);
  ASSERT_TRUE(plat::SetFilePointer(h, 2, plat::kFileBegin, &position));
  EXPECT_EQ(position, 2u);
  ASSERT_TRUE(plat::SetFilePointer(h, 3, plat::kFileCurrent, &position));
  EXPECT_EQ(position, 5u);
  ASSERT_TRUE(Write(h, "ab"));
  // The write left the position at 7, so moving by -100 would land before the start of the file.
  // The next line fails for its unknown origin.
  EXPECT_FALSE(plat::SetFilePointer(h, -100, plat::kFileCurrent, &position));
  EXPECT_FALSE(plat::SetFilePointer(h, 0, 7, &position));
  // The result pointer may be null when the new position is not needed.
  EXPECT_TRUE(plat::SetFilePointer(h, 0, plat::kFileBegin, nullptr));
  plat::CloseHandle(h);
  EXPECT_EQ(ReadAll(dir_.File("seek")), "01234ab789");
}

// A write that the file system stops part-way is reported with the bytes
// that did reach the file; the next write fails as "disk full".
TEST_F(Files, ShortWriteIsReportedTruthfully) {
  Handle h = Open(dir_.File("limited"), plat::kCreateAlways);
  ASSERT_TRUE(plat::IsValid(h));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {};
  struct sigaction oldAction = {};
  ignore.sa_handler = SIG_IGN;
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // the write fail with an error.
  sigaction(SIGXFSZ, &ignore, &oldAction);
  struct rlimit limited = saved;
  // Only the soft limit goes down. The hard limit stays, so an ordinary process may raise the soft
  // one again afterwards.
  limited.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  const char data[25] = "0123456789abcdefghijklmn";
  // Preset to 99 before each call, so a count that was not stored cannot pass for 10 or 0.
  uint32_t written = 99;
  const bool first = plat::WriteFile(h, data, 24, &written);
  const uint32_t firstWritten = written;
  written = 99;
  // The first write filled the file up to the 10-byte limit, so this one cannot place a single
  // byte.
  const bool second = plat::WriteFile(h, data, 24, &written);
  const uint32_t secondError = plat::GetLastError();

  // The results wait in locals until the limit is lifted, because it applies to every file the
  // process writes, which can include the test output.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &oldAction, nullptr);
  EXPECT_TRUE(first);
  EXPECT_EQ(firstWritten, 10u);
  EXPECT_FALSE(second);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(secondError, plat::kErrorDiskFull);
  plat::CloseHandle(h);
  EXPECT_EQ(ReadAll(dir_.File("limited")), "0123456789");
}

TEST_F(Files, ClosedAndForeignHandlesFailCleanly) {
  Handle file = Open(dir_.File("closed"), plat::kCreateAlways);
  ASSERT_TRUE(plat::CloseHandle(file));
  Handle event = plat::CreateEvent(nullptr, true, false);
  // The event handle is open but of the wrong kind, so the calls must check what a handle refers
  // to, not just that it exists.
  for (Handle h : {file, event, plat::InvalidHandle(), static_cast<Handle>(nullptr)}) {
    uint32_t written = 5;
    EXPECT_FALSE(plat::WriteFile(h, "x", 1, &written));
    // A failed write stores 0 over the preset 5, so the count does not claim bytes that were not
    // written.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
    EXPECT_FALSE(plat::SetFilePointer(h, 0, plat::kFileEnd, nullptr));
  }
  EXPECT_FALSE(plat::CloseHandle(file));
  plat::CloseHandle(event);
}

TEST_F(Files, DeleteFileRemovesOnce) {
  const std::string path = dir_.File("gone");
  WriteAll(path, "x");
  EXPECT_TRUE(plat::DeleteFile(path.c_str()));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_FALSE(plat::DeleteFile(path.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

// GetTempPath: $TMPDIR when absolute, else /tmp; always a trailing '/'.
struct TempPathCase {
  const char* tmpdir;  // null: unset
  const char* expected;
};

class TempPath : public ::testing::TestWithParam<TempPathCase> {};

TEST_P(TempPath, FollowsTmpdir) {
  test::ScopedEnv env("TMPDIR", GetParam().tmpdir);
  char buffer[plat::kMaxPath];
  const uint32_t length = plat::GetTempPath(sizeof buffer, buffer);
  EXPECT_STREQ(buffer, GetParam().expected);
  EXPECT_EQ(length, std::strlen(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Table, TempPath,
                         ::testing::Values(TempPathCase{nullptr, "/tmp/"},
                                           TempPathCase{"", "/tmp/"},
                                           TempPathCase{"relative/dir", "/tmp/"},
                                           TempPathCase{"/var/spool", "/var/spool/"},
                                           TempPathCase{"/var/spool/", "/var/spool/"}),
                         [](const ::testing::TestParamInfo<TempPathCase>& info) {
                           const std::string name = test::EnvName(info.param.tmpdir);
                           // The suffix keeps the two /var/spool rows apart, as test names must be
                           // unique. Null and empty are ruled out first: strlen needs a string,
                           // and length 0 minus 1 would index outside it.
                           return info.param.tmpdir != nullptr && *info.param.tmpdir != '\0' &&
                                          info.param.tmpdir[std::strlen(info.param.tmpdir) - 1] ==
                                              '/'
                                      ? name + "_slash"
                                      : name;
                         });

// The result has two meanings: the length without the terminator on success, the size with it when
// the buffer is too small. For "/abc/", size 5 gives 6 and size 6 gives 5, so a result above the
// given size means that nothing was stored.
TEST(TempPathBuffer, TooSmallBufferGetsTheNeededSizeAndIsLeftAlone) {
  test::ScopedEnv env("TMPDIR", "/abc");  // "/abc/": 5 characters
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(plat::GetTempPath(5, buffer), 6u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(plat::GetTempPath(0, nullptr), 6u);
  EXPECT_EQ(plat::GetTempPath(6, buffer), 5u);
  EXPECT_STREQ(buffer, "/abc/");
}

// The total free bytes of the volume (what root could use), not the bytes
// left to an ordinary user.
TEST(DiskFreeSpace, IsTheVolumesTotalFreeBytes) {
  uint64_t freeBytes = 0;
  ASSERT_TRUE(plat::GetDiskFreeSpace("/tmp/", &freeBytes));
  struct statvfs info;
  ASSERT_EQ(statvfs("/tmp/", &info), 0);
  // f_bfree counts blocks of f_frsize bytes, free for root as well. It is widened to 64 bits
  // before the product so that the product cannot overflow a narrower type.
  const uint64_t expected = static_cast<uint64_t>(info.f_bfree) * info.f_frsize;
  const uint64_t slack = 64ull << 20;  // other programs write meanwhile
  EXPECT_LE(freeBytes, expected + slack);
  // The slack is added on this side instead of subtracted on the other, since unsigned subtraction
  // would wrap if less than 64 MiB were free.
  EXPECT_GE(freeBytes + slack, expected);
  EXPECT_FALSE(plat::GetDiskFreeSpace("/no/such/volume/path", &freeBytes));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

}  // namespace
}  // namespace dvd
