// The process-wide slot of the still-image driver (DoVadUviSetDriver).
#pragma once

#include "dovaduvi/driver.h"

namespace dvd {

// The driver that a device object made now uses: the one installed with
// DoVadUviSetDriver, or the platform's default. Never null.
const DvdDriver* InstalledDriver();

// A copy of a driver table as its version has it: a version-1 table ends at
// last_error, so its copy has no cancel.
DvdDriver CopyDriver(const DvdDriver* driver);

// Whether a table can be installed: a known version and every member set
// (cancel may be missing).
bool IsCompleteDriver(const DvdDriver* driver);

}  // namespace dvd
