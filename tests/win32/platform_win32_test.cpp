// What the Win32 platform layer must do beyond passing the calls through:
// refuse handles that hold no object (the invalid handle value is the
// current process to Windows), drop posts that name no window, keep a query
// buffer untouched when a value does not fit, keep the test clock
// continuous, and a usbscan driver that finds no device under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dovaduvi/driver.h"
#include "platform/win32/win32.h"

namespace dvd {
namespace plat {
namespace {

// Checks the Win32 layer and the default usbscan driver table against the system itself: many
// tests call a wrapper, then ask Windows directly through a "::" call, so that a wrapper is not
// judged by its own answer alone. The clock scale, tick offset, test OS version and debug hook
// outlive the test that sets them, so a fixture or the test itself puts them back. The registry
// tests build their key with raw calls or the wrapper, and their fixture deletes it on both sides
// of each test. Driver calls go through the table with its context, and a failure's code is then
// read with last_error.
class ClockScaleReset : public ::testing::Test {
 protected:
  void TearDown() override { SetClockScale(1); }
};

// ------------------------------------------------------------ handles

TEST(Win32Handles, HandlesWithoutAnObjectFailAtOnce) {
  // The cast gives both entries the type Handle; a bare nullptr would leave the list without one
  // common type.
  for (Handle h : {static_cast<Handle>(nullptr), InvalidHandle()}) {
    SCOPED_TRACE(h == nullptr ? "null" : "invalid handle value");
    // Passed straight to Windows, the invalid handle value would wait on the running process for
    // the full 2000 ms and time out. The bound of 1000 ms tells that from a refusal.
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_EQ(kWaitFailed, WaitForSingleObject(h, 2000));
    EXPECT_LT(::GetTickCount64() - start, 1000u) << "the wait must not block";
    EXPECT_EQ(kErrorInvalidHandle, GetLastError());
    // The first event is already signalled, so a wait that overlooked the bad second handle could
    // succeed at index 0. One bad entry has to fail the whole call.
    Handle pair[2] = {CreateEvent(nullptr, true, true), h};
    EXPECT_EQ(kWaitFailed, WaitForMultipleObjects(2, pair, 0));
    EXPECT_TRUE(CloseHandle(pair[0]));
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ResetEvent(h));
    // The two output rules differ: a failed exit code query leaves the caller's 1234 in place,
    // while a failed write sets its count to 0.
    uint32_t code = 1234;
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(1234u, code);
    uint32_t written = 99;
    EXPECT_FALSE(WriteFile(h, "x", 1, &written));
    EXPECT_EQ(0u, written);
    EXPECT_FALSE(SetFilePointer(h, 0, kFileEnd, nullptr));
    EXPECT_FALSE(CloseHandle(h));
  }
}

TEST(Win32Handles, MultipleWaitRefusesCountsWindowsRefuses) {
  Handle e = CreateEvent(nullptr, true, true);
  ASSERT_NE(nullptr, e);
  // One entry more than the limit, so that even the refused oversized call is given a full array.
  // Each entry is the same signalled manual-reset event, which a satisfied wait does not reset.
  Handle many[kMaximumWaitObjects + 1];
  for (Handle& h : many) h = e;
  EXPECT_EQ(kWaitFailed, WaitForMultipleObjects(0, many, 0));
  EXPECT_EQ(kWaitFailed, WaitForMultipleObjects(kMaximumWaitObjects + 1, many, 0));
  EXPECT_EQ(kWaitObject0, WaitForMultipleObjects(kMaximumWaitObjects, many, 0));
  EXPECT_TRUE(CloseHandle(e));
}

TEST(Win32Handles, NamedEventIsTheSystemsObject) {
  // Another component finds the event by name through the system, and sees
  // its state.
  const char* name = "dovaduvi-test-named-event";
  Handle ours = CreateEvent(name, false, false);
  ASSERT_NE(nullptr, ours);
  // SYNCHRONIZE allows waiting but not setting, so the signal seen through this handle must have
  // come from the wrapper's.
  HANDLE theirs = ::OpenEventA(SYNCHRONIZE, FALSE, name);
  ASSERT_NE(nullptr, theirs);
  EXPECT_TRUE(SetEvent(ours));
  // The first wait consumes the signal of the auto-reset event, which is why the second finds
  // nothing. Zero timeouts read the state without blocking.
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(theirs, 0));
  EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(theirs, 0)) << "auto-reset";
  // For a name that exists, Windows returns a handle to the existing event and ignores the
  // requested reset mode and state. The last error alone tells this from a new event, so it is
  // read before any other call.
  Handle again = CreateEvent(name, true, false);
  EXPECT_EQ(kErrorAlreadyExists, GetLastError());
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(ours));
  ::CloseHandle(theirs);
  EXPECT_EQ(nullptr, OpenEvent(name)) << "the name goes with its last handle";
  EXPECT_EQ(nullptr, OpenEvent(""));
}

