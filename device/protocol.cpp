/*
 * Converts between the program's values and the byte texts exchanged with the scanner. The two
 * builders append through a Writer, which reserves four bytes at the front and fills in the length
 * once the text is complete. The scan request takes its words from the constant tables through
 * ScanValueName, with a "?" text for values that have none. In the other direction,
 * ParseMachineInfo walks the reply through a bounded Reply and converts each text to a number or a
 * flag. No state is kept between calls.
 */
#include "device/protocol.h"

#include <cstdio>
#include <cstring>

namespace dvd {

namespace {

struct NameRow {
  int32_t value;
  const char* name;
};

constexpr NameRow kPaper[] = {
    {0, "AUTO"},
    {1, "LETTER"},
    {2, "LEGAL"},
    {3, "STATEMENT"},
    {4, "A4"},
    {5, "A5"},
    {6, "A6"},
    {7, "B5"},
    {8, "B6"},
    {9, "FOLIO"},
    {10, "OFICIOII"},
    {11, "EXECUTIVE"},
    {12, "ENVELOPE#10"},
    {13, "ENVELOPE#9"},
    {14, "ENVELOPEMONARCH"},
    {15, "ENVELOPE#6"},
    {16, "ENVELOPEC5"},
    {17, "ENVELOPEDL"},
    {18, "HAGAKI"},
    {19, "OUFUKUHAGAKI"},
    {20, "YOUKEI2"},
    {21, "YOUKEI4"},
    {22, "CUSTOM"},
    {23, "16K"},
    {24, "ISOB5"},
};
constexpr NameRow kResolution[] = {
    {90, "90X90"}, {200, "200X200"}, {300, "300X300"}, {400, "400X400"}, {600, "600X600"},
};
constexpr NameRow kColour[] = {{1, "MONO"}, {2, "GRAY"}, {3, "COLOR"}};
constexpr NameRow kImageType[] = {{1, "TEXT"}, {2, "PHOTO"}, {3, "TEXT+PHOTO"}, {4, "OCR"}};
constexpr NameRow kDensity[] = {{-3, "-3"}, {-2, "-2"}, {-1, "-1"}, {0, "0"},
                                {1, "1"},   {2, "2"},   {3, "3"}};
constexpr NameRow kOnOff[] = {{0, "OFF"}, {1, "ON"}};
// Taken by row number, not searched.
constexpr const char* kFileFormat[] = {"TIFF", "JPEG", "RGB"};
// The digits in the names do not follow the values: 1 is "L2" and 2 is "L1". Both 0 and 3 map to
// "M".
constexpr NameRow kCompression[] = {{0, "M"}, {1, "L2"}, {2, "L1"}, {3, "M"}, {4, "H1"}, {5, "H2"}};
constexpr NameRow kSource[] = {{1, "AUTO"}, {2, "DP"}, {3, "TABLE"}};
constexpr NameRow kScanMode[] = {{1, "CNT"}, {2, "STEP"}};
constexpr NameRow kDuplex[] = {{0, "SIMPLEX"}, {1, "DUPLEX"}};
constexpr NameRow kDuplexEdge[] = {{0, "LEFTRIGHT"}, {1, "TOP"}};

// Searches by value, not by position, so rows may have gaps or negative values, as the resolution
// and density tables do. A null result means that the value has no name.
template <size_t N>
const char* Find(const NameRow (&table)[N], int32_t value) {
  for (const NameRow& row : table) {
    if (row.value == value) return row.name;
  }
  return nullptr;
}

// Appends text to a message under construction; the buffers are sized for
// the longest message, the bound only guards.
class Writer {
 public:
  Writer(uint8_t* buffer, size_t size) : buffer_(buffer), size_(size) {}
  void Byte(uint8_t b) {
    // The count goes on past the end of the buffer while the store is skipped; used() holds the
    // reported size to the buffer.
    if (used_ < size_) buffer_[used_] = b;
    ++used_;
  }
  void Text(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) Byte(static_cast<uint8_t>(text[i]));
  }
  void Text(const char* text) { Text(text, std::strlen(text)); }
  void Line(char key, const char* value) {
    Byte(static_cast<uint8_t>(key));
    Byte('=');
    Text(value);
    Byte('\n');
  }
  // Writes the number of bytes after the length field, high byte first. A message of 300 bytes
  // gives 296, stored as 00 00 01 28. It must come after the last append, and the four bytes must
  // have been reserved at the start, or the subtraction would wrap and text would be overwritten.
  void Length() {
    const uint32_t length = static_cast<uint32_t>(used_ - 4);
    buffer_[0] = static_cast<uint8_t>(length >> 24);
    buffer_[1] = static_cast<uint8_t>(length >> 16);
    buffer_[2] = static_cast<uint8_t>(length >> 8);
    buffer_[3] = static_cast<uint8_t>(length);
  }
  size_t used() const { return used_ < size_ ? used_ : size_; }

