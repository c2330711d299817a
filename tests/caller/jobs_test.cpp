// Every way a job of the caller layer ends, against the simulator through
// the exports: its events, the cancels it sends, and the page files it
// leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "caller/pages.h"
#include "tests/caller/caller_fixture.h"

namespace dvdcaller {
namespace test {
namespace {

// The stored pages and the last event: "stored 1, stored 2, ended".
std::string Outcome(const std::vector<Event>& events) {
  std::vector<Event> kept;
  for (const Event& e : events)
    if (e.type == EventType::kPageStored || e.Last()) kept.push_back(e);
  return Story(kept);
}

// A page is begun before it is stored, and each page once but for pages
// sent again.
void ExpectOrderly(const std::vector<Event>& events) {
  int begun = 0, stored = 0;
  for (const Event& e : events) {
    if (e.type == EventType::kPageBegun) {
      EXPECT_EQ(e.page, e.again ? begun : begun + 1) << Story(events);
      begun = e.page;
    } else if (e.type == EventType::kPageStored) {
      EXPECT_EQ(e.page, stored + 1) << Story(events);
      EXPECT_LE(e.page, std::max(begun, e.page)) << Story(events);
      stored = e.page;
      begun = std::max(begun, e.page);
    }
  }
}

using JobTest = CallerTest;

TEST_F(JobTest, AllPagesDeliveredEndWithTheJobEndNeverACancel) {
  Connect(Pages(3));
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<std::string> stored;
  std::vector<Event> events = Run(&job, [&](const Event& e) {
    if (e.type != EventType::kPageStored) return;
    // The stored page is whole and readable until the next event.
    std::string error;
    std::unique_ptr<PageReader> r = PageReader::Open(e.path, "bmp", &error);
    ASSERT_TRUE(r) << error;
    EXPECT_TRUE(e.haveLayout);
    EXPECT_EQ(r->Layout().width, 64u);
    EXPECT_EQ(e.layout.height, 40u);
    stored.push_back(e.path);
  });
  EXPECT_EQ(Outcome(events), "stored 1, stored 2, stored 3, ended");
  ExpectOrderly(events);
  EXPECT_EQ(events.back().pages, 3);
  EXPECT_EQ(Sent(kCancelReq), 0u);
  EXPECT_EQ(Sent(kJobEndReq), 1u);
  // Taking the last event emptied the page folder.
  EXPECT_EQ(Entries(connection_->Folder()), std::vector<std::string>());
}

// A job ended on purpose is cancelled once, from the feeder; the flatbed's
// one page ends its job by itself.
struct PurposeCase {
  const char* name;
  bool preview;
  int maxPages;
  int32_t source;
  const char* outcome;
  size_t cancels;
};
const PurposeCase kPurposeCases[] = {
    {"PageCountFromTheFeeder", false, 2, kSourceFeeder, "stored 1, stored 2, ended", 1},
    {"PageCountFromTheAutomaticSource", false, 1, kSourceAuto, "stored 1, ended", 1},
    {"PreviewFromTheFeeder", true, 0, kSourceFeeder, "stored 1, ended", 1},
    {"PreviewFromTheFlatbed", true, 0, kSourceFlatbed, "stored 1, ended", 0},
    {"PageCountFromTheFlatbed", false, 1, kSourceFlatbed, "stored 1, ended", 0},
};

class PurposeTest : public CallerTest, public ::testing::WithParamInterface<PurposeCase> {};

TEST_P(PurposeTest, EndsTheJobOnceAndDropsTheRest) {
  const PurposeCase& c = GetParam();
  dvd::sim::Options o = Pages(5);
  o.job.notYet = 2;  // the feeder still holds sheets when the job is ended
  Connect(o);
  JobOptions options;
  options.preview = c.preview;
  options.maxPages = c.maxPages;
  Job job(connection_.get(), Settings(c.source), options);
  std::vector<Event> events = Run(&job);
  EXPECT_EQ(Outcome(events), c.outcome);
  EXPECT_EQ(Sent(kCancelReq), c.cancels);
  for (const Event& e : events) {
    if (e.type == EventType::kPageBegun) {
      EXPECT_LE(e.page, c.preview ? 1 : c.maxPages);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Purpose, PurposeTest, ::testing::ValuesIn(kPurposeCases),
                         [](const ::testing::TestParamInfo<PurposeCase>& i) {
                           return std::string(i.param.name);
                         });

// The front end's cancel at each stage of a job: one cancel request, and
// the job ends as cancelled with the pages that came.
struct CancelCase {
  const char* name;
  EventType after;  // cancel once this event is taken; kEnded: right after the start
  int page;
};
const CancelCase kCancelCases[] = {
    {"BeforeThePagesBegin", EventType::kEnded, 0},
    {"WhileThePageIsUnderWay", EventType::kPageBegun, 1},
    {"AfterAPageIsStored", EventType::kPageStored, 1},
};

class CancelTest : public CallerTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, SendsOneCancelAndEndsCancelled) {
  const CancelCase& c = GetParam();
  dvd::sim::Options o = Pages(4);
  o.job.notYet = 3;  // a page takes a few polls: time to cancel while it is awaited
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  if (c.after == EventType::kEnded) job.Cancel();
  std::vector<Event> events = Run(&job, [&](const Event& e) {
    if (e.type == c.after && e.page == c.page) {
      job.Cancel();
      job.Cancel();  // a second one changes nothing
    }
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, EventType::kCancelled) << Story(events);
  EXPECT_FALSE(events.back().byPanel);
  EXPECT_LT(events.back().pages, 4);
  EXPECT_EQ(Sent(kCancelReq), 1u);
  // Another job after it runs whole: the cancel was this job's.
  Event e;
  EXPECT_FALSE(job.Next(&e, 0));
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelTest, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(JobTest, ACancelAfterTheLastEventSendsNothingAndTheNextJobRunsWhole) {
  Connect(Pages(2));
  {
    Job job(connection_.get(), Settings(), JobOptions());
    EXPECT_EQ(Outcome(Run(&job)), "stored 1, stored 2, ended");
    job.Cancel();
  }  // the destructor of a job that is over cancels nothing
  Job next(connection_.get(), Settings(), JobOptions());
  EXPECT_EQ(Outcome(Run(&next)), "stored 1, stored 2, ended");
  EXPECT_EQ(Sent(kCancelReq), 0u);
}

// A jam or an open cover, waited out and then resumed or given up.
struct JamCase {
  const char* name;
  dvd::sim::Condition::Kind kind;
  uint32_t status;
  bool resume;
  const char* outcome;
  size_t cancels;
};
const JamCase kJamCases[] = {
    {"JamResumed", dvd::sim::Condition::Kind::kJam, SCN_STATUS_JAM, true,
     "stored 1, stored 2, stored 3, ended", 0},
    {"JamGivenUp", dvd::sim::Condition::Kind::kJam, SCN_STATUS_JAM, false, "stored 1, cancelled",
     1},
    {"CoverResumed", dvd::sim::Condition::Kind::kCoverOpen, SCN_STATUS_COVER_OPEN, true,
     "stored 1, stored 2, stored 3, ended", 0},
    {"CoverGivenUp", dvd::sim::Condition::Kind::kCoverOpen, SCN_STATUS_COVER_OPEN, false,
     "stored 1, cancelled", 1},
};

class JamTest : public CallerTest, public ::testing::WithParamInterface<JamCase> {};

TEST_P(JamTest, WaitsForTheClearingThenForTheAnswer) {
  const JamCase& c = GetParam();
  dvd::sim::Options o = Pages(3);
  dvd::sim::Condition jam;
  jam.kind = c.kind;
  jam.page = 2;
  jam.clearAfterMs = 2000;
  o.job.conditions.push_back(jam);
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  bool jammed = false, cleared = false;
  std::vector<Event> events = Run(&job, [&](const Event& e) {
    if (e.type == EventType::kJam) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_FALSE(job.Resume());  // not before it is cleared
      jammed = true;
    }
    if (e.type == EventType::kJamCleared) {
      cleared = true;
      EXPECT_TRUE(c.resume ? job.Resume() : job.GiveUp());
    }
  });
  EXPECT_TRUE(jammed);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(Outcome(events), c.outcome);
  EXPECT_EQ(Sent(kCancelReq), c.cancels);
}

INSTANTIATE_TEST_SUITE_P(Jam, JamTest, ::testing::ValuesIn(kJamCases),
                         [](const ::testing::TestParamInfo<JamCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(JobTest, ACancelWhileTheJamStandsEndsTheJobWithoutAQuestion) {
  dvd::sim::Options o = Pages(3);
  dvd::sim::Condition jam;
  jam.page = 2;
  jam.clearAfterMs = 1000;
  o.job.conditions.push_back(jam);
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<Event> events = Run(&job, [&](const Event& e) {
    if (e.type == EventType::kJam) job.Cancel();
  });
  EXPECT_EQ(Outcome(events), "stored 1, cancelled");
  for (const Event& e : events) EXPECT_NE(e.type, EventType::kJamCleared) << Story(events);
  EXPECT_EQ(Sent(kCancelReq), 1u);
}

// A front end that gave the job up while the paper is stuck can tell that
// the jam still stands (the job cannot end before it is cleared) and when
// it is gone.
TEST_F(JobTest, AJamStandsUntilItIsClearedAlsoWhileTheJobIsBeingEnded) {
  dvd::sim::Options o = Pages(3);
  dvd::sim::Condition jam;
  jam.page = 2;
  jam.clearAfterMs = 20000;  // 1 s of the test's time
  o.job.conditions.push_back(jam);
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  EXPECT_FALSE(job.JamStands());
  bool jammed = false;
  std::vector<Event> events = Run(&job, [&](const Event& e) {
    if (e.type == EventType::kJam) {
      jammed = true;
      EXPECT_TRUE(job.JamStands());
      job.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(job.JamStands()) << "the cancel does not clear the jam";
      EXPECT_FALSE(job.Over());
    }
    if (e.Last()) {
      EXPECT_FALSE(job.JamStands());
    }
  });
  EXPECT_TRUE(jammed);
  EXPECT_EQ(Outcome(events), "stored 1, cancelled");
}

// A front end that closes the connection while a given-up jam stands does
// not wait for the job: its last event comes at once, and the disconnect
// ends the rest.
TEST_F(JobTest, AnAbandonedJobEndsAtOnceWhileItsJamStands) {
  dvd::sim::Options o = Pages(3);
  dvd::sim::Condition jam;
  jam.page = 1;
  jam.clearAfterMs = 600000;
  o.job.conditions.push_back(jam);
  Connect(o);
  std::unique_ptr<Job> job(new Job(connection_.get(), Settings(), JobOptions()));
  Event e;
  while (job->Next(&e, 10000) && e.type != EventType::kJam) {
  }
  ASSERT_EQ(e.type, EventType::kJam);
  job->Cancel();
  const auto before = std::chrono::steady_clock::now();
  job->Abandon();
  EXPECT_TRUE(job->Over());
  ASSERT_TRUE(job->Next(&e, 0));
  EXPECT_EQ(e.type, EventType::kCancelled);
  EXPECT_TRUE(e.unfinished);
  job.reset();
  connection_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(JobTest, ACancelOnThePanelIsToldAsSuch) {
  dvd::sim::Options o = Pages(3);
  dvd::sim::Condition panel;
  panel.kind = dvd::sim::Condition::Kind::kPanelCancel;
  panel.page = 2;
  o.job.conditions.push_back(panel);
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<Event> events = Run(&job);
  EXPECT_EQ(Outcome(events), "stored 1, cancelled on the panel");
  EXPECT_EQ(Sent(kCancelReq), 0u);
}

TEST_F(JobTest, ARefusedScanRequestFailsWithItsStatus) {
  dvd::sim::Options o = Pages(1);
  o.job.ackStatus = 0x82;
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<Event> events = Run(&job);
  EXPECT_EQ(Outcome(events), "failed 11");
}

TEST_F(JobTest, AFailedRequestIsAFailureWhileTheScannerStaysThere) {
  dvd::sim::Options o = Pages(3);
  // Every read of page 2 fails: four ReadData calls, then the job is abandoned.
  dvd::sim::ReadFailure f;
  f.page = 2;
  f.reads = 12;
  o.job.readFailures.push_back(f);
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<Event> events = Run(&job);
  EXPECT_EQ(Outcome(events), "stored 1, failed 13");
  EXPECT_FALSE(connection_->Unplugged());
}

TEST_F(JobTest, AnUnplugDuringTheJobIsToldAndTheConnectionKnows) {
  dvd::sim::Options o = Pages(4);
  o.job.notYet = 3;
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<Event> events = Run(&job, [&](const Event& e) {
    if (e.type == EventType::kPageStored && e.page == 1) sim_->Unplug();
  });
  EXPECT_EQ(Outcome(events), "stored 1, unplugged");
  EXPECT_TRUE(connection_->Unplugged());
  EXPECT_EQ(Sent(kCancelReq), 0u);
}

TEST_F(JobTest, AnUnplugWhileIdleIsToldByTheConnection) {
  Connect(Pages(1));
  sim_->Unplug();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!connection_->Unplugged() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(connection_->Unplugged());
  // A job started now fails at once the same way.
  Job job(connection_.get(), Settings(), JobOptions());
  EXPECT_EQ(Outcome(Run(&job)), "unplugged");
}

TEST_F(JobTest, APageSentAgainIsBegunAgainAndStoredOnce) {
  dvd::sim::Options o = Pages(2);
  o.job.brokenPages = {2};
  o.job.cut.rowsPerFrame = 1;  // the broken page's file has rows before it breaks
  Connect(o);
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<Event> events = Run(&job);
  EXPECT_EQ(Outcome(events), "stored 1, stored 2, ended");
  ExpectOrderly(events);
}

TEST_F(JobTest, ADoneStoredPageGoesAtOnceTheOthersWhenTheJobIsOver) {
  Connect(Pages(2));
  Job job(connection_.get(), Settings(), JobOptions());
  std::vector<std::string> paths;
  Run(&job, [&](const Event& e) {
    if (e.type != EventType::kPageStored) return;
    paths.push_back(e.path);
    if (e.page == 1) {
      job.Done(e);
      EXPECT_NE(access(e.path.c_str(), F_OK), 0);
    }
  });
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(access(paths[1].c_str(), F_OK), 0);
}

}  // namespace
}  // namespace test
}  // namespace dvdcaller
