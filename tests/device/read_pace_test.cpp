// The pause before each page read, on the real clock: a read's try (its
// IOCTL_SET_TIMEOUT and the read) never comes sooner after the exchange
// before it than its pause (1 ms after a read that delivered data, 31 ms for
// the first read of a page and after an empty read), also now that the pause
// runs from the end of the read before it and the block's writing is done
// within it.
#include <gtest/gtest.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "device/com.h"
#include "device_test_support.h"
#include "platform/platform.h"
#include "simulator/simulator.h"

namespace dvd {
namespace test {
namespace {

int64_t Micros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The simulator's driver with a stamp (real clock, in microseconds) on every
// call as it comes and as it returns.
class StampingDriver {
 public:
  struct Call {
    bool read = false;
    uint32_t bytes = 0;  // a read's bytes delivered
    int64_t start = 0, end = 0;
  };

  explicit StampingDriver(const DvdDriver* inner) : inner_(inner) {
    table_ = *inner;
    table_.context = this;
    table_.open_interface_set = [](void* c) {
      const DvdDriver* i = Self(c)->inner_;
      return i->open_interface_set(i->context);
    };
    table_.enum_interface = [](void* c, void* set, uint32_t index, char* path, uint32_t size,
                               uint32_t* required) {
      const DvdDriver* i = Self(c)->inner_;
      return i->enum_interface(i->context, set, index, path, size, required);
    };
    table_.close_interface_set = [](void* c, void* set) {
      const DvdDriver* i = Self(c)->inner_;
      i->close_interface_set(i->context, set);
    };
    table_.open = [](void* c, const char* path, uint32_t access, uint32_t share) {
      const DvdDriver* i = Self(c)->inner_;
      return i->open(i->context, path, access, share);
    };
    table_.ioctl = [](void* c, DvdHandle h, uint32_t code, const void* in, uint32_t inSize,
                      void* out, uint32_t outSize, uint32_t* returned) {
      Call call;
      call.start = Micros();
      const DvdDriver* i = Self(c)->inner_;
      const int ok = i->ioctl(i->context, h, code, in, inSize, out, outSize, returned);
      call.end = Micros();
      Self(c)->Add(call);
      return ok;
    };
    table_.read = [](void* c, DvdHandle h, void* buffer, uint32_t size, uint32_t* got) {
      Call call;
      call.read = true;
      call.start = Micros();
      const DvdDriver* i = Self(c)->inner_;
      const int ok = i->read(i->context, h, buffer, size, got);
      call.end = Micros();
      call.bytes = ok ? *got : 0;
      Self(c)->Add(call);
      return ok;
    };
    table_.write = [](void* c, DvdHandle h, const void* data, uint32_t size, uint32_t* written) {
      Call call;
      call.start = Micros();
      const DvdDriver* i = Self(c)->inner_;
      const int ok = i->write(i->context, h, data, size, written);
      call.end = Micros();
      Self(c)->Add(call);
      return ok;
    };
    table_.close = [](void* c, DvdHandle h) {
      const DvdDriver* i = Self(c)->inner_;
      return i->close(i->context, h);
    };
    table_.last_error = [](void* c) {
      const DvdDriver* i = Self(c)->inner_;
      return i->last_error(i->context);
    };
    table_.cancel = [](void* c, DvdHandle h) {
      const DvdDriver* i = Self(c)->inner_;
      return i->cancel(i->context, h);
    };
  }

  const DvdDriver* Driver() const { return &table_; }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.clear();
  }

 private:
  static StampingDriver* Self(void* context) { return static_cast<StampingDriver*>(context); }
  void Add(const Call& call) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(call);
  }

  const DvdDriver* inner_;
  DvdDriver table_;
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};

struct PaceCase {
  const char* name;
  int32_t colour, compression;
  uint32_t emptyRead;  // 0, or the page's read (1-based) that delivers nothing
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class ReadPaceTest : public DeviceTest, public ::testing::WithParamInterface<PaceCase> {
 protected:
  void TearDown() override {
    com_.reset();
    driver_.reset();
    sim_.reset();
    DeviceTest::TearDown();
  }
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<StampingDriver> driver_;
  std::unique_ptr<CDoVadUviCom> com_;
  PageFolder folder_;
};

TEST_P(ReadPaceTest, NoPageReadComesBeforeItsPause) {
  const PaceCase& c = GetParam();
  sim::Options options;
  options.job.width = 40;
  options.job.height = 12;
  options.job.cut.blockSize = 100;
  options.job.cut.rowsPerFrame = 4;
  options.job.cut.rawFramePayload = 300;
  options.keepRecord = false;
  sim_.reset(new sim::Simulator(options));
  driver_.reset(new StampingDriver(sim_->Driver()));
  Install(driver_->Driver());
  com_.reset(new CDoVadUviCom);
  ASSERT_EQ(0, com_->InitVxUscScn());
  ScanSettings s{};
  s.nImgSize = 4;
  s.nImgPos = 1;
  s.nResizeImg = 4;
  s.nRez = 300;
  s.nClrMode = c.colour;
  s.nImgType = 2;
  s.nJpegCompRate = c.compression;
  s.nScanModed = 1;
  com_->StoreScanSettings(&s);
  // The job is opened at the sped-up clock; the page is read at product
  // speed.
  ASSERT_EQ(0, com_->ScanReq(10000));
  ASSERT_EQ(0, com_->ScanReqAck(10000));
  plat::SetClockScale(1);
  ASSERT_EQ(0, com_->PageDataReq(10000));
  if (c.emptyRead != 0) sim_->AddFault(EmptyReads(1, c.emptyRead));
  driver_->Clear();
  uint32_t fileId = 0;
  const int64_t called = Micros();
  ASSERT_EQ(READDATA_PAGE_OK, com_->ReadData(&fileId, folder_.name(), 30000));

  // Each read comes right after its own IOCTL_SET_TIMEOUT: the pause lies
  // between the exchange before the two and the first of them.
  const std::vector<StampingDriver::Call> calls = driver_->Calls();
  ASSERT_GE(calls.size(), 2u);
  size_t reads = 0, empty = 0;
  bool first = true, lastEmpty = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].read) continue;
    ++reads;
    ASSERT_GE(i, 1u);
    ASSERT_FALSE(calls[i - 1].read) << "read " << reads << ": its time-out is set right before it";
    const int64_t pause = first || lastEmpty ? 31000 : 1000;
    const int64_t before = i >= 2 ? calls[i - 2].end : called;
    EXPECT_GE(calls[i - 1].start - before, pause) << "read " << reads;
    first = false;
    lastEmpty = calls[i].bytes == 0;
    if (lastEmpty) ++empty;
  }
  EXPECT_GT(reads, 10u);
  EXPECT_EQ(empty, c.emptyRead != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ReadPaceTest,
    ::testing::Values(PaceCase{"ColourBitmap", 3, 0, 0}, PaceCase{"GreyBitmap", 2, 0, 0},
                      PaceCase{"Raw", 3, 2, 0}, PaceCase{"ColourWithAnEmptyRead", 3, 0, 5}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace dvd
