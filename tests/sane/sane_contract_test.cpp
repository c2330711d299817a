// The backend as a GUI front end sees it: through libsane's dll backend
// (-lsane), which loads libsane-dovaduvi.so.1 from LD_LIBRARY_PATH as the
// configuration in SANE_CONFIG_DIR names it. Every test writes its own
// dovaduvi.conf, runs sane_init ... sane_exit around its work, and holds
// the pages against the simulator's own pattern.
#include <dirent.h>
#include <poll.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "simulator/simulator.h"

// libsane's dll keeps the record of a device that is still open at
// sane_exit (ExitWhileAPageIsUnderWayEndsEverything exits without closing):
// its leak, not the backend's.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its name, hence the C linkage and the attributes that
  // keep the symbol in the program and visible. A leak with a function matching sane_dll_open in
  // its stack is not reported.
  return "leak:sane_dll_open\n";
}

namespace {

using Clock = std::chrono::steady_clock;

// 96 is a multiple of 8, so a Lineart row is 12 whole bytes without padding. A grey row is 96
// bytes and a colour row 288, which makes a colour page 11,520 bytes.
constexpr uint32_t kW = 96, kH = 40;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A folder that does not exist gives the same empty list as an empty one. The checks that no
  // page file is left therefore hold whether the backend keeps its folder or removes it.
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out.push_back(e->d_name);
  closedir(d);
  return out;
}

// Linux shows one entry in this folder for each thread of the process.
int Threads() { return static_cast<int>(Entries("/proc/self/task").size()); }

