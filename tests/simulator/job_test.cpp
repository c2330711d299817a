// Scan jobs on the wire: page polls, page streams, jams, cancels, broken
// pages, read failures and the job end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/simulator/wire.h"

namespace dvd {
namespace sim {
namespace {

using test::Bytes;
using test::kJobEnd;
using test::kNotYet;
using test::kPageEnd;
using test::kReady;
using test::Reply;
using test::Wire;

// What a request asks for beyond the defaults of Request().
struct Asked {
  // An empty output stands for "same as the paper" and the area "0,0,0,0" for no area; Request()
  // tests for exactly these two values.
  std::string source = "AUTO", paper = "A4", output = "", colour = "COLOR";
  std::string dpi = "90", duplex = "SIMPLEX", area = "0,0,0,0";
};

// A request as the library sends it; the output paper is the paper unless
// asked otherwise.
Bytes Request(const Asked& a) {
  // The resolution is written twice, so dpi "90" becomes X=90X90. E is derived from the area:
  // "10,20,110,220" gives E=ON, the default gives E=OFF.
  const std::string text =
      "\nR=" + a.paper + "\nS=" + (a.output.empty() ? a.paper : a.output) + "\nX=" + a.dpi + "X" +
      a.dpi + "\nM=" + a.colour + "\nQ=PHOTO\nD=0\nU=OFF\nK=TIFF\nJ=M\nF=" + a.source +
      "\nP=CNT\nB=" + a.duplex + "\nN=LEFTRIGHT\nE=" + (a.area == "0,0,0,0" ? "OFF" : "ON") +
      "\nA=" + a.area + "\n";
  return test::ScanMessage(text);
}

// A small colour request on the given paper and document source.
Bytes Request(const std::string& source = "AUTO", const std::string& paper = "A4",
              const std::string& colour = "COLOR") {
  // A bare Request() lands here, because the other overload has no default for its argument.
  Asked a;
  a.source = source;
  a.paper = paper;
  a.colour = colour;
  return Request(a);
}

// Tests that rebuild the expected page pass 70 and 9 to PageBlocks by hand, so these numbers and
// theirs must change together. The width is no multiple of 64, so colour rows carry tail bytes,
// and nine rows do not divide evenly into frames of four.
Job Small(uint32_t pages) {
  Job job;
  job.pages = pages;
  job.width = 70;
  job.height = 9;
  job.cut.rowsPerFrame = 4;
  return job;
}

// The usual course of a test is Start(), a PollAndRead() for each page, one more that brings the
// end-of-job frame, and 0x83 to close the job. Tests of jams, cancels and failures replace single
// steps of this with direct Ask() and Read() calls.
class ScanJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely on an
    // open wire.
    ASSERT_TRUE(wire_.OpenAll());
    ASSERT_TRUE(wire_.SetTimeout(1));
  }
  // The clock scale is not part of the fixture, so it would carry over into the next test.
  // TearDown runs even when a test has left early through an ASSERT.
  void TearDown() override { plat::SetClockScale(1); }

  // An ASSERT in here ends only this helper; the failure is recorded, but the calling test goes on
  // with its next line.
  void Start(const Job& job, const Bytes& request = Request()) {
    // The job is queued first so that it is waiting when the request arrives and opens a job.
    sim_.QueueJob(job);
    ASSERT_TRUE(wire_.Write(request));
    Bytes ack;
    ASSERT_TRUE(wire_.Read(&ack, 6));
    // Four length bytes, highest first, count the two bytes after them. The last byte is the
    // verdict: 0x80 here, 0x82 for a request that is refused.
    ASSERT_EQ(ack, (Bytes{0, 0, 0, 2, 0x81, 0x80}));
  }

  // Read one page's blocks up to its end-of-page (or the end-of-job) frame.
  std::vector<Bytes> ReadPage() {
    // A failed read just ends the list without reporting anything; the caller notices by comparing
    // the blocks with the ones it expects.
    std::vector<Bytes> blocks;
    // The bound keeps a stream that has no end frame from hanging the test.
    for (int i = 0; i < 10000; ++i) {
      Bytes b;
      if (!wire_.Read(&b)) break;
      blocks.push_back(b);
      if (b.size() >= 6) {
        // The last six bytes are compared, not the whole block, because an end-of-page header may
        // ride behind the last rows of a page.
        const Bytes tail(b.end() - 6, b.end());
        if (tail == kPageEnd || tail == kJobEnd) break;
      }
    }
    return blocks;
  }

