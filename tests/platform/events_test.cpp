// Events and waits: the semantics the scan and monitor threads rely on.
#include <atomic>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace dvd {
namespace {

using plat::Handle;
using test::Stopwatch;

// Drives the event and wait calls of the platform layer directly and from helper threads. Most
// checks probe an event with a zero time-out wait, which reports the state at once but also takes
// the signal of an auto-reset event, so the order of probes matters. Threaded tests hand a small
// struct by address to a thread function and wait for the thread's end before they read results or
// let the struct go. Table tests run one body over rows of inputs and expected results. The last
// groups cover bad handles, closing a handle during a wait, and names shared between handles.
TEST(EventReset, ManualResetStaysSetUntilReset) {
  Handle e = plat::CreateEvent(nullptr, true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::kWaitTimeout);
  ASSERT_TRUE(plat::SetEvent(e));
  // Three waits in a row must succeed, since a wait does not clear a manual-reset event; a single
  // wait would pass for an auto-reset event too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::kWaitObject0);
  ASSERT_TRUE(plat::ResetEvent(e));
  EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::kWaitTimeout);
  EXPECT_TRUE(plat::CloseHandle(e));
}

TEST(EventReset, InitialStateIsHonoured) {
  Handle set = plat::CreateEvent(nullptr, false, true);
  Handle unset = plat::CreateEvent(nullptr, false, false);
  EXPECT_EQ(plat::WaitForSingleObject(set, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::WaitForSingleObject(set, 0), plat::kWaitTimeout);  // consumed
  EXPECT_EQ(plat::WaitForSingleObject(unset, 0), plat::kWaitTimeout);
  plat::CloseHandle(set);
  plat::CloseHandle(unset);
}

// An auto-reset event set with nobody waiting stays set for the next wait.
TEST(EventReset, AutoResetKeepsSignalUntilOneWaitConsumesIt) {
  Handle e = plat::CreateEvent(nullptr, false, false);
  ASSERT_TRUE(plat::SetEvent(e));
  ASSERT_TRUE(plat::SetEvent(e));  // setting twice is still one signal
  // The first probe takes the signal and the second shows that no count of 2 was kept, which is
  // what sets an event apart from a semaphore.
  EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::kWaitTimeout);
  plat::CloseHandle(e);
}

// One instance serves all the waiting threads, so it holds nothing per thread. It owns neither the
// event nor the counter, and both must outlive the last thread.
struct Waiting {
  Handle event;
  std::atomic<int>* released;
};

// Returns the wait result as the thread's exit code, so a test can check a release twice: by the
// counter and by GetExitCodeThread.
uint32_t WaitThenCount(void* arg) {
  auto* w = static_cast<Waiting*>(arg);
  const uint32_t r = plat::WaitForSingleObject(w->event, plat::kInfinite);
  // Counted before the thread ends, so once the thread's handle is signalled its increment can be
  // read.
  if (r == plat::kWaitObject0) w->released->fetch_add(1);
  return r;
}

// Starts three waiters on one auto-reset event and sets it three times, expecting the count to
// read 1, 2 and 3. Each round waits for one thread to end, gives the others time to end wrongly,
// then drops the ended thread from the list.
TEST(EventReset, AutoResetReleasesExactlyOneWaiterPerSet) {
  Handle e = plat::CreateEvent(nullptr, false, false);
  std::atomic<int> released{0};
  Waiting w{e, &released};
  std::vector<Handle> threads;
  for (int i = 0; i < 3; ++i) threads.push_back(plat::CreateThread(WaitThenCount, &w, nullptr));
  plat::Sleep(50);  // let them block
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(plat::SetEvent(e));
    // One waiter ends...
    ASSERT_EQ(plat::WaitForMultipleObjects(static_cast<uint32_t>(threads.size()), threads.data(),
                                           10000) < threads.size(),
              true);
    // ...and no other one follows it on the same signal.
    plat::Sleep(50);
    // A count above the round means that one set released two threads; a count below it means that
    // a thread ended without getting the event.
    EXPECT_EQ(released.load(), round);
    // This probe would itself take a leftover signal, so it comes after the pause that gives a
    // second waiter its chance.
    EXPECT_EQ(plat::WaitForSingleObject(e, 0), plat::kWaitTimeout);
    // Keep only the threads still waiting.
    std::vector<Handle> running;
    // An ended thread stays signalled. Left in the list, it would make the next round's multiple
    // wait return at once without a new release.
    for (Handle t : threads) {
      uint32_t code = 0;
      ASSERT_TRUE(plat::GetExitCodeThread(t, &code));
      if (code == plat::kStillActive) {
        running.push_back(t);
      } else {
        EXPECT_EQ(code, plat::kWaitObject0);
        plat::CloseHandle(t);
      }
    }
    threads.swap(running);
    // One thread leaves per round: 2 remain after round 1, 1 after round 2 and 0 after round 3.
    EXPECT_EQ(threads.size(), static_cast<size_t>(3 - round));
    if (threads.empty()) break;
  }
  plat::CloseHandle(e);
}

