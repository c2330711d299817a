// Two threads on one simulated device, as the scan thread and the monitor
// thread use it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/simulator/wire.h"

namespace dvd {
namespace sim {
namespace {

using test::Bytes;
using test::Wire;

struct BlockedRead {
  std::atomic<bool> done{false};
  bool ok = false;
  uint32_t error = 0;
  Bytes got;
  std::thread thread;

  void Start(Wire& wire) {
    thread = std::thread([this, &wire] {
      ok = wire.Read(&got, 128, &error);
      done = true;
    });
  }
  void Join() { thread.join(); }
};

// Wait until the simulator has a read in progress (it records a read only
// when the call returns, so look at the clock instead: give the reader time
// to block).
void LetItBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire_.OpenAll());
    ASSERT_TRUE(wire_.SetTimeout(60));
  }
  Simulator sim_;
  Wire wire_{sim_.Driver()};
};

TEST_F(Threads, BlockedReadDoesNotBlockVendorRequests) {
  BlockedRead reader;
  reader.Start(wire_);
  LetItBlock();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(wire_.Ask(0xE0), std::make_pair(0xE0, 0x80));
  ASSERT_TRUE(wire_.SetTimeout(60));
  EXPECT_FALSE(reader.done);
  // Data queued meanwhile ends the wait at once.
  ASSERT_TRUE(wire_.Write(test::kMachineInfoRequest));
  reader.Join();
  EXPECT_TRUE(reader.ok);
  ASSERT_GE(reader.got.size(), 6u);
  EXPECT_EQ(reader.got[4], 0x21);
}

TEST_F(Threads, UnplugOrCloseEndsABlockedRead) {
  const struct {
    const char* name;
    uint32_t error;
  } cases[] = {{"unplug", DVD_ERROR_DEVICE_NOT_CONNECTED}, {"close", DVD_ERROR_INVALID_HANDLE}};
  for (const auto& c : cases) {
    Simulator sim;
    Wire wire(sim.Driver());
    ASSERT_TRUE(wire.OpenAll());
    ASSERT_TRUE(wire.SetTimeout(60));
    BlockedRead reader;
    reader.Start(wire);
    LetItBlock();
    const auto start = std::chrono::steady_clock::now();
    if (c.error == DVD_ERROR_DEVICE_NOT_CONNECTED)
      sim.Unplug();
    else
      sim.Driver()->close(sim.Driver()->context, wire.in());
    reader.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_FALSE(reader.ok) << c.name;
    EXPECT_EQ(reader.error, c.error) << c.name;
  }
}

