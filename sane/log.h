// The backend's debug output: lines on standard error up to the level
// that SANE_DEBUG_DOVADUVI gives (0 by default: none).
#pragma once

namespace dvdsane {

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads SANE_DEBUG_DOVADUVI again (sane_init).
void InitLog();

}  // namespace dvdsane