// One set lets all three threads through because the event stays set. The short sleep makes it
// likely that they are blocked by then, but a thread that reaches its wait late passes as well.
TEST(EventReset, ManualResetReleasesEveryWaiter) {
  Handle e = plat::CreateEvent(nullptr, true, false);
  std::atomic<int> released{0};
  Waiting w{e, &released};
  Handle threads[3];
  for (Handle& t : threads) t = plat::CreateThread(WaitThenCount, &w, nullptr);
  plat::Sleep(20);
  ASSERT_TRUE(plat::SetEvent(e));
  for (Handle t : threads) {
    EXPECT_EQ(plat::WaitForSingleObject(t, 10000), plat::kWaitObject0);
    plat::CloseHandle(t);
  }
  EXPECT_EQ(released.load(), 3);
  plat::CloseHandle(e);
}

// WaitForMultipleObjects: the lowest signalled index wins; only an
// auto-reset event at that index is consumed.
struct MultiCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<bool> manual;  // reset mode of each event
  std::vector<int> set;      // indexes set before the wait
  // The rows give the winner as a bare index, which relies on kWaitObject0 being 0.
  uint32_t expected;         // result of the wait
  std::vector<bool> after;   // state of each event after the wait
};

class MultipleWait : public ::testing::TestWithParam<MultiCase> {};

// Sets the listed events, then waits with a zero time-out so that the call reports what is set now
// and does not block. Single probes afterwards show which signals it took. In
// auto_lowest_consumed, auto-reset events 1 and 2 are set: the wait returns 1, event 1 then reads
// unset and event 2 is still set.
TEST_P(MultipleWait, ReportsLowestSetIndex) {
  const MultiCase& c = GetParam();
  std::vector<Handle> events;
  for (bool manual : c.manual) events.push_back(plat::CreateEvent(nullptr, manual, false));
  for (int i : c.set) plat::SetEvent(events[i]);
  EXPECT_EQ(plat::WaitForMultipleObjects(static_cast<uint32_t>(events.size()), events.data(), 0),
            c.expected);
  for (size_t i = 0; i < events.size(); ++i) {
    // The probe takes an auto-reset signal too, so each event can be probed just once.
    EXPECT_EQ(plat::WaitForSingleObject(events[i], 0) == plat::kWaitObject0, c.after[i])
        << "event " << i;
    plat::CloseHandle(events[i]);
  }
}

// lowest_of_two and auto_lowest_consumed set the same events and both return 1, but only the
// auto-reset row loses that signal. In auto_higher_untouched the winner is manual-reset and stays
// set, and auto-reset event 2 keeps its signal because the wait did not pick it.
INSTANTIATE_TEST_SUITE_P(
    Table, MultipleWait,
    ::testing::Values(
        MultiCase{"none", {true, true, true}, {}, plat::kWaitTimeout, {false, false, false}},
        MultiCase{"only_last", {true, true, true}, {2}, 2, {false, false, true}},
        MultiCase{"lowest_of_two", {true, true, true}, {1, 2}, 1, {false, true, true}},
        MultiCase{"auto_lowest_consumed", {true, false, false}, {1, 2}, 1, {false, false, true}},
        MultiCase{"auto_higher_untouched", {true, false, false}, {0, 2}, 0, {true, false, true}},
        MultiCase{"all_auto", {false, false, false}, {0, 1, 2}, 0, {false, true, true}}),
    [](const ::testing::TestParamInfo<MultiCase>& info) { return std::string(info.param.name); });

