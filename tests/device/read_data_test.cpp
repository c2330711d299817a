// Page reception: the writer a page gets, the four results with their page
// files, and the drain after a rejected frame.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/com.h"
#include "device_test_support.h"
#include "platform/platform.h"
#include "scripted_driver.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {
namespace {

using sim::Exchange;
using sim::Options;
using sim::Simulator;

const std::vector<uint8_t> kEndOfPage = {0x00, 0x00, 0x00, 0x02, 0x82, 0x82};
const std::vector<uint8_t> kEndOfJob = {0x00, 0x00, 0x00, 0x02, 0x82, 0x83};

ScanSettings Settings(int32_t colour, int32_t compression, int32_t format = 0) {
  ScanSettings s{};
  s.nFileFormat = format;
  s.nImgSize = 4;
  s.nImgPos = 1;  // the feeder: Job::pages pages
  s.nResizeImg = 4;
  s.nRez = 300;
  s.nClrMode = colour;
  s.nImgType = 2;
  s.nJpegCompRate = compression;
  s.nScanModed = 1;
  return s;
}

// The payloads of the data frames in a page's blocks, headers left out: the
// raw page file, found here on its own.
std::vector<uint8_t> RawPayloads(const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<uint8_t> stream;
  for (const auto& block : blocks) stream.insert(stream.end(), block.begin(), block.end());
  std::vector<uint8_t> payload;
  size_t at = 0;
  while (at + 6 <= stream.size()) {
    const uint32_t length = (uint32_t{stream[at]} << 24) | (stream[at + 1] << 16) |
                            (stream[at + 2] << 8) | stream[at + 3];
    if (stream[at + 5] != 0x81) break;
    payload.insert(payload.end(), stream.begin() + at + 6, stream.begin() + at + 4 + length);
    at += 4 + length;
  }
  return payload;
}

// For each transfer (a read, a vendor request), in order, the time-out
// (seconds) that it set right before it; 0 for one without its own.
std::vector<uint32_t> TransferTimeouts(const Simulator& s) {
  std::vector<uint32_t> seconds;
  const std::vector<Exchange> record = s.Record();
  for (size_t i = 0; i < record.size(); ++i) {
    const Exchange& x = record[i];
    if (x.kind != Exchange::Kind::kRead &&
        !(x.kind == Exchange::Kind::kIoctl && x.ioctl == DVD_IOCTL_SEND_USB_REQUEST)) {
      continue;
    }
    const bool own = i > 0 && record[i - 1].kind == Exchange::Kind::kIoctl &&
                     record[i - 1].ioctl == DVD_IOCTL_SET_TIMEOUT;
    seconds.push_back(own ? record[i - 1].out.at(0) : 0);
  }
  return seconds;
}

class ReadDataTest : public SimDeviceTest {
 protected:
  void StartJob(const ScanSettings& settings) {
    com_->StoreScanSettings(&settings);
    ASSERT_EQ(0, com_->ScanReq(10000));
    ASSERT_EQ(0, com_->ScanReqAck(10000));
  }
  int32_t NextPage(uint32_t* fileId) {
    EXPECT_EQ(0, com_->PageDataReq(10000));
    return com_->ReadData(fileId, folder_.name(), 30000);
  }
  PageFolder folder_;
};

// ------------------------------------------------------------ writers

struct WriterCase {
  const char* name;
  int32_t colour, compression, format;
  bool bitmap;  // a bitmap file, else the raw payloads
  sim::Cut cut;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

sim::Cut SmallCut() {
  sim::Cut cut;
  cut.blockSize = 700;
  cut.rowsPerFrame = 3;
  cut.rawFramePayload = 999;
  return cut;
}

sim::Cut PackedCut() {
  sim::Cut cut = SmallCut();
  cut.packHeaders = true;
  return cut;
}

std::vector<WriterCase> WriterCases() {
  return {
      {"ColourBitmap", 3, 0, 0, true, {}},
      {"ColourBitmapSmallBlocks", 3, 0, 0, true, SmallCut()},
      {"ColourBitmapPackedHeaders", 3, 0, 0, true, PackedCut()},
      {"GreyBitmap", 2, 0, 0, true, {}},
      {"GreyBitmapSmallBlocks", 2, 0, 0, true, SmallCut()},
      // Compression on: raw, whatever the colour mode.
      {"GreyCompressed", 2, 1, 0, false, {}},
      {"ColourJpeg", 3, 4, 1, false, SmallCut()},
      {"ColourRgbCompressed", 3, 2, 2, false, {}},
      // Neither colour nor grey: raw.
      {"Mono", 1, 0, 0, false, {}},
      {"MonoRgbSmallBlocks", 1, 0, 2, false, SmallCut()},
  };
}

class WriterTest : public ReadDataTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriterTest, PageFileHoldsThePage) {
  const WriterCase& c = GetParam();
  Options options;
  options.job.pages = 2;
  options.job.width = 70;
  options.job.height = 9;
  options.job.cut = c.cut;
  Open(options);
  const ScanSettings settings = Settings(c.colour, c.compression, c.format);
  StartJob(settings);
  for (uint32_t page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    uint32_t fileId = 0;
    ASSERT_EQ(READDATA_PAGE_OK, NextPage(&fileId));
    ASSERT_TRUE(folder_.Exists(fileId));
    const std::vector<uint8_t> file = folder_.Read(fileId);
    const sim::PageRecord record = sim_->Pages().back();
    EXPECT_EQ(page, record.page);
    if (c.bitmap) {
      ASSERT_LE(2u, file.size());
      EXPECT_EQ('B', file[0]);
      EXPECT_EQ('M', file[1]);
    } else {
      EXPECT_EQ(RawPayloads(record.blocks), file);
    }
    EXPECT_EQ(sim::ExpectedPageFile(settings, record.pattern, 70, 9, c.cut), file);
    ASSERT_EQ(0, com_->PageDataOK(10000));
  }
  EXPECT_EQ(2u, folder_.FileCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterTest, ::testing::ValuesIn(WriterCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ results

TEST_F(ReadDataTest, PageReadUnderTheCallersTimeout) {
  Options options;
  options.job.width = 16;
  options.job.height = 4;
  Open(options);
  StartJob(Settings(3, 0));
  TraceCapture trace;
  sim_->ClearRecord();
  uint32_t fileId = 0;
  ASSERT_EQ(READDATA_PAGE_OK, NextPage(&fileId));
  // PageDataReq, then every read of the page under the caller's 30 s.
  const std::vector<uint32_t> timeouts = TransferTimeouts(*sim_);
  ASSERT_GE(timeouts.size(), 3u);
  EXPECT_EQ(10u, timeouts[0]);
  for (size_t i = 1; i < timeouts.size(); ++i) EXPECT_EQ(30u, timeouts[i]) << i;
  for (const Exchange& x : sim_->Record()) {
    if (x.kind == Exchange::Kind::kRead) {
      EXPECT_EQ(30u, x.timeoutSeconds);
      EXPECT_EQ(0, x.pipe);
      EXPECT_EQ(4096u, x.size);
    }
  }
  EXPECT_TRUE(trace.Has("CDoVadUviCom::ReadData\n"));
  EXPECT_TRUE(trace.Has("ReadBulkIn NumberOfBytesRead 1st = [1]\n"));
  EXPECT_TRUE(trace.Has(" 1 = [00,00,00,06,82,81]\n"));  // the first header alone
  EXPECT_TRUE(trace.Has(" 1 = [00,00,00,02,82,82]\n"));  // the end of the page
}

TEST_F(ReadDataTest, EndOfJobAfterTheLastPageDeletesItsFile) {
  Options options;
  options.job.pages = 1;
  options.job.width = 16;
  options.job.height = 4;
  Open(options);
  StartJob(Settings(2, 0));
  uint32_t page = 0;
  ASSERT_EQ(READDATA_PAGE_OK, NextPage(&page));
  ASSERT_EQ(0, com_->PageDataOK(10000));
  uint32_t end = 0;
  EXPECT_EQ(READDATA_JOB_END, NextPage(&end));
  EXPECT_NE(page, end);
  EXPECT_FALSE(folder_.Exists(end));
  EXPECT_TRUE(folder_.Exists(page));
  EXPECT_EQ(1u, folder_.FileCount());
}

// A broken frame: the rest of the page is drained, the file kept, and the
// page sent again after the retry request arrives whole.
TEST_F(ReadDataTest, BrokenFrameIsDrainedAndThePageReadAgain) {
  for (const int32_t colour : {3, 2, 1}) {
    SCOPED_TRACE("nClrMode " + std::to_string(colour));
    Options options;
    options.job.pages = 1;
    options.job.width = 40;
    options.job.height = 12;
    options.job.cut = SmallCut();
    options.job.brokenPages = {1};
    Open(options);
    const ScanSettings settings = Settings(colour, 0);
    StartJob(settings);
    TraceCapture trace;
    sim_->ClearRecord();
    uint32_t broken = 0;
    ASSERT_EQ(READDATA_RETRY, NextPage(&broken));
    EXPECT_TRUE(folder_.Exists(broken));
    // PageDataReq, the page's reads under 30 s up to the rejected frame,
    // then the drain's under 1 s.
    const std::vector<uint32_t> timeouts = TransferTimeouts(*sim_);
    ASSERT_GE(timeouts.size(), 3u);
    EXPECT_EQ(10u, timeouts[0]);
    size_t i = 1;
    while (i < timeouts.size() && timeouts[i] == 30) ++i;
    EXPECT_GE(i, 2u) << "page reads";
    EXPECT_LT(i, timeouts.size()) << "draining reads";
    for (; i < timeouts.size(); ++i) EXPECT_EQ(1u, timeouts[i]) << i;
    EXPECT_TRUE(trace.Has("ReadBulkIn NumberOfBytesRead 2nd = [1]\n"));
    EXPECT_TRUE(trace.Has(" 2 = [00,00,00,02,82,82]\n"));

    ASSERT_EQ(0, com_->PageDataRetryReq(10000));
    uint32_t again = 0;
    ASSERT_EQ(READDATA_PAGE_OK, NextPage(&again));
    EXPECT_NE(broken, again);
    EXPECT_EQ(sim::ExpectedPageFile(settings, 1, 40, 12, options.job.cut), folder_.Read(again));
    com_.reset();
  }
}

TEST_F(ReadDataTest, ReadFailingMidPageDeletesTheFile) {
  Options options;
  options.job.width = 40;
  options.job.height = 12;
  options.job.cut = SmallCut();
  options.job.readFailures = {sim::ReadFailure{1, 3, 3, DVD_ERROR_GEN_FAILURE}};
  Open(options);
  StartJob(Settings(3, 0));
  TraceCapture trace;
  uint32_t fileId = 0;
  EXPECT_EQ(-1, NextPage(&fileId));
  EXPECT_FALSE(folder_.Exists(fileId));
  EXPECT_EQ(0u, folder_.FileCount());
  EXPECT_EQ(DVD_ERROR_GEN_FAILURE, com_->dwLastError.load());
  EXPECT_TRUE(trace.Has("ReadBulkIn NumberOfBytesRead 1st = [0]\n"));
  EXPECT_TRUE(trace.Has(" Error = 31\n"));
}

// A page read whole whose file could not be created: not a page. The
// result tells the scan thread so, and no file is left.
TEST_F(ReadDataTest, PageWithoutItsFileIsAFileError) {
  for (const int32_t colour : {3, 2, 1}) {
    SCOPED_TRACE("nClrMode " + std::to_string(colour));
    Options options;
    options.job.pages = 2;
    options.job.width = 40;
    options.job.height = 12;
    Open(options);
    StartJob(Settings(colour, 0));
    TraceCapture trace;
    uint32_t fileId = 0;
    EXPECT_EQ(0, com_->PageDataReq(10000));
    EXPECT_EQ(READDATA_FILE_ERROR, com_->ReadData(&fileId, "no-such-folder", 30000));
    EXPECT_TRUE(trace.Has(" Page file not written\n"));
    // The stream stays in step: the next page is read whole.
    ASSERT_EQ(0, com_->PageDataOK(10000));
    uint32_t next = 0;
    EXPECT_EQ(READDATA_PAGE_OK, NextPage(&next));
    EXPECT_TRUE(folder_.Exists(next));
    com_.reset();
  }
}

// The monitor thread's requests while the scan thread reads pages: every
// page still arrives whole.
TEST_F(ReadDataTest, MonitorRequestsWhileAPageIsRead) {
  Options options;
  options.job.pages = 3;
  options.job.width = 64;
  options.job.height = 40;
  options.job.cut = SmallCut();
  Open(options);
  const ScanSettings settings = Settings(3, 0);
  StartJob(settings);
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    while (!done.load()) {
      EXPECT_EQ(VXUSBSCAN_JAM_NONE, com_->JamCheckReq(30000));
      plat::Sleep(50);
    }
  });
  for (uint32_t page = 1; page <= 3; ++page) {
    uint32_t fileId = 0;
    ASSERT_EQ(READDATA_PAGE_OK, NextPage(&fileId));
    EXPECT_EQ(sim::ExpectedPageFile(settings, page, 64, 40, options.job.cut), folder_.Read(fileId));
    ASSERT_EQ(0, com_->PageDataOK(10000));
  }
  done = true;
  monitor.join();
  EXPECT_LT(0u, [&] {
    size_t n = 0;
    for (uint8_t r : sim_->VendorRequests()) n += r == 0xE0 ? 1 : 0;
    return n;
  }());
}

// ------------------------------------------------------------ exact reads

// The page reads of these cases come from a script, read by read.
class ScriptedReadTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Install(driver_.Driver());
    com_.reset(new CDoVadUviCom);
    ASSERT_EQ(0, com_->InitVxUscScn());
    const ScanSettings settings = Settings(1, 0);  // the raw writer
    com_->StoreScanSettings(&settings);
  }
  void TearDown() override {
    com_.reset();
    DeviceTest::TearDown();
  }
  int32_t Read(uint32_t* fileId) { return com_->ReadData(fileId, folder_.name(), 30000); }
  ScriptedDriver driver_;
  PageFolder folder_;
  std::unique_ptr<CDoVadUviCom> com_;
};

