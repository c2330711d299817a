// The frame header check, ParseFrameHeader.
#include <gtest/gtest.h>

#include <array>

#include "pagefile/scan_file.h"
#include "tests/support/param_name.h"

namespace dvd {
namespace {

using Header = std::array<uint8_t, 6>;

// One header and what ParseFrameHeader must make of it: length is the return value, status the
// nStatus left behind. The length is expected for rejected headers too, so a row with FRAME_ERROR
// still names the number its first four bytes spell.
struct StrictCase {
  const char* what;
  Header header;
  uint32_t length;
  int32_t status;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.what; }

class ParseFrameHeaderTest : public ::testing::TestWithParam<StrictCase> {};

TEST_P(ParseFrameHeaderTest, LengthAndStatus) {
  const StrictCase& c = GetParam();
  // Start from each other status: every call overwrites nStatus.
  for (int32_t before : {FRAME_DATA, FRAME_PAGE_END, FRAME_JOB_END, FRAME_ERROR}) {
    // A fresh object for each starting status, so nothing carries over from the call before.
    ScanFile file;
    file.nStatus = before;
    EXPECT_EQ(file.ParseFrameHeader(c.header.data()), c.length) << c.what;
    EXPECT_EQ(file.nStatus, c.status) << c.what << " (status before " << before << ")";
  }
}

// Each rejected row has just one field out of range, so a failure points at the check concerned.
// The length limits are tested from both sides: 2 and 0x10000000 pass, 1 and 0x10000001 do not.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseFrameHeaderTest,
    ::testing::Values(
        StrictCase{"data frame", {0, 0, 0x10, 0x02, 0x82, 0x81}, 0x1002, FRAME_DATA},
        StrictCase{"end of page", {0, 0, 0, 2, 0x82, 0x82}, 2, FRAME_PAGE_END},
        StrictCase{"end of job", {0, 0, 0, 2, 0x82, 0x83}, 2, FRAME_JOB_END},
        StrictCase{
            "big-endian length", {0x01, 0x02, 0x03, 0x04, 0x82, 0x81}, 0x01020304, FRAME_DATA},
        StrictCase{"longest accepted length", {0x10, 0, 0, 0, 0x82, 0x81}, 0x10000000, FRAME_DATA},
        StrictCase{"length one above", {0x10, 0, 0, 1, 0x82, 0x81}, 0x10000001, FRAME_ERROR},
        StrictCase{"length above, end of page",
                   {0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0x82},
                   0xFFFFFFFF,
                   FRAME_ERROR},
        StrictCase{"status byte 0x84", {0, 0, 0, 6, 0x82, 0x84}, 6, FRAME_ERROR},
        StrictCase{"status byte 0x80", {0, 0, 0, 6, 0x82, 0x80}, 6, FRAME_ERROR},
        StrictCase{"class byte 0x81", {0, 0, 0, 6, 0x81, 0x81}, 6, FRAME_ERROR},
        StrictCase{"class byte 0x00", {0, 0, 0, 2, 0x00, 0x82}, 2, FRAME_ERROR},
        // A length must count the class and status bytes.
        StrictCase{"data frame of length 0", {0, 0, 0, 0, 0x82, 0x81}, 0, FRAME_ERROR},
        StrictCase{"data frame of length 1", {0, 0, 0, 1, 0x82, 0x81}, 1, FRAME_ERROR},
        StrictCase{"end of page of length 0", {0, 0, 0, 0, 0x82, 0x82}, 0, FRAME_ERROR},
        StrictCase{"data frame of length 2", {0, 0, 0, 2, 0x82, 0x81}, 2, FRAME_DATA}),
    [](const ::testing::TestParamInfo<StrictCase>& info) {
      // The descriptions hold spaces and hyphens, which GoogleTest does not allow in test names.
      return test::ParamName(info.param.what);
    });

}  // namespace
}  // namespace dvd