  // Poll until ready, then read; the number of polls goes to *polls.
  std::vector<Bytes> PollAndRead(int* polls = nullptr) {
    // The count includes the poll that was answered ready, so three not-yet replies give 4. After
    // 100 polls the loop gives up and the check below it fails.
    int n = 0;
    Reply r;
    do {
      r = wire_.Ask(0x82);
      ++n;
    } while (r == kNotYet && n < 100);
    if (polls) *polls = n;
    // This has to be an EXPECT: gtest's ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_EQ(r, kReady);
    return ReadPage();
  }

  // The order matters: wire_ is initialised from sim_.Driver(), so sim_ must be constructed first,
  // and it is then also destroyed last.
  Simulator sim_;
  Wire wire_{sim_.Driver()};
};

// The job stays open through the page and the end-of-job frame; it is the 0x83 exchange that
// closes it.
TEST_F(ScanJob, OnePageThenEndOfJob) {
  Start(Small(1));
  EXPECT_TRUE(sim_.JobOpen());
  const std::vector<Bytes> page = PollAndRead();
  const auto pages = sim_.Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(page, pages[0].blocks);
  const ScanRequest r = sim_.ScanRequests().back();
  // The received page is checked a second time against blocks generated from the request, so a
  // recording that merely repeats a wrong stream does not pass.
  EXPECT_EQ(page, PageBlocks(r, 1, 70, 9, Small(1).cut));
  EXPECT_TRUE(pages[0].colour);
  EXPECT_EQ(wire_.Ask(0x90), Reply(0x90, 0x80));
  EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
  EXPECT_EQ(wire_.Ask(0x83), Reply(0x83, 0x80));
  EXPECT_FALSE(sim_.JobOpen());
  EXPECT_EQ(wire_.Ask(0x82), kNotYet);  // no job: nothing to send
  // The wire in order, every exchange stamped.
  const auto record = sim_.Record();
  for (size_t i = 1; i < record.size(); ++i) {
    EXPECT_GE(record[i].endTick, record[i].tick);
    EXPECT_GE(record[i].tick, record[i - 1].endTick);
  }
  // Each PollAndRead() adds a single 0x82 because this job is ready at the first poll; a not-yet
  // reply would add another 0x82 to the list.
  EXPECT_EQ(sim_.VendorRequests(), (Bytes{0x82, 0x90, 0x82, 0x83, 0x82}));
}

TEST_F(ScanJob, NotYetBeforeEveryPageAndTheEnd) {
  Job job = Small(2);
  job.notYet = 3;
  Start(job);
  // Three rounds for two pages: the last one fetches the end-of-job frame, which waits just as
  // long but does not count as a page.
  for (int page = 1; page <= 3; ++page) {
    int polls = 0;
    PollAndRead(&polls);
    EXPECT_EQ(polls, 4) << page;
  }
  EXPECT_EQ(sim_.Pages().size(), 2u);
}

TEST_F(ScanJob, FeederPagesAndFlatbed) {
  Job job = Small(3);
  // Page numbers start at 1 in every case, while the pattern starts at firstPage: pages 1, 2, 3
  // show patterns 11, 12, 13.
  job.firstPage = 11;
  Start(job);
  for (int i = 0; i < 3; ++i) PollAndRead();
  EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
  auto pages = sim_.Pages();
  ASSERT_EQ(pages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].page, i + 1);
    EXPECT_EQ(pages[i].pattern, 11 + i);
  }
  EXPECT_EQ(wire_.Ask(0x83), Reply(0x83, 0x80));

  // Three pages are queued again, but from the flatbed one page comes and then the end. The list
  // of pages runs on across jobs, hence 3 + 1 = 4.
  Start(Small(3), Request("TABLE"));
  PollAndRead();
  EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
  EXPECT_EQ(sim_.Pages().size(), 4u);
  EXPECT_EQ(sim_.Pages().back().job, 2u);
}