struct Setter {
  Handle event;
  uint32_t delayMs;
};

uint32_t SetLater(void* arg) {
  auto* s = static_cast<Setter*>(arg);
  plat::Sleep(s->delayMs);
  plat::SetEvent(s->event);
  return 0;
}

// Covers the blocking path that the table's zero time-outs leave out. The middle event is set
// about 30 ms after the thread starts, and the result must name that index, not the first in the
// array.
TEST(MultipleWaitBlocking, WakesOnTheEventSetLater) {
  Handle events[3] = {plat::CreateEvent(nullptr, true, false),
                      plat::CreateEvent(nullptr, false, false),
                      plat::CreateEvent(nullptr, true, false)};
  Setter s{events[1], 30};
  Handle t = plat::CreateThread(SetLater, &s, nullptr);
  EXPECT_EQ(plat::WaitForMultipleObjects(3, events, 10000), plat::kWaitObject0 + 1);
  EXPECT_EQ(plat::WaitForSingleObject(events[1], 0), plat::kWaitTimeout);  // consumed
  // Waiting for the thread keeps s and the events in place until SetLater is done with them.
  plat::WaitForSingleObject(t, plat::kInfinite);
  plat::CloseHandle(t);
  for (Handle e : events) plat::CloseHandle(e);
}

// A wait runs out on time: real time with the clock at product speed, the
// scaled-down time under the test speed-up. Bounds are loose for a loaded
// machine.
struct TimeoutCase {
  uint32_t scale;
  uint32_t timeoutMs;
  // The real time expected is timeoutMs divided by scale: 15000 ms at scale 100 is 150 ms, so a
  // lower bound of 145 allows it to be 5 ms short.
  int64_t minRealMs;
  int64_t maxRealMs;
};

class WaitTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WaitTimeout, RunsOutOnTime) {
  const TimeoutCase& c = GetParam();
  // The guard sets the scale back to 1 when the test ends, also after a failed check, so the
  // speed-up does not reach the next test.
  test::ScopedClockScale scale(c.scale);
  Handle e = plat::CreateEvent(nullptr, true, false);
  Stopwatch single;
  EXPECT_EQ(plat::WaitForSingleObject(e, c.timeoutMs), plat::kWaitTimeout);
  EXPECT_GE(single.Ms(), c.minRealMs);
  EXPECT_LE(single.Ms(), c.maxRealMs);
  // The same handle twice is accepted as a two-entry wait, so no second event is needed to measure
  // the multiple wait.
  Handle both[2] = {e, e};
  Stopwatch multiple;
  EXPECT_EQ(plat::WaitForMultipleObjects(2, both, c.timeoutMs), plat::kWaitTimeout);
  EXPECT_GE(multiple.Ms(), c.minRealMs);
  EXPECT_LE(multiple.Ms(), c.maxRealMs);
  plat::CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitTimeout,
                         ::testing::Values(TimeoutCase{1, 0, 0, 500},
                                           TimeoutCase{1, 150, 145, 3000},
                                           TimeoutCase{100, 15000, 145, 3000},
                                           TimeoutCase{1000000, 1, 0, 500}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           return "scale" + std::to_string(info.param.scale) + "_" +
                                  std::to_string(info.param.timeoutMs) + "ms";
                         });

// Under the speed-up a non-zero time-out stays a time-out: it neither
// becomes 0 (a test) nor infinite.
TEST(WaitTimeoutScaled, TinyTimeoutUnderHugeScaleStillWaitsAndReturns) {
  // The factor fits in uint32_t but not in a signed 32-bit integer, and integer division of 1 ms
  // by it would give 0.
  test::ScopedClockScale scale(4000000000u);
  Handle e = plat::CreateEvent(nullptr, true, false);
  Setter s{e, 0};
  EXPECT_EQ(plat::WaitForSingleObject(e, 1), plat::kWaitTimeout);
  Handle t = plat::CreateThread(SetLater, &s, nullptr);
  // If kInfinite were scaled like an ordinary number, this wait could run out before the thread
  // has set the event.
  EXPECT_EQ(plat::WaitForSingleObject(e, plat::kInfinite), plat::kWaitObject0);
  plat::WaitForSingleObject(t, plat::kInfinite);
  plat::CloseHandle(t);
  plat::CloseHandle(e);
}