// What a descriptor of this process refers to ("pipe:[1234]"), or "" when
// it is not open.
std::string FdTarget(int fd) {
  // readlink does not end the text with a zero, so the string is built from the length it returns.
  char target[256];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The threads of the process before the backend runs. A thread started and
// joined first brings up whatever helper thread a sanitizer adds with the
// first thread.
int ThreadsBefore() {
  std::thread([] {}).join();
  return Threads();
}

// The simulator's page in SANE's order: red, green, blue (its own is blue,
// green, red), or grey.
std::vector<uint8_t> Expected(bool colour, uint32_t pattern, uint32_t w = kW, uint32_t h = kH) {
  // A grey pixel is one byte, so there is no order to change.
  if (!colour) return dvd::sim::GreyPagePixels(pattern, w, h);
  std::vector<uint8_t> p = dvd::sim::ColourPagePixels(pattern, w, h);
  // Swaps the first and third byte of each pixel: 10, 20, 30 becomes 30, 20, 10.
  for (size_t i = 0; i + 2 < p.size(); i += 3) std::swap(p[i], p[i + 2]);
  return p;
}

// The same by the name of the mode.
std::vector<uint8_t> ExpectedIn(const std::string& mode, uint32_t pattern) {
  // Lineart pages are compared as packed bits, not as a byte for each pixel.
  if (mode == SANE_VALUE_SCAN_MODE_LINEART) return dvd::sim::MonoPageBits(pattern, kW, kH);
  return Expected(mode == SANE_VALUE_SCAN_MODE_COLOR, pattern);
}

// Gives each test a configuration folder and a temporary folder of its own. A test writes the
// configuration, then calls Init, Open, its options and sane_start, and reads with ReadPage.
// handle_ and initialised_ record how far it got, so that TearDown undoes just what is still open,
// even when an assertion ended the test early.
class SaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dvd-sane-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    conf_ = root_ + "/conf";
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(mkdir(conf_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((conf_ + "/dll.d").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    // The dll backend learns from the files in dll.d which backends to load. Without this one the
    // name "dovaduvi:sim" would lead nowhere.
    std::ofstream(conf_ + "/dll.d/dovaduvi") << "dovaduvi\n";
    // The environment is set before any sane_init, since the library looks for its configuration
    // from there.
    setenv("SANE_CONFIG_DIR", conf_.c_str(), 1);
    // With a temporary folder used by nobody else, the tests can ask that it be wholly empty
    // instead of looking for certain names.
    setenv("TMPDIR", tmp_.c_str(), 1);
    // Read by the test build of the library when the backend first loads it.
    setenv("DOVADUVI_TEST_CLOCK_SCALE", DVD_SANE_CLOCK_SCALE, 1);
    Configure("");
  }
  void TearDown() override {
    // The handle is closed first, because sane_exit ends the life of the handles.
    if (handle_ != nullptr) sane_close(handle_);
    if (initialised_) sane_exit();
    // Nothing of the backend stays in the temporary folder.
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // The simulated scanner with these extra lines.
  void Configure(const std::string& extra) {
    // Opening the stream empties the file, so a further call replaces the earlier lines instead of
    // adding to them. The stream closes at the end of the statement, and the file is complete when
    // the backend reads it.
    std::ofstream(conf_ + "/dovaduvi.conf")
        << "usb off\nsimulate\nsim-pattern classic\nsim-size " << kW << "x" << kH << "\n"
        << extra;
  }

  void Init() {
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    // Reached only when sane_init succeeded, so TearDown does not call sane_exit for an init that
    // failed.
    initialised_ = true;
  }
  // Also forgets the handle, which is not valid after sane_exit; TearDown would otherwise close
  // it.
  void Exit() {
    sane_exit();
    initialised_ = false;
    handle_ = nullptr;
  }

  void Open() { ASSERT_EQ(sane_open("dovaduvi:sim", &handle_), SANE_STATUS_GOOD); }
  // The handle is set to null so that TearDown does not close it a second time.
  void Close() {
    sane_close(handle_);
    handle_ = nullptr;
  }

  SANE_Int Find(const char* name) {
    // Option 0 holds the number of options and has no name to look for, so the search starts at 1.
    // A null descriptor marks the end of the list, and -1 tells that no option has this name.
    for (SANE_Int i = 1;; ++i) {
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
      if (d == nullptr) return -1;
      if (d->name != nullptr && std::strcmp(d->name, name) == 0) return i;
    }
  }
  // Sets a string option. An option that is not there gives SANE_STATUS_UNSUPPORTED, so a test
  // that expects SANE_STATUS_INVAL cannot pass merely because the option is missing.
  SANE_Status SetText(const char* name, const char* value) {
    const SANE_Int i = Find(name);
    if (i < 0) return SANE_STATUS_UNSUPPORTED;
    // SANE expects a buffer of at least the option's size. The 64 bytes more let a test pass a
    // value longer than those on the list without cutting it short, and the copy below leaves the
    // last byte zero.
    std::vector<char> buffer(sane_get_option_descriptor(handle_, i)->size + 64, '\0');
    std::strncpy(buffer.data(), value, buffer.size() - 1);
    return sane_control_option(handle_, i, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
  }
  std::string GetText(const char* name) {
    const SANE_Int i = Find(name);
    std::vector<char> buffer(sane_get_option_descriptor(handle_, i)->size, '\0');
    EXPECT_EQ(sane_control_option(handle_, i, SANE_ACTION_GET_VALUE, buffer.data(), nullptr),
              SANE_STATUS_GOOD);
    // The string ends at the first zero, so the unused rest of the buffer is not part of the
    // result.
    return buffer.data();
  }
  // value is a copy, and what the backend writes back into it is lost to the caller. A test that
  // needs the value taken reads it with GetWord or calls sane_control_option itself.
  SANE_Status SetWord(const char* name, SANE_Word value, SANE_Int* info = nullptr) {
    const SANE_Int i = Find(name);
    if (i < 0) return SANE_STATUS_UNSUPPORTED;
    return sane_control_option(handle_, i, SANE_ACTION_SET_VALUE, &value, info);
  }
  SANE_Word GetWord(const char* name) {
    SANE_Word v = 0;
    EXPECT_EQ(sane_control_option(handle_, Find(name), SANE_ACTION_GET_VALUE, &v, nullptr),
              SANE_STATUS_GOOD);
    return v;
  }

  // Reads the page of a successful sane_start in reads of `chunk` bytes up
  // to SANE_STATUS_EOF; checks that it is exactly the promised size.
  std::vector<uint8_t> ReadPage(SANE_Int chunk, SANE_Parameters* out = nullptr) {
    SANE_Parameters p;
    EXPECT_EQ(sane_get_parameters(handle_, &p), SANE_STATUS_GOOD);
    // SANE allows -1 for a height not known in advance; here the number of lines has to be known
    // once the page has started.
    EXPECT_GT(p.lines, 0);
    std::vector<uint8_t> page;
    std::vector<SANE_Byte> buffer(chunk);
    while (true) {
      // Starts at -1 so that a read that leaves the length unset is noticed, at the end of the
      // page too.
      SANE_Int got = -1;
      const SANE_Status s = sane_read(handle_, buffer.data(), chunk, &got);
      if (s == SANE_STATUS_EOF) {
        EXPECT_EQ(got, 0);
        break;
      }
      EXPECT_EQ(s, SANE_STATUS_GOOD) << sane_strstatus(s);
      // After an error there may be no end of page to wait for, so the loop stops here.
      if (s != SANE_STATUS_GOOD) break;
      EXPECT_GE(got, 0);
      EXPECT_LE(got, chunk);
      // Only the first got bytes belong to this read; the rest of the buffer may still hold an
      // earlier one.
      page.insert(page.end(), buffer.begin(), buffer.begin() + got);
    }
    // For the small colour page this is 288 x 40 = 11,520 bytes. A page that is short or too long
    // fails here, whatever its content.
    EXPECT_EQ(page.size(), static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
    if (out != nullptr) *out = p;
    return page;
  }

  std::string PageFolder() {
    // The backend's folder is known by the 8 letters its name begins with. An empty string is
    // returned when there is none, and Entries gives an empty list for it.
    for (const std::string& e : Entries(tmp_))
      if (e.compare(0, 8, "dvdsane-") == 0) return tmp_ + "/" + e;
    return "";
  }

  std::string root_, conf_, tmp_;
  bool initialised_ = false;
  SANE_Handle handle_ = nullptr;
};

// ------------------------------------------------------------ reading a page

struct ReadCase {
  // Becomes part of the test's name, for which GoogleTest takes letters, digits and underscores.
  const char* name;
  const char* mode;
  // A read of 1 byte splits pixels. 7 does not divide a row of 288 bytes, so reads also run across
  // the ends of rows. 65536 is more than the whole page.
  SANE_Int chunk;
};

// The parameter comes in as a second base, so these tests share the fixture of the plain TEST_F
// tests.
class PageReadTest : public SaneTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PageReadTest, ReadsGiveExactlyThePromisedBytes) {
  const ReadCase& c = GetParam();
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(SetText(SANE_NAME_SCAN_MODE, c.mode), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  SANE_Parameters p;
  const std::vector<uint8_t> page = ReadPage(c.chunk, &p);
  const bool colour = std::strcmp(c.mode, SANE_VALUE_SCAN_MODE_COLOR) == 0;
  const bool lineart = std::strcmp(c.mode, SANE_VALUE_SCAN_MODE_LINEART) == 0;
  EXPECT_EQ(p.format, colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
  EXPECT_EQ(p.depth, lineart ? 1 : 8);
  EXPECT_EQ(p.last_frame, SANE_TRUE);
  EXPECT_EQ(p.pixels_per_line, static_cast<SANE_Int>(kW));
  EXPECT_EQ(p.lines, static_cast<SANE_Int>(kH));
  // With 96 pixels this is 12 bytes for Lineart, 96 for Gray and 288 for Color.
  EXPECT_EQ(p.bytes_per_line, static_cast<SANE_Int>(lineart ? kW / 8 : kW * (colour ? 3 : 1)));
  // The pages are compared inside EXPECT_TRUE, so a failure prints this message and not thousands
  // of bytes.
  EXPECT_TRUE(page == ExpectedIn(c.mode, 1)) << "the page does not show pattern 1";
  // The flatbed's job has one page.
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
  sane_cancel(handle_);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, PageReadTest,
    ::testing::Values(ReadCase{"ColourBy1", "Color", 1}, ReadCase{"ColourBy7", "Color", 7},
                      ReadCase{"ColourBy65536", "Color", 65536}, ReadCase{"GreyBy1", "Gray", 1},
                      ReadCase{"GreyBy7", "Gray", 7}, ReadCase{"GreyBy65536", "Gray", 65536},
                      ReadCase{"LineartBy1", "Lineart", 1},
                      ReadCase{"LineartBy65536", "Lineart", 65536}),
    [](const ::testing::TestParamInfo<ReadCase>& i) { return i.param.name; });

// A page of the paper's own size at the resolution: what was promised
// before the start is what comes.
TEST_F(SaneTest, APaperSizedPageIsThePromisedSize) {
  // Without a sim-size line the simulated page follows the paper and the resolution, which this
  // test needs.
  std::ofstream(conf_ + "/dovaduvi.conf") << "usb off\nsimulate\nsim-pattern classic\n";
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(SetText("paper-size", "A6"), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 90), SANE_STATUS_GOOD);
  SANE_Parameters before;
  ASSERT_EQ(sane_get_parameters(handle_, &before), SANE_STATUS_GOOD);
  // The sizes are in tenths of a millimetre, 254 to the inch, and the division drops the fraction:
  // 1050 x 90 / 254 is 372 pixels and 1480 x 90 / 254 is 524 lines.
  EXPECT_EQ(before.pixels_per_line, 1050 * 90 / 254);
  EXPECT_EQ(before.lines, 1480 * 90 / 254);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  SANE_Parameters after;
  const std::vector<uint8_t> page = ReadPage(65536, &after);
  EXPECT_EQ(after.pixels_per_line, before.pixels_per_line);
  EXPECT_EQ(after.lines, before.lines);
  EXPECT_TRUE(page == Expected(true, 1, after.pixels_per_line, after.lines));
}

// A front end may ask for the parameters once it has read the page to its
// end (saned reads ahead of its client and the client asks afterwards): they
// stay the page's own until the next start.
TEST_F(SaneTest, ThePagesParametersHoldAfterItsEnd) {
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  SANE_Parameters promised;
  ASSERT_EQ(sane_get_parameters(handle_, &promised), SANE_STATUS_GOOD);
  // Before the start the parameters come from the settings, while the simulator sends a page of 40
  // lines. Were the two equal, the checks below could not tell the page's parameters from the
  // promise.
  ASSERT_NE(promised.lines, static_cast<SANE_Int>(kH))
      << "the fixture needs a page of its own size";
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  SANE_Parameters after;
  ASSERT_EQ(sane_get_parameters(handle_, &after), SANE_STATUS_GOOD);
  EXPECT_EQ(after.pixels_per_line, static_cast<SANE_Int>(kW));
  EXPECT_EQ(after.lines, static_cast<SANE_Int>(kH));
  EXPECT_EQ(after.bytes_per_line, static_cast<SANE_Int>(kW * 3));
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
  ASSERT_EQ(sane_get_parameters(handle_, &after), SANE_STATUS_GOOD);
  // A start that finds no further page puts the promise made from the settings back in place of
  // the last page's size.
  EXPECT_EQ(after.lines, promised.lines);
  sane_cancel(handle_);
}

// Compressed pages come as the scanner's JPEG data; the backend decodes
// them to rows of the size it promised.
class CompressedPageTest : public SaneTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CompressedPageTest, IsDecodedToThePromisedSize) {
  const bool colour = std::strcmp(GetParam(), SANE_VALUE_SCAN_MODE_COLOR) == 0;
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(SetText(SANE_NAME_SCAN_MODE, GetParam()), SANE_STATUS_GOOD);
  const SANE_Status s = SetText("compression", "Low");
  // A refused value is taken here as a build without compression, and the macro leaves the test at
  // once. Any other failure is caught by the next line.
  if (s == SANE_STATUS_INVAL) GTEST_SKIP() << "the backend is built without libjpeg";
  ASSERT_EQ(s, SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  SANE_Parameters p;
  const std::vector<uint8_t> page = ReadPage(7, &p);
  EXPECT_EQ(p.pixels_per_line, static_cast<SANE_Int>(kW));
  EXPECT_EQ(p.lines, static_cast<SANE_Int>(kH));
  EXPECT_EQ(p.format, colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
  const std::vector<uint8_t> want = Expected(colour, 1);
  // The sizes must agree before the loop, which uses one index for both pages.
  ASSERT_EQ(page.size(), want.size());
  double error = 0;
  // JPEG does not give back the exact bytes, so the mean difference is measured. For the 11,520
  // bytes of the colour page the sum has to stay below 138,240.
  for (size_t i = 0; i < want.size(); ++i) error += std::abs(int(page[i]) - int(want[i]));
  EXPECT_LT(error / static_cast<double>(want.size()), 12)
      << "the page does not look like pattern 1";
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
  sane_cancel(handle_);
}

INSTANTIATE_TEST_SUITE_P(Modes, CompressedPageTest, ::testing::Values("Color", "Gray"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

// The rows come while the library is still writing the page's file.
TEST_F(SaneTest, ABigPageIsReadWhileItsFileGrows) {
  constexpr uint32_t w = 2480, h = 3508;  // A4 at 300 dpi
  std::ofstream(conf_ + "/dovaduvi.conf")
      << "usb off\nsimulate\nsim-pattern classic\nsim-size " << w << "x" << h << "\n";
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  const std::vector<std::string> files = Entries(PageFolder());
  // One page is under way, so there is one file; files[0] is used right after this.
  ASSERT_EQ(files.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat((PageFolder() + "/" + files[0]).c_str(), &st), 0);
  const off_t whole = 54 + static_cast<off_t>(w) * 3 * h;
  // The rows alone are 2480 x 3 x 3508 = 26,099,520 bytes. The size was taken before the first
  // read, so less than half of the whole shows that sane_start did not wait for the complete page.
  EXPECT_LT(st.st_size, whole / 2) << "the page was whole before sane_start returned";
  SANE_Parameters p;
  const std::vector<uint8_t> page = ReadPage(65536, &p);
  EXPECT_EQ(p.pixels_per_line, static_cast<SANE_Int>(w));
  EXPECT_EQ(p.lines, static_cast<SANE_Int>(h));
  EXPECT_TRUE(page == Expected(true, 1, w, h));
  // Delivered: its file is gone.
  EXPECT_EQ(Entries(PageFolder()), std::vector<std::string>());
}

// ------------------------------------------------------------ options

struct BadValue {
  const char* name;
  const char* option;
  const char* text;  // a string option's value, or nullptr
  // Used only when text is null.
  SANE_Word word;
};

class BadValueTest : public SaneTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(BadValueTest, IsRefusedAndLeavesTheOldValue) {
  const BadValue& c = GetParam();
  Init();
  Open();
  // The kind of option decides how it is set and read back. In both branches the value is taken
  // before the attempt, so the test does not depend on the defaults.
  if (c.text != nullptr) {
    const std::string before = GetText(c.option);
    EXPECT_EQ(SetText(c.option, c.text), SANE_STATUS_INVAL);
    EXPECT_EQ(GetText(c.option), before);
  } else {
    const SANE_Word before = GetWord(c.option);
    EXPECT_EQ(SetWord(c.option, c.word), SANE_STATUS_INVAL);
    EXPECT_EQ(GetWord(c.option), before);
  }
  // The device still scans with the old values.
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  // A refused value must not leave the device in a state where it cannot scan, so a full page
  // follows.
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
}

// "color" is here to show that the names are matched with their case. The 2 for the preview is a
// number that SANE's booleans, 0 and 1, do not have.
INSTANTIATE_TEST_SUITE_P(
    Options, BadValueTest,
    ::testing::Values(BadValue{"ModeUnknown", SANE_NAME_SCAN_MODE, "Infrared", 0},
                      BadValue{"ModeWrongCase", SANE_NAME_SCAN_MODE, "color", 0},
                      BadValue{"SourceUnknown", SANE_NAME_SCAN_SOURCE, "Drawer", 0},
                      BadValue{"PaperUnknown", "paper-size", "A3", 0},
                      BadValue{"PreviewNotABoolean", SANE_NAME_PREVIEW, nullptr, 2},
                      BadValue{"CompressionUnknown", "compression", "Zip", 0}),
    [](const ::testing::TestParamInfo<BadValue>& i) { return i.param.name; });

// A number outside its option's list or range is taken as the nearest one
// the option allows, as SANE's front ends expect (scanimage's -x 999 -y 999
// for "as far as it goes"): the value comes back with SANE_INFO_INEXACT.
struct NearValue {
  const char* name;
  const char* option;
  // Lengths are given through SANE_FIX, SANE's fixed-point numbers with 16 bits for the fraction;
  // the resolutions and the brightness are plain integers.
  SANE_Word given, taken;
};

class NearValueTest : public SaneTest, public ::testing::WithParamInterface<NearValue> {};

TEST_P(NearValueTest, IsTakenAsTheNearestAllowed) {
  const NearValue& c = GetParam();
  Init();
  Open();
  // The backend writes the value it took into this variable, which is why SetWord, with its own
  // copy, does not serve here.
  SANE_Word v = c.given;
  SANE_Int info = 0;
  ASSERT_EQ(sane_control_option(handle_, Find(c.option), SANE_ACTION_SET_VALUE, &v, &info),
            SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_INEXACT);
  EXPECT_EQ(v, c.taken) << "the value taken comes back";
  EXPECT_EQ(GetWord(c.option), c.taken);
}

// 150 is 50 away from 200 and 60 from 90, so 200 is taken. 250 lies half way between 200 and 300
// and goes to the lower one. Values past either end go to that end, and 50.4 mm goes to 50, the
// nearest whole millimetre.
INSTANTIATE_TEST_SUITE_P(
    Options, NearValueTest,
    ::testing::Values(
        NearValue{"ResolutionBetween", SANE_NAME_SCAN_RESOLUTION, 150, 200},
        NearValue{"ResolutionHalfWay", SANE_NAME_SCAN_RESOLUTION, 250, 200},
        NearValue{"ResolutionNearTheLower", SANE_NAME_SCAN_RESOLUTION, 340, 300},
        NearValue{"ResolutionBelowAll", SANE_NAME_SCAN_RESOLUTION, 0, 90},
        NearValue{"ResolutionAboveTheMachine", SANE_NAME_SCAN_RESOLUTION, 1200, 600},
        NearValue{"BrightnessAbove", SANE_NAME_BRIGHTNESS, 5, 3},
        NearValue{"BrightnessBelow", SANE_NAME_BRIGHTNESS, -9, -3},
        NearValue{"LeftOutsideThePaper", SANE_NAME_SCAN_TL_X, SANE_FIX(-1), 0},
        NearValue{"RightOutsideThePaper", SANE_NAME_SCAN_BR_X, SANE_FIX(300), SANE_FIX(210)},
        NearValue{"BottomFarOutside", SANE_NAME_SCAN_BR_Y, SANE_FIX(999), SANE_FIX(297)},
        NearValue{"RightInTenths", SANE_NAME_SCAN_BR_X, SANE_FIX(50.4), SANE_FIX(50)}),
    [](const ::testing::TestParamInfo<NearValue>& i) { return i.param.name; });

// A front end that moves the area by its top left corner first puts that
// corner past the other one for a while; the scan takes the corners in
// order.
TEST_F(SaneTest, CornersThatCrossAreTakenInOrder) {
  std::ofstream(conf_ + "/dovaduvi.conf")
      << "usb off\nsimulate\nsim-pattern classic\n";  // pages of the area's size
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 90), SANE_STATUS_GOOD);
  // The lower right corner is put at 50 and 60 mm first; the upper left one is then moved past it.
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(50)), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(60)), SANE_STATUS_GOOD);
  // The area 50..70 by 60..80 mm, its corners the wrong way round.
  EXPECT_EQ(SetWord(SANE_NAME_SCAN_TL_X, SANE_FIX(70)), SANE_STATUS_GOOD);
  EXPECT_EQ(SetWord(SANE_NAME_SCAN_TL_Y, SANE_FIX(80)), SANE_STATUS_GOOD);
  // The options keep the corners as they were given. Only the area that is scanned has them in
  // order, so a front end reads back what it set.
  EXPECT_EQ(GetWord(SANE_NAME_SCAN_TL_X), SANE_FIX(70));
  EXPECT_EQ(GetWord(SANE_NAME_SCAN_TL_Y), SANE_FIX(80));
  SANE_Parameters promised;
  ASSERT_EQ(sane_get_parameters(handle_, &promised), SANE_STATUS_GOOD);
  // 70 - 50 and 80 - 60 are both 20 mm, or 200 tenths; 200 x 90 / 254 drops its fraction and gives
  // 70 pixels.
  const SANE_Int side = 200 * 90 / 254;  // 20 mm at 90 dpi
  EXPECT_EQ(promised.pixels_per_line, side);
  EXPECT_EQ(promised.lines, side);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  SANE_Parameters p;
  const std::vector<uint8_t> page = ReadPage(65536, &p);
  EXPECT_EQ(p.pixels_per_line, side);
  EXPECT_EQ(p.lines, side);
  EXPECT_TRUE(page == Expected(true, 1, side, side));
  sane_cancel(handle_);
}

// SANE_INFO_RELOAD_OPTIONS tells a front end that other options changed:
// their values, ranges, lists or activity. Nothing else sets it.
struct ReloadCase {
  const char* name;
  const char* option;
  const char* from;  // a text option's values, or nullptr
  const char* to;
  // Used only when from is null.
  SANE_Word wordFrom, wordTo;
  bool reload;
};

class ReloadTest : public SaneTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadTest, IsToldWhenAnotherOptionChanged) {
  const ReloadCase& c = GetParam();
  Init();
  Open();
  SANE_Int info = 0;
  if (c.from != nullptr) {
    // The first value only sets a known starting point, and its info is not looked at. What is
    // tested is the step from this value to the next.
    ASSERT_EQ(SetText(c.option, c.from), SANE_STATUS_GOOD);
    const SANE_Int i = Find(c.option);
    std::vector<char> buffer(sane_get_option_descriptor(handle_, i)->size, '\0');
    std::strncpy(buffer.data(), c.to, buffer.size() - 1);
    // Called directly, because SetText does not hand back the info bits.
    ASSERT_EQ(sane_control_option(handle_, i, SANE_ACTION_SET_VALUE, buffer.data(), &info),
              SANE_STATUS_GOOD);
  } else {
    ASSERT_EQ(SetWord(c.option, c.wordFrom), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(c.option, c.wordTo, &info), SANE_STATUS_GOOD);
  }
  // The bit is turned into a truth value, so a reload told without need fails as well as one that
  // is missing.
  EXPECT_EQ((info & SANE_INFO_RELOAD_OPTIONS) != 0, c.reload);
}

// A4 to Auto keeps the paper's size, so the area's limits stay and no reload is told; A4 to A5
// changes them. Going to or from duplex is told, but not the step from Auto to Flatbed. A moved
// corner or another resolution changes the page, not the other options.
INSTANTIATE_TEST_SUITE_P(
    Options, ReloadTest,
    ::testing::Values(
        ReloadCase{"SourceToFlatbed", SANE_NAME_SCAN_SOURCE, "Auto", "Flatbed", 0, 0, false},
        ReloadCase{"SourceToDuplex", SANE_NAME_SCAN_SOURCE, "ADF", "ADF Duplex", 0, 0, true},
        ReloadCase{"SourceFromDuplex", SANE_NAME_SCAN_SOURCE, "ADF Duplex", "ADF", 0, 0, true},
        ReloadCase{"PaperOfTheSameSize", "paper-size", "A4", "Auto", 0, 0, false},
        ReloadCase{"PaperOfAnotherSize", "paper-size", "A4", "A5", 0, 0, true},
        ReloadCase{"ColourToGrey", SANE_NAME_SCAN_MODE, "Color", "Gray", 0, 0, false},
        ReloadCase{"Resolution", SANE_NAME_SCAN_RESOLUTION, nullptr, nullptr, 200, 300, false},
        ReloadCase{"AreaCorner", SANE_NAME_SCAN_BR_X, nullptr, nullptr, SANE_FIX(210),
                   SANE_FIX(100), false},
        ReloadCase{"AutomaticDensity", "auto-density", nullptr, nullptr, SANE_FALSE, SANE_TRUE,
                   true}),
    [](const ::testing::TestParamInfo<ReloadCase>& i) { return i.param.name; });

TEST_F(SaneTest, TheAreaIsTakenInWholeMillimetres) {
  Init();
  Open();
  SANE_Int info = 0;
  EXPECT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(50.4), &info), SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_INEXACT);
  // The corner changes the size of the page, so a front end has to ask for the parameters again;
  // this is a different bit from the one for options.
  EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
  EXPECT_EQ(GetWord(SANE_NAME_SCAN_BR_X), SANE_FIX(50));
  // A smaller paper narrows the area.
  EXPECT_EQ(SetText("paper-size", "A6"), SANE_STATUS_GOOD);
  // The descriptor is fetched after the paper was changed, since its range follows the paper.
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, Find(SANE_NAME_SCAN_BR_Y));
  // constraint is a union, and its range may be read only when the type says so.
  ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_RANGE);
  EXPECT_EQ(d->constraint.range->max, SANE_FIX(148));
  // The corner was never set in this test; it came down with its upper limit to the 148 mm of A6.
  EXPECT_EQ(GetWord(SANE_NAME_SCAN_BR_Y), SANE_FIX(148));
}

