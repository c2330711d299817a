// The default still-image USB driver on POSIX, for now: it finds no device.
// The interface set is always empty; every call on a device fails with
// DVD_ERROR_DEVICE_NOT_CONNECTED.
#include "dovaduvi/driver.h"
#include "platform/platform.h"

namespace dvd {
namespace plat {

namespace {

int g_emptySet;  // the address of the (empty) interface set

void* OpenInterfaceSet(void*) { return &g_emptySet; }

int EnumInterface(void*, void*, uint32_t, char* path, uint32_t size, uint32_t* required) {
  if (path != nullptr && size > 0) path[0] = '\0';
  if (required != nullptr) *required = 0;
  return DVD_ENUM_NO_MORE;
}

void CloseInterfaceSet(void*, void*) {}

DvdHandle Open(void*, const char*, uint32_t, uint32_t) { return DVD_INVALID_HANDLE; }

int Ioctl(void*, DvdHandle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  return 0;
}

int Read(void*, DvdHandle, void*, uint32_t, uint32_t* got) {
  if (got != nullptr) *got = 0;
  return 0;
}

int Write(void*, DvdHandle, const void*, uint32_t, uint32_t* written) {
  if (written != nullptr) *written = 0;
  return 0;
}

int Close(void*, DvdHandle) { return 0; }

uint32_t LastError(void*) { return DVD_ERROR_DEVICE_NOT_CONNECTED; }

const DvdDriver kNoDeviceDriver = {
    DVD_DRIVER_VERSION,
    nullptr,
    OpenInterfaceSet,
    EnumInterface,
    CloseInterfaceSet,
    Open,
    Ioctl,
    Read,
    Write,
    Close,
    LastError,
};

}  // namespace

const DvdDriver* DefaultUsbDriver() { return &kNoDeviceDriver; }

}  // namespace plat
}  // namespace dvd
