// The default still-image driver on Windows: the Setup API enumeration of
// the image device interfaces, and the usbscan driver's device and pipe
// handles through DeviceIoControl, ReadFile and the platform layer's
// CreateFile, WriteFile and CloseHandle. Every call is a plain system call
// on the caller's thread; the table keeps no state but each thread's code of
// its last failed call, so both library threads may use it at once. Cancel
// is CancelIoEx on the handle: the transfers of every thread waiting on it
// then fail with ERROR_OPERATION_ABORTED. Before Windows Vista the system
// has no CancelIoEx; cancel then ends nothing and the transfers run to their
// end.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "dovaduvi/driver.h"
#include "platform/win32/win32.h"

// clang-format off
#include <setupapi.h>
// clang-format on

namespace dvd {
namespace plat {

namespace {

// GUID_DEVINTERFACE_IMAGE: the still-image device interface class.
const GUID kGuidDevinterfaceImage = {
    0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

static_assert(DVD_GENERIC_READ == GENERIC_READ && DVD_GENERIC_WRITE == GENERIC_WRITE, "access");
static_assert(DVD_ERROR_SEM_TIMEOUT == ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT");
static_assert(DVD_ERROR_DEVICE_NOT_CONNECTED == ERROR_DEVICE_NOT_CONNECTED, "not connected");
static_assert(DVD_ERROR_OPERATION_ABORTED == ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED");
static_assert(sizeof(DvdIoBlockEx) == 24 && sizeof(DvdPipeConfiguration) == 68 &&
                  sizeof(DvdTimeouts) == 12,
              "usbscan records");

// The error code of the calling thread's last failed call of this driver,
// taken at the failure: whatever the thread calls between the failure and
// the library's question (a trace line, a sleep) may change GetLastError().
//
// It lives in a TLS slot of its own, not in a thread_local: with this
// toolchain a thread_local is emulated through the thread library, whose
// first use on a thread keeps a record of that thread (an event and a
// duplicate of its thread handle) and a TLS index, and the unload of the DLL
// gives neither back. The slot is taken at the library's load (or at the
// first failure in a program that links this layer) and freed at its unload
// (OnLibraryLoad, OnLibraryUnload). Its value starts as 0, ERROR_SUCCESS, on
// every thread.
DVD_CONSTINIT std::atomic<DWORD> g_failureSlot{TLS_OUT_OF_INDEXES};

DWORD FailureSlot() {
  DWORD slot = g_failureSlot.load(std::memory_order_acquire);
  if (slot != TLS_OUT_OF_INDEXES) return slot;
  const DWORD fresh = ::TlsAlloc();
  if (fresh == TLS_OUT_OF_INDEXES) return fresh;
  if (g_failureSlot.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    return fresh;
  }
  ::TlsFree(fresh);  // another thread took one first
  return slot;
}

// Record the thread's last error as the code of the call that just failed;
// return the call's failure result. GetLastError() stays as the call left
// it.
template <typename T>
T Failed(T result) {
  const DWORD error = ::GetLastError();
  const DWORD slot = FailureSlot();
  if (slot != TLS_OUT_OF_INDEXES) {
    ::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<uintptr_t>(error)));
  }
  ::SetLastError(error);
  return result;
}

void* OpenInterfaceSet(void* /*context*/) {
  HDEVINFO set =
      ::SetupDiGetClassDevsExA(&kGuidDevinterfaceImage, nullptr, nullptr,
                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
  return set == INVALID_HANDLE_VALUE ? nullptr : set;
}

int EnumInterface(void* /*context*/, void* set, uint32_t index, char* path, uint32_t size,
                  uint32_t* required) {
  if (set == nullptr) return DVD_ENUM_NO_MORE;
  SP_DEVICE_INTERFACE_DATA interfaceData;
  std::memset(&interfaceData, 0, sizeof interfaceData);
  interfaceData.cbSize = sizeof interfaceData;
  // The enumeration ends where the call fails, for whatever reason.
  if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &kGuidDevinterfaceImage, index,
                                     &interfaceData)) {
    return DVD_ENUM_NO_MORE;
  }

  // The detail record in two calls: its size, then the record.
  DWORD detailSize = 0;
  ::SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &detailSize, nullptr);
  const DWORD pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  if (detailSize <= pathOffset) return DVD_ENUM_FAILED;
  char* storage = new (std::nothrow) char[detailSize];
  if (storage == nullptr) return DVD_ENUM_FAILED;
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  int result = DVD_ENUM_FAILED;
  if (::SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, detailSize, nullptr,
                                         nullptr)) {
    const char* devicePath = storage + pathOffset;
    size_t length = 0;
    while (length < detailSize - pathOffset && devicePath[length] != '\0') ++length;
    if (path == nullptr || length + 1 > size) {
      if (required != nullptr) *required = static_cast<uint32_t>(length + 1);
      result = DVD_ENUM_MORE_DATA;
    } else {
      std::memcpy(path, devicePath, length);
      path[length] = '\0';
      result = DVD_ENUM_OK;
    }
  }
  delete[] storage;
  return result;
}

void CloseInterfaceSet(void* /*context*/, void* set) {
  if (set != nullptr) ::SetupDiDestroyDeviceInfoList(set);
}

DvdHandle Open(void* /*context*/, const char* path, uint32_t access, uint32_t share) {
  const DvdHandle handle = plat::CreateFile(path, access, share, kOpenAlways,
                                            kFileAttributeNormal | kFileFlagSequentialScan);
  return IsValid(handle) ? handle : Failed(handle);
}

int Ioctl(void* /*context*/, DvdHandle handle, uint32_t code, const void* in, uint32_t inSize,
          void* out, uint32_t outSize, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (win32::RejectInvalid(handle)) return Failed(0);
  DWORD count = 0;
  if (!::DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &count,
                         nullptr)) {
    return Failed(0);
  }
  if (returned != nullptr) *returned = count;
  return 1;
}