// ------------------------------------------------------------ the feeder

class FeederTest : public SaneTest, public ::testing::WithParamInterface<int> {};

TEST_P(FeederTest, GivesExactlyItsPagesThenNoDocuments) {
  const int sheets = GetParam();
  // The simulated feeder holds this many sheets, so the loop and the end of the job are checked
  // against the same number.
  Configure("sim-pages " + std::to_string(sheets) + "\n");
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  for (int n = 1; n <= sheets; ++n) {
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD) << "page " << n;
    // Page n shows pattern n, so a page that is skipped, repeated or out of order is noticed.
    EXPECT_TRUE(ReadPage(4096) == Expected(true, static_cast<uint32_t>(n))) << "page " << n;
  }
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
  // Every delivered page's file is gone already.
  EXPECT_EQ(Entries(PageFolder()), std::vector<std::string>());
  // Ends the job; without it the next start would still belong to the feeder that has run empty.
  sane_cancel(handle_);
  // And the next job begins with a full feeder again.
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  sane_cancel(handle_);
}

INSTANTIATE_TEST_SUITE_P(Sheets, FeederTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::to_string(i.param) + "Sheets";
                         });

// ------------------------------------------------------------ preview

struct PreviewCase {
  const char* name;
  const char* source;
};

class PreviewTest : public SaneTest, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewTest, IsOnePageAt200DpiAndTheScanAfterItIsWhole) {
  // Three sheets are loaded, so that a preview from the feeder has more pages it could take than
  // the one it should.
  std::ofstream(conf_ + "/dovaduvi.conf")
      << "usb off\nsimulate\nsim-pattern classic\nsim-pages 3\n";
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, GetParam().source), SANE_STATUS_GOOD);
  ASSERT_EQ(SetText("paper-size", "A6"), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 90), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_PREVIEW, SANE_TRUE), SANE_STATUS_GOOD);
  SANE_Parameters promised;
  ASSERT_EQ(sane_get_parameters(handle_, &promised), SANE_STATUS_GOOD);
  // 1050 x 200 / 254 is 826 pixels, against 372 at the 90 dpi set above: the preview uses its own
  // resolution and leaves the option alone.
  EXPECT_EQ(promised.pixels_per_line, 1050 * 200 / 254);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  SANE_Parameters p;
  std::vector<uint8_t> page = ReadPage(65536, &p);
  EXPECT_EQ(p.pixels_per_line, promised.pixels_per_line);
  EXPECT_EQ(p.lines, promised.lines);
  EXPECT_TRUE(page == Expected(true, 1, p.pixels_per_line, p.lines));
  // The preview is a job of one page, even with sheets left in the feeder.
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
  sane_cancel(handle_);
  ASSERT_EQ(SetWord(SANE_NAME_PREVIEW, SANE_FALSE), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  page = ReadPage(65536, &p);
  EXPECT_EQ(p.pixels_per_line, 1050 * 90 / 254);
  // Pattern 1 again: the sheet shown in the preview is the first of the real scan too and is not
  // lost to it.
  EXPECT_TRUE(page == Expected(true, 1, p.pixels_per_line, p.lines));
  sane_cancel(handle_);
}

