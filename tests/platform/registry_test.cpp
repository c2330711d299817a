// The registry calls over the registry file ($DOVADUVI_REGISTRY).
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/registry_file.h"
#include "tests/platform/test_support.h"
#include "tests/support/param_name.h"

namespace dvd {
namespace {

using plat::RegKey;

// Checks the registry calls against a text file in the REGEDIT4 format, and the parser behind them
// directly. The fixture points $DOVADUVI_REGISTRY at a file in its own folder, Store fills that
// file, and the tests then open, query and list keys. Store has to come before the open, because a
// key keeps the content it was opened on. The parse tests use no file and hand text straight to
// regfile::Parse. Key paths start below HKEY_LOCAL_MACHINE, and sections under another root are in
// the samples to show that they stay out of reach.
class Registry : public ::testing::Test {
 protected:
  // Sets only the path. A test that does not call Store runs with no registry file, which
  // MissingFileIsAnEmptyRegistry relies on.
  Registry() : file_(dir_.File("registry.reg")), env_("DOVADUVI_REGISTRY", file_.c_str()) {}
  void Store(const std::string& text) { test::WriteAll(file_, text); }

  // The subkey names of a key, in enumeration order.
  std::vector<std::string> Subkeys(const char* path) {
    std::vector<std::string> names;
    RegKey key = nullptr;
    // A key that cannot be opened gives the same empty list as a key without subkeys, so an empty
    // result alone does not prove that the key exists.
    if (plat::RegOpenKey(path, plat::kKeyRead, &key) != plat::kErrorSuccess) return names;
    for (uint32_t i = 0;; ++i) {
      char name[260];
      // Goes in as the buffer size and comes out as the name's length without its terminator, so
      // it must be set again for each call. Left at 4 after "0000", it would be too small for
      // "0001".
      uint32_t length = sizeof name;
      const uint32_t r = plat::RegEnumKey(key, i, name, &length);
      if (r != plat::kErrorSuccess) {
        // The loop ends on any error, but running out of items is the only one expected.
        EXPECT_EQ(r, plat::kErrorNoMoreItems);
        break;
      }
      EXPECT_EQ(length, std::strlen(name));
      names.push_back(name);
    }
    plat::RegCloseKey(key);
    return names;
  }

  // The order of these members matters: file_ takes its path from dir_, and env_ takes its text
  // from file_. They are destroyed in reverse, so env_ goes before the folder.
  test::TempDir dir_;
  std::string file_;
  test::ScopedEnv env_;
};

// Covers the syntax the tests query: dwords of different lengths, escaped quotes and backslashes,
// hex data continued on a second line, a default value, and spaces and a comment around a value.
// Backslashes are escaped twice: four here are two in the file and one in the stored string.
const char kSample[] =
    "REGEDIT4\r\n"
    "\r\n"
    "; the service key\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\DOVADUVI\\Parameters]\r\n"
    "\"DebugMode\"=dword:00000011\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image\\0000]\r\n"
    "\"MatchingDeviceId\"=\"USB\\\\VID_7A5C&PID_1A02&MI_02\"\r\n"
    "\"Quoted\"=\"say \\\"hi\\\" \\\\o/\"\r\n"
    "\"Bytes\"=hex:01,02,ff\r\n"
    "\"Multi\"=hex(7):41,00,\\\r\n"
    "  42,00,00\r\n"
    "@=\"default\"\r\n"
    "\"Spaced\" = dword:2A ; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image\\0001\\Parameters]\r\n"
    "\"DebugMode\"=dword:1\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image\\Aaa]\r\n"
    "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
    "\"Hidden\"=dword:00000001\r\n";

struct ValueCase {
  const char* key;
  const char* value;
  uint32_t type;
  // The bytes as the query stores them: a dword has its lowest byte first and a string includes
  // its terminator.
  std::vector<uint8_t> data;
};

class RegistryValues : public Registry, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RegistryValues, QueryGivesTypeAndBytes) {
  Store(kSample);
  const ValueCase& c = GetParam();
  RegKey key = nullptr;
  ASSERT_EQ(plat::RegOpenKey(c.key, plat::kKeyRead, &key), plat::kErrorSuccess);
  uint8_t data[64];
  uint32_t size = sizeof data;
  // No row expects type 99, so a type that was not stored fails the check below.
  uint32_t type = 99;
  ASSERT_EQ(plat::RegQueryValue(key, c.value, &type, data, &size), plat::kErrorSuccess);
  EXPECT_EQ(type, c.type);
  // The size went in as the room in data and came out as the byte count, so this checks length and
  // content together.
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), c.data);
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorSuccess);
}

