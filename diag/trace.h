// The trace helpers of the whole library.
//
//   WriteLog("DoVadUviThread  :  ScanReq is send [%d]", r);
//   DebugTrace("CDoVadUviCom::ConnectReq\n");
//
// Both format printf-style by the wsprintf rules (diag/format.h): integer
// conversions take 32-bit values, no floating point.
//
// WriteLog is the trace of the exports, the scan thread and the monitor
// thread. It returns at once unless the flags word has bit 0 (log file) or
// bit 4 (debugger output) set. Otherwise it emits the local time
// "YYYY/MM/DD hh:mm:ss:mmm  " and then the message followed by "\r\n" (also
// after a message that ends with "\n"), each as one write: first to the
// debugger output (bit 4), then to the log file (bit 0). The line, CR LF
// included, is at most 1023 characters. There is no lock: lines of
// concurrent threads may interleave between timestamp and message.
//
// DebugTrace is the trace of the device object. It ignores the flags word:
// every call hands "MM/DD/YYYY hh:mm:ss:mmm " and the message (at most 1023
// characters, nothing appended) to the debugger output in one call. Where the
// debugger output goes nowhere (plat::DebugOutputActive), WriteLog's
// debugger bit and DebugTrace cost one test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "diag/format.h"
#include "platform/platform.h"

namespace dvd {

namespace diag {

constexpr uint32_t kFlagLogFile = 0x01;   // WriteLog -> log file
constexpr uint32_t kFlagDebugger = 0x10;  // WriteLog -> debugger output

// The flags word: 0 until the load step sets it from DebugMode.
extern std::atomic<uint32_t> g_dwDebugFlags;
// The log file's handle, as its bits: the invalid handle value (all bits
// set) unless the load step opened it.
extern std::atomic<uintptr_t> g_hLogFile;
constexpr uintptr_t kNoLogFile = ~uintptr_t{0};

inline uint32_t FlagsWord() { return g_dwDebugFlags.load(std::memory_order_relaxed); }
inline plat::Handle LogFileHandle() {
  return reinterpret_cast<plat::Handle>(g_hLogFile.load(std::memory_order_relaxed));
}
// Set by the load step; tests use them to route WriteLog (for example flags
// 0x10 and a debug hook to see the lines, or a file handle of their own).
inline void SetFlagsWord(uint32_t flags) { g_dwDebugFlags.store(flags, std::memory_order_relaxed); }
inline void SetLogFileHandle(plat::Handle file) {
  g_hLogFile.store(reinterpret_cast<uintptr_t>(file), std::memory_order_relaxed);
}

void WriteLogArgs(const char* format, const FormatArg* args, size_t count);
void DebugTraceArgs(const char* format, const FormatArg* args, size_t count);

}  // namespace diag

template <typename... Args>
inline void WriteLog(const char* format, const Args&... args) {
  if ((diag::FlagsWord() & (diag::kFlagLogFile | diag::kFlagDebugger)) == 0) return;
  const diag::FormatArg list[sizeof...(Args) + 1] = {diag::MakeArg(args)...};
  diag::WriteLogArgs(format, list, sizeof...(Args));
}

template <typename... Args>
inline void DebugTrace(const char* format, const Args&... args) {
  // Where nothing receives the debugger output (Linux without
  // $DOVADUVI_DEBUG_OUTPUT), no time is read and nothing is formatted.
  if (!plat::DebugOutputActive()) return;
  const diag::FormatArg list[sizeof...(Args) + 1] = {diag::MakeArg(args)...};
  diag::DebugTraceArgs(format, list, sizeof...(Args));
}

}  // namespace dvd