 private:
  uint8_t* buffer_;
  size_t size_;
  size_t used_ = 0;
};

// Tests n before reading text[n], so a field filled to its maximum without a terminator is not
// read past its end.
size_t BoundedLength(const char* text, size_t max) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// A value outside its table: "?" and the decimal value.
void UnknownName(int32_t value, char* name, size_t size) {
  // The longest result, "?-2147483648", takes 12 characters and a terminator, which fits the
  // caller's 16 bytes.
  std::snprintf(name, size, "?%ld", static_cast<long>(value));
}

bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Folds the letters a to z alone, independent of the locale. A text that is a prefix of the other
// differs at its terminator, so "ON" does not equal "ONE".
bool EqualsNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Uses its own table because the reply's names differ from those of the request: "0X0" is known
// here and "90X90" is not. An unknown text gives 0, the same as "0X0".
int32_t ResolutionValue(const char* text) {
  static constexpr NameRow kNames[] = {
      {0, "0X0"}, {200, "200X200"}, {300, "300X300"}, {400, "400X400"}, {600, "600X600"}};
  for (const NameRow& row : kNames) {
    if (EqualsNoCase(text, row.name)) return row.value;
  }
  return 0;
}

// The reply buffer seen through its bound: zero bytes beyond it.
class Reply {
 public:
  explicit Reply(const uint8_t* bytes) : bytes_(bytes) {}
  uint8_t At(size_t i) const { return i < MACHINE_INFO_REPLY_SIZE ? bytes_[i] : 0; }

  // Take one value starting at start: its first character always, then
  // every character up to the separator, at most 32 in all. Return the
  // position that the value ends on (the separator, or the 33rd character).
  size_t Value(size_t start, uint8_t separator, char* value) const {
    size_t n = 0;
    size_t i = start;
    // The caller's buffer needs 33 bytes: up to 32 characters and the terminator.
    value[n++] = static_cast<char>(At(i++));
    while (n < 32 && At(i) != separator) value[n++] = static_cast<char>(At(i++));
    value[n] = '\0';
    return i;
  }

 private:
  const uint8_t* bytes_;
};

}  // namespace

LogonLayout BuildLogonMessage(const char* userId, const char* password, const char* code,
                              uint8_t* message) {
  const size_t u = BoundedLength(userId, LOGON_USER_ID_MAX);
  const size_t p = BoundedLength(password, LOGON_PASSWORD_MAX);
  const size_t c = BoundedLength(code, LOGON_CODE_MAX);
  Writer w(message, LOGON_MESSAGE_MAX);
  // The explicit length is needed because the one-argument Text would stop at the first zero and
  // reserve nothing.
  w.Text("\0\0\0\0", 4);
  w.Byte(0x21);
  w.Byte(0x81);
  w.Byte('\n');
  w.Text("G=");
  // Each start is taken after the key and "=", so it points at the text itself. The user text
  // starts at 9 (4 length bytes, 3 header bytes, "G="); with a three-character user the password
  // starts at 15.
  const size_t userStart = w.used();
  w.Text(userId == nullptr ? "" : userId, u);
  w.Byte('\n');
  w.Text("H=");
  const size_t passwordStart = w.used();
  w.Text(password == nullptr ? "" : password, p);
  w.Byte('\n');
  w.Text("C=");
  const size_t codeStart = w.used();
  w.Text(code == nullptr ? "" : code, c);
  w.Byte('\n');
  w.Length();
  return LogonLayout{w.used(), userStart, u, passwordStart, p, codeStart, c};
}

const char* ScanValueName(char key, int32_t value) {
  switch (key) {
    case 'R':
    case 'S':
      return Find(kPaper, value);
    case 'X':
      return Find(kResolution, value);
    case 'M':
      return Find(kColour, value);
    case 'Q':
      return Find(kImageType, value);
    case 'D':
      return Find(kDensity, value);
    case 'U':
      return Find(kOnOff, value);
    case 'K':
      // The range test protects the array index, as this table is not searched by Find.
      return value >= 0 && value <= 2 ? kFileFormat[value] : nullptr;
    case 'J': {
      const char* name = Find(kCompression, value);
      // Because of this fallback a J line never takes the "?" form in BuildScanRequest.
      return name != nullptr ? name : "M";
    }
    case 'F':
      return Find(kSource, value);
    case 'P':
      return Find(kScanMode, value);
    case 'B':
      return Find(kDuplex, value);
    case 'N':
      return Find(kDuplexEdge, value);
    default:
      return nullptr;
  }
}