INSTANTIATE_TEST_SUITE_P(Sources, PreviewTest,
                         ::testing::Values(PreviewCase{"Flatbed", "Flatbed"},
                                           PreviewCase{"Feeder", "ADF"}),
                         [](const ::testing::TestParamInfo<PreviewCase>& i) {
                           return i.param.name;
                         });

// ------------------------------------------------------------ faults

struct FaultCase {
  const char* name;
  // The configuration word for the fault; the test puts the number of the page after it.
  const char* line;
  SANE_Status status;
};

class FaultTest : public SaneTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, IsToldAndALaterStartResumes) {
  const FaultCase& c = GetParam();
  // The fault comes at page 2 of 3, so there is a page before it and one after it to check.
  Configure(std::string("sim-pages 3\n") + c.line + " 2\nsim-clear-after 1000\n");
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  SANE_Status s = sane_start(handle_);
  ASSERT_EQ(s, c.status) << sane_strstatus(s);
  // Until the user clears it, each start says so; then the job goes on.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The loop ends at the first other status or after 20 seconds, so a fault that does not clear
  // fails the assertion below instead of holding the test for ever.
  while (s == c.status && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = sane_start(handle_);
  }
  ASSERT_EQ(s, SANE_STATUS_GOOD) << sane_strstatus(s);
  // The job goes on with page 2, the one the fault stopped: it is neither left out nor is page 1
  // scanned again.
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 2));
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 3));
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
  sane_cancel(handle_);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest,
                         ::testing::Values(FaultCase{"Jam", "sim-jam-at", SANE_STATUS_JAMMED},
                                           FaultCase{"CoverOpen", "sim-cover-open-at",
                                                     SANE_STATUS_COVER_OPEN}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

TEST_F(SaneTest, PagesScannedBeforeAJamComeBeforeIt) {
  // The fault is at the last page, so two good pages stand before it.
  Configure("sim-pages 3\nsim-jam-at 3\nsim-clear-after 2000\n");
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  // Meanwhile the scanner has sent the second page and met the jam.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 2));
  // The fault is told only when the start reaches its page, although the scanner met it while page
  // 1 was still unread.
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_JAMMED);
  sane_cancel(handle_);
}

