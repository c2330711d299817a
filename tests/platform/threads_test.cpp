// Threads: start with one argument, exit code, waitable end, ids.
#include <atomic>

#include "gtest/gtest.h"
#include "platform/platform.h"

namespace dvd {
namespace {

using plat::Handle;

// Shared by a test and the thread it starts, so it must outlive the thread's use of it. done is
// atomic because one test polls it while the thread may still be running; seenId is plain and is
// read after a wait on the thread's handle.
struct Gate {
  Handle go;
  uint32_t code;
  uint32_t seenId = 0;
  std::atomic<bool> done{false};
};

uint32_t WaitForGoThenReturn(void* arg) {
  auto* g = static_cast<Gate*>(arg);
  // Stored before the wait, from inside the thread, to be compared with the id that CreateThread
  // handed out.
  g->seenId = plat::GetCurrentThreadId();
  plat::WaitForSingleObject(g->go, plat::kInfinite);
  g->done = true;
  return g->code;
}

TEST(Thread, ExitCodeIsStillActiveWhileRunningThenTheReturnValue) {
  // 17185 is the scan thread's exit code; 259 itself is a legal return value.
  for (uint32_t code : {0u, 17185u, 0xFFFFFFFFu}) {
    // The event starts unset and holds the thread, so the checks before SetEvent surely meet a
    // running thread.
    Gate g{plat::CreateEvent(nullptr, true, false), code};
    uint32_t id = 0;
    Handle t = plat::CreateThread(WaitForGoThenReturn, &g, &id);
    ASSERT_NE(t, nullptr);
    uint32_t exit = 0;
    ASSERT_TRUE(plat::GetExitCodeThread(t, &exit));
    EXPECT_EQ(exit, plat::kStillActive);
    EXPECT_EQ(plat::WaitForSingleObject(t, 0), plat::kWaitTimeout);
    plat::SetEvent(g.go);
    // The wait is bounded at 10 seconds, so a thread that does not end fails the test and does not
    // hang it.
    ASSERT_EQ(plat::WaitForSingleObject(t, 10000), plat::kWaitObject0);
    ASSERT_TRUE(plat::GetExitCodeThread(t, &exit));
    EXPECT_EQ(exit, code);
    // An ended thread stays signalled.
    EXPECT_EQ(plat::WaitForSingleObject(t, 0), plat::kWaitObject0);
    EXPECT_EQ(g.seenId, id);
    EXPECT_NE(id, plat::GetCurrentThreadId());
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(plat::CloseHandle(t));
    plat::CloseHandle(g.go);
  }
}

// Closing a running thread's handle detaches it: it runs to its end.
TEST(Thread, CloseHandleOfRunningThreadDetaches) {
  // The thread is still held by the event when its handle is closed, so the failing query below is
  // about the handle and not about an ended thread.
  Gate g{plat::CreateEvent(nullptr, true, false), 7};
  Handle t = plat::CreateThread(WaitForGoThenReturn, &g, nullptr);
  ASSERT_TRUE(plat::CloseHandle(t));
  uint32_t exit = 0;
  EXPECT_FALSE(plat::GetExitCodeThread(t, &exit));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
  plat::SetEvent(g.go);
  // With the handle closed there is nothing to wait on, so the flag is polled, 1000 times 10 ms or
  // about 10 seconds at most.
  for (int i = 0; i < 1000 && !g.done; ++i) plat::Sleep(10);
  EXPECT_TRUE(g.done);
  plat::CloseHandle(g.go);
}

TEST(Thread, ThreadIdsAreDistinctAndStable) {
  EXPECT_EQ(plat::GetCurrentThreadId(), plat::GetCurrentThreadId());
  // Both events start set, so the threads run straight through. The first may have ended before
  // the second starts, and their ids must differ even then.
  Gate a{plat::CreateEvent(nullptr, true, true), 0};
  Gate b{plat::CreateEvent(nullptr, true, true), 0};
  uint32_t idA = 0;
  uint32_t idB = 0;
  Handle ta = plat::CreateThread(WaitForGoThenReturn, &a, &idA);
  Handle tb = plat::CreateThread(WaitForGoThenReturn, &b, &idB);
  Handle both[2] = {ta, tb};
  plat::WaitForSingleObject(both[0], 10000);
  plat::WaitForSingleObject(both[1], 10000);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(a.seenId, idA);
  EXPECT_EQ(b.seenId, idB);
  plat::CloseHandle(ta);
  plat::CloseHandle(tb);
  plat::CloseHandle(a.go);
  plat::CloseHandle(b.go);
}

TEST(Thread, HandlesOfOtherKindsAreNoThreads) {
  Handle e = plat::CreateEvent(nullptr, true, false);
  uint32_t exit = 0;
  EXPECT_FALSE(plat::GetExitCodeThread(e, &exit));
  EXPECT_FALSE(plat::GetExitCodeThread(nullptr, &exit));
  // Without a function to run, no thread is made and the handle is null.
  EXPECT_EQ(plat::CreateThread(nullptr, nullptr, nullptr), nullptr);
  plat::CloseHandle(e);
}

}  // namespace
}  // namespace dvd