using R = ScriptedDriver;

// A data frame whose header the raw writer rejects (status 0x84).
const std::vector<uint8_t> kRejected = Hex("00 00 00 06 82 84 01 02 03 04");

struct DrainCase {
  const char* name;
  std::vector<ScriptedDriver::Read> drain;  // the reads after the rejected block
  size_t reads;                             // reads made in all, the first included
  size_t left;                              // script reads not made
  std::vector<std::string> traces;
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

std::vector<DrainCase> DrainCases() {
  const std::vector<uint8_t> ten = Hex("11 22 33 44 55 66 77 88 99 AA");
  const std::vector<uint8_t> notEnd = Hex("00 00 00 02 82 81");
  std::vector<uint8_t> twelve = kEndOfPage;
  twelve.insert(twelve.end(), kEndOfPage.begin(), kEndOfPage.end());
  std::vector<ScriptedDriver::Read> emptyThree = {R::Empty(), R::Fail(), R::Empty()};
  auto join = [](std::vector<std::vector<ScriptedDriver::Read>> parts) {
    std::vector<ScriptedDriver::Read> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  return {
      {"EndOfPageAfterTwoOtherReads",
       {R::Data(ten), R::Data(notEnd), R::Data(kEndOfPage), R::Data(kEndOfJob)},
       4,
       1,
       {" 2 = [11,22,33,44,55,66]\n", " 2 = [00,00,00,02,82,81]\n", " 2 = [00,00,00,02,82,82]\n"}},
      // Twelve bytes that begin with the end-of-page frame are no end.
      {"TwelveBytesAreNoEnd", {R::Data(twelve), R::Data(kEndOfPage), R::Data(kEndOfJob)}, 3, 1, {}},
      // Six empty reads of ReadBulkIn, three tries each.
      {"SixEmptyReads", {}, 1 + 6 * 3, 0, {}},
      // Reads with data between them do not start the count afresh; failed
      // and empty tries count alike.
      {"EmptyReadsWithDataBetween",
       join({emptyThree, {R::Data(ten)}, emptyThree, {R::Data(Hex("01 02 03 04 05 06 07"))}}),
       1 + 3 + 1 + 3 + 1 + 4 * 3,
       0,
       {" 2 = [01,02,03,04,05,06]\n"}},
  };
}

class DrainTest : public ScriptedReadTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainTest, DrainEndsOnTheEndOfPageOrSixEmptyReads) {
  const DrainCase& c = GetParam();
  driver_.Queue(kRejected);
  for (const ScriptedDriver::Read& read : c.drain) driver_.Queue(read);
  TraceCapture trace;
  uint32_t fileId = 0;
  EXPECT_EQ(READDATA_RETRY, Read(&fileId));
  EXPECT_EQ(c.reads, driver_.Reads());
  EXPECT_EQ(c.left, driver_.Left());
  // The page reads under 30 s (after the pipes' 3 s), every read of the
  // drain, each of its tries, under 1 s, set again before each.
  const std::vector<uint32_t> timeouts = driver_.Timeouts();
  ASSERT_GE(timeouts.size(), 3u);
  EXPECT_EQ((std::vector<uint32_t>{3, 30}),
            std::vector<uint32_t>(timeouts.begin(), timeouts.begin() + 2));
  for (size_t i = 2; i < timeouts.size(); ++i) EXPECT_EQ(1u, timeouts[i]) << i;
  EXPECT_TRUE(folder_.Exists(fileId));
  EXPECT_TRUE(folder_.Read(fileId).empty());  // nothing of the rejected frame
  for (const std::string& line : c.traces) EXPECT_TRUE(trace.Has(line)) << line;
  EXPECT_TRUE(trace.Has(" 1 = [00,00,00,06,82,84]\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainTest, ::testing::ValuesIn(DrainCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// After an empty draining read the trace shows the last bytes that came.
TEST_F(ScriptedReadTest, EmptyDrainReadTracesTheLastData) {
  driver_.Queue(kRejected);
  driver_.Queue(Hex("11 22 33 44 55 66 77"));
  TraceCapture trace;
  uint32_t fileId = 0;
  EXPECT_EQ(READDATA_RETRY, Read(&fileId));
  EXPECT_EQ(6u, trace.Count(" 2 = [11,22,33,44,55,66]\n"));  // the data read and five empty ones
}

TEST_F(ScriptedReadTest, EndOfJobAsTheFirstBlock) {
  driver_.Queue(kEndOfJob);
  uint32_t fileId = 0xDEADBEEF;
  EXPECT_EQ(READDATA_JOB_END, Read(&fileId));
  EXPECT_NE(0xDEADBEEFu, fileId);
  EXPECT_FALSE(folder_.Exists(fileId));
  EXPECT_EQ(0u, folder_.FileCount());
}

TEST_F(ScriptedReadTest, RawPayloadsAcrossBlocks) {
  // The end of one frame, two whole frames and the end of the page in one block.
  driver_.Queue(Hex("00 00 00 08 82 81 A1 A2"));
  driver_.Queue(Hex("A3 A4 A5 A6 00 00 00 03 82 81 B1 00 00 00 02 82 81") + kEndOfPage);
  uint32_t fileId = 0;
  EXPECT_EQ(READDATA_PAGE_OK, Read(&fileId));
  EXPECT_EQ(Hex("A1 A2 A3 A4 A5 A6 B1"), folder_.Read(fileId));
  EXPECT_EQ(0u, driver_.Left());
}

struct FailedReadCase {
  const char* name;
  std::vector<ScriptedDriver::Read> reads;
  uint32_t error;
};

void PrintTo(const FailedReadCase& c, std::ostream* os) { *os << c.name; }

class FailedReadTest : public ScriptedReadTest,
                       public ::testing::WithParamInterface<FailedReadCase> {};

TEST_P(FailedReadTest, FailedOrEmptyReadEndsThePage) {
  for (const ScriptedDriver::Read& read : GetParam().reads) driver_.Queue(read);
  TraceCapture trace;
  uint32_t fileId = 0xDEADBEEF;
  EXPECT_EQ(-1, Read(&fileId));
  EXPECT_NE(0xDEADBEEFu, fileId);
  EXPECT_EQ(0u, folder_.FileCount());
  EXPECT_EQ(GetParam().error, com_->dwLastError.load());
  EXPECT_TRUE(trace.Has(" Error = " + std::to_string(GetParam().error) + "\n"));
  EXPECT_EQ(0u, driver_.Left());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedReadTest,
    ::testing::Values(FailedReadCase{"FirstReadTimesOut", {}, DVD_ERROR_SEM_TIMEOUT},
                      FailedReadCase{"FailsAfterAFrame",
                                     {R::Data(Hex("00 00 00 06 82 81 01 02")), R::Fail(), R::Fail(),
                                      R::Fail()},
                                     DVD_ERROR_GEN_FAILURE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace dvd
