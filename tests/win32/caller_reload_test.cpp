// A host that loads and unloads the library again and again, as a TWAIN host
// loads its data source for every session, for days: each load and unload
// gives back everything it took from the process. The count of the
// process's handles, the TLS index that the next TlsAlloc gives and the
// number of free TLS indexes are the same after thousands of loads as after
// the first (which also loads system DLLs that stay).
//
// Each test runs in a process of its own (run-wine-tests.sh), in which
// nothing else holds the DLL.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "simulator/simulator.h"
#include "tests/win32/caller.h"

namespace caller {
namespace {

constexpr const char* kFolder = "VX_RELOAD";

// What the process holds at one moment.
struct Held {
  uint32_t handles;
  DWORD nextTls;
  uint32_t freeTls;
};

Held HeldNow() { return Held{ProcessHandleCount(), NextTlsIndex(), FreeTlsIndexes()}; }

::testing::AssertionResult SameAs(const Held& before, int done) {
  const Held now = HeldNow();
  if (now.handles == before.handles && now.nextTls == before.nextTls &&
      now.freeTls == before.freeTls) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "after " << done << " more loads: handles " << before.handles << " -> " << now.handles
         << ", next TLS index " << before.nextTls << " -> " << now.nextTls << ", free TLS indexes "
         << before.freeTls << " -> " << now.freeTls;
}

bool DllIsMapped() { return ::GetModuleHandleA("dovaduvi.dll") != nullptr; }

// A failed open of the library's own usbscan driver on this thread: the
// driver keeps the failure's code for the thread that made the call.
::testing::AssertionResult FailedOpenIsRecorded(Library& dll) {
  const DvdDriver* driver = dll.DefaultDriver();
  if (driver == nullptr) return ::testing::AssertionFailure() << "no default driver";
  const DvdHandle h =
      driver->open(driver->context, "C:\\no such folder\\no such device", DVD_GENERIC_READ, 0);
  if (h != DVD_INVALID_HANDLE) return ::testing::AssertionFailure() << "the open succeeded";
  ::SetLastError(ERROR_SUCCESS);
  const uint32_t code = driver->last_error(driver->context);
  if (code != ERROR_PATH_NOT_FOUND) {
    return ::testing::AssertionFailure() << "last error " << code << ", not 3";
  }
  return ::testing::AssertionSuccess();
}

TEST(Reload, TwoThousandLoadsWithoutAnExportTakeNothingFromTheProcess) {
  {
    Library first;
    ASSERT_TRUE(first.Loaded());
  }
  ASSERT_FALSE(DllIsMapped());
  const Held before = HeldNow();
  for (int i = 1; i <= 2000; ++i) {
    {
      Library dll;
      ASSERT_TRUE(dll.Loaded()) << "load " << i << ": " << ::GetLastError();
    }
    // Checked on the way, so that a loss shows long before the process runs
    // out of TLS indexes (at about 1,085 loads it could load no more).
    if (i % 250 == 0) {
      ASSERT_TRUE(SameAs(before, i));
    }
  }
  EXPECT_FALSE(DllIsMapped());
}

// A whole session per load: a failed call of the usbscan driver (whose code
// the driver keeps per thread), a connection with the simulator until READY,
// the disconnect, the unload.
TEST(Reload, SessionsOfAHostTakeNothingFromTheProcess) {
  dvd::sim::Simulator sim;
  Window window;
  auto session = [&](Library& dll) {
    EXPECT_TRUE(FailedOpenIsRecorded(dll));
    window.Clear();
    ASSERT_TRUE(ConnectUntilReady(dll, sim.Driver(), window, kFolder));
    EXPECT_EQ(0, dll.DisConnect());
    EXPECT_EQ(0, dll.SetDriver(nullptr));
  };
  {
    Library first;
    session(first);
    // The code is the calling thread's own: another thread, which made no
    // call, has none.
    uint32_t otherThreads = 1;
    const DvdDriver* driver = first.DefaultDriver();
    std::thread other([&] { otherThreads = driver->last_error(driver->context); });
    other.join();
    EXPECT_EQ(static_cast<uint32_t>(ERROR_SUCCESS), otherThreads);
  }
  ASSERT_FALSE(DllIsMapped());
  {
    // A new load starts afresh: no failure recorded on this thread yet.
    Library again;
    const DvdDriver* driver = again.DefaultDriver();
    ASSERT_NE(nullptr, driver);
    EXPECT_EQ(static_cast<uint32_t>(ERROR_SUCCESS), driver->last_error(driver->context));
  }

  const Held before = HeldNow();
  for (int i = 1; i <= 100; ++i) {
    {
      Library dll;
      ASSERT_TRUE(dll.Loaded()) << "load " << i << ": " << ::GetLastError();
      session(dll);
      if (HasFatalFailure()) return;
    }
    ASSERT_FALSE(DllIsMapped()) << "session " << i;
    if (i % 25 == 0) {
      ASSERT_TRUE(SameAs(before, i));
    }
  }
  EXPECT_EQ(0u, sim.OpenHandles());
}

}  // namespace
}  // namespace caller