// The user gives up on the jam (sane_cancel) but leaves it in the machine:
// the cancelled job cannot end while it stands, and each start says so at
// once instead of waiting for it. Once cleared, a new job scans from the
// first sheet (whose second page jams again).
class GivenUpFaultTest : public SaneTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(GivenUpFaultTest, IsToldAtOnceWhileItStandsAndTheNextJobScansOnceCleared) {
  const FaultCase& c = GetParam();
  Configure(std::string("sim-pages 3\n") + c.line + " 2\nsim-clear-after 4000\n");
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  ASSERT_EQ(sane_start(handle_), c.status);
  sane_cancel(handle_);
  // Three tries in a row show that a cancelled start does not make the following one slow or hide
  // the fault.
  for (int n = 1; n <= 3; ++n) {
    const auto before = Clock::now();
    const SANE_Status s = sane_start(handle_);
    // The clock runs around sane_start alone, so time spent in sane_cancel is not counted.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
    EXPECT_EQ(s, c.status) << "start " << n << ": " << sane_strstatus(s);
    EXPECT_LT(ms, 1000) << "start " << n << " took so many milliseconds";
    sane_cancel(handle_);
  }
  SANE_Status s = c.status;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Here the starts follow each other without a cancel; the one that finds the fault cleared
  // begins the new job, which is then read.
  while (s == c.status && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = sane_start(handle_);
  }
  ASSERT_EQ(s, SANE_STATUS_GOOD) << sane_strstatus(s);
  // Page 1, unlike after a fault that was waited out: the cancel gave up the old job, so the count
  // begins again.
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  sane_cancel(handle_);
}