// cancel(handle) ends the calls that wait on that handle now, whatever they
// wait for, and no other: a call on another handle goes on, a later call
// on the same handle is not affected, and a cancelled read leaves the data
// queued after it for the next read.
TEST(Cancel, EndsTheWaitingCallsOfItsHandleOnly) {
  enum class Wait { kData, kTimeOut, kDelay };
  const struct {
    const char* name;
    Wait wait;
    bool vendor;  // a vendor request on the device handle, else a read on the pipe
  } cases[] = {{"read waiting for data", Wait::kData, false},
               {"read of a silent scanner", Wait::kTimeOut, false},
               {"slow read", Wait::kDelay, false},
               {"vendor request of a silent scanner", Wait::kTimeOut, true},
               {"slow vendor request", Wait::kDelay, true}};
  for (const auto& c : cases) {
    Simulator sim;
    Wire wire(sim.Driver());
    ASSERT_TRUE(wire.OpenAll());
    ASSERT_TRUE(wire.SetTimeout(60));
    const Fault::Call call = c.vendor ? Fault::Call::kVendorRequest : Fault::Call::kRead;
    if (c.wait == Wait::kTimeOut) sim.AddFault(Fault::TimeOut(call));
    if (c.wait == Wait::kDelay) sim.AddFault(Fault::Delay(call, 60000));
    const DvdHandle handle = c.vendor ? wire.device() : wire.in();
    const DvdHandle other = c.vendor ? wire.in() : wire.device();
    std::atomic<bool> done{false};
    bool ok = true;
    uint32_t error = 0;
    std::thread caller([&] {
      Bytes got;
      ok = c.vendor ? wire.Vendor(0x90, &got, &error) : wire.Read(&got, 128, &error);
      done = true;
    });
    LetItBlock();
    const DvdDriver* d = sim.Driver();
    EXPECT_EQ(d->cancel(d->context, other), 1) << c.name;
    LetItBlock();
    EXPECT_FALSE(done) << c.name << ": a cancel of another handle";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d->cancel(d->context, handle), 1) << c.name;
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(error, DVD_ERROR_OPERATION_ABORTED) << c.name;
    const std::vector<Exchange> record = sim.Record();
    ASSERT_GE(record.size(), 2u);
    const Exchange& cancel = record[record.size() - 2];
    EXPECT_EQ(cancel.kind, Exchange::Kind::kCancel) << c.name;
    EXPECT_EQ(cancel.size, 1u) << c.name;
    // Nothing of it stays behind.
    Bytes got;
    if (c.vendor) {
      EXPECT_EQ(wire.Ask(0x90), std::make_pair(0x90, 0x80)) << c.name;
    } else {
      ASSERT_TRUE(wire.Write(test::kMachineInfoRequest));
      EXPECT_TRUE(wire.Read(&got, 128)) << c.name;
      ASSERT_GE(got.size(), 6u);
      EXPECT_EQ(got[4], 0x21) << c.name;
    }
  }
}

TEST(Cancel, OfAHandleNotOpenFails) {
  Simulator sim;
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  const DvdDriver* d = sim.Driver();
  EXPECT_EQ(d->cancel(d->context, reinterpret_cast<DvdHandle>(uintptr_t{0x77})), 0);
  EXPECT_EQ(d->last_error(d->context), DVD_ERROR_INVALID_HANDLE);
}

// A scan thread runs a job of many pages while a monitor thread polls the
// jam state and a third reads the record. Every page arrives whole.
TEST_F(Threads, JobWithConcurrentControlRequests) {
  Job job;
  job.pages = 20;
  job.width = 40;
  job.height = 6;
  job.cut.rowsPerFrame = 2;
  sim_.QueueJob(job);
  ASSERT_TRUE(wire_.Write(test::WorkedExample()));
  Bytes ack;
  ASSERT_TRUE(wire_.Read(&ack, 6));
  ASSERT_EQ(ack[5], 0x80);

  std::atomic<bool> stop{false};
  // The monitor thread shares the scan thread's device handle.
  std::thread monitor([this, &stop] {
    while (!stop) {
      wire_.SetTimeout(30);
      EXPECT_EQ(wire_.Ask(0xE0), std::make_pair(0xE0, 0x80));
    }
  });
  std::thread observer([this, &stop] {
    while (!stop) {
      (void)sim_.Record().size();
      (void)sim_.Pages().size();
      (void)sim_.JobOpen();
    }
  });

  int pages = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    ASSERT_EQ(wire_.Ask(0x82), std::make_pair(0x82, 0x80));
    Bytes b;
    std::vector<Bytes> blocks;
    do {
      ASSERT_TRUE(wire_.Read(&b));
      blocks.push_back(b);
    } while (b != test::kPageEnd && b != test::kJobEnd);
    if (b == test::kJobEnd) break;
    ++pages;
    EXPECT_EQ(blocks, sim_.Pages().back().blocks);
    EXPECT_EQ(wire_.Ask(0x90), std::make_pair(0x90, 0x80));
  }
  stop = true;
  monitor.join();
  observer.join();
  EXPECT_EQ(pages, 20);
  EXPECT_EQ(wire_.Ask(0x83), std::make_pair(0x83, 0x80));
}

}  // namespace
}  // namespace sim
}  // namespace dvd