TEST_F(ScanJob, PageSizeFromPaperAndResolution) {
  // Width and height are left unset, so the size must come from the request: 1050 tenths x 90 /
  // 254 = 372 = 0x0174 and 1480 x 90 / 254 = 524 = 0x020C.
  Job job;
  job.pages = 1;
  Start(job, Request("AUTO", "A6", "GRAY"));
  const std::vector<Bytes> page = PollAndRead();
  ASSERT_FALSE(page.empty());
  // 105 x 148 mm at 90 dpi, announced in the size record.
  EXPECT_EQ(page[0], (Bytes{0, 0, 0, 6, 0x82, 0x81, 0x01, 0x74, 0x02, 0x0C}));
  EXPECT_TRUE(sim_.Pages()[0].grey);
}

// The page follows the request: paper, output paper, scan area (in
// millimetres, cut to the paper) and resolution, as the size record says.
TEST_F(ScanJob, PageSizeFollowsTheRequest) {
  struct Case {
    const char* name;
    Asked asked;
    uint32_t width, height;
  };
  auto asked = [](const char* paper, const char* output, const char* dpi, const char* area) {
    Asked a;
    a.paper = paper;
    a.output = output;
    a.dpi = dpi;
    a.area = area;
    return a;
  };
  // Fractions are cut off, not rounded: 2970 x 300 / 254 = 3507.87 gives 3507. In the last case
  // 1000 x 148 / 210 x 90 / 254 = 249.7 gives 249.
  const Case cases[] = {
      // 210 x 297 mm: 2100 x 2970 tenths x 90 / 254.
      {"A4 at 90 dpi", asked("A4", "", "90", "0,0,0,0"), 744, 1052},
      {"A4 at 300 dpi", asked("A4", "", "300", "0,0,0,0"), 2480, 3507},
      // The output paper A5, 148 x 210 mm.
      {"A4 made A5", asked("A4", "A5", "90", "0,0,0,0"), 524, 744},
      {"A5 made A4", asked("A5", "A4", "90", "0,0,0,0"), 744, 1052},
      {"output AUTO is the paper", asked("LETTER", "AUTO", "90", "0,0,0,0"), 765, 990},
      // 100 x 200 mm of the paper.
      {"area", asked("A4", "", "90", "10,20,110,220"), 354, 708},
      // Cut to the paper: 10..210 x 20..297 mm.
      {"area beyond the paper", asked("A4", "", "90", "10,20,300,400"), 708, 981},
      // 100 x 200 mm scaled by 148/210 and 210/297.
      {"area made A5", asked("A4", "A5", "90", "10,20,110,220"), 249, 501},
  };
  for (const Case& c : cases) {
    Job job;
    Start(job, Request(c.asked));
    const std::vector<Bytes> page = PollAndRead();
    // A colour page sends its size record as the second block, so two blocks must be there before
    // page[1] is touched.
    ASSERT_GE(page.size(), 2u) << c.name;
    const Bytes size = {static_cast<uint8_t>(c.width >> 8), static_cast<uint8_t>(c.width),
                        static_cast<uint8_t>(c.height >> 8), static_cast<uint8_t>(c.height)};
    EXPECT_EQ(page[1], size) << c.name;
    EXPECT_EQ(sim_.Pages().back().width, c.width) << c.name;
    EXPECT_EQ(sim_.Pages().back().height, c.height) << c.name;
    uint32_t w = 0, h = 0;
    // RequestedPageSize must come to the same size from the parsed request alone, so the stream,
    // the page list and this function are held to one answer.
    ASSERT_TRUE(RequestedPageSize(sim_.ScanRequests().back(), nullptr, &w, &h)) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
    EXPECT_EQ(wire_.Ask(0x83), Reply(0x83, 0x80)) << c.name;
  }
}

// An area that holds nothing of the paper cannot be scanned: the request is
// refused and no job opens.
TEST_F(ScanJob, AreaOutsideThePaperIsRefused) {
  // A4 is 210 x 297 mm. The first area starts right of it at 300, the second below it at 300, and
  // the third runs from 50 to 50 and has no width.
  for (const char* area : {"300,10,400,20", "10,300,20,400", "50,10,50,20"}) {
    Asked a;
    a.area = area;
    // Start() cannot be used here, since it insists on the accepting reply.
    ASSERT_TRUE(wire_.Write(Request(a)));
    Bytes ack;
    ASSERT_TRUE(wire_.Read(&ack, 6));
    EXPECT_EQ(ack, (Bytes{0, 0, 0, 2, 0x81, 0x82})) << area;
    EXPECT_FALSE(sim_.JobOpen()) << area;
  }
}