// The number travels as the pointer's own value, so no storage has to outlive the caller. The cast
// back keeps the low 32 bits, which hold 12850 whole.
uint32_t ReturnArgument(void* arg) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
}

// Holds the thread until the event is set, so the test can query a thread that has surely not
// ended.
uint32_t WaitThenReturn(void* event) {
  ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 17185;
}

TEST(Win32Threads, ExitCodeIsTheRoutinesResult) {
  uint32_t id = 0;
  Handle t = CreateThread(ReturnArgument, reinterpret_cast<void*>(uintptr_t{12850}), &id);
  ASSERT_NE(nullptr, t);
  EXPECT_NE(0u, id);
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(t, kInfinite));
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(12850u, code);
  EXPECT_TRUE(CloseHandle(t));

  Handle go = CreateEvent(nullptr, true, false);
  t = CreateThread(WaitThenReturn, go, nullptr);
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(kStillActive, code);
  EXPECT_TRUE(SetEvent(go));
  // The wait comes before the last query, which could otherwise still read kStillActive, and
  // before the event is closed, as the thread waits on it.
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(t, kInfinite));
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(17185u, code);
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_TRUE(CloseHandle(go));
}

// ------------------------------------------------------------ clock

TEST_F(ClockScaleReset, TickStaysContinuousAcrossScaleChanges) {
  SetTickOffset(0);
  // The scale goes up and down in turn. A clock that merely multiplied real time would leap at
  // each change: at 1000 ms real, going from 50 to 1 would drop it from 50000 to 1000. Ticks
  // already counted must therefore carry over.
  for (uint32_t scale : {50u, 1u, 200u, 1u}) {
    const uint32_t before = GetTickCount();
    SetClockScale(scale);
    const uint32_t after = GetTickCount();
    EXPECT_LE(before, after) << "scale " << scale;
    EXPECT_LT(after - before, 100u) << "no jump at the change to scale " << scale;
    ::Sleep(20);
  }
}

TEST_F(ClockScaleReset, ScaleSpeedsUpTicksSleepsAndWaits) {
  SetClockScale(100);
  const uint32_t tick0 = GetTickCount();
  const ULONGLONG real0 = ::GetTickCount64();
  Sleep(5000);  // 50 ms of real time
  Handle e = CreateEvent(nullptr, true, false);
  EXPECT_EQ(kWaitTimeout, WaitForSingleObject(e, 5000));
  EXPECT_EQ(kWaitTimeout, WaitForMultipleObjects(1, &e, 5000));
  const ULONGLONG real = ::GetTickCount64() - real0;
  const uint32_t ticks = GetTickCount() - tick0;
  // Three scaled pauses of 5000 take about 150 ms of real time together; a single unscaled one
  // would already break this bound.
  EXPECT_LT(real, 1500u);
  EXPECT_GE(ticks, 14000u);  // three times 5000, tolerant of coarse timers
  // Half the nominal rate is enough to pass: after 150 ms of real time, more than 7500 ticks are
  // needed and about 15000 are expected.
  EXPECT_GT(ticks, real * 50) << "ticks run at about a hundred times real time";
  EXPECT_TRUE(CloseHandle(e));

  const uint32_t plain = GetTickCount();
  // The unsigned subtraction wraps modulo 2^32, so the difference is right even if adding the
  // offset overflows the counter. The offset is set back here because the fixture restores only
  // the scale.
  SetTickOffset(0x80000000u);
  const uint32_t shifted = GetTickCount() - 0x80000000u;
  SetTickOffset(0);
  EXPECT_LT(shifted - plain, 1000u) << "the offset is added";
}

