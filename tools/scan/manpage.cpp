// Writes the manual page of dovaduvi-scan (roff) to standard output. The
// build runs it, so that the page and --help come from one option table.
#include <cstdio>

#include "tools/scan/options.h"

#ifndef DOVADUVI_VERSION
#define DOVADUVI_VERSION "unknown"
#endif

int main() {
  const std::string page = dvdscan::ManPage(DOVADUVI_VERSION);
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}