// A duplex sheet from the feeder gives its front and its back as two
// pages; the flatbed scans one side.
TEST_F(ScanJob, DuplexSheetsGiveTwoPagesEach) {
  struct Case {
    const char* source;
    const char* duplex;
    uint32_t sheets, pages;
  };
  const Case cases[] = {{"DP", "DUPLEX", 3, 6},
                        {"AUTO", "DUPLEX", 2, 4},
                        {"DP", "SIMPLEX", 3, 3},
                        {"TABLE", "DUPLEX", 3, 1}};
  for (const Case& c : cases) {
    // The job's page count is a count of sheets here: 3 duplex sheets from the feeder give 6
    // pages.
    Job job = Small(c.sheets);
    Asked a;
    a.source = c.source;
    a.duplex = c.duplex;
    // Clearing also empties the page list, so the size check below counts the pages of this case
    // alone.
    sim_.ClearRecord();
    Start(job, Request(a));
    for (uint32_t n = 1; n <= c.pages; ++n) {
      const std::vector<Bytes> page = PollAndRead();
      ASSERT_EQ(page, PageBlocks(sim_.ScanRequests().back(), n, 70, 9, job.cut))
          << c.source << " " << c.duplex << " page " << n;
    }
    EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd}) << c.source << " " << c.duplex;
    EXPECT_EQ(sim_.Pages().size(), c.pages);
    EXPECT_EQ(wire_.Ask(0x83), Reply(0x83, 0x80));
  }
}

TEST_F(ScanJob, JamOrCoverByPollClearsAfterItsTime) {
  plat::SetClockScale(50);
  const struct {
    Condition::Kind kind;
    int status;
  } cases[] = {{Condition::Kind::kJam, 0x81}, {Condition::Kind::kCoverOpen, 0x83}};
  for (const auto& c : cases) {
    Job job = Small(2);
    // With 2, 1 the first poll for page 2 raises the condition, and 2000 is how long it lasts
    // before it clears by itself.
    job.conditions.push_back({c.kind, Condition::Trigger::kPageDataReq, 2, 1, 2000});
    Start(job);
    PollAndRead();
    // The time is taken before the poll that raises the condition, and the check below allows 100
    // ticks less than the full 2000.
    const uint32_t raised = plat::GetTickCount();
    EXPECT_EQ(wire_.Ask(0x82), Reply(0xE0, c.status));
    EXPECT_EQ(wire_.Ask(0xE0), Reply(0xE0, c.status));
    while (wire_.Ask(0xE0) == Reply(0xE0, c.status)) plat::Sleep(100);
    EXPECT_GE(plat::GetTickCount() - raised, 1900u);
    // The poll that met the condition did not use up page 2; it is still delivered once the
    // condition is gone.
    EXPECT_EQ(wire_.Ask(0x82), kReady);
    ReadPage();
    // Pages add up over both cases: the pointer difference is 0, then 1, so the list holds 2 and
    // then 4.
    EXPECT_EQ(sim_.Pages().size(), 2u * (&c - cases + 1));
    EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
    EXPECT_EQ(wire_.Ask(0x83), Reply(0x83, 0x80));
  }
}

TEST_F(ScanJob, JamRaisedByJamCheckStandsUntilCleared) {
  Job job = Small(1);
  // With 1, 2 it is the second jam check that raises the jam, and a duration of 0 leaves it
  // standing until ClearCondition().
  job.conditions.push_back({Condition::Kind::kJam, Condition::Trigger::kJamCheckReq, 1, 2, 0});
  Start(job);
  EXPECT_EQ(wire_.Ask(0xE0), Reply(0xE0, 0x80));
  EXPECT_EQ(wire_.Ask(0xE0), Reply(0xE0, 0x81));
  EXPECT_EQ(wire_.Ask(0x82), Reply(0xE0, 0x81));
  EXPECT_EQ(wire_.Ask(0xE0), Reply(0xE0, 0x81));
  sim_.ClearCondition();
  EXPECT_EQ(wire_.Ask(0xE0), Reply(0xE0, 0x80));
  EXPECT_EQ(wire_.Ask(0x82), kReady);
}