// A pause from an earlier point ends no sooner than its length after that
// point, by the performance counter, at product speed and scaled.
TEST_F(ClockScaleReset, PauseFromAnEarlierPointNeverEndsEarly) {
  for (uint32_t scale : {1u, 100u}) {
    SetClockScale(scale);
    for (uint32_t ms : {1u, 3u, 31u}) {
      for (int64_t earlier : {int64_t{0}, int64_t{2000}}) {
        // PauseClock counts real microseconds. Starting 2000 earlier means that a 1 ms pause at
        // scale 1 is already over when SleepFrom is called, while one of 31 ms has about 29 ms
        // left.
        const int64_t from = PauseClock() - earlier;
        SleepFrom(from, ms);
        // The scale shortens the requirement: 31 ms at scale 100 is 31000 / 100 = 310
        // microseconds. Only the lower bound is checked, since a sleep may overrun.
        EXPECT_GE(PauseClock() - from, int64_t{ms} * 1000 / scale)
            << ms << " ms at scale " << scale << ", begun " << earlier << " us before";
      }
    }
  }
}

TEST_F(ClockScaleReset, ZeroTimeoutStaysATest) {
  SetClockScale(1000);
  Handle e = CreateEvent(nullptr, true, false);
  const ULONGLONG start = ::GetTickCount64();
  // Nothing sets the event, so both waits can only time out; the elapsed time shows that neither
  // became a long wait.
  EXPECT_EQ(kWaitTimeout, WaitForSingleObject(e, 0));
  EXPECT_EQ(kWaitTimeout, WaitForSingleObject(e, 1));  // rounds up to 1 ms, not 0
  EXPECT_LT(::GetTickCount64() - start, 500u);
  EXPECT_TRUE(CloseHandle(e));
}

// ------------------------------------------------------------ window

