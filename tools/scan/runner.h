// The work of dovaduvi-scan: list the devices, or connect and show the
// machine information, or run a scan or a preview job - through the
// library's exports and the caller's window, as any caller does.
#pragma once

#include "tools/scan/options.h"

namespace dvdscan {

// Exit codes a script can tell apart.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,     // the scan failed
  kExitUsage = 2,      // a bad option or value
  kExitNoScanner = 3,  // no scanner attached
  kExitTimeout = 4,    // the scanner did not answer the connection
  kExitRefused = 5,    // the scanner refused the scan request
  kExitCancelled = 6,  // Ctrl-C, a jam answered with cancel, a cancel on the panel
};

// --list: the still-image devices the driver finds.
int RunList(const Options& options);
// -L: the devices by the names -d takes, with vendor, model and type.
int RunListDevices(const Options& options);
// --info, -A, --preview and the scan itself.
int RunSession(const Options& options);

}  // namespace dvdscan
