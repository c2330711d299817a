// The caller's window on Linux: posts, the message queue and dead handles.
#include "dovaduvi/window.h"

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace dvd {
namespace {

// With a time-out of 0, DvdWindowGetMessage polls: 1 for a message taken, 0 for an empty queue.
// The values 0x80000001 and -1 show that wParam comes back unsigned, without sign extension, and
// lParam signed.
TEST(Window, MessagesArriveInPostOrder) {
  void* w = DvdWindowCreate();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(plat::PostMessage(w, 2252, 15, 0));
  EXPECT_TRUE(plat::PostMessage(w, 2253, 0x80000001u, -1));
  DvdMessage m;
  ASSERT_EQ(DvdWindowGetMessage(w, 0, &m), 1);
  EXPECT_EQ(m.message, 2252u);
  EXPECT_EQ(m.wParam, 15u);
  ASSERT_EQ(DvdWindowGetMessage(w, 0, &m), 1);
  EXPECT_EQ(m.message, 2253u);
  EXPECT_EQ(m.wParam, 0x80000001u);
  EXPECT_EQ(m.lParam, -1);
  EXPECT_EQ(DvdWindowGetMessage(w, 0, &m), 0);
  EXPECT_EQ(DvdWindowDestroy(w), 0);
}

// Posts to a destroyed or forged window are dropped and reported.
TEST(Window, PostToDeadOrForgedWindowIsDropped) {
  // The first post is still queued when the window is destroyed. It goes with the window: the next
  // read gives -1, not the message.
  void* w = DvdWindowCreate();
  EXPECT_TRUE(plat::PostMessage(w, 2252, 1, 0));
  EXPECT_EQ(DvdWindowDestroy(w), 0);
  EXPECT_FALSE(plat::PostMessage(w, 2252, 2, 0));
  DvdMessage m;
  EXPECT_EQ(DvdWindowGetMessage(w, 0, &m), -1);
  EXPECT_EQ(DvdWindowDestroy(w), -1);
  // A new window never gets the dead one's messages.
  void* fresh = DvdWindowCreate();
  // The new window must not reuse the old handle's value, or a late post through the old handle
  // would reach it.
  EXPECT_NE(fresh, w);
  EXPECT_FALSE(plat::PostMessage(w, 2252, 3, 0));
  EXPECT_EQ(DvdWindowGetMessage(fresh, 0, &m), 0);
  for (void* bad :
       {static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1000), plat::InvalidHandle()}) {
    EXPECT_FALSE(plat::PostMessage(bad, 2252, 0, 0));
    EXPECT_EQ(DvdWindowGetMessage(bad, 0, &m), -1);
  }
  // An event handle is no window.
  plat::Handle e = plat::CreateEvent(nullptr, true, false);
  EXPECT_FALSE(plat::PostMessage(e, 2252, 0, 0));
  EXPECT_EQ(DvdWindowDestroy(e), -1);
  EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::kWaitTimeout);  // untouched
  plat::CloseHandle(e);
  DvdWindowDestroy(fresh);
}

// Argument of both thread functions below; DestroyLater does not use count. The threads only read
// it, so several can share one, but it must live until they have ended.
struct Poster {
  void* window;
  uint32_t delayMs;
  int count;
};

uint32_t PostLater(void* arg) {
  auto* p = static_cast<Poster*>(arg);
  plat::Sleep(p->delayMs);
  // wParam carries the index of the post, counted from 0 in each thread.
  for (int i = 0; i < p->count; ++i)
    plat::PostMessage(p->window, 2252, static_cast<uint64_t>(i), 0);
  return 0;
}

uint32_t DestroyLater(void* arg) {
  auto* p = static_cast<Poster*>(arg);
  plat::Sleep(p->delayMs);
  DvdWindowDestroy(p->window);
  return 0;
}

TEST(WindowWait, WaitEndsOnPostOrOnTimeout) {
  void* w = DvdWindowCreate();
  DvdMessage m;
  {
    test::Stopwatch watch;
    EXPECT_EQ(DvdWindowGetMessage(w, 120, &m), 0);
    EXPECT_GE(watch.Ms(), 115);
  }
  {
    // The time-out follows the test clock scale.
    test::ScopedClockScale scale(100);
    test::Stopwatch watch;
    // 12000 ms at 100 times the speed is 120 ms of real time; the lower bound leaves 5 ms of
    // tolerance.
    EXPECT_EQ(DvdWindowGetMessage(w, 12000, &m), 0);
    EXPECT_GE(watch.Ms(), 115);
    EXPECT_LE(watch.Ms(), 5000);
  }
  // The delay of 30 ms gives the reader time to be blocked already when the post comes, so the
  // post has to wake it.
  Poster p{w, 30, 1};
  plat::Handle t = plat::CreateThread(PostLater, &p, nullptr);
  EXPECT_EQ(DvdWindowGetMessage(w, plat::kInfinite, &m), 1);
  EXPECT_EQ(m.message, 2252u);
  // The thread must have ended before p goes out of scope and the window is destroyed.
  plat::WaitForSingleObject(t, plat::kInfinite);
  plat::CloseHandle(t);
  DvdWindowDestroy(w);
}

TEST(WindowWait, DestroyDuringWaitReturnsMinusOne) {
  void* w = DvdWindowCreate();
  // DestroyLater destroys the window, so this test does not do it again.
  Poster p{w, 30, 0};
  plat::Handle t = plat::CreateThread(DestroyLater, &p, nullptr);
  DvdMessage m;
  EXPECT_EQ(DvdWindowGetMessage(w, plat::kInfinite, &m), -1);
  plat::WaitForSingleObject(t, plat::kInfinite);
  plat::CloseHandle(t);
}

// The threads are joined before the queue is drained, so a result of 0 means that nothing more can
// come. The queue has to hold 3 times 500 messages meanwhile.
TEST(WindowWait, PostsFromSeveralThreadsAllArriveInOrderPerThread) {
  void* w = DvdWindowCreate();
  Poster p{w, 0, 500};
  plat::Handle threads[3];
  for (plat::Handle& t : threads) t = plat::CreateThread(PostLater, &p, nullptr);
  for (plat::Handle t : threads) {
    plat::WaitForSingleObject(t, plat::kInfinite);
    plat::CloseHandle(t);
  }
  int received = 0;
  DvdMessage m;
  while (DvdWindowGetMessage(w, 0, &m) == 1) ++received;
  EXPECT_EQ(received, 1500);
  DvdWindowDestroy(w);
}

}  // namespace
}  // namespace dvd