// The terminator is part of a string value's data: "default" takes 8 bytes, not 7.
std::vector<uint8_t> Sz(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

const char kImage0[] = "System\\CurrentControlSet\\Services\\Class\\Image\\0000";

// Digits after dword: are hexadecimal, so 00000011 gives the bytes 11 00 00 00. The type 7 of
// "Multi" is the number in hex(7), and its two lines join into one value, 41 00 42 00 00.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryValues,
    ::testing::Values(
        ValueCase{"System\\CurrentControlSet\\Services\\DOVADUVI\\Parameters",
                  "DebugMode",
                  plat::kRegDword,
                  {0x11, 0, 0, 0}},
        // Key paths and value names ignore letter case.
        ValueCase{"SYSTEM\\currentcontrolset\\services\\dovaduvi\\PARAMETERS",
                  "debugmode",
                  plat::kRegDword,
                  {0x11, 0, 0, 0}},
        ValueCase{kImage0, "MatchingDeviceId", plat::kRegSz, Sz("USB\\VID_7A5C&PID_1A02&MI_02")},
        ValueCase{kImage0, "Quoted", plat::kRegSz, Sz("say \"hi\" \\o/")},
        ValueCase{kImage0, "Bytes", plat::kRegBinary, {0x01, 0x02, 0xff}},
        ValueCase{kImage0, "Multi", 7, {0x41, 0, 0x42, 0, 0}},
        ValueCase{kImage0, "", plat::kRegSz, Sz("default")},
        ValueCase{kImage0, "Spaced", plat::kRegDword, {0x2a, 0, 0, 0}},
        ValueCase{"System\\CurrentControlSet\\Services\\Class\\Image\\0001\\Parameters",
                  "DebugMode",
                  plat::kRegDword,
                  {1, 0, 0, 0}}),
    // Value names repeat under other keys: the place in the table tells them apart.
    [](const ::testing::TestParamInfo<ValueCase>& info) {
      return test::ParamName(info.param.value) + "_" + std::to_string(info.index);
    });

// The order is that of the file and not the alphabet: DOVADUVI comes before Class because its
// section is first. 0001 has no section of its own and is listed because a section below it names
// it.
TEST_F(Registry, SubkeysComeInOrderOfFirstAppearance) {
  Store(kSample);
  EXPECT_EQ(Subkeys("System\\CurrentControlSet\\Services\\Class\\Image"),
            (std::vector<std::string>{"0000", "0001", "Aaa"}));
  // Parent keys exist because a section names them.
  EXPECT_EQ(Subkeys("System\\CurrentControlSet\\Services"),
            (std::vector<std::string>{"DOVADUVI", "Class"}));
  EXPECT_EQ(Subkeys(""), (std::vector<std::string>{"System"}));  // HKLM only
}

TEST_F(Registry, MissingValueAndKeyGiveFileNotFound) {
  Store(kSample);
  RegKey key = nullptr;
  // The sample has this key, but only under HKEY_CURRENT_USER, where an open does not look.
  EXPECT_EQ(plat::RegOpenKey("Software\\Other", plat::kKeyRead, &key), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::RegOpenKey("System\\CurrentControlSet\\Services\\Class\\Image\\0002",
                             plat::kKeyRead, &key),
            plat::kErrorFileNotFound);
  ASSERT_EQ(plat::RegOpenKey(kImage0, plat::kKeyRead, &key), plat::kErrorSuccess);
  uint32_t data = 0;
  uint32_t size = sizeof data;
  // The type pointer may be null when the caller does not need the type.
  EXPECT_EQ(plat::RegQueryValue(key, "NoSuchValue", nullptr, &data, &size),
            plat::kErrorFileNotFound);
  plat::RegCloseKey(key);
}

