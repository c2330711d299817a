// The process-wide slot of the still-image driver (DoVadUviSetDriver).
#pragma once

#include "dovaduvi/driver.h"

namespace dvd {

// The driver that a device object made now uses: the one installed with
// DoVadUviSetDriver, or the platform's default. Never null.
const DvdDriver* InstalledDriver();

// Whether a table can be installed: a known version and every member set.
bool IsCompleteDriver(const DvdDriver* driver);

}  // namespace dvd