// Handles that hold no event fail cleanly.
TEST(EventHandles, InvalidHandlesFailCleanly) {
  Handle closed = plat::CreateEvent(nullptr, true, false);
  ASSERT_TRUE(plat::CloseHandle(closed));
  // Two of these are made-up values, which would crash a layer that used a handle as a pointer.
  // The last one was good until it was closed.
  const Handle bad[] = {nullptr, plat::InvalidHandle(), reinterpret_cast<Handle>(0x1234),
                        reinterpret_cast<Handle>(static_cast<uintptr_t>(0x00000001ffffffffull)),
                        closed};
  for (Handle h : bad) {
    // Clearing the error first shows that the code checked next comes from this SetEvent and is
    // not left over from the previous handle.
    plat::SetLastError(0);
    EXPECT_FALSE(plat::SetEvent(h)) << h;
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle) << h;
    EXPECT_FALSE(plat::ResetEvent(h)) << h;
    EXPECT_EQ(plat::WaitForSingleObject(h, 0), plat::kWaitFailed) << h;
    EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle) << h;
    EXPECT_FALSE(plat::CloseHandle(h)) << h;
  }
  // One bad handle among good ones fails the whole wait.
  Handle good = plat::CreateEvent(nullptr, true, true);
  // The good event comes first and is already set, so a wait that stopped at the first set event
  // would return 0 here.
  Handle mixed[2] = {good, closed};
  EXPECT_EQ(plat::WaitForMultipleObjects(2, mixed, 0), plat::kWaitFailed);
  plat::CloseHandle(good);
}

TEST(EventHandles, WaitCountOutsideOneToSixtyFourFails) {
  std::vector<Handle> events;
  // One event more than the limit, so a count of 65 fails for the count itself and not for a
  // missing handle.
  for (uint32_t i = 0; i < plat::kMaximumWaitObjects + 1; ++i) {
    events.push_back(plat::CreateEvent(nullptr, true, false));
  }
  // Only the last event within the limit is set, so the wait on 64 must look through the whole
  // array to return 63.
  plat::SetEvent(events[63]);
  EXPECT_EQ(plat::WaitForMultipleObjects(0, events.data(), 0), plat::kWaitFailed);
  EXPECT_EQ(plat::WaitForMultipleObjects(65, events.data(), 0), plat::kWaitFailed);
  EXPECT_EQ(plat::WaitForMultipleObjects(64, events.data(), 0), plat::kWaitObject0 + 63);
  for (Handle e : events) plat::CloseHandle(e);
}

// A handle value is never reused for another object: the stale handle of a
// closed event does not reach the event created after it.
TEST(EventHandles, StaleHandleNeverReachesANewObject) {
  Handle old = plat::CreateEvent(nullptr, true, false);
  plat::CloseHandle(old);
  std::vector<Handle> fresh;
  // Eight new events give a freed slot several chances to come back with the old value.
  for (int i = 0; i < 8; ++i) fresh.push_back(plat::CreateEvent(nullptr, true, false));
  for (Handle h : fresh) EXPECT_NE(h, old);
  EXPECT_FALSE(plat::SetEvent(old));
  for (Handle h : fresh) {
    EXPECT_EQ(plat::WaitForSingleObject(h, 0), plat::kWaitTimeout);
    plat::CloseHandle(h);
  }
}

// Carries the wait's inputs to the thread and the result back. The result is written without a
// lock; the test reads it only after the thread has ended, which puts the two in order.
struct CloseWhileWaiting {
  Handle wait;
  uint32_t timeoutMs;
  uint32_t result = 0;
};

uint32_t WaitAndRecord(void* arg) {
  auto* c = static_cast<CloseWhileWaiting*>(arg);
  c->result = plat::WaitForSingleObject(c->wait, c->timeoutMs);
  return 0;
}

