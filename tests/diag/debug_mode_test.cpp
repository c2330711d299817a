// The DebugMode lookup: OS family, service key, image device class.
#include <cstring>
#include <string>

#include "diag/diag.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/diag/test_support.h"
#include "tests/support/param_name.h"

namespace dvd {
namespace {

// Ends with a line break, so value lines can be appended directly. kImage below has no brackets,
// because subkey names are added to it first.
const std::string kService =
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\DOVADUVI\\Parameters]\n";
const std::string kImage = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image";

// An image class subkey with an optional MatchingDeviceId line and an
// optional DebugMode under its Parameters key.
std::string ImageSubkey(const std::string& name, const std::string& idLine,
                        const std::string& debugMode) {
  // The value text is inserted raw, so the caller picks its type. An empty debugMode leaves out
  // the whole Parameters key, not just the value.
  std::string text = "[" + kImage + "\\" + name + "]\n";
  if (!idLine.empty()) text += idLine + "\n";
  if (!debugMode.empty()) {
    text += "[" + kImage + "\\" + name + "\\Parameters]\n\"DebugMode\"=" + debugMode + "\n";
  }
  return text;
}

// Quoted strings in a .reg file need each backslash doubled, so USB\VID is written as USB\\VID.
std::string Id(const std::string& id) {
  std::string escaped;
  for (char c : id) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"MatchingDeviceId\"=\"" + escaped + "\"";
}

// The three ids that the image class search accepts; the table below uses PID_1A04 as one that it
// does not.
const std::string kId1 = "USB\\VID_7A5C&PID_1A01&MI_02";
const std::string kId2 = "USB\\VID_7A5C&PID_1A02&MI_02";
const std::string kId3 = "USB\\VID_7A5C&PID_1A03&MI_02";

// Points the registry at a .reg file in a temporary directory. The members are initialized in the
// order they are declared, so dir_, path_ and registry_ must keep that order: each is built from
// the one before it.
class DebugMode : public test::DiagState {
 protected:
  DebugMode() : path_(dir_.File("registry.reg")), registry_("DOVADUVI_REGISTRY", path_.c_str()) {}
  // Replaces the whole file. Tests store and look up several times in a row, so a lookup has to
  // see the new text and not a remembered result.
  void Store(const std::string& text) { test::WriteAll(path_, "REGEDIT4\n" + text); }
  void SetVersion(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build = 0) {
    // The structure's order differs from the parameters': platform comes last here but first in
    // SetVersion.
    const plat::OsVersion v = {major, minor, build, platform};
    plat::SetTestOsVersion(&v, false);
  }

