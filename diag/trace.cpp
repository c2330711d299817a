#include "diag/trace.h"

namespace dvd {
namespace diag {

DVD_CONSTINIT std::atomic<uint32_t> g_dwDebugFlags{0};
DVD_CONSTINIT std::atomic<uintptr_t> g_hLogFile{kNoLogFile};
static_assert(kNoLogFile == static_cast<uintptr_t>(static_cast<intptr_t>(-1)),
              "the invalid handle value");

namespace {

constexpr size_t kLogLine = 1024;      // WriteLog's line buffer
constexpr size_t kTraceBuffer = 4096;  // DebugTrace's line: the stamp and the message
constexpr size_t kMessageLimit = 1024;
// WriteLog's stamp "YYYY/MM/DD hh:mm:ss:mmm  " (years of up to five digits).
constexpr size_t kLogStampLimit = 32;
// DebugTrace's stamp: seven numbers of up to five digits and their separators.
constexpr size_t kStampLimit = 7 * 5 + 7;
static_assert(kTraceBuffer >= kStampLimit + kMessageLimit, "a stamp and a message fit");

void EmitToFile(const char* text, size_t length) {
  const plat::Handle file = LogFileHandle();
  if (!plat::IsValid(file)) return;
  uint32_t written = 0;
  plat::AppendFile(file, text, static_cast<uint32_t>(length), &written);
}

// Keeps the thread's last error across a trace: a trace that comes between
// a failed call and the reading of its error code must not change it.
class KeepLastError {
 public:
  KeepLastError() : error_(plat::GetLastError()) {}
  ~KeepLastError() { plat::SetLastError(error_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  const uint32_t error_;
};

}  // namespace

void WriteLogArgs(const char* format, const FormatArg* args, size_t count) {
  uint32_t flags = FlagsWord();
  if ((flags & kFlagDebugger) != 0 && !plat::DebugOutputActive()) flags &= ~kFlagDebugger;
  if ((flags & (kFlagLogFile | kFlagDebugger)) == 0) return;
  const KeepLastError keep;
  plat::LocalTime now;
  plat::GetLocalTime(&now);
  // The stamp, then the message right behind it: the log file receives both
  // in one write, so that a line of another thread or of another process
  // that appends to the same file never lands between the two. The debugger
  // output receives them as two strings.
  char line[kLogStampLimit + kLogLine];
  const size_t stamp =
      Format(line, kLogStampLimit, "%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d:%3.3d  ", now.wYear,
             now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  if ((flags & kFlagDebugger) != 0) plat::OutputDebugString(line);
  // The message leaves room for the CR LF, so the line with its terminator
  // stays within the line buffer.
  char* message = line + stamp;
  size_t length = FormatArgs(message, kLogLine - 2, format, args, count);
  message[length++] = '\r';
  message[length++] = '\n';
  message[length] = '\0';
  if ((flags & kFlagDebugger) != 0) plat::OutputDebugString(message);
  if ((flags & kFlagLogFile) != 0) EmitToFile(line, stamp + length);
}

void DebugTraceArgs(const char* format, const FormatArg* args, size_t count) {
  const KeepLastError keep;
  plat::LocalTime now;
  plat::GetLocalTime(&now);
  char line[kTraceBuffer];
  const size_t stamp =
      Format(line, sizeof line, "%02i/%02i/%02i %02i:%02i:%02i:%03i ", now.wMonth, now.wDay,
             now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  // The message (at most kMessageLimit - 1 characters) right after the stamp.
  FormatArgs(line + stamp, kMessageLimit, format, args, count);
  plat::OutputDebugString(line);
}

}  // namespace diag
}  // namespace dvd