int Read(void* /*context*/, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got) {
  if (got != nullptr) *got = 0;
  if (win32::RejectInvalid(handle)) return Failed(0);
  DWORD count = 0;
  if (!::ReadFile(handle, buffer, size, &count, nullptr)) return Failed(0);
  if (got != nullptr) *got = count;
  return 1;
}

int Write(void* /*context*/, DvdHandle handle, const void* data, uint32_t size, uint32_t* written) {
  return plat::WriteFile(handle, data, size, written) ? 1 : Failed(0);
}

int Close(void* /*context*/, DvdHandle handle) { return plat::CloseHandle(handle) ? 1 : Failed(0); }

uint32_t LastError(void* /*context*/) {
  const DWORD slot = g_failureSlot.load(std::memory_order_acquire);
  if (slot == TLS_OUT_OF_INDEXES) return ERROR_SUCCESS;  // no call has failed yet
  // TlsGetValue clears GetLastError(); the caller's stays as it was.
  const DWORD error = ::GetLastError();
  const uintptr_t code = reinterpret_cast<uintptr_t>(::TlsGetValue(slot));
  ::SetLastError(error);
  return static_cast<uint32_t>(code);
}

// CancelIoEx, looked up at run time so that the library still loads on a
// system without it; null there.
using CancelIoExCall = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
// Looked up at every call: a function-local static would go through the
// statically linked thread library, which keeps a record of every thread
// that uses it and gives nothing back at the unload.
CancelIoExCall SystemCancelIoEx() {
  CancelIoExCall found = nullptr;
  const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  const FARPROC address = kernel != nullptr ? ::GetProcAddress(kernel, "CancelIoEx") : nullptr;
  static_assert(sizeof found == sizeof address, "function pointers");
  if (address != nullptr) std::memcpy(&found, &address, sizeof found);
  return found;
}

int Cancel(void* /*context*/, DvdHandle handle) {
  if (win32::RejectInvalid(handle)) return Failed(0);
  const CancelIoExCall cancelIo = SystemCancelIoEx();
  if (cancelIo == nullptr) return 1;
  // Nothing waiting on the handle: nothing to end.
  if (!cancelIo(handle, nullptr) && ::GetLastError() != ERROR_NOT_FOUND) return Failed(0);
  return 1;
}

const DvdDriver kUsbscanDriver = {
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
    Cancel,
};

}  // namespace

const DvdDriver* DefaultUsbDriver() { return &kUsbscanDriver; }

void OnLibraryLoad() { FailureSlot(); }

void OnLibraryUnload() {
  const DWORD slot = g_failureSlot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  if (slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
}

}  // namespace plat
}  // namespace dvd
