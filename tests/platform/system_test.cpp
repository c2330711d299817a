// The OS version and the Windows directory stand-ins.
#include <cstring>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"
#include "tests/support/param_name.h"

namespace dvd {
namespace {

// The override is lasting state inside plat, not something one query uses up: the failing version
// is asked twice to show that. SetTestOsVersion(nullptr, true) brings the default back, and
// without it the failure would still be in force for later tests in the same process.
TEST(OsVersion, DefaultIsNtSixOneAndTestsCanOverrideOrFail) {
  plat::OsVersion v = {};
  ASSERT_TRUE(plat::GetVersion(&v));
  EXPECT_EQ(v.dwPlatformId, 2u);
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 1u);

  // Filled by position: 5 and 1 come back below as major and minor, 2600 as the build.
  const plat::OsVersion xp = {5, 1, 2600, 2};
  plat::SetTestOsVersion(&xp, false);
  ASSERT_TRUE(plat::GetVersion(&v));
  EXPECT_EQ(v.dwMajorVersion, 5u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 2600u);

  plat::SetTestOsVersion(nullptr, false);
  EXPECT_FALSE(plat::GetVersion(&v));
  EXPECT_FALSE(plat::GetVersion(&v));

  plat::SetTestOsVersion(nullptr, true);
  ASSERT_TRUE(plat::GetVersion(&v));
  EXPECT_EQ(v.dwMajorVersion, 6u);
}

// One row of the table. Unset, empty and relative values share the default directory; an absolute
// path is taken over.
struct WindirCase {
  const char* env;  // null: unset
  const char* expected;
};

class WindowsDirectory : public ::testing::TestWithParam<WindirCase> {};

// The length leaves out the terminator, so "/srv/win//" must give 8. The root keeps its separator,
// as stripping it would leave an empty string.
TEST_P(WindowsDirectory, FollowsEnvironmentWithoutTrailingSeparator) {
  test::ScopedEnv env("DOVADUVI_WINDIR", GetParam().env);
  char buffer[plat::kMaxPath];
  const uint32_t length = plat::GetSystemWindowsDirectory(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, GetParam().expected);
  EXPECT_EQ(length, std::strlen(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsDirectory,
                         ::testing::Values(WindirCase{nullptr, "/var/log/dovaduvi"},
                                           WindirCase{"", "/var/log/dovaduvi"},
                                           WindirCase{"relative", "/var/log/dovaduvi"},
                                           WindirCase{"/srv/win", "/srv/win"},
                                           WindirCase{"/srv/win//", "/srv/win"},
                                           WindirCase{"/", "/"}),
                         [](const ::testing::TestParamInfo<WindirCase>& info) {
                           const char* env = info.param.env;
                           if (env != nullptr && std::string(env) == "/")
                             return std::string("root");
                           const std::string name = test::EnvName(env);
                           // Both "/srv/win" rows need names of their own, because gtest refuses
                           // duplicate parameter names in a suite.
                           return env != nullptr && std::string(env).find("//") != std::string::npos
                                      ? name + "_slashes"
                                      : name;
                         });

TEST(WindowsDirectoryBuffer, TooSmallGivesNeededSize) {
  test::ScopedEnv env("DOVADUVI_WINDIR", "/w");
  char buffer[4] = "##";
  // "/w" needs three bytes with its terminator. Given 2, the call returns 3 and leaves the buffer
  // alone; given 3, it returns 2, the length without the terminator.
  EXPECT_EQ(plat::GetSystemWindowsDirectory(buffer, 2), 3u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(plat::GetSystemWindowsDirectory(buffer, 3), 2u);
  EXPECT_STREQ(buffer, "/w");
}

}  // namespace
}  // namespace dvd