TEST_F(Registry, SmallBuffersGiveMoreData) {
  Store(kSample);
  RegKey key = nullptr;
  ASSERT_EQ(plat::RegOpenKey(kImage0, plat::kKeyRead, &key), plat::kErrorSuccess);
  char text[8];
  std::memset(text, '#', sizeof text);
  uint32_t size = sizeof text;
  // A value that does not fit is refused whole, not cut. This one has 27 characters and a
  // terminator, so the call reports 28 and the caller can try again with enough room.
  EXPECT_EQ(plat::RegQueryValue(key, "MatchingDeviceId", nullptr, text, &size),
            plat::kErrorMoreData);
  EXPECT_EQ(size, 28u);     // the size it needs, terminator included
  EXPECT_EQ(text[0], '#');  // left alone
  size = 0;
  uint32_t type = 0;
  // A null buffer asks for size and type alone, and that counts as success although the size
  // passed is 0.
  EXPECT_EQ(plat::RegQueryValue(key, "MatchingDeviceId", &type, nullptr, &size),
            plat::kErrorSuccess);
  EXPECT_EQ(size, 28u);
  EXPECT_EQ(type, plat::kRegSz);
  plat::RegCloseKey(key);

  ASSERT_EQ(
      plat::RegOpenKey("System\\CurrentControlSet\\Services\\Class\\Image", plat::kKeyRead, &key),
      plat::kErrorSuccess);
  char name[4];
  uint32_t length = 4;  // "0000" needs 5 with its terminator
  EXPECT_EQ(plat::RegEnumKey(key, 0, name, &length), plat::kErrorMoreData);
  length = 3;
  EXPECT_EQ(plat::RegEnumKey(key, 2, name, &length), plat::kErrorMoreData);  // "Aaa" needs 4
  // The length passed counts the terminator and the length returned does not: 4 goes in for "Aaa"
  // and 3 comes out. It is set afresh before each call because the call may change it.
  length = 4;
  EXPECT_EQ(plat::RegEnumKey(key, 2, name, &length), plat::kErrorSuccess);
  EXPECT_STREQ(name, "Aaa");
  EXPECT_EQ(length, 3u);
  length = 4;
  // The key has three subkeys, so index 3 is the first one past the end.
  EXPECT_EQ(plat::RegEnumKey(key, 3, name, &length), plat::kErrorNoMoreItems);
  plat::RegCloseKey(key);
}

// RegCreateKey opens a missing key as an empty key; the file is not written.
TEST_F(Registry, CreateKeyOpensMissingKeyEmptyWithoutWriting) {
  Store(kSample);
  RegKey key = nullptr;
  ASSERT_EQ(plat::RegCreateKey("System\\New\\Key", plat::kKeyRead, &key), plat::kErrorSuccess);
  uint32_t data = 0;
  uint32_t size = sizeof data;
  EXPECT_EQ(plat::RegQueryValue(key, "DebugMode", nullptr, &data, &size), plat::kErrorFileNotFound);
  char name[16];
  uint32_t length = sizeof name;
  EXPECT_EQ(plat::RegEnumKey(key, 0, name, &length), plat::kErrorNoMoreItems);
  // A key that is not in the file still gets a real handle, which has to be closed like any other.
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorSuccess);
  EXPECT_EQ(test::ReadAll(file_), kSample);
  // An existing key opens with its values.
  ASSERT_EQ(plat::RegCreateKey(kImage0, plat::kKeyRead, &key), plat::kErrorSuccess);
  size = sizeof data;
  EXPECT_EQ(plat::RegQueryValue(key, "Spaced", nullptr, &data, &size), plat::kErrorSuccess);
  // dword:2A is 42. Reading the bytes 2a 00 00 00 straight into a uint32_t relies on a
  // little-endian machine.
  EXPECT_EQ(data, 42u);
  plat::RegCloseKey(key);
}