TEST_F(ScanJob, CancelOnThePanelDuringAJob) {
  Job job = Small(3);
  job.conditions.push_back(
      {Condition::Kind::kPanelCancel, Condition::Trigger::kPageDataReq, 2, 1, 0});
  Start(job);
  PollAndRead();
  // The cancel takes the place of the ready reply and is reported once: the next poll already
  // brings the end of the job, and pages 2 and 3 are not sent.
  EXPECT_EQ(wire_.Ask(0x82), Reply(0xE0, 0x82));
  EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
  EXPECT_EQ(wire_.Ask(0x83), Reply(0xC0, 0x80));
  EXPECT_EQ(sim_.Pages().size(), 1u);
}

TEST_F(ScanJob, CancelOnThePanelWithoutAJob) {
  sim_.RaiseCondition(Condition::Kind::kPanelCancel);
  // Asking is enough to use up the cancel, so the second check is clear again.
  EXPECT_EQ(wire_.Ask(0xE0), Reply(0xE0, 0x82));
  EXPECT_EQ(wire_.Ask(0xE0), Reply(0xE0, 0x80));
}

TEST_F(ScanJob, CancelReqLetsTheQueuedPageFinish) {
  Start(Small(3));
  PollAndRead();
  EXPECT_EQ(wire_.Ask(0x82), kReady);  // page 2 queued
  // Page 2 was announced before the cancel, so its blocks can still be read in full; page 3 is
  // dropped, and 0x83 is answered with the cancel code.
  EXPECT_EQ(wire_.Ask(0xC0), Reply(0xC0, 0x80));
  const std::vector<Bytes> second = ReadPage();
  EXPECT_EQ(second.back(), kPageEnd);
  EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
  EXPECT_EQ(wire_.Ask(0x83), Reply(0xC0, 0x80));
  EXPECT_EQ(sim_.Pages().size(), 2u);
}

TEST_F(ScanJob, JobEndReplies) {
  const struct {
    JobEnd end;
    Reply reply;
  } cases[] = {{JobEnd::kAuto, {0x83, 0x80}},
               {JobEnd::kEnded, {0x83, 0x80}},
               {JobEnd::kCancelled, {0xC0, 0x80}},
               {JobEnd::kJammed, {0xC1, 0x80}}};
  for (const auto& c : cases) {
    // Without pages the first poll leads straight to the end-of-job frame, so the case shows just
    // the closing reply.
    Job job = Small(0);
    job.jobEnd = c.end;
    Start(job);
    EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
    EXPECT_EQ(wire_.Ask(0x83), c.reply);
    EXPECT_FALSE(sim_.JobOpen());
  }
}

TEST_F(ScanJob, BrokenPageIsSentAgainAfterRetry) {
  Job job = Small(2);
  // Listing page 1 twice breaks its first two sendings; the third one is good.
  job.brokenPages = {1, 1};
  Start(job);
  for (int round = 0; round < 2; ++round) {
    const std::vector<Bytes> broken = PollAndRead();
    ASSERT_GT(broken.size(), 3u);
    // Block 0 is the first header and block 1 the size record, so block 2 is the first data
    // header, whose last byte marks the page as broken.
    EXPECT_EQ(broken[2][5], 0x84);
    EXPECT_EQ(broken.back(), kPageEnd);
    // 0x91 asks for the same page again, where 0x90 accepts it and moves on to the next; both are
    // answered with 0x90.
    EXPECT_EQ(wire_.Ask(0x91), Reply(0x90, 0x80));
  }
  const std::vector<Bytes> good = PollAndRead();
  EXPECT_EQ(good[2][5], 0x81);
  EXPECT_EQ(wire_.Ask(0x90), Reply(0x90, 0x80));
  PollAndRead();
  const auto pages = sim_.Pages();
  // Every sending is listed: two broken and one good of page 1, then page 2.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_TRUE(pages[0].broken);
  EXPECT_TRUE(pages[1].broken);
  EXPECT_FALSE(pages[2].broken);
  EXPECT_EQ(pages[2].page, 1u);
  EXPECT_EQ(pages[3].page, 2u);
  EXPECT_EQ(pages[2].blocks, good);
}

