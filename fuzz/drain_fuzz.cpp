// Fuzz target of the drain after a rejected frame: ReadData on a driver
// whose first bulk read brings a header that the writer rejects, and whose
// later reads the input scripts (data of 1 to 4096 bytes, empty reads,
// failed reads; every read after the script fails as a silent pipe does).
//
// Input: byte 0 picks the writer (colour, grey, raw); bytes 1-6 the
// rejected header (made a rejected one where it would pass); then reads,
// each a control byte (0 mod 4: failed, 1: empty, else data) and for data a
// length byte (times 16 plus the control byte's high bits, modulo 4096,
// plus 1) and its bytes (cut short by the end of the input).
//
// Invariants: the result is READDATA_RETRY; the drain consumed exactly the
// reads that a model of it consumes (three tries per empty ReadBulkIn; it
// stops at the sixth empty read or at a read of exactly the end-of-page
// frame); every draining read ran under the drain's own 1 s time-out; the
// page file kept is empty.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/com.h"
#include "fuzz/check.h"
#include "pagefile/scan_file.h"
#include "platform/platform.h"
#include "tests/device/scripted_driver.h"

namespace {

// A folder of this process's own: fuzzing processes side by side make page
// files of the same ids.
char kFolder[64] = "dvd-fuzz-drain";
const uint8_t kEndOfPage[6] = {0x00, 0x00, 0x00, 0x02, 0x82, 0x82};

using dvd_fuzz::Check;

using Read = dvd::test::ScriptedDriver::Read;

// Driver reads that the drain takes from the script (reads past its end
// fail), and the ReadBulkIn calls it makes.
struct Model {
  size_t reads = 0;
  size_t calls = 0;
};

Model Drain(const std::vector<Read>& script) {
  Model m;
  int empty = 0;
  for (;;) {
    ++m.calls;
    uint32_t count = 0;
    const Read* last = nullptr;
    for (int tries = 0; tries < 3; ++tries) {
      last = m.reads < script.size() ? &script[m.reads] : nullptr;
      ++m.reads;
      count = last != nullptr && last->ok ? static_cast<uint32_t>(last->bytes.size()) : 0;
      if (count != 0) break;
    }
    if (count == 0) {
      if (++empty == 6) return m;
      continue;
    }
    if (count == 6 && std::memcmp(last->bytes.data(), kEndOfPage, 6) == 0) return m;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::snprintf(kFolder, sizeof kFolder, "dvd-fuzz-drain-%ld", static_cast<long>(getpid()));
  char temp[dvd::plat::kMaxPath];
  if (dvd::plat::GetTempPath(sizeof temp, temp) == 0) return 0;
  std::error_code ignored;
  std::filesystem::create_directories(std::string(temp) + kFolder, ignored);
  // The pauses of the reads (1, 30 ms) take next to no real time: a
  // microsecond each, with no timer slack added.
  dvd::plat::SetClockScale(100000);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  ScanSettings settings{};
  settings.nRez = 200;
  settings.nClrMode = data[0] % 3 == 0 ? 3 : data[0] % 3 == 1 ? 2 : 1;

  std::vector<uint8_t> header(data + 1, data + 7);
  const uint32_t length = static_cast<uint32_t>(header[0]) << 24 |
                          static_cast<uint32_t>(header[1]) << 16 |
                          static_cast<uint32_t>(header[2]) << 8 | header[3];
  if (header[4] == 0x82 && header[5] >= 0x81 && header[5] <= 0x83 && length >= 2 &&
      length <= dvd::kMaxFrameLength) {
    header[5] = 0x84;
  }

  std::vector<Read> script;
  size_t pos = 7;
  while (pos < size) {
    const uint8_t control = data[pos++];
    if (control % 4 == 0) {
      script.push_back(Read{false, {}});
    } else if (control % 4 == 1) {
      script.push_back(Read{true, {}});
    } else {
      if (pos >= size) break;
      uint32_t n = ((static_cast<uint32_t>(data[pos++]) << 4 | control >> 4) % 4096) + 1;
      if (n > size - pos) n = static_cast<uint32_t>(size - pos);
      script.push_back(Read{true, std::vector<uint8_t>(data + pos, data + pos + n)});
      pos += n;
    }
  }

  dvd::test::ScriptedDriver driver;
  driver.Queue(header);
  for (const Read& r : script) driver.Queue(r);
  Check(DoVadUviSetDriver(driver.Driver()) == 0, "driver installed");
  int32_t result;
  uint32_t id = 0;
  {
    dvd::CDoVadUviCom com;
    Check(com.InitVxUscScn() == 0, "device opened");
    com.StoreScanSettings(&settings);
    const size_t readsBefore = driver.Reads();
    const size_t timeoutsBefore = driver.Timeouts().size();
    result = com.ReadData(&id, kFolder, 30000);

    const Model model = Drain(script);
    Check(result == dvd::READDATA_RETRY, "a rejected frame gives READDATA_RETRY");
    Check(driver.Reads() - readsBefore == 1 + model.reads, "the drain's reads");
    const std::vector<uint32_t> timeouts = driver.Timeouts();
    // The page read's time-out, then one before every try of the drain.
    Check(timeouts.size() - timeoutsBefore == 1 + model.reads, "a time-out per draining read");
    Check(timeouts[timeoutsBefore] == 30, "the page's time-out");
    for (size_t i = timeoutsBefore + 1; i < timeouts.size(); ++i) {
      Check(timeouts[i] == 1, "the drain's own 1 s");
    }
  }
  DoVadUviSetDriver(nullptr);
  char name[dvd::plat::kMaxPath];
  if (dvd::PageFileName(kFolder, id, name, sizeof name)) {
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(name, error);
    Check(!error, "the page file is kept");
    Check(bytes == 0, "nothing of the drained stream reaches the file");
    dvd::plat::DeleteFile(name);
  }
  return 0;
}