// Nothing is stored, so there is no file to read. The open fails as for a missing key, while the
// create succeeds, and the created key is not remembered: the root still lists nothing.
TEST_F(Registry, MissingFileIsAnEmptyRegistry) {
  RegKey key = nullptr;
  EXPECT_EQ(plat::RegOpenKey("System", plat::kKeyRead, &key), plat::kErrorFileNotFound);
  ASSERT_EQ(plat::RegCreateKey("System", plat::kKeyRead, &key), plat::kErrorSuccess);
  plat::RegCloseKey(key);
  EXPECT_TRUE(Subkeys("").empty());
}

// The file is read at each open; a key keeps what it was opened on.
TEST_F(Registry, FileIsReadAgainAtEachOpen) {
  Store("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000001\n");
  RegKey before = nullptr;
  ASSERT_EQ(plat::RegOpenKey("K", plat::kKeyRead, &before), plat::kErrorSuccess);
  Store("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000002\n");
  RegKey after = nullptr;
  ASSERT_EQ(plat::RegOpenKey("K", plat::kKeyRead, &after), plat::kErrorSuccess);
  uint32_t v = 0;
  uint32_t size = sizeof v;
  // The newer key is read first, so the older one has to keep its value through the rewritten
  // file, a second open and a query on that second key.
  ASSERT_EQ(plat::RegQueryValue(after, "V", nullptr, &v, &size), plat::kErrorSuccess);
  EXPECT_EQ(v, 2u);
  size = sizeof v;
  ASSERT_EQ(plat::RegQueryValue(before, "V", nullptr, &v, &size), plat::kErrorSuccess);
  EXPECT_EQ(v, 1u);
  plat::RegCloseKey(before);
  plat::RegCloseKey(after);
}

TEST_F(Registry, KeyHandlesAreCheckedLikeOtherHandles) {
  Store(kSample);
  RegKey key = nullptr;
  ASSERT_EQ(plat::RegOpenKey(kImage0, plat::kKeyRead, &key), plat::kErrorSuccess);
  // The refused close must also leave the key open, since RegCloseKey still succeeds on it
  // afterwards.
  EXPECT_FALSE(plat::CloseHandle(key));  // a key is no event, thread or file
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorSuccess);
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorInvalidHandle);
  uint32_t size = 4;
  uint32_t data = 0;
  EXPECT_EQ(plat::RegQueryValue(key, "Spaced", nullptr, &data, &size), plat::kErrorInvalidHandle);
  plat::Handle event = plat::CreateEvent(nullptr, true, false);
  EXPECT_EQ(plat::RegCloseKey(event), plat::kErrorInvalidHandle);
  plat::CloseHandle(event);
  // A key opened to enumerate only cannot be queried.
  ASSERT_EQ(plat::RegOpenKey(kImage0, plat::kKeyEnumerateSubKeys, &key), plat::kErrorSuccess);
  // The key does hold this value, so only the access asked for at the open stands in the way, and
  // the error says so instead of reporting a missing value.
  EXPECT_EQ(plat::RegQueryValue(key, "Spaced", nullptr, &data, &size), plat::kErrorAccessDenied);
  plat::RegCloseKey(key);
}

// Parser: lines it cannot read are passed over, the rest still counts.
struct ParseCase {
  const char* name;
  std::string text;
  const char* value;  // in key "K"
  // When false, the value must be absent and data is not looked at.
  bool present;
  std::vector<uint8_t> data;
};

class RegistryParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RegistryParse, ReadsWhatItCan) {
  const ParseCase& c = GetParam();
  const plat::regfile::Registry reg = plat::regfile::Parse(c.text);
  const plat::regfile::Key* key = reg.Find("K");
  // This has to stop the test, because the key is dereferenced right after it.
  ASSERT_NE(key, nullptr);
  // later_wins stores "a" and then "A" and looks up "a", so names must match here without regard
  // to letter case, as they do through the query call.
  auto found = key->values.find(c.value);
  ASSERT_EQ(found != key->values.end(), c.present);
  if (c.present) {
    EXPECT_EQ(found->second.data, c.data);
  }
}

const std::string kHead = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n";

// A bad line costs only itself: the first two rows share one text, where "a" is lost and "b" is
// still read. A value is dropped whole when part of it is bad, so hex:01,zz keeps no byte, and
// 123456789 has one digit more than 32 bits can hold. A lone minus removes an earlier value, while
// hex: with nothing after it is a present value of zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryParse,
    ::testing::Values(
        ParseCase{"unterminated_string", kHead + "\"a\"=\"open\n\"b\"=dword:1\n", "a", false, {}},
        ParseCase{
            "after_bad_line", kHead + "\"a\"=\"open\n\"b\"=dword:1\n", "b", true, {1, 0, 0, 0}},
        ParseCase{"dword_too_long", kHead + "\"a\"=dword:123456789\n", "a", false, {}},
        ParseCase{"dword_not_hex", kHead + "\"a\"=dword:xyz\n", "a", false, {}},
        ParseCase{"bad_hex_byte", kHead + "\"a\"=hex:01,zz\n", "a", false, {}},
        ParseCase{"unknown_type", kHead + "\"a\"=qword:1\n", "a", false, {}},
        ParseCase{"later_wins", kHead + "\"a\"=dword:1\n\"A\"=dword:2\n", "a", true, {2, 0, 0, 0}},
        ParseCase{"removed", kHead + "\"a\"=dword:1\n\"a\"=-\n", "a", false, {}},
        ParseCase{"empty_hex", kHead + "\"a\"=hex:\n", "a", true, {}},
        ParseCase{"trailing_garbage", kHead + "\"a\"=\"x\" junk\n", "a", false, {}},
        ParseCase{"no_header_needed",
                  "[HKEY_LOCAL_MACHINE\\K]\n\"a\"=dword:3\n",
                  "a",
                  true,
                  {3, 0, 0, 0}},
        ParseCase{"hklm_short_root", "[HKLM\\K]\n\"a\"=dword:4\n", "a", true, {4, 0, 0, 0}},
        ParseCase{"bom_utf8", "\xEF\xBB\xBF" + kHead + "\"a\"=dword:5\n", "a", true, {5, 0, 0, 0}},
        ParseCase{"utf16le",
                  [] {
                    const std::string ascii = kHead + "\"a\"=dword:6\r\n";
                    // FF FE is the byte order mark of little-endian UTF-16, in which each ASCII
                    // character is its own byte followed by a zero byte.
                    std::string wide = "\xFF\xFE";
                    for (char ch : ascii) {
                      wide += ch;
                      // Appended as a character, because the string literal "\0" would count as
                      // empty and add nothing.
                      wide += '\0';
                    }
                    return wide;
                  }(),
                  "a",
                  true,
                  {6, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryParseKeys, OtherRootsAndBrokenSectionsHoldNoValues) {
  // Three section lines that must not lead to K: another root, a missing closing bracket and a
  // leading minus. The values after them must not create the key either.
  const plat::regfile::Registry reg = plat::regfile::Parse(
      "[HKEY_CURRENT_USER\\K]\n\"a\"=dword:1\n"
      "[HKEY_LOCAL_MACHINE\\K\n\"b\"=dword:1\n"
      "[-HKEY_LOCAL_MACHINE\\K]\n\"c\"=dword:1\n");
  EXPECT_EQ(reg.Find("K"), nullptr);
  // The root key is there even when no section was usable, and an empty path finds it.
  ASSERT_NE(reg.Find(""), nullptr);
  EXPECT_TRUE(reg.Find("")->subkeys.empty());
}

}  // namespace
}  // namespace dvd
