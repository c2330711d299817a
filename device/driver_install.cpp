/*
 * Holds one process-wide pointer to a driver table, vets a table before storing it and copies
 * tables according to their version. Installing swaps only the pointer, so the caller's table must
 * stay valid while it is installed, and a device object that has already copied its table keeps
 * the old driver.
 */
#include "device/driver_install.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/platform.h"

static_assert(sizeof(DvdIoBlockEx) == 24, "IO_BLOCK_EX is 24 bytes");
static_assert(sizeof(DvdPipeInformation) == 8, "USBSCAN_PIPE_INFORMATION is 8 bytes");
static_assert(sizeof(DvdPipeConfiguration) == 68, "USBSCAN_PIPE_CONFIGURATION is 68 bytes");
static_assert(sizeof(DvdTimeouts) == 12, "USBSCAN_TIMEOUT is 12 bytes");

namespace dvd {

namespace {

// Null: the platform's default driver.
std::atomic<const DvdDriver*> g_installedDriver{nullptr};

}  // namespace

// The size of a version-1 table: every member up to last_error.
constexpr size_t kVersion1Size = offsetof(DvdDriver, cancel);

// The version is checked before the members, and cancel is not tested, so a table of the current
// version with a null cancel passes too.
bool IsCompleteDriver(const DvdDriver* d) {
  return d != nullptr && (d->version == 1 || d->version == DVD_DRIVER_VERSION) &&
         d->open_interface_set != nullptr && d->enum_interface != nullptr &&
         d->close_interface_set != nullptr && d->open != nullptr && d->ioctl != nullptr &&
         d->read != nullptr && d->write != nullptr && d->close != nullptr &&
         d->last_error != nullptr;
}

DvdDriver CopyDriver(const DvdDriver* driver) {
  DvdDriver copy;
  // Clearing first leaves cancel null for a version-1 table, whose shorter length also keeps the
  // copy from reading past its end. The driver must not be null here.
  std::memset(&copy, 0, sizeof copy);
  std::memcpy(&copy, driver, driver->version == 1 ? kVersion1Size : sizeof copy);
  return copy;
}

const DvdDriver* InstalledDriver() {
  const DvdDriver* driver = g_installedDriver.load(std::memory_order_acquire);
  return driver != nullptr ? driver : plat::DefaultUsbDriver();
}

}  // namespace dvd

extern "C" {

DOVADUVI_API int32_t DoVadUviSetDriver(const DvdDriver* driver) {
  // Null is accepted and brings back the default driver; a rejected table leaves the earlier one
  // installed.
  if (driver != nullptr && !dvd::IsCompleteDriver(driver)) return -1;
  dvd::g_installedDriver.store(driver, std::memory_order_release);
  return 0;
}

DOVADUVI_API const DvdDriver* DoVadUviDefaultDriver(void) { return dvd::plat::DefaultUsbDriver(); }

}  // extern "C"