struct MessageWindow {
  HWND hwnd = nullptr;
  MessageWindow() {
    // A message-only window of a system class needs no class registration, is not visible and
    // receives no broadcasts, yet has a handle that messages can be posted to.
    hwnd = ::CreateWindowExA(0, "STATIC", "dovaduvi-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
  }
  ~MessageWindow() {
    if (hwnd != nullptr) ::DestroyWindow(hwnd);
  }
};

TEST(Win32Window, PostReachesTheWindowWithWidenedParameters) {
  MessageWindow w;
  ASSERT_NE(nullptr, w.hwnd);
  EXPECT_TRUE(PostMessage(w.hwnd, 2253, 0xFFFFFFFFu, 3));
  MSG msg;
  // A posted message goes to the queue of the thread that created the window, here this one, so it
  // can be taken without a message loop. ASSERT stops the test before an unfilled msg is read.
  ASSERT_TRUE(::PeekMessageA(&msg, w.hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(2253u, msg.message);
  EXPECT_EQ(WPARAM{0xFFFFFFFFu}, msg.wParam) << "zero-extended, not sign-extended";
  EXPECT_EQ(LPARAM{3}, msg.lParam);
}

TEST(Win32Window, PostsNamingNoLiveWindowAreDropped) {
  MessageWindow dead;
  ASSERT_NE(nullptr, dead.hwnd);
  // The handle value is kept for the posts, and the member is cleared so that the destructor does
  // not destroy the window a second time.
  HWND gone = dead.hwnd;
  ::DestroyWindow(dead.hwnd);
  dead.hwnd = nullptr;
  // Windows itself would accept the first two: null posts to the calling thread's queue, and
  // HWND_BROADCAST to the top-level windows. The layer has to refuse them.
  for (HWND target : {static_cast<HWND>(nullptr), HWND_BROADCAST, gone}) {
    EXPECT_FALSE(PostMessage(target, 2252, 15, 0));
  }
  MSG msg;
  EXPECT_FALSE(::PeekMessageA(&msg, nullptr, 2252, 2252, PM_REMOVE))
      << "nothing landed on this thread's own queue";
}

// ------------------------------------------------------------ registry

constexpr const char* kTestKey = "Software\\dovaduvi-test\\Parameters";

class Win32Registry : public ::testing::Test {
 protected:
  // Clears what an interrupted run may have left. The result is ignored, since the key is normally
  // absent.
  void SetUp() override { ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\dovaduvi-test"); }
  void TearDown() override { ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\dovaduvi-test"); }
};

TEST_F(Win32Registry, CreateOrOpenLeavesAnEmptyKey) {
  RegKey key = nullptr;
  ASSERT_EQ(kErrorFileNotFound, RegOpenKey(kTestKey, kKeyRead, &key));
  EXPECT_EQ(nullptr, key);
  ASSERT_EQ(kErrorSuccess, RegCreateKey(kTestKey, kKeyRead, &key));
  uint32_t value = 0, size = 4;
  EXPECT_EQ(kErrorFileNotFound, RegQueryValue(key, "DebugMode", nullptr, &value, &size));
  EXPECT_EQ(kErrorSuccess, RegCloseKey(key));
  // Opening again through the call that failed at the start shows that the key itself was stored,
  // not just a handle handed out.
  ASSERT_EQ(kErrorSuccess, RegOpenKey(kTestKey, kKeyRead, &key)) << "the key was created";
  EXPECT_EQ(kErrorSuccess, RegCloseKey(key));
}

TEST_F(Win32Registry, ValuesEnumerationAndShortBuffers) {
  HKEY raw = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &raw, nullptr));
  const DWORD mode = 0x11;
  ::RegSetValueExA(raw, "DebugMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), 4);
  const char id[] = "USB\\VID_7A5C&PID_1A02&MI_02";
  ::RegSetValueExA(raw, "MatchingDeviceId", 0, REG_SZ, reinterpret_cast<const BYTE*>(id),
                   sizeof id);
  HKEY sub = nullptr;
  for (const char* name : {"0000", "0001"}) {
    ::RegCreateKeyExA(raw, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    ::RegCloseKey(sub);
  }
  ::RegCloseKey(raw);

  RegKey key = nullptr;
  ASSERT_EQ(kErrorSuccess, RegOpenKey(kTestKey, kKeyRead, &key));
  uint32_t value = 0, size = 4, type = 0;
  EXPECT_EQ(kErrorSuccess, RegQueryValue(key, "DebugMode", &type, &value, &size));
  EXPECT_EQ(0x11u, value);
  EXPECT_EQ(kRegDword, type);

  char text[260];
  size = sizeof text;
  EXPECT_EQ(kErrorSuccess, RegQueryValue(key, "MatchingDeviceId", nullptr, text, &size));
  EXPECT_STREQ(id, text);
  // The size counts the terminating null: 27 characters make 28 bytes. The short query below
  // reports the same 28, so a caller can learn how large a buffer it needs.
  EXPECT_EQ(sizeof id, size);

  uint32_t small = 0;
  size = 4;
  EXPECT_EQ(kErrorMoreData, RegQueryValue(key, "MatchingDeviceId", nullptr, &small, &size));
  EXPECT_EQ(0u, small) << "a value that does not fit leaves the buffer alone";
  EXPECT_EQ(sizeof id, size);
  EXPECT_EQ(kErrorSuccess, RegCloseKey(key));

  ASSERT_EQ(kErrorSuccess, RegOpenKey(kTestKey, kKeyEnumerateSubKeys, &key));
  std::string names;
  char name[260];
  uint32_t index = 0, result = 0;
  for (;; ++index) {
    // The length is the buffer size going in and the name's length coming out, so it is set anew
    // each turn. Left at 4 after "0000", it would be too small for "0001" and its null.
    uint32_t length = sizeof name;
    result = RegEnumKey(key, index, name, &length);
    if (result != kErrorSuccess) break;
    EXPECT_EQ(std::strlen(name), length);
    names += name;
    names += ';';
  }
  EXPECT_EQ(kErrorNoMoreItems, result);
  EXPECT_EQ("0000;0001;", names);
  // Four characters and the null need 5, so 2 cannot hold the name.
  uint32_t tiny = 2;
  EXPECT_EQ(kErrorMoreData, RegEnumKey(key, 0, name, &tiny));
  EXPECT_EQ(kErrorSuccess, RegCloseKey(key));
}

// ------------------------------------------------------------ system

TEST(Win32System, VersionComesFromTheSystemUnlessOverridden) {
  OsVersion v = {};
  ASSERT_TRUE(GetVersion(&v));
  EXPECT_EQ(2u, v.dwPlatformId);
  EXPECT_GE(v.dwMajorVersion, 5u);

  const OsVersion xp64 = {5, 2, 3790, 2};
  SetTestOsVersion(&xp64, false);
  ASSERT_TRUE(GetVersion(&v));
  EXPECT_EQ(5u, v.dwMajorVersion);
  EXPECT_EQ(2u, v.dwMinorVersion);
  EXPECT_EQ(3790u, v.dwBuildNumber);
  // With no version given, the flag decides: false makes GetVersion fail, true makes it work
  // again. The true call comes last so that later tests do not inherit the failure.
  SetTestOsVersion(nullptr, false);
  EXPECT_FALSE(GetVersion(&v));
  SetTestOsVersion(nullptr, true);
  EXPECT_TRUE(GetVersion(&v));
}

TEST(Win32System, WindowsAndTemporaryFolders) {
  char dir[kMaxPath];
  const uint32_t length = GetSystemWindowsDirectory(dir, sizeof dir);
  ASSERT_GT(length, 2u);
  EXPECT_EQ(std::strlen(dir), length);
  EXPECT_NE('\\', dir[length - 1]);
  char small[2] = {'x', 'y'};
  // When the buffer is too small, the result is the size needed with the null, not the length: for
  // a folder of 10 characters, 11.
  EXPECT_EQ(length + 1, GetSystemWindowsDirectory(small, sizeof small));

  char temp[kMaxPath];
  const uint32_t tempLength = GetTempPath(sizeof temp, temp);
  ASSERT_GT(tempLength, 2u);
  EXPECT_EQ('\\', temp[tempLength - 1]);
  uint64_t freeBytes = 0;
  EXPECT_TRUE(GetDiskFreeSpace(temp, &freeBytes));
  EXPECT_GT(freeBytes, 0u);
}

int g_hookCalls = 0;
void CountingHook(void* context, const char* text) {
  ++g_hookCalls;
  *static_cast<std::string*>(context) += text;
}

TEST(Win32System, DebugOutputReachesTheHook) {
  std::string seen;
  SetDebugHook(CountingHook, &seen);
  OutputDebugString("first\n");
  // A null text must not reach the hook, which would append it to a string. That is why three
  // calls with the hook set count as two.
  OutputDebugString(nullptr);
  OutputDebugString("second");
  // The hook holds a pointer to the local string, so it is removed before that string goes out of
  // scope.
  SetDebugHook(nullptr, nullptr);
  OutputDebugString("after");
  EXPECT_EQ("first\nsecond", seen);
  EXPECT_EQ(2, g_hookCalls);
}

// ------------------------------------------------------------ usbscan

TEST(Win32Usbscan, NoStillImageDeviceUnderWine) {
  const DvdDriver* driver = DefaultUsbDriver();
  ASSERT_NE(nullptr, driver);
  EXPECT_EQ(static_cast<uint32_t>(DVD_DRIVER_VERSION), driver->version);
  void* set = driver->open_interface_set(driver->context);
  ASSERT_NE(nullptr, set) << "the image interface class gives a set, even an empty one";
  char path[260] = "unchanged";
  uint32_t required = 0;
  EXPECT_EQ(DVD_ENUM_NO_MORE,
            driver->enum_interface(driver->context, set, 0, path, sizeof path, &required));
  EXPECT_STREQ("unchanged", path);
  driver->close_interface_set(driver->context, set);
}

TEST(Win32Usbscan, CallsOnMissingDevicesFailWithTheSystemsError) {
  const DvdDriver* d = DefaultUsbDriver();
  DvdHandle h = d->open(d->context, "\\\\?\\usb#vid_7a5c&pid_1a01#missing#{6bdd1fc6}",
                        DVD_GENERIC_READ | DVD_GENERIC_WRITE, DVD_FILE_SHARE_READ);
  EXPECT_EQ(DVD_INVALID_HANDLE, h);
  EXPECT_NE(0u, d->last_error(d->context));

  uint8_t reply[255];
  // The count starts at 77 and is set back to it between calls, so each zero is proved to come
  // from the call just made.
  uint32_t count = 77;
  DvdTimeouts timeouts = {10, 10, 10};
  for (DvdHandle bad : {static_cast<DvdHandle>(nullptr), DVD_INVALID_HANDLE}) {
    EXPECT_EQ(0, d->ioctl(d->context, bad, DVD_IOCTL_SET_TIMEOUT, &timeouts, sizeof timeouts,
                          nullptr, 0, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(kErrorInvalidHandle, d->last_error(d->context));
    count = 77;
    EXPECT_EQ(0, d->read(d->context, bad, reply, sizeof reply, &count));
    EXPECT_EQ(0u, count);
    count = 77;
    EXPECT_EQ(0, d->write(d->context, bad, reply, 6, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0, d->close(d->context, bad));
  }
}

// Cancel ends a read that another thread waits in (here on an anonymous
// pipe, as a read of a bulk pipe waits in ReadFile), with the system's
// ERROR_OPERATION_ABORTED; a handle with nothing waiting is no failure.
TEST(Win32Usbscan, CancelEndsAReadOfAnotherThread) {
  const DvdDriver* d = DefaultUsbDriver();
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  EXPECT_EQ(1, d->cancel(d->context, readEnd));
  struct Reader {
    const DvdDriver* d;
    HANDLE pipe;
    // Neither of the read's results, 0 or 1, so a thread that never got that far would show.
    int ok = -1;
    uint32_t error = 0;
    static DWORD WINAPI Run(void* self) {
      Reader* r = static_cast<Reader*>(self);
      uint8_t buffer[16];
      uint32_t got = 0;
      r->ok = r->d->read(r->d->context, r->pipe, buffer, sizeof buffer, &got);
      // Read on the reader's own thread, because the driver keeps the last error per thread; the
      // test's thread would not see this failure.
      r->error = r->d->last_error(r->d->context);
      return 0;
    }
  } reader{d, readEnd};
  HANDLE thread = ::CreateThread(nullptr, 0, &Reader::Run, &reader, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // Nothing is written and the write end stays open, so the read has to be still waiting after 300
  // ms. Closing that end would finish the read with a different error.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(thread, 300));
  // Until the read has ended: a cancel that came before it waited ends nothing.
  DWORD waited = WAIT_TIMEOUT;
  // At most 50 rounds of 100 ms, so a cancel that does not work fails the test after about 5
  // seconds instead of hanging it.
  for (int i = 0; i < 50 && waited == WAIT_TIMEOUT; ++i) {
    EXPECT_EQ(1, d->cancel(d->context, readEnd));
    waited = ::WaitForSingleObject(thread, 100);
  }
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited);
  EXPECT_EQ(0, reader.ok);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_OPERATION_ABORTED), reader.error);
  ::CloseHandle(thread);
  ::CloseHandle(writeEnd);
  ::CloseHandle(readEnd);
  for (DvdHandle bad : {static_cast<DvdHandle>(nullptr), DVD_INVALID_HANDLE}) {
    EXPECT_EQ(0, d->cancel(d->context, bad));
    EXPECT_EQ(kErrorInvalidHandle, d->last_error(d->context));
  }
}

}  // namespace
}  // namespace plat
}  // namespace dvd