TEST_F(ScanJob, ReadFailureMidPageThenThePageWhole) {
  Job job = Small(1);
  // On page 1 the third read fails, three times in a row, with the given error.
  job.readFailures.push_back({1, 3, 3, DVD_ERROR_GEN_FAILURE});
  Start(job);
  EXPECT_EQ(wire_.Ask(0x82), kReady);
  const std::vector<Bytes> expected = PageBlocks(sim_.ScanRequests().back(), 1, 70, 9, job.cut);
  Bytes b;
  ASSERT_TRUE(wire_.Read(&b));
  EXPECT_EQ(b, expected[0]);
  ASSERT_TRUE(wire_.Read(&b));
  EXPECT_EQ(b, expected[1]);
  for (int i = 0; i < 3; ++i) {
    uint32_t error = 0;
    EXPECT_FALSE(wire_.Read(&b, 4096, &error)) << i;
    EXPECT_EQ(error, DVD_ERROR_GEN_FAILURE);
  }
  // After the failures the page starts over at its first block instead of going on at the third,
  // so the two blocks already read come again.
  EXPECT_EQ(ReadPage(), expected);
  EXPECT_EQ(PollAndRead(), std::vector<Bytes>{kJobEnd});
}

TEST_F(ScanJob, SmallReadTakesTheFrontOfABlock) {
  Start(Small(1));
  EXPECT_EQ(wire_.Ask(0x82), kReady);
  Bytes a, b;
  ASSERT_TRUE(wire_.Read(&a, 4));
  // The second read gets just the two bytes left of the six-byte block, although it has room for
  // more; a read does not run on into the next block.
  ASSERT_TRUE(wire_.Read(&b, 4096));
  EXPECT_EQ(test::Cat(a, b), (Bytes{0, 0, 0, 6, 0x82, 0x81}));
}

TEST_F(ScanJob, NewRequestOrDisconnectDropsTheOpenJob) {
  Start(Small(2));
  EXPECT_EQ(wire_.Ask(0x82), kReady);
  // Start() also shows that the old page is gone: a block left over from it would be read in place
  // of the acknowledgement.
  Start(Small(1));
  // The first job's page is gone; the new job's first page comes.
  const std::vector<Bytes> page = PollAndRead();
  EXPECT_EQ(sim_.Pages().back().job, 2u);
  EXPECT_EQ(page, sim_.Pages().back().blocks);
  EXPECT_EQ(wire_.Ask(0x42), Reply(0x42, 0x80));
  EXPECT_FALSE(sim_.JobOpen());
}

TEST_F(ScanJob, KeepDataOffRecordsNoPageBytes) {
  sim_.Update([](Options& o) { o.keepData = false; });
  Start(Small(1));
  const std::vector<Bytes> page = PollAndRead();
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(sim_.Pages()[0].blocks.empty());
  for (const Exchange& x : sim_.Record()) {
    // The size filter leaves out reads of another size, such as the 6-byte read of the
    // acknowledgement.
    if (x.kind == Exchange::Kind::kRead && x.ok && x.size == 4096) {
      EXPECT_TRUE(x.in.empty());
    }
  }
}

// The wire record is bounded: it keeps the newest exchanges and counts the
// ones it let go; switched off it records nothing, and the page still comes
// whole.
TEST_F(ScanJob, RecordKeepsTheNewestExchangesWithinItsLimit) {
  sim_.Update([](Options& o) { o.recordLimit = 5; });
  Start(Small(2));
  const std::vector<Bytes> first = PollAndRead();
  const std::vector<Exchange> record = sim_.Record();
  ASSERT_EQ(record.size(), 5u);
  EXPECT_GT(sim_.RecordDropped(), 0u);
  // The last exchange is the read of the page's last block.
  EXPECT_EQ(record.back().kind, Exchange::Kind::kRead);
  EXPECT_EQ(record.back().in, first.back());

  // The request is copied before ClearRecord(), so the check of page 2 does not depend on what the
  // clearing removes.
  const ScanRequest request = sim_.ScanRequests().back();
  sim_.ClearRecord();
  EXPECT_EQ(sim_.RecordDropped(), 0u);
  sim_.Update([](Options& o) { o.keepRecord = false; });
  const std::vector<Bytes> second = PollAndRead();
  EXPECT_EQ(second, PageBlocks(request, 2, 70, 9, Small(2).cut));
  EXPECT_TRUE(sim_.Record().empty());
  EXPECT_EQ(sim_.RecordDropped(), 0u);
}

}  // namespace
}  // namespace sim
}  // namespace dvd