INSTANTIATE_TEST_SUITE_P(Faults, GivenUpFaultTest,
                         ::testing::Values(FaultCase{"Jam", "sim-jam-at", SANE_STATUS_JAMMED},
                                           FaultCase{"CoverOpen", "sim-cover-open-at",
                                                     SANE_STATUS_COVER_OPEN}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// ------------------------------------------------------------ cancel

TEST_F(SaneTest, ACancelInThePageEndsItAtOnceAndTheNextScanIsWhole) {
  Configure("sim-pages 3\n");
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  // Half of the 11,520 bytes of a colour page, so the cancel comes with rows still to be read.
  SANE_Byte half[kW * 3 * kH / 2];
  SANE_Int got = 0, total = 0;
  while (total < static_cast<SANE_Int>(sizeof half)) {
    // A read may give fewer bytes than asked, so each one asks for what is still missing and
    // writes behind what is there.
    ASSERT_EQ(sane_read(handle_, half + total, sizeof half - total, &got), SANE_STATUS_GOOD);
    total += got;
  }
  sane_cancel(handle_);
  // A cancelled page must not look like a finished one: the status is not SANE_STATUS_EOF, and no
  // bytes come with it.
  EXPECT_EQ(sane_read(handle_, half, sizeof half, &got), SANE_STATUS_CANCELLED);
  EXPECT_EQ(got, 0);
  // A new job, from its first page.
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 2));
  sane_cancel(handle_);
}

