// Discovery, opening and the pipe configuration of the simulated scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/simulator/wire.h"

namespace dvd {
namespace sim {
namespace {

using test::Bytes;
using test::Wire;

// Every path the interface set lists, in order (failed entries as "!").
std::vector<std::string> ListPaths(const DvdDriver* d) {
  std::vector<std::string> paths;
  void* set = d->open_interface_set(d->context);
  // The marker keeps a set that can't be opened apart from one that opens and is empty.
  if (!set) return {"<no set>"};
  // Only DVD_ENUM_NO_MORE ends the listing; an entry that fails is noted as "!" and the next index
  // is still asked for.
  for (uint32_t i = 0;; ++i) {
    char path[512];
    uint32_t required = 0;
    const int r = d->enum_interface(d->context, set, i, path, sizeof path, &required);
    if (r == DVD_ENUM_NO_MORE) break;
    paths.push_back(r == DVD_ENUM_OK ? std::string(path) : "!");
  }
  d->close_interface_set(d->context, set);
  return paths;
}

TEST(Discovery, ListsTheScannerWhosePathHoldsUsbVid) {
  Simulator sim;
  const std::vector<std::string> paths = ListPaths(sim.Driver());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_NE(paths[0].find("usb#vid"), std::string::npos);
  EXPECT_EQ(paths[0], kScannerPath);
}

TEST(Discovery, ListsConfiguredInterfacesInOrder) {
  Options o;
  // The entry in the middle is scripted to fail, so the scanner after it is found only by a host
  // that carries on past a failed entry.
  o.interfaces = {{"\\\\?\\root#image#0000#{6bdd}", false},
                  {"\\\\?\\usb#vid_1111#broken", false, false, true},
                  {kScannerPath, true}};
  Simulator sim(o);
  EXPECT_EQ(ListPaths(sim.Driver()),
            (std::vector<std::string>{"\\\\?\\root#image#0000#{6bdd}", "!", kScannerPath}));
}

TEST(Discovery, NoDeviceAndNoSet) {
  Options none;
  none.interfaces.clear();
  Simulator empty(none);
  // Without interfaces the set still opens and lists nothing; with noInterfaceSet below, opening
  // the set itself fails.
  EXPECT_TRUE(ListPaths(empty.Driver()).empty());

  Options noSet;
  noSet.noInterfaceSet = true;
  Simulator nothing(noSet);
  EXPECT_EQ(ListPaths(nothing.Driver()), std::vector<std::string>{"<no set>"});
}

TEST(Discovery, SmallBufferReportsTheSizeNeeded) {
  Simulator sim;
  const DvdDriver* d = sim.Driver();
  void* set = d->open_interface_set(d->context);
  char small[8];
  uint32_t required = 0;
  EXPECT_EQ(d->enum_interface(d->context, set, 0, small, sizeof small, &required),
            DVD_ENUM_MORE_DATA);
  // The size asked for counts the terminating zero, hence the 1 added to the path's length.
  EXPECT_EQ(required, std::string(kScannerPath).size() + 1);
  d->close_interface_set(d->context, set);
}

TEST(Discovery, UnplugHidesTheScannerUntilReplug) {
  Simulator sim;
  sim.Unplug();
  EXPECT_TRUE(ListPaths(sim.Driver()).empty());
  // The same Wire fails to open while the scanner is unplugged and opens after the replug, so a
  // failed attempt doesn't spoil a later one.
  Wire wire(sim.Driver());
  EXPECT_FALSE(wire.OpenAll());
  sim.Replug();
  EXPECT_EQ(ListPaths(sim.Driver()).size(), 1u);
  EXPECT_TRUE(wire.OpenAll());
}

// The 68-byte record, byte for byte.
Bytes PipeConfiguration(Wire& wire, int* ok) {
  uint8_t out[68];
  // The buffer is filled with 0xCC so that a byte the call leaves unwritten shows up where the
  // record should hold 0.
  std::memset(out, 0xCC, sizeof out);
  uint32_t got = 0;
  const DvdDriver* d = wire.driver();
  *ok = d->ioctl(d->context, wire.device(), DVD_IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, out,
                 sizeof out, &got);
  // Only the bytes the call reports are returned, so a failed or empty answer gives an empty
  // result.
  return Bytes(out, out + got);
}

TEST(PipeConfiguration, DefaultIsOneBulkInAndOneBulkOut) {
  Simulator sim;
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  int ok = 0;
  const Bytes conf = PipeConfiguration(wire, &ok);
  ASSERT_EQ(ok, 1);
  // The record is a four-byte pipe count and room for eight entries of eight bytes: 4 + 8 * 8 =
  // 68. An entry holds the packet size with its low byte first (0x00, 0x02 is 512), the endpoint
  // address, the interval and, at its fifth byte, the pipe type. Unused entries stay 0.
  Bytes expected(68, 0);
  expected[0] = 2;                                                // two pipes
  expected[4] = 0x00, expected[5] = 0x02, expected[6] = 0x81;     // 512, IN 0x81
  expected[8] = 2;                                                // bulk
  expected[12] = 0x00, expected[13] = 0x02, expected[14] = 0x02;  // 512, OUT 0x02
  expected[16] = 2;
  EXPECT_EQ(conf, expected);
}

TEST(PipeConfiguration, ExtraPipesAndTwoBulkIn) {
  Options o;
  // Pipe n of this list has its entry at offset 4 + 8 * n: pipe 1 at 12, pipe 3 at 28. The same
  // position, not the endpoint address, is the suffix that opens the pipe, so the second bulk-in,
  // endpoint 0x84, opens as "\3".
  o.pipes = {Pipe{0x81, 2}, Pipe{0x83, 3, 8, 10}, Pipe{0x02, 2}, Pipe{0x84, 2}};
  Simulator sim(o);
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  int ok = 0;
  const Bytes conf = PipeConfiguration(wire, &ok);
  ASSERT_EQ(conf.size(), 68u);
  EXPECT_EQ(conf[0], 4);
  EXPECT_EQ(conf[12 + 2], 0x83);  // pipe 1: interrupt, interval 10, packet 8
  EXPECT_EQ(conf[12 + 3], 10);
  EXPECT_EQ(conf[12 + 4], 3);
  EXPECT_EQ(conf[28 + 2], 0x84);  // pipe 3: the second bulk-in
  // The second bulk-in pipe opens and reads like the first.
  EXPECT_NE(wire.Open(std::string(kScannerPath) + "\\3", DVD_GENERIC_READ, DVD_FILE_SHARE_READ),
            DVD_INVALID_HANDLE);
}

TEST(PipeConfiguration, FailingIoctlAndEmptyAnswer) {
  Simulator sim;
  sim.AddFault(Fault::Fail(Fault::Call::kPipeConfiguration));
  Fault empty;
  empty.call = Fault::Call::kPipeConfiguration;
  // Both faults are in place before the first request, so the first one fails, the second succeeds
  // without bytes, and the third is answered normally.
  empty.nth = 2;
  empty.action = Fault::Action::kNoBytes;
  sim.AddFault(empty);
  Wire wire(sim.Driver());
  // Opening the handles doesn't ask for the pipe configuration; if it did, it would use up the
  // faults meant for the calls below.
  ASSERT_TRUE(wire.OpenAll());
  int ok = 0;
  EXPECT_TRUE(PipeConfiguration(wire, &ok).empty());
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(wire.driver()->last_error(wire.driver()->context), DVD_ERROR_GEN_FAILURE);
  EXPECT_TRUE(PipeConfiguration(wire, &ok).empty());
  // Both answers are empty, and only the call's result tells this success from the failure before
  // it.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(PipeConfiguration(wire, &ok).size(), 68u);
}

// One attempt to open a path; `error` is compared only when `opens` is false.
struct OpenCase {
  const char* name;
  std::string suffix;  // appended to the scanner path
  uint32_t access, share;
  bool opens;
  uint32_t error;
};

TEST(Open, PathsAndPipes) {
  Options o;
  o.pipes[1].failOpen = true;
  o.interfaces.push_back({"\\\\?\\usb#vid_2222#locked", false, true});
  const OpenCase cases[] = {
      {"device", "", DVD_GENERIC_READ | DVD_GENERIC_WRITE, DVD_FILE_SHARE_READ, true, 0},
      {"bulk-in pipe", "\\0", DVD_GENERIC_READ, DVD_FILE_SHARE_READ, true, 0},
      {"bulk-out pipe that fails", "\\1", DVD_GENERIC_WRITE, 0, false, DVD_ERROR_GEN_FAILURE},
      {"no such pipe", "\\2", DVD_GENERIC_READ, DVD_FILE_SHARE_READ, false,
       DVD_ERROR_FILE_NOT_FOUND},
      {"not a pipe index", "\\x", DVD_GENERIC_READ, 0, false, DVD_ERROR_FILE_NOT_FOUND},
      {"unknown path", "#other", DVD_GENERIC_READ, 0, false, DVD_ERROR_FILE_NOT_FOUND},
  };
  // A new simulator for each case keeps the handle count and the last error of one case out of the
  // next.
  for (const OpenCase& c : cases) {
    Simulator sim(o);
    Wire wire(sim.Driver());
    DvdHandle h = wire.Open(kScannerPath + c.suffix, c.access, c.share);
    EXPECT_EQ(h != DVD_INVALID_HANDLE, c.opens) << c.name;
    if (!c.opens)
      EXPECT_EQ(sim.Driver()->last_error(sim.Driver()->context), c.error) << c.name;
    else
      EXPECT_EQ(sim.Driver()->close(sim.Driver()->context, h), 1) << c.name;
    // The count is back at 0 whether the handle was opened and closed or the open was refused.
    EXPECT_EQ(sim.OpenHandles(), 0u) << c.name;
  }
  Simulator sim(o);
  Wire wire(sim.Driver());
  // This interface has a path of its own, not the scanner's with a suffix, so it is tried outside
  // the table. It is configured like the others, but opening it is denied.
  EXPECT_EQ(wire.Open("\\\\?\\usb#vid_2222#locked", DVD_GENERIC_READ, 0), DVD_INVALID_HANDLE);
  EXPECT_EQ(sim.Driver()->last_error(sim.Driver()->context), kErrorAccessDenied);
}

TEST(Open, ExclusivePipeCannotBeOpenedTwice) {
  Simulator sim;
  Wire wire(sim.Driver());
  const std::string out = std::string(kScannerPath) + "\\1";
  // A share mode of 0 makes the handle exclusive: the second open fails while this one is held and
  // works again once it is closed.
  DvdHandle first = wire.Open(out, DVD_GENERIC_WRITE, 0);
  ASSERT_NE(first, DVD_INVALID_HANDLE);
  EXPECT_EQ(wire.Open(out, DVD_GENERIC_WRITE, 0), DVD_INVALID_HANDLE);
  EXPECT_EQ(sim.Driver()->last_error(sim.Driver()->context), 32u);  // sharing violation
  EXPECT_EQ(sim.Driver()->close(sim.Driver()->context, first), 1);
  DvdHandle again = wire.Open(out, DVD_GENERIC_WRITE, 0);
  EXPECT_NE(again, DVD_INVALID_HANDLE);
  sim.Driver()->close(sim.Driver()->context, again);
}

TEST(Open, CloseIsCountedAndTwiceFails) {
  Simulator sim;
  {
    // The inner scope ends the Wire's life before the handles are counted, and its destructor
    // closes those the test left open.
    Wire wire(sim.Driver());
    ASSERT_TRUE(wire.OpenAll());
    // OpenAll holds three handles: the device and one for each of the two pipes.
    EXPECT_EQ(sim.OpenHandles(), 3u);
    EXPECT_EQ(sim.Driver()->close(sim.Driver()->context, wire.in()), 1);
    // The handle went invalid with the first close, so closing it again fails and names the handle
    // as the error.
    EXPECT_EQ(sim.Driver()->close(sim.Driver()->context, wire.in()), 0);
    EXPECT_EQ(sim.Driver()->last_error(sim.Driver()->context), DVD_ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(sim.OpenHandles(), 0u);
  const auto record = sim.Record();
  int opens = 0, closes = 0;
  for (const Exchange& x : record) {
    opens += x.kind == Exchange::Kind::kOpen && x.ok;
    // Only closes that succeeded are counted; the failed second close is left out, which is why
    // three opens match three closes.
    closes += x.kind == Exchange::Kind::kClose && x.ok;
  }
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(closes, 3);
}

TEST(Open, RecordsAccessAndShare) {
  Simulator sim;
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  const auto record = sim.Record();
  // OpenAll opens the device first and the bulk-out pipe third, so entries 0 and 2 of the record
  // are those two. The device is shared for reading, the bulk-out pipe isn't shared at all.
  ASSERT_GE(record.size(), 3u);
  EXPECT_EQ(record[0].kind, Exchange::Kind::kOpen);
  EXPECT_EQ(record[0].path, kScannerPath);
  EXPECT_EQ(record[0].access, DVD_GENERIC_READ | DVD_GENERIC_WRITE);
  EXPECT_EQ(record[0].share, DVD_FILE_SHARE_READ);
  EXPECT_EQ(record[2].path, std::string(kScannerPath) + "\\1");
  EXPECT_EQ(record[2].pipe, 1);
  EXPECT_EQ(record[2].share, 0u);
}

TEST(Pipes, DirectionAndHandleRules) {
  Simulator sim;
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  const DvdDriver* d = sim.Driver();
  uint8_t buffer[16];
  uint32_t n = 0;
  // Reading from the bulk-out pipe, and below writing to the bulk-in pipe, is denied because the
  // handle works in one direction only.
  EXPECT_EQ(d->read(d->context, wire.out(), buffer, sizeof buffer, &n), 0);
  EXPECT_EQ(d->last_error(d->context), kErrorAccessDenied);
  EXPECT_EQ(d->write(d->context, wire.in(), buffer, 6, &n), 0);
  EXPECT_EQ(d->last_error(d->context), kErrorAccessDenied);
  // An I/O control belongs to the device handle.
  DvdTimeouts t = {1, 1, 1};
  EXPECT_EQ(d->ioctl(d->context, wire.in(), DVD_IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n),
            0);
  EXPECT_EQ(d->last_error(d->context), DVD_ERROR_INVALID_PARAMETER);
  // A forged handle.
  EXPECT_EQ(d->read(d->context, reinterpret_cast<DvdHandle>(0x77), buffer, 4, &n), 0);
  EXPECT_EQ(d->last_error(d->context), DVD_ERROR_INVALID_HANDLE);
  // The device handle stands in for either pipe.
  ASSERT_TRUE(wire.SetTimeout(1));
  EXPECT_EQ(d->write(d->context, wire.device(), test::kMachineInfoRequest.data(), 6, &n), 1);
  // The buffer takes only 16 bytes, less than the whole reply, yet the read succeeds; the byte
  // checked next is the first one after the four-byte length.
  EXPECT_EQ(d->read(d->context, wire.device(), buffer, sizeof buffer, &n), 1);
  EXPECT_EQ(buffer[4], 0x21);
}

TEST(Unplug, EveryCallFailsAndOldHandlesStayDead) {
  Simulator sim;
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  // A request that works first shows that the later failures come from the unplugging and not from
  // the handles.
  ASSERT_EQ(wire.Ask(0x41), std::make_pair(0x41, 0x80));
  sim.Unplug();
  uint32_t error = 0;
  Bytes reply;
  EXPECT_FALSE(wire.Vendor(0x41, &reply, &error));
  EXPECT_EQ(error, DVD_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(wire.Write(test::kMachineInfoRequest));
  EXPECT_FALSE(wire.Read(&reply, 16, &error));
  EXPECT_EQ(error, DVD_ERROR_DEVICE_NOT_CONNECTED);
  // Plugging the scanner in again doesn't revive handles opened before; a host has to open new
  // ones.
  sim.Replug();
  EXPECT_FALSE(wire.Vendor(0x41, &reply, &error));
  EXPECT_EQ(error, DVD_ERROR_DEVICE_NOT_CONNECTED);
  // Closing still releases them.
  const DvdDriver* d = sim.Driver();
  EXPECT_EQ(d->close(d->context, wire.device()), 1);
}

TEST(Unplug, AtAScriptedCall) {
  Simulator sim;
  Fault f;
  f.call = Fault::Call::kVendorRequest;
  // The fault is tied to request 0x82, so the connection request before it passes and the
  // unplugging happens in the middle of a session.
  f.request = 0x82;
  f.action = Fault::Action::kUnplug;
  sim.AddFault(f);
  Wire wire(sim.Driver());
  ASSERT_TRUE(wire.OpenAll());
  EXPECT_EQ(wire.Ask(0x41), std::make_pair(0x41, 0x80));
  // Ask gives 0 for both code and status when the request fails. The next request fails as well,
  // because the scanner stays unplugged after the scripted call.
  EXPECT_EQ(wire.Ask(0x82), std::make_pair(0, 0));
  EXPECT_EQ(wire.Ask(0x41), std::make_pair(0, 0));
  EXPECT_TRUE(ListPaths(sim.Driver()).empty());
}

}  // namespace
}  // namespace sim
}  // namespace dvd