  test::TempDir dir_;
  std::string path_;
  test::ScopedEnv registry_;
};

// The OS family table.
struct FamilyCase {
  uint32_t platform;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t family;
};

class OsFamily : public DebugMode, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(OsFamily, MapsPlatformAndVersion) {
  const FamilyCase& c = GetParam();
  SetVersion(c.platform, c.major, c.minor, c.build);
  EXPECT_EQ(diag::GetOsFamily(), c.family);
}

// On platform 1 the versions 4.0, 4.10 and 4.90 give 1, 2 and 3, but a high word of 0x045A in the
// build gives 3 whatever the version says: 3.1 with build 0x045A1234 is 3. On platform 2, majors 3
// and 4 give 0x11 and 5.0 to 5.2 give 0x12 to 0x14. The other rows, 6.0 and 10.0 among them, give
// 0.
INSTANTIATE_TEST_SUITE_P(
    Table, OsFamily,
    ::testing::Values(FamilyCase{1, 4, 0, 950, 1}, FamilyCase{1, 4, 10, 1998, 2},
                      FamilyCase{1, 4, 90, 3000, 3}, FamilyCase{1, 4, 10, 0x045A0000, 3},
                      FamilyCase{1, 3, 1, 0x045A1234, 3}, FamilyCase{1, 4, 1, 0, 0},
                      FamilyCase{1, 5, 0, 0x04590000, 0}, FamilyCase{2, 3, 51, 0, 0x11},
                      FamilyCase{2, 4, 99, 0, 0x11}, FamilyCase{2, 5, 0, 2195, 0x12},
                      FamilyCase{2, 5, 1, 2600, 0x13}, FamilyCase{2, 5, 2, 3790, 0x14},
                      FamilyCase{2, 5, 3, 0, 0}, FamilyCase{2, 6, 0, 6000, 0},
                      FamilyCase{2, 10, 0, 19045, 0}, FamilyCase{0, 4, 0, 0, 0},
                      FamilyCase{3, 5, 1, 0, 0}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) {
      const FamilyCase& c = info.param;
      // The build has to be part of the name: two rows share platform 1 and version 4.10 and
      // differ only there, and GoogleTest needs unique names.
      return "platform" + std::to_string(c.platform) + "_" + std::to_string(c.major) + "_" +
             std::to_string(c.minor) + "_build" + std::to_string(c.build);
    });

TEST_F(DebugMode, UnreadableVersionGivesFamilyZeroAndTheImageSearch) {
  plat::SetTestOsVersion(nullptr, false);
  EXPECT_EQ(diag::GetOsFamily(), 0u);
  // The two places hold different values, so the result tells which one was read.
  Store(kService + "\"DebugMode\"=dword:00000001\n" +
        ImageSubkey("0000", Id(kId1), "dword:00000010"));
  EXPECT_EQ(diag::GetDebugMode(), 0x10u);
}

// NT up to 5.2: the service key; the image class is not looked at.
TEST_F(DebugMode, NtFamilyReadsTheServiceKey) {
  SetVersion(2, 5, 1);
  Store(kService + "\"DebugMode\"=dword:00000011\n" +
        ImageSubkey("0000", Id(kId2), "dword:00000001"));
  EXPECT_EQ(diag::GetDebugMode(), 0x11u);
  // No service key: created empty (here: opened empty), DebugMode 0.
  Store(ImageSubkey("0000", Id(kId2), "dword:00000001"));
  // The image class still holds 1, so 0 shows that a missing service key does not lead to a search
  // there.
  EXPECT_EQ(diag::GetDebugMode(), 0u);
  // The lookup must not write the missing key into the file.
  EXPECT_EQ(test::ReadAll(path_), "REGEDIT4\n" + ImageSubkey("0000", Id(kId2), "dword:00000001"));
}

// Version 6 and later: the image class, not the service key.
TEST_F(DebugMode, CurrentWindowsSearchesTheImageClass) {
  Store(kService + "\"DebugMode\"=dword:00000001\n" +
        ImageSubkey("0000", Id(kId3), "dword:00000011"));
  EXPECT_EQ(diag::GetDebugMode(), 0x11u);  // default version: 6.1
  Store(kService + "\"DebugMode\"=dword:00000001\n");
  // The service key's 1 is not used as a fallback when the image class has no subkeys.
  EXPECT_EQ(diag::GetDebugMode(), 0u);
}

// The image class search: the last matching subkey decides.
struct SearchCase {
  const char* name;
  std::string subkeys;
  uint32_t expected;
};

class ImageSearch : public DebugMode, public ::testing::WithParamInterface<SearchCase> {};

// Sets no version, so the default one applies and the lookup goes to the image class.
TEST_P(ImageSearch, LastMatchingSubkeyDecides) {
  Store(GetParam().subkeys);
  EXPECT_EQ(diag::GetDebugMode(), GetParam().expected);
}

std::string Lower(std::string text) {
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A match replaces the result even when it brings no value: in
// later_match_without_value_gives_zero the first subkey gives 1, then the second matches without a
// DebugMode and leaves 0. The too long id is a valid 27-character id followed by 240 spaces, 267
// characters in all.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageSearch,
    ::testing::Values(
        SearchCase{"no_class_key", kService + "\"DebugMode\"=dword:1\n", 0},
        SearchCase{"one_match", ImageSubkey("0000", Id(kId1), "dword:00000011"), 0x11},
        SearchCase{"other_device_ignored",
                   ImageSubkey("0000", Id(kId1), "dword:00000011") +
                       ImageSubkey("0001", Id("USB\\VID_7A5C&PID_1A04&MI_02"), "dword:00000001"),
                   0x11},
        SearchCase{
            "later_match_without_value_gives_zero",
            ImageSubkey("0000", Id(kId1), "dword:00000001") + ImageSubkey("0001", Id(kId2), ""), 0},
        SearchCase{"later_match_replaces",
                   ImageSubkey("0000", Id(kId1), "dword:00000001") +
                       ImageSubkey("0001", Id(kId3), "dword:00000010"),
                   0x10},
        SearchCase{"lower_case_id_matches", ImageSubkey("0000", Id(Lower(kId2)), "dword:00000011"),
                   0x11},
        SearchCase{"prefix_is_no_match",
                   ImageSubkey("0000", Id("USB\\VID_7A5C&PID_1A02&MI_02&X"), "dword:1"), 0},
        // An unreadable id (missing, too long) is no match, whatever came
        // before it.
        SearchCase{"missing_id_after_match",
                   ImageSubkey("0000", Id(kId1), "dword:00000011") +
                       ImageSubkey("0001", "", "dword:00000001"),
                   0x11},
        SearchCase{"too_long_id_after_match",
                   ImageSubkey("0000", Id(kId1), "dword:00000011") +
                       ImageSubkey("0001", Id(kId1 + std::string(240, ' ')), "dword:00000001"),
                   0x11},
        SearchCase{"id_as_binary_value",
                   ImageSubkey("0000", "\"MatchingDeviceId\"=hex:55,53,42", "dword:1"), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A subkey whose name does not fit the 260-character buffer is passed over;
// the search goes on with the next index, up to 1000 failures in a row.
TEST_F(DebugMode, EnumerationFailuresArePassedOverUpToALimit) {
  // Makes subkeys whose names are 304 characters long, with a four-digit prefix that keeps them
  // distinct. Their ids match and their DebugMode is 1, so a result of 1 would show that one of
  // them had been read after all.
  auto longNamed = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char prefix[16];
      snprintf(prefix, sizeof prefix, "%04d", i);
      text += ImageSubkey(prefix + std::string(300, 'n'), Id(kId1), "dword:00000001");
    }
    return text;
  };
  const std::string match = ImageSubkey("zzzz", Id(kId2), "dword:00000010");
  Store(longNamed(1) + match);
  EXPECT_EQ(diag::GetDebugMode(), 0x10u);
  // One failure short of the limit: the search still reaches "zzzz". One more long name, as in the
  // next step, ends it first.
  Store(longNamed(static_cast<int>(diag::kMaxEnumFailures) - 1) + match);
  EXPECT_EQ(diag::GetDebugMode(), 0x10u);
  Store(longNamed(static_cast<int>(diag::kMaxEnumFailures)) + match);
  EXPECT_EQ(diag::GetDebugMode(), 0u);  // the search ended before "zzzz"
}

// ReadRegDword: up to four bytes land in the low bytes; type unchecked.
struct DwordCase {
  const char* data;
  uint32_t expected;
};

class RegDword : public DebugMode, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(RegDword, ReadsUpToFourBytes) {
  // The data is pasted in without quotes, so a case can give a dword, hex bytes or a quoted
  // string.
  Store("[HKEY_LOCAL_MACHINE\\K]\n\"V\"=" + std::string(GetParam().data) + "\n");
  EXPECT_EQ(diag::ReadRegDword("K", "V"), GetParam().expected);
}

// Bytes fill the result from the low end: hex:34,12 gives 0x1234 with the upper bytes zero.
// Strings count their terminating null, so "ab" is three bytes and fits, while "abcd" is five.
// Data over four bytes gives 0, not its first four bytes.
INSTANTIATE_TEST_SUITE_P(Table, RegDword,
                         ::testing::Values(DwordCase{"dword:00000011", 0x11},
                                           DwordCase{"dword:ffffffff", 0xFFFFFFFFu},
                                           DwordCase{"hex:34,12", 0x1234},
                                           DwordCase{"hex:01,02,03,04,05", 0},
                                           DwordCase{"\"ab\"", 0x006261}, DwordCase{"\"abcd\"", 0}),
                         [](const ::testing::TestParamInfo<DwordCase>& info) {
                           return test::ParamName(info.param.data);
                         });

TEST_F(DebugMode, ReadRegDwordOfMissingKeyOrValueIsZero) {
  Store("[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:7\n");
  EXPECT_EQ(diag::ReadRegDword("K", "Other"), 0u);
  EXPECT_EQ(diag::ReadRegDword("Missing\\Key", "V"), 0u);
  // Key and value names are found regardless of case.
  EXPECT_EQ(diag::ReadRegDword("k", "v"), 7u);
}

TEST_F(DebugMode, ReadRegStringFillsOrEmptiesTheBuffer) {
  // The lengths sit on both sides of the limit: 259 characters and a null make 260 bytes, which
  // fit, and one more character does not, although the 261-byte buffer could hold it.
  Store("[HKEY_LOCAL_MACHINE\\K]\n\"S\"=\"" + std::string(259, 's') + "\"\n\"Long\"=\"" +
        std::string(260, 'l') + "\"\n\"Short\"=\"abc\"\n");
  char out[261];
  // The filler makes a missing terminator or an untouched buffer visible.
  std::memset(out, '#', sizeof out);
  diag::ReadRegString("K", "S", out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(259, 's'));
  diag::ReadRegString("K", "Long", out, sizeof out);  // 261 bytes: does not fit 260
  EXPECT_STREQ(out, "");
  diag::ReadRegString("K", "Short", out, sizeof out);
  EXPECT_STREQ(out, "abc");
  diag::ReadRegString("K", "Missing", out, sizeof out);
  EXPECT_STREQ(out, "");
  diag::ReadRegString("Nope", "Short", out, sizeof out);
  EXPECT_STREQ(out, "");
  char small[3];
  diag::ReadRegString("K", "Short", small, sizeof small);
  // A value that is readable but longer than the caller's buffer is cut and terminated, unlike the
  // overlong value above, which leaves the buffer empty.
  EXPECT_STREQ(small, "ab");
}

}  // namespace
}  // namespace dvd