// Closing the handle a thread waits on: the wait goes on and ends as the
// object says - on its time-out, or when the event is set through another
// handle.
TEST(EventClose, CloseWhileWaitingEndsOnTimeout) {
  // The wait lasts 200 ms and the close comes after about 30, so the wait is normally under way
  // when its handle goes. A wait broken by the close would not record a time-out.
  Handle e = plat::CreateEvent(nullptr, true, false);
  CloseWhileWaiting c{e, 200};
  Handle t = plat::CreateThread(WaitAndRecord, &c, nullptr);
  plat::Sleep(30);
  EXPECT_TRUE(plat::CloseHandle(e));
  ASSERT_EQ(plat::WaitForSingleObject(t, 10000), plat::kWaitObject0);
  EXPECT_EQ(c.result, plat::kWaitTimeout);
  plat::CloseHandle(t);
}

// A named event gives a second handle to the same object, which keeps it within reach after the
// first is closed. The thread waits without a time-out, so only the set through that second handle
// can end its wait.
TEST(EventClose, CloseWhileWaitingThenSetThroughSecondHandle) {
  Handle first = plat::CreateEvent("dvd-test-close-while-waiting", true, false);
  Handle second = plat::OpenEvent("dvd-test-close-while-waiting");
  ASSERT_NE(second, nullptr);
  CloseWhileWaiting c{first, plat::kInfinite};
  Handle t = plat::CreateThread(WaitAndRecord, &c, nullptr);
  plat::Sleep(30);
  EXPECT_TRUE(plat::CloseHandle(first));
  EXPECT_TRUE(plat::SetEvent(second));
  ASSERT_EQ(plat::WaitForSingleObject(t, 10000), plat::kWaitObject0);
  EXPECT_EQ(c.result, plat::kWaitObject0);
  plat::CloseHandle(second);
  plat::CloseHandle(t);
}

// Named events: one event per name in the process.
TEST(NamedEvent, CreateWithExistingNameOpensThatEvent) {
  const char* name = "dvd-test-named";
  Handle first = plat::CreateEvent(name, true, false);
  ASSERT_NE(first, nullptr);
  // Both creates return a usable handle, so the last error is what tells a new event from an
  // opened one. Read it before another platform call can replace it.
  EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
  Handle second = plat::CreateEvent(name, false, false);  // reset mode stays manual
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorAlreadyExists);
  EXPECT_NE(first, second);
  Handle opened = plat::OpenEvent(name);
  ASSERT_NE(opened, nullptr);

  // Set through one handle, seen through the other two, then reset through a third: the state
  // belongs to the event and not to a handle.
  ASSERT_TRUE(plat::SetEvent(second));
  EXPECT_EQ(plat::WaitForSingleObject(first, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::WaitForSingleObject(opened, 0), plat::kWaitObject0);  // still set: manual
  ASSERT_TRUE(plat::ResetEvent(opened));
  EXPECT_EQ(plat::WaitForSingleObject(first, 0), plat::kWaitTimeout);

  // The name lives while any handle is open.
  plat::CloseHandle(first);
  plat::CloseHandle(second);
  // The handle in opened still holds the event, so the name is found although the first two
  // handles are closed.
  Handle again = plat::OpenEvent(name);
  EXPECT_NE(again, nullptr);
  plat::CloseHandle(again);
  plat::CloseHandle(opened);

  // All handles closed: the name is free and names a new event.
  EXPECT_EQ(plat::OpenEvent(name), nullptr);
  // Auto-reset and initially set, both unlike the first event, so the two probes show that nothing
  // of the old one was kept.
  Handle fresh = plat::CreateEvent(name, false, true);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
  EXPECT_EQ(plat::WaitForSingleObject(fresh, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::WaitForSingleObject(fresh, 0), plat::kWaitTimeout);  // auto-reset now
  plat::CloseHandle(fresh);
}

TEST(NamedEvent, OpenUnknownNameFails) {
  EXPECT_EQ(plat::OpenEvent("dvd-test-never-created"), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::OpenEvent(nullptr), nullptr);
}

// An empty name counts as no name. If it were a real one, b would be the same event as a and would
// read as set.
TEST(NamedEvent, UnnamedEventsAreDistinct) {
  Handle a = plat::CreateEvent("", true, false);
  Handle b = plat::CreateEvent("", true, false);
  plat::SetEvent(a);
  EXPECT_EQ(plat::WaitForSingleObject(b, 0), plat::kWaitTimeout);
  plat::CloseHandle(a);
  plat::CloseHandle(b);
}

}  // namespace
}  // namespace dvd