size_t BuildScanRequest(const ScanSettings& s, uint8_t* message) {
  std::memset(message, 0, SCAN_REQUEST_MAX);
  Writer w(message, SCAN_REQUEST_MAX - 1);  // keeps a terminator for the trace
  w.Text("\0\0\0\0", 4);
  w.Byte(0x81);
  w.Byte(0x00);
  w.Byte('\n');
  // The order of this array is the order of the lines in the message; the E and A lines follow it.
  const struct {
    char key;
    int32_t value;
  } lines[] = {
      {'R', s.nImgSize},      {'S', s.nResizeImg}, {'X', s.nRez},        {'M', s.nClrMode},
      {'Q', s.nImgType},      {'D', s.nBright},    {'U', s.nAutoBright}, {'K', s.nFileFormat},
      {'J', s.nJpegCompRate}, {'F', s.nImgPos},    {'P', s.nScanModed},  {'B', s.nDuplexMode},
      {'N', s.nDuplexEdge},
  };
  for (const auto& line : lines) {
    char unknown[16];
    const char* name = ScanValueName(line.key, line.value);
    if (name == nullptr) {
      UnknownName(line.value, unknown, sizeof unknown);
      name = unknown;
    }
    w.Line(line.key, name);
  }
  const DvdRect& a = s.rctScanArea;
  // One non-zero edge is enough to switch the area on. With all four zero, E is "OFF" and the A
  // line is still sent as "0,0,0,0".
  const bool area = a.left != 0 || a.top != 0 || a.right != 0 || a.bottom != 0;
  w.Line('E', area ? "ON" : "OFF");
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%ld,%ld,%ld,%ld", static_cast<long>(a.left),
                static_cast<long>(a.top), static_cast<long>(a.right), static_cast<long>(a.bottom));
  w.Line('A', numbers);
  w.Length();
  return w.used();
}

int32_t DecimalValue(const char* text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Holding the value at 2147483648 after each digit keeps the 64-bit product from overflowing
    // however many digits follow. The limit is one above INT32_MAX so that the lowest negative
    // number can still be reached: "-3000000000" gives -2147483648, and "3000000000" is brought
    // down to 2147483647 below.
    if (value > INT64_C(2147483648)) value = INT64_C(2147483648);
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

void ParseMachineInfo(const uint8_t* bytes, MachineValues* v) {
  const Reply reply(bytes);
  char value[33];
  // Between steps the position rests on the character before the next key; 6 is that place after
  // the six leading bytes.
  size_t pos = 6;
  for (int step = 0; step < 6; ++step) {
    ++pos;  // onto the key
    const uint8_t key = reply.At(pos);
    switch (key) {
      case 'C':
        // Skips the key and "=". With "C=210,297" and a line feed, C at 7, the first value starts
        // at 9 and ends on the comma at 12; the second starts at 13 and ends on the line feed at
        // 16, so the next step finds its key at 17.
        pos = reply.Value(pos + 2, ',', value);
        v->CustomSize[0] = DecimalValue(value);
        pos = reply.Value(pos + 1, '\n', value);
        v->CustomSize[1] = DecimalValue(value);
        break;
      case 'E':
        pos = reply.Value(pos + 2, '\n', value);
        v->JpegRes = ResolutionValue(value);
        break;
      case 'F':
        pos = reply.Value(pos + 2, ',', value);
        v->ScanArea[0] = DecimalValue(value);
        pos = reply.Value(pos + 1, ',', value);
        v->ScanArea[1] = DecimalValue(value);
        pos = reply.Value(pos + 1, ',', value);
        v->ScanArea[2] = DecimalValue(value);
        pos = reply.Value(pos + 1, '\n', value);
        v->ScanArea[3] = DecimalValue(value);
        break;
      case 'G':
        pos = reply.Value(pos + 2, '\n', value);
        v->RgbRes = ResolutionValue(value);
        break;
      case 'M':
        pos = reply.Value(pos + 2, '\n', value);
        v->ExtMem = DecimalValue(value);
        break;
      case 'T':
        pos = reply.Value(pos + 2, '\n', value);
        // Any text other than "ON", in either case, gives 0.
        v->Dp = EqualsNoCase(value, "ON") ? 1 : 0;
        break;
      default:
        // Any other character uses the step up; the position stays on it.
        break;
    }
  }
}

}  // namespace dvd
