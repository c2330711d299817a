// The default USB driver on POSIX (libusb) where no scanner is plugged in.
#include "dovaduvi/driver.h"
#include "gtest/gtest.h"
#include "platform/platform.h"

namespace dvd {
namespace {

// On a machine without the scanner (this one has no USB at all): the libusb
// driver lists nothing and fails cleanly. tests/usb runs it against an
// emulated scanner.
TEST(DefaultUsbDriver, IsCompleteAndFindsNoDevice) {
  const DvdDriver* d = plat::DefaultUsbDriver();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->version, static_cast<uint32_t>(DVD_DRIVER_VERSION));
  ASSERT_TRUE(d->open_interface_set && d->enum_interface && d->close_interface_set && d->open &&
              d->ioctl && d->read && d->write && d->close && d->last_error);

  // No set at all (libusb cannot start) or an empty one.
  void* set = d->open_interface_set(d->context);
  if (set != nullptr) {
    char path[260] = "x";
    uint32_t required = 7;
    EXPECT_EQ(d->enum_interface(d->context, set, 0, path, sizeof path, &required),
              DVD_ENUM_NO_MORE);
    d->close_interface_set(d->context, set);
  }

  EXPECT_EQ(d->open(d->context, "usb#vid_7a5c&pid_1a01&mi_02#3-2", DVD_GENERIC_READ, 0),
            DVD_INVALID_HANDLE);
  EXPECT_EQ(d->last_error(d->context), DVD_ERROR_FILE_NOT_FOUND);
  uint8_t buffer[16];
  uint32_t count = 5;
  EXPECT_EQ(d->ioctl(d->context, DVD_INVALID_HANDLE, DVD_IOCTL_SET_TIMEOUT, buffer, 12, nullptr, 0,
                     &count),
            0);
  EXPECT_EQ(count, 0u);
  count = 5;
  EXPECT_EQ(d->read(d->context, DVD_INVALID_HANDLE, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 0u);
  count = 5;
  EXPECT_EQ(d->write(d->context, DVD_INVALID_HANDLE, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d->close(d->context, DVD_INVALID_HANDLE), 0);
  EXPECT_EQ(d->last_error(d->context), DVD_ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace dvd
