// Fuzz target of the scan request encoder: any 80-byte settings record.
//
// Invariants: the message fits its buffer and leaves the rest of it zero;
// its length field counts what follows it; it is class 0x81, code 0x00, a
// line feed and exactly fifteen lines, keys R S X M Q D U K J F P B N E A in
// that order, each value printable ASCII; a value is its table's name, or
// "?" and the decimal value when the table has none; E and A follow the
// scan area. With every value in its table the scanner's own parser accepts
// the request, and it is the simulator's independent encoding byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/protocol.h"
#include "fuzz/check.h"
#include "simulator/simulator.h"

namespace {

using dvd_fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScanSettings s;
  std::memset(&s, 0, sizeof s);
  std::memcpy(&s, data, size < sizeof s ? size : sizeof s);

  std::unique_ptr<uint8_t[]> message(new uint8_t[dvd::SCAN_REQUEST_MAX]);
  std::memset(message.get(), 0xA5, dvd::SCAN_REQUEST_MAX);
  const size_t n = dvd::BuildScanRequest(s, message.get());
  const uint8_t* m = message.get();

  Check(n >= 7 && n < dvd::SCAN_REQUEST_MAX, "message fits with its terminator");
  for (size_t i = n; i < dvd::SCAN_REQUEST_MAX; ++i) Check(m[i] == 0, "zero behind the message");
  const uint32_t length = static_cast<uint32_t>(m[0]) << 24 | static_cast<uint32_t>(m[1]) << 16 |
                          static_cast<uint32_t>(m[2]) << 8 | m[3];
  Check(length == n - 4, "length field counts what follows it");
  Check(m[4] == 0x81 && m[5] == 0x00 && m[6] == '\n', "class, code, line feed");

  const struct {
    char key;
    int32_t value;
  } table[] = {
      {'R', s.nImgSize},      {'S', s.nResizeImg}, {'X', s.nRez},        {'M', s.nClrMode},
      {'Q', s.nImgType},      {'D', s.nBright},    {'U', s.nAutoBright}, {'K', s.nFileFormat},
      {'J', s.nJpegCompRate}, {'F', s.nImgPos},    {'P', s.nScanModed},  {'B', s.nDuplexMode},
      {'N', s.nDuplexEdge},
  };
  const DvdRect& a = s.rctScanArea;
  const bool area = a.left != 0 || a.top != 0 || a.right != 0 || a.bottom != 0;
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%ld,%ld,%ld,%ld", static_cast<long>(a.left),
                static_cast<long>(a.top), static_cast<long>(a.right), static_cast<long>(a.bottom));

  bool allKnown = true;
  size_t pos = 7;
  for (size_t line = 0; line < 15; ++line) {
    std::string expected;
    char key;
    if (line < 13) {
      key = table[line].key;
      const char* name = dvd::ScanValueName(key, table[line].value);
      if (name == nullptr) {
        allKnown = false;
        expected = "?" + std::to_string(table[line].value);
      } else {
        expected = name;
      }
    } else if (line == 13) {
      key = 'E';
      expected = area ? "ON" : "OFF";
    } else {
      key = 'A';
      expected = numbers;
    }
    Check(pos + 2 <= n && m[pos] == static_cast<uint8_t>(key) && m[pos + 1] == '=',
          "key and = in order");
    pos += 2;
    const size_t start = pos;
    while (pos < n && m[pos] != '\n') {
      Check(m[pos] >= 0x20 && m[pos] <= 0x7E, "printable value");
      ++pos;
    }
    Check(pos < n, "line ends with a line feed");
    Check(std::string(reinterpret_cast<const char*>(m) + start, pos - start) == expected,
          "value of the line");
    ++pos;
  }
  Check(pos == n, "nothing after the fifteenth line");

  if (allKnown) {
    Check(n <= 189, "a request of table values is at most 189 bytes");
    const dvd::sim::ScanRequest parsed = dvd::sim::ParseScanRequest(m, n);
    Check(parsed.valid, "the scanner accepts a request of table values");
    const std::vector<uint8_t> other = dvd::sim::EncodeScanRequest(s);
    Check(other.size() == n && std::memcmp(other.data(), m, n) == 0,
          "the same bytes as the independent encoding");
  }
  return 0;
}