TEST_F(SaneTest, ACancelWhileTheStartWaitsForThePageEndsItAtOnce) {
  Configure("sim-pages 3\nsim-scan-time 5\n");  // each page takes some 5 s to come
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  // sane_start holds this thread, so the cancel has to come from another. SANE allows sane_cancel
  // to be called at any time, also while another call is running.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sane_cancel(handle_);
  });
  const auto before = Clock::now();
  // An EXPECT and not an ASSERT, because the join below must be reached: destroying a thread that
  // was not joined ends the whole program.
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_CANCELLED);
  canceller.join();
  // The page itself would take some 5 seconds and the cancel comes after 0.3, so a start that
  // waited for the page goes past this limit.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
  // The cancelled job ends, and the next one scans.
  Close();
  // Takes the slow scan time out of the configuration before the device is opened again.
  Configure("");
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
}

// ------------------------------------------------------------ non-blocking reads

TEST_F(SaneTest, NonBlockingReadsFollowTheSelectDescriptor) {
  Configure("sim-pages 2\n");
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  for (uint32_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    // Set for each page, after its start: SANE ties the I/O mode and the select descriptor to the
    // scan that is under way.
    ASSERT_EQ(sane_set_io_mode(handle_, SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    ASSERT_EQ(sane_get_select_fd(handle_, &fd), SANE_STATUS_GOOD);
    ASSERT_GE(fd, 0);
    // The pipe's own name is kept because the number alone is not enough: once closed, the same
    // number can be given to another file.
    const std::string pipe = FdTarget(fd);
    ASSERT_EQ(pipe.compare(0, 5, "pipe:"), 0) << pipe;
    std::vector<uint8_t> page;
    SANE_Byte buffer[1000];
    const size_t whole = kW * 3 * kH;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (page.size() < whole && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits up to 10 seconds for a change; 1 means that the descriptor has something to tell, 0
      // that the time ran out.
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "the select descriptor never became readable";
      // A closed pipe also wakes poll, but without POLLIN when there is nothing left to read.
      ASSERT_TRUE(p.revents & POLLIN) << "the descriptor ended before the page";
      // Readable: there are bytes.
      SANE_Int got = 0;
      ASSERT_EQ(sane_read(handle_, buffer, sizeof buffer, &got), SANE_STATUS_GOOD);
      // Without this check a descriptor that is readable all the time would pass, and a front end
      // would spin on empty reads.
      EXPECT_GT(got, 0) << "readable, yet nothing to read";
      page.insert(page.end(), buffer, buffer + got);
    }
    EXPECT_TRUE(page == Expected(true, n)) << "page " << n;
    // The page's last byte is read: its descriptor is gone with it, and the
    // next read tells the end.
    EXPECT_NE(FdTarget(fd), pipe) << "the select descriptor is still open";
    SANE_Int got = -1;
    EXPECT_EQ(sane_read(handle_, buffer, sizeof buffer, &got), SANE_STATUS_EOF);
    EXPECT_EQ(got, 0);
  }
  EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
  sane_cancel(handle_);
}

// ------------------------------------------------------------ devices and the reload

TEST_F(SaneTest, ListsTheSimulatedScannerAndOpensOneDeviceAtATime) {
  Init();
  const SANE_Device** list = nullptr;
  ASSERT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  std::vector<std::string> names;
  // The list ends with a null pointer. It belongs to the library, so the names are copied out.
  for (int i = 0; list[i] != nullptr; ++i) names.push_back(list[i]->name);
  // Stops the test when the list is not just this one device, since list[0] is used below.
  ASSERT_EQ(names, std::vector<std::string>{"dovaduvi:sim"});
  // Described with what the scanner tells of itself when it connects.
  EXPECT_STREQ(list[0]->vendor, "dovaduvi");
  EXPECT_STREQ(list[0]->model, "simulated scanner, duplex, up to 600 dpi");
  EXPECT_STREQ(list[0]->type, "multi-function peripheral");
  Open();
  SANE_Handle second = nullptr;
  // The refused open leaves nothing to close; handle_ still belongs to the first one.
  EXPECT_EQ(sane_open("dovaduvi:sim", &second), SANE_STATUS_DEVICE_BUSY);
  Close();
  // Once closed, it opens again.
  Open();
}

TEST_F(SaneTest, ThePasswordComesFromItsFile) {
  // The file lies beside the temporary folder, not in it, so it does not disturb the check in
  // TearDown that the folder is empty.
  const std::string secret = root_ + "/secret";
  Configure("user scanner\npassword-file " + secret + "\n");
  Init();
  // No such file: the device is not opened without its password.
  SANE_Handle h = nullptr;
  // Uses its own handle, so handle_ stays null until the open that should succeed.
  EXPECT_EQ(sane_open("dovaduvi:sim", &h), SANE_STATUS_ACCESS_DENIED);
  // The file is written after sane_init, so the next open succeeds only when the password is
  // looked up at that time.
  std::ofstream(secret) << "hunter2\n";
  chmod(secret.c_str(), 0600);
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
}

TEST_F(SaneTest, TheCaptureLineRecordsTheDeviceLink) {
  const std::string capture = root_ + "/link.pcapng";
  Configure("user scanner\ncapture " + capture + "\n");
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
  // The device is closed and the library ended before the file is read, so that the whole capture
  // is on the disk.
  Close();
  Exit();
  // A pcapng file: its section header, then the scan request among the
  // transfers.
  std::ifstream in(capture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 4u);
  // The length is given because these are bytes and not text. They read the same from both ends,
  // so the check does not depend on the byte order the file was written in.
  EXPECT_EQ(bytes.compare(0, 4, std::string("\x0a\x0d\x0d\x0a", 4)), 0);
  // Found as plain bytes anywhere in the file, so the test does not need to know how the transfers
  // are divided into blocks.
  EXPECT_NE(bytes.find("R=A4\nS=A4\n"), std::string::npos);
  EXPECT_NE(bytes.find("G=scanner\n"), std::string::npos);
}

TEST_F(SaneTest, ExitAndInitAgainInOneProcessScanEachTime) {
  // Counted before the first Init, as the number that each round has to come back to.
  const int before = ThreadsBefore();
  // More than one round shows that nothing kept inside the process by an earlier one hinders the
  // next.
  for (int round = 1; round <= 3; ++round) {
    Init();
    Open();
    ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD) << "round " << round;
    EXPECT_TRUE(ReadPage(65536) == Expected(true, 1)) << "round " << round;
    Close();
    Exit();
    // No thread of the backend or the library outlives sane_exit.
    EXPECT_EQ(Threads(), before) << "round " << round;
    // Checked in each round, so the message names the one that left something behind.
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << "round " << round;
  }
}

TEST_F(SaneTest, ExitWhileAPageIsUnderWayEndsEverything) {
  Configure("sim-pages 3\n");
  const int before = ThreadsBefore();
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  SANE_Byte some[100];
  SANE_Int got = 0;
  // 100 bytes are less than a row, so the page is surely unfinished, with two more sheets behind
  // it, when Exit comes.
  ASSERT_EQ(sane_read(handle_, some, sizeof some, &got), SANE_STATUS_GOOD);
  // Called without Close: sane_exit itself has to stop the scan, join its threads and remove the
  // files, as the two checks below ask.
  Exit();
  EXPECT_EQ(Threads(), before);
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
  // And the next init scans.
  Init();
  Open();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
  EXPECT_TRUE(ReadPage(65536) == Expected(true, 1));
}

}  // namespace
