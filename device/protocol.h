// The texts of the vendor protocol that the device object builds and reads:
// the logon message, the scan request with its value tables, and the
// machine information reply. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dovaduvi/dovaduvi.h"

namespace dvd {

// The longest texts the logon message carries (the session's fields).
constexpr size_t LOGON_USER_ID_MAX = 512;
constexpr size_t LOGON_PASSWORD_MAX = 64;
constexpr size_t LOGON_CODE_MAX = 8;
// 4 length bytes + class, code, line feed + three lines of key, "=", text
// and line feed.
constexpr size_t LOGON_MESSAGE_MAX =
    7 + 3 * 3 + LOGON_USER_ID_MAX + LOGON_PASSWORD_MAX + LOGON_CODE_MAX;

// Where the texts lie in a logon message (the password for masking a dump).
struct LogonLayout {
  size_t length;  // bytes of the whole message
  size_t userStart, userLength;
  size_t passwordStart, passwordLength;
  size_t codeStart, codeLength;
};

// Build the logon message (class 0x21, code 0x81, lines G, H and C) into
// message (at least LOGON_MESSAGE_MAX bytes). A null text counts as empty; a
// longer text than its maximum is cut there, as the session stores it.
LogonLayout BuildLogonMessage(const char* userId, const char* password, const char* code,
                              uint8_t* message);

// The scan request: 4 length bytes, class 0x81, code 0x00, a line feed and
// fifteen lines. SCAN_REQUEST_MAX holds it for any settings.
constexpr size_t SCAN_REQUEST_MAX = 512;
// Build the scan request for the settings into message (SCAN_REQUEST_MAX
// bytes; the bytes after the message are zero) and return its length.
//
// A setting whose value is not in its table is sent as "?" and its decimal
// value ("X=?150"): the line stays in its place with its key, "=" and line
// feed, and no table name begins with "?", so the scanner refuses the request
// rather than scan with a setting the caller did not ask for. The file
// format outside 0 to 2 is sent the same way; the compression outside its
// table is "M", as the table says.
size_t BuildScanRequest(const ScanSettings& settings, uint8_t* message);

// The name of one value in one of the scan request's tables, or nullptr
// when the value is not in it. key is the line's key letter (R, S, X, M,
// Q, D, U, K, J, F, P, B, N).
const char* ScanValueName(char key, int32_t value);

// The machine information reply buffer.
constexpr size_t MACHINE_INFO_REPLY_SIZE = 128;

// The ten integers of the machine information.
struct MachineValues {
  int32_t Dp;
  int32_t JpegRes;
  int32_t RgbRes;
  int32_t ExtMem;
  int32_t CustomSize[2];
  int32_t ScanArea[4];
};

// Apply the six parsing steps to a machine information reply (the whole
// MACHINE_INFO_REPLY_SIZE-byte buffer, zero after the received bytes):
// fields whose key comes up are overwritten, the others keep their values.
// Nothing beyond the buffer is read: a value that runs into the end of the
// buffer ends there, as if the buffer went on with zero bytes.
void ParseMachineInfo(const uint8_t* reply, MachineValues* values);

// The standard decimal conversion of a text (leading white space, an
// optional sign, the digits up to the first other character; 0 when there
// are none), held to the 32-bit range instead of overflowing.
int32_t DecimalValue(const char* text);

}  // namespace dvd
