// The library formats its trace lines with its own formatter (diag/format.h)
// on every OS. On Windows its output must be byte for byte what the
// system's wsprintfA gives for the same format and arguments: each case
// below is a format the library uses (or a rule those formats rely on),
// printed by both.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diag/format.h"
#include "platform/win32/win32.h"

namespace {

// wsprintfA's own limit: 1024 bytes, terminator included.
constexpr size_t kLimit = 1024;

template <typename... Args>
void ExpectSameAsWsprintf(const char* format, Args... args) {
  char ours[kLimit + 64];
  char system[kLimit + 64];
  std::memset(ours, 0x7F, sizeof ours);
  std::memset(system, 0x7F, sizeof system);
  const size_t ourLength = dvd::diag::Format(ours, kLimit, format, args...);
  const int systemLength = ::wsprintfA(system, format, args...);
  EXPECT_STREQ(system, ours) << "format \"" << format << "\"";
  // Lengths agree below the limit; at the limit wsprintfA's result counts
  // the terminator, ours is the length of the text.
  if (systemLength < static_cast<int>(kLimit) - 1) {
    EXPECT_EQ(static_cast<size_t>(systemLength), ourLength) << "format \"" << format << "\"";
  }
  EXPECT_EQ(std::strlen(ours), ourLength);
}

TEST(FormatLikeWsprintf, TimestampsOfTheTraceHelpers) {
  // WriteLog: year, month, day, hour, minute, second, milliseconds.
  ExpectSameAsWsprintf("%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d:%3.3d  ", 2024, 3, 7, 9, 5, 1, 42);
  ExpectSameAsWsprintf("%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d:%3.3d  ", 12345, 12, 31, 23, 59, 59,
                       999);
  // DebugTrace: month, day, year, hour, minute, second, milliseconds.
  ExpectSameAsWsprintf("%02i/%02i/%02i %02i:%02i:%02i:%03i ", 3, 7, 2024, 9, 5, 1, 42);
  ExpectSameAsWsprintf("%02i/%02i/%02i %02i:%02i:%02i:%03i ", 12, 31, 2024, 23, 59, 59, 7);
}

TEST(FormatLikeWsprintf, ReplyBytesAndCodes) {
  const unsigned char reply[6] = {0x00, 0x0F, 0xA0, 0xFF, 0x41, 0x80};
  ExpectSameAsWsprintf(" = %d,[%02x,%02x,%02x,%02x,%02x,%02x]\n", 6, reply[0], reply[1], reply[2],
                       reply[3], reply[4], reply[5]);
  ExpectSameAsWsprintf(" = [%02x,%02x,%02x,%02x,%02x,%02x]\n", reply[0], reply[1], reply[2],
                       reply[3], reply[4], reply[5]);
  ExpectSameAsWsprintf("ConnectReq: invalid reply %x %x", 0x41, 0x81);
  ExpectSameAsWsprintf("%d, %02x, USBSCAN_PIPE_BULK\n", 1, 0x81);
  ExpectSameAsWsprintf("%d, %02x, USBSCAN_PIPE_CONTROL\n", 0, 0x0);
}

TEST(FormatLikeWsprintf, IntegersAreThirtyTwoBits) {
  // Ids of 2^31 and above print negative with %ld and %d; a handle above
  // 4 GiB prints its low 32 bits with %x.
  ExpectSameAsWsprintf("=== SendUSBScanFileId [%ld] send. LastPage [%d], DpScan [%d]", 3000000000u,
                       1, 1);
  ExpectSameAsWsprintf("\\%s\\%ld", "VX_TWAIN", 3000000000u);
  ExpectSameAsWsprintf("\\%s\\%ld", "VX_TWAIN", 123456u);
  void* handle = reinterpret_cast<void*>(uintptr_t{0x123456789ABCDEF0});
  ExpectSameAsWsprintf("=== Thread Handle = 0x%x, Thread ID = 0x%x", handle, 0x1A2Bu);
  ExpectSameAsWsprintf("===     nBright       = %d", -3);
  ExpectSameAsWsprintf("%d %i %u %x %X", -1, -2147483647 - 1, 4294967295u, 0xDEADBEEFu,
                       0xDEADBEEFu);
  ExpectSameAsWsprintf("%u %d", 0u, 0);
}

TEST(FormatLikeWsprintf, FlagsWidthAndPrecision) {
  ExpectSameAsWsprintf("[%5d][%-5d][%05d][%.3d][%5.3d][%-05d]", 42, 42, 42, 7, 7, 42);
  ExpectSameAsWsprintf("[%05d][%5d][%.2d]", -42, -42, 5);
  ExpectSameAsWsprintf("[%#x][%#X][%08x]", 255u, 255u, 0xABCu);
  ExpectSameAsWsprintf("[%10s][%-10s][%.3s][%c][%%]", "abc", "abc", "abcdef", 'Z');
  ExpectSameAsWsprintf("[%hd][%lu][%lx]", 5, 6u, 7u);
}

TEST(FormatLikeWsprintf, Texts) {
  ExpectSameAsWsprintf("OpenDevice - DevicePath = [%s]\n",
                       "\\\\?\\usb#vid_7a5c&pid_1a01&mi_02#6&1#{6bdd1fc6-810f-11d0-bec7-"
                       "08002be2092f}");
  ExpectSameAsWsprintf("%s\\%d", "\\\\?\\usb#vid_7a5c&pid_1a01", 3);
  ExpectSameAsWsprintf("UserId = [%s]", "");
  ExpectSameAsWsprintf("Password = [%s]", "******");
  ExpectSameAsWsprintf("%s\\TWAIN_32\\DIDIVOVA\\dovaduvi.log", "C:\\windows");
  ExpectSameAsWsprintf("System\\CurrentControlSet\\Services\\Class\\Image\\%s\\Parameters", "0001");
  ExpectSameAsWsprintf("DoVadUviLogon() is called\n");
  ExpectSameAsWsprintf("[%s]", static_cast<const char*>(nullptr));
}

TEST(FormatLikeWsprintf, OutputStopsAt1024BytesWithTheTerminator) {
  const std::string longText(3000, 'x');
  ExpectSameAsWsprintf("%s", longText.c_str());
  ExpectSameAsWsprintf("head %s tail %d", longText.c_str(), 17);
  const std::string exact(1023, 'y');
  ExpectSameAsWsprintf("%s", exact.c_str());
  ExpectSameAsWsprintf("%s!", exact.c_str());
}

}  // namespace
