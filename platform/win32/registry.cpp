// The registry under HKEY_LOCAL_MACHINE, on RegCreateKeyExA, RegOpenKeyExA,
// RegEnumKeyExA, RegQueryValueExA and RegCloseKey, with the caller's access
// masks.
#include <cstring>
#include <vector>

#include "platform/win32/win32.h"

namespace dvd {
namespace plat {

// Access masks and value types pass between the caller and Windows unchanged, so they must be
// equal.
static_assert(kKeyRead == KEY_READ, "KEY_READ");
static_assert(kKeyEnumerateSubKeys == KEY_ENUMERATE_SUB_KEYS, "KEY_ENUMERATE_SUB_KEYS");
static_assert(kRegSz == REG_SZ && kRegDword == REG_DWORD && kRegBinary == REG_BINARY, "types");

// The result is the error code itself, not the thread's last error. An existing key is opened and
// counts as success; on failure *key is null. A key obtained here must be given back through
// RegCloseKey.
uint32_t RegCreateKey(const char* path, uint32_t access, RegKey* key) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  const LSTATUS result =
      ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                        nullptr, &opened, nullptr);
  *key = result == ERROR_SUCCESS ? opened : nullptr;
  return static_cast<uint32_t>(result);
}

uint32_t RegOpenKey(const char* path, uint32_t access, RegKey* key) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  const LSTATUS result = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &opened);
  *key = result == ERROR_SUCCESS ? opened : nullptr;
  return static_cast<uint32_t>(result);
}

// *nameLength goes in as the size of name with room for the terminator and comes out as the length
// without it. It changes only on success, so after ERROR_MORE_DATA the caller still has its old
// size. To list all subkeys, raise index from 0 until ERROR_NO_MORE_ITEMS.
uint32_t RegEnumKey(RegKey key, uint32_t index, char* name, uint32_t* nameLength) {
  if (key == nullptr || nameLength == nullptr) return ERROR_INVALID_HANDLE;
  DWORD length = *nameLength;
  const LSTATUS result = ::RegEnumKeyExA(static_cast<HKEY>(key), index, name, &length, nullptr,
                                         nullptr, nullptr, nullptr);
  if (result == ERROR_SUCCESS) *nameLength = length;
  return static_cast<uint32_t>(result);
}

// With data null this asks only for the type and size.
uint32_t RegQueryValue(RegKey key, const char* valueName, uint32_t* type, void* data,
                       uint32_t* dataSize) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  // Windows leaves the buffer undefined when the value does not fit; the
  // value goes through a buffer of our own so that the caller's is left
  // alone then.
  std::vector<BYTE> buffer(data != nullptr ? *dataSize : 0);
  DWORD valueType = REG_NONE;
  DWORD size = dataSize != nullptr ? *dataSize : 0;
  const LSTATUS result = ::RegQueryValueExA(static_cast<HKEY>(key), valueName, nullptr, &valueType,
                                            data != nullptr ? buffer.data() : nullptr,
                                            dataSize != nullptr ? &size : nullptr);
  // ERROR_MORE_DATA also reports the size, so the caller can retry with a buffer that fits.
  if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
    if (dataSize != nullptr) *dataSize = size;
    if (type != nullptr) *type = valueType;
  }
  if (result == ERROR_SUCCESS && data != nullptr && size > 0) {
    // The copy is capped at the buffer's size, so it cannot read past the bytes allocated above.
    std::memcpy(data, buffer.data(), size <= buffer.size() ? size : buffer.size());
  }
  return static_cast<uint32_t>(result);
}

uint32_t RegCloseKey(RegKey key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  return static_cast<uint32_t>(::RegCloseKey(static_cast<HKEY>(key)));
}

}  // namespace plat
}  // namespace dvd
