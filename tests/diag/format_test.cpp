// The wsprintf-rule formatter behind WriteLog and DebugTrace.
#include "diag/format.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/param_name.h"

namespace dvd {
namespace diag {
namespace {

// Checks the formatter in two ways: through ready-made argument arrays and through the typed front
// end. Each table row pairs a format and its arguments with the exact text wanted, and the
// parameterised test compares both that text and the returned length. The later tests call Format
// with plain C++ values, first to check how their types convert, then to check that output stops
// at the given size. The tests share no state, so a row or test can be added on its own.
struct FormatCase {
  const char* format;
  std::vector<FormatArg> args;
  const char* expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FormatCase;
// without it a failing row would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }

class FormatRules : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRules, FormatsAsWsprintf) {
  const FormatCase& c = GetParam();
  char buffer[256];
  const size_t length = FormatArgs(buffer, sizeof buffer, c.format, c.args.data(), c.args.size());
  EXPECT_STREQ(buffer, c.expected);
  EXPECT_EQ(length, std::strlen(c.expected));
}

// The 64-bit parameter lets a row pass more than 32 bits: 0x100000005 arrives whole and %lu prints
// its low half, 5.
FormatArg N(int64_t v) { return MakeArg(v); }
FormatArg T(const char* s) { return MakeArg(s); }

INSTANTIATE_TEST_SUITE_P(
    Table, FormatRules,
    ::testing::Values(
        // The timestamps of the two trace helpers.
        FormatCase{"%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d:%3.3d  ",
                   {N(2024), N(3), N(7), N(9), N(5), N(0), N(42)},
                   "2024/03/07 09:05:00:042  "},
        FormatCase{"%02i/%02i/%02i %02i:%02i:%02i:%03i ",
                   {N(3), N(7), N(2024), N(23), N(59), N(59), N(999)},
                   "03/07/2024 23:59:59:999 "},
        FormatCase{"%d %i %u", {N(-5), N(7), N(-1)}, "-5 7 4294967295"},
        // 32-bit values: %ld is the same as %d; wider values keep their low bits.
        FormatCase{"%ld %lu %lx", {N(-2), N(0x100000005ll), N(0x1234567890ll)}, "-2 5 34567890"},
        FormatCase{"%d", {N(0x80000000ll)}, "-2147483648"}, FormatCase{"%hd", {N(70000)}, "70000"},
        FormatCase{
            "%x %X %#x %#X %#x", {N(255), N(255), N(255), N(171), N(0)}, "ff FF 0xff 0XAB 0"},
        FormatCase{"%02x %02x %02x", {N(0x0a), N(0xab), N(0x1ff)}, "0a ab 1ff"},
        FormatCase{"%x", {N(-1)}, "ffffffff"},
        FormatCase{
            "[%5d][%-5d][%05d][%03i]", {N(42), N(42), N(-42), N(7)}, "[   42][42   ][-0042][007]"},
        FormatCase{"[%4.4d][%2.2d][%.3d][%6.3d]",
                   {N(-5), N(123), N(7), N(7)},
                   "[-0005][123][007][   007]"},
        FormatCase{"[%s][%10s][%-6s][%.3s]",
                   {T("abc"), T("right"), T("left"), T("truncate")},
                   "[abc][     right][left  ][tru]"},
        FormatCase{"%s", {T(nullptr)}, "(null)"},
        FormatCase{"%c%c%c", {N('o'), N('k'), N(0x121)}, "ok!"},
        FormatCase{"100%% %y %", {}, "100% y "},
        // Missing arguments take 0; a number given to %s prints nothing.
        FormatCase{"[%d][%s]", {}, "[0][]"}, FormatCase{"[%s]", {N(5)}, "[]"},
        FormatCase{"plain text\n", {}, "plain text\n"}),
    // Named by what the format gives.
    [](const ::testing::TestParamInfo<FormatCase>& info) {
      // gtest needs distinct names within a suite and this one comes from the expected text alone,
      // so a new row should expect a text no other row has.
      return "gives_" + dvd::test::ParamName(info.param.expected);
    });

// The typed front end: what each C++ argument type turns into.
TEST(FormatTypes, ArgumentsBecomeThirtyTwoBitValuesOrTexts) {
  char buffer[128];
  const uint8_t byte = 0x0a;
  const int64_t wide = -3;
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x00000012DEADBEEFull));
  const char text[] = "array";
  // The argument lives in the tail of the output buffer. The first Format call is told 100 bytes,
  // not 128, so its output cannot overwrite the text it is still reading.
  char* mutableText = buffer + 100;
  std::strcpy(mutableText, "mut");
  enum Status { kSeven = 7 };
  Format(buffer, 100, "%02x|%d|%x|%s|%s|%d|%d|%u", byte, wide, handle, text, mutableText, kSeven,
         true, static_cast<uint16_t>(0xFFFF));
  EXPECT_STREQ(buffer, "0a|-3|deadbeef|array|mut|7|1|65535");
  Format(buffer, sizeof buffer, "%s", nullptr);
  EXPECT_STREQ(buffer, "(null)");
}

// Output is bounded by the buffer size, terminator included, and nothing
// beyond it is touched.
TEST(FormatBounds, NeverWritesPastTheBuffer) {
  const std::string longText(3000, 'x');
  struct Case {
    const char* format;
    size_t size;
  };
  // Every case would produce at least `size` characters, so the length must be exactly size - 1.
  // The %d cases also receive the text pointer, but width or precision alone forces 5000
  // characters whatever its value.
  for (const Case c : {Case{"%s", 8}, Case{"%s", 1}, Case{"%5000d", 1024}, Case{"%.5000d", 64},
                       Case{"abc%s", 2}}) {
    // The 16 extra '#' bytes are guards that reveal a write past c.size.
    std::vector<char> buffer(c.size + 16, '#');
    const size_t length = Format(buffer.data(), c.size, c.format, longText.c_str());
    EXPECT_EQ(length, c.size - 1) << c.format << " in " << c.size;
    EXPECT_EQ(buffer[c.size - 1], '\0');
    EXPECT_EQ(std::strlen(buffer.data()), c.size - 1);
    for (size_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
  }
  char untouched = '#';
  // Size 0 leaves no room even for the terminator, and size - 1 would wrap around, so this case
  // stands outside the loop.
  EXPECT_EQ(Format(&untouched, 0, "%s", "x"), 0u);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
}  // namespace diag
}  // namespace dvd
