/*
 * Filters debug messages by a level read from the environment and writes each accepted one as a
 * line to standard error.
 */
#include "sane/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace dvdsane {

namespace {
std::atomic<int> g_level{0};
}

void InitLog() {
  const char* env = std::getenv("SANE_DEBUG_DOVADUVI");
  g_level = env != nullptr ? std::atoi(env) : 0;
}

void Log(int level, const char* format, ...) {
  if (level > g_level.load()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  // Messages are cut at 1023 characters.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[dovaduvi] %s\n", line);
}

}  // namespace dvdsane
